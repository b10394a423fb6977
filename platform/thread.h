// Threads with a chosen stack size, whose creation failure is a value rather than an exception,
// and a way to wait for a briefly held mutex without sleeping.
#ifndef KAVO_PLATFORM_THREAD_H_
#define KAVO_PLATFORM_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kavo_nox::platform {

// One started thread. Move-only; it must be joined before it is destroyed (the destructor joins
// a thread that is still joinable, so that no thread outlives its handle).
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started_; }
  // Waits for the thread to end. Does nothing when the thread was never started or is joined.
  void Join();

 private:
  friend std::optional<std::string> StartThread(std::function<void()> body, size_t stack_bytes,
                                                Thread& out);
  unsigned long handle_ = 0;
  bool started_ = false;
};

// Starts a thread with a stack of `stack_bytes` that runs `body`. An exception escaping `body`
// is swallowed at the thread's edge. Returns the system's description of the failure when the
// thread could not be created (then `out` is left as it was and `body` never runs).
std::optional<std::string> StartThread(std::function<void()> body, size_t stack_bytes, Thread& out);

// A signal that ends the waits of other threads: once raised it stays raised. Any thread may
// raise it and wait for it; raised() is one atomic load.
class WakeSignal {
 public:
  void Raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Sleeps for `duration` or until the signal is raised; true when it is raised.
  bool WaitFor(std::chrono::milliseconds duration) const;

 private:
  std::atomic<bool> raised_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// Tells the processor that the calling thread is waiting in a loop (a pause hint); no effect on
// processors without one.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Tries to take a lock kLockSpinAttempts times (some microseconds in all) before blocking on
// it. For mutexes that many threads take for a short section each (a map operation, one write):
// a waiter that blocks pays a sleep and a wake-up in the kernel, for itself and for the holder
// that must wake it, which costs more than the section it waits for. `lockable` is anything with
// try_lock() and lock() (a std::mutex, a std::unique_lock over one); on return the caller holds
// it.
inline constexpr int kLockSpinAttempts = 256;

template <typename Lockable>
void LockSpinningFirst(Lockable& lockable) {
  for (int attempt = 0; attempt < kLockSpinAttempts; ++attempt) {
    if (lockable.try_lock()) return;
    CpuRelax();
  }
  lockable.lock();
}

}  // namespace kavo_nox::platform

#endif  // KAVO_PLATFORM_THREAD_H_
