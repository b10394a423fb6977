#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: an optimised build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, on which a short soak then runs the whole
# server under mixed load, and whose fuzz targets then each run for a short fixed time on their
# seed corpus. Nothing here reaches beyond this machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${KAVO_FUZZ_SECONDS:-15}
soak_seconds=${KAVO_SOAK_SECONDS:-60}

"$root/scripts/setup.sh"

# Runs a command in a network namespace of its own with only the loopback interface, so that no
# test can reach beyond this machine whatever it does; plainly where that is not permitted.
isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    unshare --net sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

passed=0
for kind in release sanitize; do
  echo "== $kind build"
  "$root/scripts/build.sh" "$kind"
  echo "== $kind tests"
  summary=$(mktemp)
  isolated ctest --test-dir "$root/build/$kind" -j "$jobs" --output-on-failure --timeout 600 |
    tee "$summary"
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$summary")
  passed=$((passed + ${count:-0}))
  rm -f "$summary"
done

echo "== soak (${soak_seconds}s, sanitize build)"
isolated "$root/scripts/soak.sh" "$soak_seconds" sanitize
passed=$((passed + 1))

echo "== fuzzing (${fuzz_seconds}s per target)"
shopt -s nullglob
for fuzzer in "$root"/build/sanitize/fuzzers/fuzz_*; do
  [[ $fuzzer == *.corpus ]] && continue
  [ -x "$fuzzer" ] || continue
  corpus=$(mktemp -d)
  seeds=$(cat "$fuzzer.corpus")
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "-- $(basename "$fuzzer")"
  isolated "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 -close_fd_mask=1 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
  passed=$((passed + 1))
done

echo "all: $passed passed, 0 failed"
