// The store's shared worker pool: threads started on demand, up to one for every cursor that
// may be open, kept for later tasks, that run submitted tasks in order of submission. Cursors
// read their next page ahead on it. The pool lives until the process ends, so that a read-ahead
// still running while statics are destroyed can always use it.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavo_nox {

// Queues task for a worker of the pool. A task may wait (for the rows of its cursor's query),
// and there is a thread for each cursor that may be open, so no task waits for another's thread.
void SubmitToWorkerPool(std::function<void()> task);

// A task queued on the pool whose result is wanted later. It runs once, on whichever thread
// comes to it first: a worker of the pool, or the one that asks for its result, which then does
// not wait for a worker to be free (a woken worker may need longer to run than the task does).
template <typename Result>
class PoolTask {
 public:
  PoolTask() = default;

  // Queues task on the pool.
  template <typename Task>
  explicit PoolTask(Task task) : state_(std::make_shared<State>(std::move(task))) {
    future_ = state_->task.get_future();
    SubmitToWorkerPool([state = state_] { state->RunOnce(); });
  }

  // A task is held (not yet taken by Get or Wait).
  bool valid() const { return state_ != nullptr; }

  // Runs the task here unless a thread has begun it, waits for its end and returns its result
  // or raises its exception. The PoolTask holds no task afterwards.
  Result Get() {
    Wait();
    return future_.get();
  }

  // Runs the task here unless a thread has begun it, and waits for its end.
  void Wait() {
    if (!state_) return;
    const std::shared_ptr<State> state = std::move(state_);
    state->RunOnce();
    future_.wait();
  }

 private:
  struct State {
    template <typename Task>
    explicit State(Task task) : task(std::move(task)) {}

    void RunOnce() {
      if (!begun.exchange(true)) task();
    }

    std::atomic<bool> begun{false};
    std::packaged_task<Result()> task;
  };

  std::shared_ptr<State> state_;
  std::future<Result> future_;
};

}  // namespace kavo_nox
