// Calls of the nine function modules made up as an ABAP caller sends them, dispatched in
// process through the engine to the installed handlers, with the answer decoded.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/function_catalogue.h"
#include "bridge/logger.h"
#include "kavo-proto-nwrfc/dispatch.h"
#include "kavo-proto-wire/abap_value.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "store/store.h"

namespace kavo_nox::testing_support {

// What came back: the exports by name (STRING without its wire terminator, CHAR as UTF-8,
// XSTRING as bytes), or the system message's text.
struct Answer {
  std::map<std::string, std::string> exports;
  std::vector<std::string> export_order;  // names as the answer lists them
  bool failed = false;
  std::string message;  // the first variable of the ABAP message when failed

  const std::string& operator[](const std::string& name) const {
    static const std::string missing = "<missing>";
    auto it = exports.find(name);
    return it == exports.end() ? missing : it->second;
  }
};

inline Answer Call(const std::string& function,
                   const std::vector<std::pair<std::string, std::string>>& imports) {
  kavo_proto::RfcProWriter writer;
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagFunctionName, function);
  for (const auto& [name, value] : imports) {
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterName, name);
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterValue, value);
  }
  auto message = std::get<std::string>(kavo_proto::FinishRfcProMessage(std::move(writer)));
  auto opened = kavo_proto::RfcProReader::Open(message);
  auto& reader = std::get<kavo_proto::RfcProReader>(opened);
  auto fields = std::get<std::vector<kavo_proto::RfcProField>>(kavo_proto::ReadRfcProFields(reader));
  const kavo_proto::CallOutcome outcome =
      kavo_proto::DispatchServerCall(kavo_proto::ParseInboundCall(fields));

  Answer answer;
  if (const auto* failure = outcome.If<kavo_proto::AbapMessage>()) {
    answer.failed = true;
    if (!failure->variables.empty()) answer.message = failure->variables.front();
    return answer;
  }
  const auto* exports = outcome.If<kavo_proto::CallOutcome::Exports>();
  EXPECT_NE(exports, nullptr) << "unexpected ABAP exception";
  if (exports == nullptr) return answer;
  for (const auto& [name, value] : exports->values) {
    std::string text;
    if (const auto* bytes = std::get_if<kavo_proto::RfcValue::Bytes>(&value.content)) {
      text = bytes->data;
    } else if (const auto* chars = std::get_if<kavo_proto::RfcValue::Text>(&value.content)) {
      text = chars->utf8;
    } else if (value.If<kavo_proto::RfcValue::ArrayText>() != nullptr) {
      kavo_proto::ExportWireBytes(value, &text);  // the joined text as it goes on the wire
    }
    answer.export_order.push_back(name);
    answer.exports[name] = std::move(text);
  }
  return answer;
}

// A STRING export as the caller reads it: the wire value without its one zero byte.
inline std::string StringValue(const std::string& wire) {
  return !wire.empty() && wire.back() == '\0' ? wire.substr(0, wire.size() - 1) : wire;
}

// A fresh in-memory store with the nine modules installed, for each test.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KAVO_NOX_QUERY_MAX_ROWS");
    InstallHandlers("", "");
  }
  void TearDown() override { ShutdownStore(); }

  // Runs SQL for its effect (fails the test on error).
  static void Sql(const std::string& sql) { global_store->Query(sql, 0); }
  static std::string Scalar(const std::string& sql) {
    const QueryResultSet result = global_store->Query(sql, 0);
    return result.rows.empty() ? std::string() : result.rows.front();
  }

  // String exports decoded.
  static Answer CallStrings(const std::string& function,
                            const std::vector<std::pair<std::string, std::string>>& imports) {
    Answer answer = Call(function, imports);
    for (auto& [name, value] : answer.exports) value = StringValue(value);
    return answer;
  }
};

}  // namespace kavo_nox::testing_support
