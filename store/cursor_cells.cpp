#include "store/cursor_cells.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <type_traits>
#include <vector>

#include "duckdb.hpp"
#include "store/asxml_writer.h"
#include "store/value_text.h"

namespace kavo_nox {
namespace {

// How a column's values become page text. The common types are formatted here, straight from
// the chunk's data, into the same text DuckDB's cast to VARCHAR gives (the text the page must
// carry): that cast builds one string per value and is the biggest cost of a page. Every other
// type goes through DuckDB's cast, one vector at a time.
enum class CellKind : uint8_t {
  kText,  // string_t values: VARCHAR as it is, or the result of DuckDB's cast
  kBoolean,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kDate,
  kTimestamp,
  kDecimal16,
  kDecimal32,
  kDecimal64,
  kDouble,
};

// Longest text of a formatted kind: those of value_text.h, a 64-bit integer or decimal with sign
// and point.
constexpr std::size_t kMaxCellText = kMaxValueText;

CellKind KindOf(const duckdb::LogicalType& type) {
  using duckdb::LogicalTypeId;
  switch (type.id()) {
    case LogicalTypeId::VARCHAR:
      return CellKind::kText;
    case LogicalTypeId::BOOLEAN:
      return CellKind::kBoolean;
    case LogicalTypeId::TINYINT:
      return CellKind::kInt8;
    case LogicalTypeId::SMALLINT:
      return CellKind::kInt16;
    case LogicalTypeId::INTEGER:
      return CellKind::kInt32;
    case LogicalTypeId::BIGINT:
      return CellKind::kInt64;
    case LogicalTypeId::UTINYINT:
      return CellKind::kUInt8;
    case LogicalTypeId::USMALLINT:
      return CellKind::kUInt16;
    case LogicalTypeId::UINTEGER:
      return CellKind::kUInt32;
    case LogicalTypeId::UBIGINT:
      return CellKind::kUInt64;
    case LogicalTypeId::DATE:
      return CellKind::kDate;
    case LogicalTypeId::TIMESTAMP:
      return CellKind::kTimestamp;
    case LogicalTypeId::DOUBLE:
      return CellKind::kDouble;
    case LogicalTypeId::DECIMAL:
      switch (type.InternalType()) {
        case duckdb::PhysicalType::INT16:
          return CellKind::kDecimal16;
        case duckdb::PhysicalType::INT32:
          return CellKind::kDecimal32;
        case duckdb::PhysicalType::INT64:
          return CellKind::kDecimal64;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return CellKind::kText;  // through DuckDB's cast (kText after the cast)
}

bool CastsToText(const duckdb::LogicalType& type) {
  return type.id() != duckdb::LogicalTypeId::VARCHAR && KindOf(type) == CellKind::kText;
}

template <typename T>
std::size_t FormatInteger(T value, char* out) {
  return static_cast<std::size_t>(std::to_chars(out, out + kMaxCellText, value).ptr - out);
}

// DuckDB's decimal text: sign, the integer digits ("0" when there are none, nothing at all when
// the type has no integer digits), the point and exactly `scale` fraction digits.
template <typename T>
std::size_t FormatDecimal(T value, uint8_t width, uint8_t scale, char* out) {
  if (scale == 0) return FormatInteger(value, out);
  using Unsigned = std::make_unsigned_t<T>;
  char* p = out;
  Unsigned magnitude = static_cast<Unsigned>(value);
  if (value < 0) {
    *p++ = '-';
    magnitude = static_cast<Unsigned>(Unsigned{0} - magnitude);
  }
  Unsigned unit = 1;
  for (uint8_t i = 0; i < scale; ++i) unit = static_cast<Unsigned>(unit * 10);
  const Unsigned major = static_cast<Unsigned>(magnitude / unit);
  Unsigned minor = static_cast<Unsigned>(magnitude % unit);
  if (width > scale) p = std::to_chars(p, p + kMaxCellText, major).ptr;
  *p++ = '.';
  for (char* digit = p + scale - 1; digit >= p; --digit) {
    *digit = static_cast<char>('0' + minor % 10);
    minor = static_cast<Unsigned>(minor / 10);
  }
  return static_cast<std::size_t>(p + scale - out);
}

// The values of a flat chunk as page text, column by column.
class ChunkTexts {
 public:
  ChunkTexts(duckdb::DataChunk& chunk, const std::vector<duckdb::LogicalType>& types) {
    const duckdb::idx_t count = chunk.size();
    columns_.resize(types.size());
    for (std::size_t j = 0; j < types.size(); ++j) {
      Column& column = columns_[j];
      duckdb::Vector* source = &chunk.data[j];
      column.kind = KindOf(types[j]);
      if (CastsToText(types[j])) {
        casts_.emplace_back(duckdb::LogicalType::VARCHAR, count);
        duckdb::VectorOperations::DefaultCast(chunk.data[j], casts_.back(), count);
        source = &casts_.back();
        source->Flatten(count);
      } else if (types[j].id() == duckdb::LogicalTypeId::DECIMAL) {
        column.width = duckdb::DecimalType::GetWidth(types[j]);
        column.scale = duckdb::DecimalType::GetScale(types[j]);
      }
      column.data = duckdb::FlatVector::GetData(*source);
      column.validity = &duckdb::FlatVector::Validity(*source);
    }
  }

  // Bytes the rows of the chunk take in a page, at most.
  std::size_t EncodedBytes(duckdb::idx_t rows) const {
    constexpr std::size_t kRowBytes = 4;     // open item, end
    constexpr std::size_t kColumnBytes = 5;  // open with a two-byte number, end
    constexpr std::size_t kChunkHeadBytes = 7;
    std::size_t bytes = rows * (kRowBytes + columns_.size() * kColumnBytes);
    for (const Column& column : columns_) {
      if (column.kind != CellKind::kText) {
        bytes += rows * (kMaxCellText + kChunkHeadBytes);
        continue;
      }
      const auto* texts = reinterpret_cast<const duckdb::string_t*>(column.data);
      for (duckdb::idx_t row = 0; row < rows; ++row) {
        if (!column.validity->RowIsValid(row)) continue;
        const std::size_t size = texts[row].GetSize();
        bytes += size + kChunkHeadBytes * (1 + size / kTextChunkBytes);
      }
    }
    return bytes;
  }

  // Writes column j of row `row`; NULL gives a column without text.
  void Write(SxmlWriter& writer, std::size_t j, duckdb::idx_t row) const {
    const Column& column = columns_[j];
    if (!column.validity->RowIsValid(row)) {
      writer.WriteColumn(j, nullptr, 0);
      return;
    }
    char text[kMaxCellText];
    std::size_t length = 0;
    switch (column.kind) {
      case CellKind::kText: {
        const duckdb::string_t& value = Data<duckdb::string_t>(column)[row];
        writer.WriteColumn(j, value.GetData(), value.GetSize());
        return;
      }
      case CellKind::kBoolean: {
        static constexpr std::string_view kTrue = "true";
        static constexpr std::string_view kFalse = "false";
        const std::string_view value = Data<bool>(column)[row] ? kTrue : kFalse;
        writer.WriteColumn(j, value.data(), value.size());
        return;
      }
      case CellKind::kInt8:
        length = FormatInteger(Data<int8_t>(column)[row], text);
        break;
      case CellKind::kInt16:
        length = FormatInteger(Data<int16_t>(column)[row], text);
        break;
      case CellKind::kInt32:
        length = FormatInteger(Data<int32_t>(column)[row], text);
        break;
      case CellKind::kInt64:
        length = FormatInteger(Data<int64_t>(column)[row], text);
        break;
      case CellKind::kUInt8:
        length = FormatInteger(Data<uint8_t>(column)[row], text);
        break;
      case CellKind::kUInt16:
        length = FormatInteger(Data<uint16_t>(column)[row], text);
        break;
      case CellKind::kUInt32:
        length = FormatInteger(Data<uint32_t>(column)[row], text);
        break;
      case CellKind::kUInt64:
        length = FormatInteger(Data<uint64_t>(column)[row], text);
        break;
      case CellKind::kDate:
        length = FormatDate(Data<duckdb::date_t>(column)[row].days, text);
        break;
      case CellKind::kTimestamp:
        length = FormatTimestamp(Data<duckdb::timestamp_t>(column)[row].value, text);
        break;
      case CellKind::kDecimal16:
        length = FormatDecimal(Data<int16_t>(column)[row], column.width, column.scale, text);
        break;
      case CellKind::kDecimal32:
        length = FormatDecimal(Data<int32_t>(column)[row], column.width, column.scale, text);
        break;
      case CellKind::kDecimal64:
        length = FormatDecimal(Data<int64_t>(column)[row], column.width, column.scale, text);
        break;
      case CellKind::kDouble:
        length = FormatDouble(Data<double>(column)[row], text);
        break;
    }
    writer.WriteColumn(j, text, length);
  }

 private:
  struct Column {
    CellKind kind = CellKind::kText;
    uint8_t width = 0;  // DECIMAL only
    uint8_t scale = 0;  // DECIMAL only
    const duckdb::data_t* data = nullptr;
    const duckdb::ValidityMask* validity = nullptr;
  };

  template <typename T>
  static const T* Data(const Column& column) {
    return reinterpret_cast<const T*>(column.data);
  }

  std::deque<duckdb::Vector> casts_;  // deque: the columns point into these vectors
  std::vector<Column> columns_;
};

}  // namespace

std::size_t EncodeChunk(duckdb::DataChunk& chunk, SxmlWriter& page_start, SxmlWriter& rows) {
  chunk.Flatten();
  const std::vector<duckdb::LogicalType> types = chunk.GetTypes();
  const ChunkTexts texts(chunk, types);
  const duckdb::idx_t count = chunk.size();
  const std::size_t column_count = types.size();
  const auto write_row = [&](SxmlWriter& writer, duckdb::idx_t row) {
    writer.BeginRow();
    for (std::size_t j = 0; j < column_count; ++j) texts.Write(writer, j, row);
    writer.EndRow();
  };
  if (count == 0) return 0;
  write_row(page_start, 0);
  rows.ReserveMore(texts.EncodedBytes(count));
  const std::size_t before = rows.size();
  write_row(rows, 0);
  const std::size_t first_row_bytes = rows.size() - before;
  for (duckdb::idx_t row = 1; row < count; ++row) write_row(rows, row);
  return first_row_bytes;
}

}  // namespace kavo_nox
