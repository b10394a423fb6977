/*
 * Registers, releases and reads the per-call entries in the FunctionHandles registry. Each access
 * holds the registry lock only for the map operation.
 */
#include "kavo-proto-nwrfc/field_values.h"

#include <utility>

#include "kavo-proto-nwrfc/registries.h"
#include "kavo-proto-nwrfc/sapuc_text.h"

namespace kavo_proto {

RFC_FUNCTION_HANDLE RegisterFunctionHandle(std::shared_ptr<FunctionHandleEntry> entry) {
  uint64_t handle = FunctionHandles().Lock().Insert(std::move(entry));
  return HandleFromNumber<RFC_FUNCTION_HANDLE>(handle);
}

std::shared_ptr<FunctionHandleEntry> ReleaseFunctionHandle(RFC_FUNCTION_HANDLE handle) {
  return FunctionHandles().Lock().Take(HandleNumber(handle));
}

SharedValue LookupFieldValue(RFC_FUNCTION_HANDLE handle, std::string_view name) {
  // Upper-cased, so "matnr" and "MATNR" reach the same value.
  std::string key = UpperCaseAscii(std::string(name));
  auto registry = FunctionHandles().Lock();
  const FunctionHandleEntry* entry = registry.Find(HandleNumber(handle));
  if (entry == nullptr) return nullptr;
  auto found = entry->values.find(key);
  // Only the pointer is copied under the lock; the caller reads the value after the lock is gone.
  return found == entry->values.end() ? nullptr : found->second;
}

bool StoreFieldValue(RFC_FUNCTION_HANDLE handle, std::string_view name, RfcValue value) {
  std::string key = UpperCaseAscii(std::string(name));
  auto shared = std::make_shared<RfcValue>(std::move(value));
  StoredValue replaced;  // an earlier value is freed after the mutex is released
  {
    auto registry = FunctionHandles().Lock();
    FunctionHandleEntry* entry = registry.Find(HandleNumber(handle));
    if (entry == nullptr) return false;
    // operator[] creates the slot for a name that is not yet present, so a setter can add fields
    // that the description does not declare.
    StoredValue& slot = entry->values[std::move(key)];
    replaced = std::move(slot);
    slot = std::move(shared);
  }
  return true;
}

}  // namespace kavo_proto
