// Who waits for whom among the writers of one table. Each test holds a table lock of the store
// itself, starts writers on other threads and shows who waits (TableWriteLocks::waiting) and
// what another connection sees meanwhile; none relies on timing to find a fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "store/statement_runner.h"
#include "store/store.h"
#include "store/table_writes.h"
#include "tests/store/error_of.h"
#include "tests/store/sxml_payload.h"
#include "tests/store/temp_dir.h"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;
using Held = TableWriteLocks::Held;

// Far above the time anything here needs once it can go on.
constexpr std::chrono::seconds kCeiling{20};

// kavo_gate(x) returns x, but first waits while the gate is shut: a statement that calls it on a
// row stands still in the middle of its execution until the test opens the gate.
std::atomic<bool> gate_shut{false};
std::atomic<int> gate_entered{0};

int64_t GateFunction(int64_t x) {
  ++gate_entered;
  while (gate_shut) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return x;
}

// Runs every statement of sql on runner, as a caller's text runs; DuckDB's error text or "".
std::string RunText(StatementRunner& runner, const std::string& sql) {
  std::string error;
  for (auto& statement : runner.Parse(sql, error)) {
    if (!error.empty()) break;
    error = runner.Run(std::move(statement));
  }
  return error;
}

std::future<std::string> Later(std::function<void()> call) {
  return std::async(std::launch::async, [call = std::move(call)] { return ErrorOf(call); });
}

bool Done(std::future<std::string>& call) {
  return call.wait_for(kCeiling) == std::future_status::ready;
}

// A file database (FORCE CHECKPOINT waits only on one) with three tables: t and u as plain
// tables, k keyed, whose column g runs the gate as a row goes in.
class WriteGuardTest : public ::testing::Test {
 protected:
  WriteGuardTest() : store_(dir_.File("guard.duckdb"), "", std::chrono::milliseconds(0)) {
    duckdb::Connection connection(store_.database_for_tests());
    connection.CreateScalarFunction<int64_t, int64_t>("kavo_gate", &GateFunction);
    gate_shut = false;
    gate_entered = 0;
    store_.Query(
        "CREATE TABLE t (id BIGINT, v VARCHAR, n BIGINT);"
        "INSERT INTO t SELECT i, 'v' || i, 0 FROM range(1000) r(i);"
        "CREATE TABLE u (x BIGINT);"
        "CREATE TABLE k (id BIGINT PRIMARY KEY, v VARCHAR,"
        " g BIGINT DEFAULT 0 CHECK (kavo_gate(g) IS NOT NULL));"
        "INSERT INTO k (id, v) VALUES (1, 'a')",
        0);
  }
  ~WriteGuardTest() override { gate_shut = false; }

  LockedTable Table(const std::string& name) {
    duckdb::Connection connection(store_.database_for_tests());
    return TableNamed(connection, name).value();
  }

  TableWriteLocks& locks() { return store_.write_locks(); }

  // Waits until `count` takes or turns wait.
  void AwaitWaiting(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kCeiling;
    while (locks().waiting() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(locks().waiting(), count);
  }

  std::string One(const std::string& sql) {
    const QueryResultSet result = store_.Query(sql, 0);
    return result.rows.size() == 1 ? result.rows[0]
                                   : "(" + std::to_string(result.rows.size()) + ")";
  }

  // Nothing is held or waited for now: a writer of every table alone could start at once.
  bool NothingHeld() {
    TableWriteLocks::Turn turn;
    return locks().TryStart(StartClaim{{}, TableWrite::kBoth, true, {}}, turn).has_value();
  }

  TempDir dir_;
  Store store_;
};

// A commit that adds appended rows to t waits while t is held for updating, and DuckDB commits
// the rows only then, wherever they were appended: in a statement the connection commits on its
// own, first in a text or last, at a transaction's COMMIT, in a cursor's text, in the init SQL or
// DDL of an ingest, in a transaction that the init SQL begins and the DDL commits, and at the
// commit of an ingest into t.
TEST_F(WriteGuardTest, AnAppendingCommitWaitsForTheUpdatesOfItsTableBeforeDuckDbCommits) {
  const std::string row = "INSERT INTO t VALUES (5001, 'w', 0)";
  const std::string u_row = R"([{"x":1}])";
  struct Case {
    std::string name;
    std::function<void()> append;
  };
  const Case cases[] = {
      {"a statement", [&] { store_.Query(row, 0); }},
      {"a statement before the last", [&] { store_.Query(row + "; SELECT 1", 0); }},
      {"a COMMIT", [&] { store_.Query("BEGIN; " + row + "; COMMIT", 0); }},
      {"a COMMIT before the last",
       [&] { store_.Query("BEGIN; " + row + "; COMMIT; SELECT 1", 0); }},
      {"a cursor's statement",
       [&] { store_.CloseCursor(store_.OpenCursor(row + "; SELECT 1 AS one").handle); }},
      {"init SQL", [&] { store_.IngestJson("u", u_row, 0, {}, "", row, ""); }},
      {"DDL", [&] { store_.IngestJson("u", u_row, 0, {}, "", "", row); }},
      {"a transaction from init SQL to DDL",
       [&] { store_.IngestJson("u", u_row, 0, {}, "", "BEGIN; " + row, "COMMIT"); }},
      {"the DDL's COMMIT after its own statement",
       [&] {
         store_.IngestJson("u", u_row, 0, {}, "", "BEGIN; " + row,
                           "CREATE TABLE IF NOT EXISTS side (x INTEGER); COMMIT");
       }},
      {"a JSON ingest", [&] { store_.IngestJson("t", R"([{"id":5001}])", 0, {}, "", "", ""); }},
      {"an asXML ingest",
       [&] { store_.IngestPayload("t", SxmlPayload({"ID"}, {{"5001"}}), 0, {}, "", "", "", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held updating = locks().Take({Table("t")}, TableWrite::kUpdate);
    std::future<std::string> call = Later(c.append);
    AwaitWaiting(1);
    EXPECT_EQ(One("SELECT count(*) AS n FROM t WHERE id = 5001"), "{\"n\":0}");
    updating.Release();
    ASSERT_TRUE(Done(call));
    EXPECT_EQ(call.get(), "no error");
    EXPECT_EQ(One("SELECT count(*) AS n FROM t WHERE id = 5001"), "{\"n\":1}");
    store_.Query("DELETE FROM t WHERE id = 5001", 0);
  }
}

// An update of t waits while a commit appending to t holds it, wherever the update stands, and
// runs once the commit is done; inside a caller's transaction it waits where it is.
TEST_F(WriteGuardTest, AnUpdateWaitsForTheCommitsAppendingToItsTable) {
  const std::string update = "UPDATE t SET n = n + 1 WHERE id = 1";
  struct Case {
    std::string name;
    std::function<void()> update;
  };
  const Case cases[] = {
      {"a statement", [&] { store_.Query(update, 0); }},
      {"a statement before the last", [&] { store_.Query(update + "; SELECT 1", 0); }},
      {"a statement in the caller's transaction",
       [&] { store_.Query("BEGIN; INSERT INTO u VALUES (1); " + update + "; COMMIT", 0); }},
      {"a cursor's statement",
       [&] {
         // Read to its end: a cursor closed before its statement ends rolls the statement back.
         const std::string handle = store_.OpenCursor(update + " RETURNING n").handle;
         store_.Fetch(handle, 0);
         store_.CloseCursor(handle);
       }},
      {"init SQL", [&] { store_.IngestJson("u", R"([{"x":1}])", 0, {}, "", update, ""); }},
  };
  int updates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held appending = locks().Take({Table("t")}, TableWrite::kAppend);
    std::future<std::string> call = Later(c.update);
    AwaitWaiting(1);
    EXPECT_EQ(One("SELECT n FROM t WHERE id = 1"), "{\"n\":" + std::to_string(updates) + "}");
    appending.Release();
    ASSERT_TRUE(Done(call));
    EXPECT_EQ(call.get(), "no error");
    EXPECT_EQ(One("SELECT n FROM t WHERE id = 1"), "{\"n\":" + std::to_string(++updates) + "}");
  }
}

// The same for the store's operations that update their target: they wait before their
// transaction begins and work on what the commit they waited for added.
TEST_F(WriteGuardTest, AnOperationThatUpdatesItsTargetWaitsForTheCommitsAppendingToIt) {
  store_.RegisterCdc("k", "SRC", "ID", "", "", "LOG");
  struct Case {
    std::string name;
    std::function<void()> operation;
  };
  const Case cases[] = {
      {"JSON upsert",
       [&] { store_.IngestJson("k", R"([{"id":2,"v":"j"}])", 1, {"id"}, "", "", ""); }},
      {"asXML upsert",
       [&] {
         store_.IngestPayload("k", SxmlPayload({"ID", "V"}, {{"2", "x"}}), 1, {"id"}, "", "", "",
                              "");
       }},
      {"asXML merge",
       [&] {
         store_.IngestPayload("k", SxmlPayload({"ID", "V"}, {{"2", "m"}}), 2, {"id"}, "", "", "",
                              "");
       }},
      {"snapshot merge",
       [&] {
         store_.Query(
             "CREATE TABLE staged AS SELECT * FROM (VALUES (1, 'a', 0), (2, 's', 0)) "
             "s(id, v, g)",
             0);
         store_.SnapshotMerge("k", "staged", {"id"});
       }},
      {"CDC apply",
       [&] {
         store_.Query("CREATE TABLE batch AS SELECT '2' AS id, 'c' AS v, 'U' AS _op, 1 AS _seq", 0);
         store_.CdcApply("k", "batch", {"id"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held appending = locks().Take({Table("k")}, TableWrite::kAppend);
    std::future<std::string> call = Later(c.operation);
    AwaitWaiting(1);
    // The commit it waits for adds the key the operation then updates.
    store_.Query("DELETE FROM k WHERE id = 2", 0);
    duckdb::Connection committer(store_.database_for_tests());
    committer.Query("INSERT INTO k (id, v) VALUES (2, 'committed')");
    appending.Release();
    ASSERT_TRUE(Done(call));
    EXPECT_EQ(call.get(), "no error");
    EXPECT_EQ(One("SELECT count(*) AS n FROM k WHERE id = 2"), "{\"n\":1}");
    EXPECT_NE(One("SELECT v FROM k WHERE id = 2"), "{\"v\":\"committed\"}");
  }
}

// A writer holds what it updates (or alters) until its writes are done: while a row stands at the
// gate in the middle of its statement, nobody else may have the table; afterwards everything is
// free again.
TEST_F(WriteGuardTest, AWriterHoldsItsTableUntilItsWritesAreDone) {
  store_.RegisterCdc("k", "SRC", "ID", "", "", "LOG");
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"an UPDATE", [&] { store_.Query("UPDATE t SET n = kavo_gate(n) WHERE id = 1", 0); }},
      {"an UPDATE in the caller's transaction",
       [&] { store_.Query("BEGIN; UPDATE t SET n = kavo_gate(n) WHERE id = 1; COMMIT", 0); }},
      {"a cursor's UPDATE",
       [&] {
         store_.CloseCursor(
             store_.OpenCursor("UPDATE t SET n = kavo_gate(n) WHERE id = 1 RETURNING n").handle);
       }},
      {"an ALTER",
       [&] { store_.Query("ALTER TABLE t ALTER n TYPE BIGINT USING kavo_gate(n)", 0); }},
      {"JSON upsert",
       [&] { store_.IngestJson("k", R"([{"id":3,"v":"j"}])", 1, {"id"}, "", "", ""); }},
      {"asXML upsert",
       [&] {
         store_.IngestPayload("k", SxmlPayload({"ID", "V"}, {{"4", "x"}}), 1, {"id"}, "", "", "",
                              "");
       }},
      {"snapshot merge",
       [&] {
         store_.Query("CREATE TABLE staged AS SELECT id, v, g FROM k UNION ALL SELECT 5, 's', 0",
                      0);
         store_.SnapshotMerge("k", "staged", {"id"});
       }},
      {"CDC apply",
       [&] {
         store_.Query("CREATE TABLE batch AS SELECT '6' AS id, 'c' AS v, 'I' AS _op, 1 AS _seq", 0);
         store_.CdcApply("k", "batch", {"id"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_entered = 0;
    gate_shut = true;
    std::future<std::string> call = Later(c.write);
    const auto deadline = std::chrono::steady_clock::now() + kCeiling;
    while (gate_entered == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_GT(gate_entered, 0);
    EXPECT_FALSE(NothingHeld());
    gate_shut = false;
    ASSERT_TRUE(Done(call));
    EXPECT_EQ(call.get(), "no error");
    EXPECT_TRUE(NothingHeld());
  }
}

// An ALTER TABLE has its table alone: it waits for the table's updates and for the commits
// appending to it, and they wait for it; other tables' writers go on.
TEST_F(WriteGuardTest, AnAlterWaitsForEveryWriterOfItsTableAndTheyForIt) {
  int column = 0;
  for (const TableWrite held : {TableWrite::kUpdate, TableWrite::kAppend}) {
    SCOPED_TRACE(held == TableWrite::kUpdate ? "updating" : "appending");
    Held writer = locks().Take({Table("t")}, held);
    std::future<std::string> alter = Later([&, c = ++column] {
      store_.Query("ALTER TABLE t ADD COLUMN c" + std::to_string(c) + " INTEGER", 0);
    });
    AwaitWaiting(1);
    store_.Query("INSERT INTO u VALUES (1); UPDATE u SET x = 2", 0);
    writer.Release();
    ASSERT_TRUE(Done(alter));
    EXPECT_EQ(alter.get(), "no error");
  }

  // While it runs, nobody else has t; other tables' writers go on. (DuckDB binds no statement
  // on t meanwhile: the tables are found first.)
  const LockedTable t = Table("t");
  const LockedTable u = Table("u");
  gate_entered = 0;
  gate_shut = true;
  std::future<std::string> alter =
      Later([&] { store_.Query("ALTER TABLE t ALTER n TYPE HUGEINT USING kavo_gate(n)", 0); });
  while (gate_entered == 0) std::this_thread::yield();
  TableWriteLocks::Turn turn;
  EXPECT_FALSE(locks().TryStart(StartClaim{{t}, TableWrite::kUpdate, false, {}}, turn));
  EXPECT_TRUE(locks().TryStart(StartClaim{{u}, TableWrite::kBoth, false, {}}, turn));
  gate_shut = false;
  ASSERT_TRUE(Done(alter));
  EXPECT_EQ(alter.get(), "no error");
}

// Which forms of ALTER TABLE DuckDB 1.4.4 runs by building a new version of the table on its row
// groups (the table's storage changes): those are the ones that crash a commit appending to the
// table meanwhile. Every form takes the table alone.
TEST_F(WriteGuardTest, WhichAltersBuildANewVersionOfTheTableAndThatEveryOneTakesItAlone) {
  store_.Query(
      "CREATE TABLE a (id INTEGER, n INTEGER, s STRUCT(x INTEGER)); "
      "INSERT INTO a VALUES (1, 2, {'x': 3})",
      0);
  struct Case {
    std::string sql;
    bool new_version;
  };
  const Case cases[] = {
      {"ALTER TABLE a ADD COLUMN c INTEGER DEFAULT 1", true},
      {"ALTER TABLE a DROP COLUMN c", true},
      {"ALTER TABLE a ALTER COLUMN n TYPE BIGINT", true},
      {"ALTER TABLE a ALTER COLUMN n SET NOT NULL", true},
      {"ALTER TABLE a ADD PRIMARY KEY (id)", true},
      {"ALTER TABLE a ADD COLUMN s.y INTEGER", true},
      {"ALTER TABLE a RENAME COLUMN s.y TO z", true},
      {"ALTER TABLE a DROP COLUMN s.z", true},
      {"ALTER TABLE a RENAME COLUMN n TO m", false},
      {"ALTER TABLE a ALTER COLUMN m SET DEFAULT 5", false},
      {"ALTER TABLE a ALTER COLUMN m DROP DEFAULT", false},
      {"ALTER TABLE a ALTER COLUMN m DROP NOT NULL", false},
      {"ALTER TABLE a RENAME TO b; ALTER TABLE b RENAME TO a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const LockedTable before = Table("a");
    std::vector<std::string> takes;
    locks().Observe([&](const std::string& line) { takes.push_back(line); });
    store_.Query(c.sql, 0);
    locks().Observe(nullptr);
    EXPECT_EQ(Table("a").storage != before.storage, c.new_version);
    ASSERT_FALSE(takes.empty());
    EXPECT_EQ(takes[0], "both " + before.name);
  }
}

// A writer that could not start waits for its turn holding nothing. So when it starts again
// behind a FORCE CHECKPOINT, which keeps every transaction from beginning until the transactions
// that wrote have ended, the COMMIT of such a transaction is not kept waiting for that writer:
// the COMMIT goes through, the checkpoint follows and the writer runs. Were the writer holding its
// table while it starts, the three would wait for each other for ever; the test then interrupts
// the checkpoint so as to end.
TEST_F(WriteGuardTest, AWriterStartingAgainBehindAForceCheckpointHoldsNoCommitUp) {
  store_.RegisterCdc("k", "SRC", "ID", "", "", "LOG");
  struct Case {
    std::string name;
    std::function<void()> start;
    std::string committed;  // what the open transaction appends to
  };
  const Case cases[] = {
      {"an UPDATE", [&] { store_.Query("UPDATE t SET n = n + 1 WHERE id < 10", 0); },
       "INSERT INTO t VALUES (6001, 'c', 0)"},
      {"a cursor's UPDATE",
       [&] {
         store_.CloseCursor(
             store_.OpenCursor("UPDATE t SET n = n + 1 WHERE id < 10 RETURNING n").handle);
       },
       "INSERT INTO t VALUES (6002, 'c', 0)"},
      {"a JSON upsert",
       [&] { store_.IngestJson("k", R"([{"id":1,"v":"j"}])", 1, {"id"}, "", "", ""); },
       "INSERT INTO k (id, v) VALUES (6003, 'c')"},
      {"a snapshot merge",
       [&] {
         store_.Query("CREATE OR REPLACE TABLE staged AS SELECT id, v, g FROM k", 0);
         store_.SnapshotMerge("k", "staged", {"id"});
       },
       "INSERT INTO k (id, v) VALUES (6004, 'c')"},
      {"a CDC registration", [&] { store_.RegisterCdc("k", "SRC", "ID", "", "", "LOG"); },
       "INSERT INTO _kavo_nox_cdc (target, source, keys) VALUES ('x', 'y', 'z')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    duckdb::Connection committer(store_.database_for_tests());
    StatementRunner transaction(committer, locks());
    ASSERT_EQ(RunText(transaction, "BEGIN; " + c.committed), "");

    Held all = locks().TakeAll();
    std::future<std::string> writer = Later(c.start);
    AwaitWaiting(1);

    duckdb::Connection checkpointer(store_.database_for_tests());
    std::future<std::string> checkpoint = std::async(std::launch::async, [&] {
      auto result = checkpointer.Query("FORCE CHECKPOINT");
      return result->HasError() ? result->GetError() : std::string();
    });
    // The checkpoint waits for the open transaction once a new one can no longer begin.
    std::vector<std::future<std::string>> probes;
    const auto deadline = std::chrono::steady_clock::now() + kCeiling;
    do {
      probes.push_back(Later([&] { store_.Query("SELECT count(*) FROM u", 0); }));
    } while (probes.back().wait_for(std::chrono::milliseconds(200)) == std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline);

    all.Release();
    AwaitWaiting(0);
    // The writer has its turn and starts again; a while to reach the checkpoint that holds it up
    // makes the test harder to pass for a writer that would hold its table meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::future<std::string> commit =
        std::async(std::launch::async, [&] { return RunText(transaction, "COMMIT"); });
    if (commit.wait_for(kCeiling) != std::future_status::ready) checkpointer.Interrupt();
    EXPECT_EQ(commit.get(), "");
    EXPECT_EQ(checkpoint.get(), "");
    ASSERT_TRUE(Done(writer));
    EXPECT_EQ(writer.get(), "no error");
    for (auto& probe : probes) EXPECT_EQ(probe.get(), "no error");
  }
}

}  // namespace
}  // namespace kavo_nox
