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

// Both conversions take a block of kAsciiBlock code units at a time while all of them are ASCII
// (below 0x80): a fixed-size loop that the compiler turns into a few vector instructions. In a
// block that holds anything else, the units go one at a time up to and including the first
// character that is not ASCII, which takes the exact per-character code; whole blocks are tried
// again right after it.
constexpr size_t kAsciiBlock = 16;

// True when every unit of the block is below 0x80, tested 64 bits at a time: `non_ascii` has the
// bits set that make a unit of a word non-ASCII.
template <typename Unit>
bool IsAsciiBlock(const Unit* units, uint64_t non_ascii) {
  const char* block = reinterpret_cast<const char*>(units);
  uint64_t all = 0;
  for (size_t offset = 0; offset < kAsciiBlock * sizeof(Unit); offset += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, block + offset, sizeof word);
    all |= word;
  }
  return (all & non_ascii) == 0;
}

bool IsAsciiBlock(const SAP_UC* units) { return IsAsciiBlock(units, 0xFF80FF80FF80FF80ULL); }
bool IsAsciiBlock(const unsigned char* bytes) { return IsAsciiBlock(bytes, 0x8080808080808080ULL); }

// A block of ASCII units to its bytes. The copy goes through a local block: with no possible
// overlap between source and destination the compiler vectorises it without run-time checks.
void NarrowAsciiBlock(const SAP_UC* units, char* out) {
  char block[kAsciiBlock];
  for (size_t k = 0; k < kAsciiBlock; ++k) block[k] = static_cast<char>(units[k]);
  std::memcpy(out, block, sizeof block);
}

// A block of ASCII bytes to its units, through a local block like NarrowAsciiBlock.
void WidenAsciiBlock(const unsigned char* bytes, SAP_UC* out) {
  SAP_UC block[kAsciiBlock];
  for (size_t k = 0; k < kAsciiBlock; ++k) block[k] = bytes[k];
  std::memcpy(out, block, sizeof block);
}

// The number of UTF-8 bytes of `cp` (PutUtf8 writes as many).
size_t Utf8Length(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  return cp < 0x10000 ? 3 : 4;
}

// `count` units to UTF-8 as CaptureSapUcText describes, written to `out` when kWrite. Returns the
// number of bytes; counting and writing share this loop so that they always agree.
template <bool kWrite>
size_t TranscodeToUtf8(const SAP_UC* units, size_t count, char* out) {
  size_t bytes = 0;
  size_t i = 0;
  while (i < count) {
    size_t end = count;
    if (count - i >= kAsciiBlock) {
      if (IsAsciiBlock(units + i)) {
        if constexpr (kWrite) NarrowAsciiBlock(units + i, out + bytes);
        bytes += kAsciiBlock;
        i += kAsciiBlock;
        continue;
      }
      end = i + kAsciiBlock;
    }
    while (i < end) {
      uint32_t unit = units[i];
      if (unit < 0x80) {
        if constexpr (kWrite) out[bytes] = static_cast<char>(unit);
        ++bytes;
        ++i;
        continue;
      }
      char32_t cp;
      if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
        cp = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(units[i + 1]) - 0xDC00);
        i += 2;
      } else {
        cp = IsHighSurrogate(unit) || IsLowSurrogate(unit) ? kReplacement : unit;
        ++i;
      }
      if constexpr (kWrite) PutUtf8(cp, out + bytes);
      bytes += Utf8Length(cp);
      break;
    }
  }
  return bytes;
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

size_t Utf8Size(const SAP_UC* units, size_t count) {
  return TranscodeToUtf8<false>(units, count, nullptr);
}

size_t EncodeUtf8Into(const SAP_UC* units, size_t count, char* out) {
  return TranscodeToUtf8<true>(units, count, out);
}

std::string CaptureSapUcText(const SAP_UC* units, size_t count) {
  // Sized exactly before it is written, so that a large text is written without reallocation.
  size_t bytes = Utf8Size(units, count);
  std::string out;
  out.reserve(bytes + 1);
  out.resize(bytes);
  EncodeUtf8Into(units, count, out.data());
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

// Runs the decoder over `utf8`: every block of kAsciiBlock ASCII bytes goes to sink.Ascii (each
// byte one unit), every other UTF-16 unit to sink.Unit. The sink is held by value and returned,
// so that its state stays in registers.
template <typename Sink>
Sink ForEachUnit(std::string_view utf8, Sink sink) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  size_t pos = 0;
  while (pos < n) {
    size_t end = n;
    if (n - pos >= kAsciiBlock) {
      if (IsAsciiBlock(s + pos)) {
        sink.Ascii(s + pos);
        pos += kAsciiBlock;
        continue;
      }
      end = pos + kAsciiBlock;
    }
    while (pos < end) {
      if (s[pos] < 0x80) {
        sink.Unit(static_cast<char16_t>(s[pos]));
        ++pos;
        continue;
      }
      DecodeStep step = DecodeOne(s, n, pos);
      pos += step.length;
      if (step.cp >= 0x10000) {
        char32_t v = step.cp - 0x10000;
        sink.Unit(static_cast<char16_t>(0xD800 + (v >> 10)));
        sink.Unit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      } else {
        sink.Unit(static_cast<char16_t>(step.cp));
      }
      break;
    }
  }
  return sink;
}

struct CountUnits {
  size_t units = 0;
  void Ascii(const unsigned char*) { units += kAsciiBlock; }
  void Unit(char16_t) { ++units; }
};

struct WriteUnits {
  SAP_UC* next;
  void Ascii(const unsigned char* block) {
    WidenAsciiBlock(block, next);
    next += kAsciiBlock;
  }
  void Unit(char16_t unit) { *next++ = unit; }
};

}  // namespace

std::u16string DecodeUtf8(std::string_view utf8) {
  std::u16string out(utf8.size(), u'\0');  // n bytes never give more than n units
  out.resize(DecodeUtf8Into(utf8, out.data()));
  return out;
}

size_t Utf16Length(std::string_view utf8) { return ForEachUnit(utf8, CountUnits{}).units; }

size_t DecodeUtf8Into(std::string_view utf8, SAP_UC* out) {
  return static_cast<size_t>(ForEachUnit(utf8, WriteUnits{out}).next - out);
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
