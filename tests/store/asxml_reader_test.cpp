/*
 * Tests ParseSxml, which reads a binary document beginning with "BXML". It calls a header callback
 * with the column names and a row callback for each complete row, with value views and column ids.
 * Documents come from SxmlWriter or are built by hand from hex records through Doc and
 * RunsDocument. Each is parsed whole and, through PieceSource, streamed in small pieces, so that
 * the two paths can be compared. PartsSource produces large bodies as they are read, which lets
 * tests bound the reader's window and force allocation failure; other tests fix the error texts,
 * the value limit, reopening for long runs and the passing through of callback exceptions.
 */
#include "store/asxml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/asxml_writer.h"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;

// What the callbacks saw; a value is nullopt for the null view.
struct Seen {
  // Counts header calls: 1 for a document with a complete row, 0 otherwise.
  int headers = 0;
  std::vector<std::string> names;
  // One entry per row call; nullopt marks a null view, while "" is an empty value that is present.
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Column ids per row, compared between rows to show that a column keeps its id.
  std::vector<std::vector<uint32_t>> ids;
};

// Hands out a document in pieces of 1, 2, ... up to max_piece bytes, in turn. With reopens
// given it can be reopened, and counts how often it was.
class PieceSource : public SxmlSource {
 public:
  // The document is held by reference, so it must outlive this source and every reopened one.
  PieceSource(const std::string& document, std::size_t max_piece, int* reopens = nullptr)
      : document_(document), max_piece_(max_piece), reopens_(reopens) {}

  std::size_t Read(char* out, std::size_t capacity) override {
    // Piece sizes cycle; with max_piece 3 the reads offer 1, 2, 3, 1, 2, 3, ... bytes, starting at
    // 1 because next_piece_ begins at 0.
    next_piece_ = next_piece_ % max_piece_ + 1;
    const std::size_t count =
        std::min({capacity, next_piece_, document_.size() - static_cast<std::size_t>(read_)});
    document_.copy(out, count, static_cast<std::size_t>(read_));
    read_ += count;
    return count;
  }

  std::unique_ptr<SxmlSource> Reopen() override {
    // Without a counter the source cannot be read again; the long-run test shows that the reader
    // then joins the run as it reads.
    if (reopens_ == nullptr) return nullptr;
    ++*reopens_;
    // The new source starts again at offset 0 with its own piece cycle, but it shares the reopen
    // counter.
    return std::make_unique<PieceSource>(document_, max_piece_, reopens_);
  }

  uint64_t read() const { return read_; }

 private:
  const std::string& document_;
  std::size_t max_piece_;
  int* reopens_;
  std::size_t next_piece_ = 0;
  uint64_t read_ = 0;
};

// Parses the whole document, or with max_piece above 0 the same document streamed in pieces
// from a source that can be reopened when reopens is given.
Seen Parse(const std::string& document, std::size_t max_piece = 0,
           const SxmlReadOptions& options = {}, int* reopens = nullptr) {
  Seen seen;
  const SxmlHeaderCallback on_header = [&](const std::vector<std::string>& names) {
    ++seen.headers;
    seen.names = names;
  };
  // Each view is copied into a string during the call, so Seen holds no view into the reader's
  // buffers.
  const SxmlRowCallback on_row = [&](const std::vector<ByteView>& values,
                                     const std::vector<uint32_t>& ids) {
    std::vector<std::optional<std::string>> row;
    for (const ByteView& v : values) {
      row.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.view()));
    }
    seen.rows.push_back(row);
    seen.ids.push_back(ids);
  };
  // A max_piece of 0 takes the overload for a document held whole in memory.
  if (max_piece == 0) {
    ParseSxml(document, on_header, on_row, options);
  } else {
    PieceSource source(document, max_piece, reopens);
    ParseSxml(source, on_header, on_row, options);
  }
  return seen;
}

// Returns the exception text, or "no error" when parsing succeeds, so tests can compare texts with
// EXPECT_EQ.
std::string ParseError(const std::string& document, std::size_t max_piece = 0,
                       const SxmlReadOptions& options = {}, int* reopens = nullptr) {
  try {
    Parse(document, max_piece, options, reopens);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// A document whose rows sit at depth 4: BXML, three wrapper elements, then `body`.
std::string Doc(const std::string& body_hex, const std::string& tail_hex = "3E3E3E") {
  // The default tail ends the three wrapper elements (3E is an end record); tests pass "" to keep
  // them open and append more records.
  return "BXML" +
         HexDecode(
             "2B01413C0201"
             "3C0201"
             "3C0201") +
         HexDecode(body_hex) + HexDecode(tail_hex);
}

// Round trip through the writer: a null column reads back as nullopt, and the empty string written
// for NOTE in row 2 reads back as nullopt as well.
TEST(ParseSxml, ReadsBackWhatThePageWriterWrote) {
  // More than 2400 bytes with a multi-byte UTF-8 character in the middle, so the value cannot fit
  // in a one-byte length.
  const std::string long_text = std::string(1500, 'x') + "\xC3\xA4" + std::string(900, 'y');
  SxmlWriter writer({"ID", "NAME", "NOTE"});
  writer.BeginRow();
  writer.WriteColumn(0, "1", 1);
  writer.WriteColumn(1, nullptr, 0);
  writer.WriteColumn(2, long_text.data(), long_text.size());
  writer.EndRow();
  writer.BeginRow();
  writer.WriteColumn(0, "2", 1);
  writer.WriteColumn(1,
                     "B\xC3\xB6"
                     "b",
                     4);
  writer.WriteColumn(2, "", 0);
  writer.EndRow();
  const Seen seen = Parse(writer.Finish());
  EXPECT_EQ(seen.headers, 1);
  EXPECT_THAT(seen.names, ElementsAre("ID", "NAME", "NOTE"));
  ASSERT_EQ(seen.rows.size(), 2u);
  EXPECT_THAT(seen.rows[0], ElementsAre("1", std::nullopt, long_text));
  EXPECT_THAT(seen.rows[1], ElementsAre("2",
                                        "B\xC3\xB6"
                                        "b",
                                        std::nullopt));
  // Both rows give the same columns in the same order, so their id lists are equal.
  EXPECT_EQ(seen.ids[0], seen.ids[1]);
}

// A text record of length 0 gives "", while a column with no text record at all gives null.
TEST(ParseSxml, ColumnWithEmptyChunkIsEmptyButNotNull) {
  const Seen seen =
      Parse(Doc("3C0201"
                "2B01413C0301"
                "5400"
                "3E"
                "3C0301"
                "3E"
                "3E"));
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_THAT(seen.rows[0], ElementsAre(std::optional<std::string>(""), std::nullopt));
}

TEST(ParseSxml, JoinsARunOfChunksAndLetsALaterRunReplaceIt) {
  const std::string a1024(1024, 'a');
  const std::string doc = Doc("", "") +
                          HexDecode(
                              "3C0201"
                              "3C0201"
                              "54D080") +
                          a1024 +
                          HexDecode(
                              "540162"
                              "3E"
                              "3C0201"
                              "5401"
                              "41"
                              "420142"
                              "3E"
                              "3E3E3E3E");
  const Seen seen = Parse(doc);
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_THAT(seen.rows[0], ElementsAre(a1024 + "b", std::optional<std::string>("B")));
}

// Three documents: magic only, a row that is opened but never ended, and wrappers with no row.
// Neither callback runs, which shows that the header comes only with the first complete row.
TEST(ParseSxml, CallsNothingForDocumentsWithoutACompleteRow) {
  for (const std::string& doc : {std::string("BXML"),
                                 Doc("3C0201"
                                     "3C0201"
                                     "540131"
                                     "3E",
                                     ""),
                                 Doc("", "")}) {
    const Seen seen = Parse(doc);
    EXPECT_EQ(seen.headers, 0);
    EXPECT_TRUE(seen.rows.empty());
  }
}

// The first row defines the names. Row 2 gives only the column it opens, and row 3 gives three
// values (4, 5 and null) because it opens one column twice. ids[2][0] equals ids[0][1], so values
// follow the row's own order of columns and carry their ids.
TEST(ParseSxml, LaterRowsGiveTheirOwnColumnsAndNoNewHeader) {
  const Seen seen =
      Parse(Doc("3C0201"
                "2B0141"
                "3C0301"
                "540131"
                "3E"
                "2B0142"
                "3C0401"
                "540132"
                "3E"
                "3E"
                "3C0201"
                "3C0301"
                "540133"
                "3E"
                "3E"
                "3C0201"
                "3C0401"
                "540134"
                "3E"
                "3C0301"
                "540135"
                "3E"
                "3C0301"
                "3E"
                "3E"));
  EXPECT_EQ(seen.headers, 1);
  EXPECT_THAT(seen.names, ElementsAre("A", "B"));
  ASSERT_EQ(seen.rows.size(), 3u);
  EXPECT_THAT(seen.rows[1], ElementsAre("3"));
  EXPECT_THAT(seen.rows[2], ElementsAre("4", "5", std::nullopt));
  EXPECT_EQ(seen.ids[2][0], seen.ids[0][1]);
  EXPECT_NE(seen.ids[2][0], seen.ids[0][0]);
}

TEST(ParseSxml, LaterRowsGiveEachShapeOfColumnAsTheFirstRowGivesIt) {
  struct Case {
    const char* shape;
    std::string column_hex;  // one column element of number 3, opened and ended
    std::optional<std::string> value;
  };
  // Repeats one hex byte count times, for values of exactly 127 and 128 bytes.
  auto repeated = [](const char* byte_hex, std::size_t count) {
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) hex += byte_hex;
    return hex;
  };
  // Records: open 3C (number, namespace), text 54 or bytes 42 (length, bytes), attribute 40,
  // end 3E.
  const Case cases[] = {
      {"one short chunk", "3C0301" + std::string("540131") + "3E", "1"},
      {"no text", "3C0301" + std::string("3E"), std::nullopt},
      {"an empty chunk", "3C0301" + std::string("5400") + "3E", ""},
      {"a bytes chunk", "3C0301" + std::string("42023132") + "3E", "12"},
      {"the longest one-byte length", "3C0301" + std::string("547F") + repeated("61", 127) + "3E",
       std::string(127, 'a')},
      {"a two-byte length", "3C0301" + std::string("54C280") + repeated("62", 128) + "3E",
       std::string(128, 'b')},
      {"a run of two chunks", "3C0301" + std::string("540161") + "540162" + "3E", "ab"},
      {"a later run after a deeper element",
       "3C0301" + std::string("540161") + "3C0501" + "3E" + "540162" + "3E", "b"},
      {"an attribute first", "3C0301" + std::string("400301000178") + "540131" + "3E", "1"},
      {"a two-byte element number", "3C808301" + std::string("540131") + "3E", "1"},
  };
  // Each shape appears in three rows. Parsing whole and in 3- or 7-byte pieces must give the same
  // value in every row, with the ids of row 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::string document =
        Doc("3C0201"
            "2B0141" +
            c.column_hex + "3E" + "3C0201" + c.column_hex + "3E" + "3C0201" + c.column_hex + "3E");
    for (std::size_t max_piece : {0u, 3u, 7u}) {
      SCOPED_TRACE(max_piece);
      const Seen seen = Parse(document, max_piece);
      EXPECT_THAT(seen.names, ElementsAre("A"));
      ASSERT_EQ(seen.rows.size(), 3u);
      for (std::size_t row = 0; row < 3; ++row) {
        EXPECT_THAT(seen.rows[row], ElementsAre(c.value));
        EXPECT_EQ(seen.ids[row], seen.ids[0]);
      }
    }
  }
}

// With a limit of 1 byte, rows 1 and 2 hold one byte each and pass; row 3's two-byte value is
// refused, and the message counts rows from 1 and names the column.
TEST(ParseSxml, RefusesALaterRowsShortValueBeyondTheLimit) {
  SxmlReadOptions options;
  options.max_value_bytes = 1;
  const std::string document =
      Doc("3C0201"
          "2B0141"
          "3C0301"
          "540131"
          "3E"
          "3E"
          "3C0201"
          "3C0301"
          "540132"
          "3E"
          "3E"
          "3C0201"
          "3C0301"
          "54023334"
          "3E"
          "3E");
  for (std::size_t max_piece : {0u, 3u}) {
    EXPECT_EQ(ParseError(document, max_piece, options),
              "asXML row 3, column A: value exceeds the string limit of 1 bytes");
  }
}

// Nested text "zz", a stray byte inside the row, and the two extra ends in the tail (five ends for
// three open wrappers) are all passed over, leaving the value "1".
TEST(ParseSxml, IgnoresDeeperElementsStrayBytesAndUnmatchedEnds) {
  const Seen seen =
      Parse(Doc("3C0201"
                "3C0301"
                "540131"
                "3C0501"
                "54027A7A"
                "3C0501"
                "3E"
                "3E"
                "41"
                "3E"
                "3E",
                "3E3E3E"
                "3E3E"));
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_THAT(seen.rows[0], ElementsAre("1"));
}

TEST(ParseSxml, ColumnOpenedWithAnUndefinedNumberHasTheEmptyName) {
  const Seen seen =
      Parse(Doc("3C0201"
                "3CC28001"
                "540131"
                "3E"
                "3E"));
  EXPECT_THAT(seen.names, ElementsAre(""));
}

TEST(ParseSxml, KeepsAColumnNameThatIsRedefinedWhileTheColumnIsOpen) {
  const std::string long_name(40, 'N');
  const std::string doc = Doc("3C0201"
                              "2B28",
                              "") +
                          long_name +
                          HexDecode(
                              "3C0901"
                              "2B28") +
                          std::string(40, 'M') +
                          HexDecode(
                              "3C0901"
                              "3E"
                              "3E"
                              "3E"
                              "3E3E3E");
  const Seen seen = Parse(doc);
  EXPECT_THAT(seen.names, ElementsAre(long_name));
}

// Deep nesting inside a column: 200000 opens and then 200000 ends must be tracked without
// recursion, and the value before them survives.
TEST(ParseSxml, DeepNestingCostsNoStack) {
  std::string doc =
      Doc("3C0201"
          "3C0301"
          "540131",
          "");
  for (int i = 0; i < 200000; ++i) doc += HexDecode("3C0301");
  for (int i = 0; i < 200000; ++i) doc += HexDecode("3E");
  doc += HexDecode("3E3E3E3E3E");
  const Seen seen = Parse(doc);
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_THAT(seen.rows[0], ElementsAre("1"));
}

// Records before the first element are skipped, the fifth open becomes the column, and its name is
// empty.
TEST(ParseSxml, SkipsHeaderPropertiesNamespacesAndAttributes) {
  const Seen seen = Parse(HexDecode("42584D4C"
                                    "3F0141"
                                    "0142"
                                    "2B0158"
                                    "3A0203"
                                    "4005014101"
                                    "31") +
                          HexDecode("3C0201"
                                    "3C0201"
                                    "3C0201"
                                    "3C0201"
                                    "3C0201"
                                    "540131"
                                    "3E3E3E3E3E"));
  ASSERT_EQ(seen.rows.size(), 1u);
  EXPECT_THAT(seen.names, ElementsAre(""));
}

// Truncation and bad records each have their own message. For bad chunk lengths, off is the number
// of bytes consumed and the document size, and ctx shows hex with the byte at off in brackets; in
// the "5480" case nothing is bracketed because off is at the end.
TEST(ParseSxml, ReportsEachMalformedInputWithItsText) {
  struct Case {
    std::string document;
    std::string error;
  };
  const Case cases[] = {
      {"BXM", "sXML: truncated content"},
      {"XMLB", "sXML: missing BXML magic"},
      {"BXML" + HexDecode("3F05"
                          "41"),
       "sXML: truncated content"},
      {"BXML" + HexDecode("3F"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("2B"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("2B0341"), "sXML: truncated content"},
      {"BXML" + HexDecode("3A02"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("3C"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("3CC2"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("3C02"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("40050141"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("4005014102"), "sXML: truncated content"},
      {"BXML" + HexDecode("54"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("5403"), "sXML: truncated content"},
      {"BXML" + HexDecode("54C2"), "sXML: unexpected end of input"},
      {"BXML" + HexDecode("5480"),
       "sXML: bad chunk-length lead byte 0x80 off=6/6 ctx=42584D4C5480"},
      {"BXML" + HexDecode("54FE00"),
       "sXML: bad chunk-length lead byte 0xFE off=6/7 ctx=42584D4C54FE[00]"},
      {"BXML" + HexDecode("54C241"),
       "sXML: bad chunk-length continuation off=7/7 ctx=42584D4C54C241"},
      {"BXML" + HexDecode("42E08000"),
       "sXML: bad chunk-length continuation off=8/8 ctx=42584D4C42E08000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseError(c.document), c.error) << testing::PrintToString(c.document);
  }
}

// The FF lead sits at index 300, so off is 301. ctx gives the 24 bytes at indices 277 to 300, then
// [43] at 301, then the 23 bytes at 302 to 324.
TEST(ParseSxml, ErrorContextShows24BytesAroundTheBracketedPosition) {
  std::string doc = "BXML";
  while (doc.size() < 299) doc.push_back('A');
  doc += HexDecode("54FF");  // the lead byte at offset 300
  while (doc.size() < 1000) doc.push_back('C');
  std::string expected = "sXML: bad chunk-length lead byte 0xFF off=301/1000 ctx=";
  for (int i = 277; i < 299; ++i) expected += "41";
  expected += "54FF[43]";
  for (int i = 302; i < 325; ++i) expected += "43";
  EXPECT_EQ(ParseError(doc), expected);
}

// A 'T' chunk of text in one piece.
std::string TextChunk(const std::string& text) {
  std::string chunk = "T";
  // The length goes in as a UTF-8 encoded code point: one byte up to 127, and two bytes from 128,
  // as the shape cases show.
  AppendUtf8CodePoint(chunk, text.size());
  return chunk + text;
}

TEST(ParseSxml, StreamedDocumentGivesWhatTheWholeDocumentGives) {
  // Rows far longer than the reader's read size, with one-chunk values, make the window move
  // and grow while views into it are held.
  SxmlWriter writer({"A", "B"});
  for (int i = 0; i < 3000; ++i) {
    const std::string a = std::to_string(i);
    const std::string b(i % 700, static_cast<char>('a' + i % 26));
    writer.BeginRow();
    writer.WriteColumn(0, a.data(), a.size());
    writer.WriteColumn(1, b.data(), b.size());
    writer.EndRow();
  }
  std::string wide = Doc("", "");
  for (int row = 0; row < 2; ++row) {
    // A row holding columns A, B and one more B-numbered column.
    wide += HexDecode("3C02012B01413C0301") + TextChunk(std::string(700000, 'x')) +
            HexDecode("3E2B01423C0401") + TextChunk(std::string(1500000, 'y')) +
            HexDecode("3E3C0401") + TextChunk("z") + HexDecode("3E3E");
  }
  wide += HexDecode("3E3E3E");
  const std::string good = writer.Finish();
  // good with its last three bytes dropped and a row appended whose text has an invalid FF length
  // lead.
  const std::string bad_lead = good.substr(0, good.size() - 3) + HexDecode("3C020154FF") +
                               std::string(5000, 'C') + HexDecode("3E3E3E");

  const std::string* documents[] = {&good, &wide};
  for (const std::string* document : documents) {
    const Seen whole = Parse(*document);
    ASSERT_GE(whole.rows.size(), 2u);
    // 1 MiB pieces, then 4099, then 7: the streamed result must match the whole one in every
    // field, ids included.
    for (std::size_t max_piece : {1u << 20, 4099u, 7u}) {
      const Seen streamed = Parse(*document, max_piece);
      EXPECT_EQ(streamed.headers, whole.headers);
      EXPECT_EQ(streamed.names, whole.names);
      EXPECT_EQ(streamed.rows, whole.rows);
      EXPECT_EQ(streamed.ids, whole.ids);
    }
  }
  // Each damaged document must give the same text, offset and context included, whether streamed
  // or whole.
  const std::string damaged[] = {bad_lead, good.substr(0, good.size() - 5000) + "T", "BXM",
                                 "BXML" + HexDecode("54C241"), "XMLB"};
  for (const std::string& document : damaged) {
    const std::string error = ParseError(document);
    EXPECT_THAT(error, ::testing::StartsWith("sXML: "));
    for (std::size_t max_piece : {1u << 20, 3u}) {
      EXPECT_EQ(ParseError(document, max_piece), error);
    }
  }
}

// Sources built from parts, with filler generated as it is read, that record the most room
// the reader offered in one Read: the size of its window beyond the bytes it holds.
class PartsSource : public SxmlSource {
 public:
  struct Part {
    std::string bytes;    // given bytes, or
    uint64_t filler = 0;  // that many copies of fill
    char fill = 0;
  };
  explicit PartsSource(std::vector<Part> parts) : parts_(std::move(parts)) {}

  // Any source can be reopened; the copy restarts at the first part with its own counters.
  std::unique_ptr<SxmlSource> Reopen() override { return std::make_unique<PartsSource>(parts_); }

  std::size_t Read(char* out, std::size_t capacity) override {
    // capacity is the room the reader offers, so largest_room bounds its window.
    largest_room = std::max(largest_room, capacity);
    while (part_ < parts_.size()) {
      const Part& part = parts_[part_];
      const uint64_t size = part.bytes.empty() ? part.filler : part.bytes.size();
      // Moves to the next part once the current one is used up; a part with neither bytes nor
      // filler has size 0 and is skipped.
      if (at_ == size) {
        ++part_;
        at_ = 0;
        continue;
      }
      // A read never spans two parts, so every part boundary is also a read boundary.
      const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(capacity, size - at_));
      if (part.bytes.empty()) {
        std::memset(out, part.fill, count);
      } else {
        part.bytes.copy(out, count, static_cast<std::size_t>(at_));
      }
      at_ += count;
      read += count;
      return count;
    }
    return 0;
  }

  std::size_t largest_room = 0;
  uint64_t read = 0;

 private:
  std::vector<Part> parts_;
  std::size_t part_ = 0;
  uint64_t at_ = 0;
};

// Three cases that each pass far more bytes than 4 MiB; only the first fails, because just 3 MiB
// of its declared 2^31 - 1 bytes arrive.
TEST(ParseSxml, StreamedWindowGrowsOnlyWithTheBytesThatArrive) {
  // A chunk that declares 2^31 - 1 bytes after 600,000 bytes of namespace declarations and
  // brings 3 MiB; a row held open over 64 MiB
  // of stray bytes; an element deeper than the columns whose text is 48 MiB in one chunk.
  std::string huge_chunk = "T";
  AppendUtf8CodePoint(huge_chunk, 0x7FFFFFFF);
  std::string deep_chunk = "T";
  AppendUtf8CodePoint(deep_chunk, 48u << 20);
  const std::string row_open = Doc("3C0201", "");
  struct Case {
    std::vector<PartsSource::Part> parts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{row_open},
        {"", 3 * 200000, '\x3A'},
        {HexDecode("3C0301") + huge_chunk},
        {"", 3u << 20, 'a'}},
       "sXML: truncated content"},
      {{{row_open + HexDecode("3C0301540131")}, {"", 64u << 20, '\0'}, {HexDecode("3E3E3E3E3E")}},
       "no error"},
      {{{row_open + HexDecode("3C03013C0301") + deep_chunk},
        {"", 48u << 20, 'x'},
        {HexDecode("3E3E3E3E3E3E")}},
       "no error"},
  };
  for (const Case& c : cases) {
    PartsSource source(c.parts);
    std::string error = "no error";
    try {
      ParseSxml(
          source, [](const auto&) {}, [](const auto&, const auto&) {});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_LE(source.largest_room, 4u << 20) << c.error;
  }
}

// A document whose rows hold column A ("a") and column TXT, given as a run of chunks.
std::string RunsDocument(const std::vector<std::vector<std::string>>& runs) {
  std::string doc = Doc("", "");
  for (std::size_t row = 0; row < runs.size(); ++row) {
    const bool first = row == 0;
    doc += HexDecode("3C0201") + HexDecode(first ? "2B01413C0301" : "3C0301") + TextChunk("a") +
           HexDecode("3E") + HexDecode(first ? "2B035458543C0401" : "3C0401");
    for (const std::string& chunk : runs[row]) doc += TextChunk(chunk);
    doc += HexDecode("3E3E");
  }
  return doc + HexDecode("3E3E3E");
}

// The long run has 40 chunks of 1000 to 1039 bytes, 40780 bytes in all. That is beyond
// join_as_read_bytes of 4096, so the reader counts it and takes it again from one reopened source.
TEST(ParseSxml, LongRunIsCountedAndReadAgainFromTheReopenedSourceGivingTheJoinedText) {
  std::vector<std::string> long_run;
  std::string joined;
  for (int i = 0; i < 40; ++i) {
    long_run.push_back(std::string(1000 + i, static_cast<char>('a' + i % 26)));
    joined += long_run.back();
  }
  const std::string doc = RunsDocument({long_run, {"x", "", "yz"}, {"one"}, {"", ""}});
  const Seen whole = Parse(doc);
  ASSERT_EQ(whole.rows.size(), 4u);
  EXPECT_THAT(whole.rows[0], ElementsAre("a", joined));
  EXPECT_THAT(whole.rows[1], ElementsAre("a", "xyz"));
  // Row 4's run of two empty chunks gives "" and not null.
  EXPECT_THAT(whole.rows[3], ElementsAre("a", ""));

  SxmlReadOptions options;
  options.join_as_read_bytes = 4096;
  options.read_bytes = 700;
  int reopens = 0;
  const Seen reopened = Parse(doc, 997, options, &reopens);
  EXPECT_EQ(reopens, 1);
  EXPECT_EQ(reopened.rows, whole.rows);
  EXPECT_EQ(Parse(doc, 997, options).rows, whole.rows);  // cannot be reopened: joined as read
}

// With a limit of 2500, at_limit's run is 1000 + 1000 + 500 = 2500 bytes and passes. In beyond,
// the third chunk brings 3000, and the refusal comes there, before the later chunk and the
// trailing lone 0x54 can raise a document error.
TEST(ParseSxml, RefusesARunOfChunksAtTheChunkThatPassesTheValueLimit) {
  const std::string thousand(1000, 'v');
  SxmlReadOptions options;
  options.max_value_bytes = 2500;
  options.join_as_read_bytes = 1024;
  options.read_bytes = 512;
  const std::string at_limit = RunsDocument({{"x"}, {thousand, thousand, thousand.substr(500)}});
  const std::string beyond =
      RunsDocument({{"x"}, {thousand, thousand, thousand, "then a document error"}}) + "\x54";
  const std::string refusal =
      "asXML row 2, column TXT: value exceeds the string limit of 2500 bytes";
  // reopens is shared by all calls and only lets the source be reopened; its count is not checked.
  int reopens = 0;
  for (std::size_t max_piece : {0u, 13u}) {
    EXPECT_EQ(Parse(at_limit, max_piece, options).rows.size(), 2u);
    EXPECT_EQ(Parse(at_limit, max_piece, options, &reopens).rows.size(), 2u);
    EXPECT_EQ(ParseError(beyond, max_piece, options), refusal);
    EXPECT_EQ(ParseError(beyond, max_piece, options, &reopens), refusal);
  }
}

// The sanitizers reserve address space beyond any useful limit of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// The error of parsing a source over parts with 64 MiB of address space to spare; for a
// process of its own.
std::string ParseWithLittleAddressSpace(const std::vector<PartsSource::Part>& parts) {
  // Takes VmSize in KiB from the last matching line; the limit is the current size plus 64 MiB,
  // e.g. 100000 KiB gives 102400000 + 67108864 bytes.
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long vm_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
  }
  const rlim_t limit = (vm_kib << 10) + (64u << 20);
  const rlimit address_space{limit, limit};
  // Soft and hard limits are both lowered, so the process cannot raise them again; EXPECT_EXIT
  // runs this in a child.
  setrlimit(RLIMIT_AS, &address_space);
  PartsSource source(parts);
  try {
    ParseSxml(
        source, [](const auto&) {}, [](const auto&, const auto&) {});
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// 256 chunks of 1 MiB make 268435456 bytes, the size named in the expected message, more than the
// 64 MiB left to allocate.
TEST(ParseSxml, ValueWhoseStorageCannotBeHadFailsNamingRowAndColumn) {
  if (kSanitized) GTEST_SKIP() << "address space cannot be limited under a sanitizer";
  // A run of 256 chunks of 1 MiB.
  std::string start = RunsDocument({{"x"}});
  // Drops the five closing ends and row 1's "x" chunk, leaving column TXT of row 1 open where the
  // generated run goes.
  start.resize(start.size() - 5 - TextChunk("x").size());  // before the run of row 1
  std::vector<PartsSource::Part> parts = {{start}};
  for (int i = 0; i < 256; ++i) {
    std::string header = "T";
    AppendUtf8CodePoint(header, 1u << 20);
    parts.push_back({header});
    parts.push_back({"", 1u << 20, 'q'});
  }
  parts.push_back({HexDecode("3E3E3E3E3E")});
  // The child writes the error to stderr and exits 0; EXPECT_EXIT matches the message against that
  // output.
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "%s\n", ParseWithLittleAddressSpace(parts).c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "asXML row 1, column TXT: out of memory for a value of 268435456 bytes");
}

TEST(ParseSxml, RefusesEmptyCallbacks) {
  // A null header callback is refused with invalid_argument.
  EXPECT_THROW(ParseSxml("BXML", nullptr, [](const auto&, const auto&) {}), std::invalid_argument);
}

TEST(ParseSxml, ExceptionFromACallbackPropagatesUnchanged) {
  SxmlWriter writer({"A"});
  writer.BeginRow();
  writer.WriteColumn(0, "1", 1);
  writer.EndRow();
  const std::string doc = writer.Finish();
  // The header callback runs with the first complete row, and its logic_error reaches the caller
  // without being turned into a runtime_error.
  EXPECT_THROW(ParseSxml(
                   doc, [](const std::vector<std::string>&) { throw std::logic_error("stop"); },
                   [](const auto&, const auto&) {}),
               std::logic_error);
}

}  // namespace
}  // namespace kavo_nox
