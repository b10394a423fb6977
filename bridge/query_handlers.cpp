// STFC_CONNECTION and Z_DUCKDB_QUERY.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/handler_frame.h"
#include "bridge/handlers.h"
#include "bridge/op_scope.h"
#include "bridge/rfc_glue.h"
#include "bridge/text_functions.h"
#include "store/json.h"

namespace kavo_nox {
namespace {

constexpr int64_t kDefaultMaxQueryRows = 10000;
constexpr uint32_t kRequestTextLength = 255;
constexpr char kPongPrefix[] = "PONG from kavo-nox: ";

const HandlerSpec kQuery{"Z_DUCKDB_QUERY", "query", "sql_error"};

constexpr char kRowsField[] = "EV_ROWS";
// Joined row text converted per call of RfcUTF8ToSAPUC: small enough to stay in the cache.
constexpr size_t kRowsPieceBytes = 64 * 1024;

// EV_ROWS: "[", the row texts joined by ",", "]". Exactly what SetStringField of the joined text
// stores and throws, without ever holding the joined text (for a large answer about 100 MB): the
// text goes into SAP_UC units a cache-sized piece at a time. A piece ends at the end of a row, next
// to an ASCII separator, where no UTF-8 sequence can reach across, so the pieces convert to the
// same units as the whole.
void SetRowsField(RFC_FUNCTION_HANDLE function, const std::vector<std::string>& rows) {
  const SapUcText field = Utf8ToSapUc(kRowsField);
  size_t bytes = 2 + (rows.empty() ? 0 : rows.size() - 1);
  for (const std::string& row : rows) bytes += row.size();
  // n bytes never give more than n units; not zero-filled, as every unit read is written.
  std::unique_ptr<SAP_UC[]> units(new SAP_UC[bytes + 1]);
  size_t length = 0;
  const auto convert = [&](std::string_view text) {
    uint32_t room = static_cast<uint32_t>(
        std::min<size_t>(bytes + 1 - length, std::numeric_limits<uint32_t>::max()));
    uint32_t converted = 0;
    RFC_ERROR_INFO info{};
    if (RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>(text.data()),
                       static_cast<uint32_t>(text.size()), units.get() + length, &room, &converted,
                       &info) != RFC_OK) {
      ThrowRfcError("RfcUTF8ToSAPUC", info);
    }
    length += converted;
  };
  std::string piece = "[";
  piece.reserve(2 * kRowsPieceBytes);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) piece += ',';
    if (rows[i].size() >= kRowsPieceBytes) {  // a large row is converted where it is
      convert(piece);
      piece.clear();
      convert(rows[i]);
      continue;
    }
    piece += rows[i];
    if (piece.size() >= kRowsPieceBytes) {
      convert(piece);
      piece.clear();
    }
  }
  piece += ']';
  convert(piece);
  RFC_ERROR_INFO info{};
  if (RfcSetString(function, field.data(), units.get(), static_cast<uint32_t>(length), &info) !=
      RFC_OK) {
    ThrowRfcError(std::string("RfcSetString(") + kRowsField + ")", info);
  }
}

}  // namespace

RFC_RC HandleStfcConnection(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function,
                            RFC_ERROR_INFO* info) {
  OpScope scope("ping");
  try {
    const std::string request = GetCharsField(function, "REQUTEXT", kRequestTextLength);
    SetCharsField(function, "ECHOTEXT", request);
    SetCharsField(function, "RESPTEXT", kPongPrefix + request);
    LogRequest("STFC_CONNECTION", {LogField("req", request, true)});
    return RFC_OK;
  } catch (...) {
    // Nothing may leave the handler, not even an exhausted memory while reporting.
    std::string message;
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
    const QueryResultSet result = global_store->Query(sql, MaxQueryRows());
    SetStringField(function, "EV_COLUMNS", ColumnsToJson(result.columns));
    SetRowsField(function, result.rows);
    SetStringField(function, "EV_ROW_COUNT", DecimalText(result.total));
    SetStringField(function, "EV_ERROR", "");
    LogSuccess(kQuery.module,
               {LogField::FromInt("total", result.total),
                LogField::FromInt("shipped", static_cast<int64_t>(result.rows.size())),
                LogField("truncated", result.truncated ? "true" : "false", false)});
  });
}

int64_t MaxQueryRows() {
  const char* value = std::getenv("KAVO_NOX_QUERY_MAX_ROWS");
  if (value == nullptr || *value == '\0') return kDefaultMaxQueryRows;
  return ParseLeadingInt64(value).value_or(kDefaultMaxQueryRows);
}

std::string ColumnsToJson(const std::vector<ColumnDesc>& columns) {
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
