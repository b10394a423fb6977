// Server handles: RfcCreateServer, RfcAddServerStateChangedListener, RfcAddServerErrorListener,
// RfcLaunchServer, RfcShutdownServer and RfcDestroyServer over the server registry.
//
// Every function takes the server registry's mutex. RfcLaunchServer holds it for the whole
// launch, the wait for every worker's first registration outcome included (inside it, briefly,
// the installed-function registry); shutdown and destroy take the running workers out under the
// mutex and stop them after releasing it, so a stop never blocks the other server handles.
#include "kavo-proto-nwrfc/server_handles.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavo-proto-nwrfc/dispatch.h"
#include "kavo-proto-nwrfc/error_info.h"
#include "kavo-proto-nwrfc/function_desc.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/registries.h"
#include "kavo-proto-nwrfc/sapuc_text.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "kavo-proto/registration.h"
#include "kavo-proto/workers.h"

namespace kavo_proto {

// The workers of one successful launch, stopped once: the first stop joins them, and a stop
// that comes while that is under way waits until it has ended, so that no shutdown or destroy
// returns while a worker still runs.
class Launch {
 public:
  explicit Launch(RunningServer server) : server_(std::move(server)) {}

  // Returns once every worker of the launch has ended.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    StopWorkers(server_);  // a later call finds nothing left to stop
  }

 private:
  std::mutex mutex_;  // held for the whole stop, so that a second stop waits for the first
  RunningServer server_;
};

// The entry of the server registry, from RfcCreateServer to RfcDestroyServer.
struct ServerRecord {
  ServerConfig config;
  uint64_t reg_count = 1;
  RFC_SERVER_ERROR_LISTENER error_listener = nullptr;
  // Present from a successful launch until a shutdown or destroy takes it out.
  std::shared_ptr<Launch> running_state;
  // Launches that a shutdown is stopping; each leaves the list once its workers have ended.
  std::vector<std::shared_ptr<Launch>> stopping;
};

namespace {

constexpr std::string_view kDefaultLocalHost = "kavo-proto";
constexpr char kHostNameFile[] = "/proc/sys/kernel/hostname";

bool IsValidUtf8(std::string_view text) { return DecodeUtf8Lossy(text) == text; }

std::string LowerCaseAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<std::string> HostNameFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0' || !IsValidUtf8(value)) return std::nullopt;
  return std::string(value);
}

// HOSTNAME, else COMPUTERNAME, else the kernel's host name file, else "kavo-proto".
std::string LocalHostName() {
  if (auto name = HostNameFromEnvironment("HOSTNAME")) return *name;
  if (auto name = HostNameFromEnvironment("COMPUTERNAME")) return *name;
  std::ifstream file(kHostNameFile, std::ios::binary);
  if (file) {
    const std::string content((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    if (IsValidUtf8(content)) {
      std::string_view trimmed = TrimUnicodeWhiteSpace(content);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(kDefaultLocalHost);
}

// An unsigned 64-bit decimal (an optional '+', then digits only, at least one); anything else,
// a number beyond 64 bits included, gives nothing.
std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ParseUnsigned, or 1 for anything else.
uint64_t ParseRegistrationCount(std::string_view text) { return ParseUnsigned(text).value_or(1); }

// ParseUnsigned when above zero, or the default limit for anything else.
uint64_t ParseMaxCallBytes(std::string_view text) {
  const uint64_t limit = ParseUnsigned(text).value_or(0);
  return limit > 0 ? limit : kDefaultMaxCallBytes;
}

uint64_t ServerNumber(RFC_SERVER_HANDLE handle) { return HandleNumber(handle); }

// What a launch's workers tell their operator goes to the server's error listener, if any.
std::function<void(const std::string&)> ErrorListenerCall(RFC_SERVER_HANDLE handle,
                                                          RFC_SERVER_ERROR_LISTENER listener) {
  if (listener == nullptr) return nullptr;
  return [handle, listener](const std::string& text) {
    RFC_ERROR_INFO info{};
    FailWith(&info, RFC_COMMUNICATION_FAILURE, kKeyCommunicationFailure, text);
    listener(handle, &info);
  };
}

// Stops every launch of `launches` (each returns once its workers have ended).
void StopAll(const std::vector<std::shared_ptr<Launch>>& launches) {
  for (const std::shared_ptr<Launch>& launch : launches) launch->Stop();
}

}  // namespace

bool ConfigureServer(RFC_SERVER_HANDLE handle, const std::function<void(ServerConfig&)>& change) {
  auto servers = Servers().Lock();
  ServerRecord* record = servers.Find(ServerNumber(handle));
  if (record == nullptr || record->running_state) return false;
  change(record->config);
  return true;
}

}  // namespace kavo_proto

using kavo_proto::FailWith;

RFC_SERVER_HANDLE RfcCreateServer(const RFC_CONNECTION_PARAMETER* connectionParams,
                                  uint32_t paramCount, RFC_ERROR_INFO* errorInfo) {
  std::map<std::string, std::string> parameters;
  for (uint32_t i = 0; connectionParams != nullptr && i < paramCount; ++i) {
    std::optional<std::string> name = kavo_proto::SapUcArgToString(connectionParams[i].name);
    std::optional<std::string> value = kavo_proto::SapUcArgToString(connectionParams[i].value);
    if (!name || !value) continue;
    parameters[kavo_proto::LowerCaseAscii(std::move(*name))] = std::move(*value);
  }
  auto program_id = parameters.find("program_id");
  if (program_id == parameters.end()) {
    FailWith(errorInfo, RFC_INVALID_PARAMETER, kavo_proto::kKeyInvalidParameter,
             "RfcCreateServer needs a program_id");
    return nullptr;
  }

  auto record = std::make_shared<kavo_proto::ServerRecord>();
  kavo_proto::ServerConfig& config = record->config;
  config.program_id = program_id->second;
  if (auto host = parameters.find("gwhost"); host != parameters.end())
    config.gw_host = host->second;
  if (auto serv = parameters.find("gwserv"); serv != parameters.end())
    config.gw_serv = serv->second;
  config.local_host = kavo_proto::LocalHostName();
  auto count = parameters.find("reg_count");
  record->reg_count =
      count == parameters.end() ? 1 : kavo_proto::ParseRegistrationCount(count->second);
  if (auto limit = parameters.find("max_call_bytes"); limit != parameters.end()) {
    config.max_call_bytes = kavo_proto::ParseMaxCallBytes(limit->second);
  }

  uint64_t number = kavo_proto::Servers().Lock().Insert(std::move(record));
  return kavo_proto::HandleFromNumber<RFC_SERVER_HANDLE>(number);
}

RFC_RC RfcAddServerStateChangedListener(RFC_SERVER_HANDLE serverHandle,
                                        RFC_SERVER_STATE_CHANGE_LISTENER /*listener*/,
                                        RFC_ERROR_INFO* errorInfo) {
  if (kavo_proto::Servers().Lock().Find(kavo_proto::ServerNumber(serverHandle)) == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_HANDLE, kavo_proto::kKeyInvalidHandle,
                    "RfcAddServerStateChangedListener was given a handle no server answers to");
  }
  return RFC_OK;
}

RFC_RC RfcLaunchServer(RFC_SERVER_HANDLE serverHandle, RFC_ERROR_INFO* errorInfo) {
  auto servers = kavo_proto::Servers().Lock();
  kavo_proto::ServerRecord* record = servers.Find(kavo_proto::ServerNumber(serverHandle));
  if (record == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_HANDLE, kavo_proto::kKeyInvalidHandle,
                    "RfcLaunchServer was given a handle no server answers to");
  }
  if (record->running_state) {
    return FailWith(errorInfo, RFC_ILLEGAL_STATE, kavo_proto::kKeyIllegalState,
                    "this server is already launched");
  }
  if (!kavo_proto::AnyFunctionInstalled()) {
    return FailWith(errorInfo, RFC_ILLEGAL_STATE, kavo_proto::kKeyIllegalState,
                    "no server function is installed; call RfcInstallServerFunction first");
  }
  kavo_proto::ServerConfig config = record->config;
  config.warn = kavo_proto::ErrorListenerCall(serverHandle, record->error_listener);
  kavo_proto::ProtoResult<kavo_proto::RunningServer> launched =
      kavo_proto::LaunchWorkers(config, record->reg_count, kavo_proto::NewCallHandler());
  if (auto* error = std::get_if<kavo_proto::ProtoError>(&launched)) {
    return FailWith(errorInfo, RFC_COMMUNICATION_FAILURE, kavo_proto::kKeyCommunicationFailure,
                    "registering " + record->config.program_id + ": " + error->Message());
  }
  record->running_state = std::make_shared<kavo_proto::Launch>(
      std::move(std::get<kavo_proto::RunningServer>(launched)));
  return RFC_OK;
}

RFC_RC RfcShutdownServer(RFC_SERVER_HANDLE serverHandle, uint32_t /*timeout*/,
                         RFC_ERROR_INFO* errorInfo) {
  std::vector<std::shared_ptr<kavo_proto::Launch>> stopping;
  {
    auto servers = kavo_proto::Servers().Lock();
    kavo_proto::ServerRecord* record = servers.Find(kavo_proto::ServerNumber(serverHandle));
    if (record == nullptr) {
      return FailWith(errorInfo, RFC_INVALID_HANDLE, kavo_proto::kKeyInvalidHandle,
                      "RfcShutdownServer was given a handle no server answers to");
    }
    if (record->running_state) record->stopping.push_back(std::move(record->running_state));
    stopping = record->stopping;  // a stop under way elsewhere is waited for as well
  }
  kavo_proto::StopAll(stopping);
  {
    auto servers = kavo_proto::Servers().Lock();
    if (kavo_proto::ServerRecord* record = servers.Find(kavo_proto::ServerNumber(serverHandle))) {
      std::erase_if(record->stopping, [&](const std::shared_ptr<kavo_proto::Launch>& launch) {
        return std::find(stopping.begin(), stopping.end(), launch) != stopping.end();
      });
    }
  }
  return RFC_OK;
}

RFC_RC RfcDestroyServer(RFC_SERVER_HANDLE serverHandle, RFC_ERROR_INFO* errorInfo) {
  std::shared_ptr<kavo_proto::ServerRecord> record =
      kavo_proto::Servers().Lock().Take(kavo_proto::ServerNumber(serverHandle));
  if (record == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_HANDLE, kavo_proto::kKeyInvalidHandle,
                    "RfcDestroyServer was given a handle no server answers to");
  }
  // The record is out of the registry: nothing else changes it any more.
  if (record->running_state) record->stopping.push_back(std::move(record->running_state));
  kavo_proto::StopAll(record->stopping);
  return RFC_OK;
}

RFC_RC RfcAddServerErrorListener(RFC_SERVER_HANDLE serverHandle, RFC_SERVER_ERROR_LISTENER listener,
                                 RFC_ERROR_INFO* errorInfo) {
  auto servers = kavo_proto::Servers().Lock();
  kavo_proto::ServerRecord* record = servers.Find(kavo_proto::ServerNumber(serverHandle));
  if (record == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_HANDLE, kavo_proto::kKeyInvalidHandle,
                    "RfcAddServerErrorListener was given a handle no server answers to");
  }
  record->error_listener = listener;
  return RFC_OK;
}
