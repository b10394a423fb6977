// Pieces of the asXML ingest (Store::IngestPayload) that need no database: the document source
// of a compressed payload, the batch statement that moves the appended rows from the batch
// table kavo_pkg into the target, and the checks made on every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/asxml_reader.h"
#include "store/payload_frame.h"

namespace kavo_nox {

// The table name under which the appended rows are visible to the batch statement.
inline constexpr const char* kIngestBatchTable = "kavo_pkg";

// Rows per data chunk handed to the appender.
inline constexpr std::size_t kIngestChunkRows = 2048;

// Rows per batch statement of the insert form; a merge runs one statement over all rows. The
// first statement takes kIngestFirstStatementRows, so that the statements (the ingest's slowest
// stage) start early; each next one twice as many, up to kIngestStatementRows, which spreads
// a statement's own cost over many rows while the rows held (the running statement's and the
// filling ones) stay near the decoded payload's size.
inline constexpr std::size_t kIngestStatementRows = 64 * kIngestChunkRows;
inline constexpr std::size_t kIngestFirstStatementRows = 8 * kIngestChunkRows;

// Longest value DuckDB can hold in one string; the reader refuses a longer one.
inline constexpr uint64_t kMaxIngestValueBytes = 0xFFFFFFFFULL;

// The document of a compressed payload (IsCompressedPayload) as the ingest reads it: inflated
// on a thread of its own, blocks of block_bytes ahead of the reader (PayloadReadAhead), up to
// kPayloadLimitBytes. Reopening gives the same document inflated anew on the calling thread.
// The payload's bytes are borrowed and must outlive the source and every source reopened.
class InflatedDocument : public SxmlSource {
 public:
  explicit InflatedDocument(std::string_view payload,
                            std::size_t block_bytes = PayloadReadAhead::kReadAheadBlockBytes);

  std::size_t Read(char* out, std::size_t capacity) override;
  std::unique_ptr<SxmlSource> Reopen() override;
  // True when the document is empty; throws the inflate error found before its first byte.
  bool Empty() { return ahead_.Empty(); }
  // CPU seconds of the inflating thread, once the document has been read to its end.
  double CpuSeconds() const { return ahead_.CpuSeconds(); }

 private:
  std::string_view payload_;
  PayloadReadAhead ahead_;
};

// How a document column reaches its target column.
enum class IngestColumnKind {
  kText,  // VARCHAR or BLOB target column, a column whose values the reader converts to the
          // target column's type, or no target column of that name: taken as it is
  kDate,  // DATE: '0000-00-00', empty, blanks or dashes only become NULL, else ::DATE
  kCast,  // any other type: cast to the target type's text
};

struct IngestColumn {
  std::string name;  // as spelled in the document
  IngestColumnKind kind = IngestColumnKind::kText;
  std::string target_type;  // DuckDB's text of the target type (kCast)
};

// Checks a later row's column ids (row number row) against the first row's names and ids.
// Throws std::runtime_error "asXML row N, column I: expected NAME as in the first row" at the
// first column whose element differs, or "asXML row N has X columns, the first row has Y
// (column I differs)".
void CheckRowColumns(const std::vector<std::string>& first_names,
                     const std::vector<uint32_t>& first_ids, const std::vector<uint32_t>& ids,
                     int64_t row);

// True when op_lower is not empty and equals name lower-cased (A-Z only).
bool NameEqualsIgnoreCase(const std::string& op_lower, const std::string& name);

// True when the ingest merges on keys: mode 1 (upsert) or 2 (merge) with keys given.
bool IngestMerges(int mode, const std::vector<std::string>& keys);

// The statement that converts and moves the batch rows into target (already checked as a
// table name): INSERT ... SELECT, or MERGE on the keys for mode 1 (upsert) and 2 (merge) when
// keys are given; in mode 2 an op_col marks rows 'd' (delete), 'i'/'u' (insert or update),
// anything else left out. The operation column is never written to the target. Column, key
// and operation names are lower-cased and double-quoted.
std::string BuildIngestStatement(const std::string& target,
                                 const std::vector<IngestColumn>& columns, int mode,
                                 const std::vector<std::string>& keys, const std::string& op_col);

}  // namespace kavo_nox
