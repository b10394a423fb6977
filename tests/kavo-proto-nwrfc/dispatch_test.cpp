// The in-process round trip of a call: the bytes of an incoming call are written with the RFC_PRO
// writer, parsed as the serve loop does, dispatched to an installed handler, and the outcome is
// read back.

#include "kavo-proto-nwrfc/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavo-proto-nwrfc/abi_trace.h"
#include "nwrfc_test_support.h"

namespace {

using kavo_proto::CallOutcome;
using kavo_proto::RfcValue;
using nwrfc_test::CallSpec;
using nwrfc_test::Param;

// Exercises the full path of a call: CallMessage encodes the spec as wire bytes, ParseCall parses
// them as the serve loop does, and DispatchServerCall runs the installed handler.
CallOutcome Dispatch(const CallSpec& spec) {
  return kavo_proto::DispatchServerCall(nwrfc_test::ParseCall(nwrfc_test::CallMessage(spec)));
}

// A field's text form in UTF-8, or "<rc>" when it cannot be read.
std::string ReadField(RFC_FUNCTION_HANDLE handle, const SAP_UC* name) {
  // 256 units is more than any field these tests read. The written count, not a terminator, bounds
  // what is converted back to UTF-8.
  SAP_UC units[256];
  uint32_t written = 0;
  // A failure code is returned inside angle brackets so expectations can compare it as text. For
  // example, a read on a released handle gives "<17>".
  if (RFC_RC rc = RfcGetString(handle, name, units, 256, &written, nullptr); rc != RFC_OK) {
    return "<" + std::to_string(rc) + ">";
  }
  return nwrfc_test::Utf8(std::u16string_view(units, written));
}

void WriteField(RFC_FUNCTION_HANDLE handle, const SAP_UC* name, const std::u16string& value) {
  EXPECT_EQ(RfcSetString(handle, name, value.data(), static_cast<uint32_t>(value.size()), nullptr),
            RFC_OK);
}

template <size_t N>
void Put(SAP_UC (&field)[N], std::u16string_view text) {
  // Copies at most N units and writes no terminator. The rest of the field keeps whatever the
  // dispatcher put there, which Observe checks is zero. A text of exactly N units fills the field
  // completely.
  for (size_t i = 0; i < text.size() && i < N; ++i) field[i] = text[i];
}

// What the last handler saw.
struct Seen {
  RFC_FUNCTION_HANDLE handle = nullptr;
  bool null_connection = false;
  bool zeroed_error_info = false;
  std::vector<std::string> fields;
};
// There is one global record, so only one handler may use Observe at a time. The concurrent test's
// CopyHandler never touches it.
Seen seen;

void Observe(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE handle, RFC_ERROR_INFO* info,
             std::initializer_list<const SAP_UC*> names) {
  // Reset first so that nothing from an earlier call survives into this one.
  seen = Seen{};
  seen.handle = handle;
  seen.null_connection = connection == nullptr;
  RFC_ERROR_INFO zero{};
  // Compares byte for byte with a value-initialized record to confirm the dispatcher zeroes the
  // error info before calling the handler.
  seen.zeroed_error_info = std::memcmp(info, &zero, sizeof(zero)) == 0;
  for (const SAP_UC* name : names) seen.fields.push_back(ReadField(handle, name));
}

// Reads the three imports, copies the raw xstring to EV_XSTRING, then writes EV_CHAR, EV_STRING
// under the lowercase name ev_string, and an undeclared export. The expected outcome shows that
// the lowercase name reaches EV_STRING and that the undeclared export is never sent.
RFC_RC EchoHandler(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE handle,
                   RFC_ERROR_INFO* info) {
  Observe(connection, handle, info, {u"IV_CHAR", u"IV_STRING", u"IV_XSTRING"});
  // 16 bytes holds the two-byte xstring this test sends.
  SAP_RAW bytes[16];
  uint32_t length = 0;
  EXPECT_EQ(RfcGetXString(handle, u"IV_XSTRING", bytes, sizeof(bytes), &length, nullptr), RFC_OK);
  EXPECT_EQ(RfcSetXString(handle, u"EV_XSTRING", bytes, length, nullptr), RFC_OK);
  WriteField(handle, u"EV_CHAR", u"echo:" + std::u16string(u"\u00C4"));
  WriteField(handle, u"ev_string", u"text \U0001F600");
  WriteField(handle, u"EV_UNDECLARED", u"never sent");
  return RFC_OK;
}

// The CHAR parameters are 10 units long. STRING and XSTRING take no length.
const std::vector<RFC_PARAMETER_DESC> kEchoParams = {
    Param(u"IV_CHAR", RFCTYPE_CHAR, RFC_IMPORT, 10),
    Param(u"IV_STRING", RFCTYPE_STRING, RFC_IMPORT),
    Param(u"IV_XSTRING", RFCTYPE_XSTRING, RFC_IMPORT),
    Param(u"EV_CHAR", RFCTYPE_CHAR, RFC_EXPORT, 10),
    Param(u"EV_STRING", RFCTYPE_STRING, RFC_EXPORT),
    Param(u"EV_XSTRING", RFCTYPE_XSTRING, RFC_EXPORT),
};

TEST(Dispatch, AnEchoCallReturnsItsExportsInDeclarationOrderPreparedForTheWire) {
  nwrfc_test::Install(u"Z_ECHO", kEchoParams, EchoHandler);
  // The lowercase function name still finds Z_ECHO. IV_CHAR carries the lone byte 0xC9, IV_STRING
  // ends in two NUL bytes, and an undeclared import is sent along with the rest. Only EV_CHAR is
  // requested.
  CallOutcome outcome = Dispatch({"z_echo",
                                  {{"IV_CHAR", "H\xC9  "},
                                   {"IV_STRING", std::string("caf\xC3\xA9\0\0", 7)},
                                   {"IV_XSTRING", std::string("\x00\xFF", 2)},
                                   {"IV_NOT_DECLARED", "x"}},
                                  {"EV_CHAR"}});
  EXPECT_TRUE(seen.null_connection);
  EXPECT_TRUE(seen.zeroed_error_info);
  // The lone 0xC9 reads back as U+00C9 in UTF-8, and the trailing spaces of the CHAR are kept. The
  // STRING's trailing NULs are gone, and the XSTRING reads as uppercase hex.
  EXPECT_EQ(seen.fields, (std::vector<std::string>{"H\xC3\x89  ", "caf\xC3\xA9", "00FF"}));

  // If returns null unless the outcome holds Exports.
  const CallOutcome::Exports* exports = outcome.If<CallOutcome::Exports>();
  ASSERT_NE(exports, nullptr);
  // Exports follow declaration order. CHAR values come back as text. The STRING comes back as
  // bytes with a NUL appended: 5 ASCII bytes plus 4 for the emoji plus 1 makes 10.
  const std::vector<CallOutcome::ExportValue> expected = {
      {"EV_CHAR", RfcValue::Text{"echo:\xC3\x84"}},
      {"EV_STRING", RfcValue::Bytes{std::string("text \xF0\x9F\x98\x80\0", 10)}},
      {"EV_XSTRING", RfcValue::Bytes{std::string("\x00\xFF", 2)}},
  };
  EXPECT_EQ(exports->values, expected) << "all exports, whatever was requested";
}

// After Dispatch returns, the handle the handler saw is dead. A read fails with 17, the code the
// error-info tests show for RFC_NOT_FOUND, and a write reports RFC_INVALID_HANDLE.
TEST(Dispatch, TheFunctionHandleIsReleasedWhenTheCallEnds) {
  nwrfc_test::Install(u"Z_ECHO", kEchoParams, EchoHandler);
  Dispatch({"Z_ECHO", {}, {}});
  ASSERT_NE(seen.handle, nullptr);
  EXPECT_EQ(ReadField(seen.handle, u"IV_CHAR"), "<17>");
  EXPECT_EQ(RfcSetString(seen.handle, u"EV_CHAR", u"x", 1, nullptr), RFC_INVALID_HANDLE);
}

RFC_RC SilentHandler(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE handle,
                     RFC_ERROR_INFO* info) {
  // Reads each import, including IV_LOWER through the lowercase name and one name that was never
  // declared.
  Observe(connection, handle, info,
          {u"IV_INT", u"IV_BOTH", u"IV_TWICE", u"iv_lower", u"IV_NOT_DECLARED"});
  return RFC_OK;
}

TEST(Dispatch, DeclaredParametersStartWithTheFirstDecodableImportOrTheirTypeDefault) {
  // IV_BOTH is declared twice, once as an import and once as a changing parameter. T_ROWS is a
  // TABLES parameter.
  nwrfc_test::Install(
      u"Z_DEFAULTS",
      {Param(u"IV_INT", RFCTYPE_INT, RFC_IMPORT, 4), Param(u"IV_BOTH", RFCTYPE_CHAR, RFC_IMPORT, 4),
       Param(u"IV_TWICE", RFCTYPE_CHAR, RFC_IMPORT, 4),
       Param(u"IV_LOWER", RFCTYPE_CHAR, RFC_IMPORT, 4),
       Param(u"EV_STRING", RFCTYPE_STRING, RFC_EXPORT),
       Param(u"EV_INT", RFCTYPE_INT, RFC_EXPORT, 4), Param(u"EV_INT8", RFCTYPE_INT8, RFC_EXPORT, 8),
       Param(u"EV_FLOAT", RFCTYPE_FLOAT, RFC_EXPORT, 8),
       Param(u"EV_XSTRING", RFCTYPE_XSTRING, RFC_EXPORT),
       Param(u"EV_BYTE", RFCTYPE_BYTE, RFC_EXPORT, 4),
       Param(u"EV_CHAR", RFCTYPE_CHAR, RFC_EXPORT, 4), Param(u"EV_BCD", RFCTYPE_BCD, RFC_EXPORT, 4),
       Param(u"IV_BOTH", RFCTYPE_CHAR, RFC_CHANGING, 4),
       Param(u"CV_ECHO", RFCTYPE_CHAR, RFC_CHANGING, 4),
       Param(u"T_ROWS", RFCTYPE_TABLE, RFC_TABLES)},
      SilentHandler);
  // The three bytes are too short for INT4, so IV_INT keeps its default 0. IV_TWICE keeps the
  // first of its two values. The wire name iv_lower does not fill IV_LOWER, which reads back
  // empty.
  CallOutcome outcome = Dispatch({"Z_DEFAULTS",
                                  {{"IV_INT", "\x01\x00\x00"},  // too short for INT4
                                   {"IV_BOTH", "both"},
                                   {"IV_TWICE", "one"},
                                   {"IV_TWICE", "two"},
                                   {"iv_lower", "low"},
                                   {"CV_ECHO", "back"}},
                                  {}});
  // Values in order: the INT4 default, IV_BOTH's import, the first IV_TWICE, the untouched
  // IV_LOWER, and <17> for the name that was never declared.
  EXPECT_EQ(seen.fields, (std::vector<std::string>{"0", "both", "one", "", "<17>"}));
  const CallOutcome::Exports* exports = outcome.If<CallOutcome::Exports>();
  ASSERT_NE(exports, nullptr);
  // Exports and changing parameters come back in declaration order, and T_ROWS is absent. Exports
  // the handler never wrote take their type's default; for a STRING that is a single NUL byte. The
  // changing parameters carry the values they were imported with.
  const std::vector<CallOutcome::ExportValue> expected = {
      {"EV_STRING", RfcValue::Bytes{std::string(1, '\0')}},
      {"EV_INT", RfcValue::Int{0}},
      {"EV_INT8", RfcValue::Int{0}},
      {"EV_FLOAT", RfcValue::Float{0}},
      {"EV_XSTRING", RfcValue::Bytes{}},
      {"EV_BYTE", RfcValue::Bytes{}},
      {"EV_CHAR", RfcValue::Text{}},
      {"EV_BCD", RfcValue::Text{}},
      {"IV_BOTH", RfcValue::Text{"both"}},
      {"CV_ECHO", RfcValue::Text{"back"}},
  };
  EXPECT_EQ(exports->values, expected);
}

RFC_RC ReplaceTwiceDeclaredHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE handle,
                                   RFC_ERROR_INFO*) {
  WriteField(handle, u"EV_SAME", u"x");
  return RFC_OK;
}

// EV_SAME is declared as both a CHAR export and a STRING changing parameter. The one value the
// handler wrote is sent once per declaration, each time in that declaration's form: text for the
// CHAR, and NUL-terminated bytes for the STRING.
TEST(Dispatch, AnExportDeclaredTwiceIsSentTwiceWithItsOneValue) {
  nwrfc_test::Install(u"Z_TWICE_DECLARED",
                      {Param(u"EV_SAME", RFCTYPE_CHAR, RFC_EXPORT, 1),
                       Param(u"EV_SAME", RFCTYPE_STRING, RFC_CHANGING)},
                      ReplaceTwiceDeclaredHandler);
  CallOutcome outcome = Dispatch({"Z_TWICE_DECLARED", {}, {}});
  const std::vector<CallOutcome::ExportValue> expected = {
      {"EV_SAME", RfcValue::Text{"x"}},
      {"EV_SAME", RfcValue::Bytes{std::string("x\0", 2)}},
  };
  ASSERT_NE(outcome.If<CallOutcome::Exports>(), nullptr);
  EXPECT_EQ(outcome.If<CallOutcome::Exports>()->values, expected);
}

RFC_RC ExceptionHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
  // The key becomes the exception name. The message is not part of the outcome.
  Put(info->key, u"NOT_FOUND");
  Put(info->message, u"ignored");
  return RFC_ABAP_EXCEPTION;
}
RFC_RC FullKeyExceptionHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
  // 128 units fill the key with no terminator, and all 128 still reach the outcome.
  Put(info->key, std::u16string(128, u'K'));
  return RFC_ABAP_EXCEPTION;
}
RFC_RC MessageHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
  // No abapMsgType is set, yet the outcome's type is E. The spaces around V1 are kept, and the
  // unset V2 and V4 come back empty.
  Put(info->abapMsgClass, u"ZKAVO");
  Put(info->abapMsgNumber, u"042");
  Put(info->abapMsgV1, u" one ");
  Put(info->abapMsgV3, u"three");
  return RFC_ABAP_MESSAGE;
}
RFC_RC WarningMessageHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
  // Only the type is set, so class, number and all four variables come back empty.
  Put(info->abapMsgType, u"W");
  return RFC_ABAP_MESSAGE;
}
RFC_RC ExternalFailureHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
  // With RFC_EXTERNAL_FAILURE, the handler's message becomes the system message text. Without a
  // message, as in BareFailureHandler, the text names the numeric rc, which is 15 in that case.
  Put(info->message, u"ping failed: down");
  return RFC_EXTERNAL_FAILURE;
}
RFC_RC BareFailureHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) {
  return RFC_EXTERNAL_FAILURE;
}
RFC_RC MinusOneHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) {
  // A negative rc is printed with its sign in the system message.
  return static_cast<RFC_RC>(-1);
}
RFC_RC ThrowingHandler(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE handle,
                       RFC_ERROR_INFO* info) {
  Observe(connection, handle, info, {});
  // The what() text of an escaping std::exception becomes the system message. A thrown int, which
  // has no text, gets a fixed message instead.
  throw std::runtime_error("DuckDB query failed: boom");
}
RFC_RC ThrowingIntHandler(RFC_CONNECTION_HANDLE connection, RFC_FUNCTION_HANDLE handle,
                          RFC_ERROR_INFO* info) {
  Observe(connection, handle, info, {});
  throw 42;
}

TEST(Dispatch, EveryReturnCodeAndEscapingExceptionBecomesItsOutcome) {
  const struct {
    std::u16string name;
    RFC_SERVER_FUNCTION handler;
    CallOutcome outcome;
  } cases[] = {
      {u"Z_EXC", ExceptionHandler, CallOutcome::AbapException{"NOT_FOUND"}},
      {u"Z_EXC_FULL", FullKeyExceptionHandler, CallOutcome::AbapException{std::string(128, 'K')}},
      {u"Z_MSG", MessageHandler,
       kavo_proto::AbapMessage{"ZKAVO", "042", "E", {" one ", "", "three", ""}}},
      {u"Z_MSG_W", WarningMessageHandler, kavo_proto::AbapMessage{"", "", "W", {"", "", "", ""}}},
      {u"Z_EXT", ExternalFailureHandler, kavo_proto::MakeSystemMessage("ping failed: down")},
      {u"Z_BARE", BareFailureHandler, kavo_proto::MakeSystemMessage("the handler returned rc=15")},
      {u"Z_MINUS", MinusOneHandler, kavo_proto::MakeSystemMessage("the handler returned rc=-1")},
      {u"Z_THROW", ThrowingHandler, kavo_proto::MakeSystemMessage("DuckDB query failed: boom")},
      {u"Z_THROW_INT", ThrowingIntHandler,
       kavo_proto::MakeSystemMessage("the handler ended with an exception that carries no text")},
  };
  for (const auto& c : cases) {
    // Each case installs its own function name, so the cases do not clash. EV_X gives every
    // function one export.
    nwrfc_test::Install(c.name, {Param(u"EV_X", RFCTYPE_CHAR, RFC_EXPORT, 1)}, c.handler);
    EXPECT_EQ(Dispatch({nwrfc_test::Utf8(c.name), {}, {}}), c.outcome) << nwrfc_test::Utf8(c.name);
  }
}

TEST(Dispatch, AHandlerThatThrowsHasItsHandleReleased) {
  // IV_A is both declared and sent, so a failing read of it after the call shows the handle was
  // released, not that the field was missing.
  nwrfc_test::Install(u"Z_THROW_RELEASE", {Param(u"IV_A", RFCTYPE_CHAR, RFC_IMPORT, 1)},
                      ThrowingHandler);
  Dispatch({"Z_THROW_RELEASE", {{"IV_A", "a"}}, {}});
  ASSERT_NE(seen.handle, nullptr);
  EXPECT_EQ(ReadField(seen.handle, u"IV_A"), "<17>");
}

TEST(Dispatch, AFunctionThatIsNotInstalledGetsASystemMessageAndNoHandle) {
  // The name is trimmed and uppercased both for lookup and in the message. The result equals
  // MakeSystemMessage with this text, as the launch test below expects: class SR, number 023, type
  // E, with the text in V1.
  CallOutcome outcome = Dispatch({"  z_nowhere ", {}, {}});
  const kavo_proto::AbapMessage expected = {
      "SR", "023", "E", {"Z_NOWHERE is not installed on this server"}};
  ASSERT_NE(outcome.If<kavo_proto::AbapMessage>(), nullptr);
  EXPECT_EQ(*outcome.If<kavo_proto::AbapMessage>(), expected);
}

TEST(Dispatch, TheTraceShowsEveryCallWithItsCallerSuppliedPartsEscaped) {
  nwrfc_test::ScopedEnv trace("SAPRFC_TRACE_ABI", "");
  testing::internal::CaptureStderr();
  // The function name is uppercased before tracing, but requested export names keep their case.
  // Both are escaped, and a line is written even though no function by that name is installed.
  Dispatch({"z_un\nknown", {}, {"EV_\"A\"", "B\\"}});
  Dispatch({"Z_PLAIN", {}, {}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ABI DISPATCH: Z_UN\\nKNOWN requested=[\"EV_\\\"A\\\"\", \"B\\\\\"]\n"
            "ABI DISPATCH: Z_PLAIN requested=[]\n");
}

TEST(Dispatch, TheTraceIsOffWithoutTheVariable) {
  // A null value unsets the variable for the lifetime of this scope.
  nwrfc_test::ScopedEnv trace("SAPRFC_TRACE_ABI", nullptr);
  testing::internal::CaptureStderr();
  Dispatch({"Z_QUIET", {}, {}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A handler that runs a whole second dispatch on another thread and waits for it: this only
// finishes when no engine lock is held while a handler runs.
RFC_RC InnerHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE handle, RFC_ERROR_INFO*) {
  // Writes "inner:" followed by one * per byte of IV_A, so "abc" gives "inner:***".
  WriteField(handle, u"EV_R", u"inner:" + std::u16string(ReadField(handle, u"IV_A").size(), u'*'));
  return RFC_OK;
}
RFC_RC OuterHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE handle, RFC_ERROR_INFO*) {
  CallOutcome inner;
  // Installing and dispatching from another thread while this handler is still running would block
  // forever if dispatch held a lock during handlers. join waits for the inner call to finish.
  std::thread worker([&inner] {
    nwrfc_test::Install(
        u"Z_INNER",
        {Param(u"IV_A", RFCTYPE_CHAR, RFC_IMPORT, 3), Param(u"EV_R", RFCTYPE_CHAR, RFC_EXPORT, 9)},
        InnerHandler);
    inner = Dispatch({"Z_INNER", {{"IV_A", "abc"}}, {}});
  });
  worker.join();
  const auto* exports = inner.If<CallOutcome::Exports>();
  // Returning a failure gives an outer outcome that differs from the expected one, so the test
  // fails here instead of dereferencing null.
  if (exports == nullptr || exports->values.size() != 1) return RFC_EXTERNAL_FAILURE;
  const auto* text = exports->values[0].value.If<RfcValue::Text>();
  // Widens each UTF-8 byte to one unit, which is exact for the ASCII text "inner:***".
  WriteField(handle, u"EV_R", std::u16string(text->utf8.begin(), text->utf8.end()));
  return RFC_OK;
}

TEST(Dispatch, HandlersRunWithoutAnyEngineLockHeld) {
  nwrfc_test::Install(u"Z_OUTER", {Param(u"EV_R", RFCTYPE_CHAR, RFC_EXPORT, 9)}, OuterHandler);
  CallOutcome outcome = Dispatch({"Z_OUTER", {}, {}});
  const std::vector<CallOutcome::ExportValue> expected = {{"EV_R", RfcValue::Text{"inner:***"}}};
  ASSERT_NE(outcome.If<CallOutcome::Exports>(), nullptr);
  EXPECT_EQ(outcome.If<CallOutcome::Exports>()->values, expected);
}

RFC_RC CopyHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE handle, RFC_ERROR_INFO*) {
  std::string in = ReadField(handle, u"IV_A");
  // Widening byte by byte is exact because the values are ASCII digits and a colon.
  WriteField(handle, u"EV_A", std::u16string(in.begin(), in.end()));
  return RFC_OK;
}

TEST(Dispatch, ConcurrentCallsEachSeeOnlyTheirOwnValues) {
  nwrfc_test::Install(
      u"Z_COPY_CONCURRENT",
      {Param(u"IV_A", RFCTYPE_STRING, RFC_IMPORT), Param(u"EV_A", RFCTYPE_CHAR, RFC_EXPORT, 16)},
      CopyHandler);
  // 4 threads make 200 calls each, every call carrying a distinct value "t:i". Each thread counts
  // mismatches in its own slot, so the counters need no lock.
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kCalls; ++i) {
        std::string value = std::to_string(t) + ":" + std::to_string(i);
        CallOutcome outcome = Dispatch({"Z_COPY_CONCURRENT", {{"IV_A", value}}, {}});
        CallOutcome expected = CallOutcome::Exports{{{"EV_A", RfcValue::Text{value}}}};
        if (!(outcome == expected)) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(Dispatch, TheCallHandlerOfALaunchDispatchesLikeTheFreeFunction) {
  // NewCallHandler returns an object whose DispatchServerCall follows the same rules, down to the
  // same system message for a function that is not installed.
  std::shared_ptr<kavo_proto::CallHandler> handler = kavo_proto::NewCallHandler();
  CallOutcome outcome = handler->DispatchServerCall(
      nwrfc_test::ParseCall(nwrfc_test::CallMessage({"Z_ABSENT", {}, {}})));
  EXPECT_EQ(outcome,
            CallOutcome(kavo_proto::MakeSystemMessage("Z_ABSENT is not installed on this server")));
}

}  // namespace
