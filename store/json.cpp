/*
 * Escapes text for JSON output through a per-byte table, appending runs of plain bytes in one
 * piece, and parses an array of flat objects with a recursive-descent JsonParser whose steps share
 * the text and a single cursor pos. ParseJsonRecords drives ParseArray, which calls ParseObject
 * for each element; ParseObject reads each key with ParseString and each value with ParseValue,
 * which keeps numbers and true/false as written and decodes string escapes into UTF-8. Every step
 * skips leading whitespace itself, and any error throws through Fail with the current offset.
 */
#include "store/json.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kavo_nox {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// For each byte: 0 when it is copied unchanged, otherwise the letter of its short escape
// ('t', 'n', 'r', '"', '\\') or 'u' for the \u00xx form.
constexpr std::array<char, 256> MakeEscapeTable() {
  std::array<char, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = 'u';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
// Built at compile time, so the escape loop costs one table lookup per byte.
constexpr std::array<char, 256> kEscape = MakeEscapeTable();

bool IsJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// -1 marks a byte that is not a hex digit, which ReadHex4 turns into a parse error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr unsigned kHighSurrogateFirst = 0xD800;
constexpr unsigned kLowSurrogateFirst = 0xDC00;
constexpr unsigned kLowSurrogateLast = 0xDFFF;
constexpr unsigned kSupplementaryBase = 0x10000;

// Encodes a code point up to 0x10FFFF in one to four bytes; e.g. 0xE9 (below 0x800) gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < kSupplementaryBase) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Plain bytes accumulate as a run from run_start and are appended in one piece when an escaped
// byte or the end is reached; e.g. a, tab, b appends "a", then backslash and t, then "b" after the
// loop.
void AppendJsonEscaped(std::string& out, const char* data, size_t size) {
  size_t run_start = 0;
  for (size_t i = 0; i < size; ++i) {
    const char kind = kEscape[static_cast<unsigned char>(data[i])];
    if (kind == 0) continue;
    out.append(data + run_start, i - run_start);
    run_start = i + 1;
    out += '\\';
    if (kind == 'u') {
      const auto b = static_cast<unsigned char>(data[i]);
      out += "u00";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xF];
    } else {
      out += kind;
    }
  }
  out.append(data + run_start, size - run_start);
}

bool IsAsciiText(std::string_view text) {
  // Eight bytes at a time: a row of an answer is mostly ASCII, and mostly some dozens of bytes.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  // ORs every byte together; a single byte with its top bit set anywhere makes the result false.
  uint64_t seen = 0;
  size_t pos = 0;
  for (; pos + sizeof seen <= text.size(); pos += sizeof seen) {
    uint64_t word;
    // memcpy reads the word without alignment or aliasing concerns; byte order does not matter,
    // since only the OR of all bytes is tested.
    std::memcpy(&word, text.data() + pos, sizeof word);
    seen |= word;
  }
  // Tail bytes that do not fill a word, e.g. the last 3 of an 11-byte text.
  for (; pos < text.size(); ++pos) seen |= static_cast<unsigned char>(text[pos]);
  return (seen & kHighBits) == 0;
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  // Slack for a few escapes; more escapes just let the string grow.
  out.reserve(text.size() + 8);
  AppendJsonEscaped(out, text.data(), text.size());
  return out;
}

std::string JsonQuote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 10);
  out += '"';
  AppendJsonEscaped(out, text.data(), text.size());
  out += '"';
  return out;
}

std::vector<JsonRecord> ParseJsonRecords(const std::string& text) {
  JsonParser parser(text);
  return parser.ParseArray();
}

void JsonParser::SkipWhitespace() {
  while (pos < text.size() && IsJsonWhitespace(text[pos])) ++pos;
}

void JsonParser::Expect(char c) {
  SkipWhitespace();
  if (pos < text.size() && text[pos++] == c) return;
  Fail(std::string("expected '") + c + "'");
}

// An empty array gives no records; otherwise each element must be an object, and after it the next
// non-blank byte must be ',' or ']', with the end of text read as '\0' and refused.
std::vector<JsonRecord> JsonParser::ParseArray() {
  std::vector<JsonRecord> records;
  Expect('[');
  SkipWhitespace();
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
    return records;
  }
  for (;;) {
    records.push_back(ParseObject());
    SkipWhitespace();
    const char next = pos < text.size() ? text[pos++] : '\0';
    if (next == ']') return records;
    if (next != ',') Fail("expected ',' or ']'");
  }
}

// Duplicate keys are kept, each as its own field in text order.
JsonRecord JsonParser::ParseObject() {
  JsonRecord fields;
  Expect('{');
  SkipWhitespace();
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
    return fields;
  }
  for (;;) {
    JsonField field;
    field.key = ParseString();
    Expect(':');
    ParseValue(field);
    fields.push_back(std::move(field));
    SkipWhitespace();
    const char next = pos < text.size() ? text[pos++] : '\0';
    if (next == '}') return fields;
    if (next != ',') Fail("expected ',' or '}'");
  }
}

// Checks that four bytes remain before reading any, so pos never passes the end; e.g. 00e9 gives
// 14*16 + 9 = 233.
unsigned JsonParser::ReadHex4() {
  if (pos + 4 > text.size()) Fail("bad \\u");
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(text[pos++]);
    if (digit < 0) Fail("bad hex");
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

std::string JsonParser::ParseString() {
  SkipWhitespace();
  if (pos >= text.size() || text[pos++] != '"') Fail("expected string");
  std::string out;
  for (;;) {
    // Copy the run up to the next quotation mark or backslash in one piece.
    const size_t stop = text.find_first_of("\"\\", pos);
    if (stop == std::string::npos) {
      // pos is moved to the end so the error reports the text's length as the offset.
      pos = text.size();
      Fail("unterminated string");
    }
    out.append(text, pos, stop - pos);
    // pos steps past the stop byte; after a backslash it points at the escape letter.
    pos = stop + 1;
    if (text[stop] == '"') return out;
    if (pos >= text.size()) Fail("bad escape");
    const char escape = text[pos++];
    switch (escape) {
      case '"':
      case '/':
      case '\\':
        out += escape;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // A surrogate pair must arrive as two consecutive escapes and becomes one four-byte
        // character; a surrogate on its own has no UTF-8 form and is refused.
        const size_t after_u = pos;
        const unsigned unit = ReadHex4();
        if (unit < kHighSurrogateFirst || unit > kLowSurrogateLast) {
          AppendUtf8(out, unit);
          break;
        }
        if (unit >= kLowSurrogateFirst) {
          // Surrogate errors report the offset just after the u, not where reading stopped.
          pos = after_u;
          Fail("bad \\u");
        }
        if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
          pos = after_u;
          Fail("bad \\u");
        }
        pos += 2;
        const unsigned low = ReadHex4();
        if (low < kLowSurrogateFirst || low > kLowSurrogateLast) {
          pos = after_u;
          Fail("bad \\u");
        }
        // e.g. D801 then DC37: 0x10000 + (0x1 << 10) + 0x37 = 0x10437, written as four bytes.
        AppendUtf8(out, kSupplementaryBase + ((unit - kHighSurrogateFirst) << 10) +
                            (low - kLowSurrogateFirst));
        break;
      }
      default:
        Fail("bad escape char");
    }
  }
}

// The first byte picks the form: a quote for a string, t, f or n for a literal, anything else a
// number; a nested object or array has no number byte there and fails as bad value.
void JsonParser::ParseValue(JsonField& field) {
  SkipWhitespace();
  const char first = pos < text.size() ? text[pos] : '\0';
  if (first == '"') {
    field.text = ParseString();
    field.is_string = true;
    return;
  }
  if (first == 't' || first == 'f' || first == 'n') {
    // The whole run of letters is taken before comparing, so a word such as nulls is refused
    // rather than leaving a tail.
    const size_t start = pos;
    while (pos < text.size() && IsAsciiLetter(text[pos])) ++pos;
    const std::string word = text.substr(start, pos - start);
    field.is_string = false;
    if (first == 'n') {
      if (word != "null") Fail("bad literal");
      field.text.clear();
      field.is_null = true;
    } else {
      if (word != "true" && word != "false") Fail("bad literal");
      field.text = word;
    }
    return;
  }
  // A number is the longest run of digits, signs, dots and exponent letters, kept as written; only
  // an empty run is refused.
  const size_t start = pos;
  while (pos < text.size() && IsNumberByte(text[pos])) ++pos;
  if (pos == start) Fail("bad value");
  field.text = text.substr(start, pos - start);
  field.is_string = false;
}

// The offset is pos at the moment of failure, which some callers reset beforehand.
void JsonParser::Fail(const std::string& message) const {
  throw std::runtime_error("JSON parse error at " + std::to_string(pos) + ": " + message);
}

}  // namespace kavo_nox
