/*
 * Checks the RFC_PRO tag-length-value codec. Reading goes through RfcProReader::Open, which
 * recognises an optional 12-byte header; then ReadRfcProField or ReadRfcProFields return fields as
 * views into the message until the 0xFFFF end marker or an RfcProError. Writing appends fields to
 * an RfcProWriter, copied, borrowed, written in place or given as pieces, and FinishRfcProMessage
 * or FinishRfcProRuns adds the end marker or reports the first error kept. The rest covers
 * splitting into 28000-byte pieces, lossy UTF-8 decoding, trimming, and ParseInboundCall, which
 * turns fields into a function name, imports and requested names.
 */
#include "kavo-proto-wire/rfc_pro.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/kavo-proto-wire/hex_bytes.h"

namespace kavo_proto {
namespace {

// One field in short form.
std::string Field(uint16_t tag, std::string_view value) {
  // Writes the tag, a two-byte length, the value, then the tag again, all big-endian. It matches
  // the writer only for values under 65535 bytes, since the writer switches to a long length at
  // 65535.
  std::string out;
  out.push_back(static_cast<char>(tag >> 8));
  out.push_back(static_cast<char>(tag & 0xFF));
  out.push_back(static_cast<char>(value.size() >> 8));
  out.push_back(static_cast<char>(value.size() & 0xFF));
  out.append(value);
  out.push_back(static_cast<char>(tag >> 8));
  out.push_back(static_cast<char>(tag & 0xFF));
  return out;
}

// The end marker: tag 0xFFFF, zero length, closing tag 0xFFFF.
const std::string kEnd = Hex("FF FF 00 00 FF FF");
// The 12-byte header: three marker bytes followed by nine zeros. It counts toward the field
// offsets reported in errors.
const std::string kHeader = Hex("D9 C6 C3 00 00 00 00 00 00 00 00 00");

using TagAndValue = std::pair<uint16_t, std::string>;

// Opens and reads the whole message and returns the first error from either step. Values are
// copied into strings so the results can be compared with ==.
std::variant<std::vector<TagAndValue>, RfcProError> ReadAll(std::string_view message) {
  auto opened = RfcProReader::Open(message);
  if (auto* error = std::get_if<RfcProError>(&opened)) return *error;
  auto read = ReadRfcProFields(std::get<RfcProReader>(opened));
  if (auto* error = std::get_if<RfcProError>(&read)) return *error;
  std::vector<TagAndValue> fields;
  for (const RfcProField& f : std::get<std::vector<RfcProField>>(read)) {
    fields.emplace_back(f.tag, std::string(f.value));
  }
  return fields;
}

std::string ErrorText(std::string_view message) {
  auto result = ReadAll(message);
  if (auto* error = std::get_if<RfcProError>(&result)) return error->Message();
  return "(read without error)";
}

struct ReadCase {
  const char* name;
  std::string message;
  std::vector<TagAndValue> fields;
};

// A message may start with fields directly. A length of FFFF is an escape followed by a four-byte
// big-endian length, and it may carry a length that would fit the short form. The end marker may
// have a value, which is skipped, and nothing after the marker is read. Only all three header
// bytes together mark a header, so D9 C6 alone is read as a tag.
TEST(RfcProReaderTest, ReadsTheFieldsOfWellFormedMessages) {
  const ReadCase cases[] = {
      {"end marker only", kEnd, {}},
      {"header and end marker", kHeader + kEnd, {}},
      {"15 bytes without header are read from offset 0",
       Field(0x0102, "abc") + kEnd,
       {{0x0102, "abc"}}},
      {"header then fields",
       kHeader + Field(0x0201, "IV") + Field(0x0203, "") + kEnd,
       {{0x0201, "IV"}, {0x0203, ""}}},
      {"long length escape may carry a small length",
       Hex("02 03 FF FF 00 00 00 03 61 62 63 02 03") + kEnd,
       {{0x0203, "abc"}}},
      {"end marker with a value",
       Field(0x0102, "F") + Hex("FF FF 00 02 AA BB FF FF"),
       {{0x0102, "F"}}},
      {"bytes after the end marker are never looked at",
       Field(0x0102, "F") + kEnd + Hex("01"),
       {{0x0102, "F"}}},
      {"value with zero bytes",
       Field(0x0203, std::string("\0a\0", 3)) + kEnd,
       {{0x0203, std::string("\0a\0", 3)}}},
      {"a message starting D9 C6 without C3 has no header",
       Hex("D9 C6 00 00 D9 C6") + kEnd,
       {{0xD9C6, ""}}},
  };
  for (const ReadCase& c : cases) {
    auto result = ReadAll(c.message);
    ASSERT_TRUE(std::holds_alternative<std::vector<TagAndValue>>(result))
        << c.name << ": " << std::get<RfcProError>(result).Message();
    EXPECT_EQ(std::get<std::vector<TagAndValue>>(result), c.fields) << c.name;
  }
}

struct ErrorCase {
  const char* name;
  std::string message;
  std::string error;
};

// Empty, three-byte and 15-byte messages starting with the header bytes are refused at Open. Error
// offsets count from the start of the message, header included, so the field after the header is
// at 12 and the one after a seven-byte field at 7. A length running past the end, even the largest
// long length FFFFFFFF, is reported as truncated. Mismatched tags are printed as four lower-case
// hex digits.
TEST(RfcProReaderTest, ReportsMalformedMessagesWithTheirTexts) {
  const ErrorCase cases[] = {
      {"empty message", "", "not an RFC_PRO message: bad EBCDIC header"},
      {"three bytes", Hex("01 02 00"), "not an RFC_PRO message: bad EBCDIC header"},
      {"15 bytes starting with the header letters", Hex("D9 C6 C3") + std::string(12, '\0'),
       "not an RFC_PRO message: bad EBCDIC header"},
      {"complete field without end marker", Field(0x0102, "F"),
       "RFC_PRO message ended without a 0xffff marker"},
      {"header counts in the offset of a field running past the end",
       kHeader + Hex("01 02 00 0A 41 42 43"), "RFC_PRO field at offset 12 is truncated"},
      {"fewer than four bytes left for a field", Field(0x0102, "F") + Hex("FF FF 00"),
       "RFC_PRO field at offset 7 is truncated"},
      {"long length escape without its four bytes", Hex("02 03 FF FF 00 00 00"),
       "RFC_PRO field at offset 0 is truncated"},
      {"closing tag missing", Hex("01 02 00 01 41 01"), "RFC_PRO field at offset 0 is truncated"},
      {"largest long length", Hex("02 03 FF FF FF FF FF FF 00 00 02 03") + kEnd,
       "RFC_PRO field at offset 0 is truncated"},
      {"tag closed by another tag", Hex("01 02 00 01 41 01 03") + kEnd,
       "RFC_PRO field at offset 0 opened with tag 0x0102 but closed with 0x0103"},
      {"mismatch shown in lower-case hex", Field(0x0102, "F") + Hex("AB CD 00 00 EF 01") + kEnd,
       "RFC_PRO field at offset 7 opened with tag 0xabcd but closed with 0xef01"},
      {"end marker closed by another tag", Hex("FF FF 00 00 FF FE"),
       "RFC_PRO field at offset 0 opened with tag 0xffff but closed with 0xfffe"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(ErrorText(c.message), c.error) << c.name;
  }
}

TEST(RfcProReaderTest, AcceptsAtMost99999FieldsBeforeTheEndMarker) {
  // 99999 empty fields of six bytes each, followed by the end marker, are accepted. One more field
  // before the marker is refused, with a text that names 100000.
  std::string fields;
  for (int i = 0; i < 99999; ++i) fields += Field(0x0001, "");
  auto within = ReadAll(fields + kEnd);
  ASSERT_TRUE(std::holds_alternative<std::vector<TagAndValue>>(within));
  EXPECT_EQ(std::get<std::vector<TagAndValue>>(within).size(), 99999u);

  EXPECT_EQ(ErrorText(fields + Field(0x0001, "") + kEnd),
            "RFC_PRO message contains more than 100000 fields");
}

TEST(RfcProReaderTest, ReturnsTheEndAgainAfterTheEndMarker) {
  // The trailing byte after the end marker shows that it is never read.
  const std::string message = Field(0x0102, "F") + kEnd + Hex("00");
  auto opened = RfcProReader::Open(message);
  auto& reader = std::get<RfcProReader>(opened);
  auto first = ReadRfcProField(reader);
  ASSERT_TRUE(std::holds_alternative<RfcProField>(first));
  // Fields are views into the message, not copies.
  EXPECT_EQ(std::get<RfcProField>(first).value.data(), message.data() + 4);
  // After the end marker, each further read returns RfcProEnd again instead of an error or the
  // trailing byte.
  EXPECT_TRUE(std::holds_alternative<RfcProEnd>(ReadRfcProField(reader)));
  EXPECT_TRUE(std::holds_alternative<RfcProEnd>(ReadRfcProField(reader)));
  EXPECT_TRUE(reader.finished());
}

// The writer is moved into FinishRfcProMessage, and the callers do not use it afterwards. An error
// comes back as its text behind "error: " so it compares with an expected string.
std::string Finish(RfcProWriter& writer) {
  auto result = FinishRfcProMessage(std::move(writer));
  if (auto* error = std::get_if<RfcProError>(&result)) return "error: " + error->Message();
  return std::get<std::string>(result);
}

TEST(RfcProWriterTest, EmptyWriterGivesTheEndMarkerAlone) {
  RfcProWriter writer;
  EXPECT_EQ(Finish(writer), kEnd);
}

// Values up to 65534 bytes use the two-byte length. 65535 and more use FF FF followed by a
// four-byte big-endian length, so 70000, which is 0x00011170, is written FF FF 00 01 11 70. Each
// message is also read back to the same single field.
TEST(RfcProWriterTest, WritesFieldsWithTheShortOrTheLongLength) {
  struct Case {
    size_t value_size;
    std::string length_bytes;
  };
  const Case cases[] = {
      {0, Hex("00 00")},
      {3, Hex("00 03")},
      {65534, Hex("FF FE")},
      {65535, Hex("FF FF 00 00 FF FF")},
      {70000, Hex("FF FF 00 01 11 70")},
  };
  for (const Case& c : cases) {
    const std::string value(c.value_size, 'v');
    RfcProWriter writer;
    PutRfcProField(writer, 0x0203, value);
    const std::string message = Finish(writer);
    EXPECT_EQ(message, Hex("02 03") + c.length_bytes + value + Hex("02 03") + kEnd) << c.value_size;
    auto read = ReadAll(message);
    ASSERT_TRUE(std::holds_alternative<std::vector<TagAndValue>>(read)) << c.value_size;
    EXPECT_EQ(std::get<std::vector<TagAndValue>>(read), (std::vector<TagAndValue>{{0x0203, value}}))
        << c.value_size;
  }
}

TEST(RfcProWriterTest, ChainedFieldsReadBackInOrder) {
  RfcProWriter writer;
  // PutRfcProField returns the writer, so calls can be nested, and the fields come out in call
  // order.
  PutRfcProField(PutRfcProField(writer, 0x0201, "EV_A"), 0x0203, std::string(1, '\0'));
  PutRfcProField(writer, 0x0667, std::string(8, '\0'));
  const std::string message = Finish(writer);
  auto read = ReadAll(message);
  ASSERT_TRUE(std::holds_alternative<std::vector<TagAndValue>>(read));
  EXPECT_EQ(std::get<std::vector<TagAndValue>>(read),
            (std::vector<TagAndValue>{
                {0x0201, "EV_A"}, {0x0203, std::string(1, '\0')}, {0x0667, std::string(8, '\0')}}));
}

// The writer keeps the first refused length, 4294967296 and not the later 4294967301, and Finish
// gives only that error instead of a message.
TEST(RfcProWriterTest, KeepsTheFirstValueTooLongErrorAndDiscardsTheMessage) {
  const char small[1] = {0};
  // The writer rejects these lengths before looking at a single byte of the value.
  const std::string_view four_gib(small, size_t{1} << 32);
  const std::string_view larger(small, (size_t{1} << 32) + 5);
  RfcProWriter writer;
  PutRfcProField(writer, 0x0201, "A");
  PutRfcProField(writer, 0x0203, four_gib);
  PutRfcProField(writer, 0x0203, larger);
  PutRfcProField(writer, 0x0201, "B");
  EXPECT_EQ(Finish(writer),
            "error: RFC_PRO value of 4294967296 bytes exceeds the 16-bit length field");
}

TEST(RfcProWriterTest, LetsTheCallerWriteAValueInPlace) {
  RfcProWriter writer;
  // The returned pointer addresses the requested number of bytes inside the writer, zeroed, for
  // the caller to fill. Here they are filled before the next Put, and the result equals a message
  // with the value copied.
  char* place = PutRfcProFieldInPlace(writer, 0x0203, 3);
  ASSERT_NE(place, nullptr);
  EXPECT_EQ(std::string(place, 3), std::string(3, '\0'));
  std::memcpy(place, "xyz", 3);
  PutRfcProField(writer, 0x0201, "N");
  EXPECT_EQ(Finish(writer), Field(0x0203, "xyz") + Field(0x0201, "N") + kEnd);
}

TEST(RfcProWriterTest, RefusesAnInPlaceValueTooLongForTheLengthField) {
  RfcProWriter writer;
  // A refused in-place length gives nullptr and leaves the same error for Finish.
  EXPECT_EQ(PutRfcProFieldInPlace(writer, 0x0203, size_t{1} << 32), nullptr);
  EXPECT_EQ(Finish(writer),
            "error: RFC_PRO value of 4294967296 bytes exceeds the 16-bit length field");
}

TEST(RfcProWriterTest, ABorrowedValueGivesTheSameMessageWithoutBeingCopied) {
  const std::string large(70000, 'L');
  const std::string small = "s";
  // Builds the same five fields, either copying every value or borrowing the three middle ones.
  // size() is the message length before the end marker: 7 bytes each for the "A", "s" and "B"
  // fields, 6 for the empty one, and 70000 + 10 for the long-length one, which totals 37 plus the
  // large value.
  const auto write = [&](bool borrow) {
    RfcProWriter writer;
    PutRfcProField(writer, 0x0201, "A");
    // Both functions share one signature, so either fits the same function pointer.
    const auto put = borrow ? PutRfcProFieldBorrowed : PutRfcProField;
    put(writer, 0x0203, large);
    put(writer, 0x0203, "");
    put(writer, 0x0203, small);
    PutRfcProField(writer, 0x0201, "B");
    EXPECT_EQ(writer.size(), large.size() + 37);
    return writer;
  };
  RfcProWriter copied = write(false);
  const std::string expected = Finish(copied);
  RfcProWriter joined = write(true);
  EXPECT_EQ(Finish(joined), expected);
  // FinishRfcProRuns returns the message as runs of bytes, some owned by the writer and some being
  // the borrowed values themselves.
  auto finished = FinishRfcProRuns(write(true));
  ASSERT_TRUE(std::holds_alternative<RfcProRuns>(finished));
  const RfcProRuns& runs = std::get<RfcProRuns>(finished);
  EXPECT_EQ(runs.size(), expected.size());
  EXPECT_EQ(runs.Joined(), expected);
  std::vector<const char*> starts;
  runs.ForEachRun([&](std::string_view run) {
    EXPECT_FALSE(run.empty());
    starts.push_back(run.data());
  });
  EXPECT_EQ(starts.size(), 5u) << "own, large, own, small, own";
  // Borrowed values appear at their own addresses, so they were not copied, and large and small
  // have to stay alive while the runs are used.
  EXPECT_THAT(starts, testing::Contains(large.data()));
  EXPECT_THAT(starts, testing::Contains(small.data()));
}

// Borrowing a value too long for the length field fails the same way as copying it.
TEST(RfcProWriterTest, ABorrowedValueTooLongForTheLengthFieldFailsTheMessage) {
  const char small[1] = {0};
  RfcProWriter writer;
  PutRfcProFieldBorrowed(writer, 0x0203, std::string_view(small, size_t{1} << 32));
  auto finished = FinishRfcProRuns(std::move(writer));
  ASSERT_TRUE(std::holds_alternative<RfcProError>(finished));
  EXPECT_EQ(std::get<RfcProError>(finished).Message(),
            "RFC_PRO value of 4294967296 bytes exceeds the 16-bit length field");
}

// RfcProPieces describes a value made of open, the pieces joined by between, then close, without
// building it. The cases cover no pieces, empty pieces, an empty between, a NUL in close, and a
// piece long enough to need the long length.
TEST(RfcProWriterTest, PiecesGiveTheMessageOfTheirJoinedValueWithoutBeingCopied) {
  struct Case {
    const char* name;
    std::string_view open, between, close;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"no pieces", "[", ",", "]", {}},
      {"no pieces and nothing around them", "", ",", "", {}},
      {"one piece", "[", ",", "]", {"1"}},
      {"empty pieces", "[", ",", "]", {"", "a", ""}},
      {"nothing between", "", "", "\0", {"ab", "", "c"}},
      {"a long piece", "[", ",", "]\0", {"x", std::string(70000, 'L'), "\xC3\xA4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces object points at c.pieces, so that vector has to outlive every writer built from
    // it.
    const RfcProPieces pieces{c.open, &c.pieces, c.between, c.close};
    std::string joined(c.open);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) joined += c.between;
      joined += c.pieces[i];
    }
    joined += c.close;
    EXPECT_EQ(pieces.JoinedSize(), joined.size());

    const auto write = [&](bool as_pieces) {
      RfcProWriter writer;
      PutRfcProField(writer, 0x0201, "A");
      if (as_pieces) {
        // The caller gives the joined size. Here it is the size of the string built above, which
        // the test checks equals JoinedSize.
        PutRfcProFieldPieces(writer, 0x0203, pieces, joined.size());
      } else {
        PutRfcProField(writer, 0x0203, joined);
      }
      PutRfcProField(writer, 0x0201, "B");
      return writer;
    };
    RfcProWriter copied = write(false);
    const std::string expected = Finish(copied);
    RfcProWriter borrowing = write(true);
    // The writer's size excludes the end marker, which Finish adds.
    EXPECT_EQ(borrowing.size(), expected.size() - kEnd.size());
    EXPECT_EQ(Finish(borrowing), expected);
    auto finished = FinishRfcProRuns(write(true));
    ASSERT_TRUE(std::holds_alternative<RfcProRuns>(finished));
    const RfcProRuns& runs = std::get<RfcProRuns>(finished);
    EXPECT_EQ(runs.Joined(), expected);
    std::vector<const char*> starts;
    runs.ForEachRun([&](std::string_view run) {
      EXPECT_FALSE(run.empty());
      starts.push_back(run.data());
    });
    // Each non-empty piece shows up as a run starting at its own address, and empty pieces give no
    // run.
    for (const std::string& piece : c.pieces) {
      if (!piece.empty()) {
        EXPECT_THAT(starts, testing::Contains(piece.data()));
      }
    }
  }
}

// Pieces are at most 28000 bytes and cover the message in order, and an empty message still yields
// one empty piece.
TEST(SplitPiecesTest, CutsMessagesIntoPiecesOfAtMost28000Bytes) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {28000, {28000}},
      {28001, {28000, 1}},
      {56000, {28000, 28000}},
      {56001, {28000, 28000, 1}},
  };
  for (const Case& c : cases) {
    std::string message(c.size, '\0');
    // Bytes vary with position, so pieces joined out of order or overlapping would not equal the
    // message.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
    const auto pieces = SplitPieces(message);
    std::vector<size_t> sizes;
    std::string joined;
    for (std::string_view piece : pieces) {
      sizes.push_back(piece.size());
      joined.append(piece);
    }
    EXPECT_EQ(sizes, c.pieces) << c.size;
    EXPECT_EQ(joined, message) << c.size;
  }
}

struct TextCase {
  const char* name;
  std::string bytes;
  std::string text;
};

// U+FFFD, the replacement character, encoded in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// Each maximal ill-formed subpart becomes one U+FFFD, so a three-byte character cut after two
// bytes gives one. In the over-long, surrogate, above-range and F5 cases the lead byte cannot be
// followed by that second byte, so every byte is replaced on its own. NUL bytes are kept as
// characters.
TEST(Utf8Test, ReplacesEachMaximalIllFormedSubpart) {
  const TextCase cases[] = {
      {"valid text of every length", "a\xC3\x89\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\x89\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone high byte", "ab\xFF", "ab" + kFffd},
      {"lone continuation bytes", "\x80\xBF", kFffd + kFffd},
      {"truncated three-byte character then ASCII",
       "\xE2\x82"
       "A",
       kFffd + "A"},
      {"truncated at the end", "x\xF0\x9F\x98", "x" + kFffd},
      {"over-long two-byte form", "\xC0\xAF", kFffd + kFffd},
      {"over-long three-byte form", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"lead byte F5", "\xF5\x80", kFffd + kFffd},
      {"zero bytes are characters", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const TextCase& c : cases) EXPECT_EQ(DecodeUtf8Lossy(c.bytes), c.text) << c.name;
}

TEST(Utf8Test, ReplacesAnInvalidByteAtEveryPositionOfALongAsciiRun) {
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz";
  // An invalid byte at each of the 26 positions is replaced on its own, and the ASCII around it is
  // kept.
  for (size_t at = 0; at < ascii.size(); ++at) {
    std::string bytes = ascii;
    bytes[at] = '\xFE';
    std::string expected = ascii.substr(0, at) + kFffd + ascii.substr(at + 1);
    EXPECT_EQ(DecodeUtf8Lossy(bytes), expected) << at;
  }
}

TEST(ParseInboundTextTest, DecodesAndTrimsUnicodeWhiteSpace) {
  // The bytes are decoded before trimming, so an invalid byte becomes U+FFFD and stays as text.
  // Only the ends are trimmed, of ASCII white space and Unicode spaces such as U+00A0, U+0085,
  // U+3000, U+2000 and U+202F. NUL and letter case are left as sent.
  const TextCase cases[] = {
      {"leading and trailing blanks", "  STFC_CONNECTION ", "STFC_CONNECTION"},
      {"case is left as sent", "stfc_connection", "stfc_connection"},
      {"tabs, line ends and form feed", "\t\r\n\v\fX\n", "X"},
      {"inner blanks stay", " A B ", "A B"},
      {"no-break space, next line and ideographic space",
       "\xC2\xA0\xC2\x85"
       "A\xE3\x80\x80",
       "A"},
      {"en quad and narrow no-break space",
       "\xE2\x80\x80"
       "A\xE2\x80\xAF",
       "A"},
      {"replacement character is not white space", " \xFF ", kFffd},
      {"zero byte is not white space", std::string(" A\0 ", 4), std::string("A\0", 2)},
      {"only white space", " \t ", ""},
      {"empty", "", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(ParseInboundText(c.bytes), c.text) << c.name;
}

// Builds field views over the strings in the argument and parses them as one call.
InboundCall Parse(const std::vector<std::pair<uint16_t, std::string>>& fields) {
  std::vector<RfcProField> views;
  for (const auto& [tag, value] : fields) views.push_back({tag, value});
  return ParseInboundCall(views);
}

// Function name fields, tag 0x0102, are trimmed, and a later one replaces an earlier one. A call
// without one has an empty name.
TEST(ParseInboundCallTest, TakesTheFunctionNameTrimmedAndTheLastOneWins) {
  EXPECT_EQ(Parse({{0x0102, "  z_duckdb_query "}}).function_name, "z_duckdb_query");
  EXPECT_EQ(Parse({{0x0102, "FIRST"}, {0x0102, "SECOND"}}).function_name, "SECOND");
  EXPECT_EQ(Parse({{0x0201, "IV_SQL"}}).function_name, "");
}

// Tag 0x0201 sets the pending import name, trimmed, replacing any earlier one. Tag 0x0203 pairs
// its untrimmed value with that name and clears it, so a value with no name pending is dropped.
// Unknown tags are skipped, and a name still pending at the end gives no import, leaving only "B"
// with raw and "B" with the empty value.
TEST(ParseInboundCallTest, PairsEachValueWithThePendingImportName) {
  const std::string raw("x \0 ", 4);
  const InboundCall call = Parse({
      {0x0203, "orphan"},
      {0x0201, "A"},
      {0x0201, " B "},
      {0x0203, raw},
      {0x0203, "no name pending"},
      {0x0999, "unknown tag"},
      {0x0201, "B"},
      {0x0203, ""},
      {0x0201, "DROPPED"},
  });
  EXPECT_EQ(call.imports, (std::vector<InboundImport>{{"B", raw}, {"B", ""}}));
}

// Tag 0x0205 names are trimmed and kept in order, duplicates included, and other tags between them
// are ignored.
TEST(ParseInboundCallTest, CollectsRequestedExportNamesInOrder) {
  const InboundCall call =
      Parse({{0x0205, "EV_B "}, {0x0102, "F"}, {0x0205, "EV_A"}, {0x0205, "EV_B"}});
  EXPECT_THAT(call.requested_names, ::testing::ElementsAre("EV_B", "EV_A", "EV_B"));
}

// The full path from bytes to call: the header is skipped, the import value keeps its trailing
// blanks, and the function name comes from its own field.
TEST(ParseInboundCallTest, ParsesAWholeMessageRead) {
  const std::string message = kHeader + Field(0x0102, "STFC_CONNECTION") +
                              Field(0x0201, "REQUTEXT") + Field(0x0203, "hello   ") +
                              Field(0x0205, "ECHOTEXT") + kEnd;
  auto opened = RfcProReader::Open(message);
  auto fields = ReadRfcProFields(std::get<RfcProReader>(opened));
  const InboundCall call = ParseInboundCall(std::get<std::vector<RfcProField>>(fields));
  EXPECT_EQ(call.function_name, "STFC_CONNECTION");
  EXPECT_EQ(call.imports, (std::vector<InboundImport>{{"REQUTEXT", "hello   "}}));
  EXPECT_THAT(call.requested_names, ::testing::ElementsAre("ECHOTEXT"));
}

}  // namespace
}  // namespace kavo_proto
