#include "store/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/cursor_registry.h"

namespace kavo_nox {
namespace {

// Holds workers of the pool until released; releases them by itself after a while, so that a
// pool that waits for a free worker ends the test by failing instead of hanging.
class HeldWorkers {
 public:
  explicit HeldWorkers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      SubmitToWorkerPool([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(3), [this] { return released_; });
        --held_;
        changed_.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_ == count; });
  }

  // Returns once every held worker has let go of this object.
  ~HeldWorkers() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return held_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
};

TEST(PoolTaskTest, RunsOnTheThreadAskingForItsResultWhenNoWorkerHasBegunIt) {
  const HeldWorkers busy(kMaxOpenCursors);
  PoolTask<std::thread::id> task([] { return std::this_thread::get_id(); });
  EXPECT_EQ(task.Get(), std::this_thread::get_id());
  EXPECT_FALSE(task.valid());
}

TEST(PoolTaskTest, RunsOnceAndRaisesItsFailureToWhoeverAsks) {
  std::atomic<int> runs{0};
  std::vector<PoolTask<int>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.emplace_back([&runs, i] {
      ++runs;
      if (i % 2 != 0) throw std::runtime_error("odd");
      return i;
    });
  }
  for (int i = 0; i < 200; ++i) {
    if (i % 2 != 0) {
      EXPECT_THROW(tasks[i].Get(), std::runtime_error);
    } else {
      EXPECT_EQ(tasks[i].Get(), i);
    }
  }
  EXPECT_EQ(runs.load(), 200);
}

TEST(PoolTaskTest, WaitReturnsOnceTheTaskHasEndedOnAWorker) {
  std::atomic<bool> begun{false};
  std::atomic<bool> ended{false};
  PoolTask<int> task([&] {
    begun = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = true;
    return 0;
  });
  while (!begun) std::this_thread::yield();
  task.Wait();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kavo_nox
