// The thin layer between the application and the RFC function interface: UTF-8 <-> SAP_UC
// conversion, the field wrappers that read and write a call's parameters, and the formatting of
// an error-info record. Every failure of an interface call becomes a std::runtime_error whose
// text is "<context>: code=.. group=.. [key=..] [message=..]"; nothing here returns a code.
// The SAP_UC buffer of the largest text set lately (of a million units or more, and of at most
// kMaxKeptTextBufferBytes) is kept for the next one, so that large answers do not fault in fresh
// memory on every call; it is shared by all threads under a mutex, and is the only memory the
// glue holds between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_nox {

// The most bytes of SAP_UC buffer the glue keeps between calls.
inline constexpr size_t kMaxKeptTextBufferBytes = size_t{64} << 20;

// The bytes of SAP_UC buffer the glue holds between calls now.
size_t KeptTextBufferBytes();

// A SAP_UC text that ends with one zero unit; size() - 1 is its length.
using SapUcText = std::vector<SAP_UC>;

SapUcText Utf8ToSapUc(const std::string& text);
// A null pointer gives the empty text; otherwise the units up to the first zero unit.
std::string SapUcToUtf8(const SAP_UC* text);
// Exactly `count` units; a null pointer or a count of 0 gives the empty text.
std::string SapUcToUtf8(const SAP_UC* text, uint32_t count);
// Copies at most size - 1 units of `source` (up to its zero unit) and a terminator; does nothing
// for a null destination or a size of 0; a null source gives the empty text.
void CopySapUcBounded(SAP_UC* destination, const SAP_UC* source, size_t size);

// "code=<code> group=<group>", then " key=<key>" and " message=<message>" when not empty.
std::string FormatRfcError(const RFC_ERROR_INFO& info);
[[noreturn]] void ThrowRfcError(const std::string& context, const RFC_ERROR_INFO& info);

// The CHAR field `name` of at most `length` characters, without its trailing blanks and zero
// units (a short or omitted CHAR value is padded with either).
std::string GetCharsField(RFC_FUNCTION_HANDLE function, const char* name, uint32_t length);
std::string GetStringField(RFC_FUNCTION_HANDLE function, const char* name);
// The bytes of an XSTRING field.
std::string GetXStringField(RFC_FUNCTION_HANDLE function, const char* name);

// The text is stored as given, neither cut nor padded to the declared length.
void SetCharsField(RFC_FUNCTION_HANDLE function, const char* name, const std::string& text);
void SetStringField(RFC_FUNCTION_HANDLE function, const char* name, const std::string& text);
void SetXStringField(RFC_FUNCTION_HANDLE function, const char* name, const std::string& bytes);

// Stores the JSON array of `elements` (each already a JSON text): "[", the elements joined by
// ",", "]". The same value and errors as SetStringField of the joined text, without widening it
// to SAP_UC units and without joining it: the elements go to the engine as they are
// (kavo_proto::SetArrayTextFromUtf8, the glue's way into the engine besides its function
// interface), which writes them into the reply's records; a large array is checked on several
// threads (SetJsonArrayFieldInSlices).
void SetJsonArrayField(RFC_FUNCTION_HANDLE function, const char* name,
                       std::vector<std::string> elements);

// SetJsonArrayField of elements of which only those at the indices `non_ascii` may hold a byte
// above 0x7F (QueryResultSet::non_ascii_rows): only those are read and checked, on several
// threads when they are many or long; every other element must be ASCII.
void SetJsonArrayField(RFC_FUNCTION_HANDLE function, const char* name,
                       std::vector<std::string> elements, const std::vector<size_t>& non_ascii);

// Arrays of at least kParallelArrayElements elements, or of at least kParallelArrayBytes bytes,
// are checked on several threads, no more than kMaxArrayThreads; fewer elements than that are
// counted first, and then each thread takes at least kArrayBytesPerThread bytes.
inline constexpr size_t kParallelArrayElements = size_t{1} << 18;
inline constexpr size_t kParallelArrayBytes = size_t{8} << 20;
inline constexpr size_t kArrayBytesPerThread = size_t{4} << 20;
inline constexpr size_t kMaxArrayThreads = 8;

// SetJsonArrayField with the elements cut into at most `slices` runs of about equal numbers of
// elements (never more runs than elements), checked side by side on as many threads, the calling
// thread taking one. The stored value does not depend on `slices`. Blocks until every thread has
// finished.
void SetJsonArrayFieldInSlices(RFC_FUNCTION_HANDLE function, const char* name,
                               std::vector<std::string> elements, size_t slices);

}  // namespace kavo_nox
