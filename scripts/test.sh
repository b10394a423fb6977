#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: an optimised build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, whose fuzz targets then each run for a
# short fixed time on their seed corpus. Nothing here reaches beyond this machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${KAVO_FUZZ_SECONDS:-15}

"$root/scripts/setup.sh"

for kind in release sanitize; do
  echo "== $kind build"
  "$root/scripts/build.sh" "$kind"
  echo "== $kind tests"
  ctest --test-dir "$root/build/$kind" -j "$jobs" --output-on-failure --timeout 600
done

echo "== fuzzing (${fuzz_seconds}s per target)"
shopt -s nullglob
for fuzzer in "$root"/build/sanitize/fuzzers/fuzz_*; do
  [[ $fuzzer == *.corpus ]] && continue
  [ -x "$fuzzer" ] || continue
  corpus=$(mktemp -d)
  seeds=$(cat "$fuzzer.corpus")
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "-- $(basename "$fuzzer")"
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 -close_fd_mask=1 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
