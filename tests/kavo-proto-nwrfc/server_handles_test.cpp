// Server handles: the call size limit a server is created with, and, against a minimal
// in-process gateway, serving under it and stopping a server while another stop of it is still
// waiting for its workers.
#include "kavo-proto-nwrfc/server_handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "tests/kavo-proto-nwrfc/nwrfc_test_support.h"
#include "tests/kavo-proto/loopback_gateway.h"

namespace {

// A handler that signals when it runs and then waits until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<bool> finished{false};

  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

Gate* g_gate = nullptr;

RFC_RC BlockingHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) {
  std::unique_lock<std::mutex> lock(g_gate->mutex);
  g_gate->entered = true;
  g_gate->changed.notify_all();
  g_gate->changed.wait_for(lock, std::chrono::seconds(30), [] { return g_gate->released; });
  g_gate->finished = true;
  return RFC_OK;
}

// A launched server with one registration; `max_call_bytes`, when given, is passed as well.
RFC_SERVER_HANDLE LaunchedServer(uint16_t port, const char16_t* max_call_bytes = nullptr) {
  const std::string port_digits = std::to_string(port);
  const std::u16string port_text(port_digits.begin(), port_digits.end());
  const RFC_CONNECTION_PARAMETER parameters[] = {{u"program_id", u"KAVO_TEST"},
                                                 {u"gwhost", u"127.0.0.1"},
                                                 {u"gwserv", port_text.c_str()},
                                                 {u"reg_count", u"1"},
                                                 {u"max_call_bytes", max_call_bytes}};
  RFC_SERVER_HANDLE server =
      RfcCreateServer(parameters, max_call_bytes != nullptr ? 5 : 4, nullptr);
  EXPECT_NE(server, nullptr);
  EXPECT_EQ(RfcLaunchServer(server, nullptr), RFC_OK);
  return server;
}

// The largest call a server takes, as its launch will use it.
uint64_t MaxCallBytes(RFC_SERVER_HANDLE server) {
  uint64_t limit = 0;
  EXPECT_TRUE(kavo_proto::ConfigureServer(
      server, [&](kavo_proto::ServerConfig& config) { limit = config.max_call_bytes; }));
  return limit;
}

// The limit the server's usage text states as the default.
constexpr uint64_t kStatedDefaultMaxCallBytes = 1073741824;

TEST(ServerHandles, TheCallSizeLimitIsAPositiveNumberGivenOrElseOneGibibyte) {
  const struct {
    const char16_t* given;  // null: not given
    uint64_t limit;
  } cases[] = {
      {nullptr, kStatedDefaultMaxCallBytes},
      {u"", kStatedDefaultMaxCallBytes},
      {u"0", kStatedDefaultMaxCallBytes},
      {u"64k", kStatedDefaultMaxCallBytes},
      {u"100000", 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given == nullptr ? "not given" : nwrfc_test::Utf8(c.given));
    const RFC_CONNECTION_PARAMETER parameters[] = {{u"program_id", u"KAVO_TEST"},
                                                   {u"max_call_bytes", c.given}};
    RFC_SERVER_HANDLE server = RfcCreateServer(parameters, c.given != nullptr ? 2 : 1, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(MaxCallBytes(server), c.limit);
    EXPECT_EQ(RfcDestroyServer(server, nullptr), RFC_OK);
  }
}

std::atomic<int> g_served{0};

RFC_RC CountingHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) {
  ++g_served;
  return RFC_OK;
}

TEST(ServerHandles, AServerGivenACallSizeLimitOfZeroServesCalls) {
  nwrfc_test::Install(u"Z_COUNT", {}, &CountingHandler);
  kavo_proto::LoopbackGateway gateway;
  RFC_SERVER_HANDLE server = LaunchedServer(gateway.port(), u"0");
  ASSERT_TRUE(gateway.WaitForRegistrations(1));
  gateway.SendCall("Z_COUNT");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_served == 0 && gateway.deregistrations() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(g_served.load(), 1);
  EXPECT_EQ(gateway.deregistrations(), 0) << "the call was given up";
  EXPECT_EQ(RfcDestroyServer(server, nullptr), RFC_OK);
}

// The second of two stops must not return while the first still waits for a worker: the
// caller may free what the workers use as soon as it returns.
TEST(ServerHandles, AStopDuringAnotherStopReturnsOnlyOnceTheWorkersHaveEnded) {
  enum class Second { kDestroy, kShutdown };
  nwrfc_test::Install(u"Z_BLOCK", {}, &BlockingHandler);
  for (Second second : {Second::kDestroy, Second::kShutdown}) {
    SCOPED_TRACE(second == Second::kDestroy ? "destroy" : "shutdown");
    Gate gate;
    g_gate = &gate;
    kavo_proto::LoopbackGateway gateway;
    RFC_SERVER_HANDLE server = LaunchedServer(gateway.port());
    ASSERT_TRUE(gateway.WaitForRegistrations(1));
    gateway.SendCall("Z_BLOCK");
    gate.WaitEntered();

    // Should the second stop come first after all (a destroy then leaves the first an unknown
    // handle), it takes the workers over itself and the test still holds.
    std::thread first([&] { RfcShutdownServer(server, 0, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<bool> second_returned{false};
    bool finished_when_second_returned = false;
    std::thread other([&] {
      const RFC_RC rc = second == Second::kDestroy ? RfcDestroyServer(server, nullptr)
                                                   : RfcShutdownServer(server, 0, nullptr);
      finished_when_second_returned = gate.finished;
      second_returned = true;
      EXPECT_EQ(rc, RFC_OK);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.Release();
    first.join();
    other.join();
    EXPECT_TRUE(second_returned);
    EXPECT_TRUE(finished_when_second_returned) << "the second stop returned before the workers "
                                                  "had ended";
    EXPECT_TRUE(gateway.WaitForDeregistrations(1));
    if (second == Second::kShutdown) {
      EXPECT_EQ(RfcDestroyServer(server, nullptr), RFC_OK);
    }
    g_gate = nullptr;
  }
}

}  // namespace
