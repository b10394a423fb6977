// The CDC registration table: reading and writing a target's registration, its status
// machine, and applying a staged batch of captured changes, which advances the registration.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "store/sql.h"
#include "store/store.h"
#include "store/transaction.h"

namespace kavo_nox {

namespace {

constexpr char kRegistrationTable[] = "_kavo_nox_cdc";
constexpr char kProvisioned[] = "PROVISIONED";
constexpr char kSeeded[] = "SEEDED";
constexpr char kActive[] = "ACTIVE";
constexpr char kDisabled[] = "DISABLED";
constexpr char kDefaultPlatform[] = "HANA";
constexpr char kDefaultMode[] = "DELETE_ONLY";
constexpr char kFallbackType[] = "VARCHAR";

// The registration table's own writes take it alone, so that they run one at a time.
OperationWrites RegistrationWrites() {
  return {.updated = {kRegistrationTable}, .appended = {}, .alone = true, .read = {}};
}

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

// A table's columns as a LIMIT 0 query reports them: names lower-cased, the names quoted as the
// table cases them, DuckDB's type texts.
struct TableShape {
  std::vector<std::string> names;
  std::vector<std::string> cased;
  std::vector<std::string> types;
};

TableShape Describe(duckdb::Connection& connection, const std::string& table,
                    const std::string& error_prefix) {
  auto result = connection.Query("SELECT * FROM " + table + " LIMIT 0");
  if (result->HasError()) throw std::runtime_error(error_prefix + result->GetError());
  TableShape shape;
  for (duckdb::idx_t i = 0; i < result->ColumnCount(); ++i) {
    shape.names.push_back(ToLowerAscii(result->ColumnName(i)));
    shape.cased.push_back(QuoteIdentifier(result->ColumnName(i)));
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

// The name of the target column `name` (lower-cased) quoted as the table cases it, or `name`
// quoted when the table has no such column. DuckDB 1.4.4 fails an INSERT ... SELECT ... ON
// CONFLICT whose column list cases a key otherwise than the table ("NOT NULL constraint failed").
std::string CasedName(const TableShape& shape, const std::string& name) {
  for (size_t i = 0; i < shape.names.size(); ++i) {
    if (shape.names[i] == name) return shape.cased[i];
  }
  return QuoteIdentifier(name);
}

// The parts of a table name as IsTableName accepts it, unquoted and lower-cased (DuckDB matches
// names without regard to case, quoted or not).
std::vector<std::string> TableNameParts(const std::string& name) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '"') {
      if (quoted && i + 1 < name.size() && name[i + 1] == '"') {
        parts.back() += name[++i];
      } else {
        quoted = !quoted;
      }
    } else if (name[i] == '.' && !quoted) {
      parts.emplace_back();
    } else {
      parts.back() += name[i];
    }
  }
  for (std::string& part : parts) part = ToLowerAscii(part);
  return parts;
}

// Whether an update in place of `target`'s rows on `keys` (lower-cased) leaves the same rows and
// meets the same constraints as deleting them and inserting them anew: the table has a primary
// key or unique constraint on exactly these columns and no other unique constraint, index or
// foreign key, and no foreign key refers to it. A name that could mean more than one table of
// the catalogue counts as no, so does a table without constraints.
bool KeyedOnExactly(duckdb::Connection& connection, const std::string& target,
                    const std::vector<std::string>& keys) {
  const std::vector<std::string> parts = TableNameParts(target);
  const std::string table = SqlLiteral(parts.back());
  std::string match = "lower(table_name)=" + table;
  if (parts.size() == 2) {
    const std::string qualifier = SqlLiteral(parts[0]);
    match +=
        " AND (lower(schema_name)=" + qualifier + " OR lower(database_name)=" + qualifier + ")";
  } else if (parts.size() == 3) {
    match += " AND lower(database_name)=" + SqlLiteral(parts[0]) +
             " AND lower(schema_name)=" + SqlLiteral(parts[1]);
  }
  std::vector<std::string> key_literals;
  for (const std::string& key : keys) key_literals.push_back(SqlLiteral(key));
  const std::string unique = "constraint_type IN ('PRIMARY KEY','UNIQUE')";
  auto found = QueryOrFail(
      connection,
      "SELECT (SELECT count(*) FROM duckdb_tables() WHERE " + match +
          "),(SELECT count(*) FROM duckdb_constraints() WHERE " + match + " AND " + unique +
          " AND len(constraint_column_names)=" + std::to_string(keys.size()) +
          " AND list_has_all(list_transform(constraint_column_names, lambda x: lower(x)), [" +
          JoinSql(key_literals, ",") + "])),(SELECT count(*) FROM duckdb_constraints() WHERE " +
          match + " AND (" + unique +
          " OR constraint_type='FOREIGN KEY')),(SELECT count(*) FROM duckdb_indexes() WHERE " +
          match +
          "),(SELECT count(*) FROM duckdb_constraints() WHERE constraint_type='FOREIGN KEY' AND "
          "lower(referenced_table)=" +
          table + ")",
      "CDC: target describe failed: ");
  return BigintOrZero(found->GetValue(0, 0)) == 1 && BigintOrZero(found->GetValue(1, 0)) == 1 &&
         BigintOrZero(found->GetValue(2, 0)) == 1 && BigintOrZero(found->GetValue(3, 0)) == 0 &&
         BigintOrZero(found->GetValue(4, 0)) == 0;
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
  const std::string upsert =
      "INSERT INTO _kavo_nox_cdc (target, source, keys, platform, mode, log_table, status, "
      "position, provisioned_ts) VALUES (" +
      SqlLiteral(target) + "," + SqlLiteral(source) + "," + SqlLiteral(keys) + "," +
      SqlLiteral(platform.empty() ? kDefaultPlatform : platform) + "," +
      SqlLiteral(mode.empty() ? kDefaultMode : mode) + "," + SqlLiteral(log_table) +
      ",'PROVISIONED',0,now()) ON CONFLICT (target) DO UPDATE SET "
      "source=excluded.source, keys=excluded.keys, platform=excluded.platform, "
      "mode=excluded.mode, log_table=excluded.log_table, status='PROVISIONED', "
      "position=0, provisioned_ts=now(), error=NULL";
  duckdb::Connection connection(*db);
  DeclaredWrites writes(connection, table_writes, RegistrationWrites());
  RunInTransaction(connection, writes, [&] { ExecuteSql(connection, upsert); });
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
  DeclaredWrites writes(connection, table_writes, RegistrationWrites());
  RunInTransaction(connection, writes, [&] {
    ExecuteSql(connection, "UPDATE _kavo_nox_cdc SET status=" + SqlLiteral(status) + stamp +
                               " WHERE target=" + SqlLiteral(target));
  });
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
  DeclaredWrites writes(
      connection, table_writes,
      {.updated = {target, kRegistrationTable}, .appended = {target}, .read = {staging}});
  RunInTransaction(connection, writes, [&] {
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
    std::vector<std::string> cased_keys;
    for (const std::string& key : lower_keys) cased_keys.push_back(CasedName(target_shape, key));
    std::vector<std::string> insert_columns = cased_keys;
    std::vector<std::string> insert_values;
    for (const std::string& key : quoted_keys) insert_values.push_back("c." + key);
    std::vector<std::string> taken = lower_keys;
    std::vector<std::string> set_columns;  // every column but the keys, as the update sets them
    for (size_t i = 0; i < target_shape.names.size(); ++i) {
      const std::string& name = target_shape.names[i];
      if (Contains(lower_keys, name)) continue;
      const std::string& cased = target_shape.cased[i];
      set_columns.push_back(cased + "=excluded." + cased);
      if (!Contains(staging_shape.names, name)) continue;
      const std::string quoted = QuoteIdentifier(name);
      batch_columns.push_back("c." + quoted);
      insert_columns.push_back(cased);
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
    // the smaller side; upserts without a match are all upserts less those with one. For a
    // keyed target, the upserts whose converted keys meet (or hold NULLs alike) are counted too.
    const bool keyed = KeyedOnExactly(connection, target, lower_keys);
    const std::string cond = KeyMatch(lower_keys, "t", "c");
    const std::string upserts = std::string(" FROM ") + kBatchTable + " WHERE " + upsert;
    auto counts =
        QueryOrFail(connection,
                    "SELECT count(*) FILTER (WHERE NOT " + upsert + "),count(*) FILTER (WHERE " +
                        upsert + "),(SELECT count(*)" + upserts + ")," +
                        (keyed ? "(SELECT count(*) FROM (SELECT 1" + upserts + " GROUP BY " +
                                     JoinSql(quoted_keys, ",") + " HAVING count(*)>1))"
                               : std::string("0")) +
                        " FROM " + kBatchTable + " c WHERE EXISTS (SELECT 1 FROM " + target +
                        " t WHERE " + cond + ")",
                    "CDC: count failed: ");
    result.del = BigintOrZero(counts->GetValue(0, 0));
    result.upd = BigintOrZero(counts->GetValue(1, 0));
    result.ins = BigintOrZero(counts->GetValue(2, 0)) - result.upd;

    // Deleting a row and inserting it anew leaves the old row's space in the table for good
    // when the table has an index, so upserts go in as INSERT ... ON CONFLICT where that gives
    // the very rows and errors the delete and insert give: a column the staging table lacks
    // takes its default in the insert, and excluded carries that default into the update.
    // Upserts that one statement would merge, and a form DuckDB does not accept (a generated
    // column cannot be set), take the delete and insert.
    const std::string insert = "INSERT INTO " + target + " (" + JoinSql(insert_columns, ",") +
                               ") SELECT " + JoinSql(insert_values, ",") + " FROM " + kBatchTable +
                               " c WHERE c." + upsert;
    std::string in_place;
    if (keyed && BigintOrZero(counts->GetValue(3, 0)) == 0) {
      in_place = insert + " ON CONFLICT (" + JoinSql(cased_keys, ",") + ")" +
                 (set_columns.empty() ? std::string(" DO NOTHING")
                                      : " DO UPDATE SET " + JoinSql(set_columns, ","));
      if (connection.Prepare(in_place)->HasError()) in_place.clear();
    }
    const std::string advance =
        "UPDATE _kavo_nox_cdc SET position=" + std::to_string(max_seq) +
        ", last_run_ts=now(), status='ACTIVE' WHERE target=" + SqlLiteral(target);
    ExecuteSql(connection, "DELETE FROM " + target + " t WHERE EXISTS (SELECT 1 FROM " +
                               kBatchTable + " c WHERE " +
                               (in_place.empty() ? "" : "NOT c." + upsert + " AND ") + cond + ")");
    ExecuteSql(connection, in_place.empty() ? insert : in_place);
    ExecuteSql(connection, advance);
    ExecuteSql(connection, "DROP TABLE " + staging);
    result.position = max_seq;
    result.applied = true;
  });
  return result;
}

}  // namespace kavo_nox
