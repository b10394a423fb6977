#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "replication_test_support.h"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;

class CdcRegistrationTest : public ReplicationTest {
 protected:
  // The registration row's columns that the status moves touch, as JSON.
  std::vector<std::string> StatusRow(const std::string& target) {
    return Rows(
        "SELECT status, seeded_ts IS NOT NULL AS seeded, last_run_ts IS NOT NULL AS ran "
        "FROM _kavo_nox_cdc WHERE target = '" +
        target + "'");
  }
};

TEST_F(CdcRegistrationTest, UnknownTargetReadsAsNotFoundWithEmptyFields) {
  const CdcRegistration registration = store.GetCdc("nothing");
  EXPECT_FALSE(registration.found);
  EXPECT_EQ(registration.target + registration.source + registration.keys + registration.platform +
                registration.mode + registration.log_table + registration.status,
            "");
  EXPECT_EQ(registration.position, 0);
}

TEST_F(CdcRegistrationTest, RegisterFillsDefaultsAndReadsBack) {
  store.RegisterCdc("tgt", "MARA", "MANDT,MATNR", "", "", "");
  const CdcRegistration registration = store.GetCdc("tgt");
  EXPECT_TRUE(registration.found);
  EXPECT_EQ(registration.target, "tgt");
  EXPECT_EQ(registration.source, "MARA");
  EXPECT_EQ(registration.keys, "MANDT,MATNR");
  EXPECT_EQ(registration.platform, "HANA");
  EXPECT_EQ(registration.mode, "DELETE_ONLY");
  EXPECT_EQ(registration.log_table, "");
  EXPECT_EQ(registration.status, "PROVISIONED");
  EXPECT_EQ(registration.position, 0);
  EXPECT_THAT(Rows("SELECT log_table = '' AS empty_text, provisioned_ts IS NOT NULL AS stamped "
                   "FROM _kavo_nox_cdc"),
              ElementsAre(R"({"empty_text":true,"stamped":true})"));
}

TEST_F(CdcRegistrationTest, RegisteringAgainResetsStatusPositionAndErrorButKeepsTimestamps) {
  store.RegisterCdc("tgt", "MARA", "MATNR", "HANA", "FULL_IUD", "LOG1");
  Run("UPDATE _kavo_nox_cdc SET status='ACTIVE', position=42, error='boom', seeded_ts=now(), "
      "last_run_ts=now()");
  store.RegisterCdc("tgt", "MARC", "WERKS", "ORACLE", "DELETE_ONLY", "LOG2");
  const CdcRegistration registration = store.GetCdc("tgt");
  EXPECT_EQ(registration.source, "MARC");
  EXPECT_EQ(registration.keys, "WERKS");
  EXPECT_EQ(registration.platform, "ORACLE");
  EXPECT_EQ(registration.mode, "DELETE_ONLY");
  EXPECT_EQ(registration.log_table, "LOG2");
  EXPECT_EQ(registration.status, "PROVISIONED");
  EXPECT_EQ(registration.position, 0);
  EXPECT_THAT(Rows("SELECT error IS NULL AS cleared, seeded_ts IS NOT NULL AS seeded, "
                   "last_run_ts IS NOT NULL AS ran FROM _kavo_nox_cdc"),
              ElementsAre(R"({"cleared":true,"seeded":true,"ran":true})"));
}

TEST_F(CdcRegistrationTest, NullColumnsReadAsEmptyTextAndPositionZero) {
  Run("INSERT INTO _kavo_nox_cdc (target, source, keys, platform, mode, status, log_table, "
      "position) VALUES ('t', 'S', 'K', NULL, NULL, NULL, NULL, NULL)");
  const CdcRegistration registration = store.GetCdc("t");
  EXPECT_TRUE(registration.found);
  EXPECT_EQ(registration.platform, "");
  EXPECT_EQ(registration.mode, "");
  EXPECT_EQ(registration.status, "");
  EXPECT_EQ(registration.log_table, "");
  EXPECT_EQ(registration.position, 0);
}

TEST_F(CdcRegistrationTest, EveryStatusMoveFollowsTheStateMachine) {
  const std::vector<std::string> states = {"PROVISIONED", "SEEDED", "ACTIVE", "DISABLED", "active"};
  // from -> the moves that change the status; same-status moves other than ACTIVE are no-ops.
  const std::vector<std::pair<std::string, std::string>> legal = {
      {"PROVISIONED", "SEEDED"},  {"PROVISIONED", "DISABLED"}, {"SEEDED", "ACTIVE"},
      {"SEEDED", "DISABLED"},     {"ACTIVE", "ACTIVE"},        {"ACTIVE", "DISABLED"},
      {"DISABLED", "PROVISIONED"}};
  for (const std::string& from : states) {
    for (const std::string& to : states) {
      store.RegisterCdc("tgt", "MARA", "MATNR", "", "", "");
      Run("UPDATE _kavo_nox_cdc SET status='" + from + "'");
      const bool is_legal =
          std::find(legal.begin(), legal.end(), std::make_pair(from, to)) != legal.end();
      const bool no_op = from == to && to != "ACTIVE";
      const std::string error = ErrorOf([&] { store.SetCdcStatus("tgt", to); });
      if (is_legal || no_op) {
        EXPECT_EQ(error, "no error") << from << " -> " << to;
        EXPECT_EQ(store.GetCdc("tgt").status, to) << from << " -> " << to;
      } else {
        EXPECT_EQ(error, "CDC: illegal transition " + from + " -> " + to + " for tgt");
        EXPECT_EQ(store.GetCdc("tgt").status, from) << from << " -> " << to;
      }
    }
  }
}

TEST_F(CdcRegistrationTest, SeededAndActiveMovesStampTheirTimes) {
  store.RegisterCdc("tgt", "MARA", "MATNR", "", "", "");
  store.SetCdcStatus("tgt", "SEEDED");
  EXPECT_THAT(StatusRow("tgt"), ElementsAre(R"({"status":"SEEDED","seeded":true,"ran":false})"));
  store.SetCdcStatus("tgt", "ACTIVE");
  EXPECT_THAT(StatusRow("tgt"), ElementsAre(R"({"status":"ACTIVE","seeded":true,"ran":true})"));
  Run("UPDATE _kavo_nox_cdc SET last_run_ts = NULL");
  store.SetCdcStatus("tgt", "ACTIVE");
  EXPECT_THAT(StatusRow("tgt"), ElementsAre(R"({"status":"ACTIVE","seeded":true,"ran":true})"));
}

TEST_F(CdcRegistrationTest, MovingToTheCurrentStatusOtherThanActiveWritesNothing) {
  store.RegisterCdc("tgt", "MARA", "MATNR", "", "", "");
  Run("UPDATE _kavo_nox_cdc SET status='SEEDED', seeded_ts=NULL");
  store.SetCdcStatus("tgt", "SEEDED");
  EXPECT_THAT(StatusRow("tgt"), ElementsAre(R"({"status":"SEEDED","seeded":false,"ran":false})"));
}

TEST_F(CdcRegistrationTest, MovingAnUnregisteredTargetFails) {
  EXPECT_EQ(ErrorOf([&] { store.SetCdcStatus("ghost", "SEEDED"); }),
            "CDC: no registration for ghost");
}

TEST_F(CdcRegistrationTest, TargetNamesWithQuotesAreStoredAndFoundAsGiven) {
  store.RegisterCdc("o'hara", "SRC'X", "K", "", "", "");
  store.SetCdcStatus("o'hara", "SEEDED");
  const CdcRegistration registration = store.GetCdc("o'hara");
  EXPECT_EQ(registration.source, "SRC'X");
  EXPECT_EQ(registration.status, "SEEDED");
  EXPECT_EQ(Rows("SELECT * FROM _kavo_nox_cdc").size(), 1u);
}

}  // namespace
}  // namespace kavo_nox
