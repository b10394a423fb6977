/*
 * Turns an inbound call into a handler run and its outcome. DispatchServerCall looks up the
 * installed function, fills a new FunctionHandleEntry with a value for every declared parameter,
 * registers it as a function handle and calls the handler, which reaches the values through that
 * handle. After the handler returns, the entry is taken out of the registry. Then either the
 * failure is translated from the error record, or the exports are collected from the entry without
 * the registry mutex.
 */
#include "kavo-proto-nwrfc/dispatch.h"

#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavo-proto-nwrfc/abi_trace.h"
#include "kavo-proto-nwrfc/field_values.h"
#include "kavo-proto-nwrfc/function_desc.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"

namespace kavo_proto {
namespace {

constexpr char kDefaultMessageType[] = "E";
constexpr char kUnknownException[] = "the handler ended with an exception that carries no text";

// Releases the function handle when the call leaves the dispatch, on every path.
class HandleRelease {
 public:
  explicit HandleRelease(RFC_FUNCTION_HANDLE handle) : handle_(handle) {}
  HandleRelease(const HandleRelease&) = delete;
  HandleRelease& operator=(const HandleRelease&) = delete;
  // Covers the returns from the catch blocks and any exception thrown past them, so the handle
  // never stays registered after the dispatch.
  ~HandleRelease() {
    if (handle_ != nullptr) ReleaseFunctionHandle(handle_);
  }
  // Releases now and hands the entry over.
  std::shared_ptr<FunctionHandleEntry> Release() {
    // The member is cleared first, so the destructor does not release the same handle a second
    // time.
    RFC_FUNCTION_HANDLE handle = handle_;
    handle_ = nullptr;
    return ReleaseFunctionHandle(handle);
  }

 private:
  RFC_FUNCTION_HANDLE handle_;
};

template <size_t N>
std::string FieldText(const SAP_UC (&field)[N]) {
  // Reads at most N units of the fixed-size field.
  return CaptureSapUcText(field, FixedFieldLength(field, N));
}

bool IsExported(ParameterDirection direction) {
  return direction == ParameterDirection::Export || direction == ParameterDirection::Changing;
}

// The exports from a released entry, which this thread now owns alone. A value is moved out when
// no later export needs it and nobody else holds it, so large exports are not copied.
CallOutcome::Exports CollectExports(const FunctionDescription& description,
                                    FunctionHandleEntry& entry) {
  // Counts how often each name is exported, so a name listed twice keeps its value for the second
  // listing. With X listed as both an export and a changing parameter, the count is 2: the first
  // listing copies the value and the second may move it.
  std::unordered_map<std::string, size_t> uses_left;
  for (const ParameterRecord& parameter : description.parameters) {
    if (IsExported(parameter.direction)) ++uses_left[parameter.name];
  }
  CallOutcome::Exports exports;
  for (const ParameterRecord& parameter : description.parameters) {
    if (!IsExported(parameter.direction)) continue;
    bool last_use = --uses_left[parameter.name] == 0;
    auto found = entry.values.find(parameter.name);
    // A missing or null value gives no export for that name.
    if (found == entry.values.end() || found->second == nullptr) continue;
    StoredValue& stored = found->second;
    // A use_count of 1 means that no SharedValue taken through LookupFieldValue is still alive
    // elsewhere.
    RfcValue value = last_use && stored.use_count() == 1 ? std::move(*stored) : *stored;
    exports.values.push_back({parameter.name, ToWireExport(parameter.type, std::move(value))});
  }
  return exports;
}

CallOutcome OutcomeOfFailure(RFC_RC rc, const RFC_ERROR_INFO& info) {
  if (rc == RFC_ABAP_EXCEPTION) return CallOutcome::AbapException{FieldText(info.key)};
  if (rc == RFC_ABAP_MESSAGE) {
    AbapMessage message;
    message.message_class = FieldText(info.abapMsgClass);
    message.type = FieldText(info.abapMsgType);
    if (message.type.empty()) message.type = std::string(kDefaultMessageType);
    message.number = FieldText(info.abapMsgNumber);
    message.variables = {FieldText(info.abapMsgV1), FieldText(info.abapMsgV2),
                         FieldText(info.abapMsgV3), FieldText(info.abapMsgV4)};
    return message;
  }
  std::string text = FieldText(info.message);
  if (text.empty()) text = "the handler returned rc=" + std::to_string(static_cast<int>(rc));
  return MakeSystemMessage(std::move(text));
}

class DispatchingCallHandler : public CallHandler {
 public:
  CallOutcome DispatchServerCall(const InboundCall& call) override {
    return kavo_proto::DispatchServerCall(call);
  }
};

}  // namespace

RfcValue TypeDefault(AbapType type) {
  switch (type.kind()) {
    case AbapType::Kind::Float:
      return RfcValue::Float{0};
    case AbapType::Kind::Int1:
    case AbapType::Kind::Int2:
    case AbapType::Kind::Int4:
    case AbapType::Kind::Int8:
      return RfcValue::Int{0};
    case AbapType::Kind::Byte:
    case AbapType::Kind::XString:
      return RfcValue::Bytes{};
    default:
      return RfcValue::Text{};
  }
}

CallOutcome DispatchServerCall(const InboundCall& call) {
  // Upper-cased because descriptions are registered under upper-cased names.
  std::string name = UpperCaseAscii(call.function_name);
  TraceDispatch(name, call.requested_names);

  std::optional<InstalledFunction> installed = LookupInstalledFunction(name);
  if (!installed) return MakeSystemMessage(name + " is not installed on this server");
  // Stays valid while `installed` holds the description's shared pointer.
  const FunctionDescription& description = *installed->description;

  auto entry = std::make_shared<FunctionHandleEntry>();
  entry->description = installed->description;
  entry->name = name;
  for (const ParameterRecord& parameter : description.parameters) {
    ImportLookup found = FindImport(call, parameter.name, parameter.type);
    RfcValue* decoded = std::get_if<RfcValue>(&found);
    // Every declared parameter gets a value, so the handler's getters find one even when the call
    // brought none.
    entry->values[parameter.name] = std::make_shared<RfcValue>(
        decoded != nullptr ? std::move(*decoded) : TypeDefault(parameter.type));
  }

  // Registered only after all the values are in place, so no other thread sees a half-filled
  // entry.
  RFC_FUNCTION_HANDLE function_handle = RegisterFunctionHandle(std::move(entry));
  HandleRelease handle(function_handle);
  RFC_ERROR_INFO info{};
  RFC_RC rc;
  try {
    // The handler gets no connection handle.
    rc = installed->handler(nullptr, function_handle, &info);
  } catch (const std::exception& error) {
    std::string text = error.what();
    return MakeSystemMessage(text.empty() ? kUnknownException : std::move(text));
  } catch (...) {
    return MakeSystemMessage(kUnknownException);
  }

  // Released before the return code is examined, so the values are read from an entry that no
  // other thread can reach.
  std::shared_ptr<FunctionHandleEntry> released = handle.Release();
  if (rc != RFC_OK) return OutcomeOfFailure(rc, info);
  // Null when the registry no longer holds the entry, which gives an empty export list.
  if (released == nullptr) return CallOutcome::Exports{};
  return CollectExports(description, *released);
}

std::shared_ptr<CallHandler> NewCallHandler() { return std::make_shared<DispatchingCallHandler>(); }

}  // namespace kavo_proto
