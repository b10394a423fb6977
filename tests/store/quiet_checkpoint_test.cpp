#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "store/store.h"
#include "tests/store/file_size_limit.h"
#include "tests/store/temp_dir.h"

namespace kavo_nox {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr auto kGuard = std::chrono::seconds(60);  // against a hang only

class QuietCheckpointTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.File("quiet.duckdb"); }

  static int64_t UsedBlocks(Store& store) {
    return std::stoll(store
                          .Query("SELECT used_blocks AS u FROM pragma_database_size() "
                                 "WHERE database_name = current_database()",
                                 0)
                          .rows.at(0)
                          .substr(5));
  }

 private:
  TempDir dir_;
};

// DuckDB's own checkpoints, made when a commit fills the write-ahead log, keep deleted rows
// whenever another transaction (an open cursor) is open then; this one is never needed for
// them to go. The first of the store's checkpoints comes when the cursor has long been open.
TEST_F(QuietCheckpointTest, TheSpaceOfDeletedRowsComesBackWhileACursorIsOpen) {
  {
    Store setup(File(), "", milliseconds(0));  // closing the database checkpoints it
    setup.Query("CREATE TABLE t AS SELECT i AS id, md5(i::VARCHAR) AS s FROM range(400000) r(i)",
                0);
    setup.Query("CREATE TABLE other AS SELECT 1 AS x", 0);
  }
  Store store(File(), "", milliseconds(1000));
  const int64_t before = UsedBlocks(store);
  store.Query("DELETE FROM t WHERE id < 300000", 0);
  const CursorOpenResult cursor = store.OpenCursor("SELECT * FROM other");

  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while ((UsedBlocks(store) * 2 > before || store.QuietCheckpoints() == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_LE(UsedBlocks(store) * 2, before) << "blocks in use before the delete: " << before;
  EXPECT_GT(store.QuietCheckpoints(), 0);
  EXPECT_EQ(store.Query("SELECT count(*) AS n FROM t", 0).rows.at(0), "{\"n\":100000}");
  store.CloseCursor(cursor.handle);
}

// A cursor read slowly keeps a scan of its table open, and DuckDB's checkpoint would wait for that
// scan, and every write to the database with it, until the cursor's last row is read. So the
// checkpoint waits for the cursor instead, and comes once it is closed; no write waits meanwhile.
TEST_F(QuietCheckpointTest, ACursorReadSlowlyKeepsNoWriteWaitingAndTheCheckpointFollowsItsEnd) {
  constexpr auto kPeriod = milliseconds(200);
  {
    Store setup(File(), "", milliseconds(0));
    setup.Query(
        "CREATE TABLE big AS SELECT i, md5(i::VARCHAR) AS s FROM range(1000000) r(i);"
        "CREATE TABLE w (x INTEGER)",
        0);
  }
  Store store(File(), "", kPeriod);
  store.Query("DELETE FROM big WHERE i < 10", 0);  // something for a checkpoint to write
  const CursorOpenResult cursor = store.OpenCursor("SELECT * FROM big");
  ASSERT_FALSE(store.Fetch(cursor.handle, 100).done);
  std::this_thread::sleep_for(kPeriod * 5);  // the checkpoint's time comes, again and again
  std::future<void> insert =
      std::async(std::launch::async, [&] { store.Query("INSERT INTO w VALUES (1)", 0); });
  const bool inserted = insert.wait_for(kGuard) == std::future_status::ready;
  const int64_t while_open = store.QuietCheckpoints();
  store.CloseCursor(cursor.handle);
  insert.get();
  EXPECT_TRUE(inserted) << "a write waited for the cursor";

  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (store.QuietCheckpoints() == while_open && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GT(store.QuietCheckpoints(), while_open);
}

// The first checkpoint comes while a cursor's transaction writes and is refused; the next try
// follows shortly after that transaction ends, not a whole period later.
TEST_F(QuietCheckpointTest, ACheckpointRefusedWhileAnotherTransactionWritesFollowsSoonAfterItEnds) {
  constexpr auto kPeriod = milliseconds(6000);
  Store store(File(), "CREATE TABLE t (i INTEGER)", kPeriod);
  const auto started = std::chrono::steady_clock::now();
  const CursorOpenResult writing = store.OpenCursor("BEGIN; INSERT INTO t VALUES (1); SELECT 1");
  std::this_thread::sleep_until(started + kPeriod + milliseconds(500));
  EXPECT_EQ(store.QuietCheckpoints(), 0) << "a checkpoint went through while a transaction wrote";

  store.CloseCursor(writing.handle);
  const auto ended = std::chrono::steady_clock::now();
  while (store.QuietCheckpoints() == 0 && std::chrono::steady_clock::now() < ended + kGuard) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GT(store.QuietCheckpoints(), 0);
  // Tries come every QuietCheckpoint::kRetry while refused; the next period would be 5.5 s off.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(2));
}

// A failure of the store's own checkpoint is the store's fatal failure in the checkpoint's words.
// DuckDB invalidates the database as the checkpoint fails, so for a moment, until the store's
// thread has its error, the store reports only that.
TEST_F(QuietCheckpointTest, ACheckpointThatFailsFatallyIsTheStoresFatalFailureInItsOwnWords) {
  constexpr char kCheckpointFailed[] = "DuckDB checkpoint failed: FATAL Error: ";
  // The boot SQL's rows are in the write-ahead log only, for the first checkpoint to write.
  Store store(File(), "CREATE TABLE t AS SELECT md5(i::VARCHAR) AS s FROM range(5000) r(i)",
              milliseconds(1000));
  std::optional<std::string> failure;
  testing_support::WithFileSizeLimit(fs::file_size(File()), [&] {
    ASSERT_EQ(store.QuietCheckpoints(), 0) << "the first checkpoint came before the limit";
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      failure = store.FatalFailure();
      if (failure && failure->starts_with(kCheckpointFailed)) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  EXPECT_THAT(failure.value_or(""), ::testing::StartsWith(kCheckpointFailed));
  EXPECT_EQ(store.QuietCheckpoints(), 0);
}

TEST_F(QuietCheckpointTest, ADatabaseInMemoryOrAPeriodOfZeroGetsNoThread) {
  Store in_memory("", "", milliseconds(1));
  Store named_in_memory(":memory:", "", milliseconds(1));
  Store without(File(), "", milliseconds(0));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(in_memory.QuietCheckpoints(), 0);
  EXPECT_EQ(named_in_memory.QuietCheckpoints(), 0);
  EXPECT_EQ(without.QuietCheckpoints(), 0);
}

}  // namespace
}  // namespace kavo_nox
