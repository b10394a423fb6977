/*
 * Runs the --smoke check in two stages. It asks the RFC library for its version and fails on empty
 * text, then builds a Store from two empty strings, queries DuckDB's version and prints both on
 * one line.
 */
#include "bridge/smoke.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "bridge/rfc_glue.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "store/store.h"

namespace kavo_nox {

int RunSmokeTest() {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  const std::string version = SapUcToUtf8(RfcGetVersion(&major, &minor, &patch));
  if (version.empty()) {
    std::fputs("kavo-nox smoke FAILED: RfcGetVersion returned no version\n", stderr);
    return 1;
  }
  try {
    std::string duckdb;
    {
      Store store("", "");
      QueryResultSet result = store.Query("SELECT version() AS v", 0);
      // An empty result prints a blank DuckDB version instead of failing.
      if (!result.rows.empty()) duckdb = result.rows.front();
    }
    std::printf("kavo-nox smoke ok: %s %s (%u.%u.%u); DuckDB %s\n", "RFC backend", version.c_str(),
                major, minor, patch, duckdb.c_str());
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kavo-nox smoke FAILED: DuckDB self-check threw: %s\n", error.what());
    return 1;
  }
}

}  // namespace kavo_nox
