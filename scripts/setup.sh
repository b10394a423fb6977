#!/usr/bin/env bash
# Installs everything the build needs on a Debian machine: the toolchain and libraries from
# Debian's packages, and DuckDB 1.4.4 (shared library and C++ headers) from the npm registry,
# checked against the registry's sha512 before it is unpacked into .deps/.
# Idempotent: a second run finds everything in place and returns within seconds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/.deps"

debian_packages=(
  cmake ninja-build g++ clang llvm libclang-rt-dev ccache pkg-config python3 iproute2
  libssl-dev zlib1g-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# Node.js may come from outside Debian; only its npm client is needed.
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# name@version, registry integrity, what to keep from the package, where it goes.
duckdb_dir="$deps/duckdb-1.4.4"
fetch_npm() {
  local spec=$1 integrity=$2 marker=$3
  [ -e "$marker" ] && return 0
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
  local tgz
  tgz=$(ls "$tmp"/*.tgz)
  local got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$integrity" ]; then
    echo "setup: $spec failed its integrity check (got $got)" >&2
    return 1
  fi
  mkdir -p "$tmp/unpacked"
  tar -xzf "$tgz" -C "$tmp/unpacked"
  case $spec in
    @duckdb/node-bindings-linux-x64@*)
      mkdir -p "$duckdb_dir/lib"
      cp "$tmp/unpacked/package/libduckdb.so" "$duckdb_dir/lib/"
      cp "$tmp/unpacked/package/LICENSE" "$duckdb_dir/LICENSE"
      ;;
    duckdb@*)
      rm -rf "$duckdb_dir/include"
      mkdir -p "$duckdb_dir"
      cp -r "$tmp/unpacked/package/src/duckdb/src/include" "$duckdb_dir/include"
      ;;
  esac
  touch "$marker"
}

fetch_npm "@duckdb/node-bindings-linux-x64@1.4.4-r.4" \
  "sha512-jBTL/WvfwxLToFa/pVHfT6elMtltJGnc3wSuxZD9OfMltit9YUdVFS37vBFQzXMT1Z8OWjtSjMh+zPKxOwHLHA==" \
  "$duckdb_dir/.lib-ok"
fetch_npm "duckdb@1.4.4" \
  "sha512-hEJJ5hyVF0VLj3dmOLpsWrQR0b3d4Ykqtygm6iUXjHJDDnSqg/USKxcb5qvNrOhFYPgktayU6dXCtgPqcmmpog==" \
  "$duckdb_dir/.headers-ok"
