#include "store/store.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "duckdb.hpp"
#include "duckdb/main/valid_checker.hpp"
#include "store/cursor_registry.h"
#include "store/quiet_checkpoint.h"
#include "store/sql.h"

namespace kavo_nox {

std::unique_ptr<Store> global_store;  // a store still set at process exit is destroyed then
std::mutex store_mutex;

namespace {

constexpr char kBootSqlVariable[] = "KAVO_NOX_DUCKDB_INIT";

std::atomic<bool> allow_unsigned_extensions{false};

constexpr char kDeltaStateTable[] =
    "CREATE TABLE IF NOT EXISTS _kavo_nox_delta_state (target VARCHAR PRIMARY KEY, method "
    "VARCHAR NOT NULL, source_from VARCHAR NOT NULL, keys VARCHAR NOT NULL, chg_col VARCHAR, "
    "wm_kind VARCHAR, wm_value VARCHAR, safety_secs INTEGER DEFAULT 120, cadence VARCHAR DEFAULT "
    "'nightly', extra VARCHAR, last_run_ts TIMESTAMPTZ, rows_applied BIGINT, status VARCHAR "
    "DEFAULT 'IDLE', lease_ts TIMESTAMPTZ, last_error VARCHAR)";
constexpr char kRunSequence[] = "CREATE SEQUENCE IF NOT EXISTS _kavo_nox_run_seq START 1";
constexpr char kRunStatsTable[] =
    "CREATE TABLE IF NOT EXISTS _kavo_nox_run_stats (run_id BIGINT PRIMARY KEY DEFAULT "
    "nextval('_kavo_nox_run_seq'), ts TIMESTAMPTZ DEFAULT now(), target VARCHAR, source VARCHAR, "
    "run_type VARCHAR, method VARCHAR, status VARCHAR, duration_ms BIGINT, rows_read BIGINT, "
    "rows_ins BIGINT, rows_upd BIGINT, rows_del BIGINT, wm_from VARCHAR, wm_to VARCHAR, jobs "
    "INTEGER, error_text VARCHAR)";
constexpr char kRunStatsView[] =
    "CREATE OR REPLACE VIEW kavo_nox_run_stats AS SELECT run_id, ts AS finished_at, ts - "
    "(COALESCE(duration_ms,0) * INTERVAL '1 millisecond') AS started_at, target, source, "
    "run_type, method, status, duration_ms, rows_read, rows_ins, rows_upd, rows_del, "
    "(COALESCE(rows_ins,0)+COALESCE(rows_upd,0)+COALESCE(rows_del,0)) AS rows_applied, CASE WHEN "
    "duration_ms > 0 THEN "
    "(COALESCE(rows_ins,0)+COALESCE(rows_upd,0)+COALESCE(rows_del,0))*1000.0/duration_ms ELSE "
    "NULL END AS rows_per_sec, wm_from, wm_to, jobs, (status='SUCCESS') AS is_success, "
    "error_text FROM _kavo_nox_run_stats";
constexpr char kCdcTable[] =
    "CREATE TABLE IF NOT EXISTS _kavo_nox_cdc (target VARCHAR PRIMARY KEY, source VARCHAR NOT "
    "NULL, keys VARCHAR NOT NULL, platform VARCHAR DEFAULT 'HANA', mode VARCHAR DEFAULT "
    "'DELETE_ONLY', status VARCHAR DEFAULT 'PROVISIONED', log_table VARCHAR, position BIGINT "
    "DEFAULT 0, provisioned_ts TIMESTAMPTZ, seeded_ts TIMESTAMPTZ, last_run_ts TIMESTAMPTZ, error "
    "VARCHAR)";

// Runs one boot statement; a failure anywhere in its result chain throws prefix + DuckDB's text.
void RunBootStatement(duckdb::Connection& connection, const std::string& sql, const char* prefix) {
  auto result = connection.Query(sql);
  const std::string error = ResultChainError(*result);
  if (!error.empty()) throw std::runtime_error(prefix + error);
}

// Runs a statement whose outcome does not matter; true when it reported no error.
bool RunOptionalStatement(duckdb::Connection& connection, const std::string& sql) {
  auto result = connection.Query(sql);
  return ResultChainError(*result).empty();
}

std::string BootSql(const std::string& init_sql) {
  if (!init_sql.empty()) return init_sql;
  const char* from_environment = std::getenv(kBootSqlVariable);
  return from_environment != nullptr ? std::string(from_environment) : std::string();
}

// Whether `error` is DuckDB's text of an error of its FATAL or INTERNAL kind. DuckDB begins every
// message with its kind ("INTERNAL Error: ..."); the store passes it on alone or after a fixed
// "DuckDB ... failed: " prefix. A kind further into the text may be caller text ("Invalid Input
// Error: INTERNAL Error: ..." from error(), "invalid table name: FATAL Error: ...").
bool IsFatalKindText(std::string_view error) {
  constexpr std::string_view kStorePrefix = "DuckDB ";
  if (error.substr(0, kStorePrefix.size()) == kStorePrefix) {
    const size_t colon = error.find(": ");
    if (colon == std::string_view::npos) return false;
    error.remove_prefix(colon + 2);
  }
  for (std::string_view kind : {"FATAL Error: ", "INTERNAL Error: "}) {
    if (error.substr(0, kind.size()) == kind) return true;
  }
  return false;
}

}  // namespace

void AllowUnsignedExtensionsForTests() { allow_unsigned_extensions = true; }

Store::Store(const std::string& db_path, const std::string& init_sql,
             std::chrono::milliseconds checkpoint_period) {
  try {
    duckdb::DBConfig unsigned_extensions;
    unsigned_extensions.options.allow_unsigned_extensions = true;
    db = std::make_unique<duckdb::DuckDB>(
        db_path.empty() ? nullptr : db_path.c_str(),
        allow_unsigned_extensions ? &unsigned_extensions : nullptr);
  } catch (const duckdb::Exception& e) {
    // DuckDB's exception text is a JSON record; callers get its plain message.
    throw std::runtime_error(duckdb::ErrorData(e).Message());
  }
  cursor_registry = std::make_unique<CursorRegistry>(open_scans);
  duckdb::Connection boot(*db);
  RunBootStatement(boot, "SET GLOBAL preserve_insertion_order=false", "DuckDB config failed: ");
  // DuckDB's allocator returns the memory that queries freed to the system only when the same
  // arena allocates again, unless its background threads return it as it ages: without them a
  // long-running server keeps the peak of every arena that has gone quiet.
  RunOptionalStatement(boot, "SET GLOBAL allocator_background_threads=true");
  RunOptionalStatement(boot, "SET GLOBAL enable_http_metadata_cache=true");
  // httpfs is optional: a DuckDB without it still opens, just without the caching setting.
  if (RunOptionalStatement(boot, "LOAD httpfs")) {
    RunOptionalStatement(boot, "SET GLOBAL httpfs_connection_caching=true");
  }
  RunBootStatement(boot, kDeltaStateTable, "DuckDB delta-state init failed: ");
  RunBootStatement(boot, kRunSequence, "DuckDB run-seq init failed: ");
  RunBootStatement(boot, kRunStatsTable, "DuckDB run-stats init failed: ");
  RunBootStatement(boot, kRunStatsView, "DuckDB run-stats view init failed: ");
  RunBootStatement(boot, kCdcTable, "DuckDB cdc-state init failed: ");
  const std::string boot_sql = BootSql(init_sql);
  if (!boot_sql.empty()) RunBootStatement(boot, boot_sql, "DuckDB init SQL failed: ");
  if (checkpoint_period.count() > 0 && !db_path.empty() && db_path != ":memory:") {
    quiet_checkpoint = std::make_unique<QuietCheckpoint>(
        *db, open_scans, checkpoint_period,
        [this](const std::string& error) { NoteFailure("DuckDB checkpoint failed: " + error); });
  }
}

Store::~Store() {
  quiet_checkpoint.reset();
  cursor_registry.reset();
  db.reset();
}

int64_t Store::QuietCheckpoints() const {
  return quiet_checkpoint != nullptr ? quiet_checkpoint->Completed() : 0;
}

void Store::NoteFailure(const std::string& error) noexcept {
  if (failed_fatally.load()) return;
  try {
    std::optional<std::string> fatal;
    if (IsFatalKindText(error)) {
      fatal = error;
    } else {
      fatal = Invalidation();
    }
    if (!fatal) return;
    std::lock_guard<std::mutex> lock(fatal_failure_mutex);
    if (failed_fatally.load()) return;
    fatal_failure = std::move(*fatal);
    failed_fatally = true;
  } catch (...) {
    // Out of memory while keeping the message: the flag alone still tells, without it.
    failed_fatally = true;
  }
}

std::optional<std::string> Store::FatalFailure() const {
  if (failed_fatally.load()) {
    std::lock_guard<std::mutex> lock(fatal_failure_mutex);
    return fatal_failure;
  }
  return Invalidation();
}

std::optional<std::string> Store::Invalidation() const {
  duckdb::DatabaseInstance& instance = *db->instance;
  if (!duckdb::ValidChecker::IsInvalidated(instance)) return std::nullopt;
  return "DuckDB invalidated the database: " + duckdb::ValidChecker::InvalidatedMessage(instance);
}

std::string Store::StartQuack(const std::string& listen, bool allow_other_hostname,
                              const std::string& token) {
  {
    duckdb::Connection connection(*db);
    ExecuteSql(connection, "INSTALL quack");
  }
  {
    duckdb::Connection connection(*db);
    ExecuteSql(connection, "LOAD quack");
  }
  const QueryResultSet started = Query(QuackServeSql(listen, allow_other_hostname, token), 0);
  std::string rows = "[";
  for (size_t i = 0; i < started.rows.size(); ++i) {
    if (i > 0) rows += ',';
    rows += started.rows[i];
  }
  rows += ']';
  return rows;
}

void Store::StopQuack(const std::string& listen) {
  duckdb::Connection connection(*db);
  ExecuteSql(connection, QuackStopSql(listen));
}

std::string QuackServeSql(const std::string& listen, bool allow_other_hostname,
                          const std::string& token) {
  std::string call = "CALL quack_serve(" + SqlLiteral(listen);
  if (allow_other_hostname) call += ", allow_other_hostname => true";
  if (!token.empty()) call += ", token => " + SqlLiteral(token);
  call += ")";
  return call;
}

std::string QuackStopSql(const std::string& listen) {
  return "CALL quack_stop(" + SqlLiteral(listen) + ")";
}

void ShutdownStore() {
  std::lock_guard<std::mutex> lock(store_mutex);
  std::unique_ptr<Store> store = std::move(global_store);
  store.reset();
}

std::string StartQuackServer(const std::string& listen, bool allow_other_hostname,
                             const std::string& token) {
  std::lock_guard<std::mutex> lock(store_mutex);
  return global_store->StartQuack(listen, allow_other_hostname, token);
}

void StopQuackServer(const std::string& listen) {
  std::lock_guard<std::mutex> lock(store_mutex);
  global_store->StopQuack(listen);
}

std::string ToLowerAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace kavo_nox
