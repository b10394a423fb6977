// Function handles and their field values: the registry entry that the dispatch creates for one
// call, and the lookups and stores behind the value accessors (RfcGet*/RfcSet*).
#ifndef KAVO_PROTO_NWRFC_FIELD_VALUES_H_
#define KAVO_PROTO_NWRFC_FIELD_VALUES_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kavo-proto-nwrfc/function_desc.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-wire/abap_value.h"

namespace kavo_proto {

// A stored field value. Values are never changed once stored (a setter replaces the pointer, not
// the value), so a reader takes a reference under the registry's mutex and reads the value after
// releasing it: a multi-megabyte value is never copied while the mutex, shared by every worker,
// is held. Only the owner of a released entry may move a value out, and only when it holds the
// last reference.
using StoredValue = std::shared_ptr<RfcValue>;
using SharedValue = std::shared_ptr<const RfcValue>;

// The entry of the function-handle registry: lives from the registration before a handler call to
// the release after it.
struct FunctionHandleEntry {
  std::shared_ptr<const FunctionDescription> description;
  std::unordered_map<std::string, StoredValue> values;  // by upper-cased field name
  std::string name;                                     // the function name, upper-cased
};

// Stores `entry` under the next function handle (from 0x1000) and returns the handle.
RFC_FUNCTION_HANDLE RegisterFunctionHandle(std::shared_ptr<FunctionHandleEntry> entry);

// Removes the entry with all its values; the handle is invalid from then on. Returns the entry
// (null for an unknown handle), so the caller can read the values without the mutex.
std::shared_ptr<FunctionHandleEntry> ReleaseFunctionHandle(RFC_FUNCTION_HANDLE handle);

// The value under `name` (upper-cased here), or null for an unknown handle or a name without a
// value. Holds the registry's mutex for the lookup and a reference count increment only.
SharedValue LookupFieldValue(RFC_FUNCTION_HANDLE handle, std::string_view name);

// Puts `value` under `name` (upper-cased here), replacing an earlier value. False (the value is
// dropped) for an unknown handle.
bool StoreFieldValue(RFC_FUNCTION_HANDLE handle, std::string_view name, RfcValue value);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_FIELD_VALUES_H_
