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
#include "store/cursor_pool.h"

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

// Writers kept by a cursor between pages are dropped when they grew beyond this, so that one
// page of the whole rest of a large result does not stay allocated for the cursor's life.
constexpr std::size_t kMaxKeptWriterBytes = 8 << 20;
// Continuation writers a cursor keeps for its next page.
constexpr std::size_t kMaxKeptPartWriters = 4;

// Encodes the chunks of one page on the shared pool while the caller goes on fetching. The
// first chunk given is encoded straight into the page's writer, every later one into a
// continuation writer whose rows are appended in order by Drain. Continuation writers come
// from, and go back to, the cursor's spares, so that their memory is reused page after page.
// The tasks touch only their chunk and writer, never the result; the destructor waits for
// every task still running.
class PageEncoder {
 public:
  PageEncoder(SxmlWriter& writer, const std::vector<duckdb::LogicalType>& types,
              std::vector<std::unique_ptr<SxmlWriter>>& spares)
      : writer_(writer), types_(types), spares_(spares) {}

  ~PageEncoder() {
    if (direct_.valid()) direct_.wait();
    for (Part& part : parts_) {
      if (part.done.valid()) part.done.wait();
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
    std::unique_ptr<SxmlWriter> writer;
    if (spares_.empty()) {
      writer = std::make_unique<SxmlWriter>(SxmlWriter::Continuation(types.size()));
    } else {
      writer = std::move(spares_.back());
      spares_.pop_back();
      writer->Restart();
    }
    SxmlWriter* part = writer.get();
    parts_.push_back(Part{std::move(writer), RunOnCursorPool([rows, &types, part] {
                            EncodeChunk(*rows, types, *part);
                          })});
  }

  std::size_t pending() const { return chunks_.size(); }

  // Waits for the oldest task and appends its rows to the page.
  void DrainOldest() {
    if (direct_.valid()) {
      direct_.get();
    } else {
      Part& part = parts_.front();
      part.done.get();
      writer_.AppendRows(*part.writer);
      if (spares_.size() < kMaxKeptPartWriters && part.writer->capacity() <= kMaxKeptWriterBytes) {
        spares_.push_back(std::move(part.writer));
      }
      parts_.pop_front();
    }
    chunks_.pop_front();
  }

  // Waits for every task and appends their rows to the page in chunk order.
  void Drain() {
    while (!chunks_.empty()) DrainOldest();
  }

 private:
  struct Part {
    std::unique_ptr<SxmlWriter> writer;
    std::future<void> done;
  };

  SxmlWriter& writer_;
  const std::vector<duckdb::LogicalType>& types_;
  std::vector<std::unique_ptr<SxmlWriter>>& spares_;
  bool writer_started_ = false;
  std::future<void> direct_;
  std::deque<Part> parts_;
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
    prefetch_ = RunOnCursorPool([this, rows = page_rows_] { return ReadCursorPage(*this, rows); },
                                CursorPoolKind::kReadAhead);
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
  if (cursor.page_writer_) {
    cursor.page_writer_->Restart();
  } else {
    std::vector<std::string> names;
    names.reserve(cursor.columns_.size());
    for (const ColumnDesc& column : cursor.columns_) names.push_back(column.name);
    cursor.page_writer_ = std::make_unique<SxmlWriter>(std::move(names));
  }
  SxmlWriter& writer = *cursor.page_writer_;

  duckdb::QueryResult& result = *cursor.result_;
  // Chunks fetched but not yet drained; bounds the memory of a page that takes the whole rest.
  const std::size_t max_pending = 2 * std::max(1u, std::thread::hardware_concurrency());
  PageEncoder encoder(writer, result.types, cursor.spare_writers_);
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
  if (page.done || writer.capacity() > kMaxKeptWriterBytes) cursor.page_writer_.reset();
  if (page.done) cursor.spare_writers_.clear();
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
