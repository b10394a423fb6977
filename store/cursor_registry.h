// Server-side cursors: a query kept running on a connection of its own and read page by page as
// binary asXML documents. DuckDB's threads encode the rows into page pieces as they produce them,
// up to a fixed number of pieces ahead of the reader, and the next page is joined in the
// background while the caller works on the current one.
//
// No DuckDB header is included here; the connection is held through a forward declaration.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/column_names.h"
#include "store/quiet_checkpoint.h"
#include "store/store.h"
#include "store/table_write_locks.h"
#include "store/worker_pool.h"

namespace duckdb {
class Connection;
class DuckDB;
}  // namespace duckdb

namespace kavo_nox {

class CollectedQuery;  // store/result_collector.h
class PageReceiver;    // store/cursor_pages.h

// Open cursors one registry holds at most.
inline constexpr std::size_t kMaxOpenCursors = 64;

using CursorClock = std::chrono::steady_clock;

// One open query. Shared: the registry holds one reference and a running fetch another.
// The query runs on a thread of the cursor's own from the open on; DuckDB's threads encode its
// rows into the cursor's queue of pieces and rest while the queue is full. Destruction stops
// the query (the reader is gone, the statement is interrupted) and releases, in this order,
// the pending read-ahead (waiting for a running task), the query's thread, the query and the
// connection.
class Cursor {
 public:
  // Starts running query (prepared on connection, its chunks going to pages), holding scan until
  // it has ended.
  Cursor(std::unique_ptr<duckdb::Connection> connection, std::unique_ptr<CollectedQuery> query,
         std::shared_ptr<PageReceiver> pages, std::vector<ColumnDesc> columns,
         OpenScans::Scan scan);
  ~Cursor();

  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next page. Holds the cursor lock for its whole duration. The first call fixes the page
  // size; later values of page_rows are ignored. Takes the pending read-ahead when there is
  // one (raising its failure; run here when no worker has begun it yet), else reads the page
  // now; starts the next read-ahead unless the page is done. Errors: "DuckDB query failed: " +
  // DuckDB's text; the cursor stays usable with no read-ahead pending, and every later fetch fails
  // the same way.
  CursorPage Fetch(int64_t page_rows);

  // Column names and DuckDB type texts, fixed at open. Never changes; no lock needed.
  const std::vector<ColumnDesc>& columns() const { return columns_; }

  // A fetch or read-ahead is about to use the cursor, or has stopped using it. While one is
  // counted the cursor is in use; the end of the last one is the time it was last used (the
  // open, before the first fetch).
  void BeginUse() { ++users_; }
  void EndUse();
  bool in_use() const { return users_ > 0; }
  CursorClock::time_point last_used() const {
    return CursorClock::time_point(CursorClock::duration(last_used_.load()));
  }

 private:
  friend CursorPage ReadCursorPage(Cursor& cursor, int64_t page_rows);

  // Declaration order gives the release order above (members are destroyed in reverse).
  std::unique_ptr<duckdb::Connection> connection_;
  std::unique_ptr<CollectedQuery> query_;
  std::shared_ptr<PageReceiver> pages_;
  std::thread query_thread_;
  std::vector<ColumnDesc> columns_;
  std::mutex mutex_;
  bool exhausted_ = false;
  int64_t page_rows_ = 0;
  PoolTask<CursorPage> prefetch_;
  std::atomic<int> users_{0};
  std::atomic<CursorClock::rep> last_used_;
};

// Joins the pieces of the cursor's result, in order, until the page holds page_rows rows or more
// (page_rows <= 0: the whole rest) or the result ends, into one asXML page. Sets the cursor
// exhausted at the end of the result. The caller must be the only reader of the cursor (the
// fetch holding the cursor lock, or its read-ahead task).
// Errors: "DuckDB query failed: " + DuckDB's text.
CursorPage ReadCursorPage(Cursor& cursor, int64_t page_rows);

// Called after the registry closed an idle cursor, with its handle and how long it was idle.
using IdleCursorClosed =
    std::function<void(const std::string& handle, std::chrono::milliseconds idle)>;

// The cursors of one Store, by handle "cur_<n>". The registry lock is held only to look up,
// enter or remove a handle; no cursor is read or destroyed under it.
class CursorRegistry {
 public:
  // Every cursor's query counts among scans from before it starts until it has ended.
  explicit CursorRegistry(OpenScans& scans);
  // Stops the idle sweep, then drops every cursor (each stops its query).
  ~CursorRegistry();

  CursorRegistry(const CursorRegistry&) = delete;
  CursorRegistry& operator=(const CursorRegistry&) = delete;

  // Runs sql on a new connection on db (the statements before the last to their end, the last
  // one feeding the cursor's pages; each with the locks of locks its writes need), waits until the
  // first rows of its result are encoded or the statement has ended, and registers the cursor.
  // Errors: "too many open cursors" (checked before anything runs, so a refused open runs
  // nothing), "DuckDB query failed: " + DuckDB's text (also of a statement that fails before its
  // first rows), "too many columns for a cursor page: "
  // + count + " (at most 4087)". A failed open registers nothing and uses up no number.
  CursorOpenResult Open(duckdb::DuckDB& db, TableWriteLocks& locks, const std::string& sql);

  // The next page of the cursor handle. Error: "unknown cursor handle: " + handle, or the
  // cursor's fetch errors.
  CursorPage Fetch(const std::string& handle, int64_t page_rows);

  // Removes handle; the cursor is destroyed outside the registry lock when nobody else holds
  // it. An unknown handle is ignored.
  void Close(const std::string& handle);

  // Number of registered cursors.
  std::size_t size() const;

  // Closes, as Close does, every cursor that no fetch has used for `idle` (measured from its
  // open or the end of its last fetch or read-ahead) and that no fetch or read-ahead uses now,
  // from a thread of the registry's own that looks every idle / 2 (at most every 10 s). Calls
  // closed, on that thread, after each. An idle time of zero or less stops the sweep. Replaces
  // an earlier setting. Call from one thread at a time.
  void CloseWhenIdle(std::chrono::milliseconds idle, IdleCursorClosed closed);

  // One sweep as of `now`, as the registry's thread makes them: closes the cursors idle for the
  // set time by then and calls the function set with it after each. Nothing when no idle time
  // is set.
  void CloseIdle(CursorClock::time_point now);

 private:
  void StopSweep();

  OpenScans& scans_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Cursor>> cursors_;
  std::size_t opening_ = 0;  // opens that passed the limit check and are not yet entered
  int64_t last_cursor_id_ = 0;
  std::chrono::milliseconds idle_limit_{0};

  // The idle sweep's thread and what it waits on.
  std::mutex sweep_mutex_;
  std::condition_variable sweep_wake_;
  bool sweep_stop_ = false;
  IdleCursorClosed idle_closed_;
  std::thread sweep_thread_;
};

}  // namespace kavo_nox
