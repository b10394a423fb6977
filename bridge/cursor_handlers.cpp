// Z_DUCKDB_OPEN, Z_DUCKDB_FETCH and Z_DUCKDB_CLOSE: server-side cursors read page by page.
#include <chrono>
#include <cstdlib>

#include "bridge/handler_frame.h"
#include "bridge/handlers.h"
#include "bridge/rfc_glue.h"
#include "bridge/text_functions.h"

namespace kavo_nox {
namespace {

// The page size used when IV_PAGE_ROWS is empty, cannot be parsed, or is below 1.
constexpr int64_t kDefaultPageRows = 8192;
// 15 × 60 = 900 seconds.
constexpr int64_t kDefaultCursorIdleSeconds = 15 * 60;

// Opening reports its failures as sql_error, while fetch and close use cursor_error. None of the
// three specs names an export to empty on failure.
const HandlerSpec kOpen{"Z_DUCKDB_OPEN", "cursor_open", "sql_error"};
const HandlerSpec kFetch{"Z_DUCKDB_FETCH", "cursor_fetch", "cursor_error"};
const HandlerSpec kClose{"Z_DUCKDB_CLOSE", "cursor_close", "cursor_error"};

}  // namespace

// "" gives 8192 and "500" gives 500. "0", "-3", or a text ParseLeadingInt64 rejects (read as 0)
// all give 8192.
int64_t PageRowsFromText(const std::string& text) {
  if (text.empty()) return kDefaultPageRows;
  const int64_t rows = ParseLeadingInt64(text).value_or(0);
  return rows < 1 ? kDefaultPageRows : rows;
}

// Unset, empty, or unparsable values give 900. Zero and negative values are returned as they are,
// and CloseIdleCursorsOf treats them as never closing.
int64_t CursorIdleSeconds() {
  const char* value = std::getenv("KAVO_NOX_CURSOR_IDLE_SECONDS");
  if (value == nullptr || *value == '\0') return kDefaultCursorIdleSeconds;
  return ParseLeadingInt64(value).value_or(kDefaultCursorIdleSeconds);
}

void CloseIdleCursorsOf(Store& store) {
  // An ABAP program that ends without Z_DUCKDB_CLOSE leaves its cursor behind, and with it an
  // open transaction that every other session sees (a primary key deleted since cannot be
  // inserted again) and a place among the open cursors.
  const int64_t seconds = CursorIdleSeconds();
  // A setting below one second turns idle closing off.
  if (seconds < 1) return;
  // The store decides which cursors are idle and closes them. The callback logs each closed handle
  // with its idle time truncated to whole seconds by duration_cast, so 905 500 ms is logged as
  // 905.
  store.CloseIdleCursors(
      std::chrono::seconds(seconds), [](const std::string& handle, std::chrono::milliseconds idle) {
        Logger::Instance().Log(
            LogLevel::Warn, "rfc", "idle cursor closed",
            {LogField("handle", handle, true),
             LogField::FromInt(
                 "idle_s", static_cast<int64_t>(
                               std::chrono::duration_cast<std::chrono::seconds>(idle).count()))});
      });
}

// The SQL is logged through SqlLogField, so a text naming a credential appears only as its length.
RFC_RC HandleOpen(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  return RunHandler(kOpen, function, info, [&] {
    const std::string sql = GetStringField(function, "IV_SQL");
    LogRequest(kOpen.module, {SqlLogField(sql)});
    const CursorOpenResult cursor = global_store->OpenCursor(sql);
    SetStringField(function, "EV_HANDLE", cursor.handle);
    SetStringField(function, "EV_COLUMNS", ColumnsToJson(cursor.columns));
    SetStringField(function, "EV_ERROR", "");
    LogSuccess(kOpen.module,
               {LogField("handle", cursor.handle, true),
                LogField::FromInt("cols", static_cast<int64_t>(cursor.columns.size()))});
  });
}

// Fetch writes no Info request line, only the Debug success line. A failure for an unknown handle
// comes back through RunHandler as EV_ERROR.
RFC_RC HandleFetch(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  return RunHandler(kFetch, function, info, [&] {
    const std::string handle = GetStringField(function, "IV_HANDLE");
    const std::string page_rows = GetStringField(function, "IV_PAGE_ROWS");
    const CursorPage page = global_store->Fetch(handle, PageRowsFromText(page_rows));
    SetXStringField(function, "EV_XDATA", page.xdata);
    SetStringField(function, "EV_FETCHED", DecimalText(page.fetched));
    SetStringField(function, "EV_DONE", page.done ? "X" : "");
    SetStringField(function, "EV_ERROR", "");
    LogSuccess(kFetch.module,
               {LogField("handle", handle, true), LogField::FromInt("fetched", page.fetched),
                LogField::FromInt("bytes", static_cast<int64_t>(page.xdata.size())),
                LogField("done", page.done ? "true" : "false", false)});
  });
}

// Like fetch, close logs no request line, and the store decides what an unknown handle does.
RFC_RC HandleClose(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  return RunHandler(kClose, function, info, [&] {
    const std::string handle = GetStringField(function, "IV_HANDLE");
    global_store->CloseCursor(handle);
    SetStringField(function, "EV_ERROR", "");
    LogSuccess(kClose.module, {LogField("handle", handle, true)});
  });
}

}  // namespace kavo_nox
