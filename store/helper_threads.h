// A few threads that run posted jobs for one caller thread: the caller posts a job, goes on
// with its own work and later waits for that job (or asks whether it is done), in whatever
// order it likes. Used by the asXML ingest to convert data chunks beside the reader.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo_nox {

// A job of HelperThreads; the caller derives its own from it.
class HelperJob {
 public:
  virtual ~HelperJob() = default;

 private:
  friend class HelperThreads;
  bool done_ = false;  // guarded by the threads' mutex
};

// Jobs are taken in the order posted, by whichever thread is free. The threads start with the
// first job; Stop (also run by the destructor) lets the running jobs end, leaves the queued
// ones undone and joins every thread. Post, Done, Await and Stop are for one caller thread.
class HelperThreads {
 public:
  // run(job, lane) does a job on the thread numbered lane (1..threads); it must not throw.
  HelperThreads(std::function<void(HelperJob&, std::size_t)> run, std::size_t threads);
  ~HelperThreads() { Stop(); }
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  bool started() const { return !threads_.empty(); }

  // Queues job, which the caller leaves alone until Done or Await says it is done.
  void Post(HelperJob* job);
  // True when the posted job is done.
  bool Done(const HelperJob* job);
  // Waits until the posted job is done. Not after Stop.
  void Await(const HelperJob* job);
  void Stop();

 private:
  void Run(std::size_t lane);

  std::function<void(HelperJob&, std::size_t)> run_;
  std::size_t thread_count_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable job_posted_;
  std::condition_variable job_done_;
  std::deque<HelperJob*> queue_;
  bool stopping_ = false;
};

}  // namespace kavo_nox
