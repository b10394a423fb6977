/*
 * Tests the page writer byte for byte against fixed hex expectations. It covers the page header,
 * rows with null and text columns, and the column-count limit. It also covers the extended length
 * encoding, the chunking of long text, and the hex helper the expectations depend on. Each
 * expected page is the header followed by hex-decoded row bytes, so any change to the encoding
 * shows up as a byte mismatch.
 */
#include "store/asxml_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavo_build_settings.h"

namespace kavo_nox {
namespace {

// Expected bytes are written as hex pairs; the HexDecode test at the end pins down how odd input
// is read, and every other expectation rests on that.
std::string Hex(const std::string& text) { return HexDecode(text); }

// Header bytes before and after the namespace URI (name 3).
const char kHeaderBefore[] =
    "42584D4C"
    "3F03564552"
    "03302E37"
    "3F03454E43"
    "057574662D38"
    "2B03617378"
    "2B1A";
// The 31 bytes before the namespace, its 26 bytes and these 49 bytes make up the header: 31 + 26 +
// 49 = 106.
const char kHeaderAfter[] =
    "3A0203"
    "2B0461626170"
    "3C0402"
    "2B0776657273696F6E"
    "4005014103312E30"
    "2B0676616C756573"
    "3C0602"
    "2B0444415441"
    "3C0701";

std::string ExpectedHeader() {
  // The namespace comes from the build setting, not a literal, so the expectation follows the
  // configured namespace as long as it stays 26 bytes long.
  return Hex(kHeaderBefore) + build::kAsXmlNamespace + Hex(kHeaderAfter);
}

TEST(SxmlWriter, PageHeaderIsTheFixed106Bytes) {
  // ASSERT rather than EXPECT: with a namespace of another length, the size and content checks
  // below would fail for that reason alone.
  ASSERT_EQ(std::strlen(build::kAsXmlNamespace), 26u);
  EXPECT_EQ(SxmlPageHeader().size(), 106u);
  EXPECT_EQ(SxmlPageHeader(), ExpectedHeader());
}

TEST(SxmlWriter, WritesTwoRowsWithNullAndTextByteForByte) {
  SxmlWriter writer({"ID", "NAME"});
  writer.BeginRow();
  writer.WriteColumn(0, "1", 1);
  // A null pointer with length zero stands for a null column value.
  writer.WriteColumn(1, nullptr, 0);
  writer.EndRow();
  writer.BeginRow();
  writer.WriteColumn(0, "2", 1);
  writer.WriteColumn(1, "Bob", 3);
  writer.EndRow();
  // rows() is read before Finish, while the buffer still holds both rows.
  EXPECT_EQ(writer.rows(), 2);
  const std::string page = writer.Finish();
  const std::string rows =
      Hex("2B046974656D3C0801"
          "2B0249443C0901540131"
          "3E"
          "2B044E414D453C0A01"
          "3E"
          "3E"
          "3C0801"
          "3C0901540132"
          "3E"
          "3C0A015403426F62"
          "3E"
          "3E"
          "3E3E3E");
  // The finished page is exactly the header followed by the listed row and closing bytes, with
  // nothing before or between them.
  EXPECT_EQ(page, ExpectedHeader() + rows);
}

TEST(SxmlWriter, PageOfOneRowWithoutColumns) {
  std::vector<std::string> names;
  SxmlWriter writer(std::move(names));
  writer.BeginRow();
  writer.EndRow();
  // An empty name list is accepted, and a row with no columns still yields a complete page.
  EXPECT_EQ(writer.Finish(), ExpectedHeader() + Hex("2B046974656D3C08013E3E3E3E"));
}

TEST(SxmlWriter, TakesOverTheNamesAndEmptiesTheBufferOnFinish) {
  std::vector<std::string> names = {"A"};
  SxmlWriter writer(std::move(names));
  // The constructor takes the names by move, leaving the caller's vector empty.
  EXPECT_TRUE(names.empty());
  writer.BeginRow();
  writer.WriteColumn(0, "x", 1);
  writer.EndRow();
  EXPECT_FALSE(writer.Finish().empty());
  // Finish hands out the page and leaves the writer's buffer at size zero.
  EXPECT_EQ(writer.size(), 0u);
}

TEST(SxmlWriter, NumbersColumn118WithOneByteAndColumn119WithTwo) {
  std::vector<std::string> names;
  for (int j = 0; j < 120; ++j) names.push_back("C" + std::to_string(j));
  SxmlWriter writer(std::move(names));
  writer.BeginRow();
  for (int j = 0; j < 120; ++j) writer.WriteColumn(j, nullptr, 0);
  writer.EndRow();
  // size() before the second BeginRow marks the offset where that row's bytes start in the
  // finished page.
  const std::size_t second_row_start = writer.size();
  writer.BeginRow();
  for (int j = 0; j < 120; ++j) writer.WriteColumn(j, nullptr, 0);
  writer.EndRow();
  const std::string page = writer.Finish();
  // Second row: 3C 08 01, then 118 one-byte columns of 4 bytes each.
  const std::size_t col118 = second_row_start + 3 + 118 * 4;
  // Column 118 takes four bytes and column 119 takes five, so every column from 119 on is one byte
  // longer than the ones before it.
  EXPECT_EQ(page.substr(col118, 4), Hex("3C7F013E"));
  EXPECT_EQ(page.substr(col118 + 4, 5), Hex("3CC280013E"));
}

TEST(SxmlWriter, RefusesMoreColumnsThanElementNumbersCanName) {
  // Exactly kMaxPageColumns names are accepted. One more makes the constructor throw
  // std::invalid_argument before any row can be written.
  EXPECT_NO_THROW(SxmlWriter(std::vector<std::string>(kMaxPageColumns, "C")));
  EXPECT_THROW(SxmlWriter(std::vector<std::string>(kMaxPageColumns + 1, "C")),
               std::invalid_argument);
}

TEST(SxmlWriter, LastTwoBytePossibleColumnNumberIs4095) {
  std::vector<std::string> names(kMaxPageColumns, "C");
  SxmlWriter writer(std::move(names));
  writer.BeginRow();
  for (std::size_t j = 0; j < kMaxPageColumns; ++j) writer.WriteColumn(j, nullptr, 0);
  writer.EndRow();
  const std::string page = writer.Finish();
  // The last nine bytes are the final column's five bytes and four trailing bytes, so the highest
  // allowed column still uses the five-byte form seen for column 119.
  EXPECT_EQ(page.substr(page.size() - 9), Hex("3CFFBF013E"
                                              "3E3E3E3E"));
}

struct LengthCase {
  uint64_t n;
  const char* hex;
};

TEST(AppendUtf8CodePoint, WritesEveryLengthClassInTheExtendedUtf8Pattern) {
  // The values sit at or near the ends of each length class, from one byte up to six, so each
  // change in length is checked on both sides.
  const LengthCase cases[] = {
      {0, "00"},
      {0x7F, "7F"},
      {0x80, "C280"},
      {1024, "D080"},
      {0x7FF, "DFBF"},
      {0x800, "E0A080"},
      {0xFFFF, "EFBFBF"},
      {0x10000, "F0908080"},
      {0x1FFFFF, "F7BFBFBF"},
      {0x200000, "F888808080"},
      {0x3FFFFFF, "FBBFBFBFBF"},
      {0x4000000, "FC8480808080"},
      {0x7FFFFFFF, "FDBFBFBFBFBF"},
  };
  for (const LengthCase& c : cases) {
    std::string out;
    AppendUtf8CodePoint(out, c.n);
    EXPECT_EQ(out, Hex(c.hex)) << c.n;
  }
}

TEST(SxmlWriterText, SplitsIntoChunksOf1024BytesThatEndOnCharacterBoundaries) {
  struct Case {
    std::string value;
    std::vector<std::size_t> chunks;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // 1023 'a' plus the three-byte euro sign make 1026 bytes: the chunk grows past 1024 to finish
  // the character, and 'b' follows as a one-byte chunk. In the same way, 1022 plus the euro sign
  // stays whole at 1025. 3000 bytes split as 1024 + 1024 + 952.
  const Case cases[] = {
      {std::string(127, 'a'), {127}},
      {std::string(128, 'a'), {128}},
      {std::string(1024, 'a'), {1024}},
      {std::string(1025, 'a'), {1024, 1}},
      {std::string(1023, 'a') + euro + "b", {1026, 1}},
      {std::string(1022, 'a') + euro, {1025}},
      {std::string(3000, 'a'), {1024, 1024, 952}},
  };
  for (const Case& c : cases) {
    std::string out;
    SxmlWriter::AppendText(out, c.value.data(), c.value.size());
    std::string expected;
    std::size_t pos = 0;
    // Each expected chunk is the byte 'T', then its length in the code-point encoding, then the
    // chunk's bytes.
    for (std::size_t chunk : c.chunks) {
      expected.push_back('T');
      AppendUtf8CodePoint(expected, chunk);
      expected += c.value.substr(pos, chunk);
      pos += chunk;
    }
    // Checks that the case's chunk list covers the whole value, so a mistyped case cannot pass by
    // accident.
    EXPECT_EQ(pos, c.value.size());
    EXPECT_EQ(out, expected) << c.value.size();
  }
}

TEST(SxmlWriterText, ChunkOf1024BytesHasTheLengthCodeD080) {
  std::string out;
  const std::string value(1024, 'x');
  SxmlWriter::AppendText(out, value.data(), value.size());
  // 'T' followed by the two-byte length code, which matches the 1024 entry in the length table
  // above.
  EXPECT_EQ(out.substr(0, 3), Hex("54D080"));
}

TEST(HexDecode, ReadsPairsAndTreatsOtherCharactersAsZero) {
  EXPECT_EQ(HexDecode("00ff7Fa0"), std::string("\x00\xFF\x7F\xA0", 4));
  // Non-hex characters count as zero digits: 'zz' gives 0x00 and '1g' gives 0x10. A trailing odd
  // character is dropped, so '414' yields one byte.
  EXPECT_EQ(HexDecode("zz1g"), std::string("\x00\x10", 2));
  EXPECT_EQ(HexDecode("414"), "A");
  EXPECT_EQ(HexDecode(""), "");
}

}  // namespace
}  // namespace kavo_nox
