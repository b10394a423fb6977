// The text conversions take runs of ASCII a block at a time and everything else a character at a
// time. Whatever sits where around the block edges, the result must be the one of the
// per-character code: a text converted whole equals the text converted in pieces cut next to
// ASCII characters (no sequence reaches across an ASCII character, and a piece of one ASCII
// character or of non-ASCII characters only never takes the block path).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"
#include "kavo-proto-wire/abap_value.h"
#include "kavo-proto/reply_buffer.h"

namespace {

using kavo_proto::CaptureSapUcText;
using kavo_proto::DecodeUtf8;
using kavo_proto::Utf16Length;

// Every offset within two 16-unit blocks and the first of a third, and run lengths after them.
constexpr size_t kLastOffset = 33;
constexpr size_t kTails[] = {0, 1, 15, 16, 17, 40};

// The pieces of `text`: each ASCII element alone, each run of other elements together.
template <typename Text>
std::vector<Text> CutNextToAscii(const Text& text) {
  std::vector<Text> pieces;
  for (auto unit : text) {
    bool ascii = static_cast<uint32_t>(unit) < 0x80;
    if (ascii || pieces.empty() || static_cast<uint32_t>(pieces.back().back()) < 0x80) {
      pieces.emplace_back();
    }
    pieces.back().push_back(unit);
  }
  return pieces;
}

std::u16string DecodeByPieces(const std::string& utf8) {
  std::u16string units;
  for (const std::string& piece : CutNextToAscii(utf8)) units += DecodeUtf8(piece);
  return units;
}

std::string CaptureByPieces(const std::u16string& units) {
  std::string utf8;
  for (const std::u16string& piece : CutNextToAscii(units)) {
    utf8 += CaptureSapUcText(piece.data(), piece.size());
  }
  return utf8;
}

TEST(TextBlocks, Utf8ToSapUcAgreesWithThePerCharacterCodeAroundBlockEdges) {
  const std::string others[] = {
      "\xC3\xA9",          // two bytes
      "\xE2\x82\xAC",      // three bytes
      "\xF0\x9F\x98\x80",  // four bytes: a surrogate pair
      "\xFF",              // never a lead byte
      "\x80",              // the least byte that is not ASCII
      "\xE2\x82",          // truncated, followed by ASCII
      "\x80\x80",          // lone continuation bytes
      std::string(1, '\0'),
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
  };
  for (const std::string& other : others) {
    for (size_t offset = 0; offset <= kLastOffset; ++offset) {
      for (size_t tail : kTails) {
        const std::string text = std::string(offset, 'a') + other + std::string(tail, 'z');
        SCOPED_TRACE(testing::Message() << "offset " << offset << " tail " << tail);
        const std::u16string expected = DecodeByPieces(text);
        EXPECT_EQ(DecodeUtf8(text), expected);
        EXPECT_EQ(Utf16Length(text), expected.size());

        // Through the interface: a buffer that holds any result, and one of the exact size.
        for (size_t size : {text.size() + 1, expected.size() + 1}) {
          std::u16string out(size + 1, u'#');
          uint32_t room = static_cast<uint32_t>(size);
          uint32_t length = 0;
          ASSERT_EQ(RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>(text.data()),
                                   static_cast<uint32_t>(text.size()), out.data(), &room, &length,
                                   nullptr),
                    RFC_OK);
          EXPECT_EQ(out.substr(0, length), expected);
          EXPECT_EQ(out[length], 0);
          EXPECT_EQ(out[length + 1], u'#') << "nothing is written after the terminator";
        }
      }
    }
  }
}

TEST(TextBlocks, SapUcToUtf8AgreesWithThePerCharacterCodeAroundBlockEdges) {
  const std::u16string others[] = {
      u"\u00E9",
      u"\u20AC",
      u"\U0001F600",
      std::u16string(1, 0xD83D),  // unpaired high surrogate, followed by ASCII
      std::u16string(1, 0xDE00),  // unpaired low surrogate
      std::u16string({0xDE00, 0xD83D}),
      std::u16string(1, u'\0'),
      u"\u0141\u0100\u7F41",  // not ASCII, though the low byte of each is
      std::u16string(1, 0x80),
      u"\u00E9\u20AC\U0001F600\u00E9\u20AC\U0001F600\u00E9\u20AC\U0001F600\u00E9\u20AC\U0001F600",
  };
  for (const std::u16string& other : others) {
    for (size_t offset = 0; offset <= kLastOffset; ++offset) {
      for (size_t tail : kTails) {
        const std::u16string units =
            std::u16string(offset, u'a') + other + std::u16string(tail, u'z');
        SCOPED_TRACE(testing::Message() << "offset " << offset << " tail " << tail);
        const std::string expected = CaptureByPieces(units);
        EXPECT_EQ(CaptureSapUcText(units.data(), units.size()), expected);

        std::string out(expected.size() + 2, '#');
        uint32_t size = static_cast<uint32_t>(expected.size() + 1);
        uint32_t length = 0;
        ASSERT_EQ(RfcSAPUCToUTF8(units.data(), static_cast<uint32_t>(units.size()),
                                 reinterpret_cast<RFC_BYTE*>(out.data()), &size, &length, nullptr),
                  RFC_OK);
        EXPECT_EQ(out.substr(0, length), expected);
        EXPECT_EQ(out[length], '\0');
        EXPECT_EQ(out[length + 1], '#');
      }
    }
  }
}

TEST(TextBlocks, SapUcToUtf8InSlicesAgreesWithThePerCharacterCodeForAnySlicing) {
  const std::u16string pair = u"\U0001F600";
  std::u16string pairs;
  for (int i = 0; i < 60; ++i) pairs += pair;
  const std::u16string texts[] = {
      std::u16string(200, u'a'),
      u"\u00E9" + std::u16string(150, u'a'),
      std::u16string(97, u'a') + u"\u20AC" + std::u16string(60, u'b'),
      std::u16string(150, u'a') + u"\u00E9",
      pairs,                              // cuts fall between high and low surrogates
      std::u16string(1, 0xD83D) + pairs,  // an unpaired high surrogate shifts the pairs
      pairs + std::u16string(1, 0xD83D),  // and one at the very end
      std::u16string(70, 0xDE00) + std::u16string(70, 0xD83D),  // unpaired surrogates only
      std::u16string(120, u'\u00E9'),
      std::u16string(3, u'x'),  // fewer units than slices
  };
  for (const std::u16string& units : texts) {
    const std::string expected = CaptureByPieces(units);
    for (size_t slices = 1; slices <= 9; ++slices) {
      SCOPED_TRACE(testing::Message() << "slices " << slices << " units " << units.size());
      const std::string text =
          kavo_proto::CaptureSapUcTextInSlices(units.data(), units.size(), slices);
      EXPECT_EQ(text, expected);
      EXPECT_GT(text.capacity(), text.size()) << "room for the wire's zero byte";
    }
  }
}

TEST(TextBlocks, LongAsciiRunsAroundOneCharacterConvertToKnownValues) {
  const std::string utf8 = std::string(31, 'a') + "\xC3\xA9" + std::string(33, 'b');
  const std::u16string units = std::u16string(31, u'a') + u"\u00E9" + std::u16string(33, u'b');
  EXPECT_EQ(DecodeUtf8(utf8), units);
  EXPECT_EQ(CaptureSapUcText(units.data(), units.size()), utf8);
  EXPECT_EQ(kavo_proto::Utf8Size(units.data(), units.size()), utf8.size());
}

TEST(TextBlocks, ACapturedStringExportTakesItsZeroByteWithoutACopy) {
  const std::u16string units(100000, u'x');
  std::string text = CaptureSapUcText(units.data(), units.size());
  const char* data = text.data();
  kavo_proto::RfcValue wire =
      kavo_proto::ToWireExport(kavo_proto::AbapType::String,
                               kavo_proto::RfcValue(kavo_proto::RfcValue::Text{std::move(text)}));
  const auto* bytes = wire.If<kavo_proto::RfcValue::Bytes>();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->data, std::string(100000, 'x') + '\0');
  EXPECT_EQ(bytes->data.data(), data);
}

TEST(TextBlocks, ALargeTextIsWrittenOverTheKeptReplyBufferWhateverItHeld) {
  // 33 Mi units, with an e-acute at the end that makes the text one byte longer than its units.
  constexpr size_t kUnits = size_t{33} << 20;
  std::u16string units(kUnits, u'a');
  units.back() = u'\u00E9';
  const std::string expected = std::string(kUnits - 1, 'a') + "\xC3\xA9";
  struct Case {
    const char* name;
    size_t capacity;
    size_t size;  // of the old content, 'Z' bytes
    bool reused;
  };
  const Case cases[] = {
      {"longer old content", size_t{48} << 20, size_t{40} << 20, true},
      {"shorter old content", size_t{48} << 20, size_t{1} << 20, true},
      {"too small to hold the text", size_t{33} << 20, size_t{33} << 20, false},
  };
  for (const Case& c : cases) {
    for (size_t slices : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", slices " << slices);
      kavo_proto::TakeReplyBuffer(kavo_proto::kKeptReplyBufferBytes);  // nothing kept
      std::string old;
      old.reserve(c.capacity);
      old.assign(c.size, 'Z');
      const char* data = old.data();
      kavo_proto::KeepReplyBuffer(std::move(old));
      const std::string text =
          kavo_proto::CaptureSapUcTextInSlices(units.data(), units.size(), slices);
      EXPECT_TRUE(text == expected);
      EXPECT_GT(text.capacity(), text.size()) << "room for the wire's zero byte";
      EXPECT_EQ(text.data() == data, c.reused);
    }
  }
  kavo_proto::TakeReplyBuffer(kavo_proto::kKeptReplyBufferBytes);
}

}  // namespace
