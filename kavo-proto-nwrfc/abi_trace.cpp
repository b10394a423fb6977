/*
 * Builds the trace lines and writes them to standard error. Each Trace* function checks the
 * environment first and builds its line only when the trace is on, so a disabled trace costs one
 * getenv per event. Every caller-supplied text passes through EscapeTraceText before it reaches a
 * line, and WriteLine adds the line feed and pushes out the finished line.
 */
#include "kavo-proto-nwrfc/abi_trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kavo-proto-nwrfc/sapuc_text.h"

namespace kavo_proto {
namespace {

constexpr char kTraceVariable[] = "SAPRFC_TRACE_ABI";

void AppendHexEscape(unsigned code, std::string& out) {
  char buffer[16];
  int length = std::snprintf(buffer, sizeof(buffer), "\\u{%x}", code);
  out.append(buffer, static_cast<size_t>(length));
}

// Takes the line by value so the line feed can be appended in place. A short write goes on from
// where it stopped and an interrupted one is retried; any other error, or a write of zero bytes,
// drops the rest of the line without a report.
void WriteLine(std::string line) {
  line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

bool AbiTraceEnabled() { return std::getenv(kTraceVariable) != nullptr; }

std::string EscapeTraceText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    switch (c) {
      // A `continue` here moves on to the next byte of the loop and skips the checks below; only
      // the default case leaves the switch with break.
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(c, out);
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      AppendHexEscape(static_cast<unsigned char>(utf8[i + 1]), out);  // U+0080 to U+009F
      ++i;
    } else {
      // Every other byte, including the bytes of multi-byte characters, is copied unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string MissLine(std::string_view name) { return "MISS " + EscapeTraceText(name); }

std::string TooSmallLine(size_t units, size_t room, std::string_view text) {
  // The text may be a caller's ill-formed UTF-8: show it as decoded. A character is at most four
  // bytes, so four bytes beyond the cut decide every character that can end before it.
  std::u16string decoded = DecodeUtf8(text.substr(0, kTraceTextPrefixBytes + 4));
  std::string shown = CaptureSapUcText(decoded.data(), decoded.size());
  return "TOOSMALL " + std::to_string(units) + " chars into " + std::to_string(room) + ": " +
         EscapeTraceText(CutAtCharBoundary(shown, kTraceTextPrefixBytes));
}

std::string DispatchLine(std::string_view upper_name, const std::vector<std::string>& requested) {
  // Names are escaped, so a double quote inside one shows as \" and cannot end its list item
  // early.
  std::string line = "ABI DISPATCH: " + EscapeTraceText(upper_name) + " requested=[";
  for (size_t i = 0; i < requested.size(); ++i) {
    if (i > 0) line += ", ";
    line += '"';
    line += EscapeTraceText(requested[i]);
    line += '"';
  }
  line += ']';
  return line;
}

void TraceMissingField(std::string_view name) {
  if (AbiTraceEnabled()) WriteLine(MissLine(name));
}

void TraceTooSmall(size_t units, size_t room, std::string_view text) {
  if (AbiTraceEnabled()) WriteLine(TooSmallLine(units, room, text));
}

void TraceDispatch(std::string_view upper_name, const std::vector<std::string>& requested) {
  if (AbiTraceEnabled()) WriteLine(DispatchLine(upper_name, requested));
}

}  // namespace kavo_proto
