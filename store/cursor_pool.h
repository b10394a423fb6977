// The shared worker pool that encodes cursor pages: a fixed set of threads, started on first
// use, that run submitted tasks in order of submission. The pool lives until the process ends,
// so that a read-ahead still running while statics are destroyed can always use it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavo_nox {

// Queues task for a worker of the shared pool. Tasks must not wait for other tasks of the
// pool, so that the pool can never be blocked by its own work.
void SubmitToCursorPool(std::function<void()> task);

// Runs task on the pool; the future holds its result or the exception it raised. Dropping the
// future does not wait for the task: callers that hand the task references must wait
// themselves.
template <typename Task>
auto RunOnCursorPool(Task task) -> std::future<std::invoke_result_t<Task>> {
  auto packaged =
      std::make_shared<std::packaged_task<std::invoke_result_t<Task>()>>(std::move(task));
  auto future = packaged->get_future();
  SubmitToCursorPool([packaged] { (*packaged)(); });
  return future;
}

}  // namespace kavo_nox
