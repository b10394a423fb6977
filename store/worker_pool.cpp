#include "store/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "store/cursor_registry.h"

namespace kavo_nox {
namespace {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_workers) : max_workers_(max_workers) {}

  void Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      // A new thread only when every worker is busy: a started thread is kept for later tasks,
      // because starting one for each task costs more than many a task itself.
      if (idle_ < tasks_.size() && workers_.size() < max_workers_) {
        workers_.emplace_back([this] { Run(); });
      }
    }
    ready_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      --idle_;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // released outside the lock: it may hold a promise's last reference
      lock.lock();
    }
  }

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace

void SubmitToWorkerPool(std::function<void()> task) {
  // Never destroyed: its workers wait for tasks until the process ends.
  static WorkerPool* const pool = new WorkerPool(kMaxOpenCursors);
  pool->Submit(std::move(task));
}

}  // namespace kavo_nox
