/*
 * Checks a caller's buffer and copies a result into it, either as UTF-16 text with an optional
 * terminator or as raw bytes. It fills the error record on failure and clears it on success.
 */
#include "kavo-proto-nwrfc/buffer_output.h"

#include <cstring>
#include <string>

#include "kavo-proto-nwrfc/abi_trace.h"
#include "kavo-proto-nwrfc/error_info.h"
#include "kavo-proto-nwrfc/sapuc_text.h"

namespace kavo_proto {

RFC_RC WriteSapUcOut(std::string_view text, SAP_UC* buffer, uint32_t bufferLength,
                     uint32_t* length_out, RFC_ERROR_INFO* error_info, bool terminate) {
  // Counted before any check, so a buffer that is too small can be reported with the size it
  // needed.
  size_t units = Utf16Length(text);
  if (terminate && bufferLength == 0) {
    return FailWith(error_info, RFC_INVALID_PARAMETER, kKeyBufferTooSmall,
                    "a terminated value needs room for the terminator");
  }
  // Cannot wrap below zero, because a terminated write with a bufferLength of 0 was rejected
  // above. For example, a 5-unit text with bufferLength 5 and termination has room 4 and fails.
  size_t room = terminate ? bufferLength - 1 : bufferLength;
  if (units > room) {
    TraceTooSmall(units, room, text);
    return FailWith(error_info, RFC_INVALID_PARAMETER, kKeyBufferTooSmall,
                    "the value is " + std::to_string(units) + " characters and the buffer holds " +
                        std::to_string(room));
  }
  if (buffer == nullptr) {
    return FailWith(error_info, RFC_INVALID_PARAMETER, kKeyInvalidParameter, "no buffer");
  }
  DecodeUtf8Into(text, buffer);
  // Stays inside the buffer, since units is at most bufferLength - 1 here.
  if (terminate) buffer[units] = 0;
  if (length_out != nullptr) *length_out = static_cast<uint32_t>(units);
  ClearErrorInfo(error_info);
  return RFC_OK;
}

RFC_RC CopyBytesOut(std::string_view bytes, RFC_BYTE* buffer, uint32_t bufferLength,
                    uint32_t* length_out, RFC_ERROR_INFO* error_info) {
  if (bytes.size() > bufferLength) {
    return FailWith(error_info, RFC_INVALID_PARAMETER, kKeyBufferTooSmall,
                    "the value is " + std::to_string(bytes.size()) +
                        " bytes and the buffer holds " + std::to_string(bufferLength));
  }
  if (buffer == nullptr) {
    return FailWith(error_info, RFC_INVALID_PARAMETER, kKeyInvalidParameter, "no buffer");
  }
  // An empty view may carry a null data pointer, which memcpy must not receive.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  if (length_out != nullptr) *length_out = static_cast<uint32_t>(bytes.size());
  ClearErrorInfo(error_info);
  return RFC_OK;
}

}  // namespace kavo_proto
