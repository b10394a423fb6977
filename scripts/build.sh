#!/usr/bin/env bash
# Configures and builds one of the project's builds:
#   scripts/build.sh release    optimised build with tests and benchmarks  (build/release)
#   scripts/build.sh sanitize   clang, AddressSanitizer + UBSan, fuzz targets (build/sanitize)
#   scripts/build.sh tsan       clang, ThreadSanitizer, tests only (build/tsan); run its tests with
#                               TSAN_OPTIONS=suppressions=$PWD/tests/tsan.supp, since libduckdb is
#                               not instrumented
# Extra arguments go to the build tool (for example a --target).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-release}
shift || true

case $kind in
  release)
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ;;
  sanitize)
    CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/sanitize" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
      -DKAVO_SANITIZE=ON -DKAVO_FUZZ=ON -DKAVO_BUILD_BENCHMARKS=OFF >/dev/null
    ;;
  tsan)
    CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/tsan" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
      -DKAVO_TSAN=ON -DKAVO_BUILD_BENCHMARKS=OFF >/dev/null
    ;;
  *)
    echo "usage: scripts/build.sh release|sanitize|tsan [build-tool arguments]" >&2
    exit 2
    ;;
esac
cmake --build "$root/build/$kind" "$@"
