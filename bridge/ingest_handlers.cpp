// Z_DUCKDB_INGEST and Z_DUCKDB_SNAPSHOT_MERGE: ABAP data written into DuckDB.
#include "bridge/handler_frame.h"
#include "bridge/handlers.h"
#include "bridge/rfc_glue.h"
#include "bridge/text_functions.h"

namespace kavo_nox {
namespace {

// The mode numbers handed to the store's ingest calls, as chosen by IngestModeFromText.
constexpr int kModeInsert = 0;
constexpr int kModeUpsert = 1;
constexpr int kModeMerge = 2;

// The module name, telemetry operation and error kind for RunHandler; neither spec empties an
// export on failure.
const HandlerSpec kIngest{"Z_DUCKDB_INGEST", "ingest", "ingest_error"};
const HandlerSpec kSnapshotMerge{"Z_DUCKDB_SNAPSHOT_MERGE", "snapshot_merge", "sql_error"};

// Casts the size to the signed type that LogField::FromInt takes.
int64_t Length(const std::string& text) { return static_cast<int64_t>(text.size()); }

}  // namespace

int IngestModeFromText(const std::string& text) {
  // Only whole words match after upper-casing: "merge" or "Merge" give 2, while "MERGE " with a
  // blank, an empty text or INSERT give 0.
  const std::string mode = ToUpperAscii(text);
  if (mode == "MERGE") return kModeMerge;
  if (mode == "UPSERT") return kModeUpsert;
  return kModeInsert;
}

RFC_RC HandleIngest(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  return RunHandler(kIngest, function, info, [&] {
    const std::string target = GetStringField(function, "IV_TARGET");
    const std::string mode = GetStringField(function, "IV_MODE");
    const std::string keys = GetStringField(function, "IV_KEYS");
    const std::string parquet_out = GetStringField(function, "IV_PARQUET_OUT");
    const std::string init_sql = GetStringField(function, "IV_INIT_SQL");
    const std::string ddl = GetStringField(function, "IV_DDL");
    const std::string data = GetStringField(function, "IV_DATA");
    const std::string xdata = GetXStringField(function, "IV_XDATA");
    const std::string op_col = GetStringField(function, "IV_OP_COL");
    // Only the lengths of the init SQL, DDL and binary payload are logged; IV_DATA and
    // IV_PARQUET_OUT do not appear in the request line.
    LogRequest(kIngest.module,
               {LogField("target", target, true), LogField("mode", mode, true),
                LogField("keys", keys, true), LogField("op_col", op_col, true),
                LogField::FromInt("init_len", Length(init_sql)),
                LogField::FromInt("ddl_len", Length(ddl)),
                LogField::FromInt("xdata_len", Length(xdata))});
    const int mode_number = IngestModeFromText(mode);
    const std::vector<std::string> key_list = SplitList(keys);
    // A non-empty IV_XDATA selects IngestPayload, and IV_DATA is then ignored. Only with an empty
    // IV_XDATA does the JSON text in IV_DATA go to IngestJson. IV_OP_COL reaches only the payload
    // path.
    const int64_t rows =
        xdata.empty()
            ? global_store->IngestJson(target, data, mode_number, key_list, parquet_out, init_sql,
                                       ddl)
            : global_store->IngestPayload(target, xdata, mode_number, key_list, parquet_out,
                                          init_sql, ddl, op_col);
    // Written only after the store call returns; if the call throws, RunHandler's failure path
    // fills EV_ERROR instead.
    SetStringField(function, "EV_ROWS_AFFECTED", DecimalText(rows));
    // EV_ERROR is cleared last, after every other export has been written.
    SetStringField(function, "EV_ERROR", "");
    LogSuccess(kIngest.module, {LogField::FromInt("rows_affected", rows)});
  });
}

RFC_RC HandleSnapshotMerge(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function,
                           RFC_ERROR_INFO* info) {
  return RunHandler(kSnapshotMerge, function, info, [&] {
    const std::string target = GetStringField(function, "IV_TARGET");
    const std::string staging = GetStringField(function, "IV_STAGING");
    const std::string keys = GetStringField(function, "IV_KEYS");
    LogRequest(kSnapshotMerge.module, {LogField("target", target, true),
                                       LogField("staging", staging, true),
                                       LogField("keys", keys, true)});
    // All three counts come back from one SnapshotMerge call and are written as decimal text.
    const MergeCounts counts = global_store->SnapshotMerge(target, staging, SplitList(keys));
    SetStringField(function, "EV_INS", DecimalText(counts.ins));
    SetStringField(function, "EV_UPD", DecimalText(counts.upd));
    SetStringField(function, "EV_DEL", DecimalText(counts.del));
    SetStringField(function, "EV_ERROR", "");
    LogSuccess(kSnapshotMerge.module,
               {LogField::FromInt("ins", counts.ins), LogField::FromInt("upd", counts.upd),
                LogField::FromInt("del", counts.del)});
  });
}

}  // namespace kavo_nox
