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

// The counts come from one full outer join of the two key sets: a staging row without a match
// appears once with an empty target side (ins), a target row without a match once with an
// empty staging side (del), and every other staging row has a match (upd). This gives exactly
// what three separate EXISTS counts give, duplicates and NULL keys included, with one join
// instead of three.
MergeCounts CountSnapshotRows(duckdb::Connection& connection, const std::string& target,
                              const std::string& staging,
                              const std::vector<std::string>& lower_keys, const std::string& cond) {
  const std::string marker = UnusedColumnName("kavo_nox_present", lower_keys);
  std::string key_list;
  for (const std::string& key : lower_keys) key_list += QuoteIdentifier(key) + ",";
  auto counted = connection.Query("SELECT count(*) FILTER (WHERE t." + marker +
                                  " IS NULL) AS ins,(SELECT count(*) FROM " + staging +
                                  ") AS staged,count(*) FILTER (WHERE s." + marker +
                                  " IS NULL) AS del FROM (SELECT " + key_list + "1 AS " + marker +
                                  " FROM " + staging + ") s FULL OUTER JOIN (SELECT " + key_list +
                                  "1 AS " + marker + " FROM " + target + ") t ON " + cond);
  if (counted->HasError()) {
    throw std::runtime_error("DuckDB snapshot count failed: " + counted->GetError());
  }
  MergeCounts counts;
  counts.ins = counted->GetValue(0, 0).GetValue<int64_t>();
  counts.upd = counted->GetValue(1, 0).GetValue<int64_t>() - counts.ins;
  counts.del = counted->GetValue(2, 0).GetValue<int64_t>();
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
  merge += " WHEN NOT MATCHED THEN INSERT (" + insert_columns + ") VALUES (" + insert_values +
           ") WHEN NOT MATCHED BY SOURCE THEN DELETE";

  // The counts run inside the transaction, just before the MERGE, so that they describe the
  // very state the MERGE works on even while other connections commit: a second connection,
  // or a count before BEGIN, sees the tables at another moment. A failed count rolls back
  // the transaction, which has changed nothing yet.
  MergeCounts counts;
  RunInTransaction(connection, [&] {
    counts = CountSnapshotRows(connection, target, staging, lower_keys, cond);
    ExecuteSql(connection, merge);
    ExecuteSql(connection, "DROP TABLE " + staging);
  });
  return counts;
}

}  // namespace kavo_nox
