// The dispatch of a call whose handler fails in every way a handler can: any return code, an
// error-info record filled by the input (fields full to their last unit, without a terminator,
// with zero units inside, with unpaired surrogates), or an exception with or without a text.
// The outcome must be the one the return code calls for, with the record's texts read up to
// their first zero unit or their field's end.
//
// Input: four bytes of return code (little-endian), one byte of flags (bit 0 throw a
// std::exception with the rest as its text, bit 1 throw something else), then the units of the
// record's texts, in field order, as many as the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kavo-proto-nwrfc/dispatch.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"

namespace {

using namespace kavo_proto;

constexpr char kFunction[] = "Z_FUZZ_FAIL";

void Check(bool condition) {
  if (!condition) std::abort();
}

// What the handler of the current input does.
struct Failure {
  RFC_RC rc = RFC_OK;
  uint8_t flags = 0;
  std::string_view texts;
};
Failure g_failure;

// The record's text fields in order, and their sizes.
template <size_t N>
void Fill(SAP_UC (&field)[N], std::string_view& units) {
  const size_t count = std::min(N, units.size() / 2);
  std::memcpy(field, units.data(), count * 2);
  units.remove_prefix(count * 2);
}

void FillAll(RFC_ERROR_INFO& info, std::string_view units) {
  Fill(info.key, units);
  Fill(info.message, units);
  Fill(info.abapMsgClass, units);
  Fill(info.abapMsgType, units);
  Fill(info.abapMsgNumber, units);
  Fill(info.abapMsgV1, units);
  Fill(info.abapMsgV2, units);
  Fill(info.abapMsgV3, units);
  Fill(info.abapMsgV4, units);
}

RFC_RC Fail(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* info) {
  if ((g_failure.flags & 1) != 0) throw std::runtime_error(std::string(g_failure.texts));
  if ((g_failure.flags & 2) != 0) throw 42;
  FillAll(*info, g_failure.texts);
  return g_failure.rc;
}

template <size_t N>
std::string Text(const SAP_UC (&field)[N]) {
  return CaptureSapUcText(field, FixedFieldLength(field, N));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(u"Z_FUZZ_FAIL", nullptr);
    return RfcInstallServerFunction(nullptr, desc, Fail, nullptr) == RFC_OK;
  }();
  Check(installed);
  if (size < 5) return 0;
  int32_t rc = 0;
  std::memcpy(&rc, data, sizeof rc);
  g_failure = {static_cast<RFC_RC>(rc), data[4],
               std::string_view(reinterpret_cast<const char*>(data) + 5, size - 5)};

  InboundCall call;
  call.function_name = kFunction;
  const CallOutcome outcome = DispatchServerCall(call);

  if ((g_failure.flags & 3) != 0) {
    const auto* message = outcome.If<AbapMessage>();
    Check(message != nullptr && message->message_class == "SR" && message->variables.size() == 1);
    if ((g_failure.flags & 1) != 0) {
      const std::string what = std::string(g_failure.texts).c_str();  // what() ends at a zero
      Check(message->variables[0] ==
            (what.empty() ? "the handler ended with an exception that carries no text" : what));
    }
    return 0;
  }
  RFC_ERROR_INFO info{};
  FillAll(info, g_failure.texts);
  if (rc == RFC_OK) {
    Check(outcome.If<CallOutcome::Exports>() != nullptr);
  } else if (rc == RFC_ABAP_EXCEPTION) {
    const auto* exception = outcome.If<CallOutcome::AbapException>();
    Check(exception != nullptr && exception->key == Text(info.key));
  } else if (rc == RFC_ABAP_MESSAGE) {
    const auto* message = outcome.If<AbapMessage>();
    Check(message != nullptr);
    const std::string type = Text(info.abapMsgType);
    Check(message->message_class == Text(info.abapMsgClass));
    Check(message->type == (type.empty() ? "E" : type));
    Check(message->number == Text(info.abapMsgNumber));
    Check(message->variables.size() == 4 && message->variables[0] == Text(info.abapMsgV1) &&
          message->variables[3] == Text(info.abapMsgV4));
  } else {
    const auto* message = outcome.If<AbapMessage>();
    Check(message != nullptr && message->number == "023" && message->variables.size() == 1);
    const std::string text = Text(info.message);
    Check(message->variables[0] ==
          (text.empty() ? "the handler returned rc=" + std::to_string(rc) : text));
  }
  return 0;
}
