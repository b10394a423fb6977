/*
 * Tests the JSON helpers in store/json.h: escaping and quoting strings, detecting non-ASCII bytes,
 * and parsing a top-level array of flat records. Parsed records are read back as ordered members
 * with a key, a text value and is_string and is_null flags. Round-trip and table-driven cases
 * check that the escaper's output is read back by the parser. The error cases pin the exact
 * runtime_error message, including its byte offset.
 */
#include "store/json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kavo_nox {
namespace {

// Returns the parser's error message, or "(no error)" so that input which unexpectedly parses
// fails the string comparison visibly.
std::string ParseError(const std::string& text) {
  try {
    ParseJsonRecords(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// The one string member "v" of a one-record array.
std::string ParseStringValue(const std::string& json_body) {
  // The body is spliced in raw, so it must already be escaped string content; an unescaped quote
  // would end the string early.
  const auto records = ParseJsonRecords("[{\"v\":\"" + json_body + "\"}]");
  return records.at(0).at(0).text;
}

TEST(JsonEscape, WritesShortEscapesAndLowerHexForOtherControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a\"b\tc\x01", "a\\\"b\\tc\\u0001"},
      {"\n\r\\", "\\n\\r\\\\"},
      {std::string("\x08\x0c\x1f", 3), "\\u0008\\u000c\\u001f"},
      {std::string("\0", 1), "\\u0000"},
      {"/ \x7f \xc3\xa9", "/ \x7f \xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

TEST(IsAsciiText, SeesAByteAbove0x7FWhereverItStands) {
  // Eight bytes are tested at a time: every length around the word size, every place.
  EXPECT_TRUE(IsAsciiText(""));
  for (size_t length = 1; length <= 25; ++length) {
    // 0x7F is the highest byte that still counts as ASCII and 0x80 the lowest that does not, so
    // each string sits right at the boundary.
    const std::string ascii(length, '\x7F');
    EXPECT_TRUE(IsAsciiText(ascii)) << length;
    for (size_t at = 0; at < length; ++at) {
      std::string text = ascii;
      text[at] = '\x80';
      EXPECT_FALSE(IsAsciiText(text)) << length << " bytes, 0x80 at " << at;
    }
  }
}

TEST(JsonQuote, WrapsTheEscapedTextInQuotationMarks) {
  EXPECT_EQ(JsonQuote(""), "\"\"");
  EXPECT_EQ(JsonQuote("say \"hi\""), "\"say \\\"hi\\\"\"");
}

TEST(JsonEscape, OutputParsesBackToTheSameBytes) {
  std::string all;
  // Covers every byte from 1 to 0x7F plus a three-byte UTF-8 sequence, so each escape the writer
  // emits must be undone by the parser.
  for (int b = 1; b < 0x80; ++b) all += static_cast<char>(b);
  all += "\xe2\x82\xac";
  EXPECT_EQ(ParseStringValue(JsonEscape(all)), all);
}

TEST(ParseJsonRecords, ReadsRecordsWithMembersInTextOrder) {
  // Members keep text order and a repeated key ("id") is kept twice. Number text such as "1-2e+"
  // is stored unchecked, and anything after the closing ']' is ignored.
  const auto records = ParseJsonRecords(
      " [ {\"id\": -1.5e3, \"name\":\"O'Hara\", \"ok\":true, \"gone\" : null, \"id\":1-2e+},"
      "{}, {\"x\":false} ] trailing [1]");
  ASSERT_EQ(records.size(), 3u);
  const JsonRecord& first = records[0];
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0].key, "id");
  EXPECT_EQ(first[0].text, "-1.5e3");
  EXPECT_FALSE(first[0].is_string);
  EXPECT_EQ(first[1].text, "O'Hara");
  EXPECT_TRUE(first[1].is_string);
  EXPECT_EQ(first[2].text, "true");
  EXPECT_FALSE(first[2].is_string);
  // null sets is_null and leaves text empty rather than holding "null".
  EXPECT_TRUE(first[3].is_null);
  EXPECT_EQ(first[3].text, "");
  EXPECT_FALSE(first[3].is_string);
  EXPECT_EQ(first[4].key, "id");
  EXPECT_EQ(first[4].text, "1-2e+");
  EXPECT_TRUE(records[1].empty());
  EXPECT_EQ(records[2][0].text, "false");
}

TEST(ParseJsonRecords, EmptyArraysGiveNoRecords) {
  EXPECT_TRUE(ParseJsonRecords("[]").empty());
  EXPECT_TRUE(ParseJsonRecords(" [ \t\r\n ] ").empty());
}

TEST(ParseJsonRecords, ResolvesEscapesToUtf8) {
  struct Case {
    std::string escaped;
    std::string bytes;
  };
  // Hex digits are case-insensitive, and a surrogate pair joins into one four-byte UTF-8
  // character. Raw control bytes and UTF-8 inside a string are accepted as they are.
  const std::vector<Case> cases = {
      {"\\u00e9", "\xc3\xa9"},
      {"\\u20ac", "\xe2\x82\xac"},
      {"\\u0041\\u007f", "A\x7f"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\uD834\\uDD1E!", "\xf0\x9d\x84\x9e!"},
      {"\\\"\\/\\\\\\b\\f\\n\\r\\t", "\"/\\\b\f\n\r\t"},
      {"raw \x01 \xc3\xa9", "raw \x01 \xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseStringValue(c.escaped), c.bytes) << c.escaped;
}

TEST(ParseJsonRecords, ReportsTheFirstErrorWithItsOffset) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets are byte positions but not always of the offending byte. "{\"a\":1}" is reported at 1,
  // just past the '{', while a nested array value is reported at its own '[' (6).
  const std::vector<Case> cases = {
      {"", "JSON parse error at 0: expected '['"},
      {"{\"a\":1}", "JSON parse error at 1: expected '['"},
      {"[{\"a\":1,}]", "JSON parse error at 9: expected string"},
      {"[{\"a\":1},]", "JSON parse error at 10: expected '{'"},
      {"[{\"a\":[1]}]", "JSON parse error at 6: bad value"},
      {"[{\"a\":tru}]", "JSON parse error at 9: bad literal"},
      {"[{\"a\":nul}]", "JSON parse error at 9: bad literal"},
      {"[{\"a\" 1}]", "JSON parse error at 7: expected ':'"},
      {"[{\"a\":1 \"b\":2}]", "JSON parse error at 9: expected ',' or '}'"},
      {"[{\"a\":1} {}]", "JSON parse error at 10: expected ',' or ']'"},
      {"[{\"a\":1}", "JSON parse error at 8: expected ',' or ']'"},
      {"[{\"a", "JSON parse error at 4: unterminated string"},
      {"[{\"a\\", "JSON parse error at 5: bad escape"},
      {"[{\"a\\x\":1}]", "JSON parse error at 6: bad escape char"},
      {"[{\"a\\u12", "JSON parse error at 6: bad \\u"},
      {"[{\"a\\u12g4\":1}]", "JSON parse error at 9: bad hex"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;
}

TEST(ParseJsonRecords, RefusesSurrogatesThatDoNotFormAPair) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Pairing failures are all reported at 9, the first escape's hex digits. Faults inside the
  // second escape are reported further on (15, 16).
  const std::vector<Case> cases = {
      {"[{\"v\":\"\\ud83d\"}]", "JSON parse error at 9: bad \\u"},
      {"[{\"v\":\"\\ud83dx\"}]", "JSON parse error at 9: bad \\u"},
      {"[{\"v\":\"\\ude00\"}]", "JSON parse error at 9: bad \\u"},
      {"[{\"v\":\"\\ud83d\\u0041\"}]", "JSON parse error at 9: bad \\u"},
      {"[{\"v\":\"\\ud83d\\ud83d\"}]", "JSON parse error at 9: bad \\u"},
      {"[{\"v\":\"\\ud83d\\ude", "JSON parse error at 15: bad \\u"},
      {"[{\"v\":\"\\ud83d\\uzz00\"}]", "JSON parse error at 16: bad hex"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace kavo_nox
