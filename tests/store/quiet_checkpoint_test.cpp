#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "store/store.h"

namespace kavo_nox {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr auto kGuard = std::chrono::seconds(60);  // against a hang only

class QuietCheckpointTest : public ::testing::Test {
 protected:
  QuietCheckpointTest() {
    std::string pattern = (fs::temp_directory_path() / "kavo_checkpoint_XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~QuietCheckpointTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string File() const { return (fs::path(dir_) / "quiet.duckdb").string(); }

  static int64_t UsedBlocks(Store& store) {
    return std::stoll(store
                          .Query("SELECT used_blocks AS u FROM pragma_database_size() "
                                 "WHERE database_name = current_database()",
                                 0)
                          .rows.at(0)
                          .substr(5));
  }

 private:
  std::string dir_;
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

TEST_F(QuietCheckpointTest, ADatabaseInMemoryOrAPeriodOfZeroGetsNoThread) {
  Store in_memory("", "", milliseconds(1));
  Store without(File(), "", milliseconds(0));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(in_memory.QuietCheckpoints(), 0);
  EXPECT_EQ(without.QuietCheckpoints(), 0);
}

}  // namespace
}  // namespace kavo_nox
