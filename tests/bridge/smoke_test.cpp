/*
 * Runs RunSmokeTest with standard output and standard error captured, then checks its exit code
 * and its one-line report. The success line embeds the RFC backend version text and numbers, which
 * the test reads itself from RfcGetVersion, followed by a DuckDB version in JSON. A failing
 * KAVO_NOX_DUCKDB_INIT statement makes the run return 1 and print one failure line to standard
 * error instead.
 */
#include "bridge/smoke.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "bridge/rfc_glue.h"
#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_nox {
namespace {

using ::testing::StartsWith;

struct SmokeRun {
  int code;
  std::string out;
  std::string err;
};

// Both captures start before the run and are read afterwards, so nothing the run prints reaches
// the console.
SmokeRun RunSmoke() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = RunSmokeTest();
  SmokeRun run{code, testing::internal::GetCapturedStdout(),
               testing::internal::GetCapturedStderr()};
  return run;
}

TEST(SmokeTest, PrintsTheEngineAndDuckDbVersionsOnStandardOutput) {
  // Cleared first so that boot SQL left over in the environment cannot make the run fail.
  unsetenv("KAVO_NOX_DUCKDB_INIT");
  uint32_t major = 9, minor = 9, patch = 9;
  const std::string version = SapUcToUtf8(RfcGetVersion(&major, &minor, &patch));
  const SmokeRun run = RunSmoke();
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  const std::string prefix = "kavo-nox smoke ok: RFC backend " + version + " (" +
                             std::to_string(major) + "." + std::to_string(minor) + "." +
                             std::to_string(patch) + "); DuckDB {\"v\":\"v";
  EXPECT_THAT(run.out, StartsWith(prefix));
  EXPECT_EQ(run.out.substr(run.out.size() - 3), "\"}\n");
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // one line
}

TEST(SmokeTest, FailingBootSqlFromTheEnvironmentFailsOnStandardError) {
  setenv("KAVO_NOX_DUCKDB_INIT", "SELECT * FROM no_such_table", 1);
  const SmokeRun run = RunSmoke();
  // Unset right after the run, before any expectation, so later tests do not see the failing SQL.
  unsetenv("KAVO_NOX_DUCKDB_INIT");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith("kavo-nox smoke FAILED: DuckDB self-check threw: "));
  EXPECT_THAT(run.err, ::testing::HasSubstr("no_such_table"));
  EXPECT_EQ(run.err.back(), '\n');
}

}  // namespace
}  // namespace kavo_nox
