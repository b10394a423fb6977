// Arbitrary bytes read as an incoming call's RFC_PRO message and dispatched: once under the name
// they carry, and once to an installed echo handler whose parameters cover every ABAP type, so the
// import decoding, the value accessors and the export collection all see the fuzzed values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavo-proto-nwrfc/dispatch.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-wire/rfc_pro.h"

namespace {

// Each input is dispatched once under its own name and once again under this one.
constexpr char kEchoName[] = "Z_FUZZ_ECHO";

// One parameter of the echo function: its name, ABAP type and direction.
struct Declared {
  const SAP_UC* name;
  RFCTYPE type;
  RFC_DIRECTION direction;
};

// The same table builds the descriptor and drives the reads in Echo, so every declared parameter
// is read. IV_ODD carries a type given only as a cast number. Exports and the changing parameter
// are read as well.
const Declared kParameters[] = {
    {u"IV_CHAR", RFCTYPE_CHAR, RFC_IMPORT},       {u"IV_NUM", RFCTYPE_NUM, RFC_IMPORT},
    {u"IV_DATE", RFCTYPE_DATE, RFC_IMPORT},       {u"IV_TIME", RFCTYPE_TIME, RFC_IMPORT},
    {u"IV_BCD", RFCTYPE_BCD, RFC_IMPORT},         {u"IV_FLOAT", RFCTYPE_FLOAT, RFC_IMPORT},
    {u"IV_INT1", RFCTYPE_INT1, RFC_IMPORT},       {u"IV_INT2", RFCTYPE_INT2, RFC_IMPORT},
    {u"IV_INT4", RFCTYPE_INT, RFC_IMPORT},        {u"IV_INT8", RFCTYPE_INT8, RFC_IMPORT},
    {u"IV_BYTE", RFCTYPE_BYTE, RFC_IMPORT},       {u"IV_STRING", RFCTYPE_STRING, RFC_IMPORT},
    {u"IV_XSTRING", RFCTYPE_XSTRING, RFC_IMPORT}, {u"IV_DF16", RFCTYPE_DECF16, RFC_IMPORT},
    {u"IV_DF34", RFCTYPE_DECF34, RFC_IMPORT},     {u"IV_STRUCT", RFCTYPE_STRUCTURE, RFC_IMPORT},
    {u"IV_TABLE", RFCTYPE_TABLE, RFC_TABLES},     {u"IV_ODD", static_cast<RFCTYPE>(11), RFC_IMPORT},
    {u"EV_TEXT", RFCTYPE_STRING, RFC_EXPORT},     {u"EV_BYTES", RFCTYPE_XSTRING, RFC_EXPORT},
    {u"CV_INT", RFCTYPE_INT, RFC_CHANGING},
};

// Reads every import in all three ways and echoes the texts and bytes into the exports.
RFC_RC Echo(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE handle, RFC_ERROR_INFO*) {
  std::u16string texts;
  std::string bytes;
  for (const Declared& parameter : kParameters) {
    uint32_t length = 0;
    // The length query must succeed for every declared parameter, even one the input never set;
    // failing it aborts, which makes it a finding.
    if (RfcGetStringLength(handle, parameter.name, &length, nullptr) != RFC_OK) std::abort();
    std::u16string text(4096, u'\0');
    uint32_t written = 0;
    // A getter that fails simply adds nothing. Only the length query above is required to succeed.
    if (RfcGetString(handle, parameter.name, text.data(), 4096, &written, nullptr) == RFC_OK) {
      texts.append(text.data(), written);
    }
    // The byte read reuses `written`, which the string read may have set. The byte read's own
    // success decides whether `written` is used.
    std::string raw(4096, '\0');
    if (RfcGetXString(handle, parameter.name, reinterpret_cast<SAP_RAW*>(raw.data()), 4096,
                      &written, nullptr) == RFC_OK) {
      bytes.append(raw.data(), written);
    }
  }
  // Setter return codes are ignored. The caller only checks that the outcome holds three export
  // values, matching EV_TEXT, EV_BYTES and CV_INT.
  RfcSetString(handle, u"EV_TEXT", texts.data(), static_cast<uint32_t>(texts.size()), nullptr);
  RfcSetXString(handle, u"EV_BYTES", reinterpret_cast<const SAP_RAW*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()), nullptr);
  return RFC_OK;
}

void InstallEcho() {
  RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(u"Z_FUZZ_ECHO", nullptr);
  for (const Declared& parameter : kParameters) {
    // Zero-initialised and copied at most one unit short of the array, so the name always stays
    // terminated.
    RFC_PARAMETER_DESC param{};
    std::u16string_view name(parameter.name);
    name.copy(param.name, std::size(param.name) - 1);
    param.type = parameter.type;
    param.direction = parameter.direction;
    // Every parameter gets the same length of 8, whatever its type.
    param.nucLength = 8;
    RfcAddParameter(desc, &param, nullptr);
  }
  // If installing fails, no input could reach Echo, so the harness stops at once.
  if (RfcInstallServerFunction(nullptr, desc, Echo, nullptr) != RFC_OK) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser installs the handler once per process, although the fuzzer calls this
  // function for every input.
  static const bool installed = (InstallEcho(), true);
  (void)installed;

  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto opened = kavo_proto::RfcProReader::Open(message);
  auto* reader = std::get_if<kavo_proto::RfcProReader>(&opened);
  // Bytes that do not open as an RFC_PRO message, or whose fields cannot be read, are skipped
  // without a finding.
  if (reader == nullptr) return 0;
  auto fields = kavo_proto::ReadRfcProFields(*reader);
  auto* list = std::get_if<std::vector<kavo_proto::RfcProField>>(&fields);
  if (list == nullptr) return 0;
  kavo_proto::InboundCall call = kavo_proto::ParseInboundCall(*list);

  // This outcome is discarded; the call only has to return. The same parsed imports then go to the
  // echo handler.
  kavo_proto::DispatchServerCall(call);
  call.function_name = kEchoName;
  kavo_proto::CallOutcome outcome = kavo_proto::DispatchServerCall(call);
  const auto* exports = outcome.If<kavo_proto::CallOutcome::Exports>();
  // A missing Exports outcome or any export count other than three aborts.
  if (exports == nullptr || exports->values.size() != 3) std::abort();
  return 0;
}
