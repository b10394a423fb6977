#include "kavo-proto/workers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "kavo-proto/serve_requests.h"

namespace kavo_proto {
namespace platform = kavo_nox::platform;
namespace {

// Carries each worker's first-attempt outcome to the launch: many senders (the launch itself
// and one per worker), one receiver. A sender reports at most once and then lets go; once every
// sender has let go, the receiver stops waiting.
class FirstOutcomeQueue {
 public:
  void AddSender() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++senders_;
  }

  void Send(ProtoStatus outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
    if (outcome && !first_error_) first_error_ = std::move(outcome);
    changed_.notify_all();
  }

  void ReleaseSender() {
    std::lock_guard<std::mutex> lock(mutex_);
    --senders_;
    changed_.notify_all();
  }

  // Waits until `expected` outcomes have arrived or no sender is left; returns the first error.
  ProtoStatus Collect(size_t expected) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return received_ >= expected || senders_ == 0; });
    return std::move(first_error_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t senders_ = 1;  // the launch's own end
  size_t received_ = 0;
  ProtoStatus first_error_;
};

// One worker's sending end of the queue; released after the one report, or when dropped.
class Reporter {
 public:
  explicit Reporter(std::shared_ptr<FirstOutcomeQueue> queue) : queue_(std::move(queue)) {
    queue_->AddSender();
  }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter() { Release(); }

  bool present() const { return queue_ != nullptr; }

  void Report(ProtoStatus outcome) {
    if (!queue_) return;
    queue_->Send(std::move(outcome));
    Release();
  }

  void Release() {
    if (!queue_) return;
    queue_->ReleaseSender();
    queue_.reset();
  }

 private:
  std::shared_ptr<FirstOutcomeQueue> queue_;
};

struct WorkerInputs {
  WorkerInputs(const ServerConfig& config, uint64_t number, std::shared_ptr<CallHandler> handler,
               const RunningServer& server, std::shared_ptr<FirstOutcomeQueue> queue)
      : config(config),
        number(number),
        handler(std::move(handler)),
        running(server.running),
        stop(server.stop),
        reporter(std::move(queue)) {}

  ServerConfig config;
  uint64_t number;  // from 1, in launch order
  std::shared_ptr<CallHandler> handler;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<platform::WakeSignal> stop;
  Reporter reporter;
};

// Tells the operator, through the configuration's warning, why the worker gave a call up.
void WarnOfGivenUpCall(const WorkerInputs& in, const ProtoError& error) {
  if (error.kind != ProtoError::Kind::kCallTooLarge || !in.config.warn) return;
  in.config.warn("registration " + std::to_string(in.number) + " of program ID " +
                 in.config.program_id + " gave a call up: " + error.Message() +
                 "; it registers anew");
}

// Loses a connection after a failure: the deregistration record goes out first.
void DropConnection(std::optional<NiConnection>& connection) {
  if (!connection) return;
  GiveUpConnection(*connection);
  connection.reset();
}

// One pass of the worker's loop: register when there is no connection, then serve. Returns
// false when the worker must end (a refusal on the first attempt).
bool RegisterAndServe(WorkerInputs& in, std::optional<NiConnection>& connection) {
  if (!connection) {
    ProtoResult<NiConnection> attempt = RegisterAtGateway(in.config);
    if (auto* error = std::get_if<ProtoError>(&attempt)) {
      if (in.reporter.present()) {
        const bool refused = error->kind == ProtoError::Kind::kGatewayRefused;
        in.reporter.Report(std::move(*error));
        if (refused) return false;
      }
      in.stop->WaitFor(kRetryPause);
      return true;
    }
    connection.emplace(std::move(std::get<NiConnection>(attempt)));
    connection->stop = in.stop.get();
    in.reporter.Report(std::nullopt);
  }
  // A serve error drops the connection; the next pass registers again at once.
  if (ProtoStatus error = ServeRequests(*connection, *in.handler, *in.running)) {
    DropConnection(connection);
    WarnOfGivenUpCall(in, *error);
  }
  return true;
}

void RunRegistrationWorker(WorkerInputs& in) {
  std::optional<NiConnection> connection;
  while (in.running->load(std::memory_order_relaxed)) {
    std::string escaped;
    try {
      if (!RegisterAndServe(in, connection)) break;
      continue;
    } catch (const std::exception& e) {
      escaped = e.what();
    } catch (...) {
      escaped = "an exception of unknown type";
    }
    // Something threw (memory, a handler's exception that got through): the worker stays, so
    // that its registration comes back, and a first attempt still reports its outcome.
    DropConnection(connection);
    in.reporter.Report(ProtoError::Worker(escaped));
    in.stop->WaitFor(kRetryPause);
  }
  DropConnection(connection);
  in.reporter.Release();
}

void WorkerThreadMain(const std::shared_ptr<WorkerInputs>& inputs) {
  try {
    RunRegistrationWorker(*inputs);
  } catch (...) {
    // Only the give-up on the way out can get here; the reporter lets go when dropped.
  }
}

}  // namespace

std::optional<std::string> StartWorkerThread(std::function<void()> body, platform::Thread& thread) {
  return platform::StartThread(std::move(body), kWorkerStackSize, thread);
}

ProtoResult<RunningServer> LaunchWorkers(const ServerConfig& config, uint64_t reg_count,
                                         std::shared_ptr<CallHandler> handler,
                                         const WorkerThreadStarter& start_thread) {
  const uint64_t count = std::max<uint64_t>(reg_count, 1);
  RunningServer server;
  server.running = std::make_shared<std::atomic<bool>>(true);
  server.stop = std::make_shared<platform::WakeSignal>();
  auto queue = std::make_shared<FirstOutcomeQueue>();

  size_t started = 0;
  for (uint64_t i = 0; i < count; ++i) {
    auto inputs = std::make_shared<WorkerInputs>(config, i + 1, handler, server, queue);
    ++started;
    platform::Thread thread;
    if (std::optional<std::string> failure =
            start_thread([inputs] { WorkerThreadMain(inputs); }, thread)) {
      // No further workers: the launch fails anyway once this outcome is counted.
      inputs->reporter.Report(ProtoError::Worker("cannot create its thread: " + *failure));
      break;
    }
    server.workers.push_back(std::move(thread));
  }
  queue->ReleaseSender();

  if (ProtoStatus error = queue->Collect(started)) {
    StopWorkers(server);
    return std::move(*error);
  }
  return server;
}

void StopWorkers(RunningServer& server) {
  if (server.running) server.running->store(false, std::memory_order_relaxed);
  if (server.stop) server.stop->Raise();  // after the flag: a woken worker finds it cleared
  for (platform::Thread& worker : server.workers) worker.Join();
  server.workers.clear();
  server.running.reset();
  server.stop.reset();
}

}  // namespace kavo_proto
