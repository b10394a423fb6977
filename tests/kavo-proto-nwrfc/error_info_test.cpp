// Error-info records, the version query, and the registries' handle numbering.

#include "kavo-proto-nwrfc/error_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kavo-proto-nwrfc/field_values.h"
#include "kavo-proto-nwrfc/registries.h"
#include "nwrfc_test_support.h"

namespace {

using nwrfc_test::Text;

// Fills every byte with 0xAB so a test can tell which fields a call wrote or zeroed and which it
// left alone.
RFC_ERROR_INFO Garbage() {
  RFC_ERROR_INFO info;
  std::memset(&info, 0xAB, sizeof(info));
  return info;
}

// Compares byte for byte with a value-initialized record.
bool AllZero(const RFC_ERROR_INFO& info) {
  RFC_ERROR_INFO zero{};
  return std::memcmp(&info, &zero, sizeof(info)) == 0;
}

TEST(ErrorInfo, FillStoresCodeGroupKeyAndMessageAndZerosTheAbapFields) {
  RFC_ERROR_INFO info = Garbage();
  // FillErrorInfo returns the code it was given. Afterwards code is 17 and group is 5, the numbers
  // RFC_NOT_FOUND and EXTERNAL_RUNTIME_FAILURE carry. The last units of key and message are zero,
  // and every ABAP message field is cleared, through unit 50 of abapMsgV4.
  EXPECT_EQ(kavo_proto::FillErrorInfo(&info, RFC_NOT_FOUND, EXTERNAL_RUNTIME_FAILURE,
                                      "RFC_NOT_FOUND", "IV_X is not set"),
            RFC_NOT_FOUND);
  EXPECT_EQ(info.code, 17u);
  EXPECT_EQ(info.group, 5u);
  EXPECT_EQ(Text(info.key), "RFC_NOT_FOUND");
  EXPECT_EQ(Text(info.message), "IV_X is not set");
  EXPECT_EQ(info.key[127], 0);
  EXPECT_EQ(info.message[511], 0);
  for (const SAP_UC* field : {info.abapMsgClass, info.abapMsgType, info.abapMsgNumber,
                              info.abapMsgV1, info.abapMsgV2, info.abapMsgV3, info.abapMsgV4}) {
    EXPECT_EQ(field[0], 0);
  }
  EXPECT_EQ(info.abapMsgV4[50], 0);
}

TEST(ErrorInfo, FillKeepsTheFirst511UnitsOfALongMessageAndAZeroAfterThem) {
  RFC_ERROR_INFO info = Garbage();
  // The 600-byte message is cut to 511 units so the terminator still fits in unit 511.
  kavo_proto::FillErrorInfo(&info, RFC_INVALID_PARAMETER, EXTERNAL_RUNTIME_FAILURE, "K",
                            std::string(600, 'x'));
  EXPECT_EQ(Text(info.message), std::string(511, 'x'));
  EXPECT_EQ(info.message[511], 0);
}

TEST(ErrorInfo, FillCutsBetweenTheHalvesOfASurrogatePairWhenOnlyTheFirstFits) {
  RFC_ERROR_INFO info = Garbage();
  // The emoji needs two UTF-16 units but only unit 510 is left, so the high surrogate 0xD83D is
  // stored alone and the low surrogate is dropped.
  kavo_proto::FillErrorInfo(&info, RFC_INVALID_PARAMETER, EXTERNAL_RUNTIME_FAILURE, "K",
                            std::string(510, 'x') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(info.message[509], u'x');
  EXPECT_EQ(info.message[510], 0xD83D);
  EXPECT_EQ(info.message[511], 0);
}

TEST(ErrorInfo, FillWithoutARecordOnlyReturnsTheCode) {
  // A null record is allowed; the call then only returns the code.
  EXPECT_EQ(
      kavo_proto::FillErrorInfo(nullptr, RFC_INVALID_HANDLE, EXTERNAL_RUNTIME_FAILURE, "K", "M"),
      RFC_INVALID_HANDLE);
}

// FailWith chooses the group from the code: 4 for RFC_COMMUNICATION_FAILURE, 5 for every code in
// the table, so callers do not pass a group.
TEST(ErrorInfo, FailWithPairsCommunicationFailureWithGroup4AndEveryOtherCodeWithGroup5) {
  const struct {
    RFC_RC code;
    uint32_t group;
  } cases[] = {{RFC_COMMUNICATION_FAILURE, 4},
               {RFC_INVALID_HANDLE, 5},
               {RFC_NOT_FOUND, 5},
               {RFC_ILLEGAL_STATE, 5},
               {RFC_INVALID_PARAMETER, 5}};
  for (const auto& c : cases) {
    RFC_ERROR_INFO info{};
    EXPECT_EQ(kavo_proto::FailWith(&info, c.code, "K", "M"), c.code);
    EXPECT_EQ(info.group, c.group) << c.code;
  }
}

TEST(Version, GivesTextAndNumbersAndTheSamePointerEveryTime) {
  // The outputs start at 9 so the test can see that they are written. The text is a fixed string
  // returned by pointer, and calling with all outputs null returns the same pointer.
  uint32_t major = 9, minor = 9, patch = 9;
  const SAP_UC* first = RfcGetVersion(&major, &minor, &patch);
  EXPECT_EQ(std::u16string(first), u"kavo-proto 0.0.1");
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(patch, 1u);
  EXPECT_EQ(RfcGetVersion(nullptr, nullptr, nullptr), first);
}

TEST(Version, EachGivenOutputReceivesItsOwnComponentWhenOthersAreNull) {
  uint32_t minor = 9, patch = 9;
  RfcGetVersion(nullptr, &minor, &patch);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(patch, 1u);
  // Reset to 9 so the next call must write patch again for the expectation to hold.
  patch = 9;
  RfcGetVersion(nullptr, nullptr, &patch);
  EXPECT_EQ(patch, 1u);
}

// A function handle with one text field, for the success rules below.
RFC_FUNCTION_HANDLE HandleWithField() {
  auto entry = std::make_shared<kavo_proto::FunctionHandleEntry>();
  // Stored under F so the getters below succeed. The setters write G, a name not stored before.
  entry->values["F"] = std::make_shared<kavo_proto::RfcValue>(kavo_proto::RfcValue::Text{"abc"});
  return kavo_proto::RegisterFunctionHandle(std::move(entry));
}

TEST(ErrorInfo, AccessorsAndConversionsSetTheRecordToZerosOnSuccess) {
  RFC_FUNCTION_HANDLE handle = HandleWithField();
  SAP_UC units[16];
  RFC_BYTE bytes[16];
  uint32_t length = 0;
  uint32_t size = 16;
  const SAP_UC value[] = u"v";
  // Every accessor and converter, on success, overwrites the garbage record with zeros, and each
  // also accepts a null record.
  const std::function<RFC_RC(RFC_ERROR_INFO*)> calls[] = {
      [&](RFC_ERROR_INFO* e) { return RfcGetChars(handle, u"F", units, 16, e); },
      [&](RFC_ERROR_INFO* e) { return RfcGetString(handle, u"F", units, 16, &length, e); },
      [&](RFC_ERROR_INFO* e) { return RfcGetStringLength(handle, u"F", &length, e); },
      [&](RFC_ERROR_INFO* e) { return RfcGetXString(handle, u"F", bytes, 16, &length, e); },
      [&](RFC_ERROR_INFO* e) { return RfcSetChars(handle, u"G", value, 1, e); },
      [&](RFC_ERROR_INFO* e) { return RfcSetString(handle, u"G", value, 1, e); },
      [&](RFC_ERROR_INFO* e) { return RfcSetXString(handle, u"G", bytes, 1, e); },
      [&](RFC_ERROR_INFO* e) { return RfcSAPUCToUTF8(value, 1, bytes, &size, &length, e); },
      [&](RFC_ERROR_INFO* e) {
        return RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>("v"), 1, units, &size, &length, e);
      },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    RFC_ERROR_INFO info = Garbage();
    EXPECT_EQ(calls[i](&info), RFC_OK) << "call " << i;
    EXPECT_TRUE(AllZero(info)) << "call " << i;
    EXPECT_EQ(calls[i](nullptr), RFC_OK) << "call " << i;
  }
  kavo_proto::ReleaseFunctionHandle(handle);
}

RFC_RC NoOpHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) { return RFC_OK; }

TEST(ErrorInfo, DescriptionFunctionsLeaveAnEarlierFailureInTheRecordOnSuccess) {
  RFC_ERROR_INFO info{};
  // The first call fails and leaves a message in the record, which is then copied into failure.
  ASSERT_EQ(RfcCreateFunctionDesc(nullptr, &info), nullptr);
  const RFC_ERROR_INFO failure = info;
  ASSERT_EQ(Text(failure.message), "RfcCreateFunctionDesc was given no function name");

  RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(u"Z_LEAVES_RECORD", &info);
  ASSERT_NE(desc, nullptr);
  RFC_PARAMETER_DESC param = nwrfc_test::Param(u"P", RFCTYPE_CHAR, RFC_IMPORT, 1);
  EXPECT_EQ(RfcAddParameter(desc, &param, &info), RFC_OK);
  // The description calls do not clear the record on success: the earlier failure must survive
  // these three successful calls byte for byte.
  EXPECT_EQ(RfcInstallServerFunction(nullptr, desc, NoOpHandler, &info), RFC_OK);
  EXPECT_EQ(std::memcmp(&info, &failure, sizeof(info)), 0);
}

TEST(ErrorInfo, AHandleOfAnotherKindIsAnUnknownHandle) {
  // A number from the server handle range, cast to a description handle, finds no description, and
  // both calls report RFC_INVALID_HANDLE with a message naming the function that was called.
  auto server_handle =
      kavo_proto::HandleFromNumber<RFC_FUNCTION_DESC_HANDLE>(kavo_proto::kFirstServerHandle);
  RFC_PARAMETER_DESC param = nwrfc_test::Param(u"P", RFCTYPE_CHAR, RFC_IMPORT, 1);
  RFC_ERROR_INFO info{};
  EXPECT_EQ(RfcAddParameter(server_handle, &param, &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(Text(info.key), "RFC_INVALID_HANDLE");
  EXPECT_EQ(Text(info.message), "RfcAddParameter was given a handle no description answers to");
  EXPECT_EQ(RfcInstallServerFunction(nullptr, server_handle, NoOpHandler, &info),
            RFC_INVALID_HANDLE);
  EXPECT_EQ(Text(info.message),
            "RfcInstallServerFunction was given a handle no description answers to");
}

TEST(Registry, HandlesCountUpFromTheFirstAndAreNotReusedAfterRemoval) {
  // Every operation goes through the object Lock returns. Numbers start at the constructor's value
  // and rise by one per insert. After 0x501 is taken, Find and a second Take both return null, and
  // the next insert still gets 0x502, so numbers are never reused.
  kavo_proto::Registry<uint64_t, int> registry(0x500);
  auto locked = registry.Lock();
  EXPECT_EQ(locked.Insert(std::make_shared<int>(1)), 0x500u);
  EXPECT_EQ(locked.Insert(std::make_shared<int>(2)), 0x501u);
  ASSERT_NE(locked.Take(0x501), nullptr);
  EXPECT_EQ(locked.Find(0x501), nullptr);
  EXPECT_EQ(locked.Take(0x501), nullptr);
  EXPECT_EQ(locked.Insert(std::make_shared<int>(3)), 0x502u);
  ASSERT_NE(locked.Find(0x500), nullptr);
  EXPECT_EQ(*locked.Find(0x500), 1);
}

}  // namespace
