// The launch of the registration workers (also when a worker thread cannot be created), what
// they warn of and their stop, against a minimal in-process gateway that accepts every
// registration and counts deregistrations.
#include "kavo-proto/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/kavo-proto/loopback_gateway.h"

namespace kavo_proto {
namespace {

namespace platform = kavo_nox::platform;

// Handler for tests that expect no call at all: any call that reaches it is answered with the ABAP
// exception UNEXPECTED.
class NoCalls : public CallHandler {
 public:
  CallOutcome DispatchServerCall(const InboundCall&) override {
    return CallOutcome::AbapException{"UNEXPECTED"};
  }
};

// Points the workers at the loopback gateway on the given port, with a read time-out of 200 ms;
// tests that need a different limit or a different program ID change the returned copy.
ServerConfig ConfigFor(uint16_t port) {
  ServerConfig config;
  config.gw_host = "127.0.0.1";
  config.gw_serv = std::to_string(port);
  config.program_id = "KAVO_TEST";
  config.local_host = "test";
  config.io_timeout = std::chrono::milliseconds(200);
  return config;
}

// What the workers warn of through their configuration, from their threads.
class Warnings {
 public:
  // The callback captures this, so the Warnings object must outlive every worker that can warn,
  // that is, until StopWorkers has returned. It appends under the mutex because the workers call
  // it from their own threads.
  void Attach(ServerConfig& config) {
    config.warn = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(text);
    };
  }
  // Returns a copy taken under the lock, so a test can read it while workers may still append.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Starts real threads until the `fail_at`-th call (counted from 1), which fails.
struct FailingStarter {
  // The 1-based number of the call that fails. With 0 no call ever matches, because the counter is
  // at least 1 when compared, so every call starts a real thread.
  int fail_at;
  // Shared, so that every copy of the starter counts into the one counter the test reads
  // afterwards, however LaunchWorkers holds the starter.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  std::optional<std::string> operator()(std::function<void()> body,
                                        platform::Thread& thread) const {
    // The counter is raised before the comparison: with fail_at 2, the first call starts a thread
    // and the second returns the error text without starting one.
    if (++*calls == fail_at) return std::string("no threads left");
    return StartWorkerThread(std::move(body), thread);
  }
};

TEST(WorkersTest, AThreadThatCannotBeCreatedFailsTheLaunchAndStopsTheStartedWorkers) {
  struct Case {
    int fail_at;
    int registrations;
  };
  // Five workers are asked for and call fail_at fails, so only the fail_at - 1 workers started
  // before it register: 0, 1 and 2 registrations for fail_at 1, 2 and 3.
  for (const Case& c : std::vector<Case>{{1, 0}, {2, 1}, {3, 2}}) {
    SCOPED_TRACE(c.fail_at);
    LoopbackGateway gateway;
    FailingStarter starter{c.fail_at};
    ProtoResult<RunningServer> launched =
        LaunchWorkers(ConfigFor(gateway.port()), 5, std::make_shared<NoCalls>(), starter);
    ASSERT_TRUE(std::holds_alternative<ProtoError>(launched));
    const ProtoError& error = std::get<ProtoError>(launched);
    EXPECT_EQ(error.kind, ProtoError::Kind::kWorker);
    EXPECT_EQ(error.Message(),
              "registration worker failed: cannot create its thread: no threads left");
    EXPECT_EQ(*starter.calls, c.fail_at);  // nothing is started after the failure
    EXPECT_EQ(gateway.registrations(), c.registrations);
    // The started workers were stopped: each gave its connection up with a deregistration.
    EXPECT_TRUE(gateway.WaitForDeregistrations(c.registrations));
    EXPECT_EQ(gateway.deregistrations(), c.registrations);
  }
}

// A count of 0 still starts one worker, and fail_at 0 lets that one start.
TEST(WorkersTest, ARegistrationCountOfZeroStartsOneWorker) {
  LoopbackGateway gateway;
  FailingStarter starter{0};
  ProtoResult<RunningServer> launched =
      LaunchWorkers(ConfigFor(gateway.port()), 0, std::make_shared<NoCalls>(), starter);
  ASSERT_TRUE(std::holds_alternative<RunningServer>(launched));
  RunningServer& server = std::get<RunningServer>(launched);
  EXPECT_EQ(server.workers.size(), 1u);
  EXPECT_EQ(gateway.registrations(), 1);
  StopWorkers(server);
  EXPECT_TRUE(server.workers.empty());
  EXPECT_TRUE(gateway.WaitForDeregistrations(1));
  EXPECT_EQ(gateway.deregistrations(), 1);
}

// The empty program ID is rejected before any connection, so the gateway counts no registration at
// all.
TEST(WorkersTest, AnEmptyProgramIdFailsTheLaunchWithoutOpeningAConnection) {
  LoopbackGateway gateway;
  ServerConfig config = ConfigFor(gateway.port());
  config.program_id.clear();
  ProtoResult<RunningServer> launched = LaunchWorkers(config, 2, std::make_shared<NoCalls>());
  ASSERT_TRUE(std::holds_alternative<ProtoError>(launched));
  EXPECT_EQ(std::get<ProtoError>(launched).Message(),
            "unexpected record during gateway registration: an empty program ID");
  EXPECT_EQ(gateway.registrations(), 0);
}

// The 15-byte call exceeds max_call_bytes 10. The worker warns once, gives its connection up (one
// deregistration) and registers again, which makes three registrations with the two from the
// launch.
TEST(WorkersTest, ACallOverTheLimitIsGivenUpWithAWarningAndTheWorkerRegistersAnew) {
  LoopbackGateway gateway;
  ServerConfig config = ConfigFor(gateway.port());
  config.max_call_bytes = 10;
  Warnings warned;
  warned.Attach(config);
  ProtoResult<RunningServer> launched = LaunchWorkers(config, 2, std::make_shared<NoCalls>());
  ASSERT_TRUE(std::holds_alternative<RunningServer>(launched));
  ASSERT_TRUE(gateway.WaitForRegistrations(2));
  gateway.SendCall("Z_F");  // a 15-byte field stream
  EXPECT_TRUE(gateway.WaitForDeregistrations(1));
  EXPECT_TRUE(gateway.WaitForRegistrations(3));
  StopWorkers(std::get<RunningServer>(launched));
  const std::vector<std::string> warnings = warned.lines();
  ASSERT_EQ(warnings.size(), 1u);
  // The single character at offset 13, which sits between the two compared pieces, varies with the
  // worker that gave the call up and is not checked.
  EXPECT_EQ(warnings[0].substr(0, 13), "registration ");
  EXPECT_EQ(warnings[0].substr(14),
            " of program ID KAVO_TEST gave a call up: an inbound call reached 15 bytes, over the "
            "limit of 10 bytes; it registers anew");
}

// A connection lost from the gateway's side is not a warning case; the worker simply registers
// again, so the registration count reaches 2.
TEST(WorkersTest, AConnectionTheGatewayDropsIsRegisteredAnewWithoutAWarning) {
  LoopbackGateway gateway;
  ServerConfig config = ConfigFor(gateway.port());
  Warnings warned;
  warned.Attach(config);
  ProtoResult<RunningServer> launched = LaunchWorkers(config, 1, std::make_shared<NoCalls>());
  ASSERT_TRUE(std::holds_alternative<RunningServer>(launched));
  ASSERT_TRUE(gateway.WaitForRegistrations(1));
  gateway.DropFirstConnection();
  EXPECT_TRUE(gateway.WaitForRegistrations(2));
  StopWorkers(std::get<RunningServer>(launched));
  const std::vector<std::string> warnings = warned.lines();
  // The streamed message is built only when the expectation fails, that is, only when warnings is
  // non-empty, so front() is not reached on an empty vector.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// The workers wait for calls in reads bounded by the read time-out; the stop signal ends those
// waits, so a stop does not sit out the time-out.
TEST(WorkersTest, AStopReturnsPromptlyWhateverTheReadTimeOut) {
  LoopbackGateway gateway;
  ServerConfig config = ConfigFor(gateway.port());
  // A read time-out of 30 s, ten times the 3-second bound the stop is held to below.
  config.io_timeout = std::chrono::seconds(30);
  ProtoResult<RunningServer> launched = LaunchWorkers(config, 2, std::make_shared<NoCalls>());
  ASSERT_TRUE(std::holds_alternative<RunningServer>(launched));
  ASSERT_TRUE(gateway.WaitForRegistrations(2));
  const auto stopping = std::chrono::steady_clock::now();
  StopWorkers(std::get<RunningServer>(launched));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
  EXPECT_TRUE(gateway.WaitForDeregistrations(2));
}

}  // namespace
}  // namespace kavo_proto
