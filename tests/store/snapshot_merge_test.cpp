/*
 * Tests Store::SnapshotMerge, which makes a target table match a staging snapshot by key columns.
 * Staged rows whose key has no target match are inserted, matched rows update the target, target
 * rows absent from the snapshot are deleted, and the staging table is dropped, all in one
 * transaction. The returned ins, upd and del counts are checked against EXISTS and NOT EXISTS
 * queries over the same tables, with duplicate and NULL keys, a concurrent writer, quoted names,
 * failures that must roll back, and bad names or keys that must fail before anything changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "replication_test_support.h"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SnapshotMergeTest : public ReplicationTest {
 protected:
  // The target's columns are lower case and the staging table's upper case, so keys and columns
  // must match regardless of case. Against the target, staged row 2 differs, row 3 is identical,
  // row 4 is new and row 1 is absent.
  void SetUp() override {
    Run("CREATE TABLE tgt (mandt VARCHAR, matnr INTEGER, descr VARCHAR, PRIMARY KEY (mandt, "
        "matnr));"
        "INSERT INTO tgt VALUES ('100', 1, 'one'), ('100', 2, 'two'), ('100', 3, 'three');"
        "CREATE TABLE stg (MANDT VARCHAR, MATNR INTEGER, DESCR VARCHAR);"
        "INSERT INTO stg VALUES ('100', 2, 'TWO'), ('100', 3, 'three'), ('100', 4, 'four');");
  }

  std::vector<std::string> Target() { return Rows("SELECT * FROM tgt ORDER BY matnr"); }
};

TEST_F(SnapshotMergeTest, InsertsUpdatesAndDeletesByKeyAndDropsTheStagingTable) {
  // ins is 1 (matnr 4), upd is 2 (matnr 2 and 3) and del is 1 (matnr 1).
  const MergeCounts counts = store.SnapshotMerge("tgt", "stg", {"MANDT", "MATNR"});
  EXPECT_EQ(counts.ins, 1);
  EXPECT_EQ(counts.upd, 2);  // the identical row 3 counts as well
  EXPECT_EQ(counts.del, 1);
  EXPECT_THAT(Target(), ElementsAre(R"({"mandt":"100","matnr":2,"descr":"TWO"})",
                                    R"({"mandt":"100","matnr":3,"descr":"three"})",
                                    R"({"mandt":"100","matnr":4,"descr":"four"})"));
  EXPECT_FALSE(TableExists("stg"));
}

TEST_F(SnapshotMergeTest, EmptySnapshotDeletesEveryTargetRow) {
  Run("DELETE FROM stg");
  const MergeCounts counts = store.SnapshotMerge("tgt", "stg", {"mandt", "matnr"});
  EXPECT_EQ(counts.ins, 0);
  EXPECT_EQ(counts.upd, 0);
  EXPECT_EQ(counts.del, 3);
  EXPECT_TRUE(Target().empty());
  EXPECT_FALSE(TableExists("stg"));
}

TEST_F(SnapshotMergeTest, TargetWhoseColumnsAreAllKeysKeepsMatchedRowsAndCountsThem) {
  // There is no non-key column to set, yet the matched row (2, 2) is kept and counted as an
  // update.
  Run("CREATE TABLE keys_only (a INTEGER, b INTEGER); INSERT INTO keys_only VALUES (1, 1), (2, 2);"
      "CREATE TABLE keys_stg (a INTEGER, b INTEGER); INSERT INTO keys_stg VALUES (2, 2), (3, 3);");
  const MergeCounts counts = store.SnapshotMerge("keys_only", "keys_stg", {"a", "b"});
  EXPECT_EQ(counts.ins, 1);
  EXPECT_EQ(counts.upd, 1);
  EXPECT_EQ(counts.del, 1);
  EXPECT_THAT(Rows("SELECT * FROM keys_only ORDER BY a"),
              ElementsAre(R"({"a":2,"b":2})", R"({"a":3,"b":3})"));
}

TEST_F(SnapshotMergeTest, CountsDuplicateAndNullKeysAsTheirOwnExistenceTestsDo) {
  // NULL never equals NULL, so the staged NULL is an insert and the target NULL a delete. That
  // gives ins 2 (keys 3 and NULL), upd 1 (staged key 1) and del 2 (keys 2 and NULL). Both target
  // rows with key 1 take 'x'.
  Run("CREATE TABLE dup (k INTEGER, v VARCHAR);"
      "INSERT INTO dup VALUES (1, 'a'), (1, 'b'), (2, 'c'), (NULL, 'd');"
      "CREATE TABLE dup_stg (k INTEGER, v VARCHAR);"
      "INSERT INTO dup_stg VALUES (1, 'x'), (3, 'y'), (NULL, 'z');");
  const std::vector<std::string> expected = Rows(
      "SELECT (SELECT count(*) FROM dup_stg s WHERE NOT EXISTS (SELECT 1 FROM dup t WHERE t.k = "
      "s.k)) AS ins, (SELECT count(*) FROM dup_stg s WHERE EXISTS (SELECT 1 FROM dup t WHERE "
      "t.k = s.k)) AS upd, (SELECT count(*) FROM dup t WHERE NOT EXISTS (SELECT 1 FROM dup_stg "
      "s WHERE t.k = s.k)) AS del");
  ASSERT_THAT(expected, ElementsAre(R"({"ins":2,"upd":1,"del":2})"));
  const MergeCounts counts = store.SnapshotMerge("dup", "dup_stg", {"k"});
  EXPECT_EQ(counts.ins, 2);
  EXPECT_EQ(counts.upd, 1);
  EXPECT_EQ(counts.del, 2);
  EXPECT_THAT(Rows("SELECT * FROM dup ORDER BY k NULLS LAST, v"),
              ElementsAre(R"({"k":1,"v":"x"})", R"({"k":1,"v":"x"})", R"({"k":3,"v":"y"})",
                          R"({"k":null,"v":"z"})"));
}

// The counts come out of the MERGE itself: the rows its insert and delete actions take, and the
// staged rows less the inserted ones. Each case compares them with the existence tests that
// define them, run on the same tables just before, and checks that the merge kept its rows.
TEST_F(SnapshotMergeTest, CountsEqualTheExistenceTestsWhateverMatchesWhat) {
  struct Case {
    std::string name;
    std::string target_rows;   // a query giving (k1, k2, v)
    std::string staging_rows;  // likewise
  };
  const std::vector<Case> cases = {
      {"two staging rows match one target row", "VALUES (1, 'a', 'one'), (2, 'a', 'two')",
       "VALUES (1, 'a', 'x'), (1, 'a', 'y'), (3, 'a', 'z')"},
      {"two staging rows match two target rows", "VALUES (1, 'a', 'one'), (1, 'a', 'uno')",
       "VALUES (1, 'a', 'x'), (1, 'a', 'y')"},
      {"NULL keys, whole or in part, never match",
       "VALUES (NULL, 'a', 'one'), (1, NULL, 'two'), (1, 'a', 'three')",
       "VALUES (NULL, 'a', 'x'), (1, NULL, 'y'), (1, 'a', 'z'), (NULL, NULL, 'w')"},
      {"nothing inserted or deleted", "VALUES (1, 'a', 'one')", "VALUES (1, 'a', 'x')"},
      {"everything new", "SELECT 1, 'a', 'one' WHERE false", "VALUES (1, 'a', 'x'), (2, 'a', 'y')"},
      {"many chunks with duplicates and NULLs on both sides",
       "SELECT CASE WHEN i % 97 = 0 THEN NULL ELSE i % 20000 END, 'a', 't' || i FROM "
       "range(30000) r(i)",
       "SELECT CASE WHEN i % 89 = 0 THEN NULL ELSE (i * 3) % 25000 END, 'a', 's' || i FROM "
       "range(30000) r(i)"},
  };
  // A plain equality join, so a NULL in either key part never matches.
  const std::string cond = "t.k1 = s.k1 AND t.k2 = s.k2";
  for (const Case& c : cases) {
    Run("CREATE OR REPLACE TABLE kt (k1 INTEGER, k2 VARCHAR, v VARCHAR);"
        "INSERT INTO kt " +
        c.target_rows +
        ";"
        "CREATE OR REPLACE TABLE ks (k1 INTEGER, k2 VARCHAR, v VARCHAR);"
        "INSERT INTO ks " +
        c.staging_rows);
    const std::vector<std::string> expected = Rows(
        "SELECT (SELECT count(*) FROM ks s WHERE NOT EXISTS (SELECT 1 FROM kt t WHERE " + cond +
        ")) AS ins, (SELECT count(*) FROM ks s WHERE EXISTS (SELECT 1 FROM kt t WHERE " + cond +
        ")) AS upd, (SELECT count(*) FROM kt t WHERE NOT EXISTS (SELECT 1 FROM ks s WHERE " + cond +
        ")) AS del, (SELECT count(*) FROM kt) AS before");
    // "K2" in upper case checks that key names match columns regardless of case.
    const MergeCounts counts = store.SnapshotMerge("kt", "ks", {"k1", "K2"});
    // before is rebuilt as rows after the merge plus del minus ins. In the first case the target
    // has keys 1 and 2 and the staging table 1, 1 and 3: ins 1, upd 2, del 1, leaving 2 rows, so 2
    // + 1 - 1 = 2 rows before. One query compares all four numbers.
    EXPECT_THAT(
        Rows("SELECT " + std::to_string(counts.ins) + " AS ins, " + std::to_string(counts.upd) +
             " AS upd, " + std::to_string(counts.del) + " AS del, count(*) + " +
             std::to_string(counts.del - counts.ins) + " AS before FROM kt"),
        ElementsAre(expected.at(0)))
        << c.name;
  }
}

// A writer commits new target rows while merges run. Each such row is deleted by exactly one
// merge, the first whose MERGE sees it, so the deletes the merges report add up to the rows
// written, less those still there at the end, only when every merge counts the very state its
// MERGE works on. Counts taken at another moment than the MERGE's own miss rows or count them
// twice.
TEST_F(SnapshotMergeTest, CountsDescribeTheStateTheMergeWorksOnWhileOthersWrite) {
  // Every column is a key, so the merges only delete rows the writer appends.
  Run("CREATE TABLE busy (k INTEGER); INSERT INTO busy SELECT range FROM range(1000)");
  // The flag is atomic because the writer thread reads it while this thread sets it.
  std::atomic<bool> writing{true};
  // written is read only after join, so it needs no atomic.
  int64_t written = 0;
  std::thread writer([&] {
    // Keys start at 1000, above every snapshot key 0..999, so each written row is a row that some
    // merge must delete.
    for (int64_t k = 1000; writing; ++k) {
      Run("INSERT INTO busy VALUES (" + std::to_string(k) + ")");
      ++written;
    }
  });
  int64_t deleted = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    // The staging table is created again in each round because every successful merge drops it.
    Run("CREATE TABLE busy_stg AS SELECT range AS k FROM range(1000)");
    const MergeCounts counts = store.SnapshotMerge("busy", "busy_stg", {"k"});
    EXPECT_EQ(counts.ins, 0);
    // The snapshot keys 0..999 are always present in the target, so all 1000 staged rows match
    // every time.
    EXPECT_EQ(counts.upd, 1000);
    deleted += counts.del;
  }
  writing = false;
  writer.join();
  ASSERT_GT(written, 0);
  // The rows still present at or above 1000, plus all reported deletes, must equal the number of
  // rows written.
  EXPECT_THAT(
      Rows("SELECT count(*) + " + std::to_string(deleted) + " AS n FROM busy WHERE k >= 1000"),
      ElementsAre("{\"n\":" + std::to_string(written) + "}"));
}

TEST_F(SnapshotMergeTest, QualifiedNamesAndColumnsThatNeedQuotingWork) {
  // The reserved word select and a name containing a space both need quoting in generated SQL.
  Run("CREATE SCHEMA sap; CREATE TABLE sap.\"Mat Tab\" (\"select\" INTEGER, \"a b\" VARCHAR);"
      "INSERT INTO sap.\"Mat Tab\" VALUES (1, 'x'), (2, 'y');"
      "CREATE TABLE sap.stg2 (\"select\" INTEGER, \"a b\" VARCHAR);"
      "INSERT INTO sap.stg2 VALUES (2, 'z');");
  // The target is named as catalog.schema.table with one quoted part, and the key "SELECT" matches
  // the column select regardless of case.
  const MergeCounts counts = store.SnapshotMerge("memory.sap.\"Mat Tab\"", "sap.stg2", {"SELECT"});
  EXPECT_EQ(counts.upd, 1);
  EXPECT_EQ(counts.del, 1);
  EXPECT_THAT(Rows("SELECT * FROM sap.\"Mat Tab\""), ElementsAre(R"({"select":2,"a b":"z"})"));
}

TEST_F(SnapshotMergeTest, FailureInsideTheTransactionLeavesTargetAndStagingAsTheyWere) {
  struct Case {
    std::string name;
    std::string setup;
    std::string staging;
  };
  const std::vector<Case> cases = {
      // The MERGE itself fails: the staging table lacks a target column.
      {"merge fails", "CREATE TABLE narrow AS SELECT mandt, matnr FROM stg", "narrow"},
      // The MERGE succeeds, then the DROP TABLE fails on a view: the merge is rolled back.
      {"drop fails", "CREATE VIEW stg_view AS SELECT * FROM stg", "stg_view"},
  };
  const std::vector<std::string> before = Target();
  for (const Case& c : cases) {
    Run(c.setup);
    // Both cases fail with the execute prefix, and afterwards the target is unchanged and the
    // staging relation still exists (its count query returns a row).
    EXPECT_THAT(ErrorOf([&] {
                  store.SnapshotMerge("tgt", c.staging, {"mandt", "matnr"});
                }),
                StartsWith("DuckDB execute failed: "))
        << c.name;
    EXPECT_EQ(Target(), before) << c.name;
    EXPECT_EQ(Rows("SELECT count(*) FROM " + c.staging).size(), 1u) << c.name;
  }
}

TEST_F(SnapshotMergeTest, BadInputFailsBeforeAnythingChanges) {
  struct Case {
    std::string target;
    std::string staging;
    std::vector<std::string> keys;
    std::string error_start;
  };
  // A missing target fails at describe. A missing staging table, an empty key list or an unknown
  // key fails at the count. Names carrying extra SQL, or having more than three dotted parts, are
  // refused as invalid table names.
  const std::vector<Case> cases = {
      {"missing", "stg", {"mandt"}, "DuckDB describe failed: "},
      {"tgt", "missing", {"mandt"}, "DuckDB snapshot count failed: "},
      {"tgt", "stg", {}, "DuckDB snapshot count failed: "},
      {"tgt", "stg", {"nokey"}, "DuckDB snapshot count failed: "},
      {"tgt; DROP TABLE stg", "stg", {"mandt"}, "invalid table name: tgt; DROP TABLE stg"},
      {"tgt", "stg WHERE 1=0", {"mandt"}, "invalid table name: stg WHERE 1=0"},
      {"a.b.c.d", "stg", {"mandt"}, "invalid table name: a.b.c.d"},
  };
  const std::vector<std::string> before = Target();
  for (const Case& c : cases) {
    EXPECT_THAT(ErrorOf([&] { store.SnapshotMerge(c.target, c.staging, c.keys); }),
                StartsWith(c.error_start))
        << c.target << " / " << c.staging;
    EXPECT_EQ(Target(), before);
    // The staging table survives every failure, because it is dropped only inside a merge that
    // succeeds.
    EXPECT_TRUE(TableExists("stg"));
  }
}

TEST_F(SnapshotMergeTest, KeyNamesCannotCarrySql) {
  // The key text is treated as a column name rather than spliced in as a condition, so the count
  // fails and the target keeps all three rows.
  const std::string error =
      ErrorOf([&] { store.SnapshotMerge("tgt", "stg", {"mandt = s.mandt OR 1=1 --"}); });
  EXPECT_THAT(error, HasSubstr("DuckDB snapshot count failed: "));
  EXPECT_EQ(Target().size(), 3u);
}

}  // namespace
}  // namespace kavo_nox
