// The conversions between UTF-8 and SAP_UC: RfcUTF8ToSAPUC, RfcSAPUCToUTF8 and the helpers under
// them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"
#include "nwrfc_test_support.h"

namespace {

using nwrfc_test::Text;

// Views the string's bytes as RFC_BYTE without copying, so the string must outlive every use of
// the pointer.
const RFC_BYTE* Bytes(const std::string& s) { return reinterpret_cast<const RFC_BYTE*>(s.data()); }

// Each case converts into 16 units, room for the text and its terminator. A truncated F0 9F 98 is
// one subpart and gives one U+FFFD. In E0 80 80 the E0 cannot take 80 next, so each of the three
// bytes is its own subpart and gives its own U+FFFD. The embedded zero survives because the input
// size is given explicitly.
TEST(Utf8ToSapUc, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
  const struct {
    std::string utf8;
    std::u16string units;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"a\xFF"
       "b",
       u"a\uFFFD"
       "b"},
      {"\xC3\x89", u"\u00C9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF0\x9F\x98", u"\uFFFD"},  // truncated four-byte sequence: one subpart
      {"\xF0\x9F\x98"
       "a",
       u"\uFFFD"
       "a"},                                              // the byte after it is read afresh
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},            // overlong: E0 must be followed by A0..BF
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // C0 never starts a sequence
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\xBF", u"\uFFFD\uFFFD"},                      // lone continuation bytes
      {"\xE2\x82", u"\uFFFD"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SAP_UC out[16];
    uint32_t size = 16;
    // Starts at 99 so the check below proves the conversion wrote the length.
    uint32_t length = 99;
    ASSERT_EQ(RfcUTF8ToSAPUC(Bytes(c.utf8), static_cast<uint32_t>(c.utf8.size()), out, &size,
                             &length, nullptr),
              RFC_OK)
        << c.utf8;
    EXPECT_EQ(std::u16string(out, length), c.units) << c.utf8;
    // The terminator is written right after the converted units.
    EXPECT_EQ(out[length], 0);
    EXPECT_EQ(size, 16u) << "the size is not updated";
  }
}

// Every case returns RFC_INVALID_PARAMETER, and only the key and message tell them apart. The null
// input is reported first, even though size and buffer are also null. A missing or too-small size
// comes next, and a null buffer only last. Five ASCII characters need 6 units.
TEST(Utf8ToSapUc, ChecksInputSizeRoomAndBufferInThatOrder) {
  const std::string text = "abcde";
  SAP_UC out[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  uint32_t zero = 0, five = 5, six = 6;
  const struct {
    const RFC_BYTE* input;
    uint32_t* size;
    SAP_UC* buffer;
    const char* key;
    const char* message;
  } cases[] = {
      {nullptr, nullptr, nullptr, "RFC_INVALID_PARAMETER", "no input buffer"},
      {Bytes(text), nullptr, out, "RFC_BUFFER_TOO_SMALL",
       "a terminated value needs room for the terminator"},
      {Bytes(text), &zero, out, "RFC_BUFFER_TOO_SMALL",
       "a terminated value needs room for the terminator"},
      {Bytes(text), &five, out, "RFC_BUFFER_TOO_SMALL",
       "the value is 5 characters and the buffer holds 4"},
      {Bytes(text), &six, nullptr, "RFC_INVALID_PARAMETER", "no buffer"},
  };
  for (const auto& c : cases) {
    RFC_ERROR_INFO info{};
    uint32_t length = 77;
    EXPECT_EQ(RfcUTF8ToSAPUC(c.input, 5, c.buffer, c.size, &length, &info), RFC_INVALID_PARAMETER);
    EXPECT_EQ(Text(info.key), c.key);
    EXPECT_EQ(Text(info.message), c.message);
    // A failed call writes neither the length nor the buffer.
    EXPECT_EQ(length, 77u) << "the length output is left as it was";
    EXPECT_EQ(out[0], u'#') << "the buffer is left as it was";
  }
}

// U+1F600 minus 0x10000 is 0xF600. Its high ten bits 0x3D give 0xD83D and its low ten bits 0x200
// give 0xDE00. Two units plus the terminator need a size of 3.
TEST(Utf8ToSapUc, ACharacterOutsideTheBasicPlaneNeedsTwoUnitsOfRoom) {
  const std::string text = "\xF0\x9F\x98\x80";
  SAP_UC out[3];
  uint32_t size = 2;
  EXPECT_EQ(RfcUTF8ToSAPUC(Bytes(text), 4, out, &size, nullptr, nullptr), RFC_INVALID_PARAMETER);
  size = 3;
  EXPECT_EQ(RfcUTF8ToSAPUC(Bytes(text), 4, out, &size, nullptr, nullptr), RFC_OK);
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xDE00);
  EXPECT_EQ(out[2], 0);
}

// In D83D D83D DE00 the first high surrogate has no low partner and becomes EF BF BD, and the
// second forms a pair with DE00. A low surrogate first followed by a high one gives two
// replacements.
TEST(SapUcToUtf8, TurnsEveryUnpairedSurrogateIntoAReplacementCharacter) {
  const struct {
    std::u16string units;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00C9", "\xC3\x89"},
      {u"\u20AC", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, 0xD83D), "\xEF\xBF\xBD"},
      {std::u16string(1, 0xDE00), "\xEF\xBF\xBD"},
      {std::u16string({0xD83D, u'a'}),
       "\xEF\xBF\xBD"
       "a"},
      {std::u16string({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {std::u16string({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    RFC_BYTE out[32];
    uint32_t size = 32;
    uint32_t length = 99;
    ASSERT_EQ(RfcSAPUCToUTF8(c.units.data(), static_cast<uint32_t>(c.units.size()), out, &size,
                             &length, nullptr),
              RFC_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.utf8);
    EXPECT_EQ(out[length], 0);
    EXPECT_EQ(size, 32u);
  }
}

// É encodes as C3 89 and x as 78, so three bytes plus the zero byte need a size of 4.
TEST(SapUcToUtf8, NeedsRoomForTheZeroByteAndRefusesANullOutputBuffer) {
  const std::u16string text = u"\u00C9x";  // three UTF-8 bytes
  RFC_BYTE out[4] = {'#', '#', '#', '#'};
  RFC_ERROR_INFO info{};
  uint32_t size = 3;
  EXPECT_EQ(RfcSAPUCToUTF8(text.data(), 2, out, &size, nullptr, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.key), "RFC_BUFFER_TOO_SMALL");
  EXPECT_EQ(Text(info.message), "the buffer is too small for the converted text");
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(size, 3u);

  // A null size is reported like a buffer with no room.
  EXPECT_EQ(RfcSAPUCToUTF8(text.data(), 2, out, nullptr, nullptr, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.key), "RFC_BUFFER_TOO_SMALL");

  size = 4;
  EXPECT_EQ(RfcSAPUCToUTF8(text.data(), 2, nullptr, &size, nullptr, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.key), "RFC_INVALID_PARAMETER");
  EXPECT_EQ(Text(info.message), "no buffer");

  EXPECT_EQ(RfcSAPUCToUTF8(nullptr, 2, out, &size, nullptr, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.message), "no input buffer");

  EXPECT_EQ(RfcSAPUCToUTF8(text.data(), 2, out, &size, nullptr, &info), RFC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\xC3\x89x\0", 4));
}

// A null pointer gives no value. Reading stops at the first zero unit, and a longer text is cut to
// kMaxArgUnits units.
TEST(SapUcArgument, IsReadUpToTheFirstZeroUnitAndAtMostAMillionUnits) {
  EXPECT_FALSE(kavo_proto::SapUcArgToString(nullptr).has_value());
  EXPECT_EQ(kavo_proto::SapUcArgToString(u"ab\0cd"), "ab");
  std::u16string long_text(kavo_proto::kMaxArgUnits + 5, u'q');
  EXPECT_EQ(kavo_proto::SapUcArgToString(long_text.c_str())->size(), kavo_proto::kMaxArgUnits);
}

// The cut keeps at most max bytes and backs up to the start of a character. With a\xC3\x89 and max
// 2, cutting after C3 would split É, so only "a" stays. A four-byte character with max 3 leaves
// nothing. The ill-formed FF counts as one byte and is kept.
TEST(CharBoundary, ACutNeverEndsInsideACharacter) {
  const struct {
    std::string text;
    size_t max;
    std::string kept;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\x89", 2, "a"},
      {"a\xC3\x89", 3, "a\xC3\x89"},
      {"\xF0\x9F\x98\x80z", 3, ""},
      {"ab\xFF"
       "c",
       3, "ab\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavo_proto::CutAtCharBoundary(c.text, c.max), c.kept) << c.text << " " << c.max;
  }
}

// Only a to z change. The bytes of é and the digit stay as they are.
TEST(UpperCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(kavo_proto::UpperCaseAscii("ev_error \xC3\xA9z9"), "EV_ERROR \xC3\xA9Z9");
}

}  // namespace
