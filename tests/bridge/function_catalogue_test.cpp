#include "bridge/function_catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handler_test_support.h"

namespace kavo_nox {
namespace {

using testing_support::Call;
using testing_support::HandlerTest;

TEST_F(HandlerTest, EveryModuleIsInstalledAndAnswers) {
  for (const char* module :
       {"STFC_CONNECTION", "Z_DUCKDB_QUERY", "Z_DUCKDB_INGEST", "Z_DUCKDB_SNAPSHOT_MERGE",
        "Z_DUCKDB_OPEN", "Z_DUCKDB_FETCH", "Z_DUCKDB_CLOSE", "Z_DUCKDB_CDC_PLAN",
        "Z_DUCKDB_CDC_APPLY"}) {
    SCOPED_TRACE(module);
    const auto answer = Call(module, {});
    EXPECT_FALSE(answer.failed) << answer.message;
  }
}

TEST_F(HandlerTest, ExportsComeInDeclarationOrderWithErrorLast) {
  EXPECT_THAT(Call("Z_DUCKDB_CDC_APPLY", {}).export_order,
              ::testing::ElementsAre("EV_INS", "EV_UPD", "EV_DEL", "EV_PRUNE", "EV_APPLIED",
                                     "EV_ERROR"));
  EXPECT_THAT(Call("Z_DUCKDB_FETCH", {}).export_order,
              ::testing::ElementsAre("EV_XDATA", "EV_FETCHED", "EV_DONE", "EV_ERROR"));
  EXPECT_THAT(Call("STFC_CONNECTION", {}).export_order,
              ::testing::ElementsAre("ECHOTEXT", "RESPTEXT"));
}

TEST_F(HandlerTest, BuildersReturnTheSameHandleWithoutAddingParametersAgain) {
  const RFC_FUNCTION_DESC_HANDLE first = QueryFunctionDesc();
  EXPECT_EQ(QueryFunctionDesc(), first);
  const auto answer = Call("Z_DUCKDB_QUERY", {});
  EXPECT_EQ(answer.exports.size(), 4u);  // EV_COLUMNS, EV_ROWS, EV_ROW_COUNT, EV_ERROR
}

TEST_F(HandlerTest, InstallingAgainReplacesTheStore) {
  Sql("CREATE TABLE t (i INTEGER)");
  InstallHandlers("", "");
  const auto answer = CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT * FROM t"}});
  EXPECT_THAT(answer["EV_ERROR"], ::testing::HasSubstr("Table with name t does not exist"));
}

TEST_F(HandlerTest, InstallationLogsTheModulesAndTheDatabase) {
  setenv("KAVO_NOX_LOG_LEVEL", "debug", 1);
  Logger::Instance().ConfigureFromEnv();
  testing::internal::CaptureStderr();
  InstallHandlers("", "");
  const std::string log = testing::internal::GetCapturedStderr();
  unsetenv("KAVO_NOX_LOG_LEVEL");
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "[rfc] handlers installed functions=\"STFC_CONNECTION,Z_DUCKDB_QUERY,"
                       "Z_DUCKDB_INGEST,Z_DUCKDB_SNAPSHOT_MERGE,Z_DUCKDB_CDC_PLAN,"
                       "Z_DUCKDB_CDC_APPLY,Z_DUCKDB_OPEN,Z_DUCKDB_FETCH,Z_DUCKDB_CLOSE\" "
                       "db=\":memory:\""));
}

}  // namespace
}  // namespace kavo_nox
