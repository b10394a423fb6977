// Function descriptions and installed functions.

#include "kavo-proto-nwrfc/function_desc.h"

#include <gtest/gtest.h>

#include <string>

#include "kavo-proto-nwrfc/registries.h"
#include "nwrfc_test_support.h"

namespace {

using kavo_proto::AbapType;
using kavo_proto::ParameterDirection;
using kavo_proto::ParameterRecord;
using nwrfc_test::Param;
using nwrfc_test::Text;

// A copy of the description under `handle` as it stands now.
kavo_proto::FunctionDescription Described(RFC_FUNCTION_DESC_HANDLE handle) {
  // The lock guard lives until the function returns, so the description is copied while the
  // registry lock is still held.
  auto registry = kavo_proto::Descriptions().Lock();
  const kavo_proto::FunctionDescription* description =
      registry.Find(kavo_proto::HandleNumber(handle));
  EXPECT_NE(description, nullptr);
  // A failed lookup has already been reported by EXPECT_NE, so an empty description is returned
  // and the caller can go on without touching a null pointer.
  return description != nullptr ? *description : kavo_proto::FunctionDescription{};
}

// Two distinct do-nothing handlers, so a test can tell which installation was kept by comparing
// function pointers.
RFC_RC HandlerA(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) { return RFC_OK; }
RFC_RC HandlerB(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) { return RFC_OK; }

TEST(FunctionDescription, NamesAreUpperCasedAndMayBeEmptyButNotNull) {
  RFC_FUNCTION_DESC_HANDLE lower = RfcCreateFunctionDesc(u"z_Lower\u00e9", nullptr);
  ASSERT_NE(lower, nullptr);
  // Only ASCII letters are upper-cased: "z_Lower" becomes "Z_LOWER", while the é stays as it is
  // and is stored as its UTF-8 bytes C3 A9.
  EXPECT_EQ(Described(lower).name, "Z_LOWER\xC3\xA9");
  RFC_FUNCTION_DESC_HANDLE empty = RfcCreateFunctionDesc(u"", nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Described(empty).name, "");
  // Descriptions get consecutive numbers, so the one created next, with an empty name, is numbered
  // one above the previous one.
  EXPECT_EQ(kavo_proto::HandleNumber(empty), kavo_proto::HandleNumber(lower) + 1);

  RFC_ERROR_INFO info{};
  // A null name is refused, though an empty one is not, and the reason is reported through info.
  EXPECT_EQ(RfcCreateFunctionDesc(nullptr, &info), nullptr);
  EXPECT_EQ(info.code, static_cast<uint32_t>(RFC_INVALID_PARAMETER));
  EXPECT_EQ(Text(info.key), "RFC_INVALID_PARAMETER");
  EXPECT_EQ(Text(info.message), "RfcCreateFunctionDesc was given no function name");
}

TEST(FunctionDescription, ParametersKeepNameTypeDirectionAndByteLengthInDeclarationOrder) {
  RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(u"Z_PARAMS", nullptr);
  const std::u16string full_name(31, u'n');
  // Each case pairs a raw parameter with the record it must become. A nonzero ucLength is kept as
  // it is (INT 510 gives 510). Otherwise nucLength is doubled: CHAR 255 gives 510 and NUM 3 gives
  // 6. A 31-unit name is upper-cased in full. Unknown type 11 and direction 4 pass through
  // unchanged. A repeated name "C" is stored a second time.
  const struct {
    RFC_PARAMETER_DESC param;
    ParameterRecord record;
  } cases[] = {
      {Param(u"iv_sql", RFCTYPE_STRING, RFC_IMPORT),
       {"IV_SQL", ParameterDirection::Import, AbapType::String, 0}},
      {Param(u"EV_\u00e9", RFCTYPE_CHAR, RFC_EXPORT, 255, 0),
       {"EV_\xC3\xA9", ParameterDirection::Export, AbapType::Char, 510}},
      {Param(u"C", RFCTYPE_INT, RFC_CHANGING, 4, 510),
       {"C", ParameterDirection::Changing, AbapType::Int4, 510}},
      {Param(u"T", RFCTYPE_TABLE, RFC_TABLES),
       {"T", ParameterDirection::Tables, AbapType::Table, 0}},
      {Param(full_name, RFCTYPE_XSTRING, RFC_IMPORT),
       {std::string(31, 'N'), ParameterDirection::Import, AbapType::XString, 0}},
      {Param(u"ODD", static_cast<RFCTYPE>(11), static_cast<RFC_DIRECTION>(4)),
       {"ODD", static_cast<ParameterDirection>(4), AbapType::Unknown(11), 0}},
      {Param(u"C", RFCTYPE_NUM, RFC_IMPORT, 3),
       {"C", ParameterDirection::Import, AbapType::Numc, 6}},
  };
  // ASSERT stops at the first refused parameter, since the index-by-index comparison below would
  // then pair the wrong cases.
  for (const auto& c : cases) ASSERT_EQ(RfcAddParameter(desc, &c.param, nullptr), RFC_OK);

  // Parameters come back in the order RfcAddParameter received them.
  const auto parameters = Described(desc).parameters;
  ASSERT_EQ(parameters.size(), std::size(cases));
  for (size_t i = 0; i < parameters.size(); ++i) {
    EXPECT_EQ(parameters[i].name, cases[i].record.name) << i;
    EXPECT_EQ(parameters[i].direction, cases[i].record.direction) << i;
    EXPECT_TRUE(parameters[i].type == cases[i].record.type) << i;
    EXPECT_EQ(parameters[i].length, cases[i].record.length) << i;
  }
}

TEST(FunctionDescription, EveryRfcTypeCodeMapsToItsAbapType) {
  const struct {
    uint32_t code;
    AbapType type;
  } cases[] = {
      {0, AbapType::Char},        {1, AbapType::Date},        {2, AbapType::Bcd},
      {3, AbapType::Time},        {4, AbapType::Byte},        {5, AbapType::Table},
      {6, AbapType::Numc},        {7, AbapType::Float},       {8, AbapType::Int4},
      {9, AbapType::Int2},        {10, AbapType::Int1},       {17, AbapType::Structure},
      {23, AbapType::DecFloat16}, {24, AbapType::DecFloat34}, {29, AbapType::String},
      {30, AbapType::XString},    {31, AbapType::Int8},       {99, AbapType::Unknown(99)},
  };
  // Codes with no known type, such as 99, become Unknown carrying the code itself.
  for (const auto& c : cases)
    EXPECT_TRUE(kavo_proto::AbapTypeFromRfcType(c.code) == c.type) << c.code;
}

// Given both a null description and an unknown handle, the null description is reported. The
// handle is looked up only once a description is given.
TEST(FunctionDescription, AddParameterChecksTheDescriptionBeforeTheHandle) {
  RFC_ERROR_INFO info{};
  auto unknown = kavo_proto::HandleFromNumber<RFC_FUNCTION_DESC_HANDLE>(0x1);
  EXPECT_EQ(RfcAddParameter(unknown, nullptr, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.message), "RfcAddParameter was given no parameter description");
  RFC_PARAMETER_DESC param = Param(u"P", RFCTYPE_CHAR, RFC_IMPORT);
  EXPECT_EQ(RfcAddParameter(unknown, &param, &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(Text(info.message), "RfcAddParameter was given a handle no description answers to");
}

TEST(InstalledFunction, TakesACopyOfTheDescriptionAsItStandsAtInstallation) {
  RFC_FUNCTION_DESC_HANDLE desc =
      nwrfc_test::Install(u"Z_COPY", {Param(u"A", RFCTYPE_CHAR, RFC_IMPORT, 1)}, HandlerA);
  RFC_PARAMETER_DESC later = Param(u"B", RFCTYPE_CHAR, RFC_IMPORT, 1);
  ASSERT_EQ(RfcAddParameter(desc, &later, nullptr), RFC_OK);

  auto installed = kavo_proto::LookupInstalledFunction("Z_COPY");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->description->parameters.size(), 1u);
  EXPECT_EQ(installed->handler, &HandlerA);

  // Installing the same handle again stores a fresh copy with both parameters. The optional
  // returned earlier keeps its own one-parameter copy.
  ASSERT_EQ(RfcInstallServerFunction(nullptr, desc, HandlerA, nullptr), RFC_OK);
  EXPECT_EQ(kavo_proto::LookupInstalledFunction("Z_COPY")->description->parameters.size(), 2u);
  EXPECT_EQ(installed->description->parameters.size(), 1u) << "a looked-up copy never changes";
  // The stored name was upper-cased when the description was created. Lookup compares names
  // exactly, so the lower-case spelling finds nothing.
  EXPECT_FALSE(kavo_proto::LookupInstalledFunction("z_copy").has_value());
  EXPECT_TRUE(kavo_proto::AnyFunctionInstalled());
}

TEST(InstalledFunction, TheLastInstallationUnderANameWins) {
  nwrfc_test::Install(u"Z_TWICE", {}, HandlerA);
  // "z_twice" is upper-cased when its description is created, so it lands under the same name and
  // replaces the first handler and description.
  nwrfc_test::Install(u"z_twice", {Param(u"X", RFCTYPE_INT, RFC_EXPORT)}, HandlerB);
  auto installed = kavo_proto::LookupInstalledFunction("Z_TWICE");
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->handler, &HandlerB);
  EXPECT_EQ(installed->description->parameters.size(), 1u);
}

TEST(InstalledFunction, ANullHandlerOrAnUnknownHandleIsRefusedAndNothingIsStored) {
  RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(u"Z_REFUSED", nullptr);
  RFC_ERROR_INFO info{};
  // A null handler is refused before anything is stored, so a later lookup finds nothing under the
  // name.
  EXPECT_EQ(RfcInstallServerFunction(nullptr, desc, nullptr, &info), RFC_INVALID_PARAMETER);
  EXPECT_EQ(Text(info.key), "RFC_INVALID_PARAMETER");
  EXPECT_EQ(Text(info.message), "RfcInstallServerFunction was given no server function");
  EXPECT_FALSE(kavo_proto::LookupInstalledFunction("Z_REFUSED").has_value());

  auto unknown = kavo_proto::HandleFromNumber<RFC_FUNCTION_DESC_HANDLE>(0x7);
  // Even with a system name given, a handle no description answers to is refused as an invalid
  // handle rather than an invalid parameter.
  EXPECT_EQ(RfcInstallServerFunction(u"SYS", unknown, HandlerA, &info), RFC_INVALID_HANDLE);
  EXPECT_EQ(Text(info.message),
            "RfcInstallServerFunction was given a handle no description answers to");
}

}  // namespace
