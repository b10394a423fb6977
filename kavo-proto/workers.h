// Registration workers: a launched server keeps `reg_count` registrations at the gateway, each
// owned by one worker thread with its own TCP connection that registers, serves calls, and
// registers anew whenever the connection fails.
//
// LaunchWorkers returns only after every worker has reported how its first registration attempt
// ended; StopWorkers clears the launch's running flag and joins every worker. Neither takes a
// lock of its own. No error of a worker is logged: only first-attempt outcomes leave a worker.
#ifndef KAVO_PROTO_WORKERS_H_
#define KAVO_PROTO_WORKERS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavo-proto/call_handler.h"
#include "kavo-proto/proto_error.h"
#include "kavo-proto/registration.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace kavo_proto {

inline constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;
// Pause after a failed registration attempt before the next one.
inline constexpr std::chrono::milliseconds kRetryPause{1000};

// What a successful launch returns and the stop consumes.
struct RunningServer {
  std::vector<kavo_nox::platform::Thread> workers;  // in launch order
  // True from the launch until StopWorkers clears it; shared with every worker of the launch.
  std::shared_ptr<std::atomic<bool>> running;
  // Raised by StopWorkers right after it clears `running`: ends the waits of workers that wait
  // for a call (within a slice of their receive) or pause after a failed attempt.
  std::shared_ptr<kavo_nox::platform::WakeSignal> stop;
};

// Starts one worker thread; returns the system's description when the thread cannot be created.
// LaunchWorkers takes it as a parameter so that a creation failure can be provoked in tests.
using WorkerThreadStarter = std::function<std::optional<std::string>(
    std::function<void()> body, kavo_nox::platform::Thread& thread)>;

// Starts a thread with the worker stack size (kavo_nox::platform::StartThread).
std::optional<std::string> StartWorkerThread(std::function<void()> body,
                                             kavo_nox::platform::Thread& thread);

// Starts max(reg_count, 1) workers, numbered from 1 in launch order, each with its own copy of
// `config` and a shared reference to `handler`, and waits without a deadline until every started
// worker has reported its first registration attempt (or can no longer report). Returns the
// RunningServer when all succeeded. Otherwise stops every started worker and returns the first
// error received. A worker thread that cannot be created counts as a failed first attempt
// (kWorker); no further workers are started after it. A worker that gives a call up for its size
// (kCallTooLarge) tells `config.warn` so, naming itself by its number and the program ID, the size
// and the limit.
ProtoResult<RunningServer> LaunchWorkers(
    const ServerConfig& config, uint64_t reg_count, std::shared_ptr<CallHandler> handler,
    const WorkerThreadStarter& start_thread = StartWorkerThread);

// Clears the running flag, raises the stop signal and waits, without a deadline, for every
// worker to end: an idle or pausing worker almost at once, a serving one after the call it is
// answering, a registering one after its attempt. Each worker gives its connection up
// (deregistration record, close) on the way out. Calling it again does nothing.
void StopWorkers(RunningServer& server);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_WORKERS_H_
