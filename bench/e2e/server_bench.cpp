// Calls per second of the whole kavo_nox_server binary, against the engine alone serving the
// same calls with the same reply bytes, in the same run.
//
// The driver plays the gateway on 127.0.0.1: it accepts the registrations, then each driver
// thread owns one registration, sends a call (announcement and data records, as an ABAP caller
// sends it) and reads the reply to its closing ready record. Four peers answer the calls:
//   server          the real binary (in-memory database, no telemetry), started as a child
//                   process and stopped with SIGTERM when it is no longer needed;
//   engine-process  the registration workers alone in a child process (a fork of this one),
//                   whose call handler returns the exports the server answered (recorded once
//                   at start), so the same bytes cross the wire; stopped like the server;
//   engine          the same workers and handler inside this process;
//   baseline        a trivial TCP peer in this process that answers each call with the
//                   server's recorded reply bytes, without parsing or encoding: what the driver
//                   and the loopback allow.
// server against engine-process is the cost of the application layer (function interface,
// handlers, DuckDB, logging); engine-process against engine is the cost of a process boundary
// between driver and peer on this machine. The two child peers' CPU time per call (all their
// threads, from /proc) is printed beside the rates: on a shared machine it varies much less than
// the rates, which follow how fast sleeping threads are woken.
//
// The two figures with targets: Z_DUCKDB_QUERY through the whole server against the same query
// by Store::Query in this process, with the server's row cap (time per call, target at most
// 1.25x), and STFC_CONNECTION's server CPU per call against the engine alone's (reported).
// Beside the first, its floor: Store::Query's time plus the engine-process round trip of the
// same reply, the ratio the server would show if its handler, logging and function interface
// cost nothing. And Store::Query in this process with an idle pause before each call, as a
// server's calls come, so that every call starts on threads that slept (reported).
//
// The server fixes glibc's heap thresholds at start (platform::FixHeapThresholds); Store::Query
// in this process runs with the same, or it would pay the page faults of its answers on every
// call while the server does not. GLIBC_TUNABLES, when set, governs both.
//
// KAVO_SERVER_BIN names the binary; by default the one of this build tree. The server logs at
// its default level (every call) unless KAVO_BENCH_SERVER_LOG_LEVEL gives another.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/gateway_driver.h"
#include "bench/support/load_average.h"
#include "bench/support/median_reporter.h"
#include "bench/support/paired_ratio.h"
#include "bench/support/rfc_call.h"
#include "bench/support/server_child.h"
#include "kavo-proto/workers.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "store/store.h"

namespace {

using kavo_bench::Median;

namespace platform = kavo_nox::platform;
using Clock = std::chrono::steady_clock;
using kavo_bench::DecodedReply;
using kavo_bench::DecodeReply;
using kavo_bench::FrameReader;
using kavo_bench::kDriverReadTimeout;
using kavo_bench::Padded;
using kavo_bench::ReadReply;
using kavo_bench::WriteAll;

constexpr char kLocalHost[] = "bench";
constexpr auto kEngineIoTimeout = std::chrono::milliseconds(1000);

// ---- The calls ----------------------------------------------------------------------------

enum CallKind { kStfcConnection, kQuery10000Rows };

constexpr size_t kRequestTextLength = 255;
constexpr char kRequestText[] = "hello from the load driver";
constexpr char kQuerySql[] = "SELECT * FROM range(10000)";
constexpr char kQueryRowCount[] = "10000";
constexpr int64_t kServerRowCap = 10000;  // the server's default KAVO_NOX_QUERY_MAX_ROWS

struct CallSpec {
  const char* label;
  const char* function;
  std::vector<std::pair<std::string, std::string>> imports;
  std::vector<std::string> exports;
};

const CallSpec& Spec(CallKind kind) {
  static const CallSpec stfc{"STFC_CONNECTION",
                             "STFC_CONNECTION",
                             {{"REQUTEXT", Padded(kRequestText, kRequestTextLength)}},
                             {"ECHOTEXT", "RESPTEXT"}};
  static const CallSpec query{"Z_DUCKDB_QUERY 10000 rows",
                              "Z_DUCKDB_QUERY",
                              {{"IV_SQL", kQuerySql}},
                              {"EV_COLUMNS", "EV_ROWS", "EV_ROW_COUNT", "EV_ERROR"}};
  return kind == kStfcConnection ? stfc : query;
}

// The NI frames of one call: announcement, first data record, continuations.
std::string CallFrames(CallKind kind) {
  const CallSpec& spec = Spec(kind);
  return kavo_bench::CallFrames(spec.function, spec.imports, spec.exports);
}

// Checks that a reply answers `kind` as the server should; empty when it does.
std::string CheckReply(CallKind kind, const DecodedReply& reply) {
  std::map<std::string, std::string> exports(reply.exports.begin(), reply.exports.end());
  for (const std::string& name : Spec(kind).exports) {
    if (!exports.count(name)) return "the reply lacks " + name;
  }
  if (kind == kQuery10000Rows &&
      exports["EV_ROW_COUNT"] != std::string(kQueryRowCount) + std::string(1, '\0')) {
    return "the query reply's EV_ROW_COUNT is not " + std::string(kQueryRowCount) +
           " (EV_ERROR: " + exports["EV_ERROR"] + ")";
  }
  return std::string();
}

// ---- The peers ----------------------------------------------------------------------------

// Returns the exports the server answered, per function name, as prepared wire bytes.
class RecordedExportsHandler : public kavo_proto::CallHandler {
 public:
  explicit RecordedExportsHandler(std::map<std::string, kavo_proto::CallOutcome::Exports> replies)
      : replies_(std::move(replies)) {}

  kavo_proto::CallOutcome DispatchServerCall(const kavo_proto::InboundCall& call) override {
    auto found = replies_.find(call.function_name);
    if (found == replies_.end()) return kavo_proto::CallOutcome::AbapException{"NOT_FOUND"};
    return found->second;
  }

 private:
  const std::map<std::string, kavo_proto::CallOutcome::Exports> replies_;
};

struct Recording {
  std::map<CallKind, std::string> reply_frames;  // length-prefixed, as the server sent them
  std::map<CallKind, std::string> reply_streams;
  std::shared_ptr<RecordedExportsHandler> handler;
};

Recording g_recording;

kavo_proto::ServerConfig EngineConfig(uint16_t port) {
  kavo_proto::ServerConfig config;
  config.gw_host = "127.0.0.1";
  config.gw_serv = std::to_string(port);
  config.program_id = kavo_bench::kBenchProgramId;
  config.local_host = kLocalHost;
  config.io_timeout = kEngineIoTimeout;
  return config;
}

// The body of the engine-process child: the workers register at `port` and serve until SIGTERM,
// then the child says it shuts down (as the server does), stops them and exits.
[[noreturn]] void RunEngineChild(uint16_t port, int registrations) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto launched = kavo_proto::LaunchWorkers(
      EngineConfig(port), static_cast<uint64_t>(registrations), g_recording.handler);
  if (!std::holds_alternative<kavo_proto::RunningServer>(launched)) _exit(1);
  int received = 0;
  sigwait(&stop_signals, &received);
  static constexpr char kLine[] = "engine shutting down\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  kavo_proto::StopWorkers(std::get<kavo_proto::RunningServer>(launched));
  _exit(0);
}

// Whatever answers the driver's calls: one connection per registration, in driver-thread order.
class Peer {
 public:
  virtual ~Peer() = default;
  // Called before each benchmark run that uses the peer.
  virtual void StartRun() {}
  // CPU time the peer has used so far, all its threads together; empty when the peer runs in
  // this process, where it cannot be told apart from the driver.
  virtual std::optional<int64_t> CpuNanoseconds() const { return std::nullopt; }
  std::vector<platform::TcpSocket> connections;
};

enum class ChildKind { kServerBinary, kEngine };

// A peer in a child process: the server binary (in-memory database) or the forked engine. Its
// log is emptied at the start of every benchmark run.
class ChildPeer : public Peer {
 public:
  // Starts the child with `registrations` registrations; on failure `error` says why and the
  // process, if any, is already stopped.
  ChildPeer(ChildKind kind, int registrations, std::string& error) {
    if (kind == ChildKind::kServerBinary) {
      const kavo_bench::ServerLaunch launch{kavo_bench::ServerBinaryOf(KAVO_BENCH_BUILD_DIR),
                                            ":memory:", registrations, KAVO_BENCH_HOME};
      child_.emplace(launch, KAVO_BENCH_BUILD_DIR, connections, error);
    } else {
      child_.emplace(
          registrations, [registrations](uint16_t port) { RunEngineChild(port, registrations); },
          KAVO_BENCH_BUILD_DIR, connections, error);
    }
  }

  void StartRun() override { child_->ClearLog(); }

  std::optional<int64_t> CpuNanoseconds() const override { return child_->CpuNanoseconds(); }

 private:
  std::optional<kavo_bench::ChildProcess> child_;
};

// The registration workers in this process, registered at the driver's listener.
class EnginePeer : public Peer {
 public:
  EnginePeer(int registrations, std::shared_ptr<kavo_proto::CallHandler> handler,
             std::string& error) {
    uint16_t port = 0;
    if (platform::ListenOnLoopback(0, listener_, port)) {
      error = "cannot listen on 127.0.0.1";
      return;
    }
    std::atomic<bool> launching{true};
    std::thread acceptor([&] {
      error = kavo_bench::AcceptRegistrations(
          listener_, registrations, [&] { return launching.load(); }, connections);
    });
    auto launched = kavo_proto::LaunchWorkers(
        EngineConfig(port), static_cast<uint64_t>(registrations), std::move(handler));
    launching = false;
    acceptor.join();
    if (!std::holds_alternative<kavo_proto::RunningServer>(launched)) {
      if (error.empty()) error = "the workers did not launch";
      return;
    }
    server_ = std::move(std::get<kavo_proto::RunningServer>(launched));
    running_ = true;
  }

  ~EnginePeer() override {
    for (platform::TcpSocket& connection : connections) platform::ShutdownBothWays(connection);
    listener_.Close();
    if (running_) kavo_proto::StopWorkers(server_);
  }

 private:
  platform::TcpSocket listener_;
  kavo_proto::RunningServer server_;
  bool running_ = false;
};

// Per connection a thread that reads a call's frames (to its last data record) and writes back
// the recorded reply bytes.
class BaselinePeer : public Peer {
 public:
  BaselinePeer(int registrations, std::string reply, std::string& error)
      : reply_(std::move(reply)) {
    uint16_t port = 0;
    std::optional<platform::SocketAddress> address;
    if (platform::ListenOnLoopback(0, listener_, port) ||
        platform::ResolveFirstAddress("127.0.0.1", port, address) || !address) {
      error = "cannot listen on 127.0.0.1";
      return;
    }
    for (int i = 0; i < registrations; ++i) {
      platform::TcpSocket client, served;
      if (platform::ConnectWithTimeout(*address, std::chrono::seconds(5), client) ||
          platform::SetNoDelay(client) || platform::SetReadTimeout(client, kDriverReadTimeout) ||
          platform::AcceptConnection(listener_, served) || platform::SetNoDelay(served)) {
        error = "cannot connect the baseline peer";
        return;
      }
      connections.push_back(std::move(client));
      peers_.emplace_back([this, s = std::move(served)]() mutable { Echo(s); });
    }
  }

  ~BaselinePeer() override {
    for (platform::TcpSocket& connection : connections) platform::ShutdownBothWays(connection);
    for (std::thread& peer : peers_) peer.join();
  }

 private:
  void Echo(platform::TcpSocket& socket) { kavo_bench::AnswerCallsWith(socket, reply_); }

  std::string reply_;
  platform::TcpSocket listener_;
  std::vector<std::thread> peers_;
};

// The peers started so far, by configuration, kept until the end of the run so that each starts
// once even when the runs of the benchmarks are interleaved.
std::map<std::string, std::unique_ptr<Peer>> g_peers;

Peer* AcquirePeer(const std::string& key,
                  const std::function<std::unique_ptr<Peer>(std::string&)>& make,
                  std::string& error) {
  if (auto found = g_peers.find(key); found != g_peers.end()) return found->second.get();
  std::unique_ptr<Peer> peer = make(error);
  if (!error.empty()) return nullptr;
  return (g_peers[key] = std::move(peer)).get();
}

// One call through `connection`, its reply kept.
std::string CallOnce(platform::TcpSocket& connection, CallKind kind, std::string& frames) {
  FrameReader reader(connection);
  if (!WriteAll(connection, CallFrames(kind)) || !ReadReply(reader, &frames)) {
    return std::string("no reply to ") + Spec(kind).function;
  }
  return std::string();
}

// Starts the server with one registration, makes one call of each kind, checks and keeps the
// replies; the server stays up for the first benchmark.
std::string RecordServerReplies() {
  std::string error;
  Peer* peer = AcquirePeer(
      "server/1",
      [](std::string& e) -> std::unique_ptr<Peer> {
        return std::make_unique<ChildPeer>(ChildKind::kServerBinary, 1, e);
      },
      error);
  if (!peer) return error;
  std::map<std::string, kavo_proto::CallOutcome::Exports> exports;
  for (CallKind kind : {kStfcConnection, kQuery10000Rows}) {
    std::string frames;
    if (error = CallOnce(peer->connections[0], kind, frames); !error.empty()) return error;
    std::optional<DecodedReply> reply = DecodeReply(frames, error);
    if (!reply) return std::string(Spec(kind).function) + ": " + error;
    if (error = CheckReply(kind, *reply); !error.empty()) return error;
    kavo_proto::CallOutcome::Exports& values = exports[Spec(kind).function];
    for (auto& [name, value] : reply->exports) {
      values.values.push_back({name, kavo_proto::RfcValue::Bytes{value}});
    }
    g_recording.reply_frames[kind] = std::move(frames);
    g_recording.reply_streams[kind] = std::move(reply->stream);
  }
  g_recording.handler = std::make_shared<RecordedExportsHandler>(std::move(exports));
  return std::string();
}

// ---- Benchmarks ---------------------------------------------------------------------------

enum PeerKind { kServer, kEngineProcess, kEngine, kBaseline };
constexpr const char* kPeerNames[] = {"server", "engine-process", "engine", "baseline"};

std::string BenchmarkName(PeerKind peer, CallKind kind) {
  return std::string(kPeerNames[peer]) + "/" + Spec(kind).function;
}

// Per benchmark run name, the peer's CPU time per call of every repetition, in nanoseconds.
std::map<std::string, std::vector<double>> g_peer_cpu_ns;

std::string RunName(PeerKind peer, CallKind kind, int registrations) {
  return BenchmarkName(peer, kind) + "/real_time/threads:" + std::to_string(registrations);
}

void RunCalls(benchmark::State& state, PeerKind peer_kind, CallKind kind) {
  static Peer* peer = nullptr;
  static std::string call;
  static std::optional<int64_t> peer_cpu_at_start;
  if (state.thread_index() == 0) {
    const int registrations = state.threads();
    std::string key = std::string(kPeerNames[peer_kind]) + "/" + std::to_string(registrations);
    if (peer_kind == kBaseline) key += "/" + std::to_string(kind);
    std::string error;
    peer = AcquirePeer(
        key,
        [&](std::string& e) -> std::unique_ptr<Peer> {
          switch (peer_kind) {
            case kServer:
              return std::make_unique<ChildPeer>(ChildKind::kServerBinary, registrations, e);
            case kEngineProcess:
              return std::make_unique<ChildPeer>(ChildKind::kEngine, registrations, e);
            case kEngine:
              return std::make_unique<EnginePeer>(registrations, g_recording.handler, e);
            case kBaseline:
              return std::make_unique<BaselinePeer>(registrations, g_recording.reply_frames[kind],
                                                    e);
          }
          return nullptr;
        },
        error);
    call = CallFrames(kind);
    if (peer) {
      peer->StartRun();
      peer_cpu_at_start = peer->CpuNanoseconds();
    } else {
      state.SkipWithError(error.c_str());
    }
  }
  platform::TcpSocket* connection = nullptr;
  std::optional<FrameReader> reader;
  for (auto _ : state) {
    if (connection == nullptr) {
      if (peer == nullptr) {
        state.SkipWithError("no peer");
        break;
      }
      connection = &peer->connections[static_cast<size_t>(state.thread_index())];
      reader.emplace(*connection);
    }
    if (!WriteAll(*connection, call) || !ReadReply(*reader, nullptr)) {
      state.SkipWithError("the peer went away");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The loop ends for all threads together, so the peer has answered every call by now.
  if (state.thread_index() == 0 && peer != nullptr && peer_cpu_at_start &&
      !state.error_occurred()) {
    const std::optional<int64_t> peer_cpu_at_end = peer->CpuNanoseconds();
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    if (peer_cpu_at_end && calls > 0) {
      g_peer_cpu_ns[RunName(peer_kind, kind, state.threads())].push_back(
          static_cast<double>(*peer_cpu_at_end - *peer_cpu_at_start) / calls);
    }
  }
}

// The query of the Z_DUCKDB_QUERY calls, by Store::Query on an in-memory database of this
// process, with the server's row cap: the work of the call without the server around it.
// With `after_pause`, each call comes after an idle pause as long as a reply and the next call
// take on the loopback (the pause is not timed): between a server's calls the calling thread and
// DuckDB's threads fall asleep, and each call pays for waking them, which back-to-back calls do
// not.
constexpr auto kIdlePause = std::chrono::microseconds(100);

void BM_StoreQuery(benchmark::State& state, bool after_pause) {
  static std::unique_ptr<kavo_nox::Store> store;
  if (!store) store = std::make_unique<kavo_nox::Store>("", "");
  for (auto _ : state) {
    if (after_pause) std::this_thread::sleep_for(kIdlePause);
    const Clock::time_point start = Clock::now();
    kavo_nox::QueryResultSet result = store->Query(kQuerySql, kServerRowCap);
    if (after_pause) {
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (result.total != kServerRowCap) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr char kStoreQueryRun[] = "store/Z_DUCKDB_QUERY/real_time";
constexpr char kStoreQueryAfterPauseRun[] = "store/Z_DUCKDB_QUERY after an idle pause/manual_time";

struct Scenario {
  CallKind kind;
  int registrations;
};
constexpr Scenario kScenarios[] = {
    {kStfcConnection, 1}, {kQuery10000Rows, 1}, {kStfcConnection, 5}};

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("store/Z_DUCKDB_QUERY", BM_StoreQuery, false)->UseRealTime();
  benchmark::RegisterBenchmark("store/Z_DUCKDB_QUERY after an idle pause", BM_StoreQuery, true)
      ->UseManualTime();
  for (const Scenario& scenario : kScenarios) {
    for (PeerKind peer : {kServer, kEngineProcess, kEngine, kBaseline}) {
      benchmark::RegisterBenchmark(
          BenchmarkName(peer, scenario.kind).c_str(),
          [peer, kind = scenario.kind](benchmark::State& state) { RunCalls(state, peer, kind); })
          ->Threads(scenario.registrations)
          ->UseRealTime();
    }
  }
}

// Microseconds from call to reply on one registration, `registrations` of them calling at once.
double CallMicros(double rate, int registrations) {
  return rate > 0 ? registrations * 1e6 / rate : 0.0;
}

double Ratio(double numerator, double denominator) {
  return denominator > 0 ? numerator / denominator : 0.0;
}

void PrintRatios(const kavo_bench::MedianReporter& reporter) {
  std::printf("\nmedians of the repetitions, calls per second:\n");
  for (const Scenario& scenario : kScenarios) {
    auto rate = [&](PeerKind peer) {
      return reporter.MedianRate(RunName(peer, scenario.kind, scenario.registrations));
    };
    const double server = rate(kServer);
    const double engine_process = rate(kEngineProcess);
    const double engine = rate(kEngine);
    const double baseline = rate(kBaseline);
    std::printf(
        "%s through %d registration(s): server %.0f, engine-process %.0f, engine %.0f, "
        "baseline %.0f\n"
        "  %.1f us per call on a registration through the server, %.1f through the engine "
        "alone in a process of its own; engine-process/engine %.2f; engine/baseline %.2f; "
        "driver CPU %.1f us per server call\n",
        Spec(scenario.kind).label, scenario.registrations, server, engine_process, engine, baseline,
        CallMicros(server, scenario.registrations),
        CallMicros(engine_process, scenario.registrations), Ratio(engine_process, engine),
        Ratio(engine, baseline),
        reporter.MedianDriverCpuNs(RunName(kServer, scenario.kind, scenario.registrations)) / 1000);
    // CPU per call varies far less with the machine's load than calls per second do.
    const double server_cpu =
        Median(g_peer_cpu_ns[RunName(kServer, scenario.kind, scenario.registrations)]);
    const double engine_cpu =
        Median(g_peer_cpu_ns[RunName(kEngineProcess, scenario.kind, scenario.registrations)]);
    if (scenario.kind == kStfcConnection) {
      std::printf(
          "  STFC_CONNECTION server CPU per call %.1f us against the engine alone %.1f us: "
          "ratio %.2f (reported, no target)\n",
          server_cpu / 1000, engine_cpu / 1000, Ratio(server_cpu, engine_cpu));
    } else {
      const double store_us = CallMicros(reporter.MedianRate(kStoreQueryRun), 1);
      const double server_us = CallMicros(server, scenario.registrations);
      std::printf(
          "  Z_DUCKDB_QUERY through the whole server %.0f us per call, Store::Query in process "
          "%.0f us: time ratio %.2f (target <= 1.25); server CPU per call %.1f us\n",
          server_us, store_us, Ratio(server_us, store_us), server_cpu / 1000);
      // What the server would reach if everything between the wire and Store::Query cost
      // nothing: the query's own time plus a round trip of the same reply bytes through the
      // engine alone, in a process of its own.
      const double floor_us = store_us + CallMicros(engine_process, scenario.registrations);
      std::printf(
          "  floor: Store::Query in process + the same reply through the engine alone %.0f us: "
          "time ratio %.2f; the server spends %.0f us per call above that floor (reported)\n",
          floor_us, Ratio(floor_us, store_us), server_us - floor_us);
      const double paused_us = CallMicros(reporter.MedianRate(kStoreQueryAfterPauseRun), 1);
      std::printf(
          "  Store::Query in process after an idle pause of %lld us %.0f us: %.2f of back-to-back "
          "calls; the whole server against it: time ratio %.2f (reported)\n",
          static_cast<long long>(kIdlePause.count()), paused_us, Ratio(paused_us, store_us),
          Ratio(server_us, paused_us));
    }
  }
  std::printf("reply sizes: STFC_CONNECTION %zu bytes, Z_DUCKDB_QUERY %zu bytes\n",
              g_recording.reply_frames[kStfcConnection].size(),
              g_recording.reply_frames[kQuery10000Rows].size());
}

// The engine answers from the recorded exports: its reply should be the server's, byte for byte.
void CompareEngineReplies() {
  std::string error;
  Peer* peer = AcquirePeer(
      "engine/1",
      [](std::string& e) -> std::unique_ptr<Peer> {
        return std::make_unique<EnginePeer>(1, g_recording.handler, e);
      },
      error);
  if (!peer) {
    std::printf("engine: %s\n", error.c_str());
    return;
  }
  for (CallKind kind : {kStfcConnection, kQuery10000Rows}) {
    std::string frames;
    std::optional<DecodedReply> reply;
    if (CallOnce(peer->connections[0], kind, frames).empty()) reply = DecodeReply(frames, error);
    std::printf("%s: engine reply %s the server's\n", Spec(kind).function,
                reply && reply->stream == g_recording.reply_streams[kind] ? "identical to"
                                                                          : "DIFFERS FROM");
  }
}

}  // namespace

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, kavo_bench::StopChildrenOnSignal);
  ::signal(SIGTERM, kavo_bench::StopChildrenOnSignal);
  platform::FixHeapThresholds();
  // Repetitions by default, interleaved in random order: loopback timings on a shared machine
  // vary from second to second, and the ratios are taken between medians. Flags given on the
  // command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=7";
  char min_time[] = "--benchmark_min_time=0.3";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions, min_time, interleaving});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  if (const std::string error = RecordServerReplies(); !error.empty()) {
    g_peers.clear();
    std::fprintf(stderr, "cannot record the server's replies: %s\n", error.c_str());
    return 1;
  }
  CompareEngineReplies();

  RegisterBenchmarks();
  kavo_bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_peers.clear();
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
