/*
 * Tests Store::IngestJson, which loads a JSON array of objects into a table as one all-or-nothing
 * step. Each test builds JSON text and calls IngestJson with a mode, key columns, an optional
 * Parquet export path, init SQL and DDL, then reads the table back as JSON rows to compare. Many
 * expectations come from DuckDB itself: the same rows run as one INSERT or upsert per row, and the
 * table contents and the first line of the error must match. Other tests check what is refused
 * before any SQL runs, and that text in the payload or the keys cannot change the statement.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "replication_test_support.h"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Gives each test a table t keyed by id; Run, Rows, store and TableExists come from the
// ReplicationTest base.
class IngestJsonTest : public ReplicationTest {
 protected:
  void SetUp() override { Run("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR)"); }

  // Mode 0 inserts and mode 1 upserts on keys; the three empty strings leave out export path, init
  // SQL and DDL.
  int64_t Ingest(const std::string& json, int mode = 0, const std::vector<std::string>& keys = {}) {
    return store.IngestJson("t", json, mode, keys, "", "", "");
  }
  // Rows come back as JSON objects ordered by id, the form every expectation here uses.
  std::vector<std::string> Table() { return Rows("SELECT * FROM t ORDER BY id"); }
};

TEST_F(IngestJsonTest, MatchesMembersToColumnsByNameWhateverTheirOrder) {
  // Returns 3, the row count; a member's place in its object does not matter, and null becomes SQL
  // NULL.
  EXPECT_EQ(Ingest(R"([{"id":1,"name":"a"},{"name":"b","id":2}, {"name":null,"id":3}])"), 3);
  EXPECT_THAT(Table(), ElementsAre(R"({"id":1,"name":"a"})", R"({"id":2,"name":"b"})",
                                   R"({"id":3,"name":null})"));
}

TEST_F(IngestJsonTest, EachJsonValueBecomesItsSqlValue) {
  struct Case {
    std::string type;
    std::string json_value;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"VARCHAR", R"("O'Hara")", R"("O'Hara")"},
      {"VARCHAR", R"("caf\u00e9")", "\"caf\xC3\xA9\""},
      {"VARCHAR", R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {"VARCHAR", "null", "null"},
      {"DOUBLE", "1e3", "1000.0"},
      {"DECIMAL(6,2)", "-1.5", "-1.50"},
      {"BOOLEAN", "true", "true"},
      {"BIGINT", "9007199254740993", "9007199254740993"},
      {"DATE", R"("2024-02-29")", R"("2024-02-29")"},
  };
  for (const Case& c : cases) {
    // A fresh one-column table of each case's type.
    Run("CREATE OR REPLACE TABLE v (x " + c.type + ")");
    store.IngestJson("v", R"([{"x":)" + c.json_value + "}]", 0, {}, "", "", "");
    EXPECT_THAT(Rows("SELECT x FROM v"), ElementsAre(R"({"x":)" + c.stored + "}"))
        << c.type << " " << c.json_value;
  }
}

TEST_F(IngestJsonTest, StoresExactlyWhatOneInsertPerRowStores) {
  // Values whose SQL types differ from row to row: a statement holding several rows types a
  // column once for all of them, which must not change what lands in the table.
  const std::vector<std::string> values = {
      "1.5",    "1.50", "10", R"("x")", "1e3", "true", "null", "-0.125", "12345678901234567890",
      R"("7")", "0"};
  Run("CREATE TABLE per_row (n INTEGER, s VARCHAR, d DOUBLE);"
      "CREATE TABLE ingested (n INTEGER, s VARCHAR, d DOUBLE)");
  std::string json = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    // The string "x" and true go to d as null, so the DOUBLE column receives only values that can
    // cast.
    const std::string number = v == R"("x")" || v == "true" ? "null" : v;
    // Column n is the row's index, so both tables sort the same way.
    json += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"s":)" + v +
            R"(,"d":)" + number + "}";
    // The same row as SQL: a JSON string becomes a single-quoted literal, and anything else is
    // written as it stands.
    Run("INSERT INTO per_row (n, s, d) VALUES (" + std::to_string(i) + "," +
        (v[0] == '"' ? "'" + v.substr(1, v.size() - 2) + "'" : v) + "," +
        (number[0] == '"' ? "'" + number.substr(1, number.size() - 2) + "'" : number) + ")");
  }
  json += "]";
  EXPECT_EQ(store.IngestJson("ingested", json, 0, {}, "", "", ""),
            static_cast<int64_t>(values.size()));
  // Ingesting all rows at once must give exactly the rows that the one-INSERT-per-row table got.
  EXPECT_THAT(Rows("SELECT * FROM ingested ORDER BY n"),
              ElementsAreArray(Rows("SELECT * FROM per_row ORDER BY n")));
}

TEST_F(IngestJsonTest, ModesDecideBetweenInsertAndUpsert) {
  struct Case {
    int mode;
    std::vector<std::string> keys;
    std::string error_start;  // empty: the call succeeds
    std::vector<std::string> rows_after;
  };
  const std::string existing = R"({"id":1,"name":"first"})";
  const std::string added = R"({"id":2,"name":"x"})";
  // Modes 0 and 2 insert, so key 1 conflicts; mode 1 without keys inserts too; with keys it
  // updates key 1 to the last name and adds key 2.
  const std::vector<Case> cases = {
      {0, {"id"}, "DuckDB execute failed: Constraint Error", {existing}},
      {2, {"id"}, "DuckDB execute failed: Constraint Error", {existing}},
      {1, {}, "DuckDB execute failed: Constraint Error", {existing}},
      {1, {"id"}, "", {R"({"id":1,"name":"second"})", added}},
      // Every column a key: a row that is already there is left alone.
      {1, {"id", "name"}, "", {R"({"id":1,"name":"second"})", existing, added}},
  };
  for (const Case& c : cases) {
    // Two keys make the primary key span both columns, so (1,first) and (1,second) can live side
    // by side.
    Run(c.keys.size() == 2
            ? "CREATE OR REPLACE TABLE t (id INTEGER, name VARCHAR, PRIMARY KEY (id, name))"
            : "CREATE OR REPLACE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR)");
    Run("INSERT INTO t VALUES (1, 'first')");
    // The existing key 1, a new key 2, then key 1 again with another name.
    const std::string json = "[" + existing + "," + added + R"(,{"id":1,"name":"second"}])";
    const std::string error = ErrorOf([&] { Ingest(json, c.mode, c.keys); });
    if (c.error_start.empty()) {
      EXPECT_EQ(error, "no error") << "mode " << c.mode;
    } else {
      EXPECT_THAT(error, StartsWith(c.error_start)) << "mode " << c.mode;
    }
    // Sorting name descending puts (1,second) before (1,first); after a failure only the row
    // inserted beforehand remains.
    EXPECT_EQ(Rows("SELECT * FROM t ORDER BY id, name DESC"), c.rows_after) << "mode " << c.mode;
  }
}

TEST_F(IngestJsonTest, BadInputFailsBeforeAnythingRuns) {
  struct Case {
    std::string target;
    std::string json;
    std::string error;
  };
  // Row numbers count from 1; members match exactly, so ID is a different member than id; numbers
  // follow JSON's grammar, so 01, 1., +1 and 1e are refused.
  const std::vector<Case> cases = {
      {"t", R"([{"id":1},{"id":2,"name":"x"}])",
       R"(JSON ingest: row 2 has member "name" that the first row lacks)"},
      {"t", R"([{"id":1,"name":"a"},{"id":2}])",
       R"(JSON ingest: row 2 lacks member "name" of the first row)"},
      {"t", R"([{"id":1,"name":"a"},{"ID":2,"name":"b"}])",
       R"(JSON ingest: row 2 has member "ID" that the first row lacks)"},
      {"t", R"([{"id":1,"id":2}])", R"(JSON ingest: row 1 has member "id" twice)"},
      {"t", R"([{"id":1},{"id":2,"id":3}])", R"(JSON ingest: row 2 has member "id" twice)"},
      {"t", R"([{"id":1},{"id":1-2}])", "JSON ingest: row 2 has a bad number: 1-2"},
      {"t", R"([{"id":01}])", "JSON ingest: row 1 has a bad number: 01"},
      {"t", R"([{"id":1.}])", "JSON ingest: row 1 has a bad number: 1."},
      {"t", R"([{"id":+1}])", "JSON ingest: row 1 has a bad number: +1"},
      {"t", R"([{"id":1e}])", "JSON ingest: row 1 has a bad number: 1e"},
      {"t", R"({"id":1})", "JSON parse error at 1: expected '['"},
      {"t; DROP TABLE t", R"([{"id":1}])", "invalid table name: t; DROP TABLE t"},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf([&] {
      // Init SQL that creates init_ran shows whether anything ran before the input was refused.
      store.IngestJson(c.target, c.json, 0, {}, "", "CREATE TABLE init_ran (x INTEGER)", "");
    });
    EXPECT_THAT(error, StartsWith(c.error)) << c.json;
    EXPECT_FALSE(TableExists("init_ran")) << c.json;
    EXPECT_TRUE(Table().empty()) << c.json;
  }
}

TEST_F(IngestJsonTest, FailureAtAnyRowLeavesTheTableUnchangedWithThatRowsError) {
  // Key 5 already exists, so the first and last cases conflict with it.
  Run("INSERT INTO t VALUES (5, 'five')");
  struct Case {
    std::string json;
    std::string per_row_sql;  // the same rows as one INSERT each, in one transaction
  };
  // The last case writes key 5 as 5e0, which still conflicts once cast.
  const std::vector<Case> cases = {
      {R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":5,"name":"c"}])",
       "INSERT INTO t VALUES (1,'a'); INSERT INTO t VALUES (2,'b'); INSERT INTO t VALUES (5,'c')"},
      {R"([{"id":1,"name":"a"},{"id":1,"name":"b"}])",
       "INSERT INTO t VALUES (1,'a'); INSERT INTO t VALUES (1,'b')"},
      {R"([{"id":1,"name":"a"},{"id":"x","name":"b"}])",
       "INSERT INTO t VALUES (1,'a'); INSERT INTO t VALUES ('x','b')"},
      {R"([{"id":"1","name":"a"},{"id":"x","name":"b"}])",
       "INSERT INTO t VALUES ('1','a'); INSERT INTO t VALUES ('x','b')"},
      {R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":5e0,"name":"c"}])",
       "INSERT INTO t VALUES (1,'a'); INSERT INTO t VALUES (2,'b'); INSERT INTO t VALUES "
       "(5e0,'c')"},
  };
  for (const Case& c : cases) {
    // The per-row form inside a transaction gives DuckDB's own message for the first failing row.
    const std::string per_row = ErrorOf([&] { Run("BEGIN; " + c.per_row_sql); });
    ASSERT_THAT(per_row, StartsWith("DuckDB query failed: "));
    // Compared up to the statement excerpt DuckDB appends after a blank line.
    const std::string message = per_row.substr(std::string("DuckDB query failed: ").size());
    const std::string error = ErrorOf([&] { Ingest(c.json); });
    // The two paths put different prefixes on their messages, so the prefix is swapped before the
    // first lines are compared.
    EXPECT_EQ(error.substr(0, error.find('\n')),
              "DuckDB execute failed: " + message.substr(0, message.find('\n')));
    // Only the earlier row 5 is left, whichever row failed.
    EXPECT_THAT(Table(), ElementsAre(R"({"id":5,"name":"five"})")) << c.json;
  }
}

TEST_F(IngestJsonTest, ValuesReachTheTableWholeWhateverBytesTheyHold) {
  // Row 1's exponent makes it a statement of its own; every text holds a NUL.
  Run("CREATE TABLE v (s VARCHAR, n DOUBLE)");
  // A NUL inside a string, and a quote next to one, must reach the table without ending or
  // breaking the value.
  EXPECT_EQ(store.IngestJson("v", R"([{"s":"x\u0000y","n":1e0},{"s":"a'b\u0000","n":2}])", 0, {},
                             "", "", ""),
            2);
  // x, NUL, y is 3 characters long; a, quote, b, NUL is 4.
  EXPECT_THAT(Rows("SELECT length(s) AS l, n FROM v ORDER BY n"),
              ElementsAre(R"({"l":3,"n":1.0})", R"({"l":4,"n":2.0})"));
}

TEST_F(IngestJsonTest, ErrorIsTheFirstFailingRowsOwnAndNamesThatRow) {
  Run("CREATE TABLE v (s VARCHAR, d DATE)");
  // DuckDB's message for row 2's bad date, then a blank line and the row it came from; row 1's NUL
  // plays no part.
  EXPECT_EQ(ErrorOf([&] {
              store.IngestJson("v",
                               R"([{"s":"x\u0000y","d":"2024-01-01"},{"s":"ok","d":"bad-date"}])",
                               0, {}, "", "", "");
            }),
            "DuckDB execute failed: Conversion Error: invalid date field format: \"bad-date\", "
            "expected format is (YYYY-MM-DD)\n\nJSON ingest: row 2");
  // Row 1 was valid but is not kept.
  EXPECT_TRUE(Rows("SELECT * FROM v").empty());
}

TEST_F(IngestJsonTest, FindsTheFailingRowAmongManyWithAFewStatementsAndServesTheNextIngest) {
  // 5,000 rows: row 3,001 fails the cast, repeats the key of row 3,000, or lacks its name.
  Run("CREATE TABLE v (id INTEGER PRIMARY KEY, d DATE, name VARCHAR NOT NULL)");
  struct Case {
    std::string row_3001;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":3001,"d":"2024-13-01","name":"n"})", "DuckDB execute failed: Conversion Error: "},
      {R"({"id":3000,"d":"2024-01-01","name":"n"})", "DuckDB execute failed: Constraint Error: "},
      {R"({"id":3001,"d":"2024-01-01","name":null})", "DuckDB execute failed: Constraint Error: "},
  };
  // The query log is what counts the statements each ingest runs.
  Run("CALL enable_logging('QueryLog')");
  for (const Case& c : cases) {
    std::string json = "[";
    for (int i = 1; i <= 5000; ++i) {
      json += (i > 1 ? "," : "") +
              (i == 3001 ? c.row_3001
                         : R"({"id":)" + std::to_string(i) + R"(,"d":"2024-01-01","name":"n"})");
    }
    json += "]";
    // Cleared per case, so the count covers only that case's ingest.
    Run("CALL truncate_duckdb_logs()");
    const std::string error = ErrorOf([&] { store.IngestJson("v", json, 0, {}, "", "", ""); });
    EXPECT_THAT(error, StartsWith(c.error)) << c.row_3001;
    // Row 3001 is named even though it failed inside a statement of many rows.
    EXPECT_THAT(error, ::testing::EndsWith("\n\nJSON ingest: row 3001")) << c.row_3001;
    const std::vector<std::string> statements =
        Rows("SELECT count(*) AS n FROM duckdb_logs WHERE type = 'QueryLog'");
    ASSERT_EQ(statements.size(), 1u);
    // The one row reads like {"n":12}; substr(5) skips {"n": and stoi stops at the brace. Fewer
    // than 100 statements for 5,000 rows means the failing row is not found by running the rows
    // one at a time.
    EXPECT_LT(std::stoi(statements[0].substr(5)), 100) << c.row_3001;
    EXPECT_TRUE(Rows("SELECT * FROM v").empty());
  }
  Run("CALL disable_logging()");
  // After three failures, with logging off, the same table takes a new one-row ingest.
  EXPECT_EQ(store.IngestJson("v", R"([{"id":1,"d":"2024-01-01","name":"n"}])", 0, {}, "", "", ""),
            1);
}

TEST_F(IngestJsonTest, UpsertMatchesNamesToColumnsWhateverTheirCase) {
  struct Case {
    std::string id, name, key;  // as the rows and the keys case them
  };
  const std::vector<Case> cases = {
      {"ID", "NAME", "id"}, {"id", "name", "ID"}, {"Id", "nAmE", "iD"}};
  for (const Case& c : cases) {
    Run("CREATE OR REPLACE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR)");
    // Both existing ids are among the 500 sent, so both are updated.
    Run("INSERT INTO t VALUES (1, 'first'), (2, 'kept')");
    const auto row = [&](int id, const std::string& name) {
      return "{\"" + c.id + "\":" + std::to_string(id) + ",\"" + c.name + "\":\"" + name + "\"}";
    };
    // Enough rows that they go in batches; each key twice, the second row winning.
    std::string json = "[";
    for (int round = 0; round < 2; ++round) {
      for (int id = 1; id <= 500; ++id) json += row(id, std::to_string(round)) + ",";
    }
    // Turns the trailing comma into the closing bracket.
    json.back() = ']';
    EXPECT_EQ(ErrorOf([&] { Ingest(json, 1, {c.key}); }), "no error") << c.id << " / " << c.key;
    // 500 distinct keys in all, each holding name 1 from the second of its two rows.
    EXPECT_THAT(Rows("SELECT count(*) AS n, count(*) FILTER (WHERE name = '1') AS won FROM t"),
                ElementsAre(R"({"n":500,"won":500})"))
        << c.id << " / " << c.key;
  }
}

TEST_F(IngestJsonTest, UpsertEndsAsOneUpsertPerRowDoes) {
  struct Case {
    std::string label;
    std::string table;     // column definitions of both tables
    std::string existing;  // rows in both tables beforehand, as VALUES tuples
    std::vector<std::string> keys;
    std::string on_conflict;                                // as one statement per row has it
    std::vector<std::pair<std::string, std::string>> rows;  // JSON object, VALUES tuple
  };
  // The ON CONFLICT clause the per-row statements use for key id.
  const std::string by_id = " ON CONFLICT (id) DO UPDATE SET name=excluded.name";
  // "1" and "01" are equal only once cast to INTEGER; the UNIQUE column lets several NULLs
  // coexist, so they never conflict.
  const std::vector<Case> cases = {
      {"repeated keys: the last row wins",
       "id INTEGER PRIMARY KEY, name VARCHAR",
       "(2,'old'),(9,'kept')",
       {"id"},
       by_id,
       {{R"({"id":1,"name":"a"})", "(1,'a')"},
        {R"({"id":2,"name":"b"})", "(2,'b')"},
        {R"({"id":1,"name":"c"})", "(1,'c')"},
        {R"({"id":1,"name":"d"})", "(1,'d')"},
        {R"({"id":3,"name":"e"})", "(3,'e')"},
        {R"({"id":2,"name":"f"})", "(2,'f')"}}},
      {"keys equal only once stored",
       "id INTEGER PRIMARY KEY, name VARCHAR",
       "",
       {"id"},
       by_id,
       {{R"({"id":"1","name":"a"})", "('1','a')"}, {R"({"id":"01","name":"b"})", "('01','b')"}}},
      {"NULL keys never conflict",
       "id INTEGER UNIQUE, name VARCHAR",
       "(1,'old')",
       {"id"},
       by_id,
       {{R"({"id":null,"name":"a"})", "(NULL,'a')"},
        {R"({"id":1,"name":"b"})", "(1,'b')"},
        {R"({"id":null,"name":"c"})", "(NULL,'c')"},
        {R"({"id":1,"name":"d"})", "(1,'d')"}}},
      {"every column a key: the first row stays",
       "id INTEGER, name VARCHAR, PRIMARY KEY (id, name)",
       "(1,'a')",
       {"id", "name"},
       " ON CONFLICT (id,name) DO NOTHING",
       {{R"({"id":1,"name":"a"})", "(1,'a')"},
        {R"({"id":2,"name":"b"})", "(2,'b')"},
        {R"({"id":2,"name":"b"})", "(2,'b')"}}},
      {"two key columns",
       "a INTEGER, b VARCHAR, v INTEGER, PRIMARY KEY (a, b)",
       "(1,'y',0)",
       {"a", "b"},
       " ON CONFLICT (a,b) DO UPDATE SET v=excluded.v",
       {{R"({"a":1,"b":"x","v":1})", "(1,'x',1)"},
        {R"({"a":1,"b":"y","v":2})", "(1,'y',2)"},
        {R"({"a":1,"b":"x","v":3})", "(1,'x',3)"},
        {R"({"a":2,"b":"x","v":4})", "(2,'x',4)"},
        {R"({"a":1,"b":"y","v":5})", "(1,'y',5)"}}},
      {"a value that does not cast",
       "id INTEGER PRIMARY KEY, name VARCHAR",
       "(1,'old')",
       {"id"},
       by_id,
       {{R"({"id":"1","name":"a"})", "('1','a')"},
        {R"({"id":"x","name":"b"})", "('x','b')"},
        {R"({"id":"2","name":"c"})", "('2','c')"}}},
      {"a row that a later row of its key replaces breaks a constraint",
       "id INTEGER PRIMARY KEY, name VARCHAR NOT NULL",
       "(1,'old')",
       {"id"},
       by_id,
       {{R"({"id":1,"name":"a"})", "(1,'a')"},
        {R"({"id":2,"name":null})", "(2,NULL)"},
        {R"({"id":2,"name":"b"})", "(2,'b')"}}},
      {"a repeated key breaks a check",
       "id INTEGER PRIMARY KEY, name VARCHAR CHECK (name <> 'bad')",
       "",
       {"id"},
       by_id,
       {{R"({"id":1,"name":"a"})", "(1,'a')"},
        {R"({"id":1,"name":"bad"})", "(1,'bad')"},
        {R"({"id":1,"name":"c"})", "(1,'c')"}}},
  };
  for (const Case& c : cases) {
    const auto reset = [&] {
      Run("CREATE OR REPLACE TABLE t (" + c.table + ")");
      if (!c.existing.empty()) Run("INSERT INTO t VALUES " + c.existing);
    };
    std::string json = "[";
    std::string per_row_sql = "BEGIN;";
    // Each row adds one object to the JSON and one INSERT with the case's ON CONFLICT to the
    // per-row script.
    for (const auto& [object, tuple] : c.rows) {
      // A size above 1 means an object already follows the bracket, so a comma goes first.
      json += (json.size() > 1 ? "," : "") + object;
      per_row_sql += " INSERT INTO t VALUES " + tuple + c.on_conflict + ";";
    }
    json += "]";
    reset();
    // The per-row script in one transaction gives the expected error, or "no error" once COMMIT
    // succeeds.
    std::string expected = ErrorOf([&] { Run(per_row_sql + " COMMIT"); });
    const std::string query_failed = "DuckDB query failed: ";
    // rfind at 0 tests for the prefix; the per-row message gets the prefix IngestJson uses
    // instead.
    if (expected.rfind(query_failed, 0) == 0) {
      expected = "DuckDB execute failed: " + expected.substr(query_failed.size());
    }
    // Read after the per-row run, whether it committed or failed.
    const std::vector<std::string> expected_rows = Rows("SELECT * FROM t ORDER BY ALL");
    // Reset so the ingest starts from the same rows the per-row script did.
    reset();
    int64_t count = 0;
    const std::string error = ErrorOf([&] { count = Ingest(json, 1, c.keys); });
    // Compared up to the statement excerpt DuckDB appends after a blank line.
    EXPECT_EQ(error.substr(0, error.find('\n')), expected.substr(0, expected.find('\n')))
        << c.label;
    if (error == "no error") {
      // The count is every row sent, repeats included: 6 for the first case, though only keys 1, 2
      // and 3 change.
      EXPECT_EQ(count, static_cast<int64_t>(c.rows.size())) << c.label;
    }
    EXPECT_EQ(Rows("SELECT * FROM t ORDER BY ALL"), expected_rows) << c.label;
  }
}

TEST_F(IngestJsonTest, RowsWithoutMembersFailAsAnInsertWithoutColumnsDoes) {
  // Two empty objects give no columns at all.
  EXPECT_THAT(ErrorOf([&] { Ingest("[{},{}]"); }), StartsWith("DuckDB execute failed: "));
  EXPECT_TRUE(Table().empty());
}

TEST_F(IngestJsonTest, UpsertKeysAreIdentifiersNotSql) {
  // A key is quoted as a column name, so SQL inside it makes the statement fail rather than run.
  EXPECT_THAT(
      ErrorOf([&] { Ingest(R"([{"id":1,"name":"a"}])", 1, {"id) DO NOTHING; DROP TABLE t; --"}); }),
      StartsWith("DuckDB execute failed: "));
  EXPECT_TRUE(TableExists("t"));
}

TEST_F(IngestJsonTest, RunsInitAndDdlFirstAndExportsParquetEvenWithoutRows) {
  const std::string path = ::testing::TempDir() + "ingest_json_test_out.parquet";
  // Removed first, so the file found later must be this test's own.
  std::remove(path.c_str());
  // Init SQL and DDL run before the rows are read; the DDL creates the target made, and "[ ]" with
  // a space is still an empty array.
  EXPECT_EQ(store.IngestJson("made", "[ ]", 0, {}, path, "CREATE TABLE init_ran (x INTEGER)",
                             "CREATE TABLE made (a INTEGER)"),
            0);
  EXPECT_TRUE(TableExists("init_ran"));
  // A Parquet file is written even for 0 rows.
  EXPECT_THAT(Rows("SELECT count(*) AS n FROM read_parquet('" + path + "')"),
              ElementsAre(R"({"n":0})"));

  // Empty init and DDL this time: made exists from the first call.
  EXPECT_EQ(store.IngestJson("made", R"([{"a":1},{"a":2}])", 0, {}, path, "", ""), 2);
  // 1 + 2 = 3 read back from the exported file.
  EXPECT_THAT(Rows("SELECT sum(a) AS n FROM read_parquet('" + path + "')"),
              ElementsAre(R"({"n":3})"));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kavo_nox
