#include "store/sql.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <iterator>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "duckdb.hpp"
#include "store/json.h"
#include "store/store.h"
#include "store/worker_pool.h"

namespace kavo_nox {
namespace {

constexpr char kExecuteFailed[] = "DuckDB execute failed: ";
constexpr char kQueryFailed[] = "DuckDB query failed: ";

bool IsIdentifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentifierByte(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Reads one plain or double-quoted identifier at text[pos]; returns the offset just after it,
// or npos when none stands there.
size_t ScanIdentifier(const std::string& text, size_t pos) {
  if (pos >= text.size()) return std::string::npos;
  if (text[pos] == '"') {
    size_t i = pos + 1;
    size_t inner = 0;
    for (;;) {
      if (i >= text.size()) return std::string::npos;
      if (text[i] == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          i += 2;
          ++inner;
          continue;
        }
        return inner == 0 ? std::string::npos : i + 1;
      }
      ++i;
      ++inner;
    }
  }
  if (!IsIdentifierStart(text[pos])) return std::string::npos;
  size_t i = pos + 1;
  while (i < text.size() && IsIdentifierByte(text[i])) ++i;
  return i;
}

constexpr int kMaxTableNameParts = 3;  // catalog.schema.table

}  // namespace

std::string ResultChainError(duckdb::QueryResult& first) {
  for (duckdb::QueryResult* result = &first; result != nullptr; result = result->next.get()) {
    if (result->HasError()) return result->GetError();
  }
  return std::string();
}

void ExecuteSql(duckdb::Connection& connection, const std::string& sql) {
  auto result = connection.Query(sql);
  const std::string error = ResultChainError(*result);
  if (!error.empty()) throw std::runtime_error(kExecuteFailed + error);
}

std::string SqlLiteral(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (const char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string JoinSql(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string QuoteIdentifier(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string UnusedColumnName(std::string name, const std::vector<std::string>& taken) {
  while (std::find(taken.begin(), taken.end(), name) != taken.end()) name += "_";
  return name;
}

bool IsTableName(const std::string& text) {
  size_t pos = 0;
  for (int part = 1; part <= kMaxTableNameParts; ++part) {
    pos = ScanIdentifier(text, pos);
    if (pos == std::string::npos) return false;
    if (pos == text.size()) return true;
    if (text[pos] != '.') return false;
    ++pos;
  }
  return false;
}

void CheckTableName(const std::string& text) {
  if (!IsTableName(text)) {
    throw std::runtime_error("invalid table name: " + text +
                             " (expected one to three dot-separated identifiers, each plain or "
                             "double-quoted)");
  }
}

namespace {

// How a column's values are written into a JSON row: numbers and booleans bare, everything
// else as a JSON string, each as DuckDB's own text of the value (Value::ToString, which for
// every type is the default cast to VARCHAR). Integers, booleans and narrow decimals are
// formatted here from the raw values, which gives the same digits without the cast's
// intermediate strings; every other type goes through DuckDB's vectorised cast.
enum class ColumnWriter {
  kString,      // VARCHAR: its bytes as a JSON string
  kBoolean,     // true or false
  kSigned,      // TINYINT to BIGINT
  kUnsigned,    // UTINYINT to UBIGINT
  kDecimal,     // DECIMAL stored in 16 to 64 bits
  kBareText,    // HUGEINT and wide DECIMAL: DuckDB's text unquoted
  kFloating,    // FLOAT, DOUBLE: DuckDB's text, quoted for NaN and infinities
  kQuotedText,  // every other type: DuckDB's text as a JSON string
};

struct ColumnPlan {
  std::string member_prefix;  // separator, quoted name and colon
  ColumnWriter writer;
  duckdb::LogicalTypeId type_id;
  duckdb::PhysicalType physical;
  uint8_t scale;  // DECIMAL only
};

ColumnWriter WriterOf(const duckdb::LogicalType& type) {
  switch (type.id()) {
    case duckdb::LogicalTypeId::VARCHAR:
      return ColumnWriter::kString;
    case duckdb::LogicalTypeId::BOOLEAN:
      return ColumnWriter::kBoolean;
    case duckdb::LogicalTypeId::TINYINT:
    case duckdb::LogicalTypeId::SMALLINT:
    case duckdb::LogicalTypeId::INTEGER:
    case duckdb::LogicalTypeId::BIGINT:
      return ColumnWriter::kSigned;
    case duckdb::LogicalTypeId::UTINYINT:
    case duckdb::LogicalTypeId::USMALLINT:
    case duckdb::LogicalTypeId::UINTEGER:
    case duckdb::LogicalTypeId::UBIGINT:
      return ColumnWriter::kUnsigned;
    case duckdb::LogicalTypeId::DECIMAL:
      return type.InternalType() == duckdb::PhysicalType::INT128 ? ColumnWriter::kBareText
                                                                 : ColumnWriter::kDecimal;
    case duckdb::LogicalTypeId::HUGEINT:
      return ColumnWriter::kBareText;
    case duckdb::LogicalTypeId::FLOAT:
    case duckdb::LogicalTypeId::DOUBLE:
      return ColumnWriter::kFloating;
    default:
      return ColumnWriter::kQuotedText;
  }
}

bool NeedsCast(ColumnWriter writer) {
  return writer == ColumnWriter::kBareText || writer == ColumnWriter::kFloating ||
         writer == ColumnWriter::kQuotedText;
}

std::vector<ColumnPlan> PlanColumns(const duckdb::QueryResult& result) {
  std::vector<ColumnPlan> plan;
  plan.reserve(result.names.size());
  for (size_t i = 0; i < result.names.size(); ++i) {
    const duckdb::LogicalType& type = result.types[i];
    std::string prefix = i == 0 ? "{" : ",";
    prefix += JsonQuote(result.names[i]);
    prefix += ':';
    const uint8_t scale =
        type.id() == duckdb::LogicalTypeId::DECIMAL ? duckdb::DecimalType::GetScale(type) : 0;
    plan.push_back({std::move(prefix), WriterOf(type), type.id(), type.InternalType(), scale});
  }
  return plan;
}

template <class T>
T ValueAt(const duckdb::UnifiedVectorFormat& format, duckdb::idx_t index) {
  return duckdb::UnifiedVectorFormat::GetData<T>(format)[index];
}

int64_t SignedAt(const duckdb::UnifiedVectorFormat& format, duckdb::PhysicalType physical,
                 duckdb::idx_t index) {
  switch (physical) {
    case duckdb::PhysicalType::INT8:
      return ValueAt<int8_t>(format, index);
    case duckdb::PhysicalType::INT16:
      return ValueAt<int16_t>(format, index);
    case duckdb::PhysicalType::INT32:
      return ValueAt<int32_t>(format, index);
    default:
      return ValueAt<int64_t>(format, index);
  }
}

uint64_t UnsignedAt(const duckdb::UnifiedVectorFormat& format, duckdb::PhysicalType physical,
                    duckdb::idx_t index) {
  switch (physical) {
    case duckdb::PhysicalType::UINT8:
      return ValueAt<uint8_t>(format, index);
    case duckdb::PhysicalType::UINT16:
      return ValueAt<uint16_t>(format, index);
    case duckdb::PhysicalType::UINT32:
      return ValueAt<uint32_t>(format, index);
    default:
      return ValueAt<uint64_t>(format, index);
  }
}

template <class T>
void AppendDigits(std::string& out, T number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// DuckDB's text of a decimal, except that a value of a type without integer digits
// (DECIMAL(3,3)) keeps its leading zero: DuckDB writes .123 and -.5, which are not JSON numbers.
void AppendDecimal(std::string& out, int64_t value, uint8_t scale) {
  const uint64_t magnitude =
      value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (value < 0) out += '-';
  if (scale == 0) {
    AppendDigits(out, magnitude);
    return;
  }
  uint64_t power = 1;
  for (uint8_t i = 0; i < scale; ++i) power *= 10;
  AppendDigits(out, magnitude / power);
  out += '.';
  const size_t fraction_start = out.size();
  AppendDigits(out, magnitude % power);
  const size_t written = out.size() - fraction_start;
  if (written < scale) out.insert(fraction_start, scale - written, '0');
}

// A bare number text from DuckDB; a wide decimal without integer digits gets its leading zero.
void AppendBareNumber(std::string& out, const duckdb::string_t& text) {
  const char* data = text.GetData();
  size_t size = text.GetSize();
  if (size > 0 && data[0] == '-') {
    out += '-';
    ++data;
    --size;
  }
  if (size > 0 && data[0] == '.') out += '0';
  out.append(data, size);
}

void AppendQuoted(std::string& out, const duckdb::string_t& text) {
  out += '"';
  AppendJsonEscaped(out, text.GetData(), text.GetSize());
  out += '"';
}

bool IsFiniteAt(const duckdb::UnifiedVectorFormat& source, duckdb::LogicalTypeId type_id,
                duckdb::idx_t index) {
  if (type_id == duckdb::LogicalTypeId::FLOAT) return std::isfinite(ValueAt<float>(source, index));
  return std::isfinite(ValueAt<double>(source, index));
}

// Appends one JSON object text per row of chunk to rows.
void AppendChunkRows(duckdb::DataChunk& chunk, const std::vector<ColumnPlan>& plan,
                     std::vector<std::string>& rows) {
  const duckdb::idx_t count = chunk.size();
  if (count == 0) return;
  const size_t column_count = plan.size();
  std::vector<duckdb::Vector> casts;
  casts.reserve(column_count);
  std::vector<duckdb::UnifiedVectorFormat> sources(column_count);
  std::vector<duckdb::UnifiedVectorFormat> texts(column_count);
  for (size_t c = 0; c < column_count; ++c) {
    duckdb::Vector& source = chunk.data[c];
    source.ToUnifiedFormat(count, sources[c]);
    if (!NeedsCast(plan[c].writer)) continue;
    casts.emplace_back(duckdb::LogicalType::VARCHAR, count);
    try {
      duckdb::VectorOperations::DefaultCast(source, casts.back(), count);
    } catch (const duckdb::Exception& e) {
      throw std::runtime_error(kQueryFailed + duckdb::ErrorData(e).Message());
    }
    casts.back().ToUnifiedFormat(count, texts[c]);
  }

  std::string row;
  for (duckdb::idx_t r = 0; r < count; ++r) {
    row.clear();
    for (size_t c = 0; c < column_count; ++c) {
      const ColumnPlan& column = plan[c];
      const duckdb::UnifiedVectorFormat& source = sources[c];
      const duckdb::idx_t index = source.sel->get_index(r);
      row += column.member_prefix;
      if (!source.validity.RowIsValid(index)) {
        row += "null";
        continue;
      }
      switch (column.writer) {
        case ColumnWriter::kString:
          AppendQuoted(row, ValueAt<duckdb::string_t>(source, index));
          continue;
        case ColumnWriter::kBoolean:
          row += ValueAt<bool>(source, index) ? "true" : "false";
          continue;
        case ColumnWriter::kSigned:
          AppendDigits(row, SignedAt(source, column.physical, index));
          continue;
        case ColumnWriter::kUnsigned:
          AppendDigits(row, UnsignedAt(source, column.physical, index));
          continue;
        case ColumnWriter::kDecimal:
          AppendDecimal(row, SignedAt(source, column.physical, index), column.scale);
          continue;
        default:
          break;
      }
      const duckdb::string_t text = ValueAt<duckdb::string_t>(texts[c], texts[c].sel->get_index(r));
      if (column.writer == ColumnWriter::kBareText) {
        AppendBareNumber(row, text);
      } else if (column.writer == ColumnWriter::kFloating &&
                 IsFiniteAt(source, column.type_id, index)) {
        row.append(text.GetData(), text.GetSize());
      } else {
        AppendQuoted(row, text);
      }
    }
    row += column_count == 0 ? "{}" : "}";
    rows.emplace_back(row);
  }
}

// Below this many rows a result is encoded on the calling thread alone; larger results hand
// their chunks to the store's encoding workers while the caller keeps fetching.
constexpr size_t kInlineRows = 2 * STANDARD_VECTOR_SIZE;
constexpr size_t kMaxChunksInFlight = 16;

// Encodes data chunks into JSON rows on the encoding workers and appends the rows to the
// caller's list in the order in which the chunks were added. At most kMaxChunksInFlight chunks
// are held at a time: Add waits for the oldest one when that many are out. A failure of a chunk
// is raised by the Add or Finish that reaches it. Destruction waits for every chunk still out,
// so nothing runs on the plan or the chunks after the encoder is gone.
class ParallelRowEncoder {
 public:
  ParallelRowEncoder(const std::vector<ColumnPlan>& plan, std::vector<std::string>& rows)
      : plan_(plan), rows_(rows) {}

  ~ParallelRowEncoder() {
    for (auto& batch : in_flight_) batch.wait();
  }

  ParallelRowEncoder(const ParallelRowEncoder&) = delete;
  ParallelRowEncoder& operator=(const ParallelRowEncoder&) = delete;

  void Add(std::unique_ptr<duckdb::DataChunk> chunk) {
    if (in_flight_.size() >= kMaxChunksInFlight) AppendOldest();
    std::shared_ptr<duckdb::DataChunk> held(std::move(chunk));
    in_flight_.push_back(RunOnWorkerPool([held, &plan = plan_] {
      std::vector<std::string> rows;
      rows.reserve(held->size());
      AppendChunkRows(*held, plan, rows);
      return rows;
    }));
  }

  void Finish() {
    while (!in_flight_.empty()) AppendOldest();
  }

 private:
  void AppendOldest() {
    std::future<std::vector<std::string>> oldest = std::move(in_flight_.front());
    in_flight_.pop_front();
    std::vector<std::string> batch = oldest.get();
    rows_.insert(rows_.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
  }

  const std::vector<ColumnPlan>& plan_;
  std::vector<std::string>& rows_;
  std::deque<std::future<std::vector<std::string>>> in_flight_;
};

std::unique_ptr<duckdb::DataChunk> FetchChunk(duckdb::QueryResult& result) {
  try {
    return result.Fetch();
  } catch (const duckdb::Exception& e) {
    throw std::runtime_error(kQueryFailed + duckdb::ErrorData(e).Message());
  }
}

}  // namespace

QueryResultSet Store::Query(const std::string& sql, int64_t max_rows) {
  QueryResultSet out;
  duckdb::Connection connection(*db);
  std::unique_ptr<duckdb::QueryResult> first;
  try {
    first = connection.SendQuery(sql);
  } catch (const duckdb::Exception& e) {
    throw std::runtime_error(kQueryFailed + duckdb::ErrorData(e).Message());
  }
  // Every statement of the text counts: a failure anywhere in the chain fails the call.
  const std::string error = ResultChainError(*first);
  if (!error.empty()) throw std::runtime_error(kQueryFailed + error);
  duckdb::QueryResult* last = first.get();
  while (last->next) last = last->next.get();
  if (last->properties.return_type != duckdb::StatementReturnType::QUERY_RESULT) return out;

  out.columns.reserve(last->names.size());
  for (size_t i = 0; i < last->names.size(); ++i) {
    out.columns.push_back({last->names[i], last->types[i].ToString()});
  }
  const std::vector<ColumnPlan> plan = PlanColumns(*last);
  const bool capped = max_rows >= 1;
  int64_t taken = 0;
  std::unique_ptr<ParallelRowEncoder> encoder;  // joined before the result and connection go
  for (;;) {
    std::unique_ptr<duckdb::DataChunk> chunk = FetchChunk(*last);
    if (!chunk || chunk->size() == 0) break;
    if (capped && static_cast<int64_t>(chunk->size()) > max_rows - taken) {
      chunk->SetCardinality(static_cast<duckdb::idx_t>(max_rows - taken));
      out.truncated = true;
    }
    taken += static_cast<int64_t>(chunk->size());
    if (encoder) {
      encoder->Add(std::move(chunk));
    } else {
      AppendChunkRows(*chunk, plan, out.rows);
      if (out.rows.size() >= kInlineRows) {
        encoder = std::make_unique<ParallelRowEncoder>(plan, out.rows);
      }
    }
    if (out.truncated) break;
  }
  if (encoder) encoder->Finish();
  // A streaming result that fails while it is being read keeps the error on the result and
  // returns no chunk instead of throwing; the rows read so far must not pass for the result.
  if (last->HasError()) throw std::runtime_error(kQueryFailed + last->GetError());
  out.total = out.truncated ? max_rows + 1 : static_cast<int64_t>(out.rows.size());
  return out;
}

}  // namespace kavo_nox
