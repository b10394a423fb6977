// How the function interface reports a failure: the return code, and the caller's RFC_ERROR_INFO
// record when one is given.
#ifndef KAVO_PROTO_NWRFC_ERROR_INFO_H_
#define KAVO_PROTO_NWRFC_ERROR_INFO_H_

#include <string_view>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_proto {

// Key texts: the names of the codes, and the key of a caller's buffer that is too small (which is
// reported with code RFC_INVALID_PARAMETER).
inline constexpr std::string_view kKeyCommunicationFailure = "RFC_COMMUNICATION_FAILURE";
inline constexpr std::string_view kKeyInvalidHandle = "RFC_INVALID_HANDLE";
inline constexpr std::string_view kKeyNotFound = "RFC_NOT_FOUND";
inline constexpr std::string_view kKeyIllegalState = "RFC_ILLEGAL_STATE";
inline constexpr std::string_view kKeyInvalidParameter = "RFC_INVALID_PARAMETER";
inline constexpr std::string_view kKeyBufferTooSmall = "RFC_BUFFER_TOO_SMALL";

// Unless `error_info` is null: zeros key, message and the ABAP message fields, stores code and
// group, then the key (at most 127 UTF-16 units) and the message (at most 511 units), so a zero
// unit always follows each; a cut may split a surrogate pair. Returns `code`.
RFC_RC FillErrorInfo(RFC_ERROR_INFO* error_info, RFC_RC code, RFC_ERROR_GROUP group,
                     std::string_view key, std::string_view message);

// FillErrorInfo with the group that goes with the code: COMMUNICATION_FAILURE for
// RFC_COMMUNICATION_FAILURE, EXTERNAL_RUNTIME_FAILURE for every other code.
RFC_RC FailWith(RFC_ERROR_INFO* error_info, RFC_RC code, std::string_view key,
                std::string_view message);

// Sets the whole record to zeros unless `error_info` is null (the success of the value accessors
// and the text conversions).
void ClearErrorInfo(RFC_ERROR_INFO* error_info);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_ERROR_INFO_H_
