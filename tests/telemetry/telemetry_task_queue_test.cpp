/*
 * Exercises TelemetryTaskQueue, which runs queued tasks one at a time in queue order, each with
 * the int32 argument given to Enqueue. WaitIdle waits up to a timeout in milliseconds for nothing
 * to be queued or running. Stop lets the running task end, drops the rest, makes later Enqueue
 * calls return false and releases waiters. Stop may be called twice or from inside a task, and a
 * task may destroy its own queue. Gates hold a task mid-run so tests can observe the queue while
 * it is busy.
 */
#include "telemetry/telemetry_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/telemetry/gate.h"

namespace duckdb {
namespace {

using kavo_nox::testing::Gate;

// Long enough never to expire on a loaded machine: a guard against a hang, not a measurement.
constexpr std::int32_t kNoTimeoutMs = 60000;
constexpr auto kHangGuard = std::chrono::seconds(60);

// Enqueues a task that blocks on `gate`, then runs `after`; returns once the worker runs it.
void BlockWorker(TelemetryTaskQueue& queue, Gate& gate, std::function<void()> after = nullptr) {
  // The task opens this itself, so BlockWorker returns only once the worker is running the task,
  // not merely once it is queued.
  Gate started;
  queue.Enqueue(
      [&, after = std::move(after)](std::int32_t) {
        started.Open();
        gate.Wait();
        if (after) after();
      },
      0);
  started.Wait();
}

TEST(TelemetryTaskQueue, RunsTasksOneAtATimeInTheOrderTheyWereQueued) {
  TelemetryTaskQueue queue;
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    queue.Enqueue(
        [&, i](std::int32_t argument) {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(i * 100 + argument);
        },
        i % 3);
  }
  ASSERT_TRUE(queue.WaitIdle(kNoTimeoutMs));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  // Each entry holds both the index and the argument: i = 7 gives 700 + 1 = 701, so order and
  // argument are checked together.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i * 100 + i % 3);
}

TEST(TelemetryTaskQueue, GoesOnAfterATaskThatThrowsOrIsEmpty) {
  TelemetryTaskQueue queue;
  std::atomic<int> ran{0};
  queue.Enqueue([](std::int32_t) { throw std::runtime_error("boom"); }, 0);
  // An empty Task is skipped, and a throw of any type, not only std::exception, is swallowed; only
  // the fourth task increments the counter.
  queue.Enqueue(TelemetryTaskQueue::Task(), 0);
  queue.Enqueue([](std::int32_t) { throw 42; }, 0);
  queue.Enqueue([&](std::int32_t) { ++ran; }, 0);
  ASSERT_TRUE(queue.WaitIdle(kNoTimeoutMs));
  EXPECT_EQ(ran.load(), 1);
}

TEST(TelemetryTaskQueue, WaitIdleAnswersAtOnceForAnEmptyQueue) {
  TelemetryTaskQueue queue;
  EXPECT_TRUE(queue.WaitIdle(0));
  EXPECT_TRUE(queue.WaitIdle(3000));
}

TEST(TelemetryTaskQueue, WaitIdleTimesOutWhileATaskRunsAndSucceedsOnceItEnds) {
  TelemetryTaskQueue queue;
  Gate gate;
  BlockWorker(queue, gate);
  EXPECT_FALSE(queue.WaitIdle(0));
  EXPECT_FALSE(queue.WaitIdle(20));
  // A negative timeout acts like zero: there is no waiting while the queue is busy.
  EXPECT_FALSE(queue.WaitIdle(-5));
  gate.Open();
  EXPECT_TRUE(queue.WaitIdle(kNoTimeoutMs));
}

TEST(TelemetryTaskQueue, StopReleasesWaitersAtOnceEvenWithTasksQueued) {
  TelemetryTaskQueue queue;
  Gate gate;
  BlockWorker(queue, gate);
  queue.Enqueue([](std::int32_t) {}, 0);
  std::future<bool> waiter =
      std::async(std::launch::async, [&] { return queue.WaitIdle(kNoTimeoutMs); });
  std::future<void> stopper = std::async(std::launch::async, [&] { queue.Stop(); });
  // The running task is still blocked, so only the stop can have released the waiter.
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  // Returns true even though one task is still queued and another is still running.
  EXPECT_TRUE(waiter.get());
  gate.Open();
  stopper.get();
}

TEST(TelemetryTaskQueue, StopFinishesTheRunningTaskAndDiscardsTheRest) {
  TelemetryTaskQueue queue;
  Gate gate;
  std::atomic<bool> first_done{false};
  std::atomic<int> later_runs{0};
  BlockWorker(queue, gate, [&] { first_done = true; });
  queue.Enqueue([&](std::int32_t) { ++later_runs; }, 0);
  std::future<void> stopper = std::async(std::launch::async, [&] { queue.Stop(); });
  // Tasks queued until the stop is seen are discarded with the rest: the worker is still blocked.
  while (queue.Enqueue([&](std::int32_t) { ++later_runs; }, 0)) std::this_thread::yield();
  // Stop has not returned yet: it waits for the running task, which only the gate can release.
  EXPECT_FALSE(first_done.load());
  gate.Open();
  stopper.get();
  EXPECT_TRUE(first_done.load());
  EXPECT_TRUE(queue.WaitIdle(0));
  EXPECT_EQ(later_runs.load(), 0);
}

TEST(TelemetryTaskQueue, StopsTwiceAndThenIsDestroyedWithoutHarm) {
  auto queue = std::make_unique<TelemetryTaskQueue>();
  queue->Enqueue([](std::int32_t) {}, 0);
  queue->Stop();
  queue->Stop();
  EXPECT_FALSE(queue->Enqueue([](std::int32_t) {}, 0));
  EXPECT_TRUE(queue->WaitIdle(0));
  queue.reset();
}

TEST(TelemetryTaskQueue, StopFromItsOwnTaskEndsTheWorkerWithoutJoiningItself) {
  TelemetryTaskQueue queue;
  std::atomic<int> later_runs{0};
  Gate stopped;
  queue.Enqueue(
      [&](std::int32_t) {
        // A Stop called from the worker's own task must not wait on that thread, or it would never
        // return.
        queue.Stop();
        stopped.Open();
      },
      0);
  stopped.Wait();
  EXPECT_FALSE(queue.Enqueue([&](std::int32_t) { ++later_runs; }, 0));
  EXPECT_EQ(later_runs.load(), 0);
}

TEST(TelemetryTaskQueue, MayBeDestroyedByItsOwnTask) {
  auto queue = std::make_shared<TelemetryTaskQueue>();
  Gate destroyed;
  std::weak_ptr<TelemetryTaskQueue> watcher = queue;
  queue->Enqueue(
      [&, owner = std::move(queue)](std::int32_t) mutable {
        owner.reset();
        destroyed.Open();
      },
      0);
  destroyed.Wait();
  EXPECT_TRUE(watcher.expired());
}

}  // namespace
}  // namespace duckdb
