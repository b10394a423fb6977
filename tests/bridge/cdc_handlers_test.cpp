/*
 * Tests the Z_DUCKDB_CDC_PLAN and Z_DUCKDB_CDC_APPLY handlers through HandlerTest's CallStrings,
 * whose parameters and answers are string maps. The tests check the member order of the plan JSON,
 * the registration status kept in global_store, the status moves a plan call's IV_ACTION asks for,
 * and the counts and position an apply answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/handlers.h"
#include "handler_test_support.h"

namespace kavo_nox {
namespace {

using testing_support::HandlerTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Status(const std::string& target) { return global_store->GetCdc(target).status; }

TEST_F(HandlerTest, ProvisionRegistersAndAnswersThePlanWithItsMembersInOrder) {
  const auto answer = CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"},
                                                        {"IV_SOURCE", "SAPABAP1.VBAK"},
                                                        {"IV_KEYS", "MANDT, VBELN"}});
  ASSERT_EQ(answer["EV_ERROR"], "");
  const std::string plan = answer["EV_PLAN"];
  // Each search starts where the previous member was found, so the members must appear in this
  // order. position is 0 for a fresh registration, and "MANDT, VBELN" comes back as two keys with
  // the blank dropped.
  const char* members[] = {"{\"log_table\":", ",\"seq_name\":",   ",\"op_col\":",
                           ",\"seq_col\":",   ",\"position\":0,", "\"key_cols\":[\"MANDT\",\"VBELN\"]",
                           ",\"provision_ddl\":[", ",\"teardown_ddl\":[", ",\"read_sql\":",
                           ",\"read_from\":",   ",\"prune_sql\":"};
  size_t at = 0;
  for (const char* member : members) {
    const size_t found = plan.find(member, at);
    ASSERT_NE(found, std::string::npos) << member << " in " << plan;
    at = found;
  }
  EXPECT_EQ(plan.back(), '}');
  // The answered plan must no longer contain the text %POS%.
  EXPECT_EQ(plan.find("%POS%"), std::string::npos);
  EXPECT_EQ(Status("orders"), "PROVISIONED");
}

TEST_F(HandlerTest, SeedMovesTheStatusAndAnswersNoPlan) {
  CallStrings("Z_DUCKDB_CDC_PLAN",
              {{"IV_TARGET", "orders"}, {"IV_SOURCE", "S.T"}, {"IV_KEYS", "ID"}});
  // A call with IV_ACTION and no source only moves the registered status. The later "SEED" shows
  // that the action matches in either case.
  auto answer = CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"}, {"IV_ACTION", "seed"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_PLAN"], "");
  EXPECT_EQ(Status("orders"), "SEEDED");
  // A move to the status it already has is no move at all.
  answer = CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"}, {"IV_ACTION", "SEED"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(Status("orders"), "SEEDED");
}

TEST_F(HandlerTest, IllegalMoveAnswersTheStoresErrorAndNoPlan) {
  CallStrings("Z_DUCKDB_CDC_PLAN",
              {{"IV_TARGET", "orders"}, {"IV_SOURCE", "S.T"}, {"IV_KEYS", "ID"}});
  // DISABLE moves the registration to DISABLED, from which the store refuses a move to SEEDED. The
  // handler passes the store's message through in EV_ERROR.
  CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"}, {"IV_ACTION", "DISABLE"}});
  const auto answer =
      CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"}, {"IV_ACTION", "SEED"}});
  EXPECT_THAT(answer["EV_ERROR"], StartsWith("CDC: illegal transition DISABLED -> SEEDED for orders"));
  EXPECT_EQ(answer["EV_PLAN"], "");
}

TEST_F(HandlerTest, PlanWithoutSourceOrRegistrationFails) {
  // A target that has no registration and no IV_SOURCE or IV_KEYS has nothing to plan from.
  const auto answer = CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"}});
  EXPECT_EQ(answer["EV_ERROR"], "CDC: source and keys required to plan orders");
  EXPECT_EQ(answer["EV_PLAN"], "");
}

TEST_F(HandlerTest, ProvisionAgainTakesSourceAndKeysFromTheRegistration) {
  CallStrings("Z_DUCKDB_CDC_PLAN",
              {{"IV_TARGET", "orders"}, {"IV_SOURCE", "S.T"}, {"IV_KEYS", "ID"}});
  // Once the target is registered, a call without source and keys reuses those stored by the first
  // call.
  const auto answer = CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_THAT(answer["EV_PLAN"], HasSubstr("\"position\":0,\"key_cols\":[\"ID\"]"));
}

TEST_F(HandlerTest, FullIudPlanListsTheTargetColumnsInUpperCase) {
  // In full_iud mode the plan lists the target table's columns, so the table must exist. The
  // column amount appears in the plan as AMOUNT.
  Sql("CREATE TABLE orders (id INTEGER, amount DECIMAL(10,2))");
  const auto answer = CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"},
                                                        {"IV_SOURCE", "S.T"},
                                                        {"IV_KEYS", "ID"},
                                                        {"IV_MODE", "full_iud"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_THAT(answer["EV_PLAN"], HasSubstr("AMOUNT"));
}

TEST_F(HandlerTest, FullIudTargetNameCannotCarryASecondStatement) {
  Sql("CREATE TABLE orders (id INTEGER)");
  // The target name must pass a table-name check. The count afterwards shows that orders still
  // exists and is still empty.
  const auto answer =
      CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders; DROP TABLE orders; --"},
                                        {"IV_SOURCE", "S.T"},
                                        {"IV_KEYS", "ID"},
                                        {"IV_MODE", "FULL_IUD"}});
  EXPECT_THAT(answer["EV_ERROR"], StartsWith("invalid table name"));
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM orders"), "{\"n\":0}");
}

TEST_F(HandlerTest, UnknownPlatformIsRefused) {
  const auto answer = CallStrings("Z_DUCKDB_CDC_PLAN", {{"IV_TARGET", "orders"},
                                                        {"IV_SOURCE", "S.T"},
                                                        {"IV_KEYS", "ID"},
                                                        {"IV_PLATFORM", "ORACLE"}});
  // Only that the error is non-empty is checked, not its wording.
  EXPECT_NE(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_PLAN"], "");
}

TEST_F(HandlerTest, ApplyOfAnEmptyBatchAnswersZerosAndTheRegisteredPosition) {
  Sql("CREATE TABLE orders (id INTEGER, name VARCHAR)");
  CallStrings("Z_DUCKDB_CDC_PLAN",
              {{"IV_TARGET", "orders"}, {"IV_SOURCE", "S.T"}, {"IV_KEYS", "ID"}});
  Sql("CREATE TABLE staging (_op VARCHAR, _seq BIGINT, id INTEGER, name VARCHAR)");
  // staging carries the _op and _seq columns ahead of the target's columns. With no rows, every
  // count is "0" and EV_APPLIED stays empty.
  const auto answer = CallStrings(
      "Z_DUCKDB_CDC_APPLY", {{"IV_TARGET", "orders"}, {"IV_STAGING", "staging"}, {"IV_KEYS", "id"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_INS"], "0");
  EXPECT_EQ(answer["EV_UPD"], "0");
  EXPECT_EQ(answer["EV_DEL"], "0");
  EXPECT_EQ(answer["EV_PRUNE"], "0");
  EXPECT_EQ(answer["EV_APPLIED"], "");
}

TEST_F(HandlerTest, ApplyOfABatchAdvancesThePosition) {
  Sql("CREATE TABLE orders (id INTEGER, name VARCHAR)");
  Sql("INSERT INTO orders VALUES (1, 'old'), (2, 'gone')");
  CallStrings("Z_DUCKDB_CDC_PLAN",
              {{"IV_TARGET", "orders"}, {"IV_SOURCE", "S.T"}, {"IV_KEYS", "ID"}});
  Sql("CREATE TABLE staging (_op VARCHAR, _seq BIGINT, id INTEGER, name VARCHAR)");
  // The batch holds one update, one delete and one insert at sequence numbers 5, 6 and 7. EV_PRUNE
  // answers 7, the highest _seq of the batch, EV_APPLIED is "X", and the status moves from
  // PROVISIONED to ACTIVE.
  Sql("INSERT INTO staging VALUES ('U', 5, 1, 'new'), ('D', 6, 2, NULL), ('I', 7, 3, 'three')");
  const auto answer = CallStrings(
      "Z_DUCKDB_CDC_APPLY", {{"IV_TARGET", "orders"}, {"IV_STAGING", "staging"}, {"IV_KEYS", "id"}});
  EXPECT_EQ(answer["EV_ERROR"], "");
  EXPECT_EQ(answer["EV_APPLIED"], "X");
  EXPECT_EQ(answer["EV_PRUNE"], "7");
  EXPECT_EQ(Status("orders"), "ACTIVE");
}

}  // namespace
}  // namespace kavo_nox
