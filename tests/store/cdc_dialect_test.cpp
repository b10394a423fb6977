/*
 * Checks how CDC change-capture plans are built: MakeCdcDialect picks a dialect from a platform
 * name, and HanaDialect::Plan turns a CdcPlanRequest into log-table, sequence and trigger names
 * plus the exact provisioning, teardown, read and prune SQL. Tests build requests through Request
 * and read refusals through PlanError, which turns a thrown runtime_error into its message. The
 * expected strings pin the full statement text, so any change to quoting, order or naming in the
 * dialect has to be mirrored here.
 */
#include "store/cdc_dialect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;

// Builds a request with a fixed column length of 255, which is where the NVARCHAR(255) sizes in
// the expected DDL come from; full_iud is stored as the integer 1 or 0.
CdcPlanRequest Request(const std::string& source, std::vector<std::string> keys, bool full_iud,
                       std::vector<std::string> columns = {}) {
  CdcPlanRequest request;
  request.source_table = source;
  request.key_columns = std::move(keys);
  request.columns = std::move(columns);
  request.full_iud = full_iud ? 1 : 0;
  request.column_length = 255;
  return request;
}

// Returns the message of a runtime_error thrown by Plan, or "no error" when Plan returns;
// exceptions of other types are not caught and fail the test.
std::string PlanError(const CdcDialect& dialect, const CdcPlanRequest& request) {
  try {
    dialect.Plan(request);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

TEST(CdcDialectFactory, PicksHanaForEmptyOrAnyCaseOfHanaAndAnyDbOtherwise) {
  struct Case {
    std::string platform;
    std::string expected;
  };
  // The empty platform defaults to HANA and the match ignores case, but it is otherwise exact:
  // "HANA " with a trailing space is not trimmed and falls to ANYDB, as does every other name.
  const std::vector<Case> cases = {{"", "HANA"},      {"HANA", "HANA"},    {"hana", "HANA"},
                                   {"HaNa", "HANA"},  {"ORACLE", "ANYDB"}, {"HANA ", "ANYDB"},
                                   {"ANYDB", "ANYDB"}};
  for (const Case& c : cases) {
    EXPECT_EQ(MakeCdcDialect(c.platform)->Platform(), c.expected)
        << "platform '" << c.platform << "'";
  }
}

// The ANYDB dialect is built for any non-HANA name and refuses only when a plan is asked for, with
// one fixed message.
TEST(CdcDialectFactory, AnyDbRefusesEveryPlanWithTheSameMessage) {
  EXPECT_EQ(PlanError(*MakeCdcDialect("ORACLE"), Request("MARA", {"MATNR"}, false)),
            "CDC: platform 'ANYDB' is not supported in v1 (only HANA); see ADR-0004 roadmap");
}

TEST(HanaPlan, RefusesAnEmptySourceOrAnEmptyKeyList) {
  HanaDialect hana;
  // The source is checked before the keys, and the key-list message names the source exactly as
  // given, lower case and qualifier included.
  EXPECT_EQ(PlanError(hana, Request("", {"MATNR"}, false)), "CDC: empty source table");
  EXPECT_EQ(PlanError(hana, Request("sapsr3.mara", {}, false)),
            "CDC: no key columns for sapsr3.mara");
}

TEST(HanaPlan, DeleteOnlyPlanForMaraHasTheExactStatements) {
  // A delete-only request with no column list logs just the key columns and gets one trigger,
  // suffixed _D.
  const CdcPlan plan = HanaDialect().Plan(Request("MARA", {"MANDT", "MATNR"}, false));
  EXPECT_EQ(plan.log_table, "ZCDC_MARA_LOG");
  EXPECT_EQ(plan.seq_name, "ZCDC_MARA_SEQ");
  EXPECT_EQ(plan.op_col, "_OP");
  EXPECT_EQ(plan.seq_col, "_SEQ");
  EXPECT_THAT(plan.key_cols, ElementsAre("MANDT", "MATNR"));
  EXPECT_THAT(plan.columns, ElementsAre("MANDT", "MATNR"));
  EXPECT_THAT(plan.trigger_names, ElementsAre("ZCDC_MARA_D"));
  // Provisioning runs in the order sequence, log table, triggers, because each trigger body
  // inserts into the log table and draws NEXTVAL from the sequence; the log table holds each
  // logged column as NVARCHAR of the request length, plus _OP, _SEQ and _TS.
  EXPECT_THAT(
      plan.provision_ddl,
      ElementsAre(
          R"(CREATE SEQUENCE "ZCDC_MARA_SEQ" START WITH 1 INCREMENT BY 1)",
          R"(CREATE COLUMN TABLE "ZCDC_MARA_LOG" ("MANDT" NVARCHAR(255),"MATNR" NVARCHAR(255),"_OP" NVARCHAR(1),"_SEQ" BIGINT,"_TS" TIMESTAMP))",
          R"(CREATE TRIGGER "ZCDC_MARA_D" AFTER DELETE ON "MARA" REFERENCING OLD ROW AS oldr FOR EACH ROW BEGIN INSERT INTO "ZCDC_MARA_LOG" ("MANDT","MATNR","_OP","_SEQ","_TS") VALUES (:oldr."MANDT",:oldr."MATNR",'D',"ZCDC_MARA_SEQ".NEXTVAL,CURRENT_TIMESTAMP); END)"));
  // Teardown is the reverse of provisioning: triggers, then the log table, then the sequence.
  EXPECT_THAT(plan.teardown_ddl,
              ElementsAre(R"(DROP TRIGGER "ZCDC_MARA_D")", R"(DROP TABLE "ZCDC_MARA_LOG")",
                          R"(DROP SEQUENCE "ZCDC_MARA_SEQ")"));
  // %POS% stays in the text as a placeholder; the query returns log rows whose _SEQ is above it,
  // in _SEQ order, without _TS.
  EXPECT_EQ(
      plan.read_sql,
      R"(SELECT "MANDT","MATNR","_OP","_SEQ" FROM "ZCDC_MARA_LOG" WHERE "_SEQ" > %POS% ORDER BY "_SEQ")");
  // read_from is a subquery aliased LOGREAD that also leaves out _TS and casts the BIGINT _SEQ to
  // INTEGER under the same name.
  EXPECT_EQ(
      plan.read_from,
      R"((SELECT "MANDT","MATNR","_OP",CAST("_SEQ" AS INTEGER) AS "_SEQ" FROM "ZCDC_MARA_LOG") AS LOGREAD)");
  // Pruning deletes log rows up to and including %CONF%, another placeholder left in the text.
  EXPECT_EQ(plan.prune_sql, R"(DELETE FROM "ZCDC_MARA_LOG" WHERE "_SEQ" <= %CONF%)");
}

TEST(HanaPlan, FullIudOnQualifiedSourceAddsInsertAndUpdateTriggersOnTheSourceAsGiven) {
  // A schema-qualified source is sanitized into the derived names (dot to underscore, upper case)
  // but quoted unchanged as one identifier, "sapsr3.mara", in the trigger DDL.
  const CdcPlan plan =
      HanaDialect().Plan(Request("sapsr3.mara", {"MATNR"}, true, {"MATNR", "MTART"}));
  EXPECT_EQ(plan.log_table, "ZCDC_SAPSR3_MARA_LOG");
  EXPECT_EQ(plan.seq_name, "ZCDC_SAPSR3_MARA_SEQ");
  // Triggers keep the order D, I, U in the names, in provisioning and in teardown; the insert and
  // update triggers log the NEW row, the delete trigger the OLD one.
  EXPECT_THAT(plan.trigger_names,
              ElementsAre("ZCDC_SAPSR3_MARA_D", "ZCDC_SAPSR3_MARA_I", "ZCDC_SAPSR3_MARA_U"));
  EXPECT_THAT(plan.columns, ElementsAre("MATNR", "MTART"));
  // Five statements, sequence, table and three triggers, so index 3 is the insert trigger and
  // index 4 the update trigger.
  ASSERT_EQ(plan.provision_ddl.size(), 5u);
  EXPECT_EQ(
      plan.provision_ddl[3],
      R"(CREATE TRIGGER "ZCDC_SAPSR3_MARA_I" AFTER INSERT ON "sapsr3.mara" REFERENCING NEW ROW AS newr FOR EACH ROW BEGIN INSERT INTO "ZCDC_SAPSR3_MARA_LOG" ("MATNR","MTART","_OP","_SEQ","_TS") VALUES (:newr."MATNR",:newr."MTART",'I',"ZCDC_SAPSR3_MARA_SEQ".NEXTVAL,CURRENT_TIMESTAMP); END)");
  EXPECT_EQ(
      plan.provision_ddl[4],
      R"(CREATE TRIGGER "ZCDC_SAPSR3_MARA_U" AFTER UPDATE ON "sapsr3.mara" REFERENCING NEW ROW AS newr FOR EACH ROW BEGIN INSERT INTO "ZCDC_SAPSR3_MARA_LOG" ("MATNR","MTART","_OP","_SEQ","_TS") VALUES (:newr."MATNR",:newr."MTART",'U',"ZCDC_SAPSR3_MARA_SEQ".NEXTVAL,CURRENT_TIMESTAMP); END)");
  EXPECT_THAT(
      plan.teardown_ddl,
      ElementsAre(R"(DROP TRIGGER "ZCDC_SAPSR3_MARA_D")", R"(DROP TRIGGER "ZCDC_SAPSR3_MARA_I")",
                  R"(DROP TRIGGER "ZCDC_SAPSR3_MARA_U")", R"(DROP TABLE "ZCDC_SAPSR3_MARA_LOG")",
                  R"(DROP SEQUENCE "ZCDC_SAPSR3_MARA_SEQ")"));
}

TEST(HanaPlan, LogsOnlyKeyColumnsUnlessFullIudHasAColumnList) {
  struct Case {
    bool full_iud;
    std::vector<std::string> columns;
    std::vector<std::string> logged;
    size_t triggers;
  };
  // Without full_iud a column list is ignored, so only the key MATNR is logged by one trigger;
  // with full_iud and no list the keys are logged by three triggers; with a list, the list is
  // logged. Provisioning and teardown each have the trigger count plus two statements, for the
  // sequence and the log table.
  const std::vector<Case> cases = {
      {false, {"MATNR", "MTART"}, {"MATNR"}, 1},
      {true, {}, {"MATNR"}, 3},
      {true, {"MATNR", "MTART"}, {"MATNR", "MTART"}, 3},
  };
  for (const Case& c : cases) {
    const CdcPlan plan = HanaDialect().Plan(Request("MARA", {"MATNR"}, c.full_iud, c.columns));
    EXPECT_EQ(plan.columns, c.logged);
    EXPECT_EQ(plan.trigger_names.size(), c.triggers);
    EXPECT_EQ(plan.provision_ddl.size(), c.triggers + 2);
    EXPECT_EQ(plan.teardown_ddl.size(), c.triggers + 2);
  }
}

TEST(HanaPlan, GivenNamesReplaceTheDerivedOnes) {
  CdcPlanRequest request = Request("MARA", {"MATNR"}, false);
  request.log_table = "MY_LOG";
  request.seq_name = "MY_SEQ";
  request.trigger_prefix = "MY_TRG";
  const CdcPlan plan = HanaDialect().Plan(request);
  EXPECT_EQ(plan.log_table, "MY_LOG");
  EXPECT_EQ(plan.seq_name, "MY_SEQ");
  // trigger_prefix replaces the derived prefix and still gets _D appended, giving MY_TRG_D.
  EXPECT_THAT(plan.trigger_names, ElementsAre("MY_TRG_D"));
  EXPECT_EQ(plan.provision_ddl[0], R"(CREATE SEQUENCE "MY_SEQ" START WITH 1 INCREMENT BY 1)");
}

TEST(HanaPlan, QuotesInNamesAreDoubledAndANegativeLengthKeepsItsSign) {
  // A double quote inside a name is doubled when the name is quoted, but becomes an underscore in
  // derived names: MA"RA gives ZCDC_MA_RA_LOG. The column length is printed as given, so -5
  // appears as NVARCHAR(-5).
  CdcPlanRequest request = Request("MA\"RA", {"MA\"TNR"}, false);
  request.column_length = -5;
  const CdcPlan plan = HanaDialect().Plan(request);
  EXPECT_EQ(
      plan.provision_ddl[1],
      R"(CREATE COLUMN TABLE "ZCDC_MA_RA_LOG" ("MA""TNR" NVARCHAR(-5),"_OP" NVARCHAR(1),"_SEQ" BIGINT,"_TS" TIMESTAMP))");
  EXPECT_NE(plan.provision_ddl[2].find(R"( ON "MA""RA" REFERENCING)"), std::string::npos);
}

TEST(SanitizeCdcIdentifier, UppercasesAndReplacesEveryOtherByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Letters are upper-cased and digits and underscores kept; every other byte, such as a dot, a
  // slash or each byte of a multi-byte character, becomes one underscore, and an empty input stays
  // empty.
  const std::vector<Case> cases = {
      {"sapsr3.mara", "SAPSR3_MARA"},
      {"/BIC/AZ01", "_BIC_AZ01"},
      {"T\xC3\xA4"
       "B",
       "T__B"},
      {"abc_09", "ABC_09"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeCdcIdentifier(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavo_nox
