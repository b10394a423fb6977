// A first-in-first-out queue of tasks served by one worker thread of its own. All network traffic
// of the telemetry happens on that thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace duckdb {

class TelemetryTaskQueue {
 public:
  using Task = std::function<void(std::int32_t)>;

  // Starts the worker. Throws std::system_error when the thread cannot be started.
  TelemetryTaskQueue();
  // Stop(); may run on any thread, the worker's own included.
  ~TelemetryTaskQueue();

  TelemetryTaskQueue(const TelemetryTaskQueue&) = delete;
  TelemetryTaskQueue& operator=(const TelemetryTaskQueue&) = delete;

  // Appends `task` with `argument` and wakes the worker. Returns false, discarding the task, once
  // the queue is stopping. May be called from a task.
  bool Enqueue(Task task, std::int32_t argument);

  // Waits until the queue is idle (no task queued or running) or stopping, for at most
  // `timeout_ms` milliseconds (<= 0: only tests the state). Returns true when idle or stopping,
  // false on time-out. Must not be called from a task (it would wait for itself).
  bool WaitIdle(std::int32_t timeout_ms);

  // Stops for good: discards the queued tasks, wakes every waiter and joins the worker, which
  // first finishes the task it is running. Called on the worker thread itself (from a task) it
  // does not join; the worker ends once that task returns. Idempotent. Never throws.
  void Stop() noexcept;

 private:
  struct Entry {
    Task task;
    std::int32_t argument;
  };
  // Owned jointly by the queue and its worker, so that a queue destroyed from its own task does
  // not pull the state from under the worker.
  struct State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable idle;
    std::deque<Entry> tasks;  // guarded by mutex
    bool stopping = false;    // guarded by mutex; set once, never cleared
    bool busy = false;        // guarded by mutex; a task is running
  };

  static void WorkerLoop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace duckdb
