// The rows of a cursor's query on their way to its pages: every data chunk is encoded into a
// piece of asXML page bytes on the DuckDB thread that produced it, and the pieces wait, in result
// order, in a queue of a fixed number of pieces until a fetch joins them into a page.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/asxml_writer.h"
#include "store/encoded_chunk_queue.h"
#include "store/result_collector.h"

namespace kavo_nox {

// Pieces a cursor holds at most for its reader, besides the one each DuckDB thread is encoding.
inline constexpr std::size_t kCursorQueuePieces = 32;

// Writers of joined pieces a cursor keeps for the chunks to come, at most.
inline constexpr std::size_t kSpareRowWriters = 8;

// The rows of one data chunk as page bytes.
struct PagePiece {
  int64_t rows = 0;
  // How a page that begins with this chunk begins: the page header, then row 0 with the name
  // definitions of a page's first row.
  std::string page_start;
  // Every row of the chunk as it continues a page, in the writer that encoded them: the bytes
  // are not copied out, and the writer goes back to the receiver once its page is joined.
  SxmlWriter rows_writer = SxmlWriter::Continuation(0);
  // The bytes of row 0 at the start of the rows' bytes.
  std::size_t first_row_bytes = 0;
};

// Receives the chunks of a cursor's query and queues them as pieces. Begin fixes the cursor's
// ABAP-safe field names; a result with more columns than a page can number is refused.
class PageReceiver : public ChunkReceiver {
 public:
  PageReceiver();

  bool Begin(const std::vector<std::string>& names,
             const std::vector<duckdb::LogicalType>& types) override;
  std::unique_ptr<SinkThreadState> NewSinkThread() override;
  SinkStep Receive(duckdb::DataChunk& chunk, uint64_t batch, SinkThreadState& thread,
                   std::function<void()> wake) override;
  void CompleteBatchesBelow(uint64_t min_batch) override;
  uint64_t wakes() const override { return pieces_.wakes(); }
  bool AwaitWake(uint64_t seen, std::chrono::milliseconds limit) override {
    return pieces_.AwaitWake(seen, limit);
  }

  // The field names Begin gave the columns, in result order; read-only after Begin.
  const std::vector<std::string>& field_names() const { return field_names_; }

  EncodedChunkQueue<PagePiece>& pieces() { return pieces_; }

  // Hands back the rows writer of a piece whose page is joined, so that a later chunk is
  // encoded into its memory instead of fresh memory; beyond kSpareRowWriters it is dropped.
  void GiveBack(SxmlWriter&& writer);

 private:
  // A rows writer for the next chunk: one handed back, else a new one.
  SxmlWriter TakeRowsWriter();

  std::vector<std::string> field_names_;
  EncodedChunkQueue<PagePiece> pieces_;
  std::mutex spare_mutex_;
  std::vector<SxmlWriter> spare_writers_;
};

}  // namespace kavo_nox
