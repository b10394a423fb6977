// Server handles: RfcCreateServer, RfcAddServerStateChangedListener, RfcLaunchServer,
// RfcShutdownServer and RfcDestroyServer over the server registry.
//
// Every function takes the server registry's mutex. RfcLaunchServer holds it for the whole
// launch, the wait for every worker's first registration outcome included (inside it, briefly,
// the installed-function registry); shutdown and destroy take the running workers out under the
// mutex and stop them after releasing it, so a stop never blocks the other server handles.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// The entry of the server registry, from RfcCreateServer to RfcDestroyServer.
struct ServerRecord {
  ServerConfig config;
  uint64_t reg_count = 1;
  // Present from a successful launch until a shutdown or destroy takes it out.
  std::optional<RunningServer> running_state;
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
// a number beyond 64 bits included, gives 1.
uint64_t ParseRegistrationCount(std::string_view text) {
  constexpr uint64_t kFallback = 1;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kFallback;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kFallback;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return kFallback;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t ServerNumber(RFC_SERVER_HANDLE handle) { return HandleNumber(handle); }

}  // namespace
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
  kavo_proto::ProtoResult<kavo_proto::RunningServer> launched =
      kavo_proto::LaunchWorkers(record->config, record->reg_count, kavo_proto::NewCallHandler());
  if (auto* error = std::get_if<kavo_proto::ProtoError>(&launched)) {
    return FailWith(errorInfo, RFC_COMMUNICATION_FAILURE, kavo_proto::kKeyCommunicationFailure,
                    "registering " + record->config.program_id + ": " + error->Message());
  }
  record->running_state = std::move(std::get<kavo_proto::RunningServer>(launched));
  return RFC_OK;
}

RFC_RC RfcShutdownServer(RFC_SERVER_HANDLE serverHandle, uint32_t /*timeout*/,
                         RFC_ERROR_INFO* errorInfo) {
  std::optional<kavo_proto::RunningServer> running;
  {
    auto servers = kavo_proto::Servers().Lock();
    kavo_proto::ServerRecord* record = servers.Find(kavo_proto::ServerNumber(serverHandle));
    if (record == nullptr) {
      return FailWith(errorInfo, RFC_INVALID_HANDLE, kavo_proto::kKeyInvalidHandle,
                      "RfcShutdownServer was given a handle no server answers to");
    }
    running.swap(record->running_state);
  }
  if (running) kavo_proto::StopWorkers(*running);
  return RFC_OK;
}

RFC_RC RfcDestroyServer(RFC_SERVER_HANDLE serverHandle, RFC_ERROR_INFO* errorInfo) {
  std::shared_ptr<kavo_proto::ServerRecord> record =
      kavo_proto::Servers().Lock().Take(kavo_proto::ServerNumber(serverHandle));
  if (record == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_HANDLE, kavo_proto::kKeyInvalidHandle,
                    "RfcDestroyServer was given a handle no server answers to");
  }
  if (record->running_state) kavo_proto::StopWorkers(*record->running_state);
  return RFC_OK;
}
