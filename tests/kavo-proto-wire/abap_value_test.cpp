/*
 * Checks the wire value layer. DecodeParameter turns the raw bytes of a parameter, read according
 * to its AbapType, into an RfcValue or a ValueError, and FindImport applies it to the first import
 * with a given name. EncodeUtf16, AppendUtf16 and Utf16Size produce UTF-16LE without a terminator
 * and measure its size. ToWireExport fits a value to its export type, and ExportWireBytes produces
 * the bytes sent for it, using a caller's scratch string. PutExportValueField must write exactly
 * the field that PutRfcProField writes for those bytes.
 */
#include "kavo-proto-wire/abap_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "tests/kavo-proto-wire/hex_bytes.h"

namespace kavo_proto {

// GoogleTest prints an RfcValue in failure messages through this overload. Bytes are shown by size
// only, not content.
void PrintTo(const RfcValue& value, std::ostream* os) {
  if (const auto* t = value.If<RfcValue::Text>()) {
    *os << "Text(\"" << t->utf8 << "\")";
  } else if (const auto* i = value.If<RfcValue::Int>()) {
    *os << "Int(" << i->value << ")";
  } else if (const auto* f = value.If<RfcValue::Float>()) {
    *os << "Float(" << f->value << ")";
  } else {
    *os << "Bytes(" << value.If<RfcValue::Bytes>()->data.size() << " bytes)";
  }
}

namespace {

RfcValue Text(std::string s) { return RfcValue::Text{std::move(s)}; }
RfcValue Int(int64_t v) { return RfcValue::Int{v}; }
RfcValue Float(double v) { return RfcValue::Float{v}; }
RfcValue Bytes(std::string s) { return RfcValue::Bytes{std::move(s)}; }
// The size is computed before the elements are moved, because moving them into the ArrayText would
// leave them empty.
RfcValue Array(std::vector<std::string> elements) {
  const size_t size = ArrayTextSize(elements);
  return RfcValue::ArrayText{std::move(elements), size};
}

struct DecodeCase {
  const char* name;
  AbapType type;
  std::string bytes;
  RfcValue value;
};

// Char, Time and other byte-per-character types map each byte to the code point of its value, so
// C9 becomes C3 89 and FF becomes C3 BF. String drops only trailing zero bytes. In Bcd, 12 3C is
// the digits 1, 2, 3 and the sign nibble C, so 12 3D is -123. Integers are little-endian, and
// surplus bytes after the width are ignored.
TEST(DecodeParameterTest, DecodesEachTypeFromItsWireBytes) {
  const DecodeCase cases[] = {
      {"Char is ISO-8859-1", AbapType::Char, Hex("48 C9"), Text("H\xC3\x89")},
      {"Char keeps trailing blanks and zeros", AbapType::Char, std::string("ab  \0", 5),
       Text(std::string("ab  \0", 5))},
      {"Char of no bytes", AbapType::Char, "", Text("")},
      {"Numc", AbapType::Numc, "000123", Text("000123")},
      {"Date", AbapType::Date, "20261216", Text("20261216")},
      {"Time with a high byte", AbapType::Time, Hex("FF"), Text("\xC3\xBF")},
      {"String drops trailing zeros", AbapType::String, Hex("61 62 63 00 00"), Text("abc")},
      {"String replaces invalid bytes", AbapType::String, Hex("61 62 FF"), Text("ab\xEF\xBF\xBD")},
      {"String keeps blanks and inner zeros", AbapType::String, std::string(" a\0b ", 5),
       Text(std::string(" a\0b ", 5))},
      {"String of UTF-8", AbapType::String, "\xC3\x84\xF0\x9F\x98\x80",
       Text("\xC3\x84\xF0\x9F\x98\x80")},
      {"Bcd positive", AbapType::Bcd, Hex("12 3C"), Text("123")},
      {"Bcd negative", AbapType::Bcd, Hex("12 3D"), Text("-123")},
      {"Bcd leading zeros dropped", AbapType::Bcd, Hex("00 00 1C"), Text("1")},
      {"Bcd zero", AbapType::Bcd, Hex("00 0C"), Text("0")},
      {"Bcd negative zero", AbapType::Bcd, Hex("00 0D"), Text("-0")},
      {"Bcd sign F", AbapType::Bcd, Hex("98 7F"), Text("987")},
      {"Bcd other sign nibble is positive", AbapType::Bcd, Hex("5A"), Text("5")},
      {"Float", AbapType::Float, Hex("00 00 00 00 00 00 F0 3F"), Float(1.0)},
      {"Float ignores further bytes", AbapType::Float, Hex("00 00 00 00 00 00 00 C0 FF"),
       Float(-2.0)},
      {"Int1 is unsigned", AbapType::Int1, Hex("FF"), Int(255)},
      {"Int2 is signed", AbapType::Int2, Hex("FF FF"), Int(-1)},
      {"Int2 little-endian", AbapType::Int2, Hex("34 12"), Int(0x1234)},
      {"Int4", AbapType::Int4, Hex("01 00 00 00"), Int(1)},
      {"Int4 lowest", AbapType::Int4, Hex("00 00 00 80"), Int(-2147483648LL)},
      {"Int8 uses the first 8 of 9 bytes", AbapType::Int8, Hex("FE FF FF FF FF FF FF FF 01"),
       Int(-2)},
      {"Byte of no bytes", AbapType::Byte, "", Bytes("")},
      {"XString copies every byte", AbapType::XString, Hex("00 AB 00"), Bytes(Hex("00 AB 00"))},
      {"Structure as bytes", AbapType::Structure, "ab", Bytes("ab")},
      {"Table as bytes", AbapType::Table, "", Bytes("")},
      {"DecFloat16 decodes the first 8 of 10 bytes", AbapType::DecFloat16,
       Hex("15 00 00 00 00 00 34 22 99 99"), Text("1.5")},
      {"DecFloat34", AbapType::DecFloat34, Hex("25 00 00 00 00 00 00 00 00 00 00 00 00 40 07 A2"),
       Text("-0.025")},
  };
  for (const DecodeCase& c : cases) {
    const DecodeResult result = DecodeParameter(c.bytes, c.type);
    ASSERT_TRUE(std::holds_alternative<RfcValue>(result)) << c.name;
    EXPECT_EQ(std::get<RfcValue>(result), c.value) << c.name;
  }
}

// Fixed-width types fail with kTooShort when given even one byte fewer than their width. A Bcd
// with no bytes, or a digit nibble above 9, is malformed.
TEST(DecodeParameterTest, FailsOnInputItsTypeCannotRead) {
  struct Case {
    const char* name;
    AbapType type;
    std::string bytes;
    ValueError error;
  };
  const Case cases[] = {
      {"Bcd empty", AbapType::Bcd, "", ValueError::kMalformedBcd},
      {"Bcd low nibble above 9 in a digit", AbapType::Bcd, Hex("1A 3C"), ValueError::kMalformedBcd},
      {"Bcd high nibble above 9", AbapType::Bcd, Hex("A1 2C"), ValueError::kMalformedBcd},
      {"Float of 7 bytes", AbapType::Float, Hex("00 00 00 00 00 00 F0"), ValueError::kTooShort},
      {"Int1 empty", AbapType::Int1, "", ValueError::kTooShort},
      {"Int2 of 1 byte", AbapType::Int2, Hex("01"), ValueError::kTooShort},
      {"Int4 of 3 bytes", AbapType::Int4, Hex("01 00 00"), ValueError::kTooShort},
      {"Int8 of 7 bytes", AbapType::Int8, std::string(7, '\0'), ValueError::kTooShort},
      {"DecFloat16 of 7 bytes", AbapType::DecFloat16, std::string(7, '\0'), ValueError::kTooShort},
      {"DecFloat34 of 15 bytes", AbapType::DecFloat34, std::string(15, '\0'),
       ValueError::kTooShort},
      {"Unknown type", AbapType::Unknown(99), "abc", ValueError::kNoDecoding},
  };
  for (const Case& c : cases) {
    const DecodeResult result = DecodeParameter(c.bytes, c.type);
    ASSERT_TRUE(std::holds_alternative<ValueError>(result)) << c.name;
    EXPECT_EQ(std::get<ValueError>(result), c.error) << c.name;
  }
}

TEST(DecodeParameterTest, NaNFloatBytesStayNaN) {
  const DecodeResult result = DecodeParameter(Hex("00 00 00 00 00 00 F8 7F"), AbapType::Float);
  ASSERT_TRUE(std::holds_alternative<RfcValue>(result));
  // NaN is checked with isnan because it never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(std::get<RfcValue>(result).If<RfcValue::Float>()->value));
}

TEST(DecodeParameterTest, EveryLatin1ByteBecomesTheCharacterOfItsValue) {
  std::string all;
  std::string utf16;
  // Each byte b followed by a zero byte is the UTF-16LE unit of code point b.
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    utf16.push_back(static_cast<char>(b));
    utf16.push_back('\0');
  }
  const DecodeResult result = DecodeParameter(all, AbapType::Char);
  ASSERT_TRUE(std::holds_alternative<RfcValue>(result));
  const std::string& text = std::get<RfcValue>(result).If<RfcValue::Text>()->utf8;
  // Bytes 00 to 7F stay one UTF-8 byte each and 80 to FF become two each, so 128 + 256 bytes.
  EXPECT_EQ(text.size(), 128u + 2 * 128u);
  EXPECT_EQ(EncodeUtf16(text), utf16);
}

// Names match exactly, case included, and the first of the duplicate IV_SQL imports wins. The
// found bytes are decoded with the type asked for, so the one byte of IV_COUNT fails as Int4.
TEST(FindImportTest, FindsTheFirstImportOfExactlyThatName) {
  InboundCall call;
  call.imports = {
      {"iv_sql", "lower"}, {"IV_SQL", "first"}, {"IV_SQL", "second"}, {"IV_COUNT", "\x01"}};
  struct Case {
    const char* name;
    AbapType type;
    ImportLookup expected;
  };
  const Case cases[] = {
      {"IV_SQL", AbapType::Char, Text("first")},
      {"iv_sql", AbapType::String, Text("lower")},
      {"Iv_Sql", AbapType::Char, NoSuchImport{}},
      {"IV_SQ", AbapType::Char, NoSuchImport{}},
      {"IV_COUNT", AbapType::Int1, Int(1)},
      {"IV_COUNT", AbapType::Int4, ValueError::kTooShort},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(FindImport(call, c.name, c.type) == c.expected) << c.name;
  }
}

// U+10FFFF is the pair DBFF DFFF, written low byte first. The ill-formed FF becomes FFFD.
TEST(EncodeUtf16Test, WritesLittleEndianUnitsWithoutTerminator) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "AB", Hex("41 00 42 00")},
      {"two-byte character", "\xC3\x84", Hex("C4 00")},
      {"three-byte character", "\xE2\x82\xAC", Hex("AC 20")},
      {"surrogate pair", "\xF0\x9F\x98\x80", Hex("3D D8 00 DE")},
      {"highest character", "\xF4\x8F\xBF\xBF", Hex("FF DB FF DF")},
      {"zero character", std::string("\0", 1), Hex("00 00")},
      {"invalid byte becomes U+FFFD", "a\xFF", Hex("61 00 FD FF")},
      {"long ASCII run around a character", "abcdefghij\xC3\x84klmnopqrstuvwx",
       Hex("61 00 62 00 63 00 64 00 65 00 66 00 67 00 68 00 69 00 6A 00 C4 00 6B 00 6C 00 6D 00 "
           "6E 00 6F 00 70 00 71 00 72 00 73 00 74 00 75 00 76 00 77 00 78 00")},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeUtf16(c.utf8), c.bytes) << c.name;
}

// AppendUtf16 keeps the existing content and adds the encoding after it.
TEST(EncodeUtf16Test, AppendsBehindExistingBytes) {
  std::string out = "xy";
  AppendUtf16("\xC3\x84", &out);
  EXPECT_EQ(out, "xy" + Hex("C4 00"));
}

// Only String text changes. Its UTF-8 is followed by one zero byte, so an empty text sends a
// single 00. Other kinds and other types pass through unchanged.
TEST(ToWireExportTest, SendsStringTextAsUtf8WithOneZeroByte) {
  struct Case {
    const char* name;
    AbapType type;
    RfcValue value;
    RfcValue wire;
  };
  const Case cases[] = {
      {"String text", AbapType::String, Text("abc"), Bytes(Hex("61 62 63 00"))},
      {"empty String text", AbapType::String, Text(""), Bytes(Hex("00"))},
      {"String bytes unchanged", AbapType::String, Bytes("ab"), Bytes("ab")},
      {"String int unchanged", AbapType::String, Int(5), Int(5)},
      {"Char text unchanged", AbapType::Char, Text("abc"), Text("abc")},
      {"XString bytes unchanged", AbapType::XString, Bytes(Hex("00 FF")), Bytes(Hex("00 FF"))},
      {"Int4 unchanged", AbapType::Int4, Int(7), Int(7)},
  };
  for (const Case& c : cases) EXPECT_EQ(ToWireExport(c.type, c.value), c.wire) << c.name;
}

// The reserve keeps the text on the heap with room for the zero byte to be added, and the same
// data pointer proves the text was moved into the bytes, not copied.
TEST(ToWireExportTest, MovesTheTextIntoTheBytes) {
  std::string text(1000, 'x');
  text.reserve(2000);
  const char* buffer = text.data();
  const RfcValue wire = ToWireExport(AbapType::String, Text(std::move(text)));
  EXPECT_EQ(wire.If<RfcValue::Bytes>()->data.data(), buffer);
}

// For String the ArrayText is kept as its elements. For any other type it is joined with brackets
// and commas, and no elements give "[]".
TEST(ToWireExportTest, KeepsAnArrayTextForAStringAndJoinsItForAnyOtherType) {
  const RfcValue array = Array({"1", "\"x\""});
  EXPECT_EQ(ToWireExport(AbapType::String, array), array);
  EXPECT_EQ(ToWireExport(AbapType::Char, array), Text("[1,\"x\"]"));
  EXPECT_EQ(ToWireExport(AbapType::Char, Array({})), Text("[]"));
}

TEST(ExportWireBytesTest, ArrayTextJoinsElementsOfEveryLength) {
  // Short elements are copied in overlapping pieces: each length around the piece sizes, between
  // neighbours of other lengths, keeps exactly its own bytes.
  for (size_t length = 0; length <= 40; ++length) {
    std::string element;
    for (size_t i = 0; i < length; ++i) element += static_cast<char>('a' + i % 26);
    // The neighbours are "<" and length % 5 '>' characters, so each element sits between elements
    // of other lengths.
    const std::vector<std::string> elements = {"<", element, std::string(length % 5, '>'), element};
    std::string joined = "[";
    for (size_t i = 0; i < elements.size(); ++i) joined += (i > 0 ? "," : "") + elements[i];
    joined += std::string("]\0", 2);
    std::string scratch;
    EXPECT_EQ(ExportWireBytes(Array(elements), &scratch), joined) << length << " bytes";
  }
}

// The scratch string starts non-empty to show its old content never reaches the output. Ints are
// written as four little-endian bytes. Text is UTF-16LE without a terminator, while ArrayText is
// UTF-8 with a zero byte: [, 1, comma, quote, C3, A4, quote, ], 00 makes 9 bytes.
TEST(ExportWireBytesTest, EncodesEachValueKind) {
  struct Case {
    const char* name;
    RfcValue value;
    std::string bytes;
  };
  const Case cases[] = {
      {"Int4 highest", Int(2147483647), Hex("FF FF FF 7F")},
      {"Int4 minus one", Int(-1), Hex("FF FF FF FF")},
      {"Int4 lowest", Int(-2147483648LL), Hex("00 00 00 80")},
      {"Float one", Float(1.0), Hex("00 00 00 00 00 00 F0 3F")},
      {"Text as UTF-16LE", Text("\xC3\x84"), Hex("C4 00")},
      {"Bytes unchanged", Bytes(Hex("00 01 02")), Hex("00 01 02")},
      {"empty Bytes", Bytes(""), ""},
      {"ArrayText joined, with the zero byte", Array({"1", "\"\xC3\xA4\""}),
       std::string("[1,\"\xC3\xA4\"]\0", 9)},
      {"empty ArrayText", Array({}), std::string("[]\0", 3)},
  };
  for (const Case& c : cases) {
    std::string scratch = "stale";
    EXPECT_EQ(ExportWireBytes(c.value, &scratch), c.bytes) << c.name;
  }
}

// The result for Bytes is a view of the value's own data, so the value must outlive it.
TEST(ExportWireBytesTest, ByteValuesAreNotCopied) {
  const RfcValue value = Bytes(std::string(100, 'b'));
  std::string scratch;
  EXPECT_EQ(ExportWireBytes(value, &scratch).data(), value.If<RfcValue::Bytes>()->data.data());
}

// The values include ones longer than 65535 bytes, and finishing both messages must give identical
// bytes.
TEST(PutExportValueFieldTest, WritesTheSameFieldAsTheWireBytes) {
  const RfcValue values[] = {
      Text(""),
      Text("abc"),
      Text("\xC3\x84\xF0\x9F\x98\x80 and a longer ASCII tail"),
      Text("bad \xFF byte"),
      Text(std::string(70000, 'x')),
      Int(-5),
      Float(0.5),
      Bytes(Hex("00 01")),
      Array({}),
      Array({""}),
      Array({"{\"a\":1}", "", "\xF0\x9F\x98\x80", std::string(70000, 'y')}),
  };
  for (const RfcValue& value : values) {
    std::string scratch;
    RfcProWriter expected;
    PutRfcProField(expected, 0x0203, ExportWireBytes(value, &scratch));
    RfcProWriter actual;
    PutExportValueField(actual, 0x0203, value);
    EXPECT_EQ(std::get<std::string>(FinishRfcProMessage(std::move(actual))),
              std::get<std::string>(FinishRfcProMessage(std::move(expected))));
  }
}

TEST(EncodeUtf16Test, SizeIsTheLengthOfTheEncoding) {
  for (std::string_view text :
       {"", "a", "\xC3\x84", "\xF0\x9F\x98\x80", "\xE2\x82", "abcdefghij\xFF"}) {
    // The size must hold for ill-formed input too: E2 82 becomes one U+FFFD, which is 2 bytes.
    EXPECT_EQ(Utf16Size(text), EncodeUtf16(text).size()) << text;
  }
}

// The bounds are exactly -2^31 and 2^31 - 1, and one past either side is refused.
TEST(FitsInt4Test, AcceptsExactlyTheInt4Range) {
  EXPECT_TRUE(FitsInt4(2147483647LL));
  EXPECT_TRUE(FitsInt4(-2147483648LL));
  EXPECT_FALSE(FitsInt4(2147483648LL));
  EXPECT_FALSE(FitsInt4(-2147483649LL));
}

}  // namespace
}  // namespace kavo_proto
