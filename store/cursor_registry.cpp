#include "store/cursor_registry.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "duckdb.hpp"
#include "store/asxml_writer.h"
#include "store/cursor_cells.h"
#include "store/worker_pool.h"

namespace kavo_nox {
namespace {

constexpr std::string_view kHandlePrefix = "cur_";

[[noreturn]] void FailQuery(const std::string& error) {
  throw std::runtime_error("DuckDB query failed: " + error);
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// Writers kept by a cursor between pages are dropped when they grew beyond this, so that a
// chunk of long texts does not keep its memory allocated for the cursor's life.
constexpr std::size_t kMaxKeptWriterBytes = 8 << 20;
// Writers a cursor keeps for the chunks of its next pages: a page writer for the current page
// and one for the next, continuation writers for the other chunks of both.
constexpr std::size_t kMaxKeptPageWriters = 2;
constexpr std::size_t kMaxKeptPartWriters = 8;

// Chunks of one cursor whose encoding may be pending at once, for the current page and again
// for the next one; bounds the memory of a page that takes the whole rest of a result.
std::size_t MaxPendingChunks() { return 2 * std::max(1u, std::thread::hardware_concurrency()); }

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

Cursor::EncodingChunk::EncodingChunk() = default;

Cursor::EncodingChunk::EncodingChunk(EncodingChunk&& other) noexcept = default;

Cursor::EncodingChunk& Cursor::EncodingChunk::operator=(EncodingChunk&& other) noexcept {
  if (encoded.valid()) encoded.wait();
  chunk = std::move(other.chunk);
  writer = std::move(other.writer);
  encoded = std::move(other.encoded);
  rows = other.rows;
  starts_page = other.starts_page;
  return *this;
}

Cursor::EncodingChunk::~EncodingChunk() {
  if (encoded.valid()) encoded.wait();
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
    prefetch_ = RunOnWorkerPool([this, rows = page_rows_] { return ReadCursorPage(*this, rows); },
                                WorkerPoolKind::kReadAhead);
  }
  return page;
}

std::unique_ptr<duckdb::DataChunk> Cursor::NextChunk() {
  if (fetch_error_) std::rethrow_exception(std::exchange(fetch_error_, nullptr));
  if (result_ended_) return nullptr;
  std::unique_ptr<duckdb::DataChunk> chunk = FetchChunk(*result_);
  if (!chunk || chunk->size() == 0) return nullptr;
  return chunk;
}

Cursor::EncodingChunk Cursor::StartEncoding(std::unique_ptr<duckdb::DataChunk> chunk,
                                            bool starts_page) {
  std::vector<std::unique_ptr<SxmlWriter>>& spares =
      starts_page ? spare_page_writers_ : spare_part_writers_;
  EncodingChunk part;
  if (!spares.empty()) {
    part.writer = std::move(spares.back());
    spares.pop_back();
    part.writer->Restart();
  } else if (starts_page) {
    std::vector<std::string> names;
    names.reserve(columns_.size());
    for (const ColumnDesc& column : columns_) names.push_back(column.name);
    part.writer = std::make_unique<SxmlWriter>(std::move(names));
  } else {
    part.writer = std::make_unique<SxmlWriter>(SxmlWriter::Continuation(columns_.size()));
  }
  part.starts_page = starts_page;
  part.rows = static_cast<int64_t>(chunk->size());
  part.chunk = std::move(chunk);
  duckdb::DataChunk* rows = part.chunk.get();
  SxmlWriter* writer = part.writer.get();
  const std::vector<duckdb::LogicalType>* types = &result_->types;
  part.encoded = RunOnWorkerPool([rows, types, writer] { EncodeChunk(*rows, *types, *writer); });
  return part;
}

void Cursor::AppendEncoded(EncodingChunk& part, std::string& page) {
  if (part.encoded.valid()) part.encoded.get();
  page.append(part.writer->bytes());
  part.chunk.reset();
  std::vector<std::unique_ptr<SxmlWriter>>& spares =
      part.starts_page ? spare_page_writers_ : spare_part_writers_;
  const std::size_t kept = part.starts_page ? kMaxKeptPageWriters : kMaxKeptPartWriters;
  if (spares.size() < kept && part.writer->capacity() <= kMaxKeptWriterBytes) {
    spares.push_back(std::move(part.writer));
  }
}

void Cursor::FetchAhead(int64_t page_rows, std::size_t max_chunks) {
  int64_t rows = 0;
  for (const EncodingChunk& part : ahead_) rows += part.rows;
  while (rows < page_rows && ahead_.size() < max_chunks && !result_ended_ && !fetch_error_) {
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
    rows += static_cast<int64_t>(chunk->size());
    ahead_.push_back(StartEncoding(std::move(chunk), ahead_.empty()));
  }
}

CursorPage ReadCursorPage(Cursor& cursor, int64_t page_rows) {
  CursorPage page;
  if (cursor.exhausted_) {
    page.done = true;
    return page;
  }
  const std::size_t max_pending = MaxPendingChunks();
  // The chunks of this page not yet appended to it, in result order.
  std::deque<Cursor::EncodingChunk> parts;
  int64_t rows = 0;
  // The size test comes before each chunk is taken, so a page is made of whole chunks.
  while (page_rows <= 0 || rows < page_rows) {
    Cursor::EncodingChunk part;
    if (!cursor.ahead_.empty()) {
      part = std::move(cursor.ahead_.front());
      cursor.ahead_.pop_front();
    } else {
      std::unique_ptr<duckdb::DataChunk> chunk = cursor.NextChunk();
      if (!chunk) {
        cursor.exhausted_ = true;
        break;
      }
      part = cursor.StartEncoding(std::move(chunk), rows == 0);
    }
    rows += part.rows;
    parts.push_back(std::move(part));
    if (parts.size() >= max_pending) {
      cursor.AppendEncoded(parts.front(), page.xdata);
      parts.pop_front();
    }
  }
  // While this page's last chunks are encoded, the next page's are fetched and encoded.
  if (!cursor.exhausted_ && page_rows > 0) cursor.FetchAhead(page_rows, max_pending);

  std::size_t page_bytes = page.xdata.size() + kSxmlPageEnd.size();
  for (Cursor::EncodingChunk& part : parts) {
    part.encoded.get();
    page_bytes += part.writer->size();
  }
  page.xdata.reserve(page_bytes);
  for (Cursor::EncodingChunk& part : parts) cursor.AppendEncoded(part, page.xdata);
  page.fetched = rows;
  page.done = cursor.exhausted_;
  if (page.fetched > 0) page.xdata.append(kSxmlPageEnd);
  if (page.done) {
    cursor.spare_page_writers_.clear();
    cursor.spare_part_writers_.clear();
  }
  return page;
}

namespace {

// Reads a result to its end, ignoring what it holds and any error it ends with.
void DrainResult(duckdb::QueryResult& result) {
  try {
    for (;;) {
      std::unique_ptr<duckdb::DataChunk> chunk = result.Fetch();
      if (!chunk || chunk->size() == 0) return;
    }
  } catch (...) {
  }
}

}  // namespace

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
  connection->context->config.streaming_buffer_size = kCursorStreamBufferBytes;
  std::unique_ptr<duckdb::QueryResult> result;
  try {
    result = connection->SendQuery(sql);
  } catch (const std::exception& e) {
    FailQuery(duckdb::ErrorData(e).Message());
  }
  if (result->HasError()) FailQuery(result->GetError());
  if (result->ColumnCount() > kMaxPageColumns) {
    // Let the statement run to its end before its result and connection go: DuckDB 1.4 can
    // otherwise leave a task of so wide a query running into the teardown of its context.
    DrainResult(*result);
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
