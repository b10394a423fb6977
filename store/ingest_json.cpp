// Ingest of JSON rows: a JSON array of flat objects inserted (or upserted) into a table inside
// one transaction, optionally followed by a Parquet export of the table.
//
// The rows go in runs through appenders. When a statement fails, everything is rolled back and
// the rows are inserted again: those before the failed statement as before, that statement's
// rows in smaller statements, until the failing row is inserted by a statement of its own. Its
// error is the one reported: that of the first row that fails, as one INSERT per row in order
// would have it. Values always reach DuckDB as appended values or as parameters.
#include "store/ingest_json.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "duckdb.hpp"
#include "store/json.h"
#include "store/sql.h"
#include "store/statement_runner.h"
#include "store/store.h"
#include "store/transaction.h"

namespace kavo_nox {

namespace {

constexpr int kModeUpsert = 1;

// Name under which the appended rows are visible to the statement that inserts them.
constexpr char kBatchTable[] = "kavo_pkg";

constexpr uint8_t kBatchDecimalWidth = 18;

// Rows per statement while the failing row is looked for: the rows of a failed statement are
// inserted again in statements of kCoarseRows, the rows of a failed one of those in statements
// of kFineRows, and the rows of a failed one of those by a statement each.
constexpr size_t kAllRows = SIZE_MAX;
constexpr size_t kCoarseRows = 2048;
constexpr size_t kFineRows = 32;
// Each attempt after the first narrows the failing rows down or passes them; this bounds the
// attempts should a statement fail one time and not the next.
constexpr int kMaxAttempts = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string RowError(size_t row, const std::string& what) {
  return "JSON ingest: row " + std::to_string(row) + " " + what;
}

uint32_t KindOf(const JsonField& field, size_t row) {
  if (field.is_null) return kNullKind;
  if (field.is_string) return kStringKind;
  if (field.text == "true" || field.text == "false") return kBooleanKind;
  if (IsJsonNumber(field.text)) return NumberKind(field.text);
  throw std::runtime_error(RowError(row, "has a bad number: " + field.text));
}

// The upsert clause of an insert: empty unless mode is 1 with keys. A key column is never set,
// however its name is cased in the rows and in the keys (DuckDB matches names so).
std::string OnConflictClause(const std::vector<std::string>& columns, int mode,
                             const std::vector<std::string>& keys) {
  if (mode != kModeUpsert || keys.empty()) return "";
  std::vector<std::string> lower_keys;
  for (const std::string& key : keys) lower_keys.push_back(ToLowerAscii(key));
  std::string set;
  for (const std::string& column : columns) {
    if (std::find(lower_keys.begin(), lower_keys.end(), ToLowerAscii(column)) != lower_keys.end()) {
      continue;
    }
    if (!set.empty()) set += ",";
    set += column + "=excluded." + column;
  }
  return " ON CONFLICT (" + JoinSql(keys, ",") + ")" +
         (set.empty() ? std::string(" DO NOTHING") : " DO UPDATE SET " + set);
}

// One statement for one row. With mode 1 and keys: an upsert on the keys that updates every
// non-key column, or leaves the row alone when every column is a key. Names come quoted.
std::string BuildInsertStatement(const std::string& table, const std::vector<std::string>& columns,
                                 const std::vector<std::string>& values, int mode,
                                 const std::vector<std::string>& keys) {
  return "INSERT INTO " + table + " (" + JoinSql(columns, ",") + ") VALUES (" +
         JoinSql(values, ",") + ")" + OnConflictClause(columns, mode, keys);
}

duckdb::LogicalType KindType(uint32_t kind) {
  switch (kind) {
    case kBooleanKind:
      return duckdb::LogicalType::BOOLEAN;
    case kIntegerKind:
      return duckdb::LogicalType::BIGINT;
    case kNullKind:
    case kStringKind:
      return duckdb::LogicalType::VARCHAR;
    default:
      return duckdb::LogicalType::DECIMAL(kBatchDecimalWidth,
                                          static_cast<uint8_t>(kind - kDecimalKind));
  }
}

void AppendField(duckdb::QueryAppender& appender, const JsonField& field, uint32_t kind) {
  switch (kind) {
    case kNullKind:
      appender.Append(duckdb::Value());
      break;
    case kStringKind:
      appender.Append(duckdb::Value(field.text));  // rejects invalid UTF-8 as the parser would
      break;
    case kBooleanKind:
      appender.Append(field.text == "true");
      break;
    case kIntegerKind:
      appender.Append<int64_t>(ScaledDigits(field.text));
      break;
    default:
      appender.Append(duckdb::Value::DECIMAL(ScaledDigits(field.text), kBatchDecimalWidth,
                                             static_cast<uint8_t>(kind - kDecimalKind)));
  }
}

// Appends rows[begin, end), whose kinds fit `kinds`, through one appender whose statement is
// `into` followed by the SELECT that reads them; a column that holds only NULLs is selected as
// the NULL literal. With `with_row_number`, the row's index in `rows` is selected last.
void AppendRun(duckdb::Connection& connection, const std::string& into,
               const std::vector<MatchedRow>& rows, size_t begin, size_t end,
               const std::vector<uint32_t>& kinds, bool with_row_number) {
  duckdb::vector<duckdb::LogicalType> types;
  duckdb::vector<std::string> names;
  std::vector<std::string> select;
  for (size_t i = 0; i < kinds.size(); ++i) {
    types.push_back(KindType(kinds[i]));
    names.push_back("c" + std::to_string(i));
    select.push_back(kinds[i] == kNullKind ? std::string("NULL") : names.back());
  }
  if (with_row_number) {
    types.push_back(duckdb::LogicalType::BIGINT);
    names.push_back("n");
    select.push_back(names.back());
  }
  duckdb::QueryAppender appender(connection,
                                 into + " SELECT " + JoinSql(select, ",") + " FROM " + kBatchTable,
                                 types, names, kBatchTable);
  for (size_t r = begin; r < end; ++r) {
    appender.BeginRow();
    // A row's own kind is the run's, or NULL.
    for (size_t i = 0; i < kinds.size(); ++i) {
      AppendField(appender, *rows[r].fields[i], rows[r].kinds[i]);
    }
    if (with_row_number) appender.Append<int64_t>(static_cast<int64_t>(r));
    appender.EndRow();
  }
  appender.Close();
}

// The quoted names of `columns` as the target's own columns are cased; a name the target does not
// have stays as it is. DuckDB 1.4.4 fails an INSERT ... SELECT ... ON CONFLICT whose column list
// names the key cased otherwise than the table ("NOT NULL constraint failed" on the key), though
// it matches names regardless of case everywhere else.
std::vector<std::string> TableCasedNames(duckdb::Connection& connection, const std::string& target,
                                         const std::vector<std::string>& columns) {
  auto result = connection.Query("SELECT * FROM " + target + " LIMIT 0");
  if (result->HasError()) throw std::runtime_error(result->GetError());
  std::vector<std::string> cased;
  for (const std::string& column : columns) {
    const std::string lower = ToLowerAscii(column);
    cased.push_back(column);
    for (const std::string& name : result->names) {
      const std::string quoted = QuoteIdentifier(name);
      if (ToLowerAscii(quoted) == lower) cased.back() = quoted;
    }
  }
  return cased;
}

// Upserts runs of rows with the result of one upsert statement per row. A run is first cast
// to the target's column types in a temporary table, so that DuckDB itself decides which rows
// share a key. One statement may not hold two rows with the same key (DuckDB would let the
// first one win where row by row the last one does), so the rows of a run go in generations:
// generation g holds the g-th row of every key, in row order. Rows whose keys hold the same
// NULLs share a partition too: they never conflict, but one statement would keep only one of
// them. Every row still passes through an upsert of its own, in the order row by row would
// give for its key, so constraints see every row.
class RunUpserter {
 public:
  RunUpserter(duckdb::Connection& connection, const std::string& target,
              const std::vector<std::string>& columns, const std::vector<std::string>& keys,
              const std::string& on_conflict)
      : connection_(connection) {
    // The temporary table and its row number column are named so as not to meet a user's.
    const std::string listed = JoinSql(columns, ",");
    ExecuteSql(connection, "CREATE TEMP TABLE kavo_upsert_run AS SELECT " + listed +
                               ", CAST(NULL AS BIGINT) AS kavo_row_number FROM " + target +
                               " LIMIT 0");
    const std::string generation =
        "row_number() OVER (PARTITION BY " + JoinSql(keys, ",") + " ORDER BY kavo_row_number)";
    generations_sql_ = "SELECT max(g) FROM (SELECT " + generation + " AS g FROM kavo_upsert_run)";
    upsert_sql_ = "INSERT INTO " + target + " (" +
                  JoinSql(TableCasedNames(connection, target, columns), ",") + ") SELECT " +
                  listed + " FROM kavo_upsert_run QUALIFY " + generation + " = ";
    upsert_tail_ = " ORDER BY kavo_row_number" + on_conflict;
  }

  // Upserts rows[begin, end), whose kinds fit `kinds`.
  void Upsert(const std::vector<MatchedRow>& rows, size_t begin, size_t end,
              const std::vector<uint32_t>& kinds) {
    AppendRun(connection_, "INSERT INTO kavo_upsert_run", rows, begin, end, kinds, true);
    auto result = connection_.Query(generations_sql_);
    if (result->HasError()) throw std::runtime_error(result->GetError());
    const duckdb::Value most = result->GetValue(0, 0);
    const int64_t generations = most.IsNull() ? 0 : most.GetValue<int64_t>();
    for (int64_t g = 1; g <= generations; ++g) {
      ExecuteSql(connection_, upsert_sql_ + std::to_string(g) + upsert_tail_);
    }
    ExecuteSql(connection_, "DELETE FROM kavo_upsert_run");
  }

 private:
  duckdb::Connection& connection_;
  std::string generations_sql_;
  std::string upsert_sql_;
  std::string upsert_tail_;
};

// The rows of a statement that failed: [begin, end), and whether it was a row's own statement.
struct FailedStatement {
  size_t begin = 0;
  size_t end = 0;
  bool own_statement = false;
};

// Inserts (or with mode 1 and keys upserts) rows into the target on the connection, within the
// transaction the caller holds.
class RowWriter {
 public:
  RowWriter(duckdb::Connection& connection, const std::string& target,
            const std::vector<std::string>& columns, const std::vector<MatchedRow>& rows, int mode,
            const std::vector<std::string>& keys)
      : connection_(connection),
        target_(target),
        columns_(columns),
        rows_(rows),
        mode_(mode),
        keys_(keys),
        on_conflict_(OnConflictClause(columns, mode, keys)) {}

  // Inserts rows[begin, end) in order, at most max_rows to a statement: runs of rows with
  // matching kinds through one appender each, and a row that fits no run (every row when
  // max_rows is 1) by a statement of its own. When a statement fails, failed() names it and
  // its error propagates; the error of a row's own statement names the row.
  void Insert(size_t begin, size_t end, size_t max_rows) {
    size_t next = begin;
    while (next < end) {
      std::vector<uint32_t> kinds(columns_.size(), kNullKind);
      size_t run_end = next;
      while (max_rows > 1 && run_end < end && run_end - next < max_rows &&
             FitsRun(rows_[run_end], kinds)) {
        for (size_t i = 0; i < kinds.size(); ++i) {
          if (rows_[run_end].kinds[i] != kNullKind) kinds[i] = rows_[run_end].kinds[i];
        }
        ++run_end;
      }
      if (run_end == next) {
        failed_ = {next, next + 1, true};
        InsertOwn(next);
        ++next;
        continue;
      }
      failed_ = {next, run_end, false};
      if (on_conflict_.empty()) {
        AppendRun(connection_, "INSERT INTO " + target_ + " (" + JoinSql(columns_, ",") + ")",
                  rows_, next, run_end, kinds, false);
      } else {
        if (!upserter_) {
          upserter_ =
              std::make_unique<RunUpserter>(connection_, target_, columns_, keys_, on_conflict_);
        }
        upserter_->Upsert(rows_, next, run_end, kinds);
      }
      next = run_end;
    }
    failed_ = FailedStatement();
  }

  const FailedStatement& failed() const { return failed_; }

 private:
  // The row's own statement: strings as parameters, never in the statement's text; NULL, true,
  // false and numbers (which MatchRow has checked) as written.
  void InsertOwn(size_t index) {
    std::string error;
    try {
      std::vector<std::string> values;
      duckdb::vector<duckdb::Value> parameters;
      for (const JsonField* field : rows_[index].fields) {
        if (field->is_null) {
          values.push_back("NULL");
        } else if (field->is_string) {
          parameters.push_back(duckdb::Value(field->text));
          values.push_back("$" + std::to_string(parameters.size()));
        } else {
          values.push_back(field->text);
        }
      }
      std::unique_ptr<duckdb::PreparedStatement> statement =
          connection_.Prepare(BuildInsertStatement(target_, columns_, values, mode_, keys_));
      if (statement->HasError()) {
        error = statement->GetError();
      } else {
        std::unique_ptr<duckdb::QueryResult> result = statement->Execute(parameters, false);
        if (result->HasError()) error = result->GetError();
      }
    } catch (const duckdb::Exception& e) {
      error = duckdb::ErrorData(e).Message();
    }
    if (!error.empty()) {
      throw std::runtime_error("DuckDB execute failed: " + error + "\n\nJSON ingest: row " +
                               std::to_string(index + 1));
    }
  }

  duckdb::Connection& connection_;
  const std::string& target_;
  const std::vector<std::string>& columns_;
  const std::vector<MatchedRow>& rows_;
  int mode_;
  const std::vector<std::string>& keys_;
  const std::string on_conflict_;
  std::unique_ptr<RunUpserter> upserter_;  // made by the first run that upserts
  FailedStatement failed_;
};

}  // namespace

bool IsJsonNumber(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n || !IsDigit(text[i])) return false;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !IsDigit(text[i])) return false;
    while (i < n && IsDigit(text[i])) ++i;
  }
  return i == n;
}

uint32_t NumberKind(const std::string& text) {
  if (text.find_first_of("eE") != std::string::npos) return kSoloKind;
  const size_t digits = static_cast<size_t>(std::count_if(text.begin(), text.end(), IsDigit));
  if (digits > kMaxBatchableDigits) return kSoloKind;
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return kIntegerKind;
  return kDecimalKind + static_cast<uint32_t>(text.size() - dot - 1);
}

int64_t ScaledDigits(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (IsDigit(c)) value = value * 10 + (c - '0');
  }
  return text[0] == '-' ? -value : value;
}

JsonColumns ColumnsOf(const JsonRecord& first) {
  JsonColumns columns;
  for (const JsonField& field : first) {
    if (!columns.position.emplace(field.key, columns.names.size()).second) {
      throw std::runtime_error(RowError(1, "has member " + JsonQuote(field.key) + " twice"));
    }
    columns.names.push_back(field.key);
  }
  return columns;
}

MatchedRow MatchRow(const JsonRecord& record, const JsonColumns& columns, std::size_t row) {
  const size_t count = columns.names.size();
  MatchedRow matched;
  matched.fields.assign(count, nullptr);
  matched.kinds.assign(count, kNullKind);
  for (size_t i = 0; i < record.size(); ++i) {
    const JsonField& field = record[i];
    size_t at = i;
    if (i >= count || columns.names[i] != field.key) {
      auto found = columns.position.find(field.key);
      if (found == columns.position.end()) {
        throw std::runtime_error(
            RowError(row, "has member " + JsonQuote(field.key) + " that the first row lacks"));
      }
      at = found->second;
    }
    if (matched.fields[at] != nullptr) {
      throw std::runtime_error(RowError(row, "has member " + JsonQuote(field.key) + " twice"));
    }
    matched.fields[at] = &field;
    matched.kinds[at] = KindOf(field, row);
  }
  for (size_t at = 0; at < count; ++at) {
    if (matched.fields[at] == nullptr) {
      throw std::runtime_error(
          RowError(row, "lacks member " + JsonQuote(columns.names[at]) + " of the first row"));
    }
  }
  return matched;
}

bool FitsRun(const MatchedRow& row, const std::vector<uint32_t>& run) {
  for (size_t i = 0; i < row.kinds.size(); ++i) {
    const uint32_t kind = row.kinds[i];
    if (kind == kSoloKind) return false;
    if (kind != kNullKind && run[i] != kNullKind && run[i] != kind) return false;
  }
  return true;
}

int64_t Store::IngestJson(const std::string& target, const std::string& json, int mode,
                          const std::vector<std::string>& keys, const std::string& parquet_out,
                          const std::string& init_sql, const std::string& ddl) {
  CheckTableName(target);
  const std::vector<JsonRecord> records = ParseJsonRecords(json);
  const JsonColumns names = records.empty() ? JsonColumns() : ColumnsOf(records.front());
  std::vector<MatchedRow> rows;
  rows.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) rows.push_back(MatchRow(records[i], names, i + 1));

  std::vector<std::string> columns;
  for (const std::string& name : names.names) columns.push_back(QuoteIdentifier(name));
  std::vector<std::string> quoted_keys;
  for (const std::string& key : keys) quoted_keys.push_back(QuoteIdentifier(key));

  duckdb::Connection connection(*db);
  RunCallerTexts(connection, table_writes, {init_sql, ddl});

  const std::string copy = parquet_out.empty() ? std::string()
                                               : "COPY " + target + " TO " +
                                                     SqlLiteral(parquet_out) + " (FORMAT PARQUET)";
  // Rows [0, good) went in before the last failed statement; [good, narrowed) are the rows of
  // that statement, inserted narrowed_rows at a time; the rest goes in as at first.
  size_t good = 0;
  size_t narrowed = 0;
  size_t narrowed_rows = kAllRows;
  // An upsert updates the rows of keys the target has already.
  DeclaredWrites writes(
      connection, table_writes,
      {.updated = mode == 1 ? std::vector<std::string>{target} : std::vector<std::string>{},
       .appended = {target},
       .read = {}});
  for (int attempt = 1;; ++attempt) {
    RowWriter writer(connection, target, columns, rows, mode, quoted_keys);
    try {
      RunInTransaction(connection, writes, [&] {
        writer.Insert(0, good, kAllRows);
        writer.Insert(good, narrowed, narrowed_rows);
        writer.Insert(narrowed, rows.size(), kAllRows);
        if (!copy.empty()) ExecuteSql(connection, copy);
      });
      return static_cast<int64_t>(rows.size());
    } catch (const std::exception&) {
      const FailedStatement failed = writer.failed();
      if (failed.own_statement || failed.begin == failed.end || attempt == kMaxAttempts) throw;
      const size_t count = failed.end - failed.begin;
      good = failed.begin;
      narrowed = failed.end;
      narrowed_rows = count > kCoarseRows ? kCoarseRows : count > kFineRows ? kFineRows : 1;
    }
  }
}

}  // namespace kavo_nox
