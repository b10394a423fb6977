#include "store/cursor_registry.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "duckdb.hpp"
#include "store/asxml_writer.h"
#include "store/cursor_pages.h"
#include "store/result_collector.h"
#include "store/worker_pool.h"

namespace kavo_nox {
namespace {

constexpr std::string_view kHandlePrefix = "cur_";

// The idle sweep looks at least this often, however long the idle time.
constexpr std::chrono::milliseconds kMaxSweepPeriod = std::chrono::seconds(10);

[[noreturn]] void FailQuery(const std::string& error) {
  throw std::runtime_error("DuckDB query failed: " + error);
}

CursorClock::rep Now() { return CursorClock::now().time_since_epoch().count(); }

}  // namespace

Cursor::Cursor(std::unique_ptr<duckdb::Connection> connection,
               std::unique_ptr<CollectedQuery> query, std::shared_ptr<PageReceiver> pages,
               std::vector<ColumnDesc> columns, OpenScans::Scan scan)
    : connection_(std::move(connection)),
      query_(std::move(query)),
      pages_(std::move(pages)),
      columns_(std::move(columns)),
      last_used_(Now()) {
  // The statement runs here until its result is read or the cursor goes; while the queue of
  // pieces is full it waits for DuckDB's tasks to be woken, holding none of DuckDB's threads.
  query_thread_ = std::thread([query = query_.get(), pages = pages_, scan = std::move(scan)] {
    pages->pieces().Finish(query->Run());
  });
}

Cursor::~Cursor() {
  // Nobody reads any more: parked sinks are woken to stop, a read-ahead waiting for a piece
  // returns, and whatever runs below the sinks is interrupted.
  pages_->pieces().Stop();
  query_->Interrupt();
  // The read-ahead task refers to this cursor by plain pointer: it must end first.
  prefetch_.Wait();
  query_thread_.join();
}

void Cursor::EndUse() {
  last_used_ = Now();
  --users_;
}

CursorPage Cursor::Fetch(int64_t page_rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (page_rows_ == 0) page_rows_ = page_rows;
  CursorPage page;
  if (prefetch_.valid()) {
    page = prefetch_.Get();
  } else {
    page = ReadCursorPage(*this, page_rows_);
  }
  if (!page.done) {
    BeginUse();
    prefetch_ = PoolTask<CursorPage>([this, rows = page_rows_] {
      struct Used {
        Cursor& cursor;
        ~Used() { cursor.EndUse(); }
      } used{*this};
      return ReadCursorPage(*this, rows);
    });
  }
  return page;
}

CursorPage ReadCursorPage(Cursor& cursor, int64_t page_rows) {
  CursorPage page;
  if (cursor.exhausted_) {
    page.done = true;
    return page;
  }
  // The size test comes before each piece is taken, so a page is made of whole chunks.
  std::vector<PagePiece> pieces;
  std::size_t bytes = kSxmlPageEnd.size();
  PagePiece piece;
  std::string error;
  while (page_rows <= 0 || page.fetched < page_rows) {
    const auto read = cursor.pages_->pieces().Pop(piece, error);
    if (read == EncodedChunkQueue<PagePiece>::Read::kError) FailQuery(error);
    if (read == EncodedChunkQueue<PagePiece>::Read::kEnd) {
      cursor.exhausted_ = true;
      break;
    }
    bytes += pieces.empty()
                 ? piece.page_start.size() + piece.rows_writer.size() - piece.first_row_bytes
                 : piece.rows_writer.size();
    page.fetched += piece.rows;
    pieces.push_back(std::move(piece));
  }
  page.done = cursor.exhausted_;
  if (pieces.empty()) return page;
  page.xdata.reserve(bytes);
  page.xdata.append(pieces.front().page_start);
  page.xdata.append(pieces.front().rows_writer.bytes().substr(pieces.front().first_row_bytes));
  for (std::size_t i = 1; i < pieces.size(); ++i) page.xdata.append(pieces[i].rows_writer.bytes());
  page.xdata.append(kSxmlPageEnd);
  for (PagePiece& joined : pieces) cursor.pages_->GiveBack(std::move(joined.rows_writer));
  return page;
}

CursorRegistry::CursorRegistry(OpenScans& scans) : scans_(scans) {}

CursorRegistry::~CursorRegistry() {
  StopSweep();
  std::unordered_map<std::string, std::shared_ptr<Cursor>> cursors;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cursors.swap(cursors_);
  }
  cursors.clear();
}

CursorOpenResult CursorRegistry::Open(duckdb::DuckDB& db, TableWriteLocks& locks,
                                      const std::string& sql) {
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

  OpenScans::Scan scan = scans_.EnterCursor();
  auto connection = std::make_unique<duckdb::Connection>(db);
  auto pages = std::make_shared<PageReceiver>();
  // Destroyed before the connection on every way out: a started statement is ended first.
  auto query = std::make_unique<CollectedQuery>(*connection, locks, sql, pages);
  const std::vector<std::string>& types = query->type_texts();
  if (types.size() > kMaxPageColumns) {
    throw std::runtime_error("too many columns for a cursor page: " + std::to_string(types.size()) +
                             " (at most " + std::to_string(kMaxPageColumns) + ")");
  }
  const std::vector<std::string>& names = pages->field_names();
  std::vector<ColumnDesc> columns;
  columns.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) columns.push_back(ColumnDesc{names[i], types[i]});
  PageReceiver& first_rows = *pages;
  auto cursor = std::make_shared<Cursor>(std::move(connection), std::move(query), std::move(pages),
                                         std::move(columns), std::move(scan));
  // As a streaming result does, the open waits for the first rows: a statement that fails
  // before it has produced any fails the open.
  std::string error;
  if (first_rows.pieces().WaitReadable(error) == EncodedChunkQueue<PagePiece>::Read::kError) {
    FailQuery(error);
  }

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
    // Counted under the registry lock, so that the idle sweep never takes a cursor a fetch has
    // just found.
    cursor->BeginUse();
  }
  struct Used {
    Cursor& cursor;
    ~Used() { cursor.EndUse(); }
  } used{*cursor};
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

void CursorRegistry::CloseIdle(CursorClock::time_point now) {
  std::vector<std::pair<std::string, std::chrono::milliseconds>> closed;
  std::vector<std::shared_ptr<Cursor>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_limit_.count() <= 0) return;
    for (auto it = cursors_.begin(); it != cursors_.end();) {
      const Cursor& cursor = *it->second;
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - cursor.last_used());
      if (cursor.in_use() || idle < idle_limit_) {
        ++it;
        continue;
      }
      closed.emplace_back(it->first, idle);
      dropped.push_back(std::move(it->second));
      it = cursors_.erase(it);
    }
  }
  dropped.clear();  // outside the registry lock, as Close does
  if (!idle_closed_) return;
  for (const auto& [handle, idle] : closed) idle_closed_(handle, idle);
}

void CursorRegistry::CloseWhenIdle(std::chrono::milliseconds idle, IdleCursorClosed closed) {
  StopSweep();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_limit_ = idle;
  }
  if (idle.count() <= 0) return;
  idle_closed_ = std::move(closed);
  sweep_stop_ = false;
  const std::chrono::milliseconds period =
      std::max(std::chrono::milliseconds(1), std::min(idle / 2, kMaxSweepPeriod));
  sweep_thread_ = std::thread([this, period] {
    std::unique_lock<std::mutex> lock(sweep_mutex_);
    while (!sweep_wake_.wait_for(lock, period, [this] { return sweep_stop_; })) {
      lock.unlock();
      CloseIdle(CursorClock::now());
      lock.lock();
    }
  });
}

void CursorRegistry::StopSweep() {
  if (!sweep_thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(sweep_mutex_);
    sweep_stop_ = true;
  }
  sweep_wake_.notify_all();
  sweep_thread_.join();
}

}  // namespace kavo_nox
