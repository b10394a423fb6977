/*
 * Exercises the store's CDC registration table _kavo_nox_cdc through RegisterCdc, GetCdc,
 * SetCdcStatus and CdcApply, using the ReplicationTest fixture's Run, Rows and ErrorOf helpers to
 * plant rows and inspect them directly. Registering a target again overwrites its row, status
 * moves follow a fixed state machine that stamps times on SEEDED and ACTIVE, and a stress test
 * runs registrations, status moves and applies on separate threads at once. That test checks that
 * no thread sees an error and that the final row counts and apply position match what the threads
 * did.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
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
    // Returns one JSON object per matching row, with the two timestamps reduced to booleans.
    return Rows(
        "SELECT status, seeded_ts IS NOT NULL AS seeded, last_run_ts IS NOT NULL AS ran "
        "FROM _kavo_nox_cdc WHERE target = '" +
        target + "'");
  }
};

TEST_F(CdcRegistrationTest, UnknownTargetReadsAsNotFoundWithEmptyFields) {
  // GetCdc on a missing target does not throw; it returns found as false, every text field empty
  // and position 0.
  const CdcRegistration registration = store.GetCdc("nothing");
  EXPECT_FALSE(registration.found);
  EXPECT_EQ(registration.target + registration.source + registration.keys + registration.platform +
                registration.mode + registration.log_table + registration.status,
            "");
  EXPECT_EQ(registration.position, 0);
}

TEST_F(CdcRegistrationTest, RegisterFillsDefaultsAndReadsBack) {
  // Empty platform and mode fall back to HANA and DELETE_ONLY, while the empty log table is kept;
  // a new row starts PROVISIONED at position 0 with provisioned_ts set.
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
  // log_table is stored as the empty text, not as NULL.
  EXPECT_THAT(Rows("SELECT log_table = '' AS empty_text, provisioned_ts IS NOT NULL AS stamped "
                   "FROM _kavo_nox_cdc"),
              ElementsAre(R"({"empty_text":true,"stamped":true})"));
}

TEST_F(CdcRegistrationTest, RegisteringAgainResetsStatusPositionAndErrorButKeepsTimestamps) {
  store.RegisterCdc("tgt", "MARA", "MATNR", "HANA", "FULL_IUD", "LOG1");
  // Plants a mid-run state so the registration below has something to reset.
  Run("UPDATE _kavo_nox_cdc SET status='ACTIVE', position=42, error='boom', seeded_ts=now(), "
      "last_run_ts=now()");
  // A repeat registration overwrites source, keys, platform, mode and log table, resets status to
  // PROVISIONED and position to 0 and clears error, while seeded_ts and last_run_ts survive. The
  // platform is stored as given, ORACLE, not as the dialect name.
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
  // Inserted by hand to show that GetCdc reads NULL text as empty and a NULL position as 0.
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
  // Lower-case "active" shows that statuses match exactly: every move into or out of it fails,
  // except staying on it, which is a same-status no-op.
  const std::vector<std::string> states = {"PROVISIONED", "SEEDED", "ACTIVE", "DISABLED", "active"};
  // from -> the moves that change the status; same-status moves other than ACTIVE are no-ops.
  const std::vector<std::pair<std::string, std::string>> legal = {
      {"PROVISIONED", "SEEDED"},  {"PROVISIONED", "DISABLED"}, {"SEEDED", "ACTIVE"},
      {"SEEDED", "DISABLED"},     {"ACTIVE", "ACTIVE"},        {"ACTIVE", "DISABLED"},
      {"DISABLED", "PROVISIONED"}};
  // All 25 pairs of the five states are tried, each on a freshly re-registered row whose status is
  // then forced to from.
  for (const std::string& from : states) {
    for (const std::string& to : states) {
      store.RegisterCdc("tgt", "MARA", "MATNR", "", "", "");
      Run("UPDATE _kavo_nox_cdc SET status='" + from + "'");
      const bool is_legal =
          std::find(legal.begin(), legal.end(), std::make_pair(from, to)) != legal.end();
      // ACTIVE to ACTIVE is in the legal list rather than a no-op because it writes: it stamps
      // last_run_ts again, as the next test shows.
      const bool no_op = from == to && to != "ACTIVE";
      const std::string error = ErrorOf([&] { store.SetCdcStatus("tgt", to); });
      if (is_legal || no_op) {
        EXPECT_EQ(error, "no error") << from << " -> " << to;
        EXPECT_EQ(store.GetCdc("tgt").status, to) << from << " -> " << to;
      } else {
        // An illegal move throws with both statuses and the target in the message and leaves the
        // stored status unchanged.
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
  // The ACTIVE move sets last_run_ts, and seeded_ts stays set from the SEEDED move.
  store.SetCdcStatus("tgt", "ACTIVE");
  EXPECT_THAT(StatusRow("tgt"), ElementsAre(R"({"status":"ACTIVE","seeded":true,"ran":true})"));
  // Clearing last_run_ts before a repeat ACTIVE move shows that the repeat move stamps it again.
  Run("UPDATE _kavo_nox_cdc SET last_run_ts = NULL");
  store.SetCdcStatus("tgt", "ACTIVE");
  EXPECT_THAT(StatusRow("tgt"), ElementsAre(R"({"status":"ACTIVE","seeded":true,"ran":true})"));
}

TEST_F(CdcRegistrationTest, MovingToTheCurrentStatusOtherThanActiveWritesNothing) {
  store.RegisterCdc("tgt", "MARA", "MATNR", "", "", "");
  // seeded_ts is cleared so that any write by the same-status move would show up as seeded true.
  Run("UPDATE _kavo_nox_cdc SET status='SEEDED', seeded_ts=NULL");
  store.SetCdcStatus("tgt", "SEEDED");
  EXPECT_THAT(StatusRow("tgt"), ElementsAre(R"({"status":"SEEDED","seeded":false,"ran":false})"));
}

TEST_F(CdcRegistrationTest, MovingAnUnregisteredTargetFails) {
  EXPECT_EQ(ErrorOf([&] { store.SetCdcStatus("ghost", "SEEDED"); }),
            "CDC: no registration for ghost");
}

TEST_F(CdcRegistrationTest, TargetNamesWithQuotesAreStoredAndFoundAsGiven) {
  // Single quotes in target and source round-trip and still match exactly one row.
  store.RegisterCdc("o'hara", "SRC'X", "K", "", "", "");
  store.SetCdcStatus("o'hara", "SEEDED");
  const CdcRegistration registration = store.GetCdc("o'hara");
  EXPECT_EQ(registration.source, "SRC'X");
  EXPECT_EQ(registration.status, "SEEDED");
  EXPECT_EQ(Rows("SELECT * FROM _kavo_nox_cdc").size(), 1u);
}

// Registrations per thread in the concurrent test below; KAVO_CDC_STRESS_ROUNDS asks for a
// longer run.
int StressRounds() {
  // A value that is not a positive number falls back to 60, because atoi gives 0 or less for it.
  const char* rounds = std::getenv("KAVO_CDC_STRESS_ROUNDS");
  return rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 60;
}

// The first line of a message: DuckDB appends a stack trace to its internal errors.
std::string FirstLine(const std::string& message) { return message.substr(0, message.find('\n')); }

// New registrations append rows to the registration table while status moves and applies
// update other rows of it on further connections. DuckDB 1.4.4 fails an UPDATE that runs while
// rows are appended to the part of a table it updates ("INTERNAL Error: Unaligned fetch in
// validity and main column data for update") and from then on refuses the whole database.
TEST_F(CdcRegistrationTest, ConcurrentRegistrationsStatusMovesAndAppliesAllSucceed) {
  constexpr int kRegistrars = 3;
  constexpr int kMovers = 4;
  const int rounds = StressRounds();
  // The four targets are SEEDED up front so that each mover's repeated ACTIVE moves are legal from
  // the first one on.
  for (int m = 0; m < kMovers; ++m) {
    const std::string target = "moved_" + std::to_string(m);
    store.RegisterCdc(target, "S.T", "ID", "", "", "");
    store.SetCdcStatus(target, "SEEDED");
  }
  Run("CREATE TABLE applied (id INTEGER, name VARCHAR)");
  // The final tally counts this registration among the ACTIVE rows, together with the four moved
  // targets.
  store.RegisterCdc("applied", "S.T", "ID", "", "", "");

  std::atomic<int> registrars_running{kRegistrars};
  // One error slot per thread: registrars 0 to 2, movers 3 to 6, the applier 7. note keeps the
  // first line of a failure and returns false from then on, which stops that thread's loop.
  std::vector<std::string> errors(kRegistrars + kMovers + 1);
  auto note = [&](int thread, const std::string& error) {
    if (error != "no error") errors[thread] = FirstLine(error);
    return errors[thread].empty();
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < kRegistrars; ++r) {
    threads.emplace_back([&, r] {
      for (int round = 0; round < rounds; ++round) {
        const std::string target = "registered_" + std::to_string(r) + "_" + std::to_string(round);
        if (!note(r, ErrorOf([&] {
                    store.RegisterCdc(target, "S.T", "ID", "", "", "");
                    store.SetCdcStatus(target, "SEEDED");
                  }))) {
          break;
        }
      }
      // Movers and the applier loop only while a registrar still runs, so the last of these
      // decrements is what ends them.
      --registrars_running;
    });
  }
  for (int m = 0; m < kMovers; ++m) {
    threads.emplace_back([&, m] {
      const std::string target = "moved_" + std::to_string(m);
      // The empty body is intended: each pass is one ACTIVE-to-ACTIVE move that updates the
      // mover's row while registrars append new rows.
      while (registrars_running > 0 &&
             note(kRegistrars + m, ErrorOf([&] { store.SetCdcStatus(target, "ACTIVE"); }))) {
      }
    });
  }
  int applied = 0;
  threads.emplace_back([&] {
    while (registrars_running > 0 && note(kRegistrars + kMovers, ErrorOf([&] {
                                            // _seq is applied + 1 on each pass, so after n
                                            // successful applies the registration's position
                                            // should equal n, which the last check reads.
                                            Run("CREATE TABLE staging AS SELECT 'U' AS _op, " +
                                                std::to_string(applied + 1) +
                                                " AS _seq, '1' AS id, 'v' AS name");
                                            store.CdcApply("applied", "staging", {"ID"});
                                          }))) {
      ++applied;
    }
  });
  for (std::thread& thread : threads) thread.join();

  for (const std::string& error : errors) EXPECT_EQ(error, "");
  // At the default of 60 rounds this expects 5 ACTIVE rows and 3 × 60 = 180 SEEDED rows, and no
  // row left in any other status.
  EXPECT_THAT(
      Rows("SELECT status, count(*) AS n FROM _kavo_nox_cdc GROUP BY status ORDER BY "
           "status"),
      ElementsAre(R"({"status":"ACTIVE","n":)" + std::to_string(kMovers + 1) + "}",
                  R"({"status":"SEEDED","n":)" + std::to_string(kRegistrars * rounds) + "}"));
  EXPECT_EQ(store.GetCdc("applied").position, applied);
}

}  // namespace
}  // namespace kavo_nox
