#include "store/table_write_locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;
using Held = TableWriteLocks::Held;

// Far above the time any take here needs once it can be granted.
constexpr std::chrono::seconds kCeiling{20};

// Two tables: the locks know a table only by the address of its storage.
int storage_x = 0;
int storage_y = 0;
const LockedTable kX{&storage_x, "db.main.x"};
const LockedTable kY{&storage_y, "db.main.y"};

// Waits until `count` takes are waiting on locks.
void AwaitWaiting(TableWriteLocks& locks, int count) {
  const auto deadline = std::chrono::steady_clock::now() + kCeiling;
  while (locks.waiting() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(locks.waiting(), count);
}

bool Granted(const std::future<Held>& take) {
  return take.wait_for(kCeiling) == std::future_status::ready;
}

// As Granted, for takes that a fault would leave waiting on each other for ever: the test cannot
// end them, so the process ends with a failure instead of hanging.
void GrantedOrExit(const std::future<Held>& take) {
  if (Granted(take)) return;
  std::fprintf(stderr, "a take was not granted within %llds: the takes wait on each other\n",
               static_cast<long long>(kCeiling.count()));
  std::_Exit(1);
}

std::future<Held> TakeLater(TableWriteLocks& locks, LockedTable table, TableWrite write) {
  return std::async(std::launch::async,
                    [&locks, table, write] { return locks.Take({table}, write); });
}

TEST(TableWriteLocks, WritersOfOneKindShareATableAndEveryOtherWaitsUntilItIsFree) {
  struct Case {
    TableWrite held;
    TableWrite wanted;
    bool shares;
  };
  const Case cases[] = {
      {TableWrite::kUpdate, TableWrite::kUpdate, true},
      {TableWrite::kAppend, TableWrite::kAppend, true},
      {TableWrite::kUpdate, TableWrite::kAppend, false},
      {TableWrite::kAppend, TableWrite::kUpdate, false},
      {TableWrite::kBoth, TableWrite::kUpdate, false},
      {TableWrite::kAppend, TableWrite::kBoth, false},
      {TableWrite::kBoth, TableWrite::kBoth, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.held) * 10 + static_cast<int>(c.wanted));
    TableWriteLocks locks;
    Held held = locks.Take({kX}, c.held);
    std::future<Held> wanted = TakeLater(locks, kX, c.wanted);
    if (!c.shares) {
      AwaitWaiting(locks, 1);
      held.Release();
    }
    ASSERT_TRUE(Granted(wanted));
    EXPECT_EQ(locks.waiting(), 0);
  }
}

TEST(TableWriteLocks, WritersOfDifferentTablesNeverWait) {
  TableWriteLocks locks;
  const Held x = locks.Take({kX}, TableWrite::kBoth);
  std::future<Held> y = TakeLater(locks, kY, TableWrite::kBoth);
  EXPECT_TRUE(Granted(y));
}

TEST(TableWriteLocks, TakeAllWaitsForEveryWriterAndEveryWriterWaitsForIt) {
  TableWriteLocks locks;
  Held x = locks.Take({kX}, TableWrite::kUpdate);
  std::future<Held> all = std::async(std::launch::async, [&] { return locks.TakeAll(); });
  AwaitWaiting(locks, 1);
  x.Release();
  ASSERT_TRUE(Granted(all));

  std::future<Held> y = TakeLater(locks, kY, TableWrite::kAppend);
  AwaitWaiting(locks, 1);
  // A take of no table is no writer: it never waits.
  EXPECT_TRUE(locks.Take({}, TableWrite::kBoth).empty());
  all.get().Release();
  EXPECT_TRUE(Granted(y));
}

TEST(TableWriteLocks, AWriterThatWaitsIsNotOvertakenByALaterOneThatCouldShare) {
  TableWriteLocks locks;
  Held first_updater = locks.Take({kX}, TableWrite::kUpdate);
  std::future<Held> appender = TakeLater(locks, kX, TableWrite::kAppend);
  AwaitWaiting(locks, 1);
  std::future<Held> second_updater = TakeLater(locks, kX, TableWrite::kUpdate);
  AwaitWaiting(locks, 2);

  first_updater.Release();
  ASSERT_TRUE(Granted(appender));
  AwaitWaiting(locks, 1);
  EXPECT_EQ(second_updater.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  appender.get().Release();
  EXPECT_TRUE(Granted(second_updater));
}

TEST(TableWriteLocks, WhatIsHeldGoesOnceHoweverOftenAndWhereverItIsReleased) {
  TableWriteLocks locks;
  Held both = locks.Take({kX, kY, kX}, TableWrite::kBoth);  // a table named twice counts once
  std::thread other([&] { both.Release(); });
  other.join();
  both.Release();
  Held moved = locks.Take({kX}, TableWrite::kUpdate);
  Held taken_over = std::move(moved);
  moved.Release();
  EXPECT_TRUE(moved.empty());

  // One updater is left on x: an appender waits for it, and only for it.
  std::future<Held> appender = TakeLater(locks, kX, TableWrite::kAppend);
  AwaitWaiting(locks, 1);
  taken_over.Release();
  EXPECT_TRUE(Granted(appender));
}

// A take waits for all of its tables at once and holds none of them meanwhile: nothing is
// granted to it before everything is, and two takes that name the same tables in opposite
// orders, each held up on another one, never hold each other up.
TEST(TableWriteLocks, ATakeOfSeveralTablesHoldsNoneOfThemWhileItWaits) {
  TableWriteLocks locks;
  std::vector<std::string> grants;
  std::mutex grants_mutex;
  locks.Observe([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(grants_mutex);
    grants.push_back(line);
  });
  const auto granted = [&] {
    std::lock_guard<std::mutex> lock(grants_mutex);
    return grants;
  };
  Held x_appended = locks.Take({kX}, TableWrite::kAppend);
  Held y_updated = locks.Take({kY}, TableWrite::kUpdate);
  std::future<Held> updater = std::async(std::launch::async, [&] {
    return locks.Take({kY, kX}, TableWrite::kUpdate);  // y would be free for it, x is not
  });
  AwaitWaiting(locks, 1);
  std::future<Held> appender = std::async(std::launch::async, [&] {
    return locks.Take({kX, kY}, TableWrite::kAppend);  // x would be free for it, y is not
  });
  AwaitWaiting(locks, 2);
  EXPECT_THAT(granted(), ElementsAre("append db.main.x", "update db.main.y"));
  x_appended.Release();
  y_updated.Release();
  GrantedOrExit(updater);
  updater.get().Release();
  GrantedOrExit(appender);
  EXPECT_THAT(granted(), ElementsAre("append db.main.x", "update db.main.y",
                                     "update db.main.x db.main.y", "append db.main.x db.main.y"));
  locks.Observe(nullptr);
}

// The grants a release lets in are made by the release itself: every waiter behind the first
// that can share with it is granted with it, not at some later release.
TEST(TableWriteLocks, AReleaseGrantsEveryWaiterItLetsInBeforeItReturns) {
  TableWriteLocks locks;
  Held appender = locks.Take({kX}, TableWrite::kAppend);
  std::future<Held> first = TakeLater(locks, kX, TableWrite::kUpdate);
  AwaitWaiting(locks, 1);
  std::future<Held> second = TakeLater(locks, kX, TableWrite::kUpdate);
  AwaitWaiting(locks, 2);
  appender.Release();
  EXPECT_EQ(locks.waiting(), 0);
  EXPECT_TRUE(Granted(first));
  EXPECT_TRUE(Granted(second));
}

StartClaim Updating(LockedTable table) {
  return StartClaim{{table}, TableWrite::kUpdate, false, {}};
}
StartClaim Appending(LockedTable table) {
  return StartClaim{{}, TableWrite::kUpdate, false, {table}};
}

// A writer about to run gets what it asks for at once or nothing, and not before one who waits.
TEST(TableWriteLocks, AWriterAboutToRunTakesEverythingAtOnceOrNothingAndPassesNobodyWhoWaits) {
  TableWriteLocks locks;
  Held appender = locks.Take({kX}, TableWrite::kAppend);
  TableWriteLocks::Turn turn;
  EXPECT_FALSE(locks.TryStart(StartClaim{{kY, kX}, TableWrite::kUpdate, false, {}}, turn));
  EXPECT_FALSE(locks.TryStart(StartClaim{{}, TableWrite::kBoth, true, {}}, turn));
  EXPECT_TRUE(turn.empty());
  // Nothing of the refused start is held: y is free for any writer; and an appender about to
  // run holds nothing while it runs, so it starts beside the appender's commit.
  ASSERT_TRUE(locks.TryStart(StartClaim{{kY}, TableWrite::kBoth, false, {}}, turn));
  ASSERT_TRUE(locks.TryStart(Appending(kX), turn));

  // An update waits for the commit that appends to x; nobody about to run passes it.
  Held updater = locks.Take({kY}, TableWrite::kUpdate);
  std::future<Held> waiting_updater = TakeLater(locks, kX, TableWrite::kUpdate);
  AwaitWaiting(locks, 1);
  EXPECT_FALSE(locks.TryStart(Updating(kX), turn));
  appender.Release();
  EXPECT_TRUE(Granted(waiting_updater));
}

// A writer that could not start waits for its turn with no transaction open. Its turn keeps its
// place before writers about to run that come later and would not share with it; a writer
// whose transaction is open passes it, as it must: the writer in turn may be held up in DuckDB
// by a FORCE CHECKPOINT that waits for that very transaction to end.
TEST(TableWriteLocks, ATurnKeepsItsPlaceBeforeLaterStartersButNotBeforeOpenTransactions) {
  TableWriteLocks locks;
  Held appender = locks.Take({kX}, TableWrite::kAppend);
  TableWriteLocks::Turn turn;
  std::future<void> in_turn =
      std::async(std::launch::async, [&] { locks.AwaitTurn(Updating(kX), turn); });
  AwaitWaiting(locks, 1);
  TableWriteLocks::Turn later;
  EXPECT_FALSE(locks.TryStart(Appending(kX), later));
  appender.Release();
  ASSERT_EQ(in_turn.wait_for(kCeiling), std::future_status::ready);
  EXPECT_FALSE(locks.TryStart(Appending(kX), later));

  // A commit appending to x is granted at once; the turn is missed while it holds x and comes
  // back once it is let go.
  Held commit = locks.Take({kX}, TableWrite::kAppend);
  EXPECT_FALSE(locks.TryStart(Updating(kX), turn));
  EXPECT_FALSE(turn.empty());
  commit.Release();
  locks.AwaitTurn(Updating(kX), turn);
  std::optional<Held> updater = locks.TryStart(Updating(kX), turn);
  ASSERT_TRUE(updater);
  EXPECT_TRUE(turn.empty());
  // Now in the way of nobody about to run: an appender starts beside the update.
  EXPECT_TRUE(locks.TryStart(Appending(kX), later));
}

// A turn vouches for what the writer's transaction saw as it began: when something against it
// was granted and let go of in between, that writer may have committed after the transaction
// began, so the turn is missed and comes again at once.
TEST(TableWriteLocks, ATurnIsMissedWhenSomethingAgainstItWasLetGoOfSinceItCame) {
  TableWriteLocks locks;
  TableWriteLocks::Turn turn;
  Held appender = locks.Take({kX}, TableWrite::kAppend);
  std::future<void> in_turn =
      std::async(std::launch::async, [&] { locks.AwaitTurn(Updating(kX), turn); });
  AwaitWaiting(locks, 1);
  appender.Release();
  ASSERT_EQ(in_turn.wait_for(kCeiling), std::future_status::ready);
  locks.Take({kX}, TableWrite::kAppend).Release();
  locks.Take({kX}, TableWrite::kUpdate).Release();  // one of its own kind is no matter
  EXPECT_FALSE(locks.TryStart(Updating(kX), turn));
  locks.AwaitTurn(Updating(kX), turn);
  EXPECT_TRUE(locks.TryStart(Updating(kX), turn));
}

// A turn is for one claim: a start for other tables gives it up, and so does its end; the
// writers in line behind it move up.
TEST(TableWriteLocks, ATurnForOtherTablesOrAtItsEndIsGivenUp) {
  TableWriteLocks locks;
  TableWriteLocks::Turn later;
  {
    TableWriteLocks::Turn turn;
    locks.AwaitTurn(Updating(kX), turn);
    EXPECT_FALSE(locks.TryStart(Appending(kX), later));
    std::optional<Held> y = locks.TryStart(Updating(kY), turn);
    ASSERT_TRUE(y);
    EXPECT_TRUE(turn.empty());
    TableWriteLocks::Turn other;
    EXPECT_FALSE(locks.TryStart(StartClaim{{kY}, TableWrite::kAppend, false, {}}, other));
    EXPECT_TRUE(locks.TryStart(Appending(kX), later));
    locks.AwaitTurn(Updating(kX), turn);
    EXPECT_FALSE(locks.TryStart(Appending(kX), later));
  }
  EXPECT_TRUE(locks.TryStart(Appending(kX), later));
}

TEST(TableWriteLocks, TellsItsObserverEveryTakeByTheTablesNames) {
  TableWriteLocks locks;
  std::vector<std::string> lines;
  locks.Observe([&](const std::string& line) { lines.push_back(line); });
  locks.Take({kY, kX}, TableWrite::kUpdate).Release();
  locks.Take({kX}, TableWrite::kAppend).Release();
  locks.Take({kY}, TableWrite::kBoth).Release();
  locks.Take({}, TableWrite::kBoth).Release();
  locks.TakeAll().Release();
  TableWriteLocks::Turn turn;
  locks.TryStart(Appending(kX), turn)->Release();  // holds nothing
  locks.TryStart(StartClaim{{kY}, TableWrite::kBoth, false, {kX}}, turn)->Release();
  EXPECT_THAT(lines, ElementsAre("update db.main.x db.main.y", "append db.main.x", "both db.main.y",
                                 "all", "both db.main.y"));
}

}  // namespace
}  // namespace kavo_nox
