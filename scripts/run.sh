#!/usr/bin/env bash
# Sets up the machine, builds the server and runs its main job.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
echo "The server binary is not built yet; the build and its tests are what there is." >&2
