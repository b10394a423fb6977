// Server-side cursors: a query kept open on a connection of its own and read page by page as
// binary asXML documents, with the next page read ahead in the background.
//
// No DuckDB header is included here; the connection and the streaming result are held through
// forward declarations and defined in cursor_registry.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace duckdb {
class Connection;
class DataChunk;
class DuckDB;
class QueryResult;
}  // namespace duckdb

namespace kavo_nox {

class SxmlWriter;  // store/asxml_writer.h

// Open cursors one registry holds at most.
inline constexpr std::size_t kMaxOpenCursors = 64;

// Longest ABAP-safe column name.
inline constexpr std::size_t kMaxAbapFieldName = 30;

// The ABAP-safe form of a column name: ASCII letters upper-cased, every other byte that is not
// 0-9, A-Z or '_' replaced by '_', leading and trailing '_' removed, "COL" when nothing is
// left, "C" prefixed when it starts with a digit, cut to 30 characters.
std::string AbapFieldName(const std::string& name);

// ABAP-safe, pairwise distinct names for a result's column names, in order. A name seen the
// k-th time gets the suffix "_k" (the base cut so that the whole stays within 30 characters);
// a candidate already given to an earlier column is never reused: k grows until it is free.
std::vector<std::string> UniqueAbapFieldNames(const std::vector<std::string>& names);

// One open query. Shared: the registry holds one reference and a running fetch another.
// Destruction releases, in this order, the pending read-ahead (waiting for a running task),
// the columns, the streaming result and the connection.
class Cursor {
 public:
  Cursor(std::unique_ptr<duckdb::Connection> connection,
         std::unique_ptr<duckdb::QueryResult> result, std::vector<ColumnDesc> columns);
  ~Cursor();

  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next page. Holds the cursor lock for its whole duration. The first call fixes the page
  // size; later values of page_rows are ignored. Takes the pending read-ahead when there is
  // one (raising its failure), else reads the page now; starts the next read-ahead unless the
  // page is done. Errors: "DuckDB query failed: " + DuckDB's text; the cursor stays usable
  // with no read-ahead pending.
  CursorPage Fetch(int64_t page_rows);

  // Column names and DuckDB type texts, fixed at open. Never changes; no lock needed.
  const std::vector<ColumnDesc>& columns() const { return columns_; }

 private:
  friend CursorPage ReadCursorPage(Cursor& cursor, int64_t page_rows);

  // The next chunk of the result: a chunk fetched ahead, else a fresh one; null at the end.
  // Raises a failure met while fetching ahead.
  std::unique_ptr<duckdb::DataChunk> NextChunk();

  // Fetches up to count chunks ahead for the next page.
  void FetchAhead(std::size_t count);

  // Declaration order gives the release order above (members are destroyed in reverse).
  std::unique_ptr<duckdb::Connection> connection_;
  std::unique_ptr<duckdb::QueryResult> result_;
  std::vector<ColumnDesc> columns_;
  std::mutex mutex_;
  bool exhausted_ = false;
  int64_t page_rows_ = 0;
  // Chunks of the next page, fetched while the current page was still being encoded; with the
  // end of the result or a fetch failure seen then, kept for the page that reaches them.
  std::deque<std::unique_ptr<duckdb::DataChunk>> fetched_ahead_;
  bool result_ended_ = false;
  std::exception_ptr fetch_error_;
  // The page writer and continuation writers of the last page, reused for the next one; like
  // the result, touched only by the fetch or read-ahead that reads a page.
  std::unique_ptr<SxmlWriter> page_writer_;
  std::vector<std::unique_ptr<SxmlWriter>> spare_writers_;
  std::future<CursorPage> prefetch_;
};

// Reads whole data chunks from the cursor's result until the page holds page_rows rows or
// more (page_rows <= 0: the whole rest) or the result ends, and encodes them as one asXML
// page. Sets the cursor exhausted at the end of the result. The caller must be the only one
// touching the cursor's result (the fetch holding the cursor lock, or its read-ahead task).
// Errors: "DuckDB query failed: " + DuckDB's text.
CursorPage ReadCursorPage(Cursor& cursor, int64_t page_rows);

// The cursors of one Store, by handle "cur_<n>". The registry lock is held only to look up,
// enter or remove a handle; no cursor is read or destroyed under it.
class CursorRegistry {
 public:
  CursorRegistry();
  ~CursorRegistry();

  CursorRegistry(const CursorRegistry&) = delete;
  CursorRegistry& operator=(const CursorRegistry&) = delete;

  // Runs sql as a streaming query on a new connection on db and registers the cursor.
  // Errors: "too many open cursors" (checked before the query runs, so a refused open runs
  // nothing), "DuckDB query failed: " + DuckDB's text, "too many columns for a cursor page: "
  // + count + " (at most 4087)". A failed open registers nothing and uses up no number.
  CursorOpenResult Open(duckdb::DuckDB& db, const std::string& sql);

  // The next page of the cursor handle. Error: "unknown cursor handle: " + handle, or the
  // cursor's fetch errors.
  CursorPage Fetch(const std::string& handle, int64_t page_rows);

  // Removes handle; the cursor is destroyed outside the registry lock when nobody else holds
  // it. An unknown handle is ignored.
  void Close(const std::string& handle);

  // Number of registered cursors.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Cursor>> cursors_;
  std::size_t opening_ = 0;  // opens that passed the limit check and are not yet entered
  int64_t last_cursor_id_ = 0;
};

}  // namespace kavo_nox
