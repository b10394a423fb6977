// Z_DUCKDB_CDC_PLAN and Z_DUCKDB_CDC_APPLY: change data capture from an SAP HANA source.
#include "bridge/handler_frame.h"
#include "bridge/handlers.h"
#include "bridge/rfc_glue.h"
#include "bridge/text_functions.h"
#include "store/cdc_dialect.h"
#include "store/json.h"
#include "store/sql.h"

namespace kavo_nox {
namespace {

// The mode used when neither IV_MODE nor the stored registration names one; the platform below
// falls back the same way.
constexpr char kDefaultMode[] = "DELETE_ONLY";
constexpr char kDefaultPlatform[] = "HANA";
// Compared with the mode after upper-casing, so "full_iud" matches too; any other mode text sets
// full_iud to 0.
constexpr char kFullIudMode[] = "FULL_IUD";
// Handed to the dialect as the request's column_length for every plan.
constexpr int32_t kLogColumnLength = 255;

// The fourth value names EV_PLAN as the field RunHandler empties before it writes EV_ERROR on a
// failure. The apply spec has no such field.
const HandlerSpec kCdcPlan{"Z_DUCKDB_CDC_PLAN", "cdc_plan", "cdc_error", "EV_PLAN"};
const HandlerSpec kCdcApply{"Z_DUCKDB_CDC_APPLY", "cdc_apply", "cdc_error"};

// Returns a reference to one of its arguments. The callers copy it into a std::string before the
// temporaries built in the same expression (such as one made from kDefaultMode) are destroyed.
const std::string& FirstNonEmpty(const std::string& first, const std::string& second) {
  return first.empty() ? second : first;
}

// The target table's column names, upper-cased, for a plan that logs every column. The name is
// checked like every table name a caller gives, so it cannot carry a second statement.
std::vector<std::string> TargetColumns(const std::string& target) {
  // The name is checked first because it is pasted into the SQL unquoted.
  CheckTableName(target);
  // LIMIT 0 yields the column descriptions without reading any rows.
  const QueryResultSet result = global_store->Query("SELECT * FROM " + target + " LIMIT 0", 0);
  std::vector<std::string> columns;
  columns.reserve(result.columns.size());
  for (const ColumnDesc& column : result.columns) columns.push_back(ToUpperAscii(column.name));
  return columns;
}

// Builds the plan object by concatenation: text fields go through JsonQuote, lists through
// JsonStringArray, and the position is written as a bare number. Only read_sql has every "%POS%"
// replaced by that number, so position 42 turns "... > %POS%" into "... > 42". prune_sql is passed
// on unchanged.
std::string PlanJson(const CdcPlan& plan, int64_t position) {
  const std::string position_text = DecimalText(position);
  std::string json = "{\"log_table\":" + JsonQuote(plan.log_table);
  json += ",\"seq_name\":" + JsonQuote(plan.seq_name);
  json += ",\"op_col\":" + JsonQuote(plan.op_col);
  json += ",\"seq_col\":" + JsonQuote(plan.seq_col);
  json += ",\"position\":" + position_text;
  json += ",\"key_cols\":" + JsonStringArray(plan.key_cols);
  json += ",\"provision_ddl\":" + JsonStringArray(plan.provision_ddl);
  json += ",\"teardown_ddl\":" + JsonStringArray(plan.teardown_ddl);
  json += ",\"read_sql\":" + JsonQuote(ReplaceAll(plan.read_sql, "%POS%", position_text));
  json += ",\"read_from\":" + JsonQuote(plan.read_from);
  json += ",\"prune_sql\":" + JsonQuote(plan.prune_sql);
  json += "}";
  return json;
}

}  // namespace

RFC_RC HandleCdcPlan(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  return RunHandler(kCdcPlan, function, info, [&] {
    const std::string target = GetStringField(function, "IV_TARGET");
    const std::string source_import = GetStringField(function, "IV_SOURCE");
    const std::string keys_import = GetStringField(function, "IV_KEYS");
    const std::string mode_import = GetStringField(function, "IV_MODE");
    const std::string platform_import = GetStringField(function, "IV_PLATFORM");
    const std::string action_import = GetStringField(function, "IV_ACTION");
    // An empty IV_ACTION means PROVISION, and any other action is upper-cased, so "seed" is
    // handled as SEED.
    const std::string action =
        action_import.empty() ? std::string("PROVISION") : ToUpperAscii(action_import);
    LogRequest(kCdcPlan.module, {LogField("target", target, true), LogField("action", action, true)});

    // SEED only records the status and returns an empty plan. It runs before the registration
    // lookup, so it needs no source or keys.
    if (action == "SEED") {
      global_store->SetCdcStatus(target, "SEEDED");
      SetStringField(function, "EV_PLAN", "");
      SetStringField(function, "EV_ERROR", "");
      return;
    }

    // A non-empty import wins over the stored registration, and mode and platform then fall back
    // to the defaults. For example, an empty IV_MODE with a stored mode of "full_iud" gives
    // "full_iud", which counts as FULL_IUD below.
    const CdcRegistration registration = global_store->GetCdc(target);
    const std::string source = FirstNonEmpty(source_import, registration.source);
    const std::string keys = FirstNonEmpty(keys_import, registration.keys);
    const std::string mode =
        FirstNonEmpty(mode_import, FirstNonEmpty(registration.mode, kDefaultMode));
    const std::string platform =
        FirstNonEmpty(platform_import, FirstNonEmpty(registration.platform, kDefaultPlatform));
    // The exception reaches the caller as EV_ERROR through RunHandler.
    if (source.empty() || keys.empty()) {
      throw std::runtime_error("CDC: source and keys required to plan " + target);
    }

    CdcPlanRequest request;
    request.source_table = source;
    request.key_columns = SplitList(keys);
    request.full_iud = ToUpperAscii(mode) == kFullIudMode ? 1 : 0;
    request.column_length = kLogColumnLength;
    // The target table is queried only in FULL_IUD mode, so only then must it already exist.
    if (request.full_iud) request.columns = TargetColumns(target);
    // The platform text selects the dialect that writes the DDL and the SQL.
    const CdcPlan plan = MakeCdcDialect(platform)->Plan(request);

    // Only PROVISION stores a registration, and DISABLE only changes the status. Any other action
    // leaves the store untouched, but every action except SEED still returns the plan.
    if (action == "PROVISION") {
      global_store->RegisterCdc(target, source, keys, platform, mode, plan.log_table);
    } else if (action == "DISABLE") {
      global_store->SetCdcStatus(target, "DISABLED");
    }
    // The position is read after the register or status step, so it reflects whatever that step
    // left in the store.
    const int64_t position = global_store->GetCdc(target).position;
    SetStringField(function, "EV_PLAN", PlanJson(plan, position));
    SetStringField(function, "EV_ERROR", "");
  });
}

// Applies the staged rows to the target by the given keys. The counts come back as decimal texts,
// the stored position goes back as EV_PRUNE, and applied is returned as the ABAP flag "X" or
// empty.
RFC_RC HandleCdcApply(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  return RunHandler(kCdcApply, function, info, [&] {
    const std::string target = GetStringField(function, "IV_TARGET");
    const std::string staging = GetStringField(function, "IV_STAGING");
    const std::string keys = GetStringField(function, "IV_KEYS");
    LogRequest(kCdcApply.module, {LogField("target", target, true),
                                  LogField("staging", staging, true),
                                  LogField("keys", keys, true)});
    const CdcApplyResult result = global_store->CdcApply(target, staging, SplitList(keys));
    SetStringField(function, "EV_INS", DecimalText(result.ins));
    SetStringField(function, "EV_UPD", DecimalText(result.upd));
    SetStringField(function, "EV_DEL", DecimalText(result.del));
    SetStringField(function, "EV_PRUNE", DecimalText(result.position));
    SetStringField(function, "EV_APPLIED", result.applied ? "X" : "");
    SetStringField(function, "EV_ERROR", "");
    LogSuccess(kCdcApply.module,
               {LogField::FromInt("ins", result.ins), LogField::FromInt("upd", result.upd),
                LogField::FromInt("del", result.del), LogField::FromInt("prune", result.position)});
  });
}

}  // namespace kavo_nox
