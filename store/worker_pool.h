// The store's shared worker pool: threads started on demand, up to one for every cursor that
// may be open, kept for later tasks, that run submitted tasks in order of submission. Cursors
// read their next page ahead on it. The pool lives until the process ends, so that a read-ahead
// still running while statics are destroyed can always use it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavo_nox {

// Queues task for a worker of the pool. A task may wait (for the rows of its cursor's query),
// and there is a thread for each cursor that may be open, so no task waits for another's thread.
void SubmitToWorkerPool(std::function<void()> task);

// Runs task on the pool; the future holds its result or the exception it raised. Dropping the
// future does not wait for the task: callers that hand the task references must wait
// themselves.
template <typename Task>
auto RunOnWorkerPool(Task task) -> std::future<std::invoke_result_t<Task>> {
  auto packaged =
      std::make_shared<std::packaged_task<std::invoke_result_t<Task>()>>(std::move(task));
  auto future = packaged->get_future();
  SubmitToWorkerPool([packaged] { (*packaged)(); });
  return future;
}

}  // namespace kavo_nox
