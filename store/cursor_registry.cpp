#include "store/cursor_registry.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include "duckdb.hpp"
#include "store/asxml_writer.h"
#include "store/cursor_pool.h"

namespace kavo_nox {
namespace {

constexpr std::string_view kHandlePrefix = "cur_";

[[noreturn]] void FailQuery(const std::string& error) {
  throw std::runtime_error("DuckDB query failed: " + error);
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
  kDecimal16,
  kDecimal32,
  kDecimal64,
};

// Longest text of a formatted kind: a 64-bit integer or decimal with sign and point, or a
// date with a 7-digit year and " (BC)".
constexpr std::size_t kMaxCellText = 24;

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

// DuckDB's date text: YYYY-MM-DD with the year padded to 4 digits, " (BC)" for years before 1,
// "infinity" and "-infinity" for the two special dates.
std::size_t FormatDate(duckdb::date_t date, char* out) {
  static constexpr std::string_view kInfinity = "infinity";
  static constexpr std::string_view kNegativeInfinity = "-infinity";
  if (date == duckdb::date_t::infinity()) {
    std::memcpy(out, kInfinity.data(), kInfinity.size());
    return kInfinity.size();
  }
  if (date == duckdb::date_t::ninfinity()) {
    std::memcpy(out, kNegativeInfinity.data(), kNegativeInfinity.size());
    return kNegativeInfinity.size();
  }
  int32_t year;
  int32_t month;
  int32_t day;
  duckdb::Date::Convert(date, year, month, day);
  const bool before_christ = year <= 0;
  if (before_christ) year = -year + 1;
  char* p = out;
  for (int32_t pad = 1000; pad > 1 && year < pad; pad /= 10) *p++ = '0';
  p = std::to_chars(p, p + kMaxCellText, year).ptr;
  const auto two_digits = [&p](int32_t n) {
    *p++ = '-';
    *p++ = static_cast<char>('0' + n / 10);
    *p++ = static_cast<char>('0' + n % 10);
  };
  two_digits(month);
  two_digits(day);
  if (before_christ) {
    std::memcpy(p, " (BC)", 5);
    p += 5;
  }
  return static_cast<std::size_t>(p - out);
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
        length = FormatDate(Data<duckdb::date_t>(column)[row], text);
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

std::unique_ptr<duckdb::DataChunk> FetchChunk(duckdb::QueryResult& result) {
  std::unique_ptr<duckdb::DataChunk> chunk;
  try {
    chunk = result.Fetch();
  } catch (const std::exception& e) {
    FailQuery(duckdb::ErrorData(e).Message());
  }
  if (result.HasError()) FailQuery(result.GetError());
  return chunk;
}

void EncodeChunk(duckdb::DataChunk& chunk, const std::vector<duckdb::LogicalType>& types,
                 SxmlWriter& writer) {
  chunk.Flatten();
  const ChunkTexts texts(chunk, types);
  const duckdb::idx_t rows = chunk.size();
  writer.ReserveMore(texts.EncodedBytes(rows));
  const std::size_t column_count = types.size();
  for (duckdb::idx_t row = 0; row < rows; ++row) {
    writer.BeginRow();
    for (std::size_t j = 0; j < column_count; ++j) texts.Write(writer, j, row);
    writer.EndRow();
  }
}

// Encodes the chunks of one page on the shared pool while the caller goes on fetching. The
// first chunk given is encoded straight into the page's writer, every later one into a
// continuation writer whose rows are appended in order by Drain. The tasks touch only their
// chunk and writer, never the result; the destructor waits for every task still running.
class PageEncoder {
 public:
  PageEncoder(SxmlWriter& writer, const std::vector<duckdb::LogicalType>& types)
      : writer_(writer), types_(types) {}

  ~PageEncoder() {
    if (direct_.valid()) direct_.wait();
    for (std::future<SxmlWriter>& part : parts_) {
      if (part.valid()) part.wait();
    }
  }

  PageEncoder(const PageEncoder&) = delete;
  PageEncoder& operator=(const PageEncoder&) = delete;

  void Add(std::unique_ptr<duckdb::DataChunk> chunk) {
    duckdb::DataChunk* rows = chunk.get();
    chunks_.push_back(std::move(chunk));
    const std::vector<duckdb::LogicalType>& types = types_;
    if (!writer_started_) {
      writer_started_ = true;
      SxmlWriter& writer = writer_;
      direct_ = RunOnCursorPool([rows, &types, &writer] { EncodeChunk(*rows, types, writer); });
      return;
    }
    parts_.push_back(RunOnCursorPool([rows, &types] {
      SxmlWriter part = SxmlWriter::Continuation(types.size());
      EncodeChunk(*rows, types, part);
      return part;
    }));
  }

  std::size_t pending() const { return chunks_.size(); }

  // Waits for the oldest task and appends its rows to the page.
  void DrainOldest() {
    if (direct_.valid()) {
      direct_.get();
    } else {
      writer_.AppendRows(parts_.front().get());
      parts_.pop_front();
    }
    chunks_.pop_front();
  }

  // Waits for every task and appends their rows to the page in chunk order.
  void Drain() {
    while (!chunks_.empty()) DrainOldest();
  }

 private:
  SxmlWriter& writer_;
  const std::vector<duckdb::LogicalType>& types_;
  bool writer_started_ = false;
  std::future<void> direct_;
  std::deque<std::future<SxmlWriter>> parts_;
  std::deque<std::unique_ptr<duckdb::DataChunk>> chunks_;  // the chunks of the pending tasks
};

}  // namespace

std::string AbapFieldName(const std::string& name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    mapped.push_back(IsUpper(c) || IsDigit(c) || c == '_' ? c : '_');
  }
  const std::size_t first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return "COL";
  const std::size_t last = mapped.find_last_not_of('_');
  std::string field = mapped.substr(first, last - first + 1);
  if (!IsUpper(field[0])) field.insert(0, "C");
  if (field.size() > kMaxAbapFieldName) field.resize(kMaxAbapFieldName);
  return field;
}

std::vector<std::string> UniqueAbapFieldNames(const std::vector<std::string>& names) {
  std::unordered_map<std::string, int> seen;  // base name -> last suffix number used
  std::unordered_set<std::string> given;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::string base = AbapFieldName(name);
    int& k = seen[base];
    ++k;
    std::string candidate;
    if (k == 1 && given.count(base) == 0) {
      candidate = base;
    } else {
      if (k == 1) k = 2;
      for (;; ++k) {
        const std::string suffix = "_" + std::to_string(k);
        const std::size_t keep = std::min(base.size(), kMaxAbapFieldName - suffix.size());
        candidate = base.substr(0, keep) + suffix;
        if (given.count(candidate) == 0) break;
      }
    }
    given.insert(candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

Cursor::Cursor(std::unique_ptr<duckdb::Connection> connection,
               std::unique_ptr<duckdb::QueryResult> result, std::vector<ColumnDesc> columns)
    : connection_(std::move(connection)),
      result_(std::move(result)),
      columns_(std::move(columns)) {}

Cursor::~Cursor() {
  // The read-ahead task refers to this cursor by plain pointer: it must end first.
  if (prefetch_.valid()) prefetch_.wait();
}

CursorPage Cursor::Fetch(int64_t page_rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (page_rows_ == 0) page_rows_ = page_rows;
  CursorPage page;
  if (prefetch_.valid()) {
    std::future<CursorPage> pending = std::move(prefetch_);
    page = pending.get();
  } else {
    page = ReadCursorPage(*this, page_rows_);
  }
  if (!page.done) {
    prefetch_ = std::async(std::launch::async,
                           [this, rows = page_rows_] { return ReadCursorPage(*this, rows); });
  }
  return page;
}

std::unique_ptr<duckdb::DataChunk> Cursor::NextChunk() {
  if (!fetched_ahead_.empty()) {
    std::unique_ptr<duckdb::DataChunk> chunk = std::move(fetched_ahead_.front());
    fetched_ahead_.pop_front();
    return chunk;
  }
  if (fetch_error_) std::rethrow_exception(std::exchange(fetch_error_, nullptr));
  if (result_ended_) return nullptr;
  return FetchChunk(*result_);
}

void Cursor::FetchAhead(std::size_t count) {
  while (fetched_ahead_.size() < count && !result_ended_ && !fetch_error_) {
    std::unique_ptr<duckdb::DataChunk> chunk;
    try {
      chunk = FetchChunk(*result_);
    } catch (...) {
      fetch_error_ = std::current_exception();
      return;
    }
    if (!chunk || chunk->size() == 0) {
      result_ended_ = true;
      return;
    }
    fetched_ahead_.push_back(std::move(chunk));
  }
}

CursorPage ReadCursorPage(Cursor& cursor, int64_t page_rows) {
  CursorPage page;
  if (cursor.exhausted_) {
    page.done = true;
    return page;
  }
  std::vector<std::string> names;
  names.reserve(cursor.columns_.size());
  for (const ColumnDesc& column : cursor.columns_) names.push_back(column.name);
  SxmlWriter writer(std::move(names));

  duckdb::QueryResult& result = *cursor.result_;
  // Chunks fetched but not yet drained; bounds the memory of a page that takes the whole rest.
  const std::size_t max_pending = 2 * std::max(1u, std::thread::hardware_concurrency());
  PageEncoder encoder(writer, result.types);
  int64_t rows = 0;
  std::size_t page_chunks = 0;
  // The size test comes before each chunk is taken, so a page is made of whole chunks.
  while (page_rows <= 0 || rows < page_rows) {
    std::unique_ptr<duckdb::DataChunk> chunk = cursor.NextChunk();
    if (!chunk || chunk->size() == 0) {
      cursor.exhausted_ = true;
      break;
    }
    rows += static_cast<int64_t>(chunk->size());
    ++page_chunks;
    encoder.Add(std::move(chunk));
    if (encoder.pending() >= max_pending) encoder.DrainOldest();
  }
  // While the last chunks are encoded, the next page's chunks are fetched.
  if (!cursor.exhausted_ && page_rows > 0) cursor.FetchAhead(std::min(page_chunks, max_pending));
  encoder.Drain();
  page.fetched = writer.rows();
  page.done = cursor.exhausted_;
  if (page.fetched > 0) page.xdata = writer.Finish();
  return page;
}

CursorRegistry::CursorRegistry() = default;

CursorRegistry::~CursorRegistry() = default;

CursorOpenResult CursorRegistry::Open(duckdb::DuckDB& db, const std::string& sql) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cursors_.size() + opening_ >= kMaxOpenCursors) {
      throw std::runtime_error("too many open cursors");
    }
    ++opening_;
  }
  // Gives the reserved place back on every way out; entering the cursor takes it over.
  bool entered = false;
  struct Release {
    CursorRegistry& registry;
    bool& entered;
    ~Release() {
      if (entered) return;
      std::lock_guard<std::mutex> lock(registry.mutex_);
      --registry.opening_;
    }
  } release{*this, entered};

  auto connection = std::make_unique<duckdb::Connection>(db);
  std::unique_ptr<duckdb::QueryResult> result;
  try {
    result = connection->SendQuery(sql);
  } catch (const std::exception& e) {
    FailQuery(duckdb::ErrorData(e).Message());
  }
  if (result->HasError()) FailQuery(result->GetError());
  if (result->ColumnCount() > kMaxPageColumns) {
    throw std::runtime_error(
        "too many columns for a cursor page: " + std::to_string(result->ColumnCount()) +
        " (at most " + std::to_string(kMaxPageColumns) + ")");
  }

  const std::vector<std::string> names = UniqueAbapFieldNames(result->names);
  std::vector<ColumnDesc> columns;
  columns.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    columns.push_back(ColumnDesc{names[i], result->types[i].ToString()});
  }
  auto cursor =
      std::make_shared<Cursor>(std::move(connection), std::move(result), std::move(columns));

  std::lock_guard<std::mutex> lock(mutex_);
  --opening_;
  entered = true;
  const std::string handle = std::string(kHandlePrefix) + std::to_string(++last_cursor_id_);
  cursors_.emplace(handle, cursor);
  return CursorOpenResult{handle, cursor->columns()};
}

CursorPage CursorRegistry::Fetch(const std::string& handle, int64_t page_rows) {
  std::shared_ptr<Cursor> cursor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cursors_.find(handle);
    if (it == cursors_.end()) throw std::runtime_error("unknown cursor handle: " + handle);
    cursor = it->second;
  }
  return cursor->Fetch(page_rows);
}

void CursorRegistry::Close(const std::string& handle) {
  std::shared_ptr<Cursor> cursor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cursors_.find(handle);
    if (it == cursors_.end()) return;
    cursor = std::move(it->second);
    cursors_.erase(it);
  }
  cursor.reset();
}

std::size_t CursorRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cursors_.size();
}

}  // namespace kavo_nox
