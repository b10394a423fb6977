#include "store/table_write_locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

TEST(TableWriteLocks, ATryTakesEverythingAtOnceOrNothingAndNeverPassesOneWhoWaits) {
  TableWriteLocks locks;
  Held updater = locks.Take({kX}, TableWrite::kUpdate);
  EXPECT_FALSE(locks.TryTake({kY, kX}, TableWrite::kAppend).has_value());
  EXPECT_FALSE(locks.TryTakeAll().has_value());
  // Nothing of the refused try is held: y is free for any writer.
  ASSERT_TRUE(locks.TryTake({kY}, TableWrite::kBoth).has_value());

  std::optional<Held> shared = locks.TryTake({kX}, TableWrite::kUpdate);
  ASSERT_TRUE(shared.has_value());
  std::future<Held> appender = TakeLater(locks, kX, TableWrite::kAppend);
  AwaitWaiting(locks, 1);
  EXPECT_FALSE(locks.TryTake({kX}, TableWrite::kUpdate).has_value());
  updater.Release();
  shared->Release();
  EXPECT_TRUE(Granted(appender));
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
  EXPECT_THAT(lines, ElementsAre("update db.main.x db.main.y", "append db.main.x", "both db.main.y",
                                 "all"));
}

}  // namespace
}  // namespace kavo_nox
