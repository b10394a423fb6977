// The program's own small JSON support: quoting of string values for the texts the server
// sends, and a reader for the one shape it receives (an array of flat objects whose members
// are scalars, every scalar kept as text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_nox {

// The body of a JSON string for text (no surrounding quotes): tab, line feed, carriage return,
// quotation mark and backslash get their short escapes, other bytes below 0x20 become \u00xx
// (lower-case hex); every other byte, UTF-8 included, is copied unchanged.
std::string JsonEscape(const std::string& text);

// A quotation mark, JsonEscape(text), a quotation mark.
std::string JsonQuote(const std::string& text);

// Appends JsonEscape(text) to out without a temporary.
void AppendJsonEscaped(std::string& out, const char* data, size_t size);

// True when no byte of text is above 0x7F.
bool IsAsciiText(std::string_view text);

// One member of a parsed object.
struct JsonField {
  std::string key;        // member name, escapes resolved
  std::string text;       // string value (escapes resolved), true/false, number as written,
                          // empty for null
  bool is_string = true;  // the value was a JSON string
  bool is_null = false;   // the value was null
};

using JsonRecord = std::vector<JsonField>;

// Parses a JSON array of flat objects into one record per element, in text order; whatever
// follows the closing bracket is ignored. Throws std::runtime_error
// "JSON parse error at <offset>: <message>" on the first error.
std::vector<JsonRecord> ParseJsonRecords(const std::string& text);

// The parser's steps over one text (which must outlive the parser). Every step throws through
// Fail on malformed input.
class JsonParser {
 public:
  explicit JsonParser(const std::string& input) : text(input) {}

  void SkipWhitespace();
  void Expect(char c);
  std::vector<JsonRecord> ParseArray();
  JsonRecord ParseObject();
  std::string ParseString();
  void ParseValue(JsonField& field);
  [[noreturn]] void Fail(const std::string& message) const;

  const std::string& text;
  size_t pos = 0;

 private:
  // Reads the four hex digits of a \u escape that starts at pos (just after the u).
  unsigned ReadHex4();
};

}  // namespace kavo_nox
