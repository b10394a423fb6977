/*
 * Checks the function catalogue: that all nine modules are installed and answer an empty call
 * without a system failure, that each module's description lists its parameters in order with
 * direction, type and length, that exports come back in declaration order, that building a
 * description twice gives the same handle, and that installing again replaces the store and logs
 * the module list and database. Describe reads the installed description back through kavo_proto's
 * lookup and turns each parameter into a short text for comparison.
 */
#include "bridge/function_catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handler_test_support.h"
#include "kavo-proto-nwrfc/function_desc.h"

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
    // No imports at all: the modules must still answer with exports, so any problem surfaces in
    // EV_ERROR rather than as a failed call.
    const auto answer = Call(module, {});
    EXPECT_FALSE(answer.failed) << answer.message;
  }
}

// A parameter as "<I|E> <name> <type> <bytes>", the type as S (STRING), X (XSTRING) or C (CHAR).
std::vector<std::string> Describe(const std::string& module) {
  // An unknown module gives an empty list, which is what the last check in the catalogue test
  // relies on.
  const auto installed = kavo_proto::LookupInstalledFunction(module);
  std::vector<std::string> parameters;
  if (!installed) return parameters;
  for (const kavo_proto::ParameterRecord& p : installed->description->parameters) {
    // Any type other than the three expected ones shows as "?", so an unexpected type fails the
    // comparison visibly.
    const char* type = p.type == kavo_proto::AbapType::String    ? "S"
                       : p.type == kavo_proto::AbapType::XString ? "X"
                       : p.type == kavo_proto::AbapType::Char    ? "C"
                                                                 : "?";
    parameters.push_back(
        std::string(p.direction == kavo_proto::ParameterDirection::Import ? "I " : "E ") + p.name +
        " " + type + " " + std::to_string(p.length));
  }
  return parameters;
}

TEST_F(HandlerTest, CatalogueDeclaresEveryParameterInOrderWithItsTypeAndDirection) {
  using ::testing::ElementsAre;
  // The CHAR parameters carry a fixed length of 510; STRING and XSTRING ones have length 0.
  EXPECT_THAT(Describe("STFC_CONNECTION"),
              ElementsAre("I REQUTEXT C 510", "E ECHOTEXT C 510", "E RESPTEXT C 510"));
  EXPECT_THAT(Describe("Z_DUCKDB_QUERY"), ElementsAre("I IV_SQL S 0", "E EV_COLUMNS S 0",
                                                      "E EV_ROWS S 0", "E EV_ROW_COUNT S 0",
                                                      "E EV_ERROR S 0"));
  // IV_XDATA is the only import here of XSTRING type; every other Z_DUCKDB import and export is
  // STRING, with EV_XDATA in the fetch module as the other binary one.
  EXPECT_THAT(Describe("Z_DUCKDB_INGEST"),
              ElementsAre("I IV_TARGET S 0", "I IV_MODE S 0", "I IV_KEYS S 0",
                          "I IV_PARQUET_OUT S 0", "I IV_INIT_SQL S 0", "I IV_DDL S 0",
                          "I IV_DATA S 0", "I IV_XDATA X 0", "I IV_OP_COL S 0",
                          "E EV_ROWS_AFFECTED S 0", "E EV_ERROR S 0"));
  EXPECT_THAT(Describe("Z_DUCKDB_SNAPSHOT_MERGE"),
              ElementsAre("I IV_TARGET S 0", "I IV_STAGING S 0", "I IV_KEYS S 0",
                          "E EV_INS S 0", "E EV_UPD S 0", "E EV_DEL S 0", "E EV_ERROR S 0"));
  EXPECT_THAT(Describe("Z_DUCKDB_OPEN"), ElementsAre("I IV_SQL S 0", "E EV_HANDLE S 0",
                                                     "E EV_COLUMNS S 0", "E EV_ERROR S 0"));
  EXPECT_THAT(Describe("Z_DUCKDB_FETCH"),
              ElementsAre("I IV_HANDLE S 0", "I IV_PAGE_ROWS S 0", "E EV_XDATA X 0",
                          "E EV_FETCHED S 0", "E EV_DONE S 0", "E EV_ERROR S 0"));
  EXPECT_THAT(Describe("Z_DUCKDB_CLOSE"), ElementsAre("I IV_HANDLE S 0", "E EV_ERROR S 0"));
  EXPECT_THAT(Describe("Z_DUCKDB_CDC_PLAN"),
              ElementsAre("I IV_TARGET S 0", "I IV_SOURCE S 0", "I IV_KEYS S 0", "I IV_MODE S 0",
                          "I IV_PLATFORM S 0", "I IV_ACTION S 0", "E EV_PLAN S 0",
                          "E EV_ERROR S 0"));
  EXPECT_THAT(Describe("Z_DUCKDB_CDC_APPLY"),
              ElementsAre("I IV_TARGET S 0", "I IV_STAGING S 0", "I IV_KEYS S 0", "E EV_INS S 0",
                          "E EV_UPD S 0", "E EV_DEL S 0", "E EV_PRUNE S 0", "E EV_APPLIED S 0",
                          "E EV_ERROR S 0"));
  // A module that is not installed describes as an empty list.
  EXPECT_THAT(Describe("Z_DUCKDB_TENTH"), ::testing::IsEmpty());
}

TEST_F(HandlerTest, ExportsComeInDeclarationOrderWithErrorLast) {
  // Export order follows the description, with EV_ERROR last wherever a module has one.
  EXPECT_THAT(Call("Z_DUCKDB_CDC_APPLY", {}).export_order,
              ::testing::ElementsAre("EV_INS", "EV_UPD", "EV_DEL", "EV_PRUNE", "EV_APPLIED",
                                     "EV_ERROR"));
  EXPECT_THAT(Call("Z_DUCKDB_FETCH", {}).export_order,
              ::testing::ElementsAre("EV_XDATA", "EV_FETCHED", "EV_DONE", "EV_ERROR"));
  // The connection test module declares no EV_ERROR, so only its two texts come back.
  EXPECT_THAT(Call("STFC_CONNECTION", {}).export_order,
              ::testing::ElementsAre("ECHOTEXT", "RESPTEXT"));
}

TEST_F(HandlerTest, BuildersReturnTheSameHandleWithoutAddingParametersAgain) {
  const RFC_FUNCTION_DESC_HANDLE first = QueryFunctionDesc();
  // A second call to the builder answers the handle already built.
  EXPECT_EQ(QueryFunctionDesc(), first);
  const auto answer = Call("Z_DUCKDB_QUERY", {});
  // The query module still answers exactly its four exports after the builder ran twice.
  EXPECT_EQ(answer.exports.size(), 4u);  // EV_COLUMNS, EV_ROWS, EV_ROW_COUNT, EV_ERROR
}

TEST_F(HandlerTest, InstallingAgainReplacesTheStore) {
  Sql("CREATE TABLE t (i INTEGER)");
  // Installing again starts a new in-memory store, so the table created before is gone.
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
  // The installed module list is logged in installation order, which differs from the catalogue
  // order checked above, with the database shown as ":memory:" when no path is given.
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "[rfc] handlers installed functions=\"STFC_CONNECTION,Z_DUCKDB_QUERY,"
                       "Z_DUCKDB_INGEST,Z_DUCKDB_SNAPSHOT_MERGE,Z_DUCKDB_CDC_PLAN,"
                       "Z_DUCKDB_CDC_APPLY,Z_DUCKDB_OPEN,Z_DUCKDB_FETCH,Z_DUCKDB_CLOSE\" "
                       "db=\":memory:\""));
}

}  // namespace
}  // namespace kavo_nox
