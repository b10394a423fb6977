// The CDC registration table: reading and writing a target's registration, its status
// machine, and applying a staged batch of captured changes, which advances the registration.

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "store/sql.h"
#include "store/store.h"
#include "store/transaction.h"

namespace kavo_nox {

namespace {

constexpr char kProvisioned[] = "PROVISIONED";
constexpr char kSeeded[] = "SEEDED";
constexpr char kActive[] = "ACTIVE";
constexpr char kDisabled[] = "DISABLED";
constexpr char kDefaultPlatform[] = "HANA";
constexpr char kDefaultMode[] = "DELETE_ONLY";
constexpr char kFallbackType[] = "VARCHAR";

// The staging columns of the change log are "_seq" and "_op", matched by DuckDB without regard
// to case. The change number is read as a number even when the staging table holds it as text.
constexpr char kSeqAsBigint[] = "CAST(\"_seq\" AS BIGINT)";

// One pass over a staging table (its name follows): the highest change number, the rows, the
// rows with a number, and the rows whose operation is none of insert, update and delete, with
// the number and operation of the first of them.
constexpr char kBatchSummary[] =
    "SELECT max(CAST(\"_seq\" AS BIGINT)), count(*), count(\"_seq\"), count(*) FILTER (WHERE "
    "\"_op\" IS NULL OR lower(\"_op\") NOT IN ('i','u','d')), min(CAST(\"_seq\" AS BIGINT)) "
    "FILTER (WHERE \"_op\" IS NULL OR lower(\"_op\") NOT IN ('i','u','d')), "
    "arg_min_null(\"_op\", CAST(\"_seq\" AS BIGINT)) FILTER (WHERE \"_op\" IS NULL OR "
    "lower(\"_op\") NOT IN ('i','u','d')) FROM ";

// The latest change of each key of the batch being applied. A temporary table belongs to its
// connection, so concurrent applies each have their own, and it goes with the connection.
constexpr char kBatchTable[] = "temp.main._kavo_nox_cdc_batch";

// A table's columns as a LIMIT 0 query reports them: names lower-cased, DuckDB's type texts.
struct TableShape {
  std::vector<std::string> names;
  std::vector<std::string> types;
};

TableShape Describe(duckdb::Connection& connection, const std::string& table,
                    const std::string& error_prefix) {
  auto result = connection.Query("SELECT * FROM " + table + " LIMIT 0");
  if (result->HasError()) throw std::runtime_error(error_prefix + result->GetError());
  TableShape shape;
  for (duckdb::idx_t i = 0; i < result->ColumnCount(); ++i) {
    shape.names.push_back(ToLowerAscii(result->ColumnName(i)));
    shape.types.push_back(result->types[i].ToString());
  }
  return shape;
}

std::unique_ptr<duckdb::MaterializedQueryResult> QueryOrFail(duckdb::Connection& connection,
                                                             const std::string& sql,
                                                             const std::string& error_prefix) {
  auto result = connection.Query(sql);
  if (result->HasError()) throw std::runtime_error(error_prefix + result->GetError());
  return result;
}

int64_t BigintOrZero(const duckdb::Value& value) {
  return value.IsNull() ? 0 : value.GetValue<int64_t>();
}

std::string TextOrEmpty(const duckdb::Value& value) {
  return value.IsNull() ? std::string() : value.ToString();
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool IsLegalCdcTransition(const std::string& from, const std::string& to) {
  if (from == kProvisioned) return to == kSeeded || to == kDisabled;
  if (from == kSeeded) return to == kActive || to == kDisabled;
  if (from == kActive) return to == kActive || to == kDisabled;
  if (from == kDisabled) return to == kProvisioned;
  return false;
}

// SQL converting the SAP text `expression` (dates YYYYMMDD, times HHMMSS) to `type`.
std::string SapTypedExpression(const std::string& expression, const std::string& type) {
  const std::string upper = UpperAscii(type);
  if (upper == "DATE") return "try_strptime(" + expression + ", '%Y%m%d')::DATE";
  if (upper == "TIME") return "try_strptime(" + expression + ", '%H%M%S')::TIME";
  if (upper.size() >= 9 && upper.compare(0, 9, "TIMESTAMP") == 0) {
    return "try_strptime(" + expression + ", '%Y%m%d%H%M%S')::" + type;
  }
  return "CAST(" + expression + " AS " + type + ")";
}

std::string ColumnTypeByName(const TableShape& shape, const std::string& name) {
  for (size_t i = 0; i < shape.names.size(); ++i) {
    if (shape.names[i] == name) return shape.types[i];
  }
  return kFallbackType;
}

// For each (lower-cased) key: the change's key text converted to the target column's type,
// named after the key.
std::vector<std::string> TypedKeys(const std::vector<std::string>& keys, const TableShape& target,
                                   const std::string& change_alias) {
  std::vector<std::string> items;
  for (const std::string& key : keys) {
    const std::string quoted = QuoteIdentifier(key);
    items.push_back(SapTypedExpression(change_alias + "." + quoted, ColumnTypeByName(target, key)) +
                    " AS " + quoted);
  }
  return items;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// t.<key> = c.<key> for each key, joined by AND.
std::string KeyMatch(const std::vector<std::string>& keys, const std::string& target_alias,
                     const std::string& change_alias) {
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += " AND ";
    const std::string quoted = QuoteIdentifier(key);
    out += target_alias + "." + quoted + " = " + change_alias + "." + quoted;
  }
  return out;
}

}  // namespace

CdcRegistration Store::GetCdc(const std::string& target) {
  duckdb::Connection connection(*db);
  auto result = QueryOrFail(connection,
                            "SELECT target, source, keys, platform, mode, log_table, status, "
                            "position FROM _kavo_nox_cdc WHERE target = " +
                                SqlLiteral(target),
                            "DuckDB cdc get failed: ");
  CdcRegistration registration;
  if (result->RowCount() == 0) return registration;
  registration.found = true;
  registration.target = TextOrEmpty(result->GetValue(0, 0));
  registration.source = TextOrEmpty(result->GetValue(1, 0));
  registration.keys = TextOrEmpty(result->GetValue(2, 0));
  registration.platform = TextOrEmpty(result->GetValue(3, 0));
  registration.mode = TextOrEmpty(result->GetValue(4, 0));
  registration.log_table = TextOrEmpty(result->GetValue(5, 0));
  registration.status = TextOrEmpty(result->GetValue(6, 0));
  registration.position = BigintOrZero(result->GetValue(7, 0));
  return registration;
}

void Store::RegisterCdc(const std::string& target, const std::string& source,
                        const std::string& keys, const std::string& platform,
                        const std::string& mode, const std::string& log_table) {
  duckdb::Connection connection(*db);
  const std::lock_guard<std::mutex> lock(cdc_writes);
  ExecuteSql(connection,
             "INSERT INTO _kavo_nox_cdc (target, source, keys, platform, mode, log_table, status, "
             "position, provisioned_ts) VALUES (" +
                 SqlLiteral(target) + "," + SqlLiteral(source) + "," + SqlLiteral(keys) + "," +
                 SqlLiteral(platform.empty() ? kDefaultPlatform : platform) + "," +
                 SqlLiteral(mode.empty() ? kDefaultMode : mode) + "," + SqlLiteral(log_table) +
                 ",'PROVISIONED',0,now()) ON CONFLICT (target) DO UPDATE SET "
                 "source=excluded.source, keys=excluded.keys, platform=excluded.platform, "
                 "mode=excluded.mode, log_table=excluded.log_table, status='PROVISIONED', "
                 "position=0, provisioned_ts=now(), error=NULL");
}

void Store::SetCdcStatus(const std::string& target, const std::string& status) {
  const CdcRegistration registration = GetCdc(target);
  if (!registration.found) throw std::runtime_error("CDC: no registration for " + target);
  if (registration.status == status && status != kActive) return;
  if (!IsLegalCdcTransition(registration.status, status)) {
    throw std::runtime_error("CDC: illegal transition " + registration.status + " -> " + status +
                             " for " + target);
  }
  std::string stamp;
  if (status == kSeeded) stamp = ", seeded_ts=now()";
  if (status == kActive) stamp = ", last_run_ts=now()";
  duckdb::Connection connection(*db);
  const std::lock_guard<std::mutex> lock(cdc_writes);
  ExecuteSql(connection, "UPDATE _kavo_nox_cdc SET status=" + SqlLiteral(status) + stamp +
                             " WHERE target=" + SqlLiteral(target));
}

CdcApplyResult Store::CdcApply(const std::string& target, const std::string& staging,
                               const std::vector<std::string>& keys) {
  CheckTableName(target);
  CheckTableName(staging);
  const CdcRegistration registration = GetCdc(target);
  if (!registration.found) throw std::runtime_error("CDC: no registration for " + target);

  CdcApplyResult result;
  result.position = registration.position;
  duckdb::Connection connection(*db);

  // Everything from the first read of the staging table on runs in one transaction: the
  // counts describe the very state the DELETE and INSERT change even while other connections
  // commit, and a failure anywhere leaves target, registration and staging as they were.
  RunInTransaction(connection, [&] {
    auto batch = QueryOrFail(connection, kBatchSummary + staging, "CDC: staging read failed: ");
    const int64_t rows = BigintOrZero(batch->GetValue(1, 0));
    const int64_t rows_without_seq = rows - BigintOrZero(batch->GetValue(2, 0));
    const int64_t rows_with_unknown_op = BigintOrZero(batch->GetValue(3, 0));
    if (rows == 0) {
      ExecuteSql(connection, "DROP TABLE IF EXISTS " + staging);
      return;
    }
    // A change without a number cannot be ordered against the others of its key, and one whose
    // operation is unknown cannot be applied; the position must not move past either, so the
    // batch is kept for inspection instead.
    const std::string not_applied = " staging rows in " + staging + " have ";
    if (rows_without_seq > 0) {
      throw std::runtime_error("CDC: " + std::to_string(rows_without_seq) + " of " +
                               std::to_string(rows) + not_applied +
                               "no _seq; the batch was not applied");
    }
    if (rows_with_unknown_op > 0) {
      const duckdb::Value first_op = batch->GetValue(5, 0);
      throw std::runtime_error(
          "CDC: " + std::to_string(rows_with_unknown_op) + " of " + std::to_string(rows) +
          not_applied + "an _op other than I, U or D, the first at _seq " +
          std::to_string(batch->GetValue(4, 0).GetValue<int64_t>()) + " (" +
          (first_op.IsNull() ? std::string("NULL") : "'" + first_op.ToString() + "'") +
          "); the batch was not applied");
    }
    const int64_t max_seq = batch->GetValue(0, 0).GetValue<int64_t>();

    const TableShape target_shape = Describe(connection, target, "CDC: target describe failed: ");
    const TableShape staging_shape =
        Describe(connection, staging, "CDC: staging describe failed: ");

    std::vector<std::string> lower_keys;
    for (const std::string& key : keys) {  // a key named twice is one column of the batch
      const std::string lower = ToLowerAscii(key);
      if (!Contains(lower_keys, lower)) lower_keys.push_back(lower);
    }
    std::vector<std::string> quoted_keys;
    std::vector<std::string> staged_keys;
    for (const std::string& key : lower_keys) {
      quoted_keys.push_back(QuoteIdentifier(key));
      staged_keys.push_back("c." + quoted_keys.back());
    }

    // The batch: the latest change of each key, computed once. Its keys are converted to the
    // target's types (so that DuckDB joins it to the target on plain equalities), its other
    // columns that the target has stay text until the insert converts them, and a flag says
    // whether the change is an upsert.
    std::vector<std::string> batch_columns = TypedKeys(lower_keys, target_shape, "c");
    std::vector<std::string> insert_columns = quoted_keys;
    std::vector<std::string> insert_values;
    for (const std::string& key : quoted_keys) insert_values.push_back("c." + key);
    std::vector<std::string> taken = lower_keys;
    for (size_t i = 0; i < target_shape.names.size(); ++i) {
      const std::string& name = target_shape.names[i];
      if (Contains(lower_keys, name) || !Contains(staging_shape.names, name)) continue;
      const std::string quoted = QuoteIdentifier(name);
      batch_columns.push_back("c." + quoted);
      insert_columns.push_back(quoted);
      insert_values.push_back(SapTypedExpression("c." + quoted, target_shape.types[i]));
      taken.push_back(name);
    }
    const std::string upsert = QuoteIdentifier(UnusedColumnName("kavo_nox_upsert", taken));
    batch_columns.push_back("lower(c.\"_op\")<>'d' AS " + upsert);
    QueryOrFail(connection,
                std::string("CREATE TEMP TABLE ") + kBatchTable + " AS SELECT " +
                    JoinSql(batch_columns, ",") + " FROM " + staging +
                    " c QUALIFY row_number() OVER (PARTITION BY " + JoinSql(staged_keys, ",") +
                    " ORDER BY " + kSeqAsBigint + " DESC)=1",
                "CDC: count failed: ");
    // The changes whose key is in the target are found by a semi join, which DuckDB builds on
    // the smaller side; upserts without a match are all upserts less those with one.
    const std::string cond = KeyMatch(lower_keys, "t", "c");
    auto counts = QueryOrFail(
        connection,
        "SELECT count(*) FILTER (WHERE NOT " + upsert + "),count(*) FILTER (WHERE " + upsert +
            "),(SELECT count(*) FILTER (WHERE " + upsert + ") FROM " + kBatchTable + ") FROM " +
            kBatchTable + " c WHERE EXISTS (SELECT 1 FROM " + target + " t WHERE " + cond + ")",
        "CDC: count failed: ");
    result.del = BigintOrZero(counts->GetValue(0, 0));
    result.upd = BigintOrZero(counts->GetValue(1, 0));
    result.ins = BigintOrZero(counts->GetValue(2, 0)) - result.upd;

    // Every changed key is deleted and the upserted ones inserted anew.
    const std::string advance =
        "UPDATE _kavo_nox_cdc SET position=" + std::to_string(max_seq) +
        ", last_run_ts=now(), status='ACTIVE' WHERE target=" + SqlLiteral(target);
    ExecuteSql(connection, "DELETE FROM " + target + " t WHERE EXISTS (SELECT 1 FROM " +
                               kBatchTable + " c WHERE " + cond + ")");
    ExecuteSql(connection, "INSERT INTO " + target + " (" + JoinSql(insert_columns, ",") +
                               ") SELECT " + JoinSql(insert_values, ",") + " FROM " + kBatchTable +
                               " c WHERE c." + upsert);
    {
      const std::lock_guard<std::mutex> lock(cdc_writes);
      ExecuteSql(connection, advance);
    }
    ExecuteSql(connection, "DROP TABLE " + staging);
    result.position = max_seq;
    result.applied = true;
  });
  return result;
}

}  // namespace kavo_nox
