// Snapshot merge: one MERGE makes the target equal to the staging snapshot by key, and the
// staging table is dropped in the same transaction.

#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "store/sql.h"
#include "store/store.h"
#include "store/transaction.h"

namespace kavo_nox {

namespace {

constexpr char kTargetAlias[] = "t";
constexpr char kStagingAlias[] = "s";

// left.<key> = right.<key> for each key (lower-cased, quoted), joined by AND; empty for no keys.
std::string SnapshotKeyConditions(const std::vector<std::string>& keys, const std::string& left,
                                  const std::string& right) {
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += " AND ";
    const std::string quoted = QuoteIdentifier(ToLowerAscii(key));
    out += left + "." + quoted + " = " + right + "." + quoted;
  }
  return out;
}

// The MERGE counts its own inserts and deletes, which costs no pass of its own (a join of the
// two key sets beside the MERGE cost a quarter of the MERGE). Each of those two actions carries
// a condition that is always true but draws the next number of a sequence of the connection's
// own: DuckDB (1.4.4) evaluates an action's condition once for each row of that action's class,
// so after the MERGE each sequence stands at the number of rows its action took. The tests
// compare the counts with the existence tests that define them, over many chunks. Every staging
// row is either inserted or matched, so the matched ones are the staged rows less the inserted
// ones, however many target rows each matches. The sequences are temporary: they belong to this
// connection and go with it.
constexpr char kInsertedSequence[] = "kavo_nox_merge_inserted";
constexpr char kDeletedSequence[] = "kavo_nox_merge_deleted";
constexpr char kSequenceSchema[] = "temp.main.";

// " AND nextval('temp.main.<sequence>') > 0": the condition that counts the rows of an action.
std::string CountedBy(const char* sequence) {
  return std::string(" AND nextval(") + SqlLiteral(kSequenceSchema + std::string(sequence)) +
         ") > 0";
}

// The staging rows, in a query that also binds the key conditions against both tables, so that
// a missing table, a missing key column or an empty key list fails here, before the MERGE.
int64_t CountStagedRows(duckdb::Connection& connection, const std::string& target,
                        const std::string& staging, const std::string& cond) {
  auto counted =
      connection.Query("SELECT count(*) FROM " + staging + " AS s LEFT JOIN (SELECT * FROM " +
                       target + " LIMIT 0) AS t ON " + cond);
  if (counted->HasError()) {
    throw std::runtime_error("DuckDB snapshot count failed: " + counted->GetError());
  }
  return counted->GetValue(0, 0).GetValue<int64_t>();
}

// How many numbers the MERGE drew from each sequence (none drawn reads as 0).
MergeCounts ReadMergeCounts(duckdb::Connection& connection, int64_t staged) {
  auto last_value = [](const char* sequence) {
    return "coalesce(max(last_value) FILTER (WHERE sequence_name = " + SqlLiteral(sequence) +
           "), 0)";
  };
  auto counted =
      connection.Query("SELECT " + last_value(kInsertedSequence) + "," +
                       last_value(kDeletedSequence) + " FROM duckdb_sequences() WHERE temporary");
  if (counted->HasError()) {
    throw std::runtime_error("DuckDB snapshot count failed: " + counted->GetError());
  }
  MergeCounts counts;
  counts.ins = counted->GetValue(0, 0).GetValue<int64_t>();
  counts.upd = staged - counts.ins;
  counts.del = counted->GetValue(1, 0).GetValue<int64_t>();
  return counts;
}

}  // namespace

MergeCounts Store::SnapshotMerge(const std::string& target, const std::string& staging,
                                 const std::vector<std::string>& keys) {
  CheckTableName(target);
  CheckTableName(staging);
  duckdb::Connection connection(*db);

  auto description = connection.Query("SELECT * FROM " + target + " LIMIT 0");
  if (description->HasError()) {
    throw std::runtime_error("DuckDB describe failed: " + description->GetError());
  }
  std::vector<std::string> columns;
  for (duckdb::idx_t i = 0; i < description->ColumnCount(); ++i) {
    columns.push_back(ToLowerAscii(description->ColumnName(i)));
  }

  const std::string cond = SnapshotKeyConditions(keys, kTargetAlias, kStagingAlias);
  std::vector<std::string> lower_keys;
  for (const std::string& key : keys) lower_keys.push_back(ToLowerAscii(key));

  std::string insert_columns;
  std::string insert_values;
  std::string update_set;
  for (const std::string& column : columns) {
    const std::string quoted = QuoteIdentifier(column);
    if (!insert_columns.empty()) {
      insert_columns += ",";
      insert_values += ",";
    }
    insert_columns += quoted;
    insert_values += std::string(kStagingAlias) + "." + quoted;
    bool is_key = false;
    for (const std::string& key : lower_keys) is_key |= key == column;
    if (is_key) continue;
    if (!update_set.empty()) update_set += ",";
    update_set += quoted + "=" + kStagingAlias + "." + quoted;
  }

  std::string merge = "MERGE INTO " + target + " AS t USING " + staging + " AS s ON " + cond;
  if (!update_set.empty()) merge += " WHEN MATCHED THEN UPDATE SET " + update_set;
  merge += " WHEN NOT MATCHED" + CountedBy(kInsertedSequence) + " THEN INSERT (" + insert_columns +
           ") VALUES (" + insert_values + ") WHEN NOT MATCHED BY SOURCE" +
           CountedBy(kDeletedSequence) + " THEN DELETE";

  // Everything runs in one transaction, so that the staged rows are counted in the very state
  // the MERGE works on even while other connections commit: a second connection, or a count
  // before BEGIN, sees the tables at another moment. A failed count rolls back the
  // transaction, which has changed nothing yet.
  MergeCounts counts;
  DeclaredWrites writes(connection, table_writes,
                        {.updated = {target}, .appended = {target}, .read = {staging}});
  RunInTransaction(connection, writes, [&] {
    for (const char* sequence : {kInsertedSequence, kDeletedSequence}) {
      ExecuteSql(connection, std::string("CREATE TEMP SEQUENCE ") + sequence);
    }
    const int64_t staged = CountStagedRows(connection, target, staging, cond);
    ExecuteSql(connection, merge);
    counts = ReadMergeCounts(connection, staged);
    ExecuteSql(connection, "DROP TABLE " + staging);
  });
  return counts;
}

}  // namespace kavo_nox
