// Setting a text field from UTF-8 the caller already holds. Not one of the interface's functions:
// the glue's own way of passing on a large answer (the JSON rows of a query), which RfcSetString
// would need widened to SAP_UC units only to narrow them back to the same UTF-8 bytes.
#ifndef KAVO_PROTO_NWRFC_UTF8_STRING_H_
#define KAVO_PROTO_NWRFC_UTF8_STRING_H_

#include <cstddef>
#include <string>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_proto {

// Room for a text of `bytes` bytes that the caller writes whole and then passes to
// SetStringFromUtf8: for a large text the memory the engine keeps from an earlier reply, when
// that is large enough, else fresh memory made ready for writing on up to `threads` threads.
// size() is `bytes`; the content is to be overwritten.
std::string Utf8TextBuffer(size_t bytes, size_t threads);

// RfcSetString(handle, name, units, count, error_info) with the units RfcUTF8ToSAPUC gives for
// `text`: the same stored value (each ill-formed subpart becomes U+FFFD), the same checks, return
// codes and error info. A well-formed text is stored as it is, without a copy.
RFC_RC SetStringFromUtf8(RFC_FUNCTION_HANDLE handle, const SAP_UC* name, std::string text,
                         RFC_ERROR_INFO* error_info);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_UTF8_STRING_H_
