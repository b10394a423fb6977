// Calls per second of an echo function served by the registration workers over loopback,
// against a trivial TCP echo peer that exchanges the same bytes with the same driver in the
// same run.
//
// The driver plays the gateway: it accepts the workers' registrations, then each driver thread
// owns one registration and sends calls (announcement and data records carrying an XSTRING of
// 1 KB or 1 MB) and reads each reply to its ready record. The baseline peer answers the same
// call bytes with the reply bytes recorded from the engine, without parsing or encoding, so the
// baseline's rate is what the driver and the loopback allow; the ratio is the engine's share.
//
// The engine's CallHandler here echoes directly; the function interface's dispatch is not part
// of what is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/gateway_driver.h"
#include "bench/support/load_average.h"
#include "bench/support/median_reporter.h"
#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "kavo-proto/workers.h"
#include "platform/socket.h"

namespace {

namespace platform = kavo_nox::platform;
using kavo_bench::AcceptRegistration;
using kavo_bench::FrameReader;
using kavo_bench::ReadFrame;
using kavo_bench::ReadReply;
using kavo_bench::WriteAll;
using kavo_proto::kRecordHeaderSize;

constexpr int64_t kSmallPayload = 1024;
constexpr int64_t kLargePayload = 1024 * 1024;
constexpr size_t kPiece = kavo_proto::kMaxPiecePayload;
constexpr char kFunction[] = "Z_ECHO";
constexpr char kImport[] = "IV_DATA";
constexpr char kExport[] = "EV_DATA";

// ---- What the gateway sends and reads ----------------------------------------------------

std::string IncomingRecord(uint8_t function, std::string_view payload, bool last) {
  std::string record(kRecordHeaderSize, '\0');
  record[0] = '\x06';
  record[1] = static_cast<char>(function);
  record.replace(40, 8, "10000001");
  const auto n = static_cast<uint32_t>(payload.size());
  const char length[] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
  record.replace(56, 4, length, 4);
  record[63] = last ? '\x01' : '\0';
  record.append(payload);
  return record;
}

// The NI frames of one call: announcement, first data record, continuations.
std::string BuildCallFrames(int64_t payload_size) {
  kavo_proto::RfcProWriter writer;
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagFunctionName, kFunction);
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterName, kImport);
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterValue,
                             std::string(static_cast<size_t>(payload_size), 'p'));
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagRequestedExport, kExport);
  const std::string stream =
      std::get<std::string>(kavo_proto::FinishRfcProMessage(std::move(writer)));
  std::string frames;
  kavo_proto::PutLengthPrefixed(frames,
                                IncomingRecord(kavo_proto::kFunctionCallAnnouncement, "", false));
  for (size_t at = 0; at < stream.size(); at += kPiece) {
    const bool last = at + kPiece >= stream.size();
    kavo_proto::PutLengthPrefixed(
        frames,
        IncomingRecord(at == 0 ? kavo_proto::kFunctionFirstData : kavo_proto::kFunctionContinuation,
                       std::string_view(stream).substr(at, kPiece), last));
  }
  return frames;
}

class EchoHandler : public kavo_proto::CallHandler {
 public:
  kavo_proto::CallOutcome DispatchServerCall(const kavo_proto::InboundCall& call) override {
    kavo_proto::CallOutcome::Exports exports;
    for (const kavo_proto::InboundImport& import : call.imports) {
      if (import.name == kImport) {
        exports.values.push_back({kExport, kavo_proto::RfcValue::Bytes{import.value}});
      }
    }
    return exports;
  }
};

// ---- The two peers ------------------------------------------------------------------------

// The engine: `registrations` workers registered at the driver's listener; one connection per
// registration on the driver's side.
class EngineSetup {
 public:
  explicit EngineSetup(int registrations) {
    uint16_t port = 0;
    if (platform::ListenOnLoopback(0, listener_, port)) std::abort();
    kavo_proto::ServerConfig config;
    config.gw_host = "127.0.0.1";
    config.gw_serv = std::to_string(port);
    config.program_id = "KAVO_BENCH";
    config.local_host = "bench";
    config.io_timeout = std::chrono::milliseconds(200);
    std::thread acceptor([&] {
      for (int i = 0; i < registrations; ++i) {
        platform::TcpSocket socket;
        if (platform::AcceptConnection(listener_, socket) || !AcceptRegistration(socket)) {
          std::abort();
        }
        connections.push_back(std::move(socket));
      }
    });
    auto launched =
        kavo_proto::LaunchWorkers(config, registrations, std::make_shared<EchoHandler>());
    acceptor.join();
    if (!std::holds_alternative<kavo_proto::RunningServer>(launched)) std::abort();
    server_ = std::move(std::get<kavo_proto::RunningServer>(launched));
  }

  ~EngineSetup() { kavo_proto::StopWorkers(server_); }

  std::vector<platform::TcpSocket> connections;

 private:
  platform::TcpSocket listener_;
  kavo_proto::RunningServer server_;
};

// The baseline: per connection a thread that reads a call's frames (to its last data record)
// and writes back the recorded reply bytes.
class BaselineSetup {
 public:
  BaselineSetup(int connections_wanted, std::string reply) : reply_(std::move(reply)) {
    uint16_t port = 0;
    if (platform::ListenOnLoopback(0, listener_, port)) std::abort();
    std::optional<platform::SocketAddress> address;
    platform::ResolveFirstAddress("127.0.0.1", port, address);
    for (int i = 0; i < connections_wanted; ++i) {
      platform::TcpSocket client, served;
      if (platform::ConnectWithTimeout(*address, std::chrono::seconds(5), client) ||
          platform::SetNoDelay(client) || platform::AcceptConnection(listener_, served) ||
          platform::SetNoDelay(served)) {
        std::abort();
      }
      connections.push_back(std::move(client));
      peers_.emplace_back([this, s = std::move(served)]() mutable { Echo(s); });
    }
  }

  ~BaselineSetup() {
    for (auto& connection : connections) platform::ShutdownBothWays(connection);
    for (auto& peer : peers_) peer.join();
  }

  std::vector<platform::TcpSocket> connections;

 private:
  void Echo(platform::TcpSocket& socket) { kavo_bench::AnswerCallsWith(socket, reply_); }

  std::string reply_;
  platform::TcpSocket listener_;
  std::vector<std::thread> peers_;
};

// The engine's reply frames to one call of `payload_size`, recorded once.
const std::string& RecordedReply(int64_t payload_size) {
  static std::map<int64_t, std::string> replies;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = replies.find(payload_size);
  if (found != replies.end()) return found->second;
  EngineSetup engine(1);
  FrameReader reader(engine.connections[0]);
  std::string recorded;
  if (!WriteAll(engine.connections[0], BuildCallFrames(payload_size)) ||
      !ReadReply(reader, &recorded)) {
    std::abort();
  }
  return replies[payload_size] = recorded;
}

// ---- Benchmarks ---------------------------------------------------------------------------

template <typename Setup>
void RunCalls(benchmark::State& state, std::unique_ptr<Setup>& setup, const std::string& call) {
  platform::TcpSocket* connection = nullptr;
  std::optional<FrameReader> reader;
  for (auto _ : state) {
    if (connection == nullptr) {
      connection = &setup->connections[state.thread_index()];
      reader.emplace(*connection);
    }
    if (!WriteAll(*connection, call) || !ReadReply(*reader, nullptr)) {
      state.SkipWithError("the peer went away");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EngineEcho(benchmark::State& state) {
  static std::unique_ptr<EngineSetup> setup;
  static std::string call;
  if (state.thread_index() == 0) {
    call = BuildCallFrames(state.range(0));
    setup = std::make_unique<EngineSetup>(state.threads());
  }
  RunCalls(state, setup, call);
  if (state.thread_index() == 0) setup.reset();
}

void BM_BaselineEcho(benchmark::State& state) {
  static std::unique_ptr<BaselineSetup> setup;
  static std::string call;
  if (state.thread_index() == 0) {
    call = BuildCallFrames(state.range(0));
    setup = std::make_unique<BaselineSetup>(state.threads(), RecordedReply(state.range(0)));
  }
  RunCalls(state, setup, call);
  if (state.thread_index() == 0) setup.reset();
}

BENCHMARK(BM_BaselineEcho)
    ->Arg(kSmallPayload)
    ->Arg(kLargePayload)
    ->Threads(1)
    ->Threads(5)
    ->UseRealTime();
BENCHMARK(BM_EngineEcho)
    ->Arg(kSmallPayload)
    ->Arg(kLargePayload)
    ->Threads(1)
    ->Threads(5)
    ->UseRealTime();

std::string Name(const char* kind, int64_t payload, int threads) {
  return std::string(kind) + "/" + std::to_string(payload) +
         "/real_time/threads:" + std::to_string(threads);
}

void PrintRatios(const kavo_bench::MedianReporter& reporter) {
  auto rate = [&](const char* kind, int64_t payload, int threads) {
    return reporter.MedianRate(Name(kind, payload, threads));
  };
  std::printf("\nmedians of the repetitions:\n");
  for (int64_t payload : {kSmallPayload, kLargePayload}) {
    for (int threads : {1, 5}) {
      const double engine = rate("BM_EngineEcho", payload, threads);
      const double baseline = rate("BM_BaselineEcho", payload, threads);
      const bool targeted = payload == kLargePayload && threads == 1;
      std::printf(
          "%7lld-byte echo, %d registration(s): engine %9.0f calls/s, baseline %9.0f "
          "calls/s, ratio %.2f%s (driver CPU %.1f us per call)\n",
          static_cast<long long>(payload), threads, engine, baseline,
          baseline > 0 ? engine / baseline : 0.0, targeted ? " (target >= 0.6)" : "",
          reporter.MedianDriverCpuNs(Name("BM_EngineEcho", payload, threads)) / 1000);
    }
    const double one = rate("BM_EngineEcho", payload, 1);
    std::printf("%7lld-byte echo: five registrations / one = %.2f%s\n",
                static_cast<long long>(payload),
                one > 0 ? rate("BM_EngineEcho", payload, 5) / one : 0,
                payload == kSmallPayload ? " (target >= 4)" : "");
    std::printf("  at ");
    kavo_bench::PrintLoadAverage();
  }
  const double large = rate("BM_EngineEcho", kLargePayload, 1);
  std::printf("1 MB reply throughput through one registration: %.0f MB/s\n",
              large * static_cast<double>(kLargePayload) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  // Repetitions by default: loopback timings vary with whatever else the machine runs, and the
  // ratios are taken between medians. Flags given on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions, min_time});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  kavo_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
