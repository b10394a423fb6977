// Setting a text field from UTF-8 elements the caller already holds. Not among the interface's
// functions: the glue's own way of passing on a large answer (the JSON rows of a query), which
// RfcSetString would need joined into one buffer of the answer's size and widened to SAP_UC units
// only to narrow them back to the same UTF-8 bytes.
#ifndef KAVO_PROTO_NWRFC_UTF8_STRING_H_
#define KAVO_PROTO_NWRFC_UTF8_STRING_H_

#include <cstddef>
#include <string>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_proto {

// RfcSetString(handle, name, units, count, error_info) of the units RfcUTF8ToSAPUC gives for the
// text "[", `elements` joined by ",", "]", without joining it: the value keeps the elements
// (RfcValue::ArrayText), and the reply is written into its records from them. The same stored
// text (each ill-formed subpart becomes U+FFFD; the separators are ASCII, which ends every
// ill-formed subpart, so each element can be checked and replaced alone), the same checks,
// return codes and error info. The elements are checked on up to `threads` threads
// (MakeElementsWellFormed); a well-formed element is kept as it is, without a copy. The getters
// of the interface read the joined text.
RFC_RC SetArrayTextFromUtf8(RFC_FUNCTION_HANDLE handle, const SAP_UC* name,
                            std::vector<std::string> elements, size_t threads,
                            RFC_ERROR_INFO* error_info);

// SetArrayTextFromUtf8 of elements of which only those at the indices `non_ascii` may hold a byte
// above 0x7F, as the one who made them knows: only those are read and checked, on up to
// `threads` threads; every other element must be ASCII and is taken as it is. An index past the
// elements fails with RFC_INVALID_PARAMETER and stores nothing.
RFC_RC SetArrayTextFromUtf8(RFC_FUNCTION_HANDLE handle, const SAP_UC* name,
                            std::vector<std::string> elements, const std::vector<size_t>& non_ascii,
                            size_t threads, RFC_ERROR_INFO* error_info);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_UTF8_STRING_H_
