#include "store/cursor_pages.h"

#include <utility>

#include "duckdb.hpp"
#include "store/asxml_writer.h"
#include "store/column_names.h"
#include "store/cursor_cells.h"

namespace kavo_nox {
namespace {

// The writers one DuckDB thread encodes its chunks with, kept between chunks for their memory.
class PageWriters : public SinkThreadState {
 public:
  explicit PageWriters(std::vector<std::string> names)
      : rows(SxmlWriter::Continuation(names.size())), page_start(std::move(names)) {}

  SxmlWriter rows;
  SxmlWriter page_start;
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
  return std::make_unique<PageWriters>(field_names_);
}

SinkStep PageReceiver::Receive(duckdb::DataChunk& chunk, uint64_t batch, SinkThreadState& thread,
                               std::function<void()> wake) {
  const auto rows = static_cast<int64_t>(chunk.size());
  return pieces_.Offer(batch, rows, std::move(wake), [&](int64_t) {
    auto& writers = static_cast<PageWriters&>(thread);
    writers.page_start.Restart();
    writers.rows.Restart();
    PagePiece piece;
    piece.rows = rows;
    piece.first_row_bytes = EncodeChunk(chunk, writers.page_start, writers.rows);
    piece.page_start.assign(writers.page_start.bytes());
    piece.rows_bytes.assign(writers.rows.bytes());
    return piece;
  });
}

void PageReceiver::CompleteBatchesBelow(uint64_t min_batch) {
  pieces_.CompleteBatchesBelow(min_batch);
}

}  // namespace kavo_nox
