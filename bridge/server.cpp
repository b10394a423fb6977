#include "bridge/server.h"

#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bridge/banner.h"
#include "bridge/command_line.h"
#include "bridge/function_catalogue.h"
#include "bridge/handler_frame.h"
#include "bridge/logger.h"
#include "bridge/rfc_glue.h"
#include "bridge/settings.h"
#include "bridge/smoke.h"
#include "bridge/text_functions.h"
#include "platform/memory.h"
#include "platform/private_file.h"
#include "store/store.h"
#include "telemetry/telemetry.h"

namespace kavo_nox {
namespace {

constexpr int32_t kDefaultRegistrationCount = 5;
constexpr char kDefaultRegistrationCountText[] = "5";
constexpr char kDefaultEdition[] = "oss";
constexpr long kWaitStepNanoseconds = 500L * 1000 * 1000;
constexpr std::chrono::seconds kReturnFreedMemoryPeriod{60};
constexpr uint32_t kShutdownTimeoutSeconds = 5;
constexpr size_t kGeneratedTokenBytes = 24;

std::atomic<int32_t> g_running{1};

void Log(LogLevel level, const char* component, const std::string& message,
         std::initializer_list<LogField> fields = {}) {
  Logger::Instance().Log(level, component, message, fields);
}

// SIGINT and SIGTERM, which only the main thread takes (synchronously, in the wait loop).
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Installs the handler and blocks the termination signals in the main thread before the store
// and the RFC workers start: every thread started later inherits the block, so no worker is
// interrupted by them; the wait loop takes them synchronously.
void InstallTerminationHandlers() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = &OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Sleeps in steps of 500 ms while the running flag is set and the store reports no failure after
// which its database must not be served on; a termination signal (also one that arrived earlier
// and is pending) ends the wait. Returns that failure's message (also when a signal ended the
// wait after it), or nullopt after a signal.
// Every kReturnFreedMemoryPeriod it gives the heap memory that calls have freed back to the
// system: the C library keeps it in one arena per thread that allocated (DuckDB's threads
// among them), each up to its highest use, and a server that runs for months would hold the sum
// of all those peaks.
std::optional<std::string> WaitForTerminationOrFatalFailure() {
  const sigset_t set = TerminationSignals();
  const timespec step{0, kWaitStepNanoseconds};
  auto next_return = std::chrono::steady_clock::now() + kReturnFreedMemoryPeriod;
  while (g_running.load() != 0) {
    if (std::optional<std::string> failure = global_store->FatalFailure()) return failure;
    const int signal_number = sigtimedwait(&set, nullptr, &step);
    if (signal_number > 0) OnTerminateSignal(signal_number);
    if (const auto now = std::chrono::steady_clock::now(); now >= next_return) {
      platform::ReturnFreedHeapMemory();
      next_return = now + kReturnFreedMemoryPeriod;
    }
  }
  // A stop asked for after the database failed, before the failure was seen here, still ends
  // with the failure: the service manager must know that the database wants a restart.
  return global_store->FatalFailure();
}

void SetUpTelemetry(const BridgeSettings& settings) {
  Telemetry& telemetry = Telemetry::Instance();
  telemetry.SetEnabled(!settings.no_telemetry);
  if (std::optional<std::string> rate = EnvValue("KAVO_NOX_TELEMETRY_SAMPLE_RATE")) {
    telemetry.SetSampleRate(std::atof(rate->c_str()));
  }
  telemetry.Init(ProgramBannerInfo().version,
                 EnvValue("KAVO_NOX_EDITION").value_or(kDefaultEdition));
  telemetry.SetDeployment();
  if (std::optional<std::string> licence = EnvValue("KAVO_NOX_LICENSE_ID")) {
    telemetry.SetAccount(*licence);
  }
}

// A quack token made here when the operator pinned none, so that the log can always hide it;
// the operator reads it from an owner-only file.
struct GeneratedToken {
  std::string token;
  std::string file;
};

GeneratedToken GenerateQuackToken() {
  unsigned char bytes[kGeneratedTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("cannot generate a quack token: no random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  GeneratedToken generated;
  for (unsigned char byte : bytes) {
    generated.token += kHex[byte >> 4];
    generated.token += kHex[byte & 0x0F];
  }
  const std::string path =
      platform::TemporaryDirectory() + "/kavo-nox-quack-" + std::to_string(::getpid()) + ".token";
  // A token nobody can read would lock every client out: better no quack at all.
  if (!platform::WritePrivateFile(path, generated.token + "\n")) {
    throw std::runtime_error("cannot write the quack token file " + path);
  }
  generated.file = path;
  return generated;
}

// What the run started and the fatal path must take down again.
struct RunningParts {
  RFC_SERVER_HANDLE server = nullptr;  // created (and maybe launched); null once destroyed
  bool quack_started = false;
  std::string quack_listen;
  std::string token_file;
};

void StopQuack(RunningParts& parts) {
  if (!parts.quack_started) return;
  parts.quack_started = false;
  try {
    StopQuackServer(parts.quack_listen);
  } catch (const std::exception& error) {
    Log(LogLevel::Warn, "quack", "stop failed", {LogField("error", error.what(), true)});
  }
}

void StopRfcServer(RunningParts& parts, RFC_ERROR_INFO& info) {
  if (parts.server == nullptr) return;
  RfcShutdownServer(parts.server, kShutdownTimeoutSeconds, &info);
  RfcDestroyServer(parts.server, &info);
  parts.server = nullptr;
}

void StartQuack(const BridgeSettings& settings, RunningParts& parts) {
  const bool allow_other_host = QuackAllowsOtherHosts(settings.quack_listen);
  std::string token = settings.quack_token;
  try {
    std::string token_source = "supplied (redacted)";
    if (token.empty()) {
      GeneratedToken generated = GenerateQuackToken();
      token = std::move(generated.token);
      parts.token_file = generated.file;
      token_source = "generated";
    }
    const std::string connect = StartQuackServer(settings.quack_listen, allow_other_host, token);
    parts.quack_started = true;
    parts.quack_listen = settings.quack_listen;
    std::vector<LogField> fields;
    fields.emplace_back("listen", settings.quack_listen, true);
    fields.emplace_back("allow_other_host", allow_other_host ? "true" : "false", false);
    fields.emplace_back("token_source", token_source, true);
    if (!parts.token_file.empty()) fields.emplace_back("token_file", parts.token_file, true);
    fields.emplace_back("connect", RedactToken(connect, token), true);
    Logger::Instance().Log(LogLevel::Info, "quack", "network server started", fields);
  } catch (const std::exception& error) {
    Log(LogLevel::Error, "quack", "failed to start (continuing without it)",
        {LogField("listen", settings.quack_listen, true),
         // DuckDB may quote the failing statement, token literal included.
         LogField("error", RedactToken(error.what(), token), true)});
  }
}

// The "fatal" line with the message (by length when it names a credential), then the line that
// asks for a report.
void LogFatal(const std::string& message) {
  Log(LogLevel::Error, "server", "fatal", {ErrorLogField(message)});
  Log(LogLevel::Error, "server", FormatReportFooter(ProgramBannerInfo()).substr(1));
}

// From the handler installation to the end of the shutdown; returns the exit code (0, or
// kExitDatabaseFailed when a fatal database failure ended the run). Exceptions go to the
// caller's fatal path, `parts` telling it what to take down.
int RunServer(const BridgeSettings& settings, RunningParts& parts, RFC_ERROR_INFO& info) {
  InstallHandlers(settings.db_path, settings.init_sql);

  const std::string reg_count =
      EnvValue("KAVO_NOX_REG_COUNT").value_or(kDefaultRegistrationCountText);
  // Unset or not a positive number: the engine's default of 1 GiB.
  const std::string max_call_bytes = EnvValue("KAVO_NOX_MAX_CALL_BYTES").value_or("");
  const SapUcText names[] = {Utf8ToSapUc("program_id"), Utf8ToSapUc("gwhost"),
                             Utf8ToSapUc("gwserv"), Utf8ToSapUc("reg_count"),
                             Utf8ToSapUc("max_call_bytes")};
  const SapUcText values[] = {Utf8ToSapUc(settings.program_id), Utf8ToSapUc(settings.gwhost),
                              Utf8ToSapUc(settings.gwserv), Utf8ToSapUc(reg_count),
                              Utf8ToSapUc(max_call_bytes)};
  constexpr size_t kParameters = std::size(names);
  RFC_CONNECTION_PARAMETER parameters[kParameters];
  for (size_t i = 0; i < kParameters; ++i) parameters[i] = {names[i].data(), values[i].data()};

  parts.server = RfcCreateServer(parameters, kParameters, &info);
  if (parts.server == nullptr) ThrowRfcError("RfcCreateServer", info);
  RfcAddServerStateChangedListener(parts.server, &OnServerStateChange, &info);
  RfcAddServerErrorListener(parts.server, &OnServerError, &info);
  if (RfcLaunchServer(parts.server, &info) != RFC_OK) {
    RfcDestroyServer(parts.server, &info);
    parts.server = nullptr;
    ThrowRfcError("RfcLaunchServer", info);
  }

  Log(LogLevel::Info, "server", "listening (Ctrl-C to stop)",
      {LogField("program_id", settings.program_id, true), LogField("gwhost", settings.gwhost, true),
       LogField("gwserv", settings.gwserv, true)});
  Telemetry::Instance().TrackServerStarted(settings.quack,
                                           RegistrationCountForTelemetry(reg_count));
  if (settings.quack) StartQuack(settings, parts);

  const std::optional<std::string> failure = WaitForTerminationOrFatalFailure();

  // After a fatal database failure the same shutdown runs: the registrations are given up, so
  // the gateway routes no more callers here, and the exit code asks for a restart.
  if (failure) {
    LogFatal(*failure);
  } else {
    Log(LogLevel::Info, "server", "shutting down");
  }
  StopQuack(parts);
  Telemetry::Instance().Flush();
  StopRfcServer(parts, info);
  ShutdownStore();
  return failure ? kExitDatabaseFailed : 0;
}

}  // namespace

void OnTerminateSignal(int) { g_running.store(0); }

void OnServerStateChange(RFC_SERVER_HANDLE, RFC_STATE_CHANGE* change) {
  if (change == nullptr || change->oldState == change->newState) return;
  Log(LogLevel::Debug, "server", "state change",
      {LogField::FromInt("old", static_cast<int32_t>(change->oldState)),
       LogField::FromInt("new", static_cast<int32_t>(change->newState))});
}

void OnServerError(RFC_SERVER_HANDLE, RFC_ERROR_INFO* error) {
  if (error == nullptr) return;
  Log(LogLevel::Warn, "server", SapUcToUtf8(error->message));
}

std::string RedactToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  static constexpr char kRedacted[] = "<redacted>";
  size_t position = 0;
  while ((position = text.find(token, position)) != std::string::npos) {
    text.replace(position, token.size(), kRedacted);
    position += sizeof kRedacted - 1;
  }
  return text;
}

int32_t RegistrationCountForTelemetry(const std::string& text) {
  return static_cast<int32_t>(ParseLeadingInt64(text).value_or(kDefaultRegistrationCount));
}

bool QuackAllowsOtherHosts(const std::string& listen) {
  for (const char* loopback : {"localhost", "127.0.0.1", "[::1]"}) {
    if (listen.find(loopback) != std::string::npos) return false;
  }
  return true;
}

int ServerMain(int argc, const char* const* argv) {
  // A write to a connection the peer has reset must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  Logger::Instance().ConfigureFromEnv();
  const CliOptions options = ParseCommandLine(argc, argv);
  if (options.help) {
    std::fputs(UsageText().c_str(), stderr);
    return 0;
  }
  if (options.smoke) return RunSmokeTest();
  platform::FixHeapThresholds();

  MaybeShowBanner(ProgramBannerInfo());
  Log(LogLevel::Info, "startup",
      std::string("Feedback, bugs and stars: ") + ProgramBannerInfo().repo);
  InstallTerminationHandlers();

  const std::optional<BridgeSettings> settings = ResolveSettings(options);
  if (!settings) return 1;
  SetUpTelemetry(*settings);

  RunningParts parts;
  RFC_ERROR_INFO info{};
  int exit_code = 0;
  try {
    exit_code = RunServer(*settings, parts, info);
  } catch (const std::exception& error) {
    // Take down what runs before reporting, so the store is never destroyed under workers.
    StopQuack(parts);
    StopRfcServer(parts, info);
    // A boot script's CREATE SECRET may come back quoted in DuckDB's message.
    LogFatal(error.what());
    exit_code = 1;
  }
  if (!parts.token_file.empty()) std::remove(parts.token_file.c_str());
  return exit_code;
}

}  // namespace kavo_nox
