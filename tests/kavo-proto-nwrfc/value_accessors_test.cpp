// The value accessors of a function handle (RfcGet*/RfcSet*) and the renderings of a value.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "kavo-proto-nwrfc/field_values.h"
#include "kavo-proto-nwrfc/registries.h"
#include "kavo-proto-nwrfc/value_text.h"
#include "nwrfc_test_support.h"

namespace {

using kavo_proto::RfcValue;
using nwrfc_test::Text;

// Each test gets a freshly registered function handle, which is released after the test.
class FieldValues : public testing::Test {
 protected:
  void SetUp() override {
    handle_ =
        kavo_proto::RegisterFunctionHandle(std::make_shared<kavo_proto::FunctionHandleEntry>());
  }
  void TearDown() override { kavo_proto::ReleaseFunctionHandle(handle_); }

  void Store(const char* name, RfcValue value) {
    ASSERT_TRUE(kavo_proto::StoreFieldValue(handle_, name, std::move(value)));
  }
  // Reads through RfcGetString with room for 63 units plus the terminator.
  std::u16string GetString(const SAP_UC* name) {
    SAP_UC buffer[64];
    uint32_t length = 0;
    EXPECT_EQ(RfcGetString(handle_, name, buffer, 64, &length, nullptr), RFC_OK);
    return std::u16string(buffer, length);
  }
  // Reports the value's length as RfcGetStringLength gives it, which the cases below show counts
  // UTF-16 units for text and bytes for a Bytes value.
  uint32_t GetStringLength(const SAP_UC* name) {
    uint32_t length = 0;
    EXPECT_EQ(RfcGetStringLength(handle_, name, &length, nullptr), RFC_OK);
    return length;
  }
  std::string GetXString(const SAP_UC* name) {
    SAP_RAW buffer[64];
    uint32_t length = 0;
    EXPECT_EQ(RfcGetXString(handle_, name, buffer, 64, &length, nullptr), RFC_OK);
    return std::string(reinterpret_cast<char*>(buffer), length);
  }

  RFC_FUNCTION_HANDLE handle_ = nullptr;
};

// A Bytes value reads as hex text, "00AB" for two bytes, yet its length is 2, its byte count.
// U+1F600 has length 2 because it takes two UTF-16 units.
TEST_F(FieldValues, EachKindOfValueReadsAsTextLengthAndBytes) {
  const struct {
    RfcValue value;
    std::u16string text;
    uint32_t length;
    std::string bytes;
  } cases[] = {
      {RfcValue::Text{"abc"}, u"abc", 3, "abc"},
      {RfcValue::Text{"\xC3\x89t\xC3\xA9"}, u"\u00C9t\u00E9", 3, "\xC3\x89t\xC3\xA9"},
      {RfcValue::Text{"\xF0\x9F\x98\x80"}, u"\U0001F600", 2, "\xF0\x9F\x98\x80"},
      {RfcValue::Int{-42}, u"-42", 3, "-42"},
      {RfcValue::Int{0}, u"0", 1, "0"},
      {RfcValue::Float{0.1}, u"0.1", 3, "0.1"},
      {RfcValue::Bytes{std::string("\x00\xAB", 2)}, u"00AB", 2, std::string("\x00\xAB", 2)},
      {RfcValue::Bytes{}, u"", 0, ""},
  };
  for (const auto& c : cases) {
    Store("F", c.value);
    EXPECT_EQ(GetString(u"F"), c.text);
    EXPECT_EQ(GetStringLength(u"F"), c.length);
    EXPECT_EQ(GetXString(u"F"), c.bytes);
  }
}

// 1e21 is written out in full and 1.5e-7 as 0.00000015, never with an exponent. Negative zero
// keeps its sign.
TEST_F(FieldValues, FloatTextIsTheShortestRoundTripFormWithoutExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-123.25, "-123.25"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(kavo_proto::FloatText(c.value), c.text);
  // The smallest denormal is written in fixed notation, and strtod must return exactly that double
  // from it.
  std::string smallest = kavo_proto::FloatText(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(smallest.substr(0, 2), "0.");
  EXPECT_EQ(std::strtod(smallest.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

// Five characters need a buffer of 6. A buffer of 5 leaves room for only 4, which the message
// reports.
TEST_F(FieldValues, GetStringNeedsRoomForTheTerminatorAndReportsTheRoom) {
  Store("F", RfcValue::Text{"abcde"});
  SAP_UC buffer[6];
  uint32_t length = 0;
  EXPECT_EQ(RfcGetString(handle_, u"F", buffer, 6, &length, nullptr), RFC_OK);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(buffer[5], 0);

  RFC_ERROR_INFO info{};
  SAP_UC untouched[5] = {u'#', u'#', u'#', u'#', u'#'};
  length = 77;
  // Failure leaves both the buffer and the length output untouched.
  EXPECT_EQ(RfcGetString(handle_, u"F", untouched, 5, &length, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.key), "RFC_BUFFER_TOO_SMALL");
  EXPECT_EQ(Text(info.message), "the value is 5 characters and the buffer holds 4");
  EXPECT_EQ(untouched[0], u'#');
  EXPECT_EQ(length, 77u);
}

// RfcGetChars needs room for exactly the value's length and writes no terminator, so units 5 and 6
// stay '#'. A room of 4 for 5 units fails.
TEST_F(FieldValues, GetCharsWritesNoTerminatorAndLeavesTheRestOfTheBuffer) {
  Store("F", RfcValue::Text{"abcde"});
  SAP_UC buffer[7] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  EXPECT_EQ(RfcGetChars(handle_, u"F", buffer, 5, nullptr), RFC_OK);
  EXPECT_EQ(std::u16string(buffer, 7), u"abcde##");
  EXPECT_EQ(RfcGetChars(handle_, u"F", buffer, 4, nullptr), RFC_INVALID_PARAMETER);
}

TEST_F(FieldValues, GetterFailuresCarryTheTextsOfTheirCheck) {
  Store("F", RfcValue::Text{""});
  Store("X", RfcValue::Bytes{"abc"});
  SAP_UC units[4];
  SAP_RAW bytes[4];
  const struct {
    std::function<RFC_RC(RFC_ERROR_INFO*)> call;
    RFC_RC code;
    const char* key;
    const char* message;
  } cases[] = {
      {[&](RFC_ERROR_INFO* e) { return RfcGetString(handle_, nullptr, units, 4, nullptr, e); },
       RFC_INVALID_PARAMETER, "RFC_INVALID_PARAMETER", "no field name"},
      {[&](RFC_ERROR_INFO* e) {
         // The message names the field as the caller spelled it, not upper-cased.
         return RfcGetString(handle_, u"iv_Missing", units, 4, nullptr, e);
       },
       RFC_NOT_FOUND, "RFC_NOT_FOUND", "iv_Missing is not set"},
      {[&](RFC_ERROR_INFO* e) { return RfcGetString(handle_, u"F", units, 0, nullptr, e); },
       RFC_INVALID_PARAMETER, "RFC_BUFFER_TOO_SMALL",
       "a terminated value needs room for the terminator"},
      {[&](RFC_ERROR_INFO* e) { return RfcGetString(handle_, u"F", nullptr, 4, nullptr, e); },
       RFC_INVALID_PARAMETER, "RFC_INVALID_PARAMETER", "no buffer"},
      {[&](RFC_ERROR_INFO* e) { return RfcGetChars(handle_, u"X", nullptr, 5, e); },
       RFC_INVALID_PARAMETER, "RFC_BUFFER_TOO_SMALL",
       "the value is 6 characters and the buffer holds 5"},
      {[&](RFC_ERROR_INFO* e) { return RfcGetStringLength(handle_, nullptr, nullptr, e); },
       RFC_INVALID_PARAMETER, "RFC_INVALID_PARAMETER", "no field name"},
      {[&](RFC_ERROR_INFO* e) { return RfcGetStringLength(handle_, u"NONE", nullptr, e); },
       RFC_NOT_FOUND, "RFC_NOT_FOUND", "NONE is not set"},
      {[&](RFC_ERROR_INFO* e) { return RfcGetXString(handle_, u"X", bytes, 2, nullptr, e); },
       RFC_INVALID_PARAMETER, "RFC_BUFFER_TOO_SMALL",
       "the value is 3 bytes and the buffer holds 2"},
      {[&](RFC_ERROR_INFO* e) { return RfcGetXString(handle_, u"X", nullptr, 3, nullptr, e); },
       RFC_INVALID_PARAMETER, "RFC_INVALID_PARAMETER", "no buffer"},
  };
  // The Bytes value "abc" reads as 6 hex characters, which explains RfcGetChars' size message.
  for (size_t i = 0; i < std::size(cases); ++i) {
    RFC_ERROR_INFO info{};
    EXPECT_EQ(cases[i].call(&info), cases[i].code) << "case " << i;
    // Each failure also fills the code and group fields of the error info, and the group is the
    // same for every case.
    EXPECT_EQ(info.code, static_cast<uint32_t>(cases[i].code)) << "case " << i;
    EXPECT_EQ(info.group, 5u) << "case " << i;
    EXPECT_EQ(Text(info.key), cases[i].key) << "case " << i;
    EXPECT_EQ(Text(info.message), cases[i].message) << "case " << i;
    // Passing no error info still returns the same code.
    EXPECT_EQ(cases[i].call(nullptr), cases[i].code) << "case " << i;
  }
}

// Names are upper-cased when stored and when looked up, so ev_error, EV_ERROR and ev_Error name
// one field. RfcSetChars keeps an embedded zero unit.
TEST_F(FieldValues, SettersStoreUnderTheUpperCasedNameAndReplaceEarlierValues) {
  const std::u16string with_zero(u"a\0b", 3);
  EXPECT_EQ(RfcSetString(handle_, u"ev_error", u"first", 5, nullptr), RFC_OK);
  EXPECT_EQ(GetString(u"EV_ERROR"), u"first");
  EXPECT_EQ(RfcSetChars(handle_, u"EV_ERROR", with_zero.data(), 3, nullptr), RFC_OK);
  EXPECT_EQ(GetString(u"ev_Error"), with_zero);
  // A null value pointer stores an empty text whatever length is passed.
  EXPECT_EQ(RfcSetString(handle_, u"EV_ERROR", nullptr, 12, nullptr), RFC_OK);
  EXPECT_EQ(GetStringLength(u"EV_ERROR"), 0u);

  const SAP_RAW raw[] = {0x00, 0xAB, 0x10};
  EXPECT_EQ(RfcSetXString(handle_, u"EV_DATA", raw, 2, nullptr), RFC_OK);
  EXPECT_EQ(GetXString(u"EV_DATA"), std::string("\x00\xAB", 2));
  // A null byte pointer with length 3 likewise stores empty bytes.
  EXPECT_EQ(RfcSetXString(handle_, u"EV_DATA", nullptr, 3, nullptr), RFC_OK);
  EXPECT_EQ(GetXString(u"EV_DATA"), "");
}

// RfcSetString stores the text as UTF-8, so U+00C9 reads back through RfcGetXString as C3 89.
TEST_F(FieldValues, ATextSetWithSetStringReadsBackAsItsUtf8Bytes) {
  EXPECT_EQ(RfcSetString(handle_, u"T", u"\u00C9a", 2, nullptr), RFC_OK);
  EXPECT_EQ(GetXString(u"T"),
            "\xC3\x89"
            "a");
}

TEST_F(FieldValues, SetterFailuresCarryTheTextsOfTheirCheck) {
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcSetString(handle_, nullptr, u"x", 1, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.message), "no field name");
  EXPECT_EQ(RfcSetXString(handle_, nullptr, nullptr, 0, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.message), "no field name");
  // This number was never issued as a handle, so the handle check fails.
  auto unknown = kavo_proto::HandleFromNumber<RFC_FUNCTION_HANDLE>(0x90000000);
  EXPECT_EQ(RfcSetChars(unknown, u"F", u"x", 1, &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(Text(info.key), "RFC_INVALID_HANDLE");
  EXPECT_EQ(Text(info.message), "the handle is not one this library issued, or has been closed");
}

// Once the handle is released, a getter finds no field and reports RFC_NOT_FOUND, while a setter
// rejects the handle itself.
TEST(ReleasedHandle, GettersReportNotFoundAndSettersAnInvalidHandle) {
  RFC_FUNCTION_HANDLE handle =
      kavo_proto::RegisterFunctionHandle(std::make_shared<kavo_proto::FunctionHandleEntry>());
  ASSERT_TRUE(kavo_proto::StoreFieldValue(handle, "F", RfcValue::Text{"x"}));
  // A handle that was registered releases to a non-null entry.
  ASSERT_NE(kavo_proto::ReleaseFunctionHandle(handle), nullptr);
  SAP_UC buffer[4];
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcGetString(handle, u"F", buffer, 4, nullptr, &info), RFC_NOT_FOUND);
  EXPECT_EQ(Text(info.message), "F is not set");
  EXPECT_EQ(RfcSetString(handle, u"F", u"y", 1, &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(kavo_proto::LookupFieldValue(handle, "F"), nullptr);
}

// Lookups hand out shared values, so replacing the field does not free a value a reader still
// holds.
TEST(SharedValues, AReaderKeepsItsValueWhenTheFieldIsReplaced) {
  RFC_FUNCTION_HANDLE handle =
      kavo_proto::RegisterFunctionHandle(std::make_shared<kavo_proto::FunctionHandleEntry>());
  ASSERT_TRUE(
      kavo_proto::StoreFieldValue(handle, "big", RfcValue::Bytes{std::string(1 << 20, 'a')}));
  // Found under BIG because the name "big" was upper-cased when stored.
  kavo_proto::SharedValue held = kavo_proto::LookupFieldValue(handle, "BIG");
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(kavo_proto::StoreFieldValue(handle, "BIG", RfcValue::Int{1}));
  // The held value still has its 1 MiB of bytes after the replacement.
  EXPECT_EQ(held->If<RfcValue::Bytes>()->data.size(), 1u << 20);
  EXPECT_EQ(*kavo_proto::LookupFieldValue(handle, "big"), RfcValue(RfcValue::Int{1}));
  kavo_proto::ReleaseFunctionHandle(handle);
}

}  // namespace
