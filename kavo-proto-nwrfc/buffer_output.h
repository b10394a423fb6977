// Writing a result into a caller's buffer: the checks, the copy and the error-info record, shared
// by the getters and the UTF-8 to SAP_UC conversion.
#ifndef KAVO_PROTO_NWRFC_BUFFER_OUTPUT_H_
#define KAVO_PROTO_NWRFC_BUFFER_OUTPUT_H_

#include <cstdint>
#include <string_view>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_proto {

// Writes `text` (UTF-8; an ill-formed subpart counts as one U+FFFD) as UTF-16 units to `buffer`,
// and a zero unit after them when `terminate`. Checks, in order: a terminated write into a
// bufferLength of 0; more units than the room (bufferLength, less one when terminating), which
// also writes the TOOSMALL trace line; a null buffer. On success stores the unit count in
// *length_out (when given), zeros *error_info (when given) and returns RFC_OK; the rest of the
// buffer is not touched. On failure nothing is written to the buffer or *length_out.
RFC_RC WriteSapUcOut(std::string_view text, SAP_UC* buffer, uint32_t bufferLength,
                     uint32_t* length_out, RFC_ERROR_INFO* error_info, bool terminate);

// Copies `bytes` to `buffer`. Checks, in order: more bytes than bufferLength; a null buffer. On
// success stores the byte count in *length_out (when given), zeros *error_info and returns RFC_OK.
RFC_RC CopyBytesOut(std::string_view bytes, RFC_BYTE* buffer, uint32_t bufferLength,
                    uint32_t* length_out, RFC_ERROR_INFO* error_info);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_BUFFER_OUTPUT_H_
