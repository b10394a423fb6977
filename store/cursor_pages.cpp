/*
 * Turns query chunks into cursor page pieces under ABAP-safe column names. Begin must run first,
 * because each thread's page writer and each rows writer is built from the names it stores.
 * Receive offers each chunk's piece to a queue keyed by batch; the piece gets row 0 from the
 * thread's page writer and all rows in a rows writer taken from a mutex-guarded pool, to which
 * GiveBack returns writers.
 */
#include "store/cursor_pages.h"

#include <utility>

#include "duckdb.hpp"
#include "store/asxml_writer.h"
#include "store/column_names.h"
#include "store/cursor_cells.h"

namespace kavo_nox {
namespace {

// The page writer one DuckDB thread writes the first row of its chunks with, kept between
// chunks for its memory.
class PageStartWriter : public SinkThreadState {
 public:
  explicit PageStartWriter(std::vector<std::string> names) : writer(std::move(names)) {}

  SxmlWriter writer;
};

}  // namespace

PageReceiver::PageReceiver()
    : pieces_(EncodedChunkQueue<PagePiece>::Limits{kCursorQueuePieces, -1}) {}

bool PageReceiver::Begin(const std::vector<std::string>& names,
                         const std::vector<duckdb::LogicalType>&) {
  if (names.size() > kMaxPageColumns) return false;
  field_names_ = UniqueAbapFieldNames(names);
  return true;
}

std::unique_ptr<SinkThreadState> PageReceiver::NewSinkThread() {
  return std::make_unique<PageStartWriter>(field_names_);
}

SinkStep PageReceiver::Receive(duckdb::DataChunk& chunk, uint64_t batch, SinkThreadState& thread,
                               std::function<void()> wake) {
  const auto rows = static_cast<int64_t>(chunk.size());
  return pieces_.Offer(batch, rows, std::move(wake), [&](int64_t) {
    SxmlWriter& page_start = static_cast<PageStartWriter&>(thread).writer;
    // Restart drops the previous chunk's bytes, so the writer holds only this chunk's row 0.
    page_start.Restart();
    PagePiece piece;
    piece.rows = rows;
    piece.rows_writer = TakeRowsWriter();
    piece.first_row_bytes = EncodeChunk(chunk, page_start, piece.rows_writer);
    // A copy is needed because this thread's next chunk reuses the writer.
    piece.page_start.assign(page_start.bytes());
    return piece;
  });
}

SxmlWriter PageReceiver::TakeRowsWriter() {
  {
    std::lock_guard<std::mutex> lock(spare_mutex_);
    if (!spare_writers_.empty()) {
      SxmlWriter writer = std::move(spare_writers_.back());
      spare_writers_.pop_back();
      writer.Restart();
      return writer;
    }
  }
  return SxmlWriter::Continuation(field_names_.size());
}

void PageReceiver::GiveBack(SxmlWriter&& writer) {
  std::lock_guard<std::mutex> lock(spare_mutex_);
  // Once the pool holds kSpareRowWriters, a returned writer is dropped instead.
  if (spare_writers_.size() < kSpareRowWriters) spare_writers_.push_back(std::move(writer));
}

void PageReceiver::CompleteBatchesBelow(uint64_t min_batch) {
  pieces_.CompleteBatchesBelow(min_batch);
}

}  // namespace kavo_nox
