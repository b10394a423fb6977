// STFC_CONNECTION and Z_DUCKDB_QUERY.
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "bridge/handler_frame.h"
#include "bridge/handlers.h"
#include "bridge/op_scope.h"
#include "bridge/rfc_glue.h"
#include "bridge/text_functions.h"
#include "store/json.h"

namespace kavo_nox {
namespace {

// Used when KAVO_NOX_QUERY_MAX_ROWS is unset, empty or not parsed.
constexpr int64_t kDefaultMaxQueryRows = 10000;
// The length with which REQUTEXT is read.
constexpr uint32_t kRequestTextLength = 255;
constexpr char kPongPrefix[] = "PONG from kavo-nox: ";

const HandlerSpec kQuery{"Z_DUCKDB_QUERY", "query", "sql_error"};

}  // namespace

// The ping handler runs outside RunHandler and never touches the store. A failure goes to the
// error info with RFC_EXTERNAL_FAILURE, not to EV_ERROR.
RFC_RC HandleStfcConnection(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function,
                            RFC_ERROR_INFO* info) {
  OpScope scope("ping");
  try {
    const std::string request = GetCharsField(function, "REQUTEXT", kRequestTextLength);
    SetCharsField(function, "ECHOTEXT", request);
    SetCharsField(function, "RESPTEXT", kPongPrefix + request);
    // The request is logged only after both exports have been written.
    LogRequest("STFC_CONNECTION", {LogField("req", request, true)});
    return RFC_OK;
  } catch (...) {
    // Nothing may leave the handler, not even an exhausted memory while reporting.
    std::string message;
    // If even the message cannot be built, it stays empty and the report carries on.
    try {
      message = CurrentExceptionMessage();
    } catch (...) {
    }
    scope.Fail("rfc_error");
    try {
      Logger::Instance().Log(LogLevel::Error, "rfc", "STFC_CONNECTION failed",
                             {ErrorLogField(message)});
    } catch (...) {
    }
    try {
      // If building the prefixed text throws, the error info gets an empty message instead, since
      // FillErrorInfo itself never throws.
      FillErrorInfo(info, RFC_EXTERNAL_FAILURE, "ping failed: " + message);
    } catch (...) {
      FillErrorInfo(info, RFC_EXTERNAL_FAILURE, std::string());
    }
    return RFC_EXTERNAL_FAILURE;
  }
}

RFC_RC HandleQuery(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  return RunHandler(kQuery, function, info, [&] {
    const std::string sql = GetStringField(function, "IV_SQL");
    LogRequest(kQuery.module, {SqlLogField(sql)});
    QueryResultSet result = global_store->Query(sql, MaxQueryRows());
    // Counted before the rows are moved into EV_ROWS, after which result.rows can no longer be
    // relied on.
    const auto shipped = static_cast<int64_t>(result.rows.size());
    SetStringField(function, "EV_COLUMNS", ColumnsToJson(result.columns));
    SetJsonArrayField(function, "EV_ROWS", std::move(result.rows), result.non_ascii_rows);
    // EV_ROW_COUNT carries the store's total, which can exceed the shipped rows when the cap cut
    // the result; the log line shows both.
    SetStringField(function, "EV_ROW_COUNT", DecimalText(result.total));
    SetStringField(function, "EV_ERROR", "");
    LogSuccess(kQuery.module,
               {LogField::FromInt("total", result.total), LogField::FromInt("shipped", shipped),
                LogField("truncated", result.truncated ? "true" : "false", false)});
  });
}

int64_t MaxQueryRows() {
  const char* value = std::getenv("KAVO_NOX_QUERY_MAX_ROWS");
  if (value == nullptr || *value == '\0') return kDefaultMaxQueryRows;
  // The parsed value is returned unclamped, so 0 or a negative number reaches Query unchanged.
  return ParseLeadingInt64(value).value_or(kDefaultMaxQueryRows);
}

std::string ColumnsToJson(const std::vector<ColumnDesc>& columns) {
  // No columns give "[]"; one column id of type INTEGER gives [{"name":"id","type":"INTEGER"}].
  std::string json = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) json += ',';
    json += "{\"name\":" + JsonQuote(columns[i].name) + ",\"type\":" + JsonQuote(columns[i].type) +
            "}";
  }
  json += ']';
  return json;
}

}  // namespace kavo_nox
