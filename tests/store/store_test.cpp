/*
 * Tests Store construction, its state schema and failure tracking. An empty path opens an
 * in-memory database, and any other path opens a file. Each store gets the _kavo_nox state tables,
 * sequence and view. It then runs boot SQL from its argument, or from KAVO_NOX_DUCKDB_INIT when
 * the argument is empty; a failure throws and leaves the file free to reopen. ScopedEnv isolates
 * that variable per test, ConstructionError turns a throwing constructor into its message, and
 * Rows returns a query's JSON rows. Later tests cover ShutdownStore, NoteFailure with
 * FatalFailure, and ToLowerAscii.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/store/file_size_limit.h"
#include "tests/store/temp_dir.h"

namespace kavo_nox {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a std::string because the following setenv or unsetenv may
  // invalidate getenv's pointer. A null value unsets the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the exact prior state: a variable that did not exist is unset again, not left as an
  // empty string.
  ~ScopedEnv() {
    if (had_old_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // name_ is not copied, so the caller's string must outlive the object; every use here passes a
  // string literal.
  const char* name_;
  bool had_old_ = false;
  std::string old_;
};

// The Store is destroyed inside the try, so a successful construction also closes the database
// before returning. The sentinel text never matches an expected error prefix.
std::string ConstructionError(const std::string& db_path, const std::string& init_sql) {
  try {
    Store store(db_path, init_sql);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::vector<std::string> Rows(Store& store, const std::string& sql) {
  return store.Query(sql, 0).rows;
}

TEST(Store, AnEmptyPathOpensAnInMemoryDatabaseWithItsStateObjects) {
  // The variable is unset so that no boot SQL adds tables, which the exact list below would catch.
  ScopedEnv no_boot("KAVO_NOX_DUCKDB_INIT", nullptr);
  Store store("", "");
  EXPECT_EQ(Rows(store,
                 "SELECT table_name, table_type FROM information_schema.tables "
                 "WHERE table_name LIKE '%kavo_nox%' ORDER BY table_name"),
            (std::vector<std::string>{
                "{\"table_name\":\"_kavo_nox_cdc\",\"table_type\":\"BASE TABLE\"}",
                "{\"table_name\":\"_kavo_nox_delta_state\",\"table_type\":\"BASE TABLE\"}",
                "{\"table_name\":\"_kavo_nox_run_stats\",\"table_type\":\"BASE TABLE\"}",
                "{\"table_name\":\"kavo_nox_run_stats\",\"table_type\":\"VIEW\"}"}));
  EXPECT_EQ(Rows(store, "SELECT sequence_name FROM duckdb_sequences()"),
            std::vector<std::string>{"{\"sequence_name\":\"_kavo_nox_run_seq\"}"});
  EXPECT_EQ(Rows(store, "SELECT count(*) AS n FROM _kavo_nox_cdc"),
            std::vector<std::string>{"{\"n\":0}"});
  // The store turns off DuckDB's default of preserving insertion order.
  EXPECT_EQ(Rows(store, "SELECT current_setting('preserve_insertion_order') AS p"),
            std::vector<std::string>{"{\"p\":false}"});
}

TEST(Store, StateTablesCarryTheirDefaults) {
  Store store("", "");
  // Only the required columns are given, so every other column shows its declared default.
  store.Query(
      "INSERT INTO _kavo_nox_cdc (target, source, keys) VALUES ('T', 'S', 'K');"
      "INSERT INTO _kavo_nox_delta_state (target, method, source_from, keys) VALUES "
      "('T', 'M', 'F', 'K')",
      0);
  EXPECT_EQ(Rows(store, "SELECT platform, mode, status, position FROM _kavo_nox_cdc"),
            std::vector<std::string>{"{\"platform\":\"HANA\",\"mode\":\"DELETE_ONLY\","
                                     "\"status\":\"PROVISIONED\",\"position\":0}"});
  EXPECT_EQ(Rows(store, "SELECT safety_secs, cadence, status FROM _kavo_nox_delta_state"),
            std::vector<std::string>{
                "{\"safety_secs\":120,\"cadence\":\"nightly\",\"status\":\"IDLE\"}"});
}

TEST(Store, TheRunStatsViewDerivesStartRateAndSuccess) {
  Store store("", "");
  // Row one has 2000 ms with 10 inserted, NULL updated and 2 deleted. That gives rows_applied 12
  // and rows_per_sec 12 / 2 s = 6.0, with started_at two seconds before finished_at. Row two has
  // no duration, so rows_per_sec is null, the comparison yields false and its NULL counts sum to
  // 0.
  store.Query(
      "INSERT INTO _kavo_nox_run_stats (ts, status, duration_ms, rows_ins, rows_upd, rows_del) "
      "VALUES ('2024-01-01 00:00:10+00', 'SUCCESS', 2000, 10, NULL, 2),"
      "       ('2024-01-01 00:00:10+00', 'FAILED', NULL, NULL, NULL, NULL)",
      0);
  EXPECT_EQ(Rows(store,
                 "SELECT run_id, started_at = finished_at - INTERVAL 2 SECOND AS two_s, "
                 "rows_applied, rows_per_sec, is_success FROM kavo_nox_run_stats ORDER BY run_id"),
            (std::vector<std::string>{
                "{\"run_id\":1,\"two_s\":true,\"rows_applied\":12,\"rows_per_sec\":6.0,"
                "\"is_success\":true}",
                "{\"run_id\":2,\"two_s\":false,\"rows_applied\":0,\"rows_per_sec\":null,"
                "\"is_success\":false}"}));
}

TEST(Store, ReopeningAFileKeepsTheStateRows) {
  TempDir dir;
  const std::string path = dir.File("state.duckdb");
  {
    // The inner scope closes the first store before the same file is opened again.
    Store store(path, "");
    store.Query(
        "INSERT INTO _kavo_nox_cdc (target, source, keys, position) VALUES ('T', 'S', 'K', 42);"
        "INSERT INTO _kavo_nox_run_stats (status) VALUES ('SUCCESS')",
        0);
  }
  Store store(path, "");
  EXPECT_EQ(Rows(store, "SELECT target, position FROM _kavo_nox_cdc"),
            std::vector<std::string>{"{\"target\":\"T\",\"position\":42}"});
  // The view reads the base table's row from the reopened file as well.
  EXPECT_EQ(Rows(store, "SELECT count(*) AS n FROM kavo_nox_run_stats"),
            std::vector<std::string>{"{\"n\":1}"});
}

TEST(Store, RunsTheGivenBootSqlAndIgnoresTheVariableThen) {
  // A non-empty boot argument takes precedence, so from_env must not be created.
  ScopedEnv boot("KAVO_NOX_DUCKDB_INIT", "CREATE TABLE from_env(i INTEGER)");
  Store store("", "CREATE TABLE from_arg(i INTEGER); INSERT INTO from_arg VALUES (1)");
  EXPECT_EQ(Rows(store,
                 "SELECT table_name FROM information_schema.tables WHERE table_name "
                 "LIKE 'from_%'"),
            std::vector<std::string>{"{\"table_name\":\"from_arg\"}"});
  EXPECT_EQ(Rows(store, "SELECT i FROM from_arg"), std::vector<std::string>{"{\"i\":1}"});
}

TEST(Store, FallsBackToTheVariableForAnEmptyBootSql) {
  struct Case {
    const char* value;
    int tables;
  };
  for (const Case& c :
       {Case{"CREATE TABLE from_env(i INTEGER)", 1}, Case{"", 0}, Case{nullptr, 0}}) {
    ScopedEnv boot("KAVO_NOX_DUCKDB_INIT", c.value);
    Store store("", "");
    EXPECT_EQ(Rows(store,
                   "SELECT count(*) AS n FROM information_schema.tables WHERE "
                   "table_name = 'from_env'"),
              std::vector<std::string>{"{\"n\":" + std::to_string(c.tables) + "}"})
        << (c.value ? c.value : "(unset)");
  }
}

TEST(Store, AFailingBootSqlFailsConstructionAndReleasesTheDatabase) {
  TempDir dir;
  const std::string path = dir.File("boot.duckdb");
  struct Case {
    std::string sql;
    std::string message_start;
  };
  // The second case fails on its second statement after the first has succeeded, and construction
  // still throws.
  const std::vector<Case> cases = {
      {"CREAT TABLE x(i INTEGER)", "DuckDB init SQL failed: Parser Error: syntax error"},
      {"CREATE TABLE ok(i INTEGER); SELECT * FROM missing_table",
       "DuckDB init SQL failed: Catalog Error"},
  };
  for (const Case& c : cases) {
    // gtest evaluates the streamed text only when the check fails, so the second ConstructionError
    // call just prints the actual message.
    EXPECT_EQ(ConstructionError(path, c.sql).rfind(c.message_start, 0), 0u)
        << c.sql << " -> " << ConstructionError(path, c.sql);
  }
  // Each failed construction closed the file again, so it opens now.
  Store store(path, "");
  // Opening the same file now succeeds, so each failed construction released it; the state tables
  // exist and are empty.
  EXPECT_EQ(Rows(store, "SELECT count(*) AS n FROM _kavo_nox_cdc"),
            std::vector<std::string>{"{\"n\":0}"});
}

TEST(Store, ABadDatabasePathFailsWithDuckDbsError) {
  TempDir dir;
  const std::string path = dir.File("no/such/dir/x.duckdb");
  const std::string error = ConstructionError(path, "");
  // DuckDB's IO error passes through without an added prefix and quotes the full path.
  EXPECT_EQ(error.rfind("IO Error: Cannot open file \"" + path + "\"", 0), 0u) << error;
}

TEST(Store, ShutdownStoreDestroysTheGlobalStoreOnce) {
  // The second ShutdownStore shows that a call with no store leaves global_store null without
  // throwing.
  global_store = std::make_unique<Store>("", "");
  ShutdownStore();
  EXPECT_EQ(global_store, nullptr);
  ShutdownStore();
  EXPECT_EQ(global_store, nullptr);
}

TEST(Store, KeepsTheFirstFailureOfDuckDbsFatalOrInternalKindOnly) {
  // Each of these has DuckDB's upper-case FATAL or INTERNAL kind, either right after a DuckDB
  // failure prefix or at the start of the text.
  const std::string fatal[] = {
      "DuckDB query failed: INTERNAL Error: Unaligned fetch in validity and main column data",
      "DuckDB execute failed: FATAL Error: Failed: database has been invalidated",
      "INTERNAL Error: Attempted to access index 3 within vector of size 3",
  };
  for (const std::string& error : fatal) {
    SCOPED_TRACE(error);
    Store store("", "");
    store.NoteFailure(error);
    // Only the first fatal text is kept; a later one does not replace it.
    store.NoteFailure("DuckDB query failed: FATAL Error: a later one");
    EXPECT_EQ(store.FatalFailure(), error);
  }
  Store store("", "");
  // None of these is reported. They have the wrong kind, a kind after another kind or after
  // non-DuckDB text, the wrong capitalisation, or no text at all.
  for (const char* error : {
           "DuckDB query failed: Binder Error: Referenced column \"x\" not found",
           "DuckDB query failed: TransactionContext Error: Failed to commit: File too large",
           // Caller text that merely holds a kind: error('...'), a table name, a cursor handle.
           "DuckDB query failed: Invalid Input Error: INTERNAL Error: x",
           "invalid table name: FATAL Error: x (expected one to three dot-separated identifiers)",
           "unknown cursor handle: INTERNAL Error: x",
           "Internal Error: not DuckDB's spelling",
           "",
       }) {
    store.NoteFailure(error);
    EXPECT_EQ(store.FatalFailure(), std::nullopt) << error;
  }
}

TEST(Store, ACheckpointThatCannotBeWrittenInvalidatesTheDatabaseAndTheStoreSaysSo) {
  TempDir dir;
  const std::string path = dir.File("full.duckdb");
  Store store(path, "");
  // Five thousand rows of 32-character hashes give the checkpoint more to write than the file now
  // holds.
  store.Query("CREATE TABLE t AS SELECT md5(i::VARCHAR) AS s FROM range(5000) r(i)", 0);
  ASSERT_EQ(store.FatalFailure(), std::nullopt);
  std::string error;
  // The limit is the file's current size, so the checkpoint's writes past it fail and DuckDB
  // invalidates the database.
  testing_support::WithFileSizeLimit(fs::file_size(path), [&] {
    try {
      store.Query("CHECKPOINT", 0);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_THAT(error, ::testing::StartsWith("DuckDB query failed: FATAL Error: "));
  // DuckDB is asked: the store knows before any failure is noted, and a failure that says
  // nothing of DuckDB's kinds does not hide it.
  EXPECT_THAT(store.FatalFailure().value_or(""),
              ::testing::StartsWith("DuckDB invalidated the database: "));
  // A later non-fatal note leaves the invalidation report in place.
  store.NoteFailure("unknown cursor handle: cur_1");
  EXPECT_THAT(store.FatalFailure().value_or(""),
              ::testing::StartsWith("DuckDB invalidated the database: "));
}

TEST(ToLowerAscii, LowersAsciiLettersOnly) {
  // Bytes outside ASCII pass through unchanged, while the ASCII letters around them are lowered.
  EXPECT_EQ(ToLowerAscii("MATNR_1\xc3\x89Z"), "matnr_1\xc3\x89z");
  // The characters just before A and after Z, and just before a and after z, in ASCII order stay
  // as they are.
  EXPECT_EQ(ToLowerAscii("@[`{AZaz"), "@[`{azaz");
  EXPECT_EQ(ToLowerAscii(""), "");
}

}  // namespace
}  // namespace kavo_nox
