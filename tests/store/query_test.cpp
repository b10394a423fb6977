/*
 * Exercises Store::Query on an in-memory store. Each result holds the column names with DuckDB's
 * type texts, one JSON object text per row, a total, a truncated flag, and the indexes of rows
 * that contain non-ASCII bytes. The tests cover the JSON form of each type, the row cap, SQL with
 * several statements where only the last one's rows count, renaming of repeated column names,
 * errors prefixed "DuckDB query failed: ", and concurrent queries on one Store.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/json.h"
#include "store/store.h"

namespace kavo_nox {
namespace {

class QueryTest : public ::testing::Test {
 protected:
  // A max_rows of 0 means no cap, as the cap cases show; the helper returns "(no error)" when
  // nothing is thrown.
  std::string QueryError(const std::string& sql, int64_t max_rows = 0) {
    try {
      store.Query(sql, max_rows);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no error)";
  }

  // An empty path gives a database in memory, and the second argument is empty boot SQL.
  Store store{"", ""};
};

TEST_F(QueryTest, ReturnsColumnNamesAndDuckDbTypeTexts) {
  // The doubled quotes in the SQL alias give the name Say "hi", which the row escapes with
  // backslashes; the DECIMAL keeps its scale, so 1.5 is written as 1.500.
  const QueryResultSet result =
      store.Query("SELECT 1::INTEGER AS i, 'x' AS \"Say \"\"hi\"\"\", 1.5::DECIMAL(18,3) AS d", 0);
  ASSERT_EQ(result.columns.size(), 3u);
  EXPECT_EQ(result.columns[0].name, "i");
  EXPECT_EQ(result.columns[0].type, "INTEGER");
  EXPECT_EQ(result.columns[1].name, "Say \"hi\"");
  EXPECT_EQ(result.columns[1].type, "VARCHAR");
  EXPECT_EQ(result.columns[2].type, "DECIMAL(18,3)");
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0], "{\"i\":1,\"Say \\\"hi\\\"\":\"x\",\"d\":1.500}");
}

TEST_F(QueryTest, WritesNumbersAndBooleansBareAndEverythingElseQuoted) {
  struct Case {
    std::string expression;
    std::string json_value;
  };
  // NULL of any type becomes null. Integers up to HUGEINT, booleans, decimals (with all their
  // scale digits) and doubles (in DuckDB's text, for example 1e+20) are written bare, while
  // UHUGEINT is quoted. Dates, intervals, lists, structs and blobs become quoted DuckDB text, with
  // JSON escapes for tab and backslash.
  const std::vector<Case> cases = {
      {"NULL::INTEGER", "null"},
      {"NULL::VARCHAR", "null"},
      {"5", "5"},
      {"true", "true"},
      {"(-128)::TINYINT", "-128"},
      {"(-9223372036854775808)::BIGINT", "-9223372036854775808"},
      {"300::USMALLINT", "300"},
      {"18446744073709551615::UBIGINT", "18446744073709551615"},
      {"170141183460469231731687303715884105727::HUGEINT",
       "170141183460469231731687303715884105727"},
      {"1::UHUGEINT", "\"1\""},
      {"(-12.5)::DECIMAL(9,2)", "-12.50"},
      {"(-0.05)::DECIMAL(4,2)", "-0.05"},
      {"(-99999999999999999999999999999999999999)::DECIMAL(38,0)",
       "-99999999999999999999999999999999999999"},
      {"1.0::DOUBLE", "1.0"},
      {"1e20::DOUBLE", "1e+20"},
      {"0.1::FLOAT", "0.1"},
      {"DATE '2024-01-02'", "\"2024-01-02\""},
      {"TIMESTAMP '2024-01-02 03:04:05.5'", "\"2024-01-02 03:04:05.5\""},
      {"INTERVAL 3 DAY", "\"3 days\""},
      {"'tab\there'", "\"tab\\there\""},
      {"[1, 2]", "\"[1, 2]\""},
      {"{'a': 'x'}", "\"{'a': x}\""},
      {"'\\xAA'::BLOB", "\"\\\\xAA\""},
  };
  for (const Case& c : cases) {
    // Each expression is aliased v, so every row is expected as {"v":...}.
    const QueryResultSet result = store.Query("SELECT " + c.expression + " AS v", 0);
    ASSERT_EQ(result.rows.size(), 1u) << c.expression;
    EXPECT_EQ(result.rows[0], "{\"v\":" + c.json_value + "}") << c.expression;
  }
}

// NaN and infinities have no JSON number form: they are written as DuckDB's text in quotes, so
// the row stays valid JSON and the value stays distinguishable from NULL.
TEST_F(QueryTest, WritesNonFiniteFloatsAsQuotedText) {
  const QueryResultSet result = store.Query(
      "SELECT 'nan'::DOUBLE AS a, 'inf'::FLOAT AS b, '-inf'::DOUBLE AS c, 2.5::FLOAT AS d", 0);
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0], "{\"a\":\"nan\",\"b\":\"inf\",\"c\":\"-inf\",\"d\":2.5}");
}

// DuckDB writes a decimal of a type without integer digits as .123 or -.5, which is not a JSON
// number; the leading zero is kept.
TEST_F(QueryTest, WritesDecimalsWithoutIntegerDigitsWithALeadingZero) {
  const QueryResultSet result = store.Query(
      "SELECT 0.123::DECIMAL(3,3) AS a, (-0.5)::DECIMAL(1,1) AS b, 0::DECIMAL(2,2) AS c, "
      "(-0.001)::DECIMAL(38,38) AS d, 0.25::DECIMAL(38,38) AS e",
      0);
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0],
            "{\"a\":0.123,\"b\":-0.5,\"c\":0.00,\"d\":-0.00100000000000000000000000000000000000,"
            "\"e\":0.25000000000000000000000000000000000000}");
}

// Every value is DuckDB's own text of it (the same text as its cast to VARCHAR), over enough
// rows that several chunks are encoded side by side.
TEST_F(QueryTest, ValueTextsAreDuckDbsOwnForEveryColumnType) {
  struct Case {
    std::string expression;
    bool bare;
  };
  // bare marks types expected as JSON numbers or booleans; every other non-null value must be a
  // JSON string.
  const std::vector<Case> cases = {
      {"i::BIGINT", true},
      {"(i * 1.25)::DECIMAL(18,3)", true},
      {"i / 7.0", true},
      {"(i / 3.0)::FLOAT", true},
      {"i % 2 = 0", true},
      {"(i * 1000000)::HUGEINT", true},
      {"(i % 256 - 128)::TINYINT", true},
      {"(i - 5000)::SMALLINT", true},
      {"((i - 5000) * 123456789012345)::BIGINT", true},
      {"(i::UBIGINT * 1844674407370955)", true},
      {"(i % 200)::UTINYINT", true},
      {"((i - 5000) * 0.01)::DECIMAL(9,2)", true},
      {"((i - 5000) * 0.001)::DECIMAL(4,3)", true},
      {"(i - 5000)::DECIMAL(18,0)", true},
      {"((i - 5000) * 0.0001)::DECIMAL(38,10)", true},
      {"CASE WHEN i % 3 = 0 THEN NULL ELSE i END", true},
      {"DATE '2020-01-01' + i::INTEGER", false},
      {"TIMESTAMP '2020-01-01' + to_seconds(i * 3601)", false},
      {"TIMESTAMP '0001-01-01' - to_microseconds(i * 987654321987)", false},
      {"TIMESTAMP '1960-01-01' + to_microseconds(i * 1000003)", false},
      {"(i - 5000) / 3e9", true},
      {"(i::DOUBLE * i) * 1e12", true},
      {"TIMESTAMPTZ '2020-01-01 00:00:00+00' + to_seconds(i)", false},
      {"TIME '01:02:03'", false},
      {"('00000000-0000-4000-8000-' || lpad(i::VARCHAR, 12, '0'))::UUID", false},
      {"repeat('\xc3\xa9\"', i % 4)", false},
      {"[i, i + 1]", false},
      {"{'k': i}", false},
  };
  for (const Case& c : cases) {
    const std::string& e = c.expression;
    const QueryResultSet result =
        store.Query("SELECT " + e + " AS v, (" + e + ")::VARCHAR AS t FROM range(10000) r(i)", 0);
    ASSERT_EQ(result.rows.size(), 10000u) << e;
    for (const std::string& row : result.rows) {
      // Wrapping the row in brackets makes a one-record JSON array; at(0) gives that record's
      // fields in column order.
      const auto fields = ParseJsonRecords("[" + row + "]").at(0);
      ASSERT_EQ(fields.size(), 2u) << row;
      ASSERT_EQ(fields[0].text, fields[1].text) << e << ": " << row;
      ASSERT_EQ(fields[0].is_null, fields[1].is_null) << e << ": " << row;
      if (!fields[0].is_null) {
        // The kind is checked only for non-null values, because a NULL is written as bare null
        // whatever its type.
        ASSERT_EQ(fields[0].is_string, !c.bare) << e << ": " << row;
      }
    }
  }
}

TEST_F(QueryTest, CapsTheRowsAndCountsOnePastTheCap) {
  struct Case {
    int rows_in_table;
    int64_t max_rows;
    size_t rows;
    int64_t total;
    bool truncated;
  };
  // The fields are table rows, cap, rows returned, total and truncated. 0 and -1 both mean no cap.
  // When more rows exist than the cap, total is one past it: 5 rows with cap 3 give 3 rows, total
  // 4, truncated. A cap equal to or above the row count truncates nothing and gives the exact
  // total.
  const std::vector<Case> cases = {
      {5, 0, 5, 5, false},
      {5, -1, 5, 5, false},
      {5, 5, 5, 5, false},
      {5, 6, 5, 5, false},
      {5, 3, 3, 4, true},
      {5, 1, 1, 2, true},
      {0, 3, 0, 0, false},
      {5000, 2048, 2048, 2049, true},
      {4096, 2048, 2048, 2049, true},
      {4096, 4096, 4096, 4096, false},
      {5000, 0, 5000, 5000, false},
  };
  for (const Case& c : cases) {
    const QueryResultSet result = store.Query(
        "SELECT i FROM range(" + std::to_string(c.rows_in_table) + ") t(i) ORDER BY i", c.max_rows);
    const std::string label = std::to_string(c.rows_in_table) + "/" + std::to_string(c.max_rows);
    EXPECT_EQ(result.rows.size(), c.rows) << label;
    EXPECT_EQ(result.total, c.total) << label;
    EXPECT_EQ(result.truncated, c.truncated) << label;
    for (size_t i = 0; i < result.rows.size(); ++i) {
      ASSERT_EQ(result.rows[i], "{\"i\":" + std::to_string(i) + "}") << label;
    }
  }
}

TEST_F(QueryTest, AStatementWithoutRowsGivesTheEmptyResult) {
  // Statements that return no rows give an empty result even with a cap of 10.
  for (const std::string sql :
       {"CREATE TABLE t(i INTEGER)", "INSERT INTO t VALUES (1), (2)", "UPDATE t SET i = 3"}) {
    const QueryResultSet result = store.Query(sql, 10);
    EXPECT_TRUE(result.columns.empty()) << sql;
    EXPECT_TRUE(result.rows.empty()) << sql;
    EXPECT_EQ(result.total, 0) << sql;
    EXPECT_FALSE(result.truncated) << sql;
  }
}

TEST_F(QueryTest, ReturnsTheLastStatementOfSeveral) {
  const QueryResultSet result =
      store.Query("CREATE TABLE m(a INTEGER); INSERT INTO m VALUES (4); SELECT a FROM m", 0);
  ASSERT_EQ(result.columns.size(), 1u);
  EXPECT_EQ(result.columns[0].name, "a");
  EXPECT_EQ(result.rows, std::vector<std::string>{"{\"a\":4}"});
  // Only the last statement's rows come back; the rows of SELECT 1 are dropped.
  EXPECT_EQ(store.Query("SELECT 1 AS x; SELECT 2 AS y", 0).rows,
            std::vector<std::string>{"{\"y\":2}"});
  // A last statement without rows gives the empty result, though an earlier one had rows.
  const QueryResultSet inserted = store.Query("SELECT 1 AS x; INSERT INTO m VALUES (5)", 0);
  EXPECT_TRUE(inserted.columns.empty());
  EXPECT_TRUE(inserted.rows.empty());
}

TEST_F(QueryTest, RepeatedColumnNamesAreNumberedAlikeInColumnsAndRows) {
  struct Case {
    std::string sql;
    std::vector<std::string> names;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"SELECT 1 AS a, 2 AS a", {"a", "a_2"}, "{\"a\":1,\"a_2\":2}"},
      {"SELECT 1 AS id, 2 AS ID, 3 AS Id",
       {"id", "ID_2", "Id_3"},
       "{\"id\":1,\"ID_2\":2,\"Id_3\":3}"},
      {"SELECT 1 AS a, 2 AS a, 3 AS a_2", {"a", "a_2", "a_2_2"}, "{\"a\":1,\"a_2\":2,\"a_2_2\":3}"},
      {"SELECT * FROM (SELECT 1 AS id) l JOIN (SELECT 1 AS id, 'x' AS v) r ON l.id = r.id",
       {"id", "id_2", "v"},
       "{\"id\":1,\"id_2\":1,\"v\":\"x\"}"},
      {"SELECT 1 AS a, 2 AS b, 3 AS a_2", {"a", "b", "a_2"}, "{\"a\":1,\"b\":2,\"a_2\":3}"},
  };
  for (const Case& c : cases) {
    const QueryResultSet result = store.Query(c.sql, 0);
    std::vector<std::string> names;
    for (const ColumnDesc& column : result.columns) names.push_back(column.name);
    EXPECT_EQ(names, c.names) << c.sql;
    EXPECT_EQ(result.rows, std::vector<std::string>{c.row}) << c.sql;
  }
}

TEST_F(QueryTest, AnOrderedResultIsCappedInItsOrderThoughItsRowsAreEncodedInParallel) {
  // With 300000 rows in descending order, the cap must keep the first 250000 rows in query order,
  // not whichever rows were encoded first.
  for (const int64_t cap : {int64_t{0}, int64_t{250000}}) {
    const QueryResultSet result =
        store.Query("SELECT i FROM range(300000) t(i) ORDER BY i DESC", cap);
    const size_t expected = cap == 0 ? 300000 : static_cast<size_t>(cap);
    ASSERT_EQ(result.rows.size(), expected) << cap;
    EXPECT_EQ(result.truncated, cap != 0);
    for (size_t i = 0; i < result.rows.size(); ++i) {
      ASSERT_EQ(result.rows[i], "{\"i\":" + std::to_string(299999 - i) + "}") << cap;
    }
  }
}

TEST_F(QueryTest, ListsEveryRowThatIsNotAsciiAndNoOther) {
  // Rows over several chunks encoded in parallel, in order, with caps that cut a chunk; then a
  // column name outside ASCII, which every row carries.
  const std::string some =
      "SELECT i, CASE WHEN i % 1000 = 7 THEN '\xC3\xA4' || i ELSE 'a' END AS t "
      "FROM range(10000) t(i) ORDER BY i";
  const std::string named = "SELECT i AS \"\xE2\x82\xAC\" FROM range(3000) t(i)";
  struct Case {
    std::string sql;
    int64_t cap;
    size_t listed;
  };
  for (const Case& c : std::vector<Case>{{some, 0, 10},
                                         {some, 5500, 6},
                                         {some, 5008, 6},
                                         {some, 5007, 5},
                                         {named, 0, 3000},
                                         {named, 2500, 2500}}) {
    SCOPED_TRACE(c.sql + ", cap " + std::to_string(c.cap));
    const QueryResultSet result = store.Query(c.sql, c.cap);
    std::vector<size_t> expected;
    for (size_t i = 0; i < result.rows.size(); ++i) {
      // Both bytes searched for occur in the non-ASCII texts of the two queries, so every listed
      // row is found; the list is expected in ascending order.
      if (result.rows[i].find_first_of("\xC3\xE2") != std::string::npos) expected.push_back(i);
    }
    EXPECT_EQ(expected.size(), c.listed);
    EXPECT_EQ(result.non_ascii_rows, expected);
  }
}

TEST_F(QueryTest, FailsWithDuckDbsMessageWhereverTheStatementFails) {
  struct Case {
    std::string sql;
    std::string message_start;
  };
  // A failure in a middle statement stops the run. The last case raises its error at row 300000,
  // after earlier rows were produced, and it must still come back as an error rather than as a
  // partial result.
  const std::vector<Case> cases = {
      {"SELEC 1", "DuckDB query failed: Parser Error: syntax error"},
      {"SELECT nope", "DuckDB query failed: Binder Error"},
      {"SELECT 1; SELECT nope; SELECT 3", "DuckDB query failed: Binder Error"},
      {"SELECT 1; SELECT 2; SELECT error('late')",
       "DuckDB query failed: Invalid Input Error: late"},
      {"SELECT CASE WHEN i = 300000 THEN error('boom') ELSE i END FROM range(500000) t(i)",
       "DuckDB query failed: Invalid Input Error: boom"},
  };
  for (const Case& c : cases) {
    // rfind with position 0 matches only at the start, so this is a starts-with test.
    EXPECT_EQ(QueryError(c.sql).rfind(c.message_start, 0), 0u)
        << c.sql << " -> " << QueryError(c.sql);
  }
}

TEST_F(QueryTest, ConcurrentQueriesEachGetTheirOwnRows) {
  constexpr int kThreads = 4;
  // Each thread writes only its own slot, and all threads are joined before any result is read.
  std::vector<QueryResultSet> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &results] {
      // The offset t * 1000000 gives each thread distinct values, so rows handed to the wrong
      // query would show.
      results[t] = store.Query(
          "SELECT i + " + std::to_string(t * 1000000) + " AS v FROM range(10000) r(i) ORDER BY i",
          0);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].rows.size(), 10000u);
    for (int i = 0; i < 10000; ++i) {
      ASSERT_EQ(results[t].rows[i], "{\"v\":" + std::to_string(t * 1000000 + i) + "}");
    }
  }
}

}  // namespace
}  // namespace kavo_nox
