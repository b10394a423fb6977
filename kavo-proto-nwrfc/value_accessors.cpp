// The value accessors: RfcGetChars, RfcGetString, RfcGetStringLength, RfcGetXString,
// RfcSetChars, RfcSetString and RfcSetXString, and the glue's SetArrayTextFromUtf8.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavo-proto-nwrfc/abi_trace.h"
#include "kavo-proto-nwrfc/buffer_output.h"
#include "kavo-proto-nwrfc/error_info.h"
#include "kavo-proto-nwrfc/field_values.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"
#include "kavo-proto-nwrfc/utf8_string.h"
#include "kavo-proto-nwrfc/value_text.h"
#include "kavo-proto-wire/abap_value.h"

namespace kavo_proto {
namespace {

// Maps the RFC value getters and setters onto the handle's stored field values. Each getter runs
// FindField to turn the SAP_UC name into a string and look up its SharedValue, then renders it
// through value_text (ValueToText, ValueToBytes, ValueTextLength) into the caller's buffer. Each
// setter builds an RfcValue and ends in SetFieldValue, which stores it under the name. The two
// SetArrayTextFromUtf8 overloads first make the elements well formed and count their bytes, so the
// stored ArrayText knows its joined size without being joined.
constexpr char kNoFieldName[] = "no field name";

// The getters' common start: the value under the name, or a failure already reported. An unknown
// or released handle reports RFC_NOT_FOUND like a missing field.
RFC_RC FindField(RFC_FUNCTION_HANDLE handle, const SAP_UC* name, RFC_ERROR_INFO* error_info,
                 SharedValue* value) {
  // A name that SapUcArgToString rejects fails here, before the handle is looked at.
  std::optional<std::string> field = SapUcArgToString(name);
  if (!field)
    return FailWith(error_info, RFC_INVALID_PARAMETER, kKeyInvalidParameter, kNoFieldName);
  *value = LookupFieldValue(handle, *field);
  if (*value == nullptr) {
    TraceMissingField(*field);
    return FailWith(error_info, RFC_NOT_FOUND, kKeyNotFound, *field + " is not set");
  }
  // error_info is left untouched on success, so each caller clears or fills it itself.
  return RFC_OK;
}

// The setters' common end.
RFC_RC SetFieldValue(RFC_FUNCTION_HANDLE handle, const SAP_UC* name, RfcValue value,
                     RFC_ERROR_INFO* error_info) {
  std::optional<std::string> field = SapUcArgToString(name);
  if (!field)
    return FailWith(error_info, RFC_INVALID_PARAMETER, kKeyInvalidParameter, kNoFieldName);
  // The value has already been moved in, so it is consumed even when the store fails.
  if (!StoreFieldValue(handle, *field, std::move(value))) {
    return FailWith(error_info, RFC_INVALID_HANDLE, kKeyInvalidHandle,
                    "the handle is not one this library issued, or has been closed");
  }
  // Only a stored value clears error_info; every failure path fills it instead.
  ClearErrorInfo(error_info);
  return RFC_OK;
}

RFC_RC GetText(RFC_FUNCTION_HANDLE handle, const SAP_UC* name, SAP_UC* buffer,
               uint32_t bufferLength, uint32_t* length_out, RFC_ERROR_INFO* error_info,
               bool terminate) {
  SharedValue value;
  if (RFC_RC rc = FindField(handle, name, error_info, &value); rc != RFC_OK) return rc;
  // The rendered view may point into scratch, so scratch must outlive WriteSapUcOut.
  std::string scratch;
  return WriteSapUcOut(ValueToText(*value, &scratch), buffer, bufferLength, length_out, error_info,
                       terminate);
}

RFC_RC SetText(RFC_FUNCTION_HANDLE handle, const SAP_UC* name, const SAP_UC* units, uint32_t count,
               RFC_ERROR_INFO* error_info) {
  RfcValue::Text text;
  // A null units pointer stores the empty Text whatever count says.
  if (units != nullptr) text.utf8 = CaptureSapUcText(units, count);
  return SetFieldValue(handle, name, RfcValue(std::move(text)), error_info);
}

// The setters' common end for well-formed elements of `bytes` bytes in all, kept as they are.
RFC_RC SetArrayText(RFC_FUNCTION_HANDLE handle, const SAP_UC* name,
                    std::vector<std::string> elements, size_t bytes, RFC_ERROR_INFO* error_info) {
  RfcValue::ArrayText value;
  // The size is derived from the byte total, not by joining: elements "ab" and "c" with 3 bytes
  // give 3 + 1 comma + 2 brackets = 6, the length of "[ab,c]".
  value.size = ArrayTextSize(bytes, elements.size());
  value.elements = std::move(elements);
  return SetFieldValue(handle, name, RfcValue(std::move(value)), error_info);
}

}  // namespace

RFC_RC SetArrayTextFromUtf8(RFC_FUNCTION_HANDLE handle, const SAP_UC* name,
                            std::vector<std::string> elements, size_t threads,
                            RFC_ERROR_INFO* error_info) {
  // The returned byte total is the elements' size after they are made well formed, which is what
  // SetArrayText needs.
  const size_t bytes = MakeElementsWellFormed(&elements, threads);
  return SetArrayText(handle, name, std::move(elements), bytes, error_info);
}

RFC_RC SetArrayTextFromUtf8(RFC_FUNCTION_HANDLE handle, const SAP_UC* name,
                            std::vector<std::string> elements, const std::vector<size_t>& non_ascii,
                            size_t threads, RFC_ERROR_INFO* error_info) {
  // All indices are checked before anything is changed, so a bad index leaves the elements
  // unaltered and stores nothing.
  for (const size_t index : non_ascii) {
    if (index >= elements.size()) {
      return FailWith(error_info, RFC_INVALID_PARAMETER, kKeyInvalidParameter,
                      "a non-ASCII element's index is past the elements");
    }
  }
  const size_t bytes = MakeElementsWellFormed(&elements, non_ascii, threads);
  return SetArrayText(handle, name, std::move(elements), bytes, error_info);
}

}  // namespace kavo_proto

RFC_RC RfcGetChars(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, SAP_UC* charBuffer,
                   uint32_t bufferLength, RFC_ERROR_INFO* errorInfo) {
  // No length output and terminate false: the text is written as raw characters, unlike
  // RfcGetString, which asks for both.
  return kavo_proto::GetText(dataHandle, name, charBuffer, bufferLength, nullptr, errorInfo,
                             /*terminate=*/false);
}

RFC_RC RfcGetString(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, SAP_UC* stringBuffer,
                    uint32_t bufferLength, uint32_t* stringLength, RFC_ERROR_INFO* errorInfo) {
  return kavo_proto::GetText(dataHandle, name, stringBuffer, bufferLength, stringLength, errorInfo,
                             /*terminate=*/true);
}

RFC_RC RfcGetStringLength(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name,
                          uint32_t* stringLength, RFC_ERROR_INFO* errorInfo) {
  kavo_proto::SharedValue value;
  if (RFC_RC rc = kavo_proto::FindField(dataHandle, name, errorInfo, &value); rc != RFC_OK) {
    return rc;
  }
  // A null stringLength still returns RFC_OK once the field exists.
  if (stringLength != nullptr) {
    *stringLength = static_cast<uint32_t>(kavo_proto::ValueTextLength(*value));
  }
  kavo_proto::ClearErrorInfo(errorInfo);
  return RFC_OK;
}

RFC_RC RfcGetXString(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, SAP_RAW* byteBuffer,
                     uint32_t bufferLength, uint32_t* xstringLength, RFC_ERROR_INFO* errorInfo) {
  kavo_proto::SharedValue value;
  if (RFC_RC rc = kavo_proto::FindField(dataHandle, name, errorInfo, &value); rc != RFC_OK) {
    return rc;
  }
  std::string scratch;
  // Bytes values are copied as they are; every other kind is copied as the bytes of its text form,
  // held in scratch.
  return kavo_proto::CopyBytesOut(kavo_proto::ValueToBytes(*value, &scratch), byteBuffer,
                                  bufferLength, xstringLength, errorInfo);
}

RFC_RC RfcSetChars(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, const SAP_UC* charValue,
                   uint32_t valueLength, RFC_ERROR_INFO* errorInfo) {
  // RfcSetChars and RfcSetString share SetText, so both store the same Text value.
  return kavo_proto::SetText(dataHandle, name, charValue, valueLength, errorInfo);
}

RFC_RC RfcSetString(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, const SAP_UC* stringValue,
                    uint32_t valueLength, RFC_ERROR_INFO* errorInfo) {
  return kavo_proto::SetText(dataHandle, name, stringValue, valueLength, errorInfo);
}

RFC_RC RfcSetXString(RFC_FUNCTION_HANDLE dataHandle, const SAP_UC* name, const SAP_RAW* byteValue,
                     uint32_t valueLength, RFC_ERROR_INFO* errorInfo) {
  kavo_proto::RfcValue::Bytes bytes;
  // A null byteValue stores empty Bytes, ignoring valueLength.
  if (byteValue != nullptr) {
    bytes.data.assign(reinterpret_cast<const char*>(byteValue), valueLength);
  }
  return kavo_proto::SetFieldValue(dataHandle, name, kavo_proto::RfcValue(std::move(bytes)),
                                   errorInfo);
}
