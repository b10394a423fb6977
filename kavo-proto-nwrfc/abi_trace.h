// The diagnostic trace of the function interface: one line on standard error per event while the
// environment variable SAPRFC_TRACE_ABI is present (any value, the empty one included). The
// variable is looked up at every event. Each line goes out in one write, so lines of concurrent
// calls do not mix.
//
// Every part of a line that comes from a caller or from the wire is escaped (EscapeTraceText), so
// that no caller can split a line or forge one.
#ifndef KAVO_PROTO_NWRFC_ABI_TRACE_H_
#define KAVO_PROTO_NWRFC_ABI_TRACE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_proto {

// The longest beginning of a text that a TOOSMALL line shows, in UTF-8 bytes.
inline constexpr size_t kTraceTextPrefixBytes = 40;

bool AbiTraceEnabled();

// Double quote and backslash get a backslash before them; line feed, carriage return, tab and
// U+0000 become \n, \r, \t and \0; every other control character (U+0001 to U+001F, U+007F to
// U+009F) becomes \u{hex} with lower-case hex digits.
std::string EscapeTraceText(std::string_view utf8);

// The lines, built without looking at the environment (for tests).
std::string MissLine(std::string_view name);
std::string TooSmallLine(size_t units, size_t room, std::string_view text);
std::string DispatchLine(std::string_view upper_name, const std::vector<std::string>& requested);

// Writes the line when the trace is on: "MISS <name>".
void TraceMissingField(std::string_view name);
// "TOOSMALL <units> chars into <room>: <text cut to 40 bytes at a character boundary>".
void TraceTooSmall(size_t units, size_t room, std::string_view text);
// "ABI DISPATCH: <name> requested=[\"A\", \"B\"]".
void TraceDispatch(std::string_view upper_name, const std::vector<std::string>& requested);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_ABI_TRACE_H_
