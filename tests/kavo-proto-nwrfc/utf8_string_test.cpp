// Setting a text field from UTF-8 elements: the stored text and the failures are those of
// RfcSetString of the units RfcUTF8ToSAPUC gives for the joined bytes, and the elements are taken
// over as they are.

#include "kavo-proto-nwrfc/utf8_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kavo-proto-nwrfc/field_values.h"
#include "kavo-proto-nwrfc/registries.h"
#include "nwrfc_test_support.h"

namespace {

using kavo_proto::RfcValue;
using nwrfc_test::Text;

class Utf8String : public testing::Test {
 protected:
  void SetUp() override {
    handle_ =
        kavo_proto::RegisterFunctionHandle(std::make_shared<kavo_proto::FunctionHandleEntry>());
  }
  void TearDown() override { kavo_proto::ReleaseFunctionHandle(handle_); }

  // The UTF-8 bytes stored under `name`.
  std::string Stored(const char* name) {
    const kavo_proto::SharedValue value = kavo_proto::LookupFieldValue(handle_, name);
    const auto* text = value == nullptr ? nullptr : value->If<RfcValue::Text>();
    return text == nullptr ? "<no text>" : text->utf8;
  }

  // The joined text of the ArrayText stored under `name`.
  std::string StoredArray(const char* name) {
    const kavo_proto::SharedValue value = kavo_proto::LookupFieldValue(handle_, name);
    const auto* array = value == nullptr ? nullptr : value->If<RfcValue::ArrayText>();
    return array == nullptr ? "<no array>" : kavo_proto::JoinArrayText(*array);
  }

  // What the interface's own way stores for `utf8`: RfcUTF8ToSAPUC, then RfcSetString.
  std::string StoredThroughSapUc(const std::string& utf8) {
    std::vector<SAP_UC> units(utf8.size() + 1);
    uint32_t size = static_cast<uint32_t>(units.size());
    uint32_t length = 0;
    EXPECT_EQ(
        RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>(utf8.data()),
                       static_cast<uint32_t>(utf8.size()), units.data(), &size, &length, nullptr),
        RFC_OK);
    EXPECT_EQ(RfcSetString(handle_, u"VIA_SAP_UC", units.data(), length, nullptr), RFC_OK);
    return Stored("VIA_SAP_UC");
  }

  RFC_FUNCTION_HANDLE handle_ = nullptr;
};

TEST_F(Utf8String, StoresWhatRfcSetStringStoresForTheJoinedBytes) {
  const std::string cases[] = {
      "",
      "plain",
      "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",  // two, three and four bytes a character
      "\xEF\xBF\xBD",                          // U+FFFD itself
      std::string("a\0b", 3),
      "\x80",                         // a continuation byte alone
      "\xE2\x82",                     // a sequence cut short
      "\xE2\x82,",                    // ... and followed by ASCII
      "\xED\xA0\x80",                 // a surrogate
      "\xC0\x80",                     // an over-long form
      "\xF5\x80\x80\x80",             // past U+10FFFF
      "\xF0\x9F\x98",                 // four-byte sequence without its last byte
      std::string(20, 'x') + "\xFF",  // after a block of ASCII
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    RFC_ERROR_INFO info{};
    info.code = RFC_EXTERNAL_FAILURE;
    EXPECT_EQ(kavo_proto::SetArrayTextFromUtf8(handle_, u"V", {text}, 1, &info), RFC_OK);
    EXPECT_EQ(info.code, RFC_OK) << "the error info is cleared on success";
    EXPECT_EQ(StoredArray("V"), StoredThroughSapUc("[" + text + "]"));
  }
}

TEST_F(Utf8String, AByteOutsideAsciiIsSeenAtEveryPlaceOfAShortElement) {
  // Short elements are tested a word at a time, the last word overlapping the one before it: a
  // lone continuation byte must be replaced wherever it stands, at every length around the word
  // sizes, and the same element all ASCII is kept as it is.
  for (size_t length = 1; length <= 25; ++length) {
    const std::string ascii(length, 'a');
    ASSERT_EQ(kavo_proto::SetArrayTextFromUtf8(handle_, u"V", {ascii}, 1, nullptr), RFC_OK);
    EXPECT_EQ(StoredArray("V"), "[" + ascii + "]") << length << " bytes all ASCII";
    for (size_t at = 0; at < length; ++at) {
      std::string element = ascii;
      element[at] = '\x80';
      SCOPED_TRACE(testing::Message() << length << " bytes, the continuation byte at " << at);
      ASSERT_EQ(kavo_proto::SetArrayTextFromUtf8(handle_, u"V", {element}, 1, nullptr), RFC_OK);
      EXPECT_EQ(StoredArray("V"), StoredThroughSapUc("[" + element + "]"));
      EXPECT_NE(StoredArray("V"), "[" + element + "]") << "the ill-formed byte was kept";
    }
  }
}

TEST_F(Utf8String, AWellFormedElementIsStoredWithoutACopy) {
  std::vector<std::string> elements = {std::string(1000, 'j')};
  const char* data = elements[0].data();
  ASSERT_EQ(kavo_proto::SetArrayTextFromUtf8(handle_, u"V", std::move(elements), 1, nullptr),
            RFC_OK);
  const kavo_proto::SharedValue value = kavo_proto::LookupFieldValue(handle_, "V");
  EXPECT_EQ(value->If<RfcValue::ArrayText>()->elements[0].data(), data);
}

TEST_F(Utf8String, AnArrayTextReadsBackAsTheJoinedTextAsRfcSetStringStoresIt) {
  // Well-formed and ill-formed elements of each kind, so that runs of any slicing start and end
  // on each; the elements are stored apart, and every getter reads their joined text.
  const std::vector<std::string> kinds = {
      "{\"a\":1}",    "\"\xC3\xA4\"", "\xE2\x82\xAC", "",    "\xFF", "\xE2\x82",
      "\xED\xA0\x80", "\xF0\x9F\x98", "\xEF\xBF\xBD", "null"};
  std::vector<std::string> elements;
  for (int i = 0; i < 30; ++i) elements.push_back(kinds[i % kinds.size()]);
  std::string joined = "[";
  for (size_t i = 0; i < elements.size(); ++i) joined += (i > 0 ? "," : "") + elements[i];
  joined += "]";
  const std::string expected = StoredThroughSapUc(joined);
  std::vector<size_t> non_ascii;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (std::any_of(elements[i].begin(), elements[i].end(), [](char c) { return c & 0x80; })) {
      non_ascii.push_back(i);
    }
  }

  for (size_t threads : {1, 2, 3, 7, 30, 31}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    RFC_ERROR_INFO info{};
    info.code = RFC_EXTERNAL_FAILURE;
    ASSERT_EQ(kavo_proto::SetArrayTextFromUtf8(handle_, u"ROWS", elements, threads, &info), RFC_OK);
    EXPECT_EQ(info.code, RFC_OK) << "the error info is cleared on success";
    const kavo_proto::SharedValue value = kavo_proto::LookupFieldValue(handle_, "ROWS");
    const auto* array = value->If<RfcValue::ArrayText>();
    ASSERT_NE(array, nullptr) << "kept as its elements";
    EXPECT_EQ(array->size, expected.size());
    EXPECT_EQ(kavo_proto::JoinArrayText(*array), expected);

    uint32_t length = 0;
    ASSERT_EQ(RfcGetStringLength(handle_, u"ROWS", &length, nullptr), RFC_OK);
    std::vector<SAP_UC> units(length + 1);
    uint32_t written = 0;
    ASSERT_EQ(RfcGetString(handle_, u"ROWS", units.data(), length + 1, &written, nullptr), RFC_OK);
    std::vector<SAP_UC> joined_units(length + 1);
    ASSERT_EQ(
        RfcGetString(handle_, u"VIA_SAP_UC", joined_units.data(), length + 1, &written, nullptr),
        RFC_OK);
    EXPECT_EQ(units, joined_units);
    std::vector<SAP_UC> chars(length);
    ASSERT_EQ(RfcGetChars(handle_, u"ROWS", chars.data(), length, nullptr), RFC_OK);
    EXPECT_TRUE(std::equal(chars.begin(), chars.end(), joined_units.begin()));

    // Told which elements hold bytes above 0x7F, the same value.
    ASSERT_EQ(
        kavo_proto::SetArrayTextFromUtf8(handle_, u"LISTED", elements, non_ascii, threads, &info),
        RFC_OK);
    const auto* listed = kavo_proto::LookupFieldValue(handle_, "LISTED")->If<RfcValue::ArrayText>();
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->size, expected.size());
    EXPECT_EQ(kavo_proto::JoinArrayText(*listed), expected);
  }
  ASSERT_EQ(kavo_proto::SetArrayTextFromUtf8(handle_, u"NONE", {}, 4, nullptr), RFC_OK);
  EXPECT_EQ(kavo_proto::JoinArrayText(
                *kavo_proto::LookupFieldValue(handle_, "NONE")->If<RfcValue::ArrayText>()),
            "[]");
}

TEST_F(Utf8String, ToldWhichElementsAreNotAsciiItReadsOnlyThose) {
  // The caller vouches for the others: an element left off the list is taken as it is, even
  // one that is not ASCII.
  ASSERT_EQ(
      kavo_proto::SetArrayTextFromUtf8(handle_, u"V", {"\xFF", "a", "\xE2\x82"}, {2}, 1, nullptr),
      RFC_OK);
  EXPECT_EQ(StoredArray("V"), "[\xFF,a,\xEF\xBF\xBD]");

  RFC_ERROR_INFO info{};
  EXPECT_EQ(kavo_proto::SetArrayTextFromUtf8(handle_, u"W", {"a", "\xC3\xA4"}, {1, 2}, 1, &info),
            RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.key), "RFC_INVALID_PARAMETER");
  EXPECT_EQ(kavo_proto::LookupFieldValue(handle_, "W"), nullptr) << "nothing was stored";
}

TEST_F(Utf8String, FailuresAreThoseOfRfcSetString) {
  RFC_ERROR_INFO info{};
  EXPECT_EQ(kavo_proto::SetArrayTextFromUtf8(handle_, nullptr, {"x"}, 1, &info),
            RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.message), "no field name");
  const auto unknown = kavo_proto::HandleFromNumber<RFC_FUNCTION_HANDLE>(0x90000000);
  EXPECT_EQ(kavo_proto::SetArrayTextFromUtf8(unknown, u"F", {"x"}, 1, &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(Text(info.key), "RFC_INVALID_HANDLE");
  EXPECT_EQ(Text(info.message), "the handle is not one this library issued, or has been closed");
}

}  // namespace
