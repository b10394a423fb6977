// Conversions between the SAP_UC (UTF-16) texts of the function interface and the engine's UTF-8
// texts. Written out by hand: the replacement rules below are part of the interface's behaviour,
// and library converters (iconv, wstring_convert, mbstowcs) differ from them.
#ifndef KAVO_PROTO_NWRFC_SAPUC_TEXT_H_
#define KAVO_PROTO_NWRFC_SAPUC_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_proto {

// The most units SapUcArgToString reads from a zero-terminated argument.
inline constexpr size_t kMaxArgUnits = 1000000;

// Texts of at least this many units are converted on several threads, each taking at least
// kUnitsPerThread units, and no more than kMaxTextThreads threads.
inline constexpr size_t kParallelTextUnits = size_t{4} << 20;
inline constexpr size_t kUnitsPerThread = size_t{2} << 20;
inline constexpr size_t kMaxTextThreads = 8;

// `count` units to UTF-8. A high surrogate followed by a low one is one character; every other
// surrogate unit becomes U+FFFD (after an unpaired high surrogate the next unit is read afresh).
// Zero units become U+0000. `units` may be null only when `count` is 0. The result has room for
// one byte more than its size, so that a terminator can be appended without reallocating. A text
// of kParallelTextUnits or more is split over the machine's cores (CaptureSapUcTextInSlices).
std::string CaptureSapUcText(const SAP_UC* units, size_t count);

// CaptureSapUcText with the text cut into `slices` parts of about equal length, converted side by
// side on as many threads (the calling thread takes one); the result is the same for any number
// of slices. Blocks until every thread has finished.
std::string CaptureSapUcTextInSlices(const SAP_UC* units, size_t count, size_t slices);

// The number of bytes CaptureSapUcText(units, count) gives, without producing them.
size_t Utf8Size(const SAP_UC* units, size_t count);

// CaptureSapUcText written straight into `out`, which must have room for Utf8Size(units, count)
// bytes. Returns the number of bytes written; writes no terminator.
size_t EncodeUtf8Into(const SAP_UC* units, size_t count, char* out);

// A zero-terminated argument to UTF-8: nothing for a null pointer; otherwise the units before the
// first zero unit, at most kMaxArgUnits of them, through CaptureSapUcText.
std::optional<std::string> SapUcArgToString(const SAP_UC* arg);

// The units of `count` units that precede the first zero unit (all `count` when there is none):
// the content of a fixed SAP_UC field.
size_t FixedFieldLength(const SAP_UC* field, size_t count);

// Makes every element of *elements well-formed UTF-8: an element that is not becomes
// CaptureSapUcText of DecodeUtf8 of it, what RfcUTF8ToSAPUC and RfcSetString store for those
// bytes. The elements are cut into at most `slices` runs of about equal numbers of elements,
// checked side by side on as many threads (the calling thread takes one; the result does not
// depend on `slices`). Returns the sum of the elements' sizes afterwards.
size_t MakeElementsWellFormed(std::vector<std::string>* elements, size_t slices);

// MakeElementsWellFormed for elements of which only those at the indices `non_ascii` may hold a
// byte above 0x7F: only those are read and checked, in `slices` runs of about equal numbers of
// them; every other element must be ASCII, which is well-formed as it is. Every index must be
// below elements->size().
size_t MakeElementsWellFormed(std::vector<std::string>* elements,
                              const std::vector<size_t>& non_ascii, size_t slices);

// UTF-8 bytes to UTF-16 units. Each maximal ill-formed subpart (in the Unicode Standard's sense)
// becomes one U+FFFD; characters above U+FFFF become surrogate pairs.
std::u16string DecodeUtf8(std::string_view utf8);

// The number of UTF-16 units DecodeUtf8 would produce, without producing them.
size_t Utf16Length(std::string_view utf8);

// DecodeUtf8 written straight into `out`, which must have room for Utf16Length(utf8) units.
// Returns the number of units written.
size_t DecodeUtf8Into(std::string_view utf8, SAP_UC* out);

// The longest prefix of `utf8` of at most `max_bytes` bytes that does not end inside a character
// (a well-formed multi-byte sequence is kept whole or dropped whole).
std::string_view CutAtCharBoundary(std::string_view utf8, size_t max_bytes);

// ASCII a to z become A to Z; every other byte stays as it is.
std::string UpperCaseAscii(std::string text);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_SAPUC_TEXT_H_
