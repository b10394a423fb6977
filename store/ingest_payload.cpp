// Store::IngestPayload: rows of an asXML payload, streamed into a query appender as text and
// moved into the target by one set-based statement, all in one transaction.
#include "store/ingest_payload.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "duckdb.hpp"
#include "store/asxml_reader.h"
#include "store/payload_frame.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/transaction.h"

namespace kavo_nox {
namespace {

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// A query appender that runs its statement only when closed (never by row count), and that
// can drop what it holds so that its destructor runs nothing.
class BatchAppender : public duckdb::QueryAppender {
 public:
  BatchAppender(duckdb::Connection& connection, const std::string& statement,
                duckdb::vector<duckdb::LogicalType> types, duckdb::vector<std::string> names)
      : duckdb::QueryAppender(connection, statement, std::move(types), std::move(names),
                              kIngestBatchTable) {
    flush_count = std::numeric_limits<duckdb::idx_t>::max();
  }

  void Discard() {
    chunk.Reset();
    collection->Reset();
    column = 0;
  }
};

// The state the header and row callbacks share during one ingest.
class IngestBatch {
 public:
  IngestBatch(duckdb::Connection& connection, std::string_view document, const std::string& target,
              int mode, const std::vector<std::string>& keys, const std::string& op_col)
      : connection_(connection),
        document_(document),
        target_(target),
        mode_(mode),
        keys_(keys),
        op_col_(op_col) {}

  // The header callback: describes the target, builds the statement and the appender.
  void Begin(const std::vector<std::string>& names) {
    std::unique_ptr<duckdb::MaterializedQueryResult> described =
        connection_.Query("SELECT * FROM " + target_ + " LIMIT 0");
    if (described->HasError()) {
      throw std::runtime_error("DuckDB describe failed: " + described->GetError());
    }
    std::unordered_map<std::string, duckdb::LogicalType> target_types;
    for (std::size_t i = 0; i < described->names.size(); ++i) {
      target_types.emplace(ToLowerAscii(described->names[i]), described->types[i]);
    }

    std::vector<IngestColumn> columns;
    duckdb::vector<duckdb::LogicalType> batch_types;
    for (const std::string& name : names) {
      IngestColumn column{name, IngestColumnKind::kText, ""};
      duckdb::LogicalType batch_type = duckdb::LogicalType::VARCHAR;
      auto it = target_types.find(ToLowerAscii(name));
      if (it != target_types.end()) {
        switch (it->second.id()) {
          case duckdb::LogicalTypeId::BLOB:
            batch_type = duckdb::LogicalType::BLOB;
            break;
          case duckdb::LogicalTypeId::VARCHAR:
            break;
          case duckdb::LogicalTypeId::DATE:
            column.kind = IngestColumnKind::kDate;
            break;
          default:
            column.kind = IngestColumnKind::kCast;
            column.target_type = it->second.ToString();
        }
      }
      columns.push_back(std::move(column));
      batch_types.push_back(batch_type);
    }

    names_ = names;
    const std::string statement = BuildIngestStatement(target_, columns, mode_, keys_, op_col_);
    duckdb::vector<std::string> batch_names(names.begin(), names.end());
    appender_ = std::make_unique<BatchAppender>(connection_, statement, batch_types,
                                                std::move(batch_names));
    chunk_ = std::make_unique<duckdb::DataChunk>();
    chunk_->Initialize(duckdb::Allocator::DefaultAllocator(), batch_types, kIngestChunkRows);
    chunk_->Reset();
  }

  // The row callback: checks the row against the first row and adds its values to the chunk.
  void Append(const std::vector<ByteView>& values, const std::vector<uint32_t>& ids) {
    const int64_t row_number = total_rows_ + 1;
    if (total_rows_ == 0) {
      first_ids_ = ids;
    } else {
      CheckSameColumns(values.size(), ids, row_number);
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
      duckdb::Vector& vector = chunk_->data[i];
      auto* strings = duckdb::FlatVector::GetData<duckdb::string_t>(vector);
      const ByteView& value = values[i];
      if (value.size == 0) {
        strings[chunk_rows_] = duckdb::string_t("", 0);
        continue;
      }
      CheckIngestValueLength(value.size, row_number, names_[i]);
      const auto length = static_cast<uint32_t>(value.size);
      if (InDocument(value)) {
        // The document outlives the chunk, and the appender copies the bytes it keeps.
        strings[chunk_rows_] = duckdb::string_t(value.data, length);
      } else {
        strings[chunk_rows_] = duckdb::StringVector::AddStringOrBlob(vector, value.data, length);
      }
    }
    ++chunk_rows_;
    ++total_rows_;
    if (chunk_rows_ == kIngestChunkRows) AppendChunk();
  }

  // Hands the last partial chunk to the appender.
  void Flush() {
    if (appender_ && chunk_rows_ > 0) AppendChunk();
  }

  // Runs the batch statement over every appended row.
  void Close() {
    if (appender_) appender_->Close();
  }

  // Drops every appended row without running the statement.
  void Discard() {
    if (appender_) appender_->Discard();
  }

  int64_t total_rows() const { return total_rows_; }

 private:
  bool InDocument(const ByteView& value) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(document_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(value.data);
    return at >= begin && at - begin <= document_.size() &&
           value.size <= document_.size() - (at - begin);
  }

  void AppendChunk() {
    chunk_->SetCardinality(chunk_rows_);
    appender_->AppendDataChunk(*chunk_);
    chunk_->Reset();
    chunk_rows_ = 0;
  }

  void CheckSameColumns(std::size_t count, const std::vector<uint32_t>& ids, int64_t row) {
    const std::size_t common = std::min(ids.size(), first_ids_.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (ids[i] != first_ids_[i]) {
        throw std::runtime_error("asXML row " + std::to_string(row) + ", column " +
                                 std::to_string(i + 1) + ": expected " + names_[i] +
                                 " as in the first row");
      }
    }
    if (count != names_.size()) {
      throw std::runtime_error("asXML row " + std::to_string(row) + " has " +
                               std::to_string(count) + " columns, the first row has " +
                               std::to_string(names_.size()) + " (column " +
                               std::to_string(common + 1) + " differs)");
    }
  }

  duckdb::Connection& connection_;
  std::string_view document_;
  const std::string& target_;
  int mode_;
  const std::vector<std::string>& keys_;
  const std::string& op_col_;
  std::vector<std::string> names_;
  std::vector<uint32_t> first_ids_;
  std::unique_ptr<BatchAppender> appender_;
  std::unique_ptr<duckdb::DataChunk> chunk_;
  duckdb::idx_t chunk_rows_ = 0;
  int64_t total_rows_ = 0;
};

}  // namespace

bool NameEqualsIgnoreCase(const std::string& op_lower, const std::string& name) {
  return !op_lower.empty() && op_lower == ToLowerAscii(name);
}

std::string BuildIngestStatement(const std::string& target,
                                 const std::vector<IngestColumn>& columns, int mode,
                                 const std::vector<std::string>& keys, const std::string& op_col) {
  const std::string op_lower = ToLowerAscii(op_col);
  const std::string op = QuoteIdentifier(op_lower);
  const bool has_op = mode == 2 && !op_col.empty();
  const bool merge = (mode == 1 || mode == 2) && !keys.empty();

  std::vector<std::string> key_names;
  for (const std::string& key : keys) key_names.push_back(ToLowerAscii(key));

  std::vector<std::string> select_items;
  std::vector<std::string> column_items;
  std::vector<std::string> value_items;
  std::vector<std::string> update_items;
  for (const IngestColumn& column : columns) {
    if (NameEqualsIgnoreCase(op_lower, column.name)) continue;
    const std::string lower = ToLowerAscii(column.name);
    const std::string c = QuoteIdentifier(lower);
    switch (column.kind) {
      case IngestColumnKind::kDate:
        select_items.push_back("CASE WHEN " + c + "='0000-00-00' OR trim(" + c +
                               ",' -') = '' THEN NULL ELSE " + c + "::DATE END AS " + c);
        break;
      case IngestColumnKind::kText:
        select_items.push_back(c + " AS " + c);
        break;
      case IngestColumnKind::kCast:
        select_items.push_back(c + "::" + column.target_type + " AS " + c);
        break;
    }
    column_items.push_back(c);
    value_items.push_back("s." + c);
    bool is_key = false;
    for (const std::string& key : key_names) is_key = is_key || key == lower;
    if (!is_key) update_items.push_back(c + "=s." + c);
  }
  const std::string select_list = Join(select_items, ",");
  const std::string column_list = Join(column_items, ",");
  const std::string batch = kIngestBatchTable;

  if (!merge) {
    std::string statement =
        "INSERT INTO " + target + " (" + column_list + ") SELECT " + select_list + " FROM " + batch;
    if (has_op) statement += " WHERE lower(" + op + ") IN ('i','u')";
    return statement;
  }

  std::vector<std::string> conditions;
  for (const std::string& key : key_names) {
    const std::string k = QuoteIdentifier(key);
    conditions.push_back("t." + k + " = s." + k);
  }
  std::string statement = "MERGE INTO " + target + " AS t USING (SELECT " + select_list +
                          (has_op ? ", " + op : "") + " FROM " + batch + ") AS s ON " +
                          Join(conditions, " AND ");
  const std::string insert =
      " THEN INSERT (" + column_list + ") VALUES (" + Join(value_items, ",") + ")";
  if (has_op) {
    statement += " WHEN MATCHED AND lower(s." + op + ") = 'd' THEN DELETE";
    if (!update_items.empty()) {
      statement += " WHEN MATCHED AND lower(s." + op + ") IN ('i','u') THEN UPDATE SET " +
                   Join(update_items, ",");
    }
    statement += " WHEN NOT MATCHED AND lower(s." + op + ") IN ('i','u')" + insert;
  } else {
    if (!update_items.empty()) {
      statement += " WHEN MATCHED THEN UPDATE SET " + Join(update_items, ",");
    }
    statement += " WHEN NOT MATCHED" + insert;
  }
  return statement;
}

void CheckIngestValueLength(uint64_t size, int64_t row, const std::string& column) {
  if (size > kMaxIngestValueBytes) {
    throw std::runtime_error("asXML row " + std::to_string(row) + ", column " + column +
                             ": value of " + std::to_string(size) +
                             " bytes exceeds the string limit of " +
                             std::to_string(kMaxIngestValueBytes) + " bytes");
  }
}

int64_t Store::IngestPayload(const std::string& target, const std::string& payload, int mode,
                             const std::vector<std::string>& keys, const std::string& parquet_out,
                             const std::string& init_sql, const std::string& ddl,
                             const std::string& op_col) {
  CheckTableName(target);
  std::string decoded;
  std::string_view document = payload;
  if (IsCompressedPayload(payload)) {
    decoded = DecodePayload(payload, kPayloadLimitBytes);
    document = decoded;
  }

  duckdb::Connection connection(*db);
  if (!init_sql.empty()) ExecuteSql(connection, init_sql);
  if (!ddl.empty()) ExecuteSql(connection, ddl);

  IngestBatch batch(connection, document, target, mode, keys, op_col);
  if (!document.empty()) {
    // The transaction opens before the first row reaches the appender, so that whatever fails
    // later (document, cast, statement, commit) leaves the target as it was.
    RunInTransaction(connection, [&] {
      try {
        ParseSxml(
            document, [&](const std::vector<std::string>& names) { batch.Begin(names); },
            [&](const std::vector<ByteView>& values, const std::vector<uint32_t>& ids) {
              batch.Append(values, ids);
            });
        batch.Flush();
        // Every row is in the appender now: the decoded document is no longer needed while
        // the statement runs.
        std::string().swap(decoded);
        batch.Close();
      } catch (const duckdb::Exception& e) {
        batch.Discard();
        // DuckDB's exceptions carry their details as JSON; the caller gets the plain message.
        throw std::runtime_error(duckdb::ErrorData(e).Message());
      } catch (...) {
        batch.Discard();
        throw;
      }
    });
  }
  if (!parquet_out.empty()) {
    ExecuteSql(connection,
               "COPY " + target + " TO " + SqlLiteral(parquet_out) + " (FORMAT PARQUET)");
  }
  return batch.total_rows();
}

}  // namespace kavo_nox
