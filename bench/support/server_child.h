// A peer in a child process for the whole-server benchmarks: the kavo_nox_server binary (or a
// forked body of this process) registering at a gateway that the benchmark plays on 127.0.0.1.
// The child's stderr goes to an unlinked log file (as a service's would go to a file), whose
// last part is shown when something fails; the child dies with the benchmark, and a benchmark
// stopped by SIGINT or SIGTERM stops its children first (StopChildrenOnSignal).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/gateway_driver.h"
#include "platform/socket.h"

extern char** environ;

namespace kavo_bench {

using ChildClock = std::chrono::steady_clock;
// How long a child may take to register, to log that it shuts down, and to exit after that.
inline constexpr auto kChildStartTimeout = std::chrono::seconds(60);
inline constexpr auto kChildShutdownLineTimeout = std::chrono::seconds(10);
inline constexpr auto kChildStopTimeout = std::chrono::seconds(30);
inline constexpr int kChildPollStepMs = 50;
// The read time-out of the gateway side of every registration.
inline constexpr auto kDriverReadTimeout = std::chrono::seconds(30);
inline constexpr char kBenchProgramId[] = "KAVO_BENCH";
// What the server (and a forked engine) logs once it has taken the stop signal.
inline constexpr char kShutdownLine[] = "shutting down";
inline constexpr size_t kLogTailSearched = 64 * 1024;
inline constexpr size_t kLogTailShown = 4096;

// The CPU time of every thread of process pid in nanoseconds: the first number of each
// /proc/<pid>/task/<tid>/schedstat. Threads that have ended no longer count.
inline std::optional<int64_t> ProcessCpuNanoseconds(pid_t pid) {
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
inline constexpr size_t kMaxChildren = 16;
inline std::atomic<pid_t> g_children[kMaxChildren];

inline void NoteChild(pid_t pid) {
  for (std::atomic<pid_t>& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

inline void ForgetChild(pid_t pid) {
  for (std::atomic<pid_t>& slot : g_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// A handler for SIGINT and SIGTERM: stops every child still alive, waits for them, then ends
// this process by the same signal.
inline void StopChildrenOnSignal(int signal_number) {
  for (std::atomic<pid_t>& slot : g_children) {
    if (const pid_t pid = slot.load(); pid > 0) kill(pid, SIGTERM);
  }
  for (std::atomic<pid_t>& slot : g_children) {
    if (const pid_t pid = slot.load(); pid > 0) waitpid(pid, nullptr, 0);
  }
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Waits until listener has a connection or deadline passes; alive is asked every step.
inline bool AcceptBefore(platform::TcpSocket& listener, ChildClock::time_point deadline,
                         const std::function<bool()>& alive, platform::TcpSocket& accepted) {
  while (ChildClock::now() < deadline) {
    pollfd waiting{listener.descriptor(), POLLIN, 0};
    const int ready = poll(&waiting, 1, kChildPollStepMs);
    if (ready > 0) return !platform::AcceptConnection(listener, accepted);
    if (!alive()) return false;
  }
  return false;
}

// Accepts count registrations on listener, each with the driver's read time-out and without
// Nagle's delay, and plays the gateway's side of them; appends them to connections. Returns
// what went wrong, empty when all arrived.
inline std::string AcceptRegistrations(platform::TcpSocket& listener, int count,
                                       const std::function<bool()>& alive,
                                       std::vector<platform::TcpSocket>& connections) {
  const ChildClock::time_point deadline = ChildClock::now() + kChildStartTimeout;
  for (int i = 0; i < count; ++i) {
    platform::TcpSocket socket;
    if (!AcceptBefore(listener, deadline, alive, socket)) {
      return "registration " + std::to_string(i + 1) + " of " + std::to_string(count) +
             " did not arrive";
    }
    if (platform::SetReadTimeout(socket, kDriverReadTimeout) || platform::SetNoDelay(socket) ||
        !AcceptRegistration(socket)) {
      return "a registration broke off";
    }
    connections.push_back(std::move(socket));
  }
  return std::string();
}

// The server binary a benchmark starts: the one KAVO_SERVER_BIN names, else the one of the build
// tree build_dir.
inline std::string ServerBinaryOf(const std::string& build_dir) {
  if (const char* path = std::getenv("KAVO_SERVER_BIN"); path && *path) return path;
  return build_dir + "/bridge/kavo_nox_server";
}

// How a server binary is started.
struct ServerLaunch {
  std::string binary;
  std::string database;   // its --db: a file or ":memory:"
  int registrations = 1;  // KAVO_NOX_REG_COUNT
  std::string home;       // its HOME, where its profile files go
};

// A child process registered at this process. connections, given at construction, receives
// the gateway side of each registration in order of arrival and must outlive the child.
// Stopped on destruction: SIGTERM, then, once it logs that it shuts down, the gateway side
// closes (so that no worker waits out its read time-out), then its exit is awaited.
class ChildProcess {
 public:
  // The body of a forked child: runs with stderr on the log and registers at port; never
  // returns.
  using Body = std::function<void(uint16_t port)>;

  // Starts the server binary as launch says, its log file in log_dir, and accepts its
  // registrations. On failure error says why and the process, if any, is already stopped.
  ChildProcess(const ServerLaunch& launch, const std::string& log_dir,
               std::vector<platform::TcpSocket>& connections, std::string& error)
      : connections_(connections) {
    error = Prepare(log_dir);
    if (error.empty()) error = Spawn(launch);
    Accept(launch.registrations, error);
  }

  // Forks this process, the child running body, and accepts registrations registrations.
  ChildProcess(int registrations, const Body& body, const std::string& log_dir,
               std::vector<platform::TcpSocket>& connections, std::string& error)
      : connections_(connections) {
    error = Prepare(log_dir);
    if (error.empty()) error = Fork(body);
    Accept(registrations, error);
  }

  ~ChildProcess() {
    const std::string problem = StopAndDescribe();
    if (!problem.empty()) std::fprintf(stderr, "child stop: %s\n", problem.c_str());
    if (log_fd_ >= 0) close(log_fd_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Empties the log, so that it holds what follows (the log of one benchmark run).
  void ClearLog() {
    if (log_fd_ >= 0 && ftruncate(log_fd_, 0) != 0) std::perror("emptying the child's log");
  }

  // CPU time the child has used so far, all its threads together; empty once it has ended.
  std::optional<int64_t> CpuNanoseconds() const {
    if (pid_ <= 0 || exited_) return std::nullopt;
    return ProcessCpuNanoseconds(pid_);
  }

  // Whether the child is still running (notes its exit status when it has ended).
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

  // The last count bytes of the child's log (all of it when shorter).
  std::string LogTail(size_t count = kLogTailShown) const {
    struct stat info {};
    if (log_fd_ < 0 || fstat(log_fd_, &info) != 0) return std::string();
    const auto size = static_cast<size_t>(info.st_size);
    const size_t from = size > count ? size - count : 0;
    std::string tail(size - from, '\0');
    const ssize_t got = pread(log_fd_, tail.data(), tail.size(), static_cast<off_t>(from));
    tail.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return tail;
  }

  // Stops the child (SIGKILL after kStopTimeout) and returns a description of anything that
  // went wrong, with the child's last output; empty when it exited with 0.
  std::string StopAndDescribe() {
    if (pid_ <= 0) return std::string();
    std::string problem;
    if (Alive()) {
      kill(pid_, SIGTERM);
      const ChildClock::time_point deadline = ChildClock::now() + kChildShutdownLineTimeout;
      while (Alive() && ChildClock::now() < deadline &&
             LogTail(kLogTailSearched).find(kShutdownLine) == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kChildPollStepMs));
      }
    }
    listener_.Close();
    for (platform::TcpSocket& connection : connections_) platform::ShutdownBothWays(connection);
    const ChildClock::time_point deadline = ChildClock::now() + kChildStopTimeout;
    while (Alive() && ChildClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kChildPollStepMs));
    }
    if (Alive()) {
      problem = "the child did not exit within the stop time-out; killed";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      ForgetChild(pid_);
    } else if (!WIFEXITED(status_)) {
      problem = "the child was ended by signal " + std::to_string(WTERMSIG(status_));
    } else if (WEXITSTATUS(status_) != 0) {
      problem = "the child exited with code " + std::to_string(WEXITSTATUS(status_));
    }
    pid_ = 0;
    connections_.clear();
    if (!problem.empty()) problem += "; its last output:\n" + LogTail(kLogTailShown);
    return problem;
  }

 private:
  std::string Prepare(const std::string& log_dir) {
    if (platform::ListenOnLoopback(0, listener_, port_)) return "cannot listen on 127.0.0.1";
    std::string log_path = log_dir + "/bench-e2e-child-XXXXXX";
    log_fd_ = mkostemp(log_path.data(), O_APPEND | O_CLOEXEC);
    if (log_fd_ < 0) return "cannot create a log file in " + log_dir;
    unlink(log_path.c_str());  // only the descriptors keep it, so nothing is left behind
    return std::string();
  }

  std::string Spawn(const ServerLaunch& launch) {
    if (access(launch.binary.c_str(), X_OK) != 0) return "no server binary at " + launch.binary;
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
          std::string("KAVO_NOX_GWHOST=127.0.0.1"), "KAVO_NOX_GWSERV=" + std::to_string(port_),
          "KAVO_NOX_REG_COUNT=" + std::to_string(launch.registrations),
          std::string("KAVO_NOX_PROGRAM_ID=") + kBenchProgramId, "HOME=" + launch.home}) {
      env.push_back(setting);
    }
    if (const char* level = std::getenv("KAVO_BENCH_SERVER_LOG_LEVEL"); level && *level) {
      env.push_back(std::string("KAVO_NOX_LOG_LEVEL=") + level);
    }
    std::vector<std::string> args = {launch.binary, "--no-telemetry", "--db", launch.database};
    std::vector<char*> argv, envp;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return "cannot open /dev/null";
    const std::string error = Fork([&](uint16_t) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      execve(argv[0], argv.data(), envp.data());
    });
    close(null_fd);
    return error;
  }

  // Runs body in a child process that dies with this one, its stderr the log file; a body that
  // returns ends the child with 127. Only async-signal-safe calls in the child before body.
  std::string Fork(const Body& body) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(log_fd_, STDERR_FILENO);
      body(port_);
      _exit(127);
    }
    if (pid < 0) return "cannot fork";
    Adopt(pid);
    return std::string();
  }

  // Accepts the registrations once the child is started; on any failure stops it.
  void Accept(int registrations, std::string& error) {
    if (error.empty()) {
      error = AcceptRegistrations(
          listener_, registrations, [this] { return Alive(); }, connections_);
    }
    if (!error.empty()) {
      if (const std::string problem = StopAndDescribe(); !problem.empty()) error += "; " + problem;
    }
  }

  void Adopt(pid_t pid) {
    pid_ = pid;
    NoteChild(pid);
  }

  std::vector<platform::TcpSocket>& connections_;
  platform::TcpSocket listener_;
  uint16_t port_ = 0;
  int log_fd_ = -1;
  pid_t pid_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace kavo_bench
