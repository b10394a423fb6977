// The ABI trace: its switch, its three kinds of line, and the escaping of everything a caller or
// the wire supplies.

#include "kavo-proto-nwrfc/abi_trace.h"

#include <gtest/gtest.h>

#include <string>

#include "kavo-proto-nwrfc/field_values.h"
#include "nwrfc_test_support.h"

namespace {

using nwrfc_test::ScopedEnv;

TEST(AbiTrace, EscapesQuotesBackslashesAndControlCharacters) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"PLAIN_NAME", "PLAIN_NAME"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"l\nr\rt\t", "l\\nr\\rt\\t"},
      {std::string("z\0z", 3), "z\\0z"},
      {"\x01\x1F\x7F", "\\u{1}\\u{1f}\\u{7f}"},
      {"\xC2\x85\xC2\x9F", "\\u{85}\\u{9f}"},
      {"\xC3\x89\xC2\xA0", "\xC3\x89\xC2\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(kavo_proto::EscapeTraceText(c.text), c.escaped);
}

TEST(AbiTrace, LinesHaveTheirFixedShape) {
  EXPECT_EQ(kavo_proto::MissLine("iv_x\nFAKE LINE"), "MISS iv_x\\nFAKE LINE");
  EXPECT_EQ(kavo_proto::DispatchLine("Z_F", {}), "ABI DISPATCH: Z_F requested=[]");
  EXPECT_EQ(kavo_proto::DispatchLine("Z_F", {"A", "B"}),
            "ABI DISPATCH: Z_F requested=[\"A\", \"B\"]");
  EXPECT_EQ(kavo_proto::TooSmallLine(7, 4, "ab\ncd"), "TOOSMALL 7 chars into 4: ab\\ncd");
}

// 39 ASCII bytes plus the two-byte É would make 41 bytes, over the 40-byte limit, so the cut falls
// before É rather than inside it. The invalid byte 0xFF is shown as U+FFFD, the replacement
// character.
TEST(AbiTrace, TooSmallShowsAtMost40BytesCutBeforeAPartialCharacter) {
  std::string text = std::string(39, 'a') + "\xC3\x89" + "tail";
  EXPECT_EQ(kavo_proto::TooSmallLine(44, 3, text),
            "TOOSMALL 44 chars into 3: " + std::string(39, 'a'));
  EXPECT_EQ(kavo_proto::TooSmallLine(1, 0, "a\xFF"), "TOOSMALL 1 chars into 0: a\xEF\xBF\xBD");
}

class TraceOfAccessors : public testing::Test {
 protected:
  void SetUp() override {
    // The LONG field holds 39 ASCII characters plus É, 40 characters in all, which is longer than
    // the 8-unit buffer Run reads it into.
    handle_ =
        kavo_proto::RegisterFunctionHandle(std::make_shared<kavo_proto::FunctionHandleEntry>());
    kavo_proto::StoreFieldValue(handle_, "LONG",
                                kavo_proto::RfcValue::Text{std::string(39, 'a') + "\xC3\x89"});
  }
  void TearDown() override { kavo_proto::ReleaseFunctionHandle(handle_); }

  // Runs a missing-field read, a too-small read, a terminated read into no room and a too-small
  // conversion, and returns what went to standard error.
  std::string Run() {
    SAP_UC buffer[8];
    testing::internal::CaptureStderr();
    // The field name contains É and a quote, so the MISS line shows the name as UTF-8 with the
    // quote escaped.
    EXPECT_EQ(RfcGetString(handle_, u"iv_\u00c9\"x", buffer, 8, nullptr, nullptr), RFC_NOT_FOUND);
    EXPECT_EQ(RfcGetChars(handle_, u"LONG", buffer, 8, nullptr), RFC_INVALID_PARAMETER);
    // A length of 0 leaves no room at all. The expected trace shows that this read adds no
    // TOOSMALL line; only the RfcGetChars read does.
    EXPECT_EQ(RfcGetString(handle_, u"LONG", buffer, 0, nullptr, nullptr), RFC_INVALID_PARAMETER);
    // Passing size 3 for three characters fails, and the trace reports room for 2, one less than
    // the size given.
    uint32_t size = 3;
    EXPECT_EQ(RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>("abc"), 3, buffer, &size, nullptr,
                             nullptr),
              RFC_INVALID_PARAMETER);
    return testing::internal::GetCapturedStderr();
  }

  RFC_FUNCTION_HANDLE handle_ = nullptr;
};

TEST_F(TraceOfAccessors, WritesOneLinePerEventWhileTheVariableIsSetEvenToTheEmptyValue) {
  // The empty value still switches the trace on; only whether the variable exists matters.
  ScopedEnv trace("SAPRFC_TRACE_ABI", "");
  EXPECT_EQ(Run(),
            "MISS iv_\xC3\x89\\\"x\n"
            "TOOSMALL 40 chars into 8: " +
                std::string(39, 'a') +
                "\n"
                "TOOSMALL 3 chars into 2: abc\n");
}

TEST_F(TraceOfAccessors, WritesNothingOnceTheVariableIsRemoved) {
  { ScopedEnv trace("SAPRFC_TRACE_ABI", "1"); }
  EXPECT_EQ(Run(), "");
}

}  // namespace
