// Writers of one table meeting where the table locks once let them hang or crash the server, each
// meeting run for a few seconds on several connections at once: a FORCE CHECKPOINT beside updates
// and commits of one table; a transaction that an ingest's init SQL begins and its DDL commits,
// beside updates; ALTER TABLE beside INSERTs. A watchdog turns a hang into a failure.
//
// These find faults by chance only; the rules behind them are shown one by one, deterministically,
// in write_guard_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "tests/store/temp_dir.h"

namespace kavo_nox {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kRun{3};
// How long the loops may take to end once asked to: far above any call's time.
constexpr std::chrono::seconds kWatchdog{60};

// Ends the process with a failure when it is not let go of within its time: threads that wait
// on each other for ever cannot be ended otherwise.
class Watchdog {
 public:
  explicit Watchdog(std::string what) : what_(std::move(what)), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_changed_.wait_for(lock, kRun + kWatchdog, [this] { return done_; })) return;
    std::fprintf(stderr, "%s: the writers did not end within %llds; they wait on each other\n",
                 what_.c_str(), static_cast<long long>((kRun + kWatchdog).count()));
    std::fflush(stderr);
    std::_Exit(1);
  }

  const std::string what_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

// One connection's loop of calls: call(i) makes its i-th call.
struct Loop {
  std::string name;
  std::function<void(int)> call;
  std::chrono::milliseconds pause{0};
  std::atomic<int> done{0};
  std::vector<std::string> errors;  // the failures' texts, in order
};

// Runs every loop on a thread of its own for kRun, or until the store fails fatally.
void RunLoops(Store& store, std::vector<std::unique_ptr<Loop>>& loops, const std::string& what) {
  Watchdog watchdog(what);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const auto& loop : loops) {
    threads.emplace_back([&stop, &store, &loop = *loop] {
      for (int i = 0; !stop; ++i) {
        try {
          loop.call(i);
          ++loop.done;
        } catch (const std::exception& e) {
          loop.errors.push_back(e.what());
          store.NoteFailure(e.what());
          if (store.FatalFailure()) return;
        }
        if (loop.pause.count() > 0) std::this_thread::sleep_for(loop.pause);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kRun;
  while (std::chrono::steady_clock::now() < deadline && !store.FatalFailure()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

std::unique_ptr<Loop> MakeLoop(std::string name, std::function<void(int)> call,
                               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  auto loop = std::make_unique<Loop>();
  loop->name = std::move(name);
  loop->call = std::move(call);
  loop->pause = pause;
  return loop;
}

std::string Count(Store& store, const std::string& sql) { return store.Query(sql, 0).rows.at(0); }

std::string N(int64_t n) { return "{\"n\":" + std::to_string(n) + "}"; }

std::string S(int i) { return std::to_string(i); }

class WritersMeetingTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.File("meeting.duckdb"); }

  static void CreateTables(Store& store) {
    store.Query(
        "CREATE TABLE t (id BIGINT, v VARCHAR, n BIGINT);"
        "INSERT INTO t SELECT i, 'v' || i, 0 FROM range(1000) r(i);"
        "CREATE TABLE u (x BIGINT)",
        0);
  }

 private:
  TempDir dir_;
};

// A FORCE CHECKPOINT keeps every transaction from beginning until those that wrote have ended;
// beside it, updates of t (one in a transaction that first appends to u) and transactions that
// append to t, two of each kind. Updates of the same rows at once may conflict, as DuckDB has
// them.
TEST_F(WritersMeetingTest, ForceCheckpointsBesideUpdatesAndCommitsOfOneTableNeverHang) {
  Store store(File(), "", std::chrono::milliseconds(0));
  CreateTables(store);
  std::vector<std::unique_ptr<Loop>> loops;
  loops.push_back(MakeLoop("A", [&](int i) {
    store.Query(
        "BEGIN; INSERT INTO u VALUES (" + S(i) + "); UPDATE t SET n = n + 1 WHERE id < 10; COMMIT",
        0);
  }));
  for (const std::string rows : {"id < 10", "id >= 990 AND id < 1000"}) {
    loops.push_back(MakeLoop("UPDATE " + rows, [&store, rows](int) {
      store.Query("UPDATE t SET n = n + 1 WHERE " + rows, 0);
    }));
  }
  for (const int base : {17000000, 18000000}) {
    loops.push_back(MakeLoop("INSERT " + S(base), [&store, base](int i) {
      store.Query("BEGIN; INSERT INTO t VALUES (" + S(base + i) + ", 'f', 0); COMMIT", 0);
    }));
  }
  loops.push_back(MakeLoop(
      "D", [&](int) { store.Query("FORCE CHECKPOINT", 0); }, std::chrono::milliseconds(20)));
  RunLoops(store, loops, "FORCE CHECKPOINT");

  ASSERT_EQ(store.FatalFailure(), std::nullopt);
  int inserts = 0;
  for (const auto& loop : loops) {
    EXPECT_GT(loop->done, 0) << loop->name;
    if (loop->name.rfind("INSERT", 0) == 0 || loop->name == "D") {
      EXPECT_THAT(loop->errors, IsEmpty()) << loop->name;
      if (loop->name != "D") inserts += loop->done;
    }
    for (const std::string& error : loop->errors) {
      EXPECT_THAT(error, HasSubstr("Conflict on update")) << loop->name;
    }
  }
  EXPECT_EQ(Count(store, "SELECT count(*) AS n FROM t WHERE v = 'f'"), N(inserts));
  EXPECT_EQ(Count(store, "SELECT count(*) AS n FROM u"), N(loops[0]->done));
}

// A transaction begun in an ingest's init SQL and committed in its DDL appends to t; another
// connection updates t in place all the while.
TEST_F(WritersMeetingTest, ATransactionFromInitSqlToDdlBesideUpdatesKeepsTheDatabaseAndEveryRow) {
  Store store("", "");
  CreateTables(store);
  store.Query("CREATE TABLE side (id BIGINT, v VARCHAR, n BIGINT)", 0);
  std::vector<std::unique_ptr<Loop>> loops;
  for (const std::string ddl : {"COMMIT", "CREATE TABLE IF NOT EXISTS side2 (x INT); COMMIT"}) {
    const int base = 16000000 + static_cast<int>(loops.size()) * 1000000;
    loops.push_back(MakeLoop("ingest, DDL " + ddl, [&store, ddl, base](int i) {
      store.IngestJson("side", "[{\"id\":" + S(i) + ",\"v\":\"s\",\"n\":0}]", 0, {}, "",
                       "BEGIN; INSERT INTO t VALUES (" + S(base + i) + ", 'split', 0)", ddl);
    }));
  }
  loops.push_back(MakeLoop("update", [&](int i) {
    store.Query("UPDATE t SET n = n + 1, v = 'u" + S(i) + "' WHERE id < 10", 0);
  }));
  RunLoops(store, loops, "split transaction");

  ASSERT_EQ(store.FatalFailure(), std::nullopt);
  for (const auto& loop : loops) {
    EXPECT_THAT(loop->errors, IsEmpty()) << loop->name;
    EXPECT_GT(loop->done, 0) << loop->name;
  }
  const int ingests = loops[0]->done + loops[1]->done;
  EXPECT_EQ(Count(store, "SELECT count(*) AS n FROM t WHERE v = 'split'"), N(ingests));
  EXPECT_EQ(Count(store, "SELECT count(*) AS n FROM side"), N(ingests));
  EXPECT_EQ(Count(store, "SELECT min(n) AS n FROM t WHERE id < 10"), N(loops[2]->done));
}

// ALTER TABLE in the forms that build a new version of t (ADD and DROP COLUMN, a new type)
// beside INSERTs into t. DuckDB refuses an INSERT whose rows went into the version an ALTER
// replaced (the ALTERs pause a little, or hardly an INSERT would get through); every other one
// is there.
TEST_F(WritersMeetingTest, AltersBesideInsertsIntoOneTableKeepTheServerUpAndEveryRow) {
  Store store(File(), "", std::chrono::milliseconds(0));
  CreateTables(store);
  std::vector<std::unique_ptr<Loop>> loops;
  loops.push_back(MakeLoop(
      "ALTER",
      [&](int i) {
        switch (i % 4) {
          case 0:
            store.Query("ALTER TABLE t ADD COLUMN c" + S(i) + " INTEGER DEFAULT " + S(i), 0);
            break;
          case 1:
            store.Query("ALTER TABLE t DROP COLUMN c" + S(i - 1), 0);
            break;
          case 2:
            store.Query("ALTER TABLE t ALTER COLUMN n TYPE HUGEINT", 0);
            break;
          default:
            store.Query("ALTER TABLE t ALTER COLUMN n TYPE BIGINT", 0);
            break;
        }
      },
      std::chrono::milliseconds(2)));
  loops.push_back(MakeLoop("INSERT", [&](int i) {
    store.Query("INSERT INTO t (id, n) VALUES (" + S(14000000 + i) + ", 0)", 0);
  }));
  RunLoops(store, loops, "ALTER TABLE");

  ASSERT_EQ(store.FatalFailure(), std::nullopt);
  EXPECT_THAT(loops[0]->errors, IsEmpty());
  for (const std::string& error : loops[1]->errors) {
    EXPECT_THAT(error, AnyOf(HasSubstr("it has been altered by a different transaction"),
                             HasSubstr("Catalog write-write conflict")));
  }
  EXPECT_GT(loops[0]->done, 0);
  EXPECT_GT(loops[1]->done, 0);
  EXPECT_EQ(Count(store, "SELECT count(*) AS n FROM t WHERE id >= 14000000"), N(loops[1]->done));
}

}  // namespace
}  // namespace kavo_nox
