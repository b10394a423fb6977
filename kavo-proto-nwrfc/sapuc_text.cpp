#include "kavo-proto-nwrfc/sapuc_text.h"

#include <cstdint>
#include <cstring>

namespace kavo_proto {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes the UTF-8 form of `cp` at `out` and returns the position after it.
char* PutUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The number of ASCII code units (below 0x80) at the start of `units`, tested a 64-bit word at a
// time: `non_ascii` has the bits set that make a unit of the word non-ASCII.
template <typename Unit>
size_t AsciiRun(const Unit* units, size_t count, uint64_t non_ascii) {
  constexpr size_t kPerWord = sizeof(uint64_t) / sizeof(Unit);
  size_t i = 0;
  for (; i + kPerWord <= count; i += kPerWord) {
    uint64_t word;
    std::memcpy(&word, units + i, sizeof(word));
    if (word & non_ascii) break;
  }
  while (i < count && units[i] < 0x80) ++i;
  return i;
}

size_t AsciiUnitRun(const SAP_UC* units, size_t count) {
  return AsciiRun(units, count, 0xFF80FF80FF80FF80ULL);
}

size_t AsciiByteRun(const unsigned char* bytes, size_t count) {
  return AsciiRun(bytes, count, 0x8080808080808080ULL);
}

// One step of the UTF-8 decoder: the code point at `pos` (U+FFFD for an ill-formed subpart) and
// the number of bytes consumed. The subpart rule: a lead byte followed by the longest run of
// continuation bytes that could still begin a valid sequence is replaced as one unit; a byte that
// can never start a sequence is replaced alone.
struct DecodeStep {
  char32_t cp;
  size_t length;
};

DecodeStep DecodeOne(const unsigned char* s, size_t n, size_t pos) {
  unsigned char lead = s[pos];
  if (lead < 0x80) return {lead, 1};
  size_t needed;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1};
  }
  size_t next = pos + 1;
  for (size_t i = 0; i < needed; ++i, ++next) {
    if (next >= n || s[next] < low || s[next] > high) return {kReplacement, next - pos};
    cp = (cp << 6) | (s[next] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {cp, next - pos};
}

}  // namespace

std::string CaptureSapUcText(const SAP_UC* units, size_t count) {
  // Two passes, one to size the result exactly and one to write it, so that a large text is
  // written without reallocation or per-byte appends.
  size_t bytes = 0;
  for (size_t i = 0; i < count;) {
    size_t ascii = AsciiUnitRun(units + i, count - i);
    bytes += ascii;
    i += ascii;
    if (i == count) break;
    uint32_t unit = units[i];
    if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      bytes += 4;
      i += 2;
    } else {
      bytes += unit < 0x800 ? 2 : 3;  // an unpaired surrogate becomes U+FFFD, also 3 bytes
      ++i;
    }
  }
  std::string out(bytes, '\0');
  char* next = out.data();
  for (size_t i = 0; i < count;) {
    size_t ascii = AsciiUnitRun(units + i, count - i);
    for (size_t k = 0; k < ascii; ++k) next[k] = static_cast<char>(units[i + k]);
    next += ascii;
    i += ascii;
    if (i == count) break;
    uint32_t unit = units[i];
    if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      next = PutUtf8(
          0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(units[i + 1]) - 0xDC00), next);
      i += 2;
    } else {
      next = PutUtf8(IsHighSurrogate(unit) || IsLowSurrogate(unit) ? kReplacement : unit, next);
      ++i;
    }
  }
  return out;
}

std::optional<std::string> SapUcArgToString(const SAP_UC* arg) {
  if (arg == nullptr) return std::nullopt;
  size_t count = 0;
  while (count < kMaxArgUnits && arg[count] != 0) ++count;
  return CaptureSapUcText(arg, count);
}

size_t FixedFieldLength(const SAP_UC* field, size_t count) {
  size_t length = 0;
  while (length < count && field[length] != 0) ++length;
  return length;
}

namespace {

// Runs the decoder over `utf8`: every run of ASCII bytes goes to `emit_ascii` (each byte one
// unit), every other UTF-16 unit to `emit`.
template <typename EmitAscii, typename Emit>
void ForEachUnit(std::string_view utf8, EmitAscii&& emit_ascii, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  size_t pos = 0;
  while (pos < n) {
    size_t ascii = AsciiByteRun(s + pos, n - pos);
    if (ascii > 0) {
      emit_ascii(s + pos, ascii);
      pos += ascii;
      continue;
    }
    DecodeStep step = DecodeOne(s, n, pos);
    pos += step.length;
    if (step.cp >= 0x10000) {
      char32_t v = step.cp - 0x10000;
      emit(static_cast<char16_t>(0xD800 + (v >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(step.cp));
    }
  }
}

}  // namespace

std::u16string DecodeUtf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  ForEachUnit(
      utf8, [&out](const unsigned char* run, size_t count) { out.append(run, run + count); },
      [&out](char16_t unit) { out.push_back(unit); });
  return out;
}

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  ForEachUnit(
      utf8, [&units](const unsigned char*, size_t count) { units += count; },
      [&units](char16_t) { ++units; });
  return units;
}

size_t DecodeUtf8Into(std::string_view utf8, SAP_UC* out) {
  SAP_UC* next = out;
  ForEachUnit(
      utf8,
      [&next](const unsigned char* run, size_t count) {
        for (size_t i = 0; i < count; ++i) next[i] = run[i];
        next += count;
      },
      [&next](char16_t unit) { *next++ = unit; });
  return static_cast<size_t>(next - out);
}

std::string_view CutAtCharBoundary(std::string_view utf8, size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  size_t pos = 0;
  while (pos < n) {
    size_t length = s[pos] < 0x80 ? 1 : DecodeOne(s, n, pos).length;
    if (pos + length > max_bytes) break;
    pos += length;
  }
  return utf8.substr(0, pos);
}

std::string UpperCaseAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace kavo_proto
