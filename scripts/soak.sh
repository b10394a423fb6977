#!/usr/bin/env bash
# Runs the soak (tests/soak/soak.py) against a built server: scripts/soak.sh [SECONDS] [KIND]
# [soak options...], KIND being a build folder under build/ (release, sanitize, tsan; default
# release). Prints one summary line last and exits non-zero when the soak fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
kind=${2:-release}
shift $(($# < 2 ? $# : 2))
build="$root/build/$kind"
if [ ! -x "$build/bridge/kavo_nox_server" ]; then
  echo "soak: no server in $build; build it first: scripts/build.sh $kind" >&2
  exit 2
fi
export KAVO_SOURCE_DIR="$root" KAVO_BUILD_DIR="$build"
export LUMETRA_DISABLE_TELEMETRY=1 KAVO_NOX_NO_TELEMETRY=1 HOME="$build/test-home"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec python3 "$root/tests/soak/soak.py" --duration "$seconds" "$@"
