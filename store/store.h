// The process-wide DuckDB store: one database on which every function module works, the
// records its operations return, and the process-level pointer that owns it.
//
// No DuckDB type appears here: the database and the cursor registry are held through forward
// declarations, so only the store's own .cpp files compile against DuckDB's headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/quiet_checkpoint.h"
#include "store/table_write_locks.h"

namespace duckdb {
class DuckDB;
}  // namespace duckdb

namespace kavo_nox {

class CursorRegistry;  // store/cursor_registry.h

// One result column: its name (as DuckDB reports it, but for the renaming Store::Query and
// Store::OpenCursor describe) and DuckDB's text of its logical type (INTEGER, VARCHAR,
// DECIMAL(18,3), ...).
struct ColumnDesc {
  std::string name;
  std::string type;
};

// The result of Store::Query.
struct QueryResultSet {
  std::vector<ColumnDesc> columns;  // empty when the last statement returns no rows
  std::vector<std::string> rows;    // one JSON object text per returned row
  int64_t total = 0;                // rows returned; max_rows + 1 when the result was cut
  bool truncated = false;           // a row beyond the cap was seen
  // The rows that hold a byte above 0x7F, by index in ascending order; every other row is ASCII.
  std::vector<size_t> non_ascii_rows;
};

// Row classes of a snapshot merge, as the merge found them.
struct MergeCounts {
  int64_t ins = 0;
  int64_t upd = 0;
  int64_t del = 0;
};

// One row of the CDC registration table; found is false (and every text empty, position 0)
// when the target has no registration.
struct CdcRegistration {
  bool found = false;
  std::string target;
  std::string source;
  std::string keys;
  std::string platform;
  std::string mode;
  std::string log_table;
  std::string status;
  int64_t position = 0;
};

// Outcome of applying one staged CDC batch.
struct CdcApplyResult {
  int64_t ins = 0;
  int64_t upd = 0;
  int64_t del = 0;
  int64_t position = 0;  // the new confirmed position, or the registered one when not applied
  bool applied = false;
};

// A freshly opened server-side cursor: its handle ("cur_<n>") and its ABAP-safe columns.
struct CursorOpenResult {
  std::string handle;
  std::vector<ColumnDesc> columns;
};

// One page of a cursor.
struct CursorPage {
  std::string xdata;    // the page as a binary asXML document; empty when it holds no rows
  int64_t fetched = 0;  // rows in the page
  bool done = false;    // the result is exhausted: no later fetch returns rows
};

// Input of a change-capture plan for one source table.
struct CdcPlanRequest {
  std::string source_table;
  std::vector<std::string> key_columns;
  std::vector<std::string> columns;  // used only with full_iud and when not empty
  int32_t full_iud = 0;              // 1: log inserts and updates too; otherwise deletions only
  std::string log_table;             // empty: derived
  std::string seq_name;              // empty: derived
  std::string trigger_prefix;        // empty: derived
  int32_t column_length = 0;         // length of the log table's NVARCHAR columns
};

// A change-capture plan: the SQL the ABAP side runs on the source database.
struct CdcPlan {
  std::string log_table;
  std::string seq_name;
  std::vector<std::string> trigger_names;
  std::vector<std::string> provision_ddl;
  std::vector<std::string> teardown_ddl;
  std::string read_sql;  // holds the placeholder "%POS%"
  std::string read_from;
  std::string prune_sql;  // holds the placeholder "%CONF%"
  std::string op_col = "_OP";
  std::string seq_col = "_SEQ";
  std::vector<std::string> key_cols;
  std::vector<std::string> columns;
};

// CPU seconds of the stages of one asXML ingest (Store::IngestPayload).
struct IngestPayloadProfile {
  double inflate = 0;    // inflating a compressed payload, on a thread of its own
  double parse = 0;      // the calling thread, but for convert and append: reading the rows
  double convert = 0;    // converting the values of data chunks to their target columns' types
  double append = 0;     // handing the data chunks to the appenders, which copy them
  double statement = 0;  // the rest of the process's CPU time: the batch statements
  // Wall seconds: the calling thread waiting for a batch statement to end, and the statements
  // running.
  double wait = 0;
  double statement_wall = 0;
};

// The one data side of the server. It holds the database, the cursor registry, the first fatal
// failure and the table locks (below), and no connection: every operation opens its own
// duckdb::Connection on the database and closes it before it returns (a cursor keeps its
// connection until it is closed), so operations may run concurrently from several threads;
// DuckDB arbitrates, but for what DuckDB 1.4.4 cannot take: rows of a table updated in place
// while another connection commits rows appended to it. So every statement of a caller (Query,
// OpenCursor, the init SQL and DDL of an ingest) and every operation of the store's own takes
// the table locks of what it writes first (store/table_write_locks.h): an update waits for the
// commits appending to its table, such a commit for the updates of its table; reads never wait.
// Failures are std::runtime_error (or DuckDB's own exception where stated) carrying the
// system's message texts.
//
// Some failures leave a database that must not be served on: DuckDB invalidates the database
// after an error of its FATAL kind (a checkpoint that cannot be written, for example) and then
// refuses every statement until the process restarts, and an error of its INTERNAL kind means
// DuckDB's own state may be broken. The store tells them apart (NoteFailure, FatalFailure) so
// that the server can stop and be restarted on the same file.
class Store {
 public:
  // Opens the database on db_path (in memory when empty; DuckDB also treats ":memory:" so),
  // applies the global settings, creates the state tables and view, and runs the boot SQL:
  // init_sql, or the environment variable KAVO_NOX_DUCKDB_INIT when init_sql is empty.
  // Errors: DuckDB's own message (such as "IO Error: Cannot open file ...") when the database
  // cannot be opened; otherwise
  // "DuckDB config failed: ", "DuckDB delta-state init failed: ", "DuckDB run-seq init failed: ",
  // "DuckDB run-stats init failed: ", "DuckDB run-stats view init failed: ",
  // "DuckDB cdc-state init failed: " or "DuckDB init SQL failed: " followed by DuckDB's text.
  // On failure everything opened so far is released before the error leaves.
  // A database in a file is checkpointed every checkpoint_period when no transaction writes
  // (QuietCheckpoint; a failure is noted as NoteFailure notes a call's, after
  // "DuckDB checkpoint failed: "); a period of zero or less, or a database in memory, never.
  Store(const std::string& db_path, const std::string& init_sql,
        std::chrono::milliseconds checkpoint_period = kQuietCheckpointPeriod);

  // Stops the checkpoints, releases the cursor registry (and with it every cursor nobody else
  // holds), then the database. No operation may be running.
  ~Store();

  // How often a database in a file is checkpointed by default: often enough that the space of
  // deleted rows comes back within a minute or so, seldom enough to cost nothing.
  static constexpr std::chrono::milliseconds kQuietCheckpointPeriod{60 * 1000};

  // Checkpoints the store's own thread has run so far (0 when it runs none).
  int64_t QuietCheckpoints() const;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs caller SQL (one or several statements, each to its end and in order) and returns the
  // columns and one JSON object text per row of the last statement, in result order. Members
  // follow the columns; a value is null, DuckDB's text bare (booleans, integers, decimals,
  // finite floats) or DuckDB's text as a JSON string (everything else, NaN and infinities
  // included). Columns whose names repeat (compared without regard to case) are renamed by
  // UniqueColumnNames, in the column list and the rows alike. max_rows below 1 means no cap;
  // otherwise at most max_rows rows are returned and the query stops at the first row beyond. The
  // rows are encoded on DuckDB's threads as it produces them. Any failing statement, also one
  // failing while its rows are produced, throws "DuckDB query failed: " + DuckDB's text; no partial
  // result is returned.
  QueryResultSet Query(const std::string& sql, int64_t max_rows);

  // Makes `target` equal to the snapshot in `staging` by the key columns (insert, update,
  // delete in one transaction that also drops `staging`); returns the counts of the tables as
  // the merge found them, taken by the MERGE itself and in its transaction.
  MergeCounts SnapshotMerge(const std::string& target, const std::string& staging,
                            const std::vector<std::string>& keys);

  // The CDC registration of `target`; found false when there is none.
  CdcRegistration GetCdc(const std::string& target);

  // Creates or resets the registration of `target` (status PROVISIONED, position 0). An empty
  // platform stands for HANA, an empty mode for DELETE_ONLY.
  void RegisterCdc(const std::string& target, const std::string& source, const std::string& keys,
                   const std::string& platform, const std::string& mode,
                   const std::string& log_table);

  // Moves the registration of `target` to `status` when the transition is legal.
  void SetCdcStatus(const std::string& target, const std::string& status);

  // Applies the staged change batch in `staging` to `target` by the key columns, advances the
  // registration's position, marks it active and drops `staging`, in one transaction. A batch
  // with a row without _seq, or with an _op other than I, U or D (any case), fails before
  // anything changes.
  CdcApplyResult CdcApply(const std::string& target, const std::string& staging,
                          const std::vector<std::string>& keys);

  // Installs and loads the quack extension and starts its network server on `listen`;
  // returns a JSON array of the rows the start call returned. Errors:
  // "DuckDB execute failed: " (install, load) or "DuckDB query failed: " (start) + DuckDB's text.
  std::string StartQuack(const std::string& listen, bool allow_other_hostname,
                         const std::string& token);

  // Stops the quack server on `listen`. Error: "DuckDB execute failed: " + DuckDB's text.
  void StopQuack(const std::string& listen);

  // Opens a server-side cursor over `sql` on a connection of its own: the statements before the
  // last run to their end, and the last one's rows are the cursor's result. Its columns carry
  // ABAP-safe, distinct names (UniqueAbapFieldNames).
  CursorOpenResult OpenCursor(const std::string& sql);

  // The next page of the cursor `handle`; the first fetch fixes the page size.
  CursorPage Fetch(const std::string& handle, int64_t page_rows);

  // Drops the cursor `handle`; an unknown handle is ignored.
  void CloseCursor(const std::string& handle);

  // Notes the message `error` that an operation failed with. When DuckDB has invalidated the
  // database, or `error` is DuckDB's text of an error of its FATAL or INTERNAL kind (as the
  // whole message or right after one of the store's "DuckDB ... failed: " prefixes, where no
  // caller text can stand), the first such message is kept for FatalFailure. Any thread; never
  // throws.
  void NoteFailure(const std::string& error) noexcept;

  // The message of the first failure after which the database must not be served on, or, when
  // none was noted but DuckDB reports the database invalidated, "DuckDB invalidated the
  // database: " + the error DuckDB invalidated it for; nullopt otherwise. Any thread; cheap
  // while there is no such failure.
  std::optional<std::string> FatalFailure() const;

  // From now on closes, as CloseCursor does, every cursor that no fetch has used for `idle`
  // (from its open or the end of its last fetch and read-ahead) and that no fetch uses now,
  // calling closed with its handle and idle time after each, on a thread of the store's own.
  // An idle time of zero or less closes none. Call from one thread at a time.
  void CloseIdleCursors(
      std::chrono::milliseconds idle,
      std::function<void(const std::string& handle, std::chrono::milliseconds idle)> closed);

  // One look for idle cursors as of `now`, as the store's thread makes them every so often.
  void CloseIdleCursorsAt(std::chrono::steady_clock::time_point now);

  // Loads a JSON array of flat objects into `target`, one INSERT per row (mode 1 with keys:
  // upsert on the keys; 0 and 2: plain insert), after init_sql and ddl when not empty, and
  // exports the table to parquet_out when not empty. Returns the rows inserted.
  int64_t IngestJson(const std::string& target, const std::string& json, int mode,
                     const std::vector<std::string>& keys, const std::string& parquet_out,
                     const std::string& init_sql, const std::string& ddl);

  // Loads a binary asXML payload (plain, "KAVZ"-framed raw deflate or gzip; bytes held in a
  // std::string) into `target` by insert (mode 0), upsert (1) or merge (2, with the optional
  // operation column op_col) in one transaction. Returns the rows read from the document.
  // With profile given, fills it with the CPU time of the ingest's stages.
  int64_t IngestPayload(const std::string& target, const std::string& payload, int mode,
                        const std::vector<std::string>& keys, const std::string& parquet_out,
                        const std::string& init_sql, const std::string& ddl,
                        const std::string& op_col, IngestPayloadProfile* profile = nullptr);

  // The table locks every write of the store takes (store/table_write_locks.h); tests observe
  // them here.
  TableWriteLocks& write_locks() { return table_writes; }

  // For tests: the database, for connections of their own beside the store's.
  duckdb::DuckDB& database_for_tests() { return *db; }

 private:
  // "DuckDB invalidated the database: " + DuckDB's reason when it did; nullopt otherwise.
  std::optional<std::string> Invalidation() const;

  // The queries running now, which the quiet checkpoint must not wait for.
  OpenScans open_scans;
  std::unique_ptr<duckdb::DuckDB> db;
  std::unique_ptr<CursorRegistry> cursor_registry;
  std::unique_ptr<QuietCheckpoint> quiet_checkpoint;

  std::atomic<bool> failed_fatally{false};  // a fatal failure was noted; its text below
  mutable std::mutex fatal_failure_mutex;
  std::string fatal_failure;

  // What every writer of a table takes: see store/table_write_locks.h.
  TableWriteLocks table_writes;
};

// The process-wide store: empty at start, set by the handler installation, cleared by
// ShutdownStore. Function-module handlers read it without a lock while the RFC server runs;
// a store still set at process exit is destroyed then.
extern std::unique_ptr<Store> global_store;

// Guards only the destruction of the store by ShutdownStore and the quack start and stop.
extern std::mutex store_mutex;

// Under store_mutex: takes the store out of global_store and destroys it. Does nothing when
// global_store is empty. Call only after the RFC server has been shut down.
void ShutdownStore();

// Store::StartQuack / Store::StopQuack on the store in global_store, under store_mutex. Call
// only while a store is installed.
std::string StartQuackServer(const std::string& listen, bool allow_other_hostname,
                             const std::string& token);
void StopQuackServer(const std::string& listen);

// The statements that start and stop the quack server: "CALL quack_serve(" + literal of listen,
// then ", allow_other_hostname => true" when asked, ", token => " + literal of token when the
// token is not empty, and ")"; "CALL quack_stop(" + literal of listen + ")".
std::string QuackServeSql(const std::string& listen, bool allow_other_hostname,
                          const std::string& token);
std::string QuackStopSql(const std::string& listen);

// For tests only: every Store constructed after this call opens its database with DuckDB's
// allow_unsigned_extensions on, so that a test can install and load an extension built for it.
// The server itself never calls it.
void AllowUnsignedExtensionsForTests();

// A copy of text with the bytes 'A'..'Z' lower-cased; every other byte unchanged.
std::string ToLowerAscii(const std::string& text);

}  // namespace kavo_nox
