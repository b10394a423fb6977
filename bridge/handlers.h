// The handlers of the nine function modules, installed by InstallHandlers. Each runs on the
// RFC worker that received the call, reads its imports, does one operation on global_store and
// writes its exports; a failure goes to EV_ERROR (STFC_CONNECTION: to the error info, with
// RFC_EXTERNAL_FAILURE).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "store/store.h"

namespace kavo_nox {

RFC_RC HandleStfcConnection(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function,
                            RFC_ERROR_INFO* info);
RFC_RC HandleQuery(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info);
RFC_RC HandleOpen(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info);
RFC_RC HandleFetch(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info);
RFC_RC HandleClose(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info);
RFC_RC HandleIngest(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info);
RFC_RC HandleSnapshotMerge(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function,
                           RFC_ERROR_INFO* info);
RFC_RC HandleCdcPlan(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info);
RFC_RC HandleCdcApply(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info);

// The row cap of Z_DUCKDB_QUERY, read from KAVO_NOX_QUERY_MAX_ROWS on every call: 10000 when
// unset, empty or without a leading number (or out of range); below 1 means no cap.
int64_t MaxQueryRows();

// EV_COLUMNS: [{"name":..,"type":..},...].
std::string ColumnsToJson(const std::vector<ColumnDesc>& columns);

// The page size of Z_DUCKDB_FETCH from IV_PAGE_ROWS: 8192 when empty, unparsable or below 1.
int64_t PageRowsFromText(const std::string& text);

// Seconds after which a cursor that nobody fetches is closed, from KAVO_NOX_CURSOR_IDLE_SECONDS:
// 900 when unset, empty or without a leading number (or out of range); below 1 means never.
int64_t CursorIdleSeconds();

// Makes store close cursors idle for CursorIdleSeconds, as Z_DUCKDB_CLOSE would, each with one
// Warn line "idle cursor closed" (component "rfc", fields handle and idle_s).
void CloseIdleCursorsOf(Store& store);

// The ingest mode of IV_MODE: 2 for MERGE, 1 for UPSERT (any case), 0 for anything else.
int IngestModeFromText(const std::string& text);

}  // namespace kavo_nox
