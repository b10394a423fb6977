#include "store/cursor_registry.h"

#include <algorithm>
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

// The column's values as text, for every row of a flat chunk: VARCHAR columns as they are,
// every other type cast to VARCHAR (the same text Value::ToString gives), NULL stays NULL.
class ChunkTexts {
 public:
  ChunkTexts(duckdb::DataChunk& chunk, const std::vector<duckdb::LogicalType>& types) {
    const duckdb::idx_t count = chunk.size();
    formats_.resize(types.size());
    for (std::size_t j = 0; j < types.size(); ++j) {
      duckdb::Vector* source = &chunk.data[j];
      if (types[j].id() != duckdb::LogicalTypeId::VARCHAR) {
        casts_.emplace_back(duckdb::LogicalType::VARCHAR, count);
        duckdb::VectorOperations::DefaultCast(chunk.data[j], casts_.back(), count);
        source = &casts_.back();
      }
      source->ToUnifiedFormat(count, formats_[j]);
    }
  }

  // Bytes the rows of the chunk take in a page, at most (for a continuation writer).
  std::size_t EncodedBytes(duckdb::idx_t rows) const {
    constexpr std::size_t kRowBytes = 4;     // open item, end
    constexpr std::size_t kColumnBytes = 5;  // open with a two-byte number, end
    constexpr std::size_t kChunkHeadBytes = 7;
    std::size_t bytes = rows * (kRowBytes + formats_.size() * kColumnBytes);
    for (const duckdb::UnifiedVectorFormat& format : formats_) {
      const auto* texts = duckdb::UnifiedVectorFormat::GetData<duckdb::string_t>(format);
      for (duckdb::idx_t row = 0; row < rows; ++row) {
        const duckdb::idx_t index = format.sel->get_index(row);
        if (!format.validity.RowIsValid(index)) continue;
        const std::size_t size = texts[index].GetSize();
        bytes += size + kChunkHeadBytes * (1 + size / kTextChunkBytes);
      }
    }
    return bytes;
  }

  // Writes column j of row `row`; NULL gives a column without text.
  void Write(SxmlWriter& writer, std::size_t j, duckdb::idx_t row) const {
    const duckdb::UnifiedVectorFormat& format = formats_[j];
    const duckdb::idx_t index = format.sel->get_index(row);
    if (!format.validity.RowIsValid(index)) {
      writer.WriteColumn(j, nullptr, 0);
      return;
    }
    const duckdb::string_t& text =
        duckdb::UnifiedVectorFormat::GetData<duckdb::string_t>(format)[index];
    writer.WriteColumn(j, text.GetData(), text.GetSize());
  }

 private:
  std::deque<duckdb::Vector> casts_;  // deque: the formats point into these vectors
  std::vector<duckdb::UnifiedVectorFormat> formats_;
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
