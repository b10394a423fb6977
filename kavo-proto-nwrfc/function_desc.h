// Function descriptions (RfcCreateFunctionDesc, RfcAddParameter) and installed functions
// (RfcInstallServerFunction): the records behind them and the lookups the dispatch and the server
// launch need.
#ifndef KAVO_PROTO_NWRFC_FUNCTION_DESC_H_
#define KAVO_PROTO_NWRFC_FUNCTION_DESC_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-wire/abap_value.h"

namespace kavo_proto {

// The direction of a parameter; an unrecognised RFC_DIRECTION number is kept as it is.
enum class ParameterDirection : uint32_t {
  Import = 1,
  Export = 2,
  Changing = 3,
  Tables = 7,
};

struct ParameterRecord {
  std::string name;  // upper-cased
  ParameterDirection direction = ParameterDirection::Import;
  AbapType type = AbapType::Char;
  uint32_t length = 0;  // bytes: ucLength, or 2 * nucLength when ucLength is 0
};

// An entry of the description registry: never removed, and it may grow at any time.
struct FunctionDescription {
  std::string name;                         // upper-cased
  std::vector<ParameterRecord> parameters;  // declaration order
};

// An entry of the installed-function registry, keyed by the description's name. The copy is
// shared read-only with every dispatch that uses it; a later installation under the same name
// replaces the entry's reference, and the old copy goes with the last call still using it.
struct InstalledFunction {
  std::shared_ptr<const FunctionDescription> description;
  RFC_SERVER_FUNCTION handler = nullptr;
};

// The AbapType of an RFCTYPE code; an unknown code gives AbapType::Unknown(code).
AbapType AbapTypeFromRfcType(uint32_t rfc_type);

// The direction of an RFC_DIRECTION number.
ParameterDirection DirectionFromRfcDirection(uint32_t rfc_direction);

// An independent copy of the name and every parameter record.
FunctionDescription CloneFunctionDescription(const FunctionDescription& description);

// The installed function under `upper_name` (a new reference to its copy and its handler), or
// nothing. Holds the installed-function registry's mutex only for the lookup.
std::optional<InstalledFunction> LookupInstalledFunction(const std::string& upper_name);

// Whether any function is installed. Takes the installed-function registry's mutex briefly; may
// be called while the server registry's mutex is held (that is the one allowed nesting).
bool AnyFunctionInstalled();

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_FUNCTION_DESC_H_
