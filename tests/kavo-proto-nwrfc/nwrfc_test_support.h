// Small helpers shared by the function-interface tests: descriptions, installed handlers, the
// bytes of an incoming call, and reading SAP_UC fields.
#ifndef TESTS_KAVO_PROTO_NWRFC_NWRFC_TEST_SUPPORT_H_
#define TESTS_KAVO_PROTO_NWRFC_NWRFC_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"
#include "kavo-proto-wire/rfc_pro.h"

namespace nwrfc_test {

inline RFC_PARAMETER_DESC Param(std::u16string_view name, RFCTYPE type, RFC_DIRECTION direction,
                                uint32_t nuc_length = 0, uint32_t uc_length = 0) {
  RFC_PARAMETER_DESC desc{};
  for (size_t i = 0; i < name.size() && i < std::size(desc.name); ++i) desc.name[i] = name[i];
  desc.type = type;
  desc.direction = direction;
  desc.nucLength = nuc_length;
  desc.ucLength = uc_length;
  return desc;
}

// Creates a description with `params`, installs `handler` for it and returns the handle.
inline RFC_FUNCTION_DESC_HANDLE Install(const std::u16string& name,
                                        const std::vector<RFC_PARAMETER_DESC>& params,
                                        RFC_SERVER_FUNCTION handler) {
  RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(name.c_str(), nullptr);
  EXPECT_NE(desc, nullptr);
  for (const RFC_PARAMETER_DESC& param : params)
    EXPECT_EQ(RfcAddParameter(desc, &param, nullptr), RFC_OK);
  EXPECT_EQ(RfcInstallServerFunction(nullptr, desc, handler, nullptr), RFC_OK);
  return desc;
}

// The UTF-8 content of a fixed SAP_UC field (up to its first zero unit).
template <size_t N>
std::string Text(const SAP_UC (&field)[N]) {
  return kavo_proto::CaptureSapUcText(field, kavo_proto::FixedFieldLength(field, N));
}

inline std::string Utf8(std::u16string_view units) {
  return kavo_proto::CaptureSapUcText(units.data(), units.size());
}

// The bytes of an incoming call as a caller would send them: header, function name, imports as
// name and value fields, requested export names, end marker.
struct CallSpec {
  std::string function;
  std::vector<std::pair<std::string, std::string>> imports;
  std::vector<std::string> requested;
};

inline std::string CallMessage(const CallSpec& spec) {
  kavo_proto::RfcProWriter writer;
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagFunctionName, spec.function);
  for (const auto& [name, value] : spec.imports) {
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterName, name);
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterValue, value);
  }
  for (const std::string& name : spec.requested) {
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagRequestedExport, name);
  }
  auto finished = kavo_proto::FinishRfcProMessage(std::move(writer));
  return std::get<std::string>(finished);
}

// Reads a message as the serve loop does: open, read every field, build the call.
inline kavo_proto::InboundCall ParseCall(std::string_view message) {
  auto opened = kavo_proto::RfcProReader::Open(message);
  auto& reader = std::get<kavo_proto::RfcProReader>(opened);
  auto fields = kavo_proto::ReadRfcProFields(reader);
  return kavo_proto::ParseInboundCall(std::get<std::vector<kavo_proto::RfcProField>>(fields));
}

// Sets (or, with value null, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

}  // namespace nwrfc_test

#endif  // TESTS_KAVO_PROTO_NWRFC_NWRFC_TEST_SUPPORT_H_
