# Third-party libraries. DuckDB comes from .deps/ (scripts/setup.sh fetches it); the rest from
# the system's packages.

set(KAVO_DUCKDB_ROOT "${PROJECT_SOURCE_DIR}/.deps/duckdb-1.4.4" CACHE PATH
    "DuckDB 1.4.4: include/ with the C++ headers and lib/libduckdb.so")
if(NOT EXISTS "${KAVO_DUCKDB_ROOT}/lib/libduckdb.so" OR NOT EXISTS "${KAVO_DUCKDB_ROOT}/include/duckdb.hpp")
  message(FATAL_ERROR "DuckDB not found under ${KAVO_DUCKDB_ROOT}: run scripts/setup.sh first")
endif()
add_library(duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb PROPERTIES
  IMPORTED_LOCATION "${KAVO_DUCKDB_ROOT}/lib/libduckdb.so"
  IMPORTED_NO_SONAME ON)
# SYSTEM: DuckDB's headers are not ours to keep free of warnings.
target_include_directories(duckdb SYSTEM INTERFACE "${KAVO_DUCKDB_ROOT}/include")

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

if(KAVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KAVO_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
