// Setting a text field from UTF-8 the caller already holds. Not among the interface's functions:
// the glue's own way of passing on a large answer (the JSON rows of a query), which RfcSetString
// would need widened to SAP_UC units only to narrow them back to the same UTF-8 bytes, and
// joined into one buffer of the answer's size.
#ifndef KAVO_PROTO_NWRFC_UTF8_STRING_H_
#define KAVO_PROTO_NWRFC_UTF8_STRING_H_

#include <cstddef>
#include <string>
#include <vector>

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

// SetStringFromUtf8 of the text "[", `elements` joined by ",", "]", without joining it: the
// value keeps the elements (RfcValue::ArrayText), and the reply is written into its records from
// them. The same stored text, checks, return codes and error info: an element that is not
// well-formed UTF-8 is stored as SetStringFromUtf8 stores its bytes (the separators are ASCII,
// which ends every ill-formed subpart, so this is what the whole text's check gives). The
// elements are checked on up to `threads` threads (MakeElementsWellFormed). The getters of the
// interface read the joined text.
RFC_RC SetArrayTextFromUtf8(RFC_FUNCTION_HANDLE handle, const SAP_UC* name,
                            std::vector<std::string> elements, size_t threads,
                            RFC_ERROR_INFO* error_info);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_UTF8_STRING_H_
