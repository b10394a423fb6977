/*
 * Runs bodies on pthreads with a chosen stack size; a Thread joins its thread when it is
 * reassigned or destroyed. StartThread moves the body to the heap and hands it to the new thread,
 * and RunBody deletes it after running. WakeSignal pairs a flag with a mutex and a condition
 * variable.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavo_nox::platform {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>,
              "Thread keeps the pthread handle as an unsigned long");

void* RunBody(void* argument) {
  // Taking ownership first means the body is deleted however it ends, even by an exception.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (...) {
    // Nothing may escape a thread's start routine; the body reports its own failures.
  }
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  // Only started_ is cleared; the moved-from object keeps its old handle but never joins it.
  other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Any thread this object still owns is joined first, so none is left unjoined.
    Join();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

void WakeSignal::Raise() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Storing under the mutex means a waiter that has checked the flag but not yet gone to sleep
  // cannot miss the notification.
  raised_.store(true, std::memory_order_release);
  changed_.notify_all();
}

bool WakeSignal::WaitFor(std::chrono::milliseconds duration) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns true when the signal is raised within the duration and false on time-out. The
  // predicate also absorbs spurious wake-ups.
  return changed_.wait_for(lock, duration, [this] { return raised(); });
}

std::optional<std::string> StartThread(std::function<void()> body, size_t stack_bytes,
                                       Thread& out) {
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return std::string("pthread_attr_init: ") + std::strerror(rc);
  rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (rc != 0) {
    pthread_attr_destroy(&attributes);
    return std::string("pthread_attr_setstacksize: ") + std::strerror(rc);
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle;
  rc = pthread_create(&handle, &attributes, RunBody, owned.get());
  // The attributes are destroyed whether or not creation succeeded. On failure, owned still frees
  // the body.
  pthread_attr_destroy(&attributes);
  if (rc != 0) return std::string("pthread_create: ") + std::strerror(rc);
  owned.release();  // the thread owns the body from here on
  // Any thread that out already holds is joined before it is replaced.
  out.Join();
  out.handle_ = handle;
  out.started_ = true;
  return std::nullopt;
}

}  // namespace kavo_nox::platform
