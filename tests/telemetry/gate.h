// A one-shot gate: threads wait until the test opens it. A waiter may destroy the gate as soon as
// Wait returns, so Open notifies before it lets go of the mutex: no waiter can return while Open
// still touches the gate.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kavo_nox::testing {

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace kavo_nox::testing
