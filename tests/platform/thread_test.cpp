/*
 * Checks that LockSpinningFirst really excludes other threads: four threads started through
 * StartThread each add to one shared counter 20000 times under the lock, so the total shows any
 * lost update.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace kavo_nox::platform {
namespace {

TEST(LockSpinningFirst, HoldsTheMutexAgainstEveryOtherThread) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::mutex mutex;
  int64_t counter = 0;  // guarded by mutex; lost updates show a missing exclusion
  std::vector<Thread> threads(kThreads);
  for (Thread& thread : threads) {
    ASSERT_FALSE(StartThread(
        [&] {
          for (int i = 0; i < kRounds; ++i) {
            // defer_lock leaves the mutex unlocked, so LockSpinningFirst is what takes it.
            std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
            LockSpinningFirst(lock);
            ++counter;
          }
        },
        64 * 1024, thread));
  }
  for (Thread& thread : threads) thread.Join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace kavo_nox::platform
