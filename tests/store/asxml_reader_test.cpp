#include "store/asxml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store/asxml_writer.h"

namespace kavo_nox {
namespace {

using ::testing::ElementsAre;

// What the callbacks saw; a value is nullopt for the null view.
struct Seen {
  int headers = 0;
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<std::vector<uint32_t>> ids;
};

// Hands out a document in pieces of 1, 2, ... up to max_piece bytes, in turn.
class PieceSource : public SxmlSource {
 public:
  PieceSource(const std::string& document, std::size_t max_piece)
      : document_(document), max_piece_(max_piece) {}

  std::size_t Read(char* out, std::size_t capacity) override {
    next_piece_ = next_piece_ % max_piece_ + 1;
    const std::size_t count =
        std::min({capacity, next_piece_, document_.size() - static_cast<std::size_t>(read_)});
    document_.copy(out, count, static_cast<std::size_t>(read_));
    read_ += count;
    return count;
  }

  uint64_t Drain() override {
    read_ = document_.size();
    return read_;
  }

 private:
  const std::string& document_;
  std::size_t max_piece_;
  std::size_t next_piece_ = 0;
  uint64_t read_ = 0;
};

// Parses the whole document, or with max_piece above 0 the same document streamed in pieces.
Seen Parse(const std::string& document, std::size_t max_piece = 0) {
  Seen seen;
  const SxmlHeaderCallback on_header = [&](const std::vector<std::string>& names) {
    ++seen.headers;
    seen.names = names;
  };
  const SxmlRowCallback on_row = [&](const std::vector<ByteView>& values,
                                     const std::vector<uint32_t>& ids) {
    std::vector<std::optional<std::string>> row;
    for (const ByteView& v : values) {
      row.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.view()));
    }
    seen.rows.push_back(row);
    seen.ids.push_back(ids);
  };
  if (max_piece == 0) {
    ParseSxml(document, on_header, on_row);
  } else {
    PieceSource source(document, max_piece);
    ParseSxml(source, on_header, on_row);
  }
  return seen;
}

std::string ParseError(const std::string& document, std::size_t max_piece = 0) {
  try {
    Parse(document, max_piece);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// A document whose rows sit at depth 4: BXML, three wrapper elements, then `body`.
std::string Doc(const std::string& body_hex, const std::string& tail_hex = "3E3E3E") {
  return "BXML" +
         HexDecode(
             "2B01413C0201"
             "3C0201"
             "3C0201") +
         HexDecode(body_hex) + HexDecode(tail_hex);
}

TEST(ParseSxml, ReadsBackWhatThePageWriterWrote) {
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
  EXPECT_EQ(seen.ids[0], seen.ids[1]);
}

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
  const std::string bad_lead = good.substr(0, good.size() - 3) + HexDecode("3C020154FF") +
                               std::string(5000, 'C') + HexDecode("3E3E3E");

  const std::string* documents[] = {&good, &wide};
  for (const std::string* document : documents) {
    const Seen whole = Parse(*document);
    ASSERT_GE(whole.rows.size(), 2u);
    for (std::size_t max_piece : {1u << 20, 4099u, 7u}) {
      const Seen streamed = Parse(*document, max_piece);
      EXPECT_EQ(streamed.headers, whole.headers);
      EXPECT_EQ(streamed.names, whole.names);
      EXPECT_EQ(streamed.rows, whole.rows);
      EXPECT_EQ(streamed.ids, whole.ids);
    }
  }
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

TEST(ParseSxml, RefusesEmptyCallbacks) {
  EXPECT_THROW(ParseSxml("BXML", nullptr, [](const auto&, const auto&) {}), std::invalid_argument);
}

TEST(ParseSxml, ExceptionFromACallbackPropagatesUnchanged) {
  SxmlWriter writer({"A"});
  writer.BeginRow();
  writer.WriteColumn(0, "1", 1);
  writer.EndRow();
  const std::string doc = writer.Finish();
  EXPECT_THROW(ParseSxml(
                   doc, [](const std::vector<std::string>&) { throw std::logic_error("stop"); },
                   [](const auto&, const auto&) {}),
               std::logic_error);
}

}  // namespace
}  // namespace kavo_nox
