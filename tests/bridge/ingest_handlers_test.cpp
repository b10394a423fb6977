/*
 * Exercises the ingest and snapshot-merge modules against a fresh in-memory store: JSON rows
 * inserted and upserted, a binary payload taking precedence over JSON, the request line logging
 * lengths rather than data, and malformed input changing nothing. The remaining tests pin down the
 * text helpers the handlers use: mode parsing, key-list splitting, ASCII upper-casing, replacement
 * and JSON string arrays. Scalar answers a result row as JSON object text, which is what the count
 * and name checks compare against.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/handlers.h"
#include "bridge/text_functions.h"
#include "handler_test_support.h"

namespace kavo_nox {
namespace {

using testing_support::HandlerTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(HandlerTest, IngestOfJsonRowsInsertsAndUpserts) {
  Sql("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR)");
  // With no IV_MODE the rows are inserted.
  auto answer = CallStrings("Z_DUCKDB_INGEST",
                            {{"IV_TARGET", "t"},
                             {"IV_DATA", R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_ROWS_AFFECTED"], "2");

  // The keys arrive as " id ,", which the handler has to trim and drop the empty item from to find
  // the key column.
  answer = CallStrings("Z_DUCKDB_INGEST", {{"IV_TARGET", "t"},
                                           {"IV_MODE", "upsert"},
                                           {"IV_KEYS", " id ,"},
                                           {"IV_DATA", R"([{"id":2,"name":"B"}])"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(Scalar("SELECT string_agg(name, ',' ORDER BY id) AS n FROM t"), "{\"n\":\"a,B\"}");
}

TEST_F(HandlerTest, IngestWithAPayloadTakesThePayloadPathAndIgnoresJson) {
  Sql("CREATE TABLE t (id INTEGER)");
  testing::internal::CaptureStderr();
  const auto answer = CallStrings(
      "Z_DUCKDB_INGEST",
      {{"IV_TARGET", "t"}, {"IV_DATA", R"([{"id":1}])"}, {"IV_XDATA", std::string("\x01\x02", 2)}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(answer["EV_ERROR"], "");
  // On failure EV_ROWS_AFFECTED is empty rather than "0".
  EXPECT_EQ(answer["EV_ROWS_AFFECTED"], "");
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM t"), "{\"n\":0}");
  EXPECT_THAT(log, HasSubstr("xdata_len=2"));
  EXPECT_THAT(log, HasSubstr("Z_DUCKDB_INGEST failed"));
}

TEST_F(HandlerTest, IngestLogsTheImportsAsSentAndTheLengthsNotTheData) {
  Sql("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  setenv("KAVO_NOX_LOG_LEVEL", "debug", 1);
  Logger::Instance().ConfigureFromEnv();
  testing::internal::CaptureStderr();
  CallStrings("Z_DUCKDB_INGEST", {{"IV_TARGET", "t"},
                                  {"IV_MODE", "Merge"},
                                  {"IV_KEYS", " id ,"},
                                  {"IV_INIT_SQL", "SELECT 1"},
                                  {"IV_DATA", R"([{"id":7}])"}});
  const std::string log = testing::internal::GetCapturedStderr();
  setenv("KAVO_NOX_LOG_LEVEL", "info", 1);
  Logger::Instance().ConfigureFromEnv();
  unsetenv("KAVO_NOX_LOG_LEVEL");
  // The request line shows mode and keys exactly as sent, untrimmed, and only lengths for the init
  // SQL, DDL and payload; "SELECT 1" gives init_len=8.
  EXPECT_THAT(log, HasSubstr("INFO  [rfc] Z_DUCKDB_INGEST target=\"t\" mode=\"Merge\" "
                             "keys=\" id ,\" op_col=\"\" init_len=8 ddl_len=0 xdata_len=0\n"));
  EXPECT_THAT(log, HasSubstr("DEBUG [rfc] Z_DUCKDB_INGEST ok rows_affected=1\n"));
  // The row data itself never reaches the log.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\"id\":7")));
}

TEST_F(HandlerTest, MalformedJsonIngestChangesNothing) {
  Sql("CREATE TABLE t (id INTEGER)");
  // The first object is valid, yet nothing is inserted: the whole batch fails together.
  const auto answer =
      CallStrings("Z_DUCKDB_INGEST", {{"IV_TARGET", "t"}, {"IV_DATA", R"([{"id":1},{"id":)"}});
  EXPECT_NE(answer["EV_ERROR"], "");
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM t"), "{\"n\":0}");
}

TEST_F(HandlerTest, SnapshotMergeAnswersTheThreeCounts) {
  // Target holds ids 1 to 3 and staging holds 1, 2 and 4, so id 4 is inserted, ids 1 and 2 are
  // matched and id 3 is deleted.
  Sql("CREATE TABLE target AS SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (3, 'c')) v(id, name)");
  Sql("CREATE TABLE staging AS SELECT * FROM (VALUES (1, 'a'), (2, 'B'), (4, 'd')) v(id, name)");
  const auto answer = CallStrings("Z_DUCKDB_SNAPSHOT_MERGE",
                                  {{"IV_TARGET", "target"}, {"IV_STAGING", "staging"}, {"IV_KEYS", "id"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_INS"], "1");
  EXPECT_EQ(answer["EV_UPD"], "2");  // every matched key, changed or not
  EXPECT_EQ(answer["EV_DEL"], "1");
  EXPECT_EQ(Scalar("SELECT string_agg(name, ',' ORDER BY id) AS n FROM target"),
            "{\"n\":\"a,B,d\"}");
}

TEST(IngestMode, OnlyExactWordsInAnyCaseSelectMergeOrUpsert) {
  // 2 selects merge and 1 selects upsert; any other text, including a leading space or "insert",
  // gives 0.
  EXPECT_EQ(IngestModeFromText("MeRgE"), 2);
  EXPECT_EQ(IngestModeFromText("upsert"), 1);
  EXPECT_EQ(IngestModeFromText(""), 0);
  EXPECT_EQ(IngestModeFromText(" MERGE"), 0);
  EXPECT_EQ(IngestModeFromText("insert"), 0);
}

TEST(TextFunctions, SplitListTrimsBlanksAndTabsAndDropsEmptyItems) {
  // Blanks and tabs are trimmed only at the ends of items, so "a b" keeps its inner space, and
  // empty items vanish.
  EXPECT_THAT(SplitList(" id ,\tname , ,,"), ElementsAre("id", "name"));
  EXPECT_THAT(SplitList("a b, c"), ElementsAre("a b", "c"));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_TRUE(SplitList(" , \t,").empty());
}

TEST(TextFunctions, ToUpperAsciiLeavesMultiByteCharactersAlone) {
  // Only ASCII letters change; the bytes of the two-byte character are left as they are.
  EXPECT_EQ(ToUpperAscii("m\xC3\xBCller_1"), "M\xC3\xBCLLER_1");
}

TEST(TextFunctions, ReplaceAllDoesNotRescanReplacements) {
  EXPECT_EQ(ReplaceAll("x %POS% y %POS%", "%POS%", "42"), "x 42 y 42");
  // Replacement text is not searched again, so "a" to "aa" doubles the input once instead of
  // looping; an empty search text returns the input unchanged.
  EXPECT_EQ(ReplaceAll("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(TextFunctions, JsonStringArrayQuotesEachText) {
  EXPECT_EQ(JsonStringArray({}), "[]");
  // Each text is quoted, with quotes and line feeds escaped.
  EXPECT_EQ(JsonStringArray({"a\"b", "c\nd"}), "[\"a\\\"b\",\"c\\nd\"]");
}

}  // namespace
}  // namespace kavo_nox
