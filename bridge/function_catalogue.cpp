/*
 * Describes the nine RFC function modules to the NW RFC engine and installs their handlers. Each
 * describer keeps its handle in its own function-local static and has BuildDescription create it
 * on the first call, adding one record per Parameter entry through AddParameter. InstallHandlers
 * creates the process-wide store before it installs any handler, since every handler uses
 * global_store. It then hands the store to CloseIdleCursorsOf and walks a table that pairs each
 * module name with its describer and its handler. The first refusal throws, and the modules after
 * it stay uninstalled.
 */
#include "bridge/function_catalogue.h"

#include <memory>

#include "bridge/handlers.h"
#include "bridge/logger.h"
#include "bridge/rfc_glue.h"
#include "store/store.h"

namespace kavo_nox {
namespace {

// 255 characters of two-byte SAP_UC units take 255 × 2 = 510 bytes, which is passed as ucLength.
constexpr uint32_t kRequestTextChars = 255;
constexpr uint32_t kRequestTextBytes = 510;
// The capacity of the parameter name field in SAP_UC units, worked out at compile time. It is the
// bound given to CopySapUcBounded.
constexpr size_t kParameterNameUnits = sizeof(RFC_PARAMETER_DESC::name) / sizeof(SAP_UC);

// The modules as they are listed in the "handlers installed" log line.
constexpr char kInstalledList[] =
    "STFC_CONNECTION,Z_DUCKDB_QUERY,Z_DUCKDB_INGEST,Z_DUCKDB_SNAPSHOT_MERGE,Z_DUCKDB_CDC_PLAN,"
    "Z_DUCKDB_CDC_APPLY,Z_DUCKDB_OPEN,Z_DUCKDB_FETCH,Z_DUCKDB_CLOSE";

// One parameter record to add. The two lengths are nonzero only for the CHAR parameters of
// STFC_CONNECTION; STRING and XSTRING parameters pass 0.
struct Parameter {
  const char* name;
  RFCTYPE type;
  RFC_DIRECTION direction;
  uint32_t nuc_length;
  uint32_t uc_length;
};

// Imports and exports are STRING unless a type is given, as for IV_XDATA and EV_XDATA.
constexpr Parameter Import(const char* name, RFCTYPE type = RFCTYPE_STRING) {
  return {name, type, RFC_IMPORT, 0, 0};
}
constexpr Parameter Export(const char* name, RFCTYPE type = RFCTYPE_STRING) {
  return {name, type, RFC_EXPORT, 0, 0};
}

void AddParameter(RFC_FUNCTION_DESC_HANDLE description, const Parameter& parameter) {
  // Zero-initialised, so every field not set below is 0.
  RFC_PARAMETER_DESC record{};
  const SapUcText name = Utf8ToSapUc(parameter.name);
  CopySapUcBounded(record.name, name.data(), kParameterNameUnits);
  record.type = parameter.type;
  record.direction = parameter.direction;
  record.nucLength = parameter.nuc_length;
  record.ucLength = parameter.uc_length;
  // Every import is optional, every export is not.
  record.optional = parameter.direction == RFC_IMPORT ? 1 : 0;
  RFC_ERROR_INFO info{};
  // The exception names the parameter the engine refused.
  if (RfcAddParameter(description, &record, &info) != RFC_OK) {
    ThrowRfcError(std::string("RfcAddParameter(") + parameter.name + ")", info);
  }
}

// Creates the description once and keeps it for the life of the process. The handle is kept
// before the parameters are added, so a builder that failed half-way returns the partly filled
// description when asked again.
RFC_FUNCTION_DESC_HANDLE BuildDescription(RFC_FUNCTION_DESC_HANDLE& slot, const char* module,
                                          std::initializer_list<Parameter> parameters) {
  // A cached handle is returned even if an earlier build stopped part-way.
  if (slot != nullptr) return slot;
  RFC_ERROR_INFO info{};
  // The converted name is a temporary that lives until the end of this statement, so its data
  // pointer is valid for the whole call.
  slot = RfcCreateFunctionDesc(Utf8ToSapUc(module).data(), &info);
  if (slot == nullptr) ThrowRfcError(std::string("RfcCreateFunctionDesc(") + module + ")", info);
  for (const Parameter& parameter : parameters) AddParameter(slot, parameter);
  return slot;
}

}  // namespace

RFC_FUNCTION_DESC_HANDLE StfcConnectionFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  // Uses CHAR parameters of fixed length, where every other module uses STRING.
  return BuildDescription(
      handle, "STFC_CONNECTION",
      {{"REQUTEXT", RFCTYPE_CHAR, RFC_IMPORT, kRequestTextChars, kRequestTextBytes},
       {"ECHOTEXT", RFCTYPE_CHAR, RFC_EXPORT, kRequestTextChars, kRequestTextBytes},
       {"RESPTEXT", RFCTYPE_CHAR, RFC_EXPORT, kRequestTextChars, kRequestTextBytes}});
}

RFC_FUNCTION_DESC_HANDLE QueryFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  return BuildDescription(handle, "Z_DUCKDB_QUERY",
                          {Import("IV_SQL"), Export("EV_COLUMNS"), Export("EV_ROWS"),
                           Export("EV_ROW_COUNT"), Export("EV_ERROR")});
}

RFC_FUNCTION_DESC_HANDLE IngestFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  return BuildDescription(
      handle, "Z_DUCKDB_INGEST",
      {Import("IV_TARGET"), Import("IV_MODE"), Import("IV_KEYS"), Import("IV_PARQUET_OUT"),
       Import("IV_INIT_SQL"), Import("IV_DDL"), Import("IV_DATA"),
       Import("IV_XDATA", RFCTYPE_XSTRING), Import("IV_OP_COL"), Export("EV_ROWS_AFFECTED"),
       Export("EV_ERROR")});
}

RFC_FUNCTION_DESC_HANDLE SnapshotMergeFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  return BuildDescription(handle, "Z_DUCKDB_SNAPSHOT_MERGE",
                          {Import("IV_TARGET"), Import("IV_STAGING"), Import("IV_KEYS"),
                           Export("EV_INS"), Export("EV_UPD"), Export("EV_DEL"),
                           Export("EV_ERROR")});
}

RFC_FUNCTION_DESC_HANDLE OpenFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  return BuildDescription(handle, "Z_DUCKDB_OPEN",
                          {Import("IV_SQL"), Export("EV_HANDLE"), Export("EV_COLUMNS"),
                           Export("EV_ERROR")});
}

RFC_FUNCTION_DESC_HANDLE FetchFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  return BuildDescription(handle, "Z_DUCKDB_FETCH",
                          {Import("IV_HANDLE"), Import("IV_PAGE_ROWS"),
                           Export("EV_XDATA", RFCTYPE_XSTRING), Export("EV_FETCHED"),
                           Export("EV_DONE"), Export("EV_ERROR")});
}

RFC_FUNCTION_DESC_HANDLE CloseFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  return BuildDescription(handle, "Z_DUCKDB_CLOSE", {Import("IV_HANDLE"), Export("EV_ERROR")});
}

RFC_FUNCTION_DESC_HANDLE CdcPlanFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  return BuildDescription(handle, "Z_DUCKDB_CDC_PLAN",
                          {Import("IV_TARGET"), Import("IV_SOURCE"), Import("IV_KEYS"),
                           Import("IV_MODE"), Import("IV_PLATFORM"), Import("IV_ACTION"),
                           Export("EV_PLAN"), Export("EV_ERROR")});
}

RFC_FUNCTION_DESC_HANDLE CdcApplyFunctionDesc() {
  static RFC_FUNCTION_DESC_HANDLE handle = nullptr;
  return BuildDescription(handle, "Z_DUCKDB_CDC_APPLY",
                          {Import("IV_TARGET"), Import("IV_STAGING"), Import("IV_KEYS"),
                           Export("EV_INS"), Export("EV_UPD"), Export("EV_DEL"),
                           Export("EV_PRUNE"), Export("EV_APPLIED"), Export("EV_ERROR")});
}

void InstallHandlers(const std::string& db_path, const std::string& init_sql) {
  // Assigning the new store destroys any store an earlier call created, before any handler is
  // installed.
  global_store = std::make_unique<Store>(db_path, init_sql);
  CloseIdleCursorsOf(*global_store);

  const struct {
    const char* module;
    RFC_FUNCTION_DESC_HANDLE (*describe)();
    RFC_SERVER_FUNCTION handler;
  } modules[] = {
      {"STFC_CONNECTION", &StfcConnectionFunctionDesc, &HandleStfcConnection},
      {"Z_DUCKDB_QUERY", &QueryFunctionDesc, &HandleQuery},
      {"Z_DUCKDB_INGEST", &IngestFunctionDesc, &HandleIngest},
      {"Z_DUCKDB_SNAPSHOT_MERGE", &SnapshotMergeFunctionDesc, &HandleSnapshotMerge},
      {"Z_DUCKDB_OPEN", &OpenFunctionDesc, &HandleOpen},
      {"Z_DUCKDB_FETCH", &FetchFunctionDesc, &HandleFetch},
      {"Z_DUCKDB_CLOSE", &CloseFunctionDesc, &HandleClose},
      {"Z_DUCKDB_CDC_PLAN", &CdcPlanFunctionDesc, &HandleCdcPlan},
      {"Z_DUCKDB_CDC_APPLY", &CdcApplyFunctionDesc, &HandleCdcApply},
  };
  for (const auto& module : modules) {
    RFC_ERROR_INFO info{};
    // A null system id installs the handler as the default for every backend system.
    if (RfcInstallServerFunction(nullptr, module.describe(), module.handler, &info) != RFC_OK) {
      ThrowRfcError(std::string("RfcInstallServerFunction(") + module.module + ")", info);
    }
  }
  // An empty db_path is logged as ":memory:" because the store then keeps the database in memory.
  Logger::Instance().Log(LogLevel::Debug, "rfc", "handlers installed",
                         {LogField("functions", kInstalledList, true),
                          LogField("db", db_path.empty() ? ":memory:" : db_path, true)});
}

}  // namespace kavo_nox
