// The store's shared worker pools: threads started on demand, up to a fixed number per pool,
// kept for later tasks, that run submitted tasks in order of submission. Queries and cursor
// pages encode their rows on them. The pools live until the process ends, so that a read-ahead
// still running while statics are destroyed can always use them.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavo_nox {

// Encoding tasks never wait for other tasks, so a pool of one thread per core can never be
// blocked by its own work. Read-ahead tasks wait for encoding tasks and therefore run on a
// pool of their own, with a thread for every cursor that may be open.
enum class WorkerPoolKind { kEncode, kReadAhead };

// Queues task for a worker of the given pool.
void SubmitToWorkerPool(WorkerPoolKind pool, std::function<void()> task);

// Runs task on a pool; the future holds its result or the exception it raised. Dropping the
// future does not wait for the task: callers that hand the task references must wait
// themselves.
template <typename Task>
auto RunOnWorkerPool(Task task, WorkerPoolKind pool = WorkerPoolKind::kEncode)
    -> std::future<std::invoke_result_t<Task>> {
  auto packaged =
      std::make_shared<std::packaged_task<std::invoke_result_t<Task>()>>(std::move(task));
  auto future = packaged->get_future();
  SubmitToWorkerPool(pool, [packaged] { (*packaged)(); });
  return future;
}

}  // namespace kavo_nox
