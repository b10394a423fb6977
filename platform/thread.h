// Threads with a chosen stack size, whose creation failure is a value rather than an exception.
#ifndef KAVO_PLATFORM_THREAD_H_
#define KAVO_PLATFORM_THREAD_H_

#include <cstddef>
#include <functional>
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

}  // namespace kavo_nox::platform

#endif  // KAVO_PLATFORM_THREAD_H_
