// Store::Query: caller SQL with its last statement's rows as JSON object texts.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "duckdb.hpp"
#include "store/column_names.h"
#include "store/encoded_chunk_queue.h"
#include "store/json.h"
#include "store/result_collector.h"
#include "store/store.h"
#include "store/value_text.h"

namespace kavo_nox {
namespace {

constexpr char kQueryFailed[] = "DuckDB query failed: ";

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
  kDouble,      // DOUBLE: DuckDB's text, quoted for NaN and infinities
  kDate,        // DATE: DuckDB's text as a JSON string
  kTimestamp,   // TIMESTAMP: DuckDB's text as a JSON string
  kFloating,    // FLOAT: DuckDB's text, quoted for NaN and infinities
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
    case duckdb::LogicalTypeId::DOUBLE:
      return ColumnWriter::kDouble;
    case duckdb::LogicalTypeId::DATE:
      return ColumnWriter::kDate;
    case duckdb::LogicalTypeId::TIMESTAMP:
      return ColumnWriter::kTimestamp;
    case duckdb::LogicalTypeId::FLOAT:
      return ColumnWriter::kFloating;
    default:
      return ColumnWriter::kQuotedText;
  }
}

bool NeedsCast(ColumnWriter writer) {
  return writer == ColumnWriter::kBareText || writer == ColumnWriter::kFloating ||
         writer == ColumnWriter::kQuotedText;
}

std::vector<ColumnPlan> PlanColumns(const std::vector<std::string>& names,
                                    const std::vector<duckdb::LogicalType>& types) {
  std::vector<ColumnPlan> plan;
  plan.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const duckdb::LogicalType& type = types[i];
    std::string prefix = i == 0 ? "{" : ",";
    prefix += JsonQuote(names[i]);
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
  // With a length, not a second pointer: the iterator form goes through replace's general path.
  out.append(digits, static_cast<size_t>(end - digits));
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

void AppendQuoted(std::string& out, const char* text, size_t length) {
  out += '"';
  AppendJsonEscaped(out, text, length);
  out += '"';
}

void AppendQuoted(std::string& out, const duckdb::string_t& text) {
  AppendQuoted(out, text.GetData(), text.GetSize());
}

bool IsFiniteAt(const duckdb::UnifiedVectorFormat& source, duckdb::LogicalTypeId type_id,
                duckdb::idx_t index) {
  if (type_id == duckdb::LogicalTypeId::FLOAT) return std::isfinite(ValueAt<float>(source, index));
  return std::isfinite(ValueAt<double>(source, index));
}

// Appends one JSON object text for each of the first `count` rows of chunk to rows, and the
// index in rows of each text that holds a byte above 0x7F to non_ascii. DuckDB's errors pass
// unchanged.
void AppendChunkRows(duckdb::DataChunk& chunk, duckdb::idx_t count,
                     const std::vector<ColumnPlan>& plan, std::vector<std::string>& rows,
                     std::vector<size_t>& non_ascii) {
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
    duckdb::VectorOperations::DefaultCast(source, casts.back(), count);
    casts.back().ToUnifiedFormat(count, texts[c]);
  }

  std::string row;
  char formatted[kMaxValueText];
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
        case ColumnWriter::kDouble: {
          const double value = ValueAt<double>(source, index);
          const size_t length = FormatDouble(value, formatted);
          if (std::isfinite(value)) {
            row.append(formatted, length);
          } else {
            AppendQuoted(row, formatted, length);
          }
          continue;
        }
        case ColumnWriter::kDate:
          AppendQuoted(row, formatted,
                       FormatDate(ValueAt<duckdb::date_t>(source, index).days, formatted));
          continue;
        case ColumnWriter::kTimestamp:
          AppendQuoted(
              row, formatted,
              FormatTimestamp(ValueAt<duckdb::timestamp_t>(source, index).value, formatted));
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
    // Checked here, while the row is in this thread's cache: the engine then reads only these
    // rows to make sure they are well-formed UTF-8.
    if (!IsAsciiText(row)) non_ascii.push_back(rows.size());
    rows.emplace_back(row);
  }
}

// The JSON rows of one chunk, in result order.
struct JsonRowsPiece {
  int64_t rows = 0;
  std::vector<std::string> texts;
  std::vector<size_t> non_ascii;  // indices in texts, ascending

  void KeepRows(int64_t n) {
    texts.resize(static_cast<std::size_t>(n));
    while (!non_ascii.empty() && non_ascii.back() >= texts.size()) non_ascii.pop_back();
    rows = n;
  }
};

// Encodes the rows of a query result into JSON object texts on the DuckDB threads that produce
// them, the rows up to the cap only: once it is reached and one more row is seen, the query's
// sinks stop. Without a cap every row is kept.
class JsonRowsReceiver : public ChunkReceiver {
 public:
  explicit JsonRowsReceiver(int64_t max_rows)
      : pieces_(EncodedChunkQueue<JsonRowsPiece>::Limits{0, max_rows >= 1 ? max_rows : -1}) {}

  bool Begin(const std::vector<std::string>& names,
             const std::vector<duckdb::LogicalType>& types) override {
    names_ = UniqueColumnNames(names);
    plan_ = PlanColumns(names_, types);
    return true;
  }

  std::unique_ptr<SinkThreadState> NewSinkThread() override {
    return std::make_unique<SinkThreadState>();
  }

  SinkStep Receive(duckdb::DataChunk& chunk, uint64_t batch, SinkThreadState&,
                   std::function<void()> wake) override {
    return pieces_.Offer(batch, static_cast<int64_t>(chunk.size()), std::move(wake),
                         [&](int64_t rows) {
                           JsonRowsPiece piece;
                           piece.rows = rows;
                           piece.texts.reserve(static_cast<std::size_t>(rows));
                           AppendChunkRows(chunk, static_cast<duckdb::idx_t>(rows), plan_,
                                           piece.texts, piece.non_ascii);
                           return piece;
                         });
  }

  void CompleteBatchesBelow(uint64_t min_batch) override {
    pieces_.CompleteBatchesBelow(min_batch);
  }

  uint64_t wakes() const override { return pieces_.wakes(); }

  bool AwaitWake(uint64_t seen, std::chrono::milliseconds limit) override {
    return pieces_.AwaitWake(seen, limit);
  }

  // The member names of the rows, in column order; read-only after Begin.
  const std::vector<std::string>& names() const { return names_; }

  EncodedChunkQueue<JsonRowsPiece>& pieces() { return pieces_; }

 private:
  std::vector<std::string> names_;
  std::vector<ColumnPlan> plan_;
  EncodedChunkQueue<JsonRowsPiece> pieces_;
};

}  // namespace

QueryResultSet Store::Query(const std::string& sql, int64_t max_rows) {
  QueryResultSet out;
  const OpenScans::Scan scan = open_scans.EnterQuery();
  duckdb::Connection connection(*db);
  auto rows = std::make_shared<JsonRowsReceiver>(max_rows);
  CollectedQuery query(connection, table_writes, sql, rows);
  // Every statement of the text counts: a failure anywhere, also while the last one's rows are
  // produced, fails the call, and no row read before it passes for the result.
  const std::string error = query.Run();
  if (!error.empty()) throw std::runtime_error(kQueryFailed + error);
  if (!query.returns_rows()) return out;

  const std::vector<std::string>& names = rows->names();
  const std::vector<std::string>& types = query.type_texts();
  out.columns.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) out.columns.push_back({names[i], types[i]});
  std::deque<JsonRowsPiece> pieces = rows->pieces().TakeReadable();
  size_t count = 0;
  for (const JsonRowsPiece& piece : pieces) count += piece.texts.size();
  out.rows.reserve(count);
  for (JsonRowsPiece& piece : pieces) {
    for (const size_t index : piece.non_ascii) {
      out.non_ascii_rows.push_back(out.rows.size() + index);
    }
    for (std::string& text : piece.texts) out.rows.push_back(std::move(text));
  }
  out.truncated = rows->pieces().more_rows();
  out.total = out.truncated ? max_rows + 1 : static_cast<int64_t>(out.rows.size());
  return out;
}

}  // namespace kavo_nox
