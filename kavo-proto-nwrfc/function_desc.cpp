/*
 * Builds function descriptions through the C interface and installs them as server functions.
 * RfcCreateFunctionDesc registers an empty description and RfcAddParameter appends parameters to
 * it. RfcInstallServerFunction copies the description into the installed-function registry under
 * its upper-cased name, where the dispatch looks it up. Both registries are reached only under
 * their own locks, and the lookups hand out copies, so nothing found is used after a lock is
 * released.
 */
#include "kavo-proto-nwrfc/function_desc.h"

#include <iterator>
#include <utility>

#include "kavo-proto-nwrfc/error_info.h"
#include "kavo-proto-nwrfc/registries.h"
#include "kavo-proto-nwrfc/sapuc_text.h"

namespace kavo_proto {
namespace {

// The array length of the parameter name field, used to bound the read of that field.
constexpr size_t kParameterNameUnits = std::size(RFC_PARAMETER_DESC{}.name);

}  // namespace

// Maps the RFC type codes to ABAP types; an unrecognized code is kept as an Unknown type rather
// than rejected.
AbapType AbapTypeFromRfcType(uint32_t rfc_type) {
  switch (rfc_type) {
    case RFCTYPE_CHAR:
      return AbapType::Char;
    case RFCTYPE_DATE:
      return AbapType::Date;
    case RFCTYPE_BCD:
      return AbapType::Bcd;
    case RFCTYPE_TIME:
      return AbapType::Time;
    case RFCTYPE_BYTE:
      return AbapType::Byte;
    case RFCTYPE_TABLE:
      return AbapType::Table;
    case RFCTYPE_NUM:
      return AbapType::Numc;
    case RFCTYPE_FLOAT:
      return AbapType::Float;
    case RFCTYPE_INT:
      return AbapType::Int4;
    case RFCTYPE_INT2:
      return AbapType::Int2;
    case RFCTYPE_INT1:
      return AbapType::Int1;
    case RFCTYPE_STRUCTURE:
      return AbapType::Structure;
    case RFCTYPE_DECF16:
      return AbapType::DecFloat16;
    case RFCTYPE_DECF34:
      return AbapType::DecFloat34;
    case RFCTYPE_STRING:
      return AbapType::String;
    case RFCTYPE_XSTRING:
      return AbapType::XString;
    case RFCTYPE_INT8:
      return AbapType::Int8;
    default:
      return AbapType::Unknown(rfc_type);
  }
}

ParameterDirection DirectionFromRfcDirection(uint32_t rfc_direction) {
  return static_cast<ParameterDirection>(rfc_direction);
}

// Copies the name and the parameter list into a new description.
FunctionDescription CloneFunctionDescription(const FunctionDescription& description) {
  return FunctionDescription{description.name, description.parameters};
}

std::optional<InstalledFunction> LookupInstalledFunction(const std::string& upper_name) {
  auto registry = InstalledFunctions().Lock();
  const InstalledFunction* installed = registry.Find(upper_name);
  if (installed == nullptr) return std::nullopt;
  // Returned by value, so the caller keeps its description pointer and handler even if the
  // function is reinstalled meanwhile.
  return *installed;
}

bool AnyFunctionInstalled() { return !InstalledFunctions().Lock().Empty(); }

}  // namespace kavo_proto

using kavo_proto::FailWith;

RFC_FUNCTION_DESC_HANDLE RfcCreateFunctionDesc(const SAP_UC* name, RFC_ERROR_INFO* errorInfo) {
  std::optional<std::string> text = kavo_proto::SapUcArgToString(name);
  if (!text) {
    FailWith(errorInfo, RFC_INVALID_PARAMETER, kavo_proto::kKeyInvalidParameter,
             "RfcCreateFunctionDesc was given no function name");
    return nullptr;
  }
  auto description = std::make_shared<kavo_proto::FunctionDescription>();
  // Upper-cased so that the installed key matches the upper-cased names the dispatch looks up.
  description->name = kavo_proto::UpperCaseAscii(std::move(*text));
  uint64_t handle = kavo_proto::Descriptions().Lock().Insert(std::move(description));
  return kavo_proto::HandleFromNumber<RFC_FUNCTION_DESC_HANDLE>(handle);
}

RFC_RC RfcAddParameter(RFC_FUNCTION_DESC_HANDLE funcDesc, const RFC_PARAMETER_DESC* paramDescr,
                       RFC_ERROR_INFO* errorInfo) {
  using namespace kavo_proto;
  if (paramDescr == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyInvalidParameter,
                    "RfcAddParameter was given no parameter description");
  }
  ParameterRecord record;
  // Upper-cased to match the keys of the field values, which are also upper-cased.
  record.name = UpperCaseAscii(
      CaptureSapUcText(paramDescr->name, FixedFieldLength(paramDescr->name, kParameterNameUnits)));
  record.direction = DirectionFromRfcDirection(paramDescr->direction);
  record.type = AbapTypeFromRfcType(paramDescr->type);
  // A zero ucLength falls back to twice nucLength: a ucLength of 0 and a nucLength of 10 give 20.
  record.length = paramDescr->ucLength != 0 ? paramDescr->ucLength : 2 * paramDescr->nucLength;

  // The record is built before the lock is taken, so the text decoding does not hold the mutex.
  auto registry = Descriptions().Lock();
  FunctionDescription* description = registry.Find(HandleNumber(funcDesc));
  if (description == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_HANDLE, kKeyInvalidHandle,
                    "RfcAddParameter was given a handle no description answers to");
  }
  // Appended without a check for an earlier parameter of the same name.
  description->parameters.push_back(std::move(record));
  return RFC_OK;
}

RFC_RC RfcInstallServerFunction(const SAP_UC* /*sysId*/, RFC_FUNCTION_DESC_HANDLE funcDescHandle,
                                RFC_SERVER_FUNCTION serverFunction, RFC_ERROR_INFO* errorInfo) {
  using namespace kavo_proto;
  // A null handler would be called without a check by every later dispatch of this name.
  if (serverFunction == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyInvalidParameter,
                    "RfcInstallServerFunction was given no server function");
  }
  std::shared_ptr<const FunctionDescription> copy;
  {
    auto registry = Descriptions().Lock();
    const FunctionDescription* description = registry.Find(HandleNumber(funcDescHandle));
    if (description == nullptr) {
      return FailWith(errorInfo, RFC_INVALID_HANDLE, kKeyInvalidHandle,
                      "RfcInstallServerFunction was given a handle no description answers to");
    }
    // Cloned under the lock, so parameters added to the description handle later do not change the
    // installed function.
    copy = std::make_shared<const FunctionDescription>(CloneFunctionDescription(*description));
  }
  // Taken before `copy` is moved into the installed record.
  std::string key = copy->name;
  auto installed =
      std::make_shared<InstalledFunction>(InstalledFunction{std::move(copy), serverFunction});
  std::shared_ptr<InstalledFunction> replaced;
  {
    auto registry = InstalledFunctions().Lock();
    replaced = registry.FindShared(key);  // dropped after the mutex is released
    // Overwrites any function installed earlier under the same name; dispatches that already
    // looked it up keep their own copy.
    registry.Put(key, std::move(installed));
  }
  return RFC_OK;
}
