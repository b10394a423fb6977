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

// DuckDB's result buffer of a cursor's streaming query, in bytes of buffered chunks. DuckDB's
// threads produce chunks in parallel only while this buffer has room; with its default of about
// 1 MB they block and wake again for nearly every chunk taken, which makes a scan slower than
// on one thread. So each open cursor may hold this much of its result ahead of the pages read,
// besides the page read ahead and the chunks being encoded for it. DuckDB measures the buffer
// by the vectors' fixed-size parts (16 bytes per string value, not the string contents), so
// long texts take more memory than this. Opening a cursor returns once the buffer is full or
// the query has ended.
inline constexpr std::size_t kCursorStreamBufferBytes = 32u << 20;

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
// the chunks fetched ahead (waiting for their encoding), the columns, the streaming result and
// the connection.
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

  // A chunk of the result whose rows are being encoded on the encode pool. Destruction waits
  // for the encoding task, which refers to the chunk, the writer and the result's types.
  struct EncodingChunk {
    EncodingChunk();
    EncodingChunk(EncodingChunk&& other) noexcept;
    EncodingChunk& operator=(EncodingChunk&& other) noexcept;
    ~EncodingChunk();

    std::unique_ptr<duckdb::DataChunk> chunk;
    std::unique_ptr<SxmlWriter> writer;
    std::future<void> encoded;
    int64_t rows = 0;
    bool starts_page = false;
  };

  // The next chunk of the result, null at its end; raises a failure met while fetching ahead.
  std::unique_ptr<duckdb::DataChunk> NextChunk();

  // Starts encoding chunk; a chunk that starts a page is encoded with the page's header and
  // name definitions, any other as rows continuing the page.
  EncodingChunk StartEncoding(std::unique_ptr<duckdb::DataChunk> chunk, bool starts_page);

  // Waits for part's encoding (raising its failure) and appends its bytes to page.
  void AppendEncoded(EncodingChunk& part, std::string& page);

  // Fetches the chunks of the next page of page_rows rows, at most max_chunks of them, and
  // starts their encoding while the current page is being finished. A fetch failure or the end
  // of the result is kept for the page that reaches it.
  void FetchAhead(int64_t page_rows, std::size_t max_chunks);

  // Declaration order gives the release order above (members are destroyed in reverse).
  std::unique_ptr<duckdb::Connection> connection_;
  std::unique_ptr<duckdb::QueryResult> result_;
  std::vector<ColumnDesc> columns_;
  std::mutex mutex_;
  bool exhausted_ = false;
  int64_t page_rows_ = 0;
  // Like the result, the members below are touched only by the fetch or read-ahead that reads
  // a page. ahead_ holds the first chunks of the next page, the first of them starting it.
  std::deque<EncodingChunk> ahead_;
  bool result_ended_ = false;
  std::exception_ptr fetch_error_;
  // Writers of earlier chunks, reused so that their memory is not allocated for every chunk.
  std::vector<std::unique_ptr<SxmlWriter>> spare_page_writers_;
  std::vector<std::unique_ptr<SxmlWriter>> spare_part_writers_;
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

  // Runs sql as a streaming query on a new connection on db, with a result buffer of
  // kCursorStreamBufferBytes, and registers the cursor.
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
