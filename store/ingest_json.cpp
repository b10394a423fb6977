// Ingest of JSON rows: a JSON array of flat objects inserted (or upserted) into a table inside
// one transaction, optionally followed by a Parquet export of the table.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "duckdb.hpp"
#include "store/json.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/transaction.h"

namespace kavo_nox {

namespace {

constexpr int kModeUpsert = 1;

// Name under which the appended rows are visible to the statement that inserts them.
constexpr char kBatchTable[] = "kavo_pkg";

// Longest number (in digits) that a BIGINT or a DECIMAL(18, scale) holds exactly.
constexpr size_t kMaxBatchableDigits = 18;
constexpr uint8_t kBatchDecimalWidth = 18;

// How DuckDB types a JSON value written as an SQL literal. Consecutive rows whose values share
// these kinds column by column (NULL goes with anything) are appended as typed values and
// inserted by one statement: each value then reaches the target column through the same cast
// as its literal would, so the table ends up as with one INSERT per row. Decimals carry their
// scale, because 1.5 and 1.50 differ once the target column is text.
enum ValueKind : uint32_t {
  kNullKind = 0,
  kStringKind = 1,
  kBooleanKind = 2,
  kIntegerKind = 3,    // at most 18 digits: a BIGINT
  kSoloKind = 4,       // exponent or longer number: only ever inserted by its own statement
  kDecimalKind = 100,  // + scale; at most 18 digits: a DECIMAL(18, scale)
};

// One JSON record under the column list: its fields in column order, with their kinds.
struct MatchedRow {
  std::vector<const JsonField*> fields;
  std::vector<uint32_t> kinds;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when text follows the JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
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

// The kind of a number that IsJsonNumber accepted.
uint32_t NumberKind(const std::string& text) {
  if (text.find_first_of("eE") != std::string::npos) return kSoloKind;
  const size_t digits = static_cast<size_t>(std::count_if(text.begin(), text.end(), IsDigit));
  if (digits > kMaxBatchableDigits) return kSoloKind;
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return kIntegerKind;
  return kDecimalKind + static_cast<uint32_t>(text.size() - dot - 1);
}

// The digits of a number of at most 18 digits, sign applied and decimal point ignored.
int64_t ScaledDigits(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (IsDigit(c)) value = value * 10 + (c - '0');
  }
  return text[0] == '-' ? -value : value;
}

std::string RowError(size_t row, const std::string& what) {
  return "JSON ingest: row " + std::to_string(row) + " " + what;
}

// The column list: the member names of the first record, each with its position.
struct ColumnList {
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> position;
};

ColumnList ColumnsOf(const JsonRecord& first) {
  ColumnList columns;
  for (const JsonField& field : first) {
    if (!columns.position.emplace(field.key, columns.names.size()).second) {
      throw std::runtime_error(RowError(1, "has member " + JsonQuote(field.key) + " twice"));
    }
    columns.names.push_back(field.key);
  }
  return columns;
}

uint32_t KindOf(const JsonField& field, size_t row) {
  if (field.is_null) return kNullKind;
  if (field.is_string) return kStringKind;
  if (field.text == "true" || field.text == "false") return kBooleanKind;
  if (IsJsonNumber(field.text)) return NumberKind(field.text);
  throw std::runtime_error(RowError(row, "has a bad number: " + field.text));
}

// Matches `record` (row number `row`, counted from 1) to the columns by member name, so the
// order may differ, but the set must be the same. Numbers must have JSON number syntax, so
// that no other text reaches the SQL.
MatchedRow MatchRow(const JsonRecord& record, const ColumnList& columns, size_t row) {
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

// The field as SQL: NULL, a string literal, or the word or number exactly as written (which
// MatchRow has checked).
std::string SqlValue(const JsonField& field) {
  if (field.is_null) return "NULL";
  if (field.is_string) return SqlLiteral(field.text);
  return field.text;
}

// The upsert clause of an insert: empty unless mode is 1 with keys.
std::string OnConflictClause(const std::vector<std::string>& columns, int mode,
                             const std::vector<std::string>& keys) {
  if (mode != kModeUpsert || keys.empty()) return "";
  std::string set;
  for (const std::string& column : columns) {
    if (std::find(keys.begin(), keys.end(), column) != keys.end()) continue;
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
  return "INSERT INTO " + table + " (" + JoinSql(columns, ",") + ") VALUES (" + JoinSql(values, ",") +
         ")" + OnConflictClause(columns, mode, keys);
}

// Whether `row` can join a run whose columns have the kinds `run` so far.
bool FitsRun(const MatchedRow& row, const std::vector<uint32_t>& run) {
  for (size_t i = 0; i < row.kinds.size(); ++i) {
    const uint32_t kind = row.kinds[i];
    if (kind == kSoloKind) return false;
    if (kind != kNullKind && run[i] != kNullKind && run[i] != kind) return false;
  }
  return true;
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
    upsert_sql_ = "INSERT INTO " + target + " (" + listed + ") SELECT " + listed +
                  " FROM kavo_upsert_run QUALIFY " + generation + " = ";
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

std::vector<std::string> RowValues(const MatchedRow& row) {
  std::vector<std::string> values;
  values.reserve(row.fields.size());
  for (const JsonField* field : row.fields) values.push_back(SqlValue(*field));
  return values;
}

// Inserts (or with mode 1 and keys upserts) the rows in order: runs of rows with matching kinds
// through one appender each, any other row by its own statement.
void InsertInRuns(duckdb::Connection& connection, const std::string& target,
                  const std::vector<std::string>& columns, const std::vector<MatchedRow>& rows,
                  int mode, const std::vector<std::string>& keys) {
  const std::string on_conflict = OnConflictClause(columns, mode, keys);
  std::unique_ptr<RunUpserter> upserter;
  if (!on_conflict.empty()) {
    upserter = std::make_unique<RunUpserter>(connection, target, columns, keys, on_conflict);
  }
  size_t next = 0;
  while (next < rows.size()) {
    std::vector<uint32_t> kinds(columns.size(), kNullKind);
    size_t end = next;
    while (end < rows.size() && FitsRun(rows[end], kinds)) {
      for (size_t i = 0; i < kinds.size(); ++i) {
        if (rows[end].kinds[i] != kNullKind) kinds[i] = rows[end].kinds[i];
      }
      ++end;
    }
    if (end == next) {
      ExecuteSql(connection,
                 BuildInsertStatement(target, columns, RowValues(rows[next]), mode, keys));
      ++next;
    } else if (upserter) {
      upserter->Upsert(rows, next, end, kinds);
      next = end;
    } else {
      AppendRun(connection, "INSERT INTO " + target + " (" + JoinSql(columns, ",") + ")", rows, next,
                end, kinds, false);
      next = end;
    }
  }
}

}  // namespace

int64_t Store::IngestJson(const std::string& target, const std::string& json, int mode,
                          const std::vector<std::string>& keys, const std::string& parquet_out,
                          const std::string& init_sql, const std::string& ddl) {
  CheckTableName(target);
  const std::vector<JsonRecord> records = ParseJsonRecords(json);
  const ColumnList names = records.empty() ? ColumnList() : ColumnsOf(records.front());
  std::vector<MatchedRow> rows;
  rows.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) rows.push_back(MatchRow(records[i], names, i + 1));

  std::vector<std::string> columns;
  for (const std::string& name : names.names) columns.push_back(QuoteIdentifier(name));
  std::vector<std::string> quoted_keys;
  for (const std::string& key : keys) quoted_keys.push_back(QuoteIdentifier(key));

  duckdb::Connection connection(*db);
  if (!init_sql.empty()) ExecuteSql(connection, init_sql);
  if (!ddl.empty()) ExecuteSql(connection, ddl);

  const std::string copy = parquet_out.empty() ? std::string()
                                               : "COPY " + target + " TO " +
                                                     SqlLiteral(parquet_out) + " (FORMAT PARQUET)";
  auto one_per_row = [&] {
    for (const MatchedRow& row : rows) {
      ExecuteSql(connection,
                 BuildInsertStatement(target, columns, RowValues(row), mode, quoted_keys));
    }
    if (!copy.empty()) ExecuteSql(connection, copy);
  };

  if (rows.empty()) {
    RunInTransaction(connection, one_per_row);
    return static_cast<int64_t>(rows.size());
  }
  try {
    RunInTransaction(connection, [&] {
      InsertInRuns(connection, target, columns, rows, mode, quoted_keys);
      if (!copy.empty()) ExecuteSql(connection, copy);
    });
  } catch (const std::exception&) {
    // Everything was rolled back. Repeat one statement per row so that the caller gets the
    // error of the first failing row, exactly as DuckDB reports it for that row alone.
    RunInTransaction(connection, one_per_row);
  }
  return static_cast<int64_t>(rows.size());
}

}  // namespace kavo_nox
