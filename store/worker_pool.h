// The store's shared worker pool: threads started on demand, up to one for every cursor that
// may be open, kept for later tasks, that run submitted tasks in order of submission. Cursors
// read their next page ahead on it. The pool lives until the process ends, so that a read-ahead
// still running while statics are destroyed can always use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavo_nox {

// Queues task for a worker of the pool. A task may wait (for the rows of its cursor's query),
// and there is a thread for each cursor that may be open, so no task waits for another's thread.
void SubmitToWorkerPool(std::function<void()> task);

// A task queued on the pool whose result is wanted later. It runs once, on whichever thread
// comes to it first: a worker of the pool, or the one that asks for its result, which then does
// not wait for a worker to be free (a woken worker may need longer to run than the task does).
// Dropping a PoolTask does not wait for its task: callers that hand the task references must
// call Wait first.
template <typename Result>
class PoolTask {
 public:
  PoolTask() = default;

  // Queues task on the pool.
  template <typename Task>
  explicit PoolTask(Task task) : state_(std::make_shared<State>(std::move(task))) {
    SubmitToWorkerPool([state = state_] { state->RunOnce(); });
  }

  // A task is held (not yet taken by Get or Wait).
  bool valid() const { return state_ != nullptr; }

  // Runs the task here unless a thread has begun it, waits for its end and returns its result
  // or raises its exception. Only while valid(); the PoolTask holds no task afterwards.
  Result Get() {
    const std::shared_ptr<State> state = std::move(state_);
    state->RunOnce();
    std::unique_lock<std::mutex> lock(state->mutex);
    state->ended.wait(lock, [&] { return state->result.has_value() || state->error; });
    // Taken out of the state, so that the thread that raises the failure is the only one that
    // holds it, whichever thread drops the state last.
    if (std::exception_ptr error = std::move(state->error)) std::rethrow_exception(error);
    return std::move(*state->result);
  }

  // Runs the task here unless a thread has begun it, and waits for its end.
  void Wait() {
    if (!state_) return;
    try {
      Get();
    } catch (...) {
    }
  }

 private:
  struct State {
    template <typename Task>
    explicit State(Task task) : task(std::move(task)) {}

    void RunOnce() {
      if (begun.exchange(true)) return;
      std::optional<Result> value;
      std::exception_ptr failure;
      try {
        value.emplace(task());
      } catch (...) {
        failure = std::current_exception();
      }
      task = nullptr;
      std::lock_guard<std::mutex> lock(mutex);
      result = std::move(value);
      error = std::move(failure);
      ended.notify_all();
    }

    std::atomic<bool> begun{false};
    std::function<Result()> task;
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Result> result;
    std::exception_ptr error;
  };

  std::shared_ptr<State> state_;
};

}  // namespace kavo_nox
