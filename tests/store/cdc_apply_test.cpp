/*
 * Tests the change apply that moves a staging table of text columns plus _seq and _op into a
 * registered target table in DuckDB, through the replication fixture's store. The apply keeps the
 * latest change per key by numeric _seq, accepts operations in either case and converts text to
 * the target's types. Its counts must match the rows it actually changed, even while another
 * thread writes. A successful non-empty batch advances the registration and drops the staging
 * table. A failing batch or a bad call leaves target, registration and staging as they were. The
 * second fixture checks keyed targets, where upserts happen in place only when a constraint
 * matches the keys exactly.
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

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class CdcApplyTest : public ReplicationTest {
 protected:
  void SetUp() override {
    // Three rows with matnr 1 to 3 under client '100'; later checks such as Target().size() of 3
    // rely on this set.
    Run("CREATE TABLE tgt (mandt VARCHAR, matnr INTEGER, budat DATE, uzeit TIME, ts TIMESTAMP, "
        "amount DECIMAL(10,2), descr VARCHAR);"
        "INSERT INTO tgt VALUES ('100', 1, DATE '2020-01-01', NULL, NULL, 1.00, 'one'),"
        "('100', 2, DATE '2020-01-02', NULL, NULL, 2.00, 'two'),"
        "('100', 3, DATE '2020-01-03', NULL, NULL, 3.00, 'three');");
    // Registers MANDT,MATNR as the keys. The registration starts PROVISIONED at position 0 with no
    // last run, as BadCallsFailBeforeAnythingChanges confirms.
    store.RegisterCdc("tgt", "MARA", "MANDT,MATNR", "", "", "ZCDC_MARA_LOG");
  }

  // A staging table as the ABAP side loads it: every column text, _SEQ and _OP upper-case.
  void Stage(const std::string& values) {
    // Both fixtures use the name stg, so a test that stages twice must drop it in between; CREATE
    // TABLE fails on an existing table.
    Run("CREATE TABLE stg (MANDT VARCHAR, MATNR VARCHAR, BUDAT VARCHAR, UZEIT VARCHAR, "
        "TS VARCHAR, AMOUNT VARCHAR, DESCR VARCHAR, _SEQ VARCHAR, _OP VARCHAR);"
        "INSERT INTO stg VALUES " +
        values);
  }

  // Rows returns each row as a JSON object string, so the comparisons also check types: numbers
  // are unquoted, while dates and text are quoted.
  std::vector<std::string> Target() { return Rows("SELECT * FROM tgt ORDER BY matnr"); }
  std::vector<std::string> Registration() {
    // ran becomes true once last_run_ts is set, which in these tests happens only after a
    // successful apply of a non-empty batch.
    return Rows("SELECT status, position, last_run_ts IS NOT NULL AS ran FROM _kavo_nox_cdc");
  }
};

TEST_F(CdcApplyTest, KeepsTheLatestChangePerKeyAndAdvancesTheRegistration) {
  // Starting from DISABLED shows that the apply sets the status to ACTIVE itself.
  Run("UPDATE _kavo_nox_cdc SET status='DISABLED'");
  Stage(
      // key 1: insert, update, delete: only the delete counts, and its values are never read
      "('100','1',NULL,NULL,NULL,NULL,'x','1','I'),('100','1',NULL,NULL,NULL,NULL,'y','2','u'),"
      "('100','1','garbage',NULL,NULL,'not a number',NULL,'3','d'),"
      // key 2: delete, then update: the update wins; an unparsable date becomes NULL
      "('100','2',NULL,NULL,NULL,NULL,NULL,'4','D'),"
      "('100','2','garbage',NULL,NULL,'22.5','TWO','5','U'),"
      // key 3: sequence numbers 9 and 10 as text: 10 is the later one
      "('100','3',NULL,NULL,NULL,NULL,'nine','9','U'),"
      "('100','3','20240229','120000',NULL,'3.3','ten','10','U'),"
      // key 4: new, with every conversion
      "('100','4','20240131','235959','20240131235959','12.50','four','6','i'),"
      // key 5: inserted and deleted within the batch: not in the target, not counted
      "('100','5',NULL,NULL,NULL,NULL,'five','7','I'),('100','5',NULL,NULL,NULL,NULL,NULL,'8','D'"
      ")");
  // The keys are given upper-case while the target's columns are lower-case, so key matching
  // ignores case.
  const CdcApplyResult result = store.CdcApply("tgt", "stg", {"MANDT", "MATNR"});
  EXPECT_TRUE(result.applied);
  // ins 1 is key 4. upd 2 is keys 2 and 3, which exist in the target. del 1 is key 1. Key 5 is
  // absent from the target, so its final delete removes nothing and is not counted.
  EXPECT_EQ(result.ins, 1);
  EXPECT_EQ(result.upd, 2);
  EXPECT_EQ(result.del, 1);
  // position is the highest _seq, 10, compared as a number; as text, '9' would sort after '10'.
  EXPECT_EQ(result.position, 10);
  // Key 2's budat was set in the target and comes out NULL: an update replaces the whole row with
  // the staged values and does not merge them.
  EXPECT_THAT(
      Target(),
      ElementsAre(
          R"({"mandt":"100","matnr":2,"budat":null,"uzeit":null,"ts":null,"amount":22.50,"descr":"TWO"})",
          R"({"mandt":"100","matnr":3,"budat":"2024-02-29","uzeit":"12:00:00","ts":null,"amount":3.30,"descr":"ten"})",
          R"({"mandt":"100","matnr":4,"budat":"2024-01-31","uzeit":"23:59:59","ts":"2024-01-31 23:59:59","amount":12.50,"descr":"four"})"));
  EXPECT_THAT(Registration(), ElementsAre(R"({"status":"ACTIVE","position":10,"ran":true})"));
  // A successful apply drops the staging table.
  EXPECT_FALSE(TableExists("stg"));
}

TEST_F(CdcApplyTest, StagingWithOnlyKeysInsertsOnlyKeyColumns) {
  // Lower-case staging names and a BIGINT _seq are accepted alongside the upper-case all-text
  // form.
  Run("CREATE TABLE keys_stg (mandt VARCHAR, matnr VARCHAR, \"_seq\" BIGINT, \"_op\" VARCHAR);"
      "INSERT INTO keys_stg VALUES ('100', '9', 1, 'I'), ('100', '3', 2, 'D')");
  const CdcApplyResult result = store.CdcApply("tgt", "keys_stg", {"mandt", "matnr"});
  EXPECT_EQ(result.ins, 1);
  EXPECT_EQ(result.del, 1);
  EXPECT_EQ(result.position, 2);
  // Key 3 is deleted and key 9 is inserted, with NULL in every column the staging table lacks,
  // since this target has no defaults.
  EXPECT_THAT(
      Rows("SELECT * FROM tgt WHERE matnr >= 3 ORDER BY matnr"),
      ElementsAre(
          R"({"mandt":"100","matnr":9,"budat":null,"uzeit":null,"ts":null,"amount":null,"descr":null})"));
}

TEST_F(CdcApplyTest, TargetColumnsNamedLikeTheApplysOwnColumnsAreAppliedLikeAnyOther) {
  // Both tables have columns named with the kavo_nox_ prefix; the apply must copy them like any
  // other column.
  Run("CREATE TABLE flags (id INTEGER, kavo_nox_upsert VARCHAR, kavo_nox_present INTEGER);"
      "INSERT INTO flags VALUES (1, 'old', 1), (2, 'gone', 2);"
      "CREATE TABLE flags_stg (id VARCHAR, kavo_nox_upsert VARCHAR, kavo_nox_present VARCHAR, "
      "_seq BIGINT, _op VARCHAR);"
      "INSERT INTO flags_stg VALUES ('1', 'new', '10', 1, 'U'), ('2', NULL, NULL, 2, 'D'), "
      "('3', 'three', '30', 3, 'I')");
  store.RegisterCdc("flags", "S.T", "ID", "", "", "");
  const CdcApplyResult result = store.CdcApply("flags", "flags_stg", {"ID"});
  EXPECT_EQ(result.ins, 1);
  EXPECT_EQ(result.upd, 1);
  EXPECT_EQ(result.del, 1);
  // id 2 is gone, and id 1 now carries '10' converted into the INTEGER column.
  EXPECT_THAT(Rows("SELECT * FROM flags ORDER BY id"),
              ElementsAre(R"({"id":1,"kavo_nox_upsert":"new","kavo_nox_present":10})",
                          R"({"id":3,"kavo_nox_upsert":"three","kavo_nox_present":30})"));
}

TEST_F(CdcApplyTest, AKeyNamedTwiceCountsOnce) {
  Run("CREATE TABLE keys_stg (mandt VARCHAR, matnr VARCHAR, \"_seq\" BIGINT, \"_op\" VARCHAR);"
      "INSERT INTO keys_stg VALUES ('100', '2', 1, 'U'), ('100', '9', 2, 'I')");
  // MATNR and matnr name the same column; listing it twice must neither double the upd count nor
  // duplicate the match.
  const CdcApplyResult result = store.CdcApply("tgt", "keys_stg", {"mandt", "MATNR", "matnr"});
  EXPECT_EQ(result.ins, 1);
  EXPECT_EQ(result.upd, 1);
  // Key 2 is updated in place of its old row and key 9 is added, leaving four rows.
  EXPECT_THAT(Rows("SELECT matnr FROM tgt ORDER BY matnr"),
              ElementsAre(R"({"matnr":1})", R"({"matnr":2})", R"({"matnr":3})", R"({"matnr":9})"));
}

// A writer commits target rows while batches that delete every key it may write are applied.
// Each row is deleted by exactly one apply, the first that sees it, so the deletes the applies
// report add up to the rows written, less those still there at the end, only when every apply
// counts the very state its statements change.
TEST_F(CdcApplyTest, CountsDescribeTheStateTheApplyChangesWhileOthersWrite) {
  constexpr int kKeys = 5000;
  Run("CREATE TABLE busy (id INTEGER)");
  store.RegisterCdc("busy", "S.T", "ID", "", "", "");
  std::atomic<bool> writing{true};
  int64_t written = 0;
  // The writer inserts one row per statement on its own thread. written is read only after join,
  // so it needs no atomic.
  std::thread writer([&] {
    // The loop stops at kKeys or when the main thread clears writing, whichever comes first.
    for (int id = 0; writing && id < kKeys; ++id) {
      Run("INSERT INTO busy VALUES (" + std::to_string(id) + ")");
      ++written;
    }
  });
  int64_t deleted = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    // Rebuilt each round because a successful apply drops it. It stages every key the writer may
    // insert, each as a delete.
    Run("CREATE TABLE busy_stg AS SELECT range::VARCHAR AS id, range AS _seq, 'D' AS _op FROM "
        "range(" +
        std::to_string(kKeys) + ")");
    const CdcApplyResult result = store.CdcApply("busy", "busy_stg", {"ID"});
    // Every staged operation is D, so no insert or update may be counted.
    EXPECT_EQ(result.ins + result.upd, 0);
    deleted += result.del;
  }
  writing = false;
  writer.join();
  ASSERT_GT(written, 0);
  // Rows left in busy plus the rows reported deleted must equal the rows written. A count taken
  // from any state other than the one the apply changed would break this sum.
  EXPECT_THAT(Rows("SELECT count(*) + " + std::to_string(deleted) + " AS n FROM busy"),
              ElementsAre("{\"n\":" + std::to_string(written) + "}"));
}

TEST_F(CdcApplyTest, DateKeysAndQualifiedNamesMatchTheTargetsTypedRows) {
  // Both tables are schema-qualified. BUDAT text such as '20240301' must be converted to DATE
  // before it can match the target's key.
  Run("CREATE SCHEMA fi; CREATE TABLE fi.bkpf (budat DATE, belnr VARCHAR, amount DOUBLE);"
      "INSERT INTO fi.bkpf VALUES (DATE '2024-03-01', '0001', 1), (DATE '2024-03-02', '0001', 2);"
      "CREATE TABLE fi.changes (BUDAT VARCHAR, BELNR VARCHAR, AMOUNT VARCHAR, _SEQ BIGINT, "
      "_OP VARCHAR);"
      "INSERT INTO fi.changes VALUES ('20240301', '0001', NULL, 11, 'D'), "
      "('20240302', '0001', '2.5', 12, 'U'), ('20240303', '0001', '3', 13, 'I')");
  store.RegisterCdc("fi.bkpf", "BKPF", "BUDAT,BELNR", "", "", "");
  const CdcApplyResult result = store.CdcApply("fi.bkpf", "fi.changes", {"BUDAT", "BELNR"});
  EXPECT_EQ(result.del, 1);
  EXPECT_EQ(result.upd, 1);
  EXPECT_EQ(result.ins, 1);
  // position 13 is the highest _seq. 2024-03-01 is deleted, 2024-03-02 is updated to 2.5, and
  // 2024-03-03 is inserted with '3' read as DOUBLE 3.0.
  EXPECT_EQ(result.position, 13);
  EXPECT_THAT(Rows("SELECT * FROM fi.bkpf ORDER BY budat"),
              ElementsAre(R"({"budat":"2024-03-02","belnr":"0001","amount":2.5})",
                          R"({"budat":"2024-03-03","belnr":"0001","amount":3.0})"));
}

TEST_F(CdcApplyTest, EmptyBatchDropsTheStagingTableAndChangesNothingElse) {
  // A non-zero position shows that an empty apply reports the stored position rather than zero.
  Run("UPDATE _kavo_nox_cdc SET position=7");
  Stage("('100','1',NULL,NULL,NULL,NULL,NULL,'1','D')");
  // Leaves the staging table with its columns but no rows.
  Run("DELETE FROM stg");
  const CdcApplyResult result = store.CdcApply("tgt", "stg", {"mandt", "matnr"});
  EXPECT_FALSE(result.applied);
  EXPECT_EQ(result.ins + result.upd + result.del, 0);
  EXPECT_EQ(result.position, 7);
  // Status, position and last run stay as they were; only the staging table is dropped.
  EXPECT_THAT(Registration(), ElementsAre(R"({"status":"PROVISIONED","position":7,"ran":false})"));
  EXPECT_EQ(Target().size(), 3u);
  EXPECT_FALSE(TableExists("stg"));
}

TEST_F(CdcApplyTest, FailedBatchLeavesTargetRegistrationAndStagingAsTheyWere) {
  struct Case {
    std::string name;
    std::string values;
    std::string error_start;
  };
  // For a bad _op, the message counts every offending row and names the one with the lowest _seq:
  // 'ins' at 3 before 'X' at 9, and NULL at 10 before 'X' at 12. Lower-case 'u' is valid and is
  // not counted.
  const std::vector<Case> cases = {
      {"amount that does not convert",
       "('100','1',NULL,NULL,NULL,NULL,NULL,'1','D'),('100','4',NULL,NULL,NULL,'abc',NULL,'2','I')",
       "DuckDB execute failed: "},
      {"every row without _seq", "('100','1',NULL,NULL,NULL,NULL,NULL,NULL,'D')",
       "CDC: 1 of 1 staging rows in stg have no _seq"},
      {"one row without _seq",
       "('100','1',NULL,NULL,NULL,NULL,NULL,'5','D'),('100','2',NULL,NULL,NULL,NULL,NULL,NULL,'D')",
       "CDC: 1 of 2 staging rows in stg have no _seq"},
      {"_seq that is not a number", "('100','1',NULL,NULL,NULL,NULL,NULL,'x1','D')",
       "CDC: staging read failed: "},
      {"operations other than I, U and D",
       "('100','1',NULL,NULL,NULL,NULL,NULL,'5','D'),('100','2',NULL,NULL,NULL,NULL,NULL,'9','X'),"
       "('100','4',NULL,NULL,NULL,NULL,'four','3','ins'),('100','2',NULL,NULL,NULL,NULL,NULL,'4','"
       "u')",
       "CDC: 2 of 4 staging rows in stg have an _op other than I, U or D, the first at _seq 3 "
       "('ins'); the batch was not applied"},
      {"operation NULL",
       "('100','1',NULL,NULL,NULL,NULL,NULL,'12','D'),('100','4',NULL,NULL,NULL,NULL,NULL,'10',"
       "NULL)",
       "CDC: 1 of 2 staging rows in stg have an _op other than I, U or D, the first at _seq 10 "
       "(NULL); the batch was not applied"},
      {"operation NULL first, then an unknown one",
       "('100','1',NULL,NULL,NULL,NULL,NULL,'12','X'),('100','4',NULL,NULL,NULL,NULL,NULL,'10',"
       "NULL)",
       "CDC: 2 of 2 staging rows in stg have an _op other than I, U or D, the first at _seq 10 "
       "(NULL); the batch was not applied"},
  };
  // Captured once, so each case must leave exactly the starting state and an earlier failure
  // cannot leak into a later case.
  const std::vector<std::string> target = Target();
  const std::vector<std::string> registration = Registration();
  for (const Case& c : cases) {
    Stage(c.values);
    EXPECT_THAT(ErrorOf([&] {
                  store.CdcApply("tgt", "stg", {"mandt", "matnr"});
                }),
                StartsWith(c.error_start))
        << c.name;
    // Even the valid delete of key 1 in the first case is rolled back with the rest of its batch.
    EXPECT_EQ(Target(), target) << c.name;
    EXPECT_EQ(Registration(), registration) << c.name;
    EXPECT_TRUE(TableExists("stg")) << c.name;
    // The staging table survives a failure, so it is dropped here before Stage recreates it.
    Run("DROP TABLE stg");
  }
}

TEST_F(CdcApplyTest, BadCallsFailBeforeAnythingChanges) {
  Stage("('100','1',NULL,NULL,NULL,NULL,NULL,'1','D')");
  Run("CREATE TABLE shapeless (a VARCHAR); INSERT INTO shapeless VALUES ('x')");
  struct Case {
    std::string target;
    std::string staging;
    std::vector<std::string> keys;
    std::string error_start;
  };
  // An unknown registration, a staging table without the expected columns or missing entirely, an
  // empty or unknown key list, and names containing ';' or '--' each fail with their own message
  // prefix.
  const std::vector<Case> cases = {
      {"ghost", "stg", {"matnr"}, "CDC: no registration for ghost"},
      {"tgt", "shapeless", {"matnr"}, "CDC: staging read failed: "},
      {"tgt", "missing", {"matnr"}, "CDC: staging read failed: "},
      {"tgt", "stg", {}, "CDC: count failed: "},
      {"tgt", "stg", {"nokey"}, "CDC: count failed: "},
      {"tgt", "stg; DROP TABLE tgt", {"matnr"}, "invalid table name: stg; DROP TABLE tgt"},
      {"tgt--", "stg", {"matnr"}, "invalid table name: tgt--"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ErrorOf([&] { store.CdcApply(c.target, c.staging, c.keys); }),
                StartsWith(c.error_start))
        << c.target << " / " << c.staging;
  }
  // After every case, the target, the staging table and the registration are still as SetUp left
  // them.
  EXPECT_EQ(Target().size(), 3u);
  EXPECT_TRUE(TableExists("stg"));
  EXPECT_THAT(Registration(), ElementsAre(R"({"status":"PROVISIONED","position":0,"ran":false})"));
}

// Targets with a primary key or unique constraint: upserts update the rows in place where the
// rows come out as deleting and inserting them anew would leave them.
class CdcApplyKeyedTest : public ReplicationTest {
 protected:
  // A target whose names are cased otherwise than the keys the apply is given, with a constant
  // default, a default from a sequence, and a column no staging table has; its three rows have
  // their defaults overwritten.
  void MakeTarget(const std::string& extra) {
    // The quoted MANDT and Matnr keep their case, which differs from the keys the tests pass. n
    // draws 1 to 3 from tgt_n for the three rows before the UPDATE sets it to 0.
    Run("CREATE SEQUENCE tgt_n; CREATE TABLE tgt (\"MANDT\" VARCHAR NOT NULL, \"Matnr\" INTEGER "
        "NOT NULL, descr VARCHAR, note VARCHAR DEFAULT 'none', n INTEGER DEFAULT nextval('tgt_n'), "
        "touched DATE" +
        extra +
        ");"
        "INSERT INTO tgt (\"MANDT\", \"Matnr\", descr) VALUES ('100', 1, 'one'), ('100', 2, "
        "'two'), ('200', 1, 'other client');"
        "UPDATE tgt SET note='edited', n=0, touched=DATE '2024-01-01'");
    store.RegisterCdc("tgt", "MARA", "MANDT,MATNR", "", "", "ZCDC_MARA_LOG");
  }

  void Stage(const std::string& values) {
    // Has no n or touched columns, so upserted rows get n from the sequence and NULL for touched,
    // which has no default.
    Run("CREATE TABLE stg (mandt VARCHAR, MATNR VARCHAR, DESCR VARCHAR, NOTE VARCHAR, _SEQ "
        "VARCHAR, _OP VARCHAR); INSERT INTO stg VALUES " +
        values);
  }

  // DuckDB's row count of the target, deleted rows included until a checkpoint reclaims them.
  std::string CountedRows() {
    // .at(0) throws when no table named tgt exists, which fails the test instead of comparing an
    // empty result.
    return Rows("SELECT estimated_size AS counted FROM duckdb_tables() WHERE table_name='tgt'")
        .at(0);
  }
};

TEST_F(CdcApplyKeyedTest, RowsCountsAndPositionAreThoseOfADeleteAndANewInsert) {
  struct Case {
    std::string name;
    std::string extra;  // appended to the target's column list
    std::string after;  // run after the target is made
    bool in_place;
  };
  // In these cases, in_place is true only when the target's single unique constraint covers
  // exactly the key columns, in any order, and there is no other index, unique constraint or
  // generated column.
  const std::vector<Case> cases = {
      {"primary key", ", PRIMARY KEY (\"MANDT\", \"Matnr\")", "", true},
      {"unique constraint in another order", ", UNIQUE (\"Matnr\", \"MANDT\")", "", true},
      {"no constraint", "", "", false},
      {"unique constraint on more columns than the keys", ", UNIQUE (\"Matnr\", \"MANDT\", descr)",
       "", false},
      {"another unique constraint", ", PRIMARY KEY (\"MANDT\", \"Matnr\"), UNIQUE (descr)", "",
       false},
      {"another index", ", PRIMARY KEY (\"MANDT\", \"Matnr\")",
       "CREATE INDEX by_descr ON tgt (descr)", false},
      {"a generated column",
       ", g INTEGER GENERATED ALWAYS AS (\"Matnr\" * 2), PRIMARY KEY (\"MANDT\", \"Matnr\")", "",
       false},
  };
  for (const Case& c : cases) {
    MakeTarget(c.extra);
    if (!c.after.empty()) Run(c.after);
    // Updates ('100','1') and ('200','1'), the latter with lower-case 'u', deletes ('100','2') and
    // inserts ('100','3'), so the counts are 1, 2 and 1 whatever the constraint.
    Stage(
        "('100','1','one new',NULL,'1','U'),('100','2',NULL,NULL,'2','D'),"
        "('100','3','three','given','3','I'),('200','1',NULL,NULL,'4','u')");
    const CdcApplyResult result = store.CdcApply("tgt", "stg", {"mandt", "MATNR"});
    EXPECT_EQ(result.ins, 1) << c.name;
    EXPECT_EQ(result.upd, 2) << c.name;
    EXPECT_EQ(result.del, 1) << c.name;
    EXPECT_EQ(result.position, 4) << c.name;
    // Each upserted row takes one new number from the sequence, as an insert does.
    EXPECT_THAT(
        Rows("SELECT \"MANDT\", \"Matnr\", descr, note, n > 0 AS numbered, touched FROM tgt "
             "ORDER BY ALL"),
        ElementsAre(
            R"({"MANDT":"100","Matnr":1,"descr":"one new","note":null,"numbered":true,"touched":null})",
            R"({"MANDT":"100","Matnr":3,"descr":"three","note":"given","numbered":true,"touched":null})",
            R"({"MANDT":"200","Matnr":1,"descr":null,"note":null,"numbered":true,"touched":null})"))
        << c.name;
    EXPECT_THAT(Rows("SELECT count(DISTINCT n) AS n FROM tgt"), ElementsAre(R"({"n":3})"))
        << c.name;
    // Three rows, one deleted, and as many inserted as the apply inserted anew.
    EXPECT_EQ(CountedRows(), c.in_place ? R"({"counted":4})" : R"({"counted":6})") << c.name;
    // Also clears the registration so that MakeTarget can register the next case's target.
    Run("DROP TABLE tgt; DROP SEQUENCE tgt_n; DELETE FROM _kavo_nox_cdc");
  }
}

TEST_F(CdcApplyKeyedTest, StagingWithoutADefaultedColumnSetsItToItsDefault) {
  MakeTarget(", PRIMARY KEY (\"MANDT\", \"Matnr\")");
  // The staging table names only the keys. The upsert must still reset descr and touched to NULL,
  // note to its 'none' default and n to the sequence's next value.
  Run("CREATE TABLE stg (MANDT VARCHAR, MATNR VARCHAR, _SEQ BIGINT, _OP VARCHAR);"
      "INSERT INTO stg VALUES ('100', '1', 1, 'U')");
  store.CdcApply("tgt", "stg", {"MANDT", "MATNR"});
  // n is 4 because the sequence gave 1 to 3 to MakeTarget's rows and the upsert takes the next
  // value.
  EXPECT_THAT(Rows("SELECT descr, note, n, touched FROM tgt WHERE \"Matnr\"=1 AND "
                   "\"MANDT\"='100'"),
              ElementsAre(R"({"descr":null,"note":"none","n":4,"touched":null})"));
}

TEST_F(CdcApplyKeyedTest, RepeatedUpdatesOfAKeyedTargetLeaveNoDeletedRowsBehind) {
  MakeTarget(", PRIMARY KEY (\"MANDT\", \"Matnr\")");
  // 200 more rows under client '300' bring the table to 203 rows.
  Run("INSERT INTO tgt (\"MANDT\", \"Matnr\") SELECT '300', i FROM range(200) r(i)");
  for (int round = 0; round < 10; ++round) {
    // _seq = round * 1000 + i, so each round's numbers lie above the previous round's and position
    // keeps rising.
    Run("CREATE TABLE stg AS SELECT '300' AS mandt, CAST(i AS VARCHAR) AS matnr, 'round " +
        std::to_string(round) + "' AS descr, " + std::to_string(round) +
        " * 1000 + i AS _seq, 'U' AS _op FROM range(200) r(i)");
    store.CdcApply("tgt", "stg", {"mandt", "matnr"});
  }
  EXPECT_THAT(Rows("SELECT count(*) AS n, min(descr) AS d FROM tgt WHERE \"MANDT\"='300'"),
              ElementsAre(R"({"n":200,"d":"round 9"})"));
  // The count is still 203 after 2000 upserts, so in-place updates leave no deleted rows counted
  // in estimated_size.
  EXPECT_EQ(CountedRows(), R"({"counted":203})");
}

TEST_F(CdcApplyKeyedTest, UpsertsWhoseConvertedKeysMeetFailAsBeforeAndChangeNothing) {
  MakeTarget(", PRIMARY KEY (\"MANDT\", \"Matnr\")");
  // '1' and '01' differ as text but both convert to Matnr 1, so two upserts land on one primary
  // key value.
  Stage("('100','1','one',NULL,'1','U'),('100','01','zero one',NULL,'2','U')");
  const std::vector<std::string> before = Rows("SELECT * FROM tgt ORDER BY ALL");
  EXPECT_THAT(ErrorOf([&] {
                store.CdcApply("tgt", "stg", {"mandt", "matnr"});
              }),
              AllOf(StartsWith("DuckDB execute failed: "),
                    HasSubstr("constraint violation: duplicate key")));
  EXPECT_EQ(Rows("SELECT * FROM tgt ORDER BY ALL"), before);
  EXPECT_TRUE(TableExists("stg"));
}

}  // namespace
}  // namespace kavo_nox
