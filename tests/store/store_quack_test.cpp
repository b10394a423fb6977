/*
 * Tests building and running the quack_serve and quack_stop calls. QuackServeSql and QuackStopSql
 * are checked as string builders that pass the address and token only through SqlLiteral. They add
 * allow_other_hostname and token only when these are set. The fixture points the global store at
 * an empty extension repository, so starting and stopping fail without network access. The tests
 * then check the error text, that store_mutex is free again, and that the store still answers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "store/sql.h"
#include "store/store.h"
#include "tests/store/error_of.h"

namespace kavo_nox {
namespace {

namespace fs = std::filesystem;

TEST(QuackServeSql, PassesListenAndTokenOnlyAsLiterals) {
  struct Case {
    std::string listen;
    bool allow_other_hostname;
    std::string token;
    std::string sql;
  };
  // In the last case an injection attempt in the listen string stays inside one literal.
  const Case cases[] = {
      {"quack:localhost", false, "", "CALL quack_serve('quack:localhost')"},
      {"quack:0.0.0.0:9494", true, "",
       "CALL quack_serve('quack:0.0.0.0:9494', allow_other_hostname => true)"},
      {"quack:localhost", false, "s3cr'et",
       "CALL quack_serve('quack:localhost', token => 's3cr''et')"},
      {"x'); DROP TABLE t; --", true, "t",
       "CALL quack_serve('x''); DROP TABLE t; --', allow_other_hostname => true, token => 't')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuackServeSql(c.listen, c.allow_other_hostname, c.token), c.sql);
  }
  EXPECT_EQ(QuackStopSql("quack:it's"), "CALL quack_stop('quack:it''s')");
}

// The extension cannot be installed here: its repository is a local folder without it, so the
// start fails the way it does on a DuckDB without quack, and nothing is fetched from outside.
class QuackWithoutExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavo_quack_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, so the buffer must be writable. It creates the
    // directory before the store is pointed at subfolders of it.
    dir_ = mkdtemp(pattern.data());
    global_store = std::make_unique<Store>(
        "", "SET GLOBAL custom_extension_repository = " + SqlLiteral(dir_ + "/repository") +
                "; SET GLOBAL extension_directory = " + SqlLiteral(dir_ + "/extensions"));
  }
  void TearDown() override {
    // ShutdownStore runs first, so the store is gone before its configured folders are deleted.
    ShutdownStore();
    fs::remove_all(dir_);
  }

  std::string dir_;
};

TEST_F(QuackWithoutExtensionTest, StartFailsWithDuckDbsInstallErrorAndTheStoreGoesOn) {
  const std::string error = ErrorOf([] { StartQuackServer("quack:localhost", false, "token"); });
  EXPECT_EQ(error.rfind("DuckDB execute failed: ", 0), 0u) << error;
  EXPECT_NE(error.find("quack"), std::string::npos) << error;
  // A successful try_lock shows that the wrapper released store_mutex on its failure path.
  ASSERT_TRUE(store_mutex.try_lock()) << "the wrapper kept the mutex after failing";
  store_mutex.unlock();
  EXPECT_EQ(global_store->Query("SELECT 1 AS still_open", 0).rows,
            std::vector<std::string>{"{\"still_open\":1}"});
}

TEST_F(QuackWithoutExtensionTest, StopFailsWithTheExecuteError) {
  const std::string error = ErrorOf([] { StopQuackServer("quack:localhost"); });
  // Stopping a server that was never started fails in DuckDB's catalog lookup, so the text begins
  // with Catalog Error.
  EXPECT_EQ(error.rfind("DuckDB execute failed: Catalog Error", 0), 0u) << error;
  ASSERT_TRUE(store_mutex.try_lock());
  store_mutex.unlock();
}

}  // namespace
}  // namespace kavo_nox
