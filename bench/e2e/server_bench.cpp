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
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/gateway_driver.h"
#include "bench/support/load_average.h"
#include "bench/support/median_reporter.h"
#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "kavo-proto/workers.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "store/store.h"

extern char** environ;

namespace {

namespace platform = kavo_nox::platform;
using Clock = std::chrono::steady_clock;
using kavo_bench::FrameReader;
using kavo_bench::ReadFrame;
using kavo_bench::ReadReply;
using kavo_bench::WriteAll;
using kavo_proto::kRecordHeaderSize;

constexpr char kProgramId[] = "KAVO_BENCH";
constexpr char kLocalHost[] = "bench";
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(30);
constexpr auto kShutdownLineTimeout = std::chrono::seconds(10);
constexpr auto kDriverReadTimeout = std::chrono::seconds(30);
constexpr auto kEngineIoTimeout = std::chrono::milliseconds(1000);
constexpr int kPollStepMs = 50;
constexpr size_t kLogTailSearched = 64 * 1024;
constexpr size_t kLogTailShown = 4096;
constexpr char kShutdownLine[] = "shutting down";

// ---- The calls ----------------------------------------------------------------------------

enum CallKind { kStfcConnection, kQuery10000Rows };

constexpr size_t kNameLength = 30;  // parameter and function names are CHAR30
constexpr size_t kRequestTextLength = 255;
constexpr char kRequestText[] = "hello from the load driver";
constexpr char kQuerySql[] = "SELECT * FROM range(10000)";
constexpr char kQueryRowCount[] = "10000";
constexpr int64_t kServerRowCap = 10000;  // the server's default KAVO_NOX_QUERY_MAX_ROWS
// The 12 bytes an ABAP caller puts before the fields of a call.
constexpr char kCallStreamHeader[] = "\xD9\xC6\xC3\x00\x01\x00\x00\x00\x00\x00\x00\x00";
constexpr char kConversationId[] = "10000001";
constexpr char kInboundTrailer[] = "\xFF\xFF\x00\x09";
constexpr char kFailureTrailer[] = "\xFF\xFF\x00\x05";

struct CallSpec {
  const char* label;
  const char* function;
  std::vector<std::pair<std::string, std::string>> imports;
  std::vector<std::string> exports;
};

std::string Padded(std::string text, size_t length) {
  text.resize(std::max(text.size(), length), ' ');
  return text;
}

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

std::string InboundRecord(uint8_t function, std::string_view payload, bool last) {
  std::string record(kRecordHeaderSize, '\0');
  record[0] = '\x06';
  record[1] = static_cast<char>(function);
  record.replace(2, 4, "\x03\x00\xFF\xFF", 4);
  record.replace(40, 8, kConversationId);
  const auto n = static_cast<uint32_t>(payload.size());
  const char length[] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
  record.replace(56, 4, length, 4);
  record[63] = last ? '\x01' : '\0';
  record.replace(76, 4, kInboundTrailer, 4);
  record.append(payload);
  return record;
}

// The NI frames of one call: announcement, first data record, continuations.
std::string CallFrames(CallKind kind) {
  const CallSpec& spec = Spec(kind);
  kavo_proto::RfcProWriter writer;
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagFunctionName,
                             Padded(spec.function, kNameLength));
  for (const auto& [name, value] : spec.imports) {
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterName, Padded(name, kNameLength));
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterValue, value);
  }
  for (const std::string& name : spec.exports) {
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagRequestedExport, Padded(name, kNameLength));
  }
  const std::string stream =
      std::string(kCallStreamHeader, kavo_proto::kRfcProHeaderSize) +
      std::get<std::string>(kavo_proto::FinishRfcProMessage(std::move(writer)));
  std::string frames;
  kavo_proto::PutLengthPrefixed(frames,
                                InboundRecord(kavo_proto::kFunctionCallAnnouncement, "", false));
  const size_t piece = kavo_proto::kMaxPiecePayload;
  for (size_t at = 0; at < stream.size(); at += piece) {
    kavo_proto::PutLengthPrefixed(
        frames,
        InboundRecord(at == 0 ? kavo_proto::kFunctionFirstData : kavo_proto::kFunctionContinuation,
                      std::string_view(stream).substr(at, piece), at + piece >= stream.size()));
  }
  return frames;
}

// The field stream of a recorded reply and the exports in it (names as ASCII, values raw).
struct DecodedReply {
  std::string stream;
  std::vector<std::pair<std::string, std::string>> exports;
};

std::optional<DecodedReply> DecodeReply(std::string_view frames, std::string& error) {
  DecodedReply reply;
  while (frames.size() >= 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(frames.data());
    const size_t length = (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | u[3];
    const std::string_view payload = frames.substr(4, length);
    frames.remove_prefix(std::min(frames.size(), 4 + length));
    if (kavo_proto::RecordFunction(payload) != kavo_proto::kFunctionDataOut ||
        payload.size() < kRecordHeaderSize) {
      continue;
    }
    if (payload.substr(76, 4) == std::string_view(kFailureTrailer, 4)) {
      error = "the call was answered with a failure";
      return std::nullopt;
    }
    reply.stream.append(payload.substr(kRecordHeaderSize));
  }
  auto reader = kavo_proto::RfcProReader::Open(reply.stream);
  if (!std::holds_alternative<kavo_proto::RfcProReader>(reader)) {
    error = "the reply's field stream does not open";
    return std::nullopt;
  }
  auto fields = kavo_proto::ReadRfcProFields(std::get<kavo_proto::RfcProReader>(reader));
  if (!std::holds_alternative<std::vector<kavo_proto::RfcProField>>(fields)) {
    error = "the reply's field stream is malformed";
    return std::nullopt;
  }
  std::optional<std::string> name;
  for (const kavo_proto::RfcProField& field : std::get<0>(fields)) {
    if (field.tag == kavo_proto::kTagParameterName) {
      name.emplace();
      for (size_t i = 0; i < field.value.size(); i += 2) name->push_back(field.value[i]);
    } else if (field.tag == kavo_proto::kTagParameterValue && name) {
      reply.exports.emplace_back(std::move(*name), std::string(field.value));
      name.reset();
    }
  }
  return reply;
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

// ---- Gateway side of a registration -------------------------------------------------------

// Waits until `listener` has a connection or `deadline` passes; `alive` is asked every step.
bool AcceptBefore(platform::TcpSocket& listener, Clock::time_point deadline,
                  const std::function<bool()>& alive, platform::TcpSocket& accepted) {
  while (Clock::now() < deadline) {
    pollfd waiting{listener.descriptor(), POLLIN, 0};
    const int ready = poll(&waiting, 1, kPollStepMs);
    if (ready > 0) return !platform::AcceptConnection(listener, accepted);
    if (!alive()) return false;
  }
  return false;
}

// Plays the gateway's side of one registration on an accepted connection, with the driver's read
// time-out and without Nagle's delay on it.
bool AcceptRegistration(platform::TcpSocket& socket) {
  return !platform::SetReadTimeout(socket, kDriverReadTimeout) && !platform::SetNoDelay(socket) &&
         kavo_bench::AcceptRegistration(socket);
}

// Accepts `count` registrations on `listener`; appends them to `connections`.
std::string AcceptRegistrations(platform::TcpSocket& listener, int count,
                                const std::function<bool()>& alive,
                                std::vector<platform::TcpSocket>& connections) {
  const Clock::time_point deadline = Clock::now() + kStartTimeout;
  for (int i = 0; i < count; ++i) {
    platform::TcpSocket socket;
    if (!AcceptBefore(listener, deadline, alive, socket)) {
      return "registration " + std::to_string(i + 1) + " of " + std::to_string(count) +
             " did not arrive";
    }
    if (!AcceptRegistration(socket)) return "a registration broke off";
    connections.push_back(std::move(socket));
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
  config.program_id = kProgramId;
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

// The CPU time of every thread of process `pid` in nanoseconds: the first number of each
// /proc/<pid>/task/<tid>/schedstat. Threads that have ended no longer count.
std::optional<int64_t> ProcessCpuNanoseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return std::nullopt;
  int64_t total = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = tasks + "/" + entry->d_name + "/schedstat";
    if (FILE* file = std::fopen(path.c_str(), "r")) {
      long long on_cpu = 0;
      if (std::fscanf(file, "%lld", &on_cpu) == 1) total += on_cpu;
      std::fclose(file);
    }
  }
  closedir(directory);
  return total;
}

// The children alive, for the signal handler that stops them when this process is stopped.
constexpr size_t kMaxChildren = 16;
std::atomic<pid_t> g_children[kMaxChildren];

void NoteChild(pid_t pid) {
  for (std::atomic<pid_t>& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void ForgetChild(pid_t pid) {
  for (std::atomic<pid_t>& slot : g_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

enum class ChildKind { kServerBinary, kEngine };

// A peer in a child process: the server binary or the forked engine. Its stderr goes to an
// unlinked log file (as a service's would go to a file), emptied at the start of every benchmark
// run; its last part is shown when something fails.
class ChildPeer : public Peer {
 public:
  // Starts the child with `registrations` registrations; on failure `error` says why and the
  // process, if any, is already stopped.
  ChildPeer(ChildKind kind, int registrations, std::string& error) {
    uint16_t port = 0;
    if (platform::ListenOnLoopback(0, listener_, port)) {
      error = "cannot listen on 127.0.0.1";
      return;
    }
    std::string log_path = std::string(KAVO_BENCH_BUILD_DIR) + "/bench-e2e-child-XXXXXX";
    log_fd_ = mkostemp(log_path.data(), O_APPEND | O_CLOEXEC);
    if (log_fd_ < 0) {
      error = "cannot create a log file in " KAVO_BENCH_BUILD_DIR;
      return;
    }
    unlink(log_path.c_str());  // only the descriptors keep it, so nothing is left behind
    error = kind == ChildKind::kServerBinary ? SpawnServer(registrations, port)
                                             : ForkEngine(registrations, port);
    if (error.empty()) {
      error = AcceptRegistrations(
          listener_, registrations, [this] { return Alive(); }, connections);
    }
    if (!error.empty()) {
      if (const std::string problem = StopAndDescribe(); !problem.empty()) error += "; " + problem;
    }
  }

  ~ChildPeer() override {
    const std::string problem = StopAndDescribe();
    if (!problem.empty()) std::fprintf(stderr, "child stop: %s\n", problem.c_str());
    if (log_fd_ >= 0) close(log_fd_);
  }

  void StartRun() override {
    if (log_fd_ >= 0 && ftruncate(log_fd_, 0) != 0) std::perror("emptying the child's log");
  }

  std::optional<int64_t> CpuNanoseconds() const override {
    if (pid_ <= 0 || exited_) return std::nullopt;
    return ProcessCpuNanoseconds(pid_);
  }

 private:
  static std::string BinaryPath() {
    if (const char* path = std::getenv("KAVO_SERVER_BIN"); path && *path) return path;
    return std::string(KAVO_BENCH_BUILD_DIR) + "/bridge/kavo_nox_server";
  }

  std::string SpawnServer(int registrations, uint16_t port) {
    const std::string binary = BinaryPath();
    if (access(binary.c_str(), X_OK) != 0) return "no server binary at " + binary;
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("KAVO_NOX_") || text.starts_with("LUMETRA_") ||
          text.starts_with("HOME=")) {
        continue;
      }
      env.emplace_back(text);
    }
    for (const std::string& setting :
         {std::string("KAVO_NOX_NO_TELEMETRY=1"), std::string("LUMETRA_DISABLE_TELEMETRY=1"),
          std::string("LUMETRA_NO_BANNER=1"), std::string("KAVO_NOX_LOG_COLOR=never"),
          std::string("KAVO_NOX_GWHOST=127.0.0.1"), "KAVO_NOX_GWSERV=" + std::to_string(port),
          "KAVO_NOX_REG_COUNT=" + std::to_string(registrations),
          std::string("KAVO_NOX_PROGRAM_ID=") + kProgramId,
          std::string("HOME=") + KAVO_BENCH_HOME}) {
      env.push_back(setting);
    }
    if (const char* level = std::getenv("KAVO_BENCH_SERVER_LOG_LEVEL"); level && *level) {
      env.push_back(std::string("KAVO_NOX_LOG_LEVEL=") + level);
    }
    std::vector<std::string> args = {binary, "--no-telemetry", "--db", ":memory:"};
    std::vector<char*> argv, envp;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return "cannot open /dev/null";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec. The server dies with this process.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(log_fd_, STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(null_fd);
    if (pid < 0) return "cannot fork";
    Adopt(pid);
    return std::string();
  }

  std::string ForkEngine(int registrations, uint16_t port) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(log_fd_, STDERR_FILENO);
      RunEngineChild(port, registrations);
    }
    if (pid < 0) return "cannot fork";
    Adopt(pid);
    return std::string();
  }

  void Adopt(pid_t pid) {
    pid_ = pid;
    NoteChild(pid);
  }

  bool Alive() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      ForgetChild(pid_);
    }
    return !exited_;
  }

  // The last `count` bytes of the child's log (all of it when shorter).
  std::string LogTail(size_t count) const {
    struct stat info {};
    if (log_fd_ < 0 || fstat(log_fd_, &info) != 0) return std::string();
    const auto size = static_cast<size_t>(info.st_size);
    const size_t from = size > count ? size - count : 0;
    std::string tail(size - from, '\0');
    const ssize_t got = pread(log_fd_, tail.data(), tail.size(), static_cast<off_t>(from));
    tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return tail;
  }

  // SIGTERM; once the child logs that it shuts down, the gateway side closes, so that no worker
  // waits out its read time-out; then the exit is awaited (SIGKILL after kStopTimeout).
  // Returns a description of anything that went wrong, with the child's last output.
  std::string StopAndDescribe() {
    if (pid_ <= 0) return std::string();
    std::string problem;
    if (Alive()) {
      kill(pid_, SIGTERM);
      const Clock::time_point deadline = Clock::now() + kShutdownLineTimeout;
      while (Alive() && Clock::now() < deadline &&
             LogTail(kLogTailSearched).find(kShutdownLine) == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
      }
    }
    listener_.Close();
    for (platform::TcpSocket& connection : connections) platform::ShutdownBothWays(connection);
    const Clock::time_point deadline = Clock::now() + kStopTimeout;
    while (Alive() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    if (Alive()) {
      problem = "the child did not exit within the stop time-out; killed";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      ForgetChild(pid_);
    } else if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
      problem = "the child ended with status " + std::to_string(status_);
    }
    pid_ = 0;
    connections.clear();
    if (!problem.empty()) problem += "; its last output:\n" + LogTail(kLogTailShown);
    return problem;
  }

  platform::TcpSocket listener_;
  int log_fd_ = -1;
  pid_t pid_ = 0;
  bool exited_ = false;
  int status_ = 0;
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
      error = AcceptRegistrations(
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

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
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

void StopChildOnSignal(int signal_number) {
  for (std::atomic<pid_t>& slot : g_children) {
    if (const pid_t pid = slot.load(); pid > 0) kill(pid, SIGTERM);
  }
  for (std::atomic<pid_t>& slot : g_children) {
    if (const pid_t pid = slot.load(); pid > 0) waitpid(pid, nullptr, 0);
  }
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  kavo_bench::PrintLoadAverage();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, StopChildOnSignal);
  ::signal(SIGTERM, StopChildOnSignal);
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
