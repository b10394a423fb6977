/*
 * Tests the glue between the RFC library's types and std::string: error formatting and throwing, a
 * bounded SAP_UC copy, UTF-8 to SAP_UC conversion both ways, and the getters and setters of
 * function fields. The field tests register a probe module Z_GLUE_PROBE once for the suite and
 * dispatch real calls to it. Each test hands Probe a lambda; Probe stores it in g_probe,
 * ProbeHandler runs it on the call's function handle and keeps its return value, or "threw: " plus
 * the exception text, in g_result, which Probe returns. The last test passes a handle that was
 * never issued, to check that every wrapper throws.
 */
#include "bridge/rfc_glue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler_test_support.h"

namespace kavo_nox {
namespace {

using ::testing::StartsWith;
using testing_support::Call;

// An error-info text field filled from ASCII, with or without room left for a terminator.
template <size_t N>
void Fill(SAP_UC (&field)[N], const std::string& text) {
  // Copies at most N units, each byte taken as one ASCII unit; the rest of the field stays zero
  // from value initialisation, so a text of exactly N units leaves no terminator.
  for (size_t i = 0; i < text.size() && i < N; ++i) field[i] = static_cast<SAP_UC>(text[i]);
}

// An all-zero info gives only code and group; key and message are added when set, and the ABAP
// message class is not written even when set.
TEST(FormatRfcError, WritesCodeAndGroupThenOnlyTheTextsThatAreSet) {
  RFC_ERROR_INFO zero{};
  EXPECT_EQ(FormatRfcError(zero), "code=0 group=0");

  RFC_ERROR_INFO too_small{};
  too_small.code = RFC_INVALID_PARAMETER;
  too_small.group = 5;
  Fill(too_small.key, "RFC_BUFFER_TOO_SMALL");
  // RFC_INVALID_PARAMETER is written as its number, 20.
  EXPECT_EQ(FormatRfcError(too_small), "code=20 group=5 key=RFC_BUFFER_TOO_SMALL");

  RFC_ERROR_INFO full{};
  full.code = RFC_NOT_FOUND;
  full.group = 5;
  Fill(full.key, "RFC_NOT_FOUND");
  Fill(full.message, "IV_SQL is not set");
  Fill(full.abapMsgClass, "SR");
  EXPECT_EQ(FormatRfcError(full), "code=17 group=5 key=RFC_NOT_FOUND message=IV_SQL is not set");

  RFC_ERROR_INFO message_only{};
  message_only.code = 0xFFFFFFFFu;  // written as a signed number
  Fill(message_only.message, "m");
  EXPECT_EQ(FormatRfcError(message_only), "code=-1 group=0 message=m");
}

// 128 units fill the key field with no terminator; the formatter stops at the field's end, so the
// message that follows still appears on its own.
TEST(FormatRfcError, KeyFillingItsWholeFieldEndsAtTheFieldsEnd) {
  RFC_ERROR_INFO info{};
  Fill(info.key, std::string(128, 'k'));
  Fill(info.message, "after");
  EXPECT_EQ(FormatRfcError(info), "code=0 group=0 key=" + std::string(128, 'k') + " message=after");
}

// The exception text is the context, a colon and blank, then the formatted info.
TEST(ThrowRfcError, ThrowsTheContextAndTheFormattedInfo) {
  RFC_ERROR_INFO info{};
  info.code = RFC_INVALID_HANDLE;
  info.group = 5;
  try {
    ThrowRfcError("RfcLaunchServer", info);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "RfcLaunchServer: code=13 group=5");
  }
}

// The size counts the terminator: size 4 copies "abc" and a zero, size 7 fits all six units and a
// zero, and a null source writes only the zero.
TEST(CopySapUcBounded, CopiesAtMostSizeLessOneUnitsAndATerminator) {
  const SapUcText source = Utf8ToSapUc("abcdef");
  const struct {
    const SAP_UC* source;
    size_t size;
    std::u16string expected;  // the units before the terminator
  } cases[] = {
      {source.data(), 1, u""},        {source.data(), 4, u"abc"}, {source.data(), 7, u"abcdef"},
      {source.data(), 10, u"abcdef"}, {nullptr, 5, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SAP_UC destination[12];
    // Filling with '#' makes any write past the terminator visible.
    std::fill(std::begin(destination), std::end(destination), u'#');
    CopySapUcBounded(destination, c.source, c.size);
    EXPECT_EQ(std::u16string(destination, c.expected.size()), c.expected);
    EXPECT_EQ(destination[c.expected.size()], 0);
    EXPECT_EQ(destination[c.expected.size() + 1], u'#');  // nothing written past the terminator
  }
}

// Size 0 leaves the destination untouched, and a null destination is skipped without writing.
TEST(CopySapUcBounded, SizeZeroOrNoDestinationWritesNothing) {
  SAP_UC destination[2] = {u'#', u'#'};
  CopySapUcBounded(destination, Utf8ToSapUc("x").data(), 0);
  EXPECT_EQ(destination[0], u'#');
  CopySapUcBounded(nullptr, Utf8ToSapUc("x").data(), 2);  // must not crash
}

// Each conversion ends in exactly one zero unit, and reading back by terminator or by explicit
// count both restore the text.
TEST(TextConversion, Utf8RoundTripsThroughSapUcWithOneTerminator) {
  for (const std::string& text :
       {std::string(), std::string("hello"),
        std::string("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9D\x84\x9E")}) {
    SCOPED_TRACE(text);
    const SapUcText units = Utf8ToSapUc(text);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units.back(), 0);
    EXPECT_EQ(SapUcToUtf8(units.data()), text);
    EXPECT_EQ(SapUcToUtf8(units.data(), static_cast<uint32_t>(units.size() - 1)), text);
  }
  // A character outside the basic plane takes two units.
  EXPECT_EQ(Utf8ToSapUc("\xF0\x9D\x84\x9E").size(), 3u);
}

// A null pointer gives the empty text even with a nonzero count; a count of 2 on "abc" stops
// before the terminator, giving "ab".
TEST(TextConversion, NullOrZeroCountGivesTheEmptyText) {
  EXPECT_EQ(SapUcToUtf8(nullptr), "");
  EXPECT_EQ(SapUcToUtf8(nullptr, 5), "");
  const SapUcText units = Utf8ToSapUc("abc");
  EXPECT_EQ(SapUcToUtf8(units.data(), 0), "");
  EXPECT_EQ(SapUcToUtf8(units.data(), 2), "ab");
}

// A function module made for these tests: its handler runs the probe the test sets, inside a
// real dispatched call, and keeps what the probe returned or threw.
std::function<std::string(RFC_FUNCTION_HANDLE)> g_probe;
// Reset by Probe before each call and filled by ProbeHandler.
std::string g_result;

// Catching std::exception keeps every probe's outcome in g_result while the call itself returns
// RFC_OK, which Probe checks through answer.failed.
RFC_RC ProbeHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO*) {
  try {
    g_result = g_probe(function);
  } catch (const std::exception& error) {
    g_result = std::string("threw: ") + error.what();
  }
  return RFC_OK;
}

// nucLength is the width in characters and ucLength twice that, since each SAP_UC unit takes two
// bytes; the name is copied into at most 30 units plus a terminator.
void AddProbeParameter(RFC_FUNCTION_DESC_HANDLE description, const char* name, RFCTYPE type,
                       RFC_DIRECTION direction, uint32_t chars) {
  RFC_PARAMETER_DESC parameter{};
  CopySapUcBounded(parameter.name, Utf8ToSapUc(name).data(), 31);
  parameter.type = type;
  parameter.direction = direction;
  parameter.nucLength = chars;
  parameter.ucLength = 2 * chars;
  RFC_ERROR_INFO info{};
  // ASSERT in a void helper returns from it on failure, so a parameter that cannot be added stops
  // the rest of that helper.
  ASSERT_EQ(RfcAddParameter(description, &parameter, &info), RFC_OK);
}

class FieldWrapperTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the module and its four parameters are registered
  // a single time for every probe.
  static void SetUpTestSuite() {
    RFC_ERROR_INFO info{};
    RFC_FUNCTION_DESC_HANDLE description =
        RfcCreateFunctionDesc(Utf8ToSapUc("Z_GLUE_PROBE").data(), &info);
    ASSERT_NE(description, nullptr);
    AddProbeParameter(description, "IV_CHAR", RFCTYPE_CHAR, RFC_IMPORT, 10);
    AddProbeParameter(description, "IV_STRING", RFCTYPE_STRING, RFC_IMPORT, 0);
    AddProbeParameter(description, "IV_XSTRING", RFCTYPE_XSTRING, RFC_IMPORT, 0);
    AddProbeParameter(description, "EV_XSTRING", RFCTYPE_XSTRING, RFC_EXPORT, 0);
    ASSERT_EQ(RfcInstallServerFunction(nullptr, description, &ProbeHandler, &info), RFC_OK);
  }

  // Runs `probe` inside a call of the probe module with the given imports; its result.
  static std::string Probe(const std::vector<std::pair<std::string, std::string>>& imports,
                           std::function<std::string(RFC_FUNCTION_HANDLE)> probe) {
    g_probe = std::move(probe);
    // "<not run>" shows when the handler was never reached, as distinct from an empty result.
    g_result = "<not run>";
    const auto answer = Call("Z_GLUE_PROBE", imports);
    EXPECT_FALSE(answer.failed) << answer.message;
    return g_result;
  }
};

// Trailing blanks and zero units are dropped while leading and inner blanks stay.
TEST_F(FieldWrapperTest, CharsWithoutTrailingBlanksAndZeroUnits) {
  const auto chars = [](RFC_FUNCTION_HANDLE f) { return GetCharsField(f, "IV_CHAR", 10); };
  EXPECT_EQ(Probe({{"IV_CHAR", "ab   "}}, chars), "ab");
  EXPECT_EQ(Probe({{"IV_CHAR", " a b"}}, chars), " a b");
  EXPECT_EQ(Probe({{"IV_CHAR", "          "}}, chars), "");
  EXPECT_EQ(Probe({}, chars), "");  // omitted: padded with zero units, none of which come back
}

// Length 0 reads an empty field as empty, but a three-character value cannot fit and throws with
// code 20.
TEST_F(FieldWrapperTest, CharsOfLengthZeroAreEmptyOrThrowWhenTheValueDoesNotFit) {
  const auto none = [](RFC_FUNCTION_HANDLE f) { return GetCharsField(f, "IV_CHAR", 0); };
  EXPECT_EQ(Probe({}, none), "");
  EXPECT_THAT(Probe({{"IV_CHAR", "abc"}}, none),
              StartsWith("threw: RfcGetChars(IV_CHAR): code=20"));
}

// The error names the library call and the field; the byte-string getter also begins with
// RfcGetStringLength, so both report that call.
TEST_F(FieldWrapperTest, UnknownFieldThrowsWithTheCallAndTheName) {
  EXPECT_THAT(Probe({}, [](RFC_FUNCTION_HANDLE f) { return GetStringField(f, "IV_NOPE"); }),
              StartsWith("threw: RfcGetStringLength(IV_NOPE): code=17 group=5 key=RFC_NOT_FOUND"));
  EXPECT_THAT(Probe({}, [](RFC_FUNCTION_HANDLE f) { return GetXStringField(f, "IV_NOPE"); }),
              StartsWith("threw: RfcGetStringLength(IV_NOPE): code=17"));
}

// Strings keep their trailing blanks, unlike character fields, byte strings keep zero and high
// bytes, and an omitted import reads as empty.
TEST_F(FieldWrapperTest, StringsAndBytesComeBackWhole) {
  EXPECT_EQ(Probe({{"IV_STRING", "gr\xC3\xBC\xC3\x9F  "}},
                  [](RFC_FUNCTION_HANDLE f) { return GetStringField(f, "IV_STRING"); }),
            "gr\xC3\xBC\xC3\x9F  ");
  EXPECT_EQ(Probe({}, [](RFC_FUNCTION_HANDLE f) { return GetStringField(f, "IV_STRING"); }), "");
  const std::string bytes("\x00\xFF\x01", 3);
  EXPECT_EQ(Probe({{"IV_XSTRING", bytes}},
                  [](RFC_FUNCTION_HANDLE f) { return GetXStringField(f, "IV_XSTRING"); }),
            bytes);
  EXPECT_EQ(Probe({}, [](RFC_FUNCTION_HANDLE f) { return GetXStringField(f, "IV_XSTRING"); }), "");
}

// An embedded zero byte and an empty byte string both survive the round trip; a character field
// read back as a string keeps its trailing blank.
TEST_F(FieldWrapperTest, SetThenGetGivesTheSameValue) {
  EXPECT_EQ(Probe({},
                  [](RFC_FUNCTION_HANDLE f) {
                    SetXStringField(f, "EV_XSTRING", std::string("\x00z", 2));
                    SetXStringField(f, "EV_EMPTY", "");
                    return GetXStringField(f, "EV_XSTRING") + "|" + GetXStringField(f, "EV_EMPTY");
                  }),
            std::string("\x00z|", 3));
  EXPECT_EQ(Probe({},
                  [](RFC_FUNCTION_HANDLE f) {
                    SetCharsField(f, "EV_CHARS", "\xE2\x82\xAC x ");
                    SetStringField(f, "EV_STRING", "s");
                    return GetStringField(f, "EV_CHARS") + "|" + GetStringField(f, "EV_STRING");
                  }),
            "\xE2\x82\xAC x |s");
}

TEST_F(FieldWrapperTest, JsonArrayIsTheJoinedElementsForAnySlicing) {
  // Elements of one to four UTF-8 bytes a character, ill-formed ones, empty ones and one longer
  // than a converted piece, so that runs start and end on each kind.
  std::vector<std::string> elements;
  for (int i = 0; i < 40; ++i) {
    const std::string kinds[] = {"{\"a\":1}", "\"\xC3\xA4\"", "\xE2\x82\xAC", "\xF0\x9F\x98\x80x",
                                 "",          "\xFF",         "\xE2\x82",     "null"};
    elements.push_back(kinds[i % 8]);
  }
  // One element of over 70000 bytes, longer than a converted piece.
  elements[17] = std::string(70000, 'q') + "\xC3\xB6";
  std::string joined = "[";
  for (size_t i = 0; i < elements.size(); ++i) joined += (i > 0 ? "," : "") + elements[i];
  joined += "]";
  // The expected text is the plain joined string set and read back whole, so ill-formed bytes are
  // compared after the same conversion the slices go through.
  const std::string expected = Probe({}, [&](RFC_FUNCTION_HANDLE f) {
    SetStringField(f, "EV_JOINED", joined);
    return GetStringField(f, "EV_JOINED");
  });
  ASSERT_GT(expected.size(), 70000u);

  // Slice counts run from one up to the element count of 40 and one beyond it.
  for (size_t slices : {1, 2, 3, 5, 8, 40, 41}) {
    SCOPED_TRACE(testing::Message() << "slices " << slices);
    EXPECT_TRUE(Probe({}, [&](RFC_FUNCTION_HANDLE f) {
                  SetJsonArrayFieldInSlices(f, "EV_ROWS", elements, slices);
                  return GetStringField(f, "EV_ROWS");
                }) == expected);
  }
  // Told which elements are not ASCII, as a query's result tells it.
  std::vector<size_t> non_ascii;
  for (size_t i = 0; i < elements.size(); ++i) {
    // Marks each element holding any lead or continuation byte used above, so every non-ASCII
    // element is listed.
    if (elements[i].find_first_of("\x80\xC3\xE2\xF0\xFF") != std::string::npos) {
      non_ascii.push_back(i);
    }
  }
  EXPECT_TRUE(Probe({}, [&](RFC_FUNCTION_HANDLE f) {
                SetJsonArrayField(f, "EV_ROWS", elements, non_ascii);
                return GetStringField(f, "EV_ROWS");
              }) == expected);
  EXPECT_EQ(Probe({},
                  [&](RFC_FUNCTION_HANDLE f) {
                    // Index 1 lies past a one-element list, and the setter throws with
                    // RfcSetString(EV_ROWS) at the start of its message.
                    SetJsonArrayField(f, "EV_ROWS", {"1"}, std::vector<size_t>{1});
                    return std::string("stored");
                  })
                .rfind("threw: RfcSetString(EV_ROWS)", 0),
            0u);
  const std::vector<std::string> none;
  EXPECT_EQ(Probe({},
                  [&](RFC_FUNCTION_HANDLE f) {
                    // An empty list gives "[]" whatever the slice count.
                    SetJsonArrayFieldInSlices(f, "EV_ROWS", none, 4);
                    return GetStringField(f, "EV_ROWS");
                  }),
            "[]");
  EXPECT_EQ(Probe({},
                  [&](RFC_FUNCTION_HANDLE f) {
                    // Without a list of non-ASCII indices the setter still converts the UTF-8
                    // element correctly.
                    SetJsonArrayField(f, "EV_ROWS", {"1", "\"\xC3\xA4\""});
                    return GetStringField(f, "EV_ROWS");
                  }),
            "[1,\"\xC3\xA4\"]");
}

TEST_F(FieldWrapperTest, LargeTextsSetOneAfterAnotherComeBackWhole) {
  // Texts of a million units and more go through a buffer kept from one to the next: a longer
  // text needs a buffer of its own, and a shorter one after it must show nothing of it.
  const std::string longer(1500000, 'a');
  const std::string shorter = std::string(1100000, 'b') + "\xC3\xA4";
  EXPECT_TRUE(Probe({}, [&](RFC_FUNCTION_HANDLE f) {
                // Shorter, then longer, then shorter again: the kept buffer first grows and is
                // then reused, and the last text must show none of the longer one.
                SetStringField(f, "EV_B", shorter);
                SetStringField(f, "EV_A", longer);
                SetJsonArrayField(f, "EV_C", {shorter, "1"});
                return GetStringField(f, "EV_A") + "|" + GetStringField(f, "EV_B") + "|" +
                       GetStringField(f, "EV_C");
              }) == longer + "|" + shorter + "|[" + shorter + ",1]");
}

TEST_F(FieldWrapperTest, KeepsTheBufferOfALargeTextOnlyUpToTheBound) {
  const std::string under(4 << 20, 'u');                                      // 8 MiB of units
  // One unit more than the kept-buffer bound allows.
  const std::string over(kMaxKeptTextBufferBytes / sizeof(SAP_UC) + 1, 'o');  // over the bound
  Probe({}, [&](RFC_FUNCTION_HANDLE f) {
    SetStringField(f, "EV_UNDER", under);
    return std::string();
  });
  // The buffer kept after the first call holds at least the 8 MiB text's units.
  const size_t kept_under = KeptTextBufferBytes();
  EXPECT_GE(kept_under, under.size() * sizeof(SAP_UC));
  // Texts over the bound use buffers that are not kept, so the kept size must stay as it was after
  // the first call.
  Probe({}, [&](RFC_FUNCTION_HANDLE f) {
    SetStringField(f, "EV_OVER", over);
    SetJsonArrayField(f, "EV_ROWS", {over});
    return std::string();
  });
  EXPECT_EQ(KeptTextBufferBytes(), kept_under) << "the larger buffers were released";
  EXPECT_LE(KeptTextBufferBytes(), kMaxKeptTextBufferBytes);
}

// A handle the library never issued: every getter and setter throws runtime_error, and the setters
// report code 13, the invalid-handle code.
TEST(FieldWrappers, ReleasedHandleMakesEveryWrapperThrow) {
  const auto unknown = reinterpret_cast<RFC_FUNCTION_HANDLE>(static_cast<uintptr_t>(1) << 40);
  EXPECT_THROW(GetCharsField(unknown, "A", 1), std::runtime_error);
  EXPECT_THROW(GetStringField(unknown, "A"), std::runtime_error);
  EXPECT_THROW(GetXStringField(unknown, "A"), std::runtime_error);
  try {
    SetStringField(unknown, "EV_ERROR", "x");
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), StartsWith("RfcSetString(EV_ERROR): code=13"));
  }
  try {
    SetJsonArrayField(unknown, "EV_ROWS", {"1"});
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), StartsWith("RfcSetString(EV_ROWS): code=13"));
  }
  EXPECT_THROW(SetCharsField(unknown, "A", "x"), std::runtime_error);
  EXPECT_THROW(SetXStringField(unknown, "A", "x"), std::runtime_error);
}

}  // namespace
}  // namespace kavo_nox
