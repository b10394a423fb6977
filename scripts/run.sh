#!/usr/bin/env bash
# Sets up the machine, builds the server and runs its main job.
#
# With KAVO_NOX_GWHOST or KAVO_NOX_GWSERV set, the server registers at that SAP gateway and
# serves until Ctrl-C (the rest of its configuration comes from the environment; arguments are
# passed to it). Without them, scripts/main_job.py starts the gateway emulator on 127.0.0.1 and
# the server against it (in-memory database, no telemetry), makes a few calls as an ABAP
# program would, prints the answers and leaves the server serving until Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release --target kavo_nox_server
binary="$root/build/release/bridge/kavo_nox_server"

if [[ -n "${KAVO_NOX_GWHOST:-}" || -n "${KAVO_NOX_GWSERV:-}" ]]; then
  exec "$binary" "$@"
fi
exec python3 "$root/scripts/main_job.py" "$binary" "$@"
