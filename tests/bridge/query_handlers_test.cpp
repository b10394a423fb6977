/*
 * Exercises the server's function-module handlers end to end through the HandlerTest fixture's
 * Call and CallStrings helpers, which dispatch a module by name with its imports and return the
 * exports, a failure flag and a message. STFC_CONNECTION cases check echoing, blank trimming and
 * the failure text. Z_DUCKDB_QUERY cases check the JSON of columns and rows, numbered duplicate
 * names, empty results, error reporting and the row cap read from KAVO_NOX_QUERY_MAX_ROWS. Logging
 * cases capture stderr to check that SQL mentioning secrets is logged by length only, and to check
 * the JSON log form. Tests that set environment variables unset them at their end, since later
 * tests in this process read them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/handlers.h"
#include "handler_test_support.h"

namespace kavo_nox {
namespace {

using testing_support::Call;
using testing_support::HandlerTest;
using ::testing::HasSubstr;

// Appends blanks up to `length`, as a fixed-width character field arrives; callers pass a length
// no smaller than the text, e.g. Padded("hello", 255) gives five letters and 250 blanks.
std::string Padded(const std::string& text, size_t length) {
  return text + std::string(length - text.size(), ' ');
}

TEST_F(HandlerTest, ConnectionTestEchoesTheRequestWithoutItsPadding) {
  // Capture must start before the call so that the handler's log line is caught, and it is ended
  // by GetCapturedStderr below.
  testing::internal::CaptureStderr();
  // Echo and response both come back with the 250 trailing blanks dropped.
  const auto answer = Call("STFC_CONNECTION", {{"REQUTEXT", Padded("hello", 255)}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer.failed);
  EXPECT_EQ(answer["ECHOTEXT"], "hello");
  EXPECT_EQ(answer["RESPTEXT"], "PONG from kavo-nox: hello");
  EXPECT_THAT(log, HasSubstr("[rfc] STFC_CONNECTION req=\"hello\""));
}

TEST_F(HandlerTest, ConnectionTestOfBlanksOrNothingAnswersTheBarePrefix) {
  for (const auto& imports : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"REQUTEXT", std::string(255, ' ')}}, {{"REQUTEXT", "hi"}}, {}}) {
    const auto answer = Call("STFC_CONNECTION", imports);
    // The all-blank field and the omitted import both read as empty, so only the "hi" case expects
    // text.
    const std::string expected = imports.empty() || imports[0].second != "hi" ? "" : "hi";
    EXPECT_EQ(answer["ECHOTEXT"], expected);
    EXPECT_EQ(answer["RESPTEXT"], "PONG from kavo-nox: " + expected);
    // No terminator unit from the fixed-width buffer may leak into the echoed text.
    EXPECT_EQ(answer["ECHOTEXT"].find('\0'), std::string::npos);
  }
}

TEST_F(HandlerTest, ConnectionTestFailureIsASystemMessageWithPingFailed) {
  // A request longer than the declared 255 characters cannot be read into its buffer.
  const auto answer = Call("STFC_CONNECTION", {{"REQUTEXT", std::string(300, 'x')}});
  // ASSERT stops here if the call unexpectedly succeeded, so the message is checked only on a real
  // failure.
  ASSERT_TRUE(answer.failed);
  EXPECT_THAT(answer.message, ::testing::StartsWith("ping failed: RfcGetChars(REQUTEXT): "));
}

// Columns come as name/type objects in select order, rows as objects keyed by column name with SQL
// NULL as JSON null, and the count as decimal text.
TEST_F(HandlerTest, QueryAnswersColumnsRowsAndCount) {
  const auto answer =
      CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, NULL ORDER BY a"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_COLUMNS"],
            "[{\"name\":\"a\",\"type\":\"INTEGER\"},{\"name\":\"b\",\"type\":\"VARCHAR\"}]");
  EXPECT_EQ(answer["EV_ROWS"], "[{\"a\":1,\"b\":\"x\"},{\"a\":2,\"b\":null}]");
  EXPECT_EQ(answer["EV_ROW_COUNT"], "2");
}

// "A" differs from "a" only in case and is renamed A_2, and the rows use the same key, so every
// key within a row stays distinct.
TEST_F(HandlerTest, QueryWithRepeatedColumnNamesAnswersTheSameNumberedNamesInColumnsAndRows) {
  const auto answer = CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT 1 AS a, 2 AS A"}});
  EXPECT_EQ(answer["EV_COLUMNS"],
            "[{\"name\":\"a\",\"type\":\"INTEGER\"},{\"name\":\"A_2\",\"type\":\"INTEGER\"}]");
  EXPECT_EQ(answer["EV_ROWS"], "[{\"a\":1,\"A_2\":2}]");
}

TEST_F(HandlerTest, QueryWithoutRowsOrColumnsAnswersEmptyArrays) {
  auto answer = CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT 1 AS a WHERE false"}});
  EXPECT_EQ(answer["EV_ROWS"], "[]");
  EXPECT_EQ(answer["EV_ROW_COUNT"], "0");
  EXPECT_EQ(answer["EV_COLUMNS"], "[{\"name\":\"a\",\"type\":\"INTEGER\"}]");
  // A statement with no result set still answers a JSON array of columns; only its opening bracket
  // is checked.
  answer = CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "CREATE TABLE t (i INTEGER)"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_COLUMNS"].substr(0, 1), "[");
}

// A query error is answered in EV_ERROR, not as a failed call, and the other exports stay empty
// rather than "[]" or "0".
TEST_F(HandlerTest, FailingQueryAnswersOnlyTheErrorAndLogsTheFailure) {
  testing::internal::CaptureStderr();
  const auto answer = CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT * FROM missing_table"}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer.failed);
  EXPECT_THAT(answer["EV_ERROR"], ::testing::StartsWith("DuckDB query failed: "));
  EXPECT_EQ(answer["EV_ROWS"], "");
  EXPECT_EQ(answer["EV_COLUMNS"], "");
  EXPECT_EQ(answer["EV_ROW_COUNT"], "");
  EXPECT_THAT(log, HasSubstr("Z_DUCKDB_QUERY failed"));
}

TEST_F(HandlerTest, RowCapComesFromTheEnvironmentOnEveryCall) {
  setenv("KAVO_NOX_QUERY_MAX_ROWS", "3", 1);
  auto answer = CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT * FROM range(10)"}});
  EXPECT_EQ(answer["EV_ROWS"], "[{\"range\":0},{\"range\":1},{\"range\":2}]");
  EXPECT_EQ(answer["EV_ROW_COUNT"], "4");  // the store's total stops one row past the cap
  // With a cap of 0 the count of 20000 is not stopped one past any cap, and it is above the 10000
  // fallback, so zero lifts the limit.
  setenv("KAVO_NOX_QUERY_MAX_ROWS", "0", 1);
  answer = CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT * FROM range(20000)"}});
  EXPECT_EQ(answer["EV_ROW_COUNT"], "20000");
  unsetenv("KAVO_NOX_QUERY_MAX_ROWS");
}

// Unset, empty, non-numeric and out-of-range values fall back to 10000; leading digits are taken
// ("25x" gives 25), leading blanks skipped, and zero and negative numbers pass through.
TEST(MaxQueryRows, ParsesTheLeadingNumberAndFallsBackTo10000) {
  const struct {
    const char* value;
    int64_t rows;
  } cases[] = {{nullptr, 10000}, {"", 10000},  {"abc", 10000}, {"25x", 25},
               {"  7", 7},       {"0", 0},     {"-4", -4},     {"99999999999999999999", 10000}};
  for (const auto& c : cases) {
    // Labels any failing expectation with the value under test.
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv("KAVO_NOX_QUERY_MAX_ROWS");
    } else {
      setenv("KAVO_NOX_QUERY_MAX_ROWS", c.value, 1);
    }
    EXPECT_EQ(MaxQueryRows(), c.rows);
  }
  unsetenv("KAVO_NOX_QUERY_MAX_ROWS");
}

// SQL containing "secret" in any letter case, through either module, is logged only as its length;
// a failed statement's error text is logged by length too, though it quotes the secret.
TEST_F(HandlerTest, SqlMentioningSecretsIsLoggedByLengthOnly) {
  testing::internal::CaptureStderr();
  // No secret is created: a typed one would make DuckDB look for its extension.
  CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT 'hunter2' AS Secret_Key"}});
  CallStrings("Z_DUCKDB_OPEN", {{"IV_SQL", "select 'my-secret' AS s"}});
  // A statement that fails to parse comes back quoted in DuckDB's message.
  const auto failed = CallStrings(
      "Z_DUCKDB_QUERY", {{"IV_SQL", "CREATE SECRET s (KEY_ID 'AKIA', SECRET 'hunter2' x"}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("my-secret")));
  EXPECT_THAT(log, HasSubstr("sql_len="));
  EXPECT_THAT(failed["EV_ERROR"], HasSubstr("hunter2"));  // the caller gets the whole message
  EXPECT_THAT(log, HasSubstr("Z_DUCKDB_QUERY failed error_len="));
}

TEST_F(HandlerTest, LogLinesInJsonFormCarryTheRequestAndSuccessFields) {
  setenv("KAVO_NOX_LOG_FORMAT", "json", 1);
  setenv("KAVO_NOX_LOG_LEVEL", "debug", 1);
  // The logger reads the environment only when ConfigureFromEnv runs, so it is called after the
  // variables are set and again after they are reset.
  Logger::Instance().ConfigureFromEnv();
  testing::internal::CaptureStderr();
  CallStrings("Z_DUCKDB_QUERY", {{"IV_SQL", "SELECT 42 AS answer"}});
  const std::string log = testing::internal::GetCapturedStderr();
  // Back to the console lines at Info that the other tests of this process read.
  unsetenv("KAVO_NOX_LOG_FORMAT");
  setenv("KAVO_NOX_LOG_LEVEL", "info", 1);
  Logger::Instance().ConfigureFromEnv();
  unsetenv("KAVO_NOX_LOG_LEVEL");
  // The Info line carries the SQL, and the Debug "ok" line carries the total, the shipped count
  // and whether the answer was truncated.
  EXPECT_THAT(log, HasSubstr("\"level\":\"INFO\",\"component\":\"rfc\",\"msg\":\"Z_DUCKDB_QUERY\","
                             "\"sql\":\"SELECT 42 AS answer\"}"));
  EXPECT_THAT(log, HasSubstr("\"level\":\"DEBUG\",\"component\":\"rfc\",\"msg\":\"Z_DUCKDB_QUERY "
                             "ok\",\"total\":1,\"shipped\":1,\"truncated\":false}"));
}

// A module name the server has no handler for fails the call with a "not installed" message.
TEST_F(HandlerTest, UnknownModuleIsAnsweredAsNotInstalled) {
  const auto answer = Call("Z_DUCKDB_NOPE", {});
  ASSERT_TRUE(answer.failed);
  EXPECT_EQ(answer.message, "Z_DUCKDB_NOPE is not installed on this server");
}

}  // namespace
}  // namespace kavo_nox
