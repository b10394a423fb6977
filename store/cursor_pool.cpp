/*
 * Runs submitted tasks on a fixed set of worker threads. Submit appends a task to a shared deque
 * under the mutex and wakes one worker. Each worker loops forever, taking the front task under the
 * lock and running it outside the lock. The one pool is created by the first SubmitToCursorPool
 * call and is never destroyed.
 */
#include "store/cursor_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo_nox {
namespace {

class CursorPool {
 public:
  CursorPool() {
    // At least two workers, also when hardware_concurrency reports 0 (unknown) or 1.
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { Run(); });
  }

  void Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
};

}  // namespace

void SubmitToCursorPool(std::function<void()> task) {
  // Never destroyed: its workers wait for tasks until the process ends.
  static CursorPool* const pool = new CursorPool;
  pool->Submit(std::move(task));
}

}  // namespace kavo_nox
