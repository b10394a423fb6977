/*
 * Runs posted jobs on worker threads started by the first Post, all sharing one mutex-guarded FIFO
 * queue. Workers take jobs, run them and set their done flags. Done and Await read those flags,
 * and Stop wakes and joins every worker.
 */
#include "store/helper_threads.h"

#include <utility>

namespace kavo_nox {

HelperThreads::HelperThreads(std::function<void(HelperJob&, std::size_t)> run, std::size_t threads)
    : run_(std::move(run)), thread_count_(threads) {}

void HelperThreads::Post(HelperJob* job) {
  if (threads_.empty()) {
    threads_.reserve(thread_count_);
    // Lanes count from 1, so run_ sees 1..thread_count_.
    for (std::size_t lane = 1; lane <= thread_count_; ++lane) {
      threads_.emplace_back([this, lane] { Run(lane); });
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reset under the mutex, so a reposted job is not reported done from its previous run.
    job->done_ = false;
    queue_.push_back(job);
  }
  job_posted_.notify_one();
}

bool HelperThreads::Done(const HelperJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  return job->done_;
}

void HelperThreads::Await(const HelperJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  job_done_.wait(lock, [&] { return job->done_; });
}

void HelperThreads::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  job_posted_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void HelperThreads::Run(std::size_t lane) {
  for (;;) {
    HelperJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      job_posted_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over a non-empty queue, which leaves queued jobs undone.
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    // Runs unlocked so other workers and the caller keep going.
    run_(*job, lane);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->done_ = true;
    }
    // notify_all, since waiters in Await may each wait on a different job.
    job_done_.notify_all();
  }
}

}  // namespace kavo_nox
