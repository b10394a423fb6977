/*
 * Runs queued tasks one at a time on a single worker thread, in the order Enqueue added them. The
 * queue and its worker share one State through a shared_ptr. The tasks, busy and stopping fields
 * are read and written only under its mutex. work_ready wakes the worker and idle wakes WaitIdle.
 * Stop sets stopping, which is never cleared, so afterwards Enqueue refuses new tasks and the
 * worker returns at its next check.
 */
#include "telemetry/telemetry_task_queue.h"

#include <chrono>

namespace duckdb {

TelemetryTaskQueue::TelemetryTaskQueue() : state_(std::make_shared<State>()) {
  // The lambda holds its own copy of the shared_ptr, so the State stays alive as long as the
  // worker runs, even after the queue object is gone.
  worker_ = std::thread([state = state_] { WorkerLoop(state); });
}

TelemetryTaskQueue::~TelemetryTaskQueue() {
  Stop();
  // Only a queue destroyed by its own task gets here with a joinable worker.
  if (worker_.joinable()) worker_.detach();
}

bool TelemetryTaskQueue::Enqueue(Task task, std::int32_t argument) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return false;
    state_->tasks.push_back(Entry{std::move(task), argument});
  }
  state_->work_ready.notify_one();
  return true;
}

bool TelemetryTaskQueue::WaitIdle(std::int32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = now;
  if (timeout_ms > 0) {
    const auto wait = std::chrono::milliseconds(timeout_ms);
    // The deadline is clamped to time_point::max instead of adding past it. When timeout_ms is 0
    // or less the deadline stays at now, so wait_until only tests the predicate once.
    deadline = (Clock::time_point::max() - now > wait) ? now + wait : Clock::time_point::max();
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->idle.wait_until(lock, deadline, [this] {
    return state_->stopping || (state_->tasks.empty() && !state_->busy);
  });
}

void TelemetryTaskQueue::Stop() noexcept {
  std::deque<Entry> discarded;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    // The tasks are swapped out under the lock, so their destructors run only after the lock is
    // released, when discarded goes out of scope.
    discarded.swap(state_->tasks);
  }
  state_->work_ready.notify_all();
  state_->idle.notify_all();
  // A task that calls Stop runs on the worker itself, and joining it there would wait for its own
  // thread, so the join is skipped in that case.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    try {
      worker_.join();
    } catch (...) {
    }
  }
}

void TelemetryTaskQueue::WorkerLoop(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (true) {
    state->work_ready.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    // stopping wins over queued tasks: Stop has already emptied the deque, so the worker ends
    // without running anything further.
    if (state->stopping) return;
    Entry entry = std::move(state->tasks.front());
    state->tasks.pop_front();
    // busy stays true while the task runs unlocked, so WaitIdle cannot report idle between taking
    // a task from the deque and finishing it.
    state->busy = true;
    lock.unlock();
    try {
      if (!entry.task) throw std::bad_function_call();
      entry.task(entry.argument);
    } catch (...) {
      // A failing task never ends the worker; later tasks still run.
    }
    lock.lock();
    state->busy = false;
    if (state->tasks.empty()) state->idle.notify_all();
    lock.unlock();
    // The finished task is destroyed with the mutex released. Objects it captured may therefore
    // call Enqueue or Stop from their destructors.
    entry.task = nullptr;
    lock.lock();
  }
}

}  // namespace duckdb
