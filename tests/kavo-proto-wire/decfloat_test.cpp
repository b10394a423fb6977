/*
 * Checks the decimal floating point decoders and the text formatter. Raw bytes of the 8- and
 * 16-byte formats, least significant first, are decoded into a DecFloatValue holding kind, sign,
 * coefficient and exponent, and DecFloatToText turns that value into text. The declet tests drive
 * DecodeDeclet on its own. The last test feeds hand-built values to DecFloatToText, so the
 * notation rule is checked apart from any decoding.
 */
#include "kavo-proto-wire/decfloat.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/kavo-proto-wire/hex_bytes.h"

namespace kavo_proto {
namespace {

// Picks the decoder by size. Exactly kDecFloat16Bytes goes to the short decoder, and every other
// length, including the 16-byte cases, goes to DecodeDecFloat34. A rejected input shows as "(no
// value)", so a failed decode appears readably in the EXPECT_EQ output.
std::string TextOf(std::string_view bytes) {
  const auto decoded =
      bytes.size() == kDecFloat16Bytes ? DecodeDecFloat16(bytes) : DecodeDecFloat34(bytes);
  if (!decoded) return "(no value)";
  return DecFloatToText(*decoded);
}

// One expected decoding. The hex text is turned into bytes with Hex, so the blanks in it are only
// there for reading.
struct BytesCase {
  const char* bytes;  // as they arrive, least significant first
  const char* text;
};

// The expected texts keep the exponent the bytes carry, so a zero can come out as "0.00" or "0E+3"
// rather than "0". The three NaN encodings here differ in their low bytes or last byte, yet all
// give plain "NaN". A set sign shows as "-0", "-Infinity" or "-NaN".
TEST(DecFloatTest, Decimal64BytesGiveTheirText) {
  const BytesCase cases[] = {
      {"01 00 00 00 00 00 38 22", "1"},
      {"15 00 00 00 00 00 34 22", "1.5"},
      {"05 00 00 00 00 00 20 22", "0.000005"},
      {"01 00 00 00 00 00 1C 22", "1E-7"},
      {"A3 00 00 00 00 00 40 22", "1.23E+4"},
      {"E7 D2 14 00 00 00 04 22", "1.234567E-7"},
      {"00 00 00 00 00 00 30 22", "0.00"},
      {"00 00 00 00 00 00 38 A2", "-0"},
      {"00 00 00 00 00 00 44 22", "0E+3"},
      {"FF FC F3 CF 3F FF FC 77", "9.999999999999999E+384"},
      {"00 00 00 00 00 00 38 6A", "8000000000000000"},
      {"09 00 00 00 00 00 00 80", "-9E-398"},
      {"00 00 00 00 00 00 00 78", "Infinity"},
      {"00 00 00 00 00 00 00 F8", "-Infinity"},
      {"00 00 00 00 00 00 00 7C", "NaN"},
      {"00 00 00 00 00 00 00 7E", "NaN"},
      {"12 34 00 00 00 00 00 7C", "NaN"},
      {"00 00 00 00 00 00 00 FE", "-NaN"},
  };
  for (const BytesCase& c : cases) EXPECT_EQ(TextOf(Hex(c.bytes)), c.text) << c.bytes;
}

// The same rules at 16 bytes. A 34-digit coefficient is printed in full, and -0.025 shows plain
// notation for a negative value.
TEST(DecFloatTest, Decimal128BytesGiveTheirText) {
  const BytesCase cases[] = {
      {"25 00 00 00 00 00 00 00 00 00 00 00 00 40 07 A2", "-0.025"},
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 00 08 22", "1"},
      {"FF FC F3 CF 3F FF FC F3 CF 3F FF FC F3 CF FF 77",
       "9.999999999999999999999999999999999E+6144"},
      {"34 35 82 77 71 12 3C 6F E5 28 1E 9C 4B 13 03 26", "12345678901234.56789012345678901234"},
      {"01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "1E-6176"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 78", "Infinity"},
      {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FC", "-NaN"},
  };
  for (const BytesCase& c : cases) EXPECT_EQ(TextOf(Hex(c.bytes)), c.text) << c.bytes;
}

// Each decoder refuses every length but its own, including the other format's size: 16 for the
// short decoder and 8 for the long one.
TEST(DecFloatTest, RejectsInputOfAnyOtherLength) {
  for (size_t size : {0, 7, 9, 16}) {
    EXPECT_FALSE(DecodeDecFloat16(std::string(size, '\x01')).has_value()) << size;
  }
  for (size_t size : {0, 8, 15, 17}) {
    EXPECT_FALSE(DecodeDecFloat34(std::string(size, '\x01')).has_value()) << size;
  }
}

// These bytes differ from the 1.234567E-7 case above only in the last byte, and the decoded fields
// show that change as the sign alone. The coefficient 1234567 has seven digits, so exponent -13
// gives an adjusted exponent of -13 + 6 = -7, matching that case's text.
TEST(DecFloatTest, DecodesTheFieldsOfAFiniteValue) {
  const auto value = DecodeDecFloat16(Hex("E7 D2 14 00 00 00 04 A2"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->kind, DecFloatValue::Kind::kFinite);
  EXPECT_TRUE(value->negative);
  EXPECT_EQ(value->exponent, -13);
  EXPECT_TRUE(value->coefficient == 1234567);
}

// Known declet-to-digit mappings, with the digits listed most significant first. 0x0FF and 0x3FF
// both give 9, 9, 9, so decoding is not one-to-one.
TEST(DecletTest, DecodesKnownDeclets) {
  struct Case {
    uint16_t declet;
    std::array<uint8_t, 3> digits;
  };
  const Case cases[] = {
      {0x000, {0, 0, 0}}, {0x005, {0, 0, 5}}, {0x00A, {0, 8, 0}}, {0x05F, {0, 9, 9}},
      {0x0A3, {1, 2, 3}}, {0x134, {2, 3, 4}}, {0x2E7, {5, 6, 7}}, {0x2D5, {5, 5, 5}},
      {0x0FF, {9, 9, 9}}, {0x3FF, {9, 9, 9}}, {0x04E, {0, 8, 8}}, {0x02E, {8, 0, 8}},
      {0x08E, {9, 8, 0}}, {0x01F, {8, 9, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeDeclet(c.declet), c.digits) << c.declet;
}

// 1024 declets map onto the 1000 possible triples. Each result must be three decimal digits, and
// since the set ends with 1000 members, every triple from 000 to 999 comes from at least one
// declet.
TEST(DecletTest, EveryDecletGivesDigitsAndEveryTripleIsReached) {
  std::set<int> triples;
  for (uint16_t declet = 0; declet < 1024; ++declet) {
    const auto d = DecodeDeclet(declet);
    ASSERT_LE(d[0], 9);
    ASSERT_LE(d[1], 9);
    ASSERT_LE(d[2], 9);
    triples.insert(d[0] * 100 + d[1] * 10 + d[2]);
  }
  EXPECT_EQ(triples.size(), 1000u);
}

// The cases follow one rule. The adjusted exponent is exponent plus digit count minus one, with
// zero counting as one digit, and plain notation is used only when the exponent is at most 0 and
// the adjusted exponent is at least -6. So 123 with -8 (adjusted -6) prints 0.00000123, 123 with
// -9 (adjusted -7) prints 1.23E-7, and 0 with -6 prints 0.000000. Any positive exponent, as in 1
// with 1, gives the E+ form.
TEST(DecFloatToTextTest, ChoosesPlainOrScientificNotation) {
  struct Case {
    bool negative;
    uint64_t coefficient;
    int32_t exponent;
    const char* text;
  };
  const Case cases[] = {
      {false, 0, 0, "0"},          {false, 0, -2, "0.00"},
      {false, 0, 1, "0E+1"},       {false, 0, -7, "0E-7"},
      {false, 0, -6, "0.000000"},  {true, 0, 0, "-0"},
      {false, 123, 0, "123"},      {false, 123, -1, "12.3"},
      {false, 123, -3, "0.123"},   {false, 123, -8, "0.00000123"},
      {false, 123, -9, "1.23E-7"}, {false, 123, 1, "1.23E+3"},
      {false, 1, 1, "1E+1"},       {true, 25, -3, "-0.025"},
      {false, 1000, -2, "10.00"},
  };
  for (const Case& c : cases) {
    DecFloatValue value;
    value.negative = c.negative;
    value.coefficient = c.coefficient;
    value.exponent = c.exponent;
    EXPECT_EQ(DecFloatToText(value), c.text) << c.coefficient << "E" << c.exponent;
  }
}

}  // namespace
}  // namespace kavo_proto
