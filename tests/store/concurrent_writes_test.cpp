// Writers of one table on several connections at once: statements that update rows in place
// while other connections commit rows appended to the same table, which DuckDB 1.4.4 cannot take,
// and the table locks each statement takes to keep them apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "tests/store/error_of.h"
#include "tests/store/sxml_payload.h"

namespace kavo_nox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Far above the time anything here needs once it can go on.
constexpr std::chrono::seconds kCeiling{20};

std::string OneValue(Store& store, const std::string& sql) {
  const QueryResultSet result = store.Query(sql, 0);
  if (result.rows.size() != 1) return "(" + std::to_string(result.rows.size()) + " rows)";
  return result.rows[0];
}

std::string Count(int64_t n) { return "{\"n\":" + std::to_string(n) + "}"; }

// The takes of table locks while action runs, one line each (TableWriteLocks::Observe).
std::vector<std::string> TakesOf(Store& store, const std::function<void()>& action) {
  std::mutex mutex;
  std::vector<std::string> takes;
  store.write_locks().Observe([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    takes.push_back(line);
  });
  action();
  store.write_locks().Observe(nullptr);
  return takes;
}

// One loop of statements: the statement of its i-th call, and what it did.
struct Loop {
  std::function<std::string(int)> statement;
  std::atomic<int> done{0};
  std::string first_error;
};

// The pairs of writers that bring DuckDB 1.4.4 down when they meet unguarded, each on a table of
// its own and all at once, two connections a pair: single-row appends against an UPDATE of a
// text and of an integer column, an INSERT ... ON CONFLICT DO UPDATE and a MERGE that update in
// place. Unguarded, DuckDB invalidates the database within a second on this machine. The database
// is in memory: its commits are quickest, so the writers meet most often.
TEST(ConcurrentWrites, UpdatesAndAppendsOfOneTableOnManyConnectionsKeepTheDatabaseAndEveryRow) {
  Store store("", "");
  store.Query(
      "CREATE TABLE c1 (target VARCHAR, status VARCHAR, n INTEGER);"
      "CREATE TABLE c2 (target VARCHAR, status VARCHAR, n INTEGER);"
      "INSERT INTO c1 VALUES ('m0', 'P', 0); INSERT INTO c2 VALUES ('m0', 'P', 0);"
      "CREATE TABLE k3 (id INTEGER PRIMARY KEY, v VARCHAR);"
      "CREATE TABLE k4 (id INTEGER PRIMARY KEY, v VARCHAR);"
      "INSERT INTO k3 SELECT i, 'v' FROM range(50) t(i);"
      "INSERT INTO k4 SELECT i, 'v' FROM range(50) t(i)",
      0);

  const auto n = [](int i) { return std::to_string(i); };
  std::vector<std::unique_ptr<Loop>> loops;
  for (auto statement : std::vector<std::function<std::string(int)>>{
           [&](int i) { return "INSERT INTO c1 VALUES ('r" + n(i) + "', 'P', " + n(i) + ")"; },
           [](int) { return std::string("UPDATE c1 SET status = 'A' WHERE target = 'm0'"); },
           [&](int i) { return "INSERT INTO c2 VALUES ('r" + n(i) + "', 'P', " + n(i) + ")"; },
           [](int) { return std::string("UPDATE c2 SET n = n + 1 WHERE target = 'm0'"); },
           [&](int i) {
             return "INSERT INTO k3 VALUES (" + n(i % 50) + ", 'u" + n(i) +
                    "') ON CONFLICT (id) DO UPDATE SET v = excluded.v";
           },
           [&](int i) { return "INSERT INTO k3 VALUES (" + n(100000 + i) + ", 'z')"; },
           [&](int i) {
             return "MERGE INTO k4 USING (SELECT " + n(i % 50) + " AS id, 'm" + n(i) +
                    "' AS v) s ON k4.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v "
                    "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)";
           },
           [&](int i) { return "INSERT INTO k4 VALUES (" + n(200000 + i) + ", 'z')"; },
       }) {
    loops.push_back(std::make_unique<Loop>());
    loops.back()->statement = std::move(statement);
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const auto& loop : loops) {
    threads.emplace_back([&store, &stop, &loop = *loop] {
      for (int i = 0; !stop; ++i) {
        try {
          store.Query(loop.statement(i), 0);
          ++loop.done;
        } catch (const std::exception& e) {
          loop.first_error = e.what();
          store.NoteFailure(e.what());
          return;
        }
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline && !store.FatalFailure()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  ASSERT_EQ(store.FatalFailure(), std::nullopt);
  for (const auto& loop : loops) {
    EXPECT_EQ(loop->first_error, "") << loop->statement(0);
    EXPECT_GT(loop->done, 0) << loop->statement(0);
  }
  EXPECT_EQ(OneValue(store, "SELECT count(*) AS n FROM c1 WHERE target LIKE 'r%'"),
            Count(loops[0]->done));
  EXPECT_EQ(OneValue(store, "SELECT status FROM c1 WHERE target = 'm0'"), "{\"status\":\"A\"}");
  EXPECT_EQ(OneValue(store, "SELECT count(*) AS n FROM c2 WHERE target LIKE 'r%'"),
            Count(loops[2]->done));
  EXPECT_EQ(OneValue(store, "SELECT n FROM c2 WHERE target = 'm0'"), Count(loops[3]->done));
  EXPECT_EQ(OneValue(store, "SELECT count(*) AS n FROM k3 WHERE id >= 100000"),
            Count(loops[5]->done));
  EXPECT_EQ(OneValue(store, "SELECT count(*) AS n FROM k3 WHERE v LIKE 'u%'"),
            Count(std::min(loops[4]->done.load(), 50)));
  EXPECT_EQ(OneValue(store, "SELECT count(*) AS n FROM k4 WHERE id >= 200000"),
            Count(loops[7]->done));
  EXPECT_EQ(OneValue(store, "SELECT count(*) AS n FROM k4 WHERE v LIKE 'm%'"),
            Count(std::min(loops[6]->done.load(), 50)));
}

class StatementLocksTest : public ::testing::Test {
 protected:
  StatementLocksTest() : store_("", "") {
    store_.Query(
        "CREATE TABLE c (target VARCHAR, status VARCHAR, n INTEGER);"
        "CREATE TABLE d (target VARCHAR, status VARCHAR, n INTEGER);"
        "CREATE TABLE k (id INTEGER PRIMARY KEY, v VARCHAR);"
        "INSERT INTO c VALUES ('m0', 'P', 0); INSERT INTO k VALUES (1, 'a'), (2, 'b')",
        0);
  }

  // Runs sql once a take of the store's locks waits (behind all), then lets all go.
  void RunOnceATakeWaits(TableWriteLocks::Held& all, const std::string& sql) {
    const auto deadline = std::chrono::steady_clock::now() + kCeiling;
    while (store_.write_locks().waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    store_.Query(sql, 0);
    all.Release();
  }

  Store store_;
};

// What each statement of a Z_DUCKDB_QUERY text takes, in order: "update" for the tables it
// changes in place while it runs, "append" for the tables whose appended rows its commit (or its
// transaction's COMMIT) adds; queries and everything else take nothing.
TEST_F(StatementLocksTest, EachStatementOfATextTakesWhatItsWritesNeed) {
  const std::string csv = (fs::temp_directory_path() / "kavo_locks_c.csv").string();
  std::ofstream(csv) << "target,status,n\ncsv,P,7\n";
  struct Case {
    std::string sql;
    std::vector<std::string> takes;
  };
  const std::string c = "memory.main.c";
  const std::string d = "memory.main.d";
  const std::string k = "memory.main.k";
  const Case cases[] = {
      {"SELECT * FROM c", {}},
      {"INSERT INTO c VALUES ('r1', 'P', 1)", {"append " + c}},
      {"UPDATE c SET status = 'A' WHERE target = 'm0'", {"update " + c}},
      {"DELETE FROM c WHERE target = 'none'", {}},
      {"COPY c FROM '" + csv + "'", {"append " + c}},
      {"INSERT INTO c SELECT * FROM c; UPDATE c SET n = 2", {"append " + c, "update " + c}},
      {"WITH s AS (SELECT 'm0' AS t) UPDATE c SET n = 3 FROM s WHERE c.target = s.t",
       {"update " + c}},
      // Known only once DuckDB has bound them: an UPDATE of a key column, and one of a keyed table
      // that returns rows, delete and insert the rows; ON CONFLICT and OR REPLACE are MERGEs.
      {"UPDATE k SET id = id + 100 WHERE id = 2", {"update " + k, "append " + k}},
      {"UPDATE k SET v = 'r' WHERE id = 1 RETURNING v", {"update " + k, "append " + k}},
      {"UPDATE c SET n = 4 RETURNING n", {"update " + c}},
      {"INSERT INTO k VALUES (1, 'x') ON CONFLICT DO UPDATE SET v = excluded.v",
       {"update " + k, "append " + k}},
      {"INSERT OR REPLACE INTO k VALUES (1, 'y')", {"update " + k, "append " + k}},
      {"INSERT INTO k VALUES (1, 'z') ON CONFLICT DO NOTHING", {"append " + k}},
      {"MERGE INTO k USING (SELECT 5 AS id, 'm' AS v) s ON k.id = s.id WHEN MATCHED THEN UPDATE "
       "SET v = s.v WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)",
       {"update " + k, "append " + k}},
      {"MERGE INTO k USING (SELECT 5 AS id) s ON k.id = s.id WHEN MATCHED THEN DELETE", {}},
      {"PREPARE p AS UPDATE c SET n = 5; EXECUTE p", {"update " + c}},
      {"EXPLAIN ANALYZE UPDATE c SET n = 6", {"update " + c}},
      {"EXPLAIN UPDATE c SET n = 7", {}},
      // A temporary table is its connection's own; it shadows c until named with the catalog.
      {"CREATE TEMP TABLE c (x INTEGER); INSERT INTO c VALUES (1); UPDATE memory.main.c SET n = 8",
       {"update " + c}},
      {"CREATE TABLE c2 AS SELECT * FROM c; INSERT INTO c2 SELECT * FROM c",
       {"append memory.main.c2"}},
      {"ATTACH ':memory:' AS other; CREATE TABLE other.t (x INTEGER); INSERT INTO other.t VALUES "
       "(1)",
       {"append other.main.t"}},
      // In a transaction the appended rows reach their table at the COMMIT.
      {"BEGIN; INSERT INTO c VALUES ('r2', 'P', 2); UPDATE d SET n = 1; COMMIT",
       {"update " + d, "append " + c}},
      {"BEGIN; INSERT INTO c VALUES ('r3', 'P', 3); ROLLBACK", {}},
      {"BEGIN; INSERT INTO c VALUES ('r4', 'P', 4)", {}},
      {"CALL pragma_table_info('c'); PRAGMA table_info('c'); CHECKPOINT; FORCE CHECKPOINT", {}},
      // ALTER TABLE has its table alone (which forms build a new version of it: see
      // write_guard_test.cpp); COMMENT ON and CREATE INDEX are no ALTER and take nothing.
      {"ALTER TABLE d ADD COLUMN z INTEGER DEFAULT 1", {"both " + d}},
      {"BEGIN; ALTER TABLE d DROP COLUMN z; COMMIT", {"both " + d}},
      {"ALTER TABLE k ADD COLUMN w INTEGER; UPDATE k SET w = 1", {"both " + k, "update " + k}},
      {"COMMENT ON COLUMN d.n IS 'n'; CREATE INDEX dn ON d (n)", {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sql);
    EXPECT_THAT(TakesOf(store_, [&] { store_.Query(test.sql, 0); }), ElementsAreArray(test.takes));
  }
  fs::remove(csv);
  EXPECT_EQ(OneValue(store_, "SELECT count(*) AS n FROM c WHERE target IN ('r2', 'r3', 'r4')"),
            Count(1));
}

TEST_F(StatementLocksTest, AStatementThatCannotRunTakesNothingAndFailsAsDuckDbSaysIt) {
  struct Case {
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"INSERT INTO c VALUES ($1, 'P', 1)",
       "Invalid Input Error: Values were not provided for the following prepared statement "
       "parameters: 1"},
      {"UPDATE missing SET x = 1",
       "Catalog Error: Table with name missing does not exist!\nDid you mean \"pg_settings\"?\n\n"
       "LINE 1: UPDATE missing SET x = 1\n               ^"},
      {"INSERT INTO c VALUES (1)",
       "Binder Error: table c has 3 columns but 1 values were supplied"},
      {"UPDATE c SET nope = 1",
       "Binder Error: Referenced update column nope not found in table!\n\nDid you mean: \"n\""},
      {"EXECUTE nothing", "Binder Error: Prepared statement \"nothing\" does not exist"},
      {"WITH x AS (INSERT INTO c VALUES ('w', 'P', 1) RETURNING *) SELECT * FROM x",
       "Not implemented Error: A CTE needs a SELECT"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sql);
    std::string error;
    EXPECT_THAT(TakesOf(store_, [&] { error = ErrorOf([&] { store_.Query(test.sql, 0); }); }),
                IsEmpty());
    EXPECT_EQ(error, "DuckDB query failed: " + test.error);
  }
}

TEST_F(StatementLocksTest, AStatementThatFailsRunningFailsAsDuckDbSaysItAndLetsGo) {
  struct Case {
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"INSERT INTO k VALUES (1, 'dup')",
       "Constraint Error: Duplicate key \"id: 1\" violates primary key constraint."},
      {"BEGIN; INSERT INTO k VALUES (1, 'dup'); COMMIT",
       "Constraint Error: Duplicate key \"id: 1\" violates primary key constraint."},
      {"COPY c FROM '/nonexistent/c.csv'",
       "IO Error: No files found that match the pattern \"/nonexistent/c.csv\""},
      {"INSERT INTO c VALUES ('a', 'b', 'text')",
       "Conversion Error: Could not convert string 'text' to INT32\n\nLINE 1: INSERT INTO c VALUES "
       "('a', 'b', 'text')\n                                        ^"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sql);
    EXPECT_EQ(ErrorOf([&] { store_.Query(test.sql, 0); }), "DuckDB query failed: " + test.error);
    // Nothing is left held: a writer of every kind gets through at once.
    store_.write_locks().TakeAll().Release();
  }
}

// A cursor whose statement writes lets go of its locks once its rows come: the rows it has not
// yet sent wait for a caller, and no writer of the table waits with them.
TEST_F(StatementLocksTest, ACursorThatWritesHoldsNothingWhileItsRowsWaitForTheCaller) {
  store_.Query("INSERT INTO c SELECT 'b' || i, 'P', i FROM range(200000) t(i)", 0);
  std::vector<std::string> takes = TakesOf(store_, [&] {
    const CursorOpenResult cursor = store_.OpenCursor(
        "MERGE INTO c USING (SELECT 'b' || i AS target FROM range(200000) t(i)) s "
        "ON c.target = s.target WHEN MATCHED THEN UPDATE SET status = 'M' RETURNING c.n");
    const CursorPage first = store_.Fetch(cursor.handle, 100);
    EXPECT_FALSE(first.done);
    std::future<void> insert = std::async(std::launch::async, [&] {
      store_.Query("INSERT INTO c VALUES ('while the cursor waits', 'P', 0)", 0);
    });
    const bool got_through = insert.wait_for(kCeiling) == std::future_status::ready;
    store_.CloseCursor(cursor.handle);
    insert.get();
    EXPECT_TRUE(got_through);
  });
  const std::string c = "memory.main.c";
  EXPECT_THAT(takes, ElementsAre("update " + c, "append " + c));
  EXPECT_EQ(OneValue(store_, "SELECT count(*) AS n FROM c WHERE target = 'while the cursor waits'"),
            Count(1));
}

// A statement that waits for its locks starts its transaction only once it has them, so that
// it works on what the writers it waited for committed: an upsert of a key that another
// connection deleted meanwhile inserts the key anew.
TEST_F(StatementLocksTest, AStatementThatWaitedSeesWhatWasCommittedWhileItWaited) {
  TableWriteLocks::Held all = store_.write_locks().TakeAll();
  std::future<std::string> upsert = std::async(std::launch::async, [&] {
    return ErrorOf([&] {
      store_.Query("INSERT INTO k VALUES (1, 'new') ON CONFLICT DO UPDATE SET v = 'updated'", 0);
    });
  });
  RunOnceATakeWaits(all, "DELETE FROM k WHERE id = 1");
  ASSERT_EQ(upsert.wait_for(kCeiling), std::future_status::ready);
  EXPECT_EQ(upsert.get(), "no error");
  EXPECT_EQ(OneValue(store_, "SELECT v FROM k WHERE id = 1"), "{\"v\":\"new\"}");
}

// A statement waiting for its locks while another connection drops its table and creates it
// anew starts again for the new table: DuckDB, starting it, binds it to another table than the
// one it waited for, and it takes that one's locks instead.
TEST_F(StatementLocksTest, AStatementWhoseTableIsCreatedAnewWhileItWaitsStartsAgainForIt) {
  std::vector<std::string> takes = TakesOf(store_, [&] {
    TableWriteLocks::Held all = store_.write_locks().TakeAll();
    std::future<void> update =
        std::async(std::launch::async, [&] { store_.Query("UPDATE d SET n = 9", 0); });
    RunOnceATakeWaits(all, "DROP TABLE d; CREATE TABLE d AS SELECT 0 AS n");
    EXPECT_EQ(update.wait_for(kCeiling), std::future_status::ready);
    update.get();
  });
  EXPECT_THAT(takes, ElementsAre("all", "update memory.main.d"));
  EXPECT_EQ(OneValue(store_, "SELECT n FROM d"), Count(9));
}

// The same for an operation of the store, which finds the tables it names as its transaction
// begins, each time it begins.
TEST_F(StatementLocksTest, AnOperationWhoseTableIsCreatedAnewWhileItWaitsWritesTheNewTable) {
  TableWriteLocks::Held all = store_.write_locks().TakeAll();
  std::future<std::string> upsert = std::async(std::launch::async, [&] {
    return ErrorOf(
        [&] { store_.IngestJson("k", R"([{"id":1,"v":"new"}])", 1, {"id"}, "", "", ""); });
  });
  RunOnceATakeWaits(all, "DROP TABLE k; CREATE TABLE k (id INTEGER PRIMARY KEY, v VARCHAR)");
  ASSERT_EQ(upsert.wait_for(kCeiling), std::future_status::ready);
  EXPECT_EQ(upsert.get(), "no error");
  EXPECT_EQ(OneValue(store_, "SELECT v FROM k WHERE id = 1"), "{\"v\":\"new\"}");
}

// The store's own operations take what they write: the tables they update while their
// statements run, the tables they append to for their commit; their caller SQL (init SQL, DDL)
// takes what its statements need, as a query's do.
TEST_F(StatementLocksTest, EachOperationOfTheStoreTakesWhatItWrites) {
  const std::string c = "memory.main.c";
  const std::string d = "memory.main.d";
  const std::string k = "memory.main.k";
  const std::string cdc = "memory.main._kavo_nox_cdc";
  const std::string rows = R"([{"id":1,"v":"j"},{"id":3,"v":"j"}])";
  const std::string payload = SxmlPayload({"ID", "V"}, {{"1", "p"}, {"4", "p"}});
  struct Case {
    std::string name;
    std::function<void()> operation;
    std::vector<std::string> takes;
  };
  const Case cases[] = {
      {"JSON insert",
       [&] { store_.IngestJson("c", R"([{"target":"j","n":1}])", 0, {}, "", "", ""); },
       {"append " + c}},
      {"JSON upsert",
       [&] { store_.IngestJson("k", rows, 1, {"id"}, "", "", ""); },
       {"update " + k, "append " + k}},
      {"JSON insert after init SQL and DDL",
       [&] {
         store_.IngestJson("c", R"([{"target":"j"}])", 0, {}, "", "UPDATE d SET n = 1",
                           "INSERT INTO d VALUES ('ddl', 'P', 0)");
       },
       {"update " + d, "append " + d, "append " + c}},
      // One transaction from the init SQL to the DDL: its rows are committed in the DDL.
      {"JSON insert after a transaction from init SQL to DDL",
       [&] {
         store_.IngestJson("c", R"([{"target":"j"}])", 0, {}, "",
                           "BEGIN; INSERT INTO d VALUES ('init', 'P', 0)",
                           "UPDATE d SET n = 2; COMMIT");
       },
       {"update " + d, "append " + d, "append " + c}},
      {"asXML insert",
       [&] { store_.IngestPayload("k", SxmlPayload({"ID"}, {{"9"}}), 0, {}, "", "", "", ""); },
       {"append " + k}},
      {"asXML upsert",
       [&] { store_.IngestPayload("k", payload, 1, {"id"}, "", "", "", ""); },
       {"update " + k, "append " + k}},
      {"asXML merge",
       [&] { store_.IngestPayload("k", payload, 2, {"id"}, "", "", "", ""); },
       {"update " + k, "append " + k}},
      {"snapshot merge",
       [&] {
         store_.Query("CREATE TABLE staged AS SELECT * FROM k", 0);
         store_.SnapshotMerge("k", "staged", {"id"});
       },
       {"update " + k, "append " + k}},
      {"CDC registration",
       [&] { store_.RegisterCdc("k", "SRC", "id", "", "", "LOG"); },
       {"both " + cdc}},
      {"CDC status", [&] { store_.SetCdcStatus("k", "SEEDED"); }, {"both " + cdc}},
      {"CDC apply",
       [&] {
         store_.Query("CREATE TABLE batch AS SELECT '2' AS id, 'c' AS v, 'U' AS _op, 1 AS _seq", 0);
         store_.CdcApply("k", "batch", {"id"});
       },
       {"update " + cdc + " " + k, "append " + k}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_THAT(TakesOf(store_, test.operation), ElementsAreArray(test.takes));
  }
}

}  // namespace
}  // namespace kavo_nox
