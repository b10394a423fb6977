// Peak memory of a registration flooded with continuation records: a call announced and then
// continued, record after record of 28000 payload bytes and never a last one, up to twice the
// limit on a call's size. The serve loop must give the call up at the limit, so the process may
// grow by the limit (the call reassembled so far) and little more.
//
// Prints the load average, then the peak RSS growth against the limit (target: growth no more
// than the limit plus 64 MiB). KAVO_BENCH_CALL_LIMIT sets the limit in bytes (default: the
// server's default of 1 GiB).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/load_average.h"
#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "kavo-proto/registration.h"
#include "kavo-proto/serve_requests.h"

namespace {

using namespace kavo_proto;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kTargetOverLimit = 64 * kMiB;

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
uint64_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// Starts the peak (VmHWM) anew at the current RSS.
bool ResetPeak() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  return static_cast<bool>(clear_refs.flush());
}

std::string Record(uint8_t function, size_t payload_size, bool last) {
  std::string record(kRecordHeaderSize, '\0');
  record[1] = static_cast<char>(function);
  record.replace(40, 8, "10000001");
  const auto n = static_cast<uint32_t>(payload_size);
  const char length[] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
  record.replace(56, 4, length, 4);
  record[63] = last ? '\x01' : '\0';
  record.append(payload_size, 'c');
  std::string frame;
  PutLengthPrefixed(frame, record);
  return frame;
}

class NoCalls : public CallHandler {
 public:
  CallOutcome DispatchServerCall(const InboundCall&) override { return CallOutcome::Exports{}; }
};

}  // namespace

int main() {
  kavo_bench::PrintLoadAverage();
  uint64_t limit = kDefaultMaxCallBytes;
  if (const char* text = std::getenv("KAVO_BENCH_CALL_LIMIT"); text && *text) {
    limit = std::strtoull(text, nullptr, 10);
  }
  const uint64_t flood = 2 * limit;

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 1;
  NiConnection connection;
  connection.socket = kavo_nox::platform::TcpSocket(ends[0]);
  connection.max_call_bytes = limit;
  connection.program_id = "KAVO_BENCH";
  const uint64_t rss_before = StatusBytes("VmRSS");
  if (!ResetPeak())
    std::printf("cannot reset the peak RSS; the figure includes what came before\n");

  std::atomic<uint64_t> sent{0};
  std::thread gateway([&] {
    const std::string announcement = Record(kFunctionCallAnnouncement, 0, false);
    const std::string first = Record(kFunctionFirstData, kMaxPiecePayload, false);
    const std::string continuation = Record(kFunctionContinuation, kMaxPiecePayload, false);
    auto send = [&](const std::string& frame) {
      return ::send(ends[1], frame.data(), frame.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(frame.size());
    };
    if (send(announcement) && send(first)) {
      sent = kMaxPiecePayload;
      while (sent < flood && send(continuation)) sent += kMaxPiecePayload;
    }
    ::shutdown(ends[1], SHUT_WR);
  });
  NoCalls handler;
  std::atomic<bool> running{true};
  const auto start = std::chrono::steady_clock::now();
  const ProtoStatus served = ServeRequests(connection, handler, running);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = StatusBytes("VmHWM");
  GiveUpConnection(connection);
  ::shutdown(ends[1], SHUT_RDWR);
  gateway.join();
  ::close(ends[1]);

  const uint64_t growth = peak > rss_before ? peak - rss_before : 0;
  std::printf("the serve loop ended with: %s (after %.1f s)\n",
              served ? served->Message().c_str() : "no error", seconds);
  std::printf("continuation records sent: %.0f MiB of a flood of %.0f MiB (twice the limit)\n",
              static_cast<double>(sent) / kMiB, static_cast<double>(flood) / kMiB);
  std::printf(
      "peak RSS growth %.0f MiB with a limit of %.0f MiB: %+lld MiB over the limit (target: at "
      "most %.0f MiB over), ratio growth / (limit + 64 MiB) = %.3f (target <= 1)\n",
      static_cast<double>(growth) / kMiB, static_cast<double>(limit) / kMiB,
      static_cast<long long>((static_cast<int64_t>(growth) - static_cast<int64_t>(limit)) /
                             static_cast<int64_t>(kMiB)),
      static_cast<double>(kTargetOverLimit) / kMiB,
      static_cast<double>(growth) / static_cast<double>(limit + kTargetOverLimit));
  return 0;
}
