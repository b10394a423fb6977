// The launch of the registration workers when a worker thread cannot be created, against a
// minimal in-process gateway that accepts every registration and counts deregistrations.
#include "kavo-proto/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace kavo_proto {
namespace {

namespace platform = kavo_nox::platform;

// Accepts connections on a loopback port; on each, reads the three registration records,
// answers the handshake and accepts, then reads until the connection closes, counting the
// deregistration records.
class AcceptingGateway {
 public:
  AcceptingGateway() {
    EXPECT_FALSE(platform::ListenOnLoopback(0, listener_, port_).has_value());
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~AcceptingGateway() {
    stopping_ = true;
    platform::ShutdownBothWays(listener_);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
  }

  uint16_t port() const { return port_; }
  int registrations() const { return registrations_; }
  int deregistrations() const { return deregistrations_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      platform::TcpSocket socket;
      if (platform::AcceptConnection(listener_, socket)) return;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { Serve(s); });
    }
  }

  // Reads one frame's payload; false when the connection ended.
  static bool ReadFrame(platform::TcpSocket& socket, std::string& payload) {
    auto read_exactly = [&](size_t count, std::string& out) {
      out.resize(count);
      size_t done = 0;
      while (done < count) {
        size_t got = 0;
        if (platform::ReceiveSome(socket, reinterpret_cast<uint8_t*>(out.data()) + done,
                                  count - done, got) ||
            got == 0) {
          return false;
        }
        done += got;
      }
      return true;
    };
    std::string prefix;
    if (!read_exactly(4, prefix)) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(prefix.data());
    const size_t length = (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | u[3];
    return read_exactly(length, payload);
  }

  static void SendFrame(platform::TcpSocket& socket, std::string_view payload) {
    std::string frame;
    PutLengthPrefixed(frame, payload);
    (void)platform::SendAll(
        socket, std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  }

  void Serve(platform::TcpSocket& socket) {
    std::string frame;
    if (!ReadFrame(socket, frame)) return;     // registration header record
    SendFrame(socket, std::string(80, '\0'));  // handshake
    if (!ReadFrame(socket, frame)) return;     // registration block
    if (!ReadFrame(socket, frame)) return;     // ready record
    ++registrations_;  // counted before the server can learn of the acceptance
    SendFrame(socket, std::string(80, '\0'));  // acceptance
    while (ReadFrame(socket, frame)) {
      if (RecordFunction(frame) == kFunctionDeregister) ++deregistrations_;
    }
  }

  platform::TcpSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> registrations_{0};
  std::atomic<int> deregistrations_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

class NoCalls : public CallHandler {
 public:
  CallOutcome DispatchServerCall(const InboundCall&) override {
    return CallOutcome::AbapException{"UNEXPECTED"};
  }
};

ServerConfig ConfigFor(uint16_t port) {
  ServerConfig config;
  config.gw_host = "127.0.0.1";
  config.gw_serv = std::to_string(port);
  config.program_id = "KAVO_TEST";
  config.local_host = "test";
  config.io_timeout = std::chrono::milliseconds(200);
  return config;
}

// Starts real threads until the `fail_at`-th call (counted from 1), which fails.
struct FailingStarter {
  int fail_at;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  std::optional<std::string> operator()(std::function<void()> body,
                                        platform::Thread& thread) const {
    if (++*calls == fail_at) return std::string("no threads left");
    return StartWorkerThread(std::move(body), thread);
  }
};

TEST(WorkersTest, AThreadThatCannotBeCreatedFailsTheLaunchAndStopsTheStartedWorkers) {
  struct Case {
    int fail_at;
    int registrations;
  };
  for (const Case& c : std::vector<Case>{{1, 0}, {2, 1}, {3, 2}}) {
    SCOPED_TRACE(c.fail_at);
    AcceptingGateway gateway;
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
    for (int waited = 0; gateway.deregistrations() < c.registrations && waited < 500; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(gateway.deregistrations(), c.registrations);
  }
}

TEST(WorkersTest, ARegistrationCountOfZeroStartsOneWorker) {
  AcceptingGateway gateway;
  FailingStarter starter{0};
  ProtoResult<RunningServer> launched =
      LaunchWorkers(ConfigFor(gateway.port()), 0, std::make_shared<NoCalls>(), starter);
  ASSERT_TRUE(std::holds_alternative<RunningServer>(launched));
  RunningServer& server = std::get<RunningServer>(launched);
  EXPECT_EQ(server.workers.size(), 1u);
  EXPECT_EQ(gateway.registrations(), 1);
  StopWorkers(server);
  EXPECT_TRUE(server.workers.empty());
  for (int waited = 0; gateway.deregistrations() < 1 && waited < 500; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(gateway.deregistrations(), 1);
}

TEST(WorkersTest, AnEmptyProgramIdFailsTheLaunchWithoutOpeningAConnection) {
  AcceptingGateway gateway;
  ServerConfig config = ConfigFor(gateway.port());
  config.program_id.clear();
  ProtoResult<RunningServer> launched = LaunchWorkers(config, 2, std::make_shared<NoCalls>());
  ASSERT_TRUE(std::holds_alternative<ProtoError>(launched));
  EXPECT_EQ(std::get<ProtoError>(launched).Message(),
            "unexpected record during gateway registration: an empty program ID");
  EXPECT_EQ(gateway.registrations(), 0);
}

}  // namespace
}  // namespace kavo_proto
