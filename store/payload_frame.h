// The three forms of an ingest payload: a "KAVZ" frame (the magic, then one raw deflate
// stream), a gzip member (starts with 1F 8B), or the plain document. DecodePayload turns every
// form into the plain document; PayloadInflater hands out the document of a compressed
// payload piece by piece, so that it never has to be held whole, and PayloadReadAhead does so
// on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavo_nox {

// Limit of the decoded document that the ingest passes: 8 GiB.
inline constexpr uint64_t kPayloadLimitBytes = 8ULL << 30;

// payload is longer than 3 bytes and starts with "KAVZ".
bool HasKavzMagic(std::string_view payload);

// HasKavzMagic, or payload is longer than 1 byte and starts with 1F 8B.
bool IsCompressedPayload(std::string_view payload);

// The plain document: a copy of a plain payload, else the inflated stream (raw deflate after
// "KAVZ", or the gzip member with its trailer checked). Throws std::runtime_error
// "payload inflate failed: " followed by "could not initialise zlib", zlib's message (or
// "corrupt or truncated stream"), "inflated size exceeds the limit" (output above limit bytes),
// "truncated stream", "trailing data after the compressed stream", or "no progress in the
// compressed stream". No partial output is returned.
std::string DecodePayload(std::string_view payload, uint64_t limit);

// Inflates a compressed payload (IsCompressedPayload) in pieces. The payload's bytes are
// borrowed and must outlive the inflater. Read fails with exactly the errors of DecodePayload,
// at the point of the stream where they arise; the trailing data check is made when the
// compressed stream ends, so a Read that returns 0 has seen the whole payload pass every check.
// Not thread-safe; one reader at a time.
class PayloadInflater {
 public:
  // Throws "payload inflate failed: could not initialise zlib". payload must be compressed.
  PayloadInflater(std::string_view payload, uint64_t limit);
  ~PayloadInflater();
  PayloadInflater(const PayloadInflater&) = delete;
  PayloadInflater& operator=(const PayloadInflater&) = delete;

  // Writes the next at most capacity (> 0) bytes of the document to out and returns their
  // count; 0 only once the document has ended (and on every call after that).
  std::size_t Read(char* out, std::size_t capacity);

  // Reads the rest of the document, dropping it, and returns the document's whole length.
  uint64_t Drain();

  // Bytes of the document handed out (or drained) so far.
  uint64_t produced() const { return produced_; }

  // The length of a compressed payload's document, after checking the whole stream.
  static uint64_t InflatedSize(std::string_view payload, uint64_t limit);

 private:
  struct Stream;

  std::unique_ptr<Stream> stream_;
  std::string_view input_;  // the compressed stream, after the frame's magic
  std::size_t fed_ = 0;     // bytes of input handed to zlib so far
  uint64_t limit_;
  uint64_t produced_ = 0;
  bool ended_ = false;
};

// A PayloadInflater run on a thread of its own, at most kReadAheadBlocks blocks of block_bytes
// (by default kReadAheadBlockBytes) ahead of the reader, so that inflating and reading overlap.
// Read and
// Drain return what PayloadInflater's would; an inflate error is raised once every byte before
// it has been handed out. The payload's bytes are borrowed and must outlive this object. Read,
// Drain and Empty are for one reader thread at a time; the destructor stops and joins the
// inflating thread.
class PayloadReadAhead {
 public:
  static constexpr std::size_t kReadAheadBlockBytes = std::size_t{1} << 20;
  static constexpr std::size_t kReadAheadBlocks = 2;

  // Throws like PayloadInflater's constructor. payload must be compressed; block_bytes > 0.
  PayloadReadAhead(std::string_view payload, uint64_t limit,
                   std::size_t block_bytes = kReadAheadBlockBytes);
  ~PayloadReadAhead();
  PayloadReadAhead(const PayloadReadAhead&) = delete;
  PayloadReadAhead& operator=(const PayloadReadAhead&) = delete;

  // As PayloadInflater::Read.
  std::size_t Read(char* out, std::size_t capacity);

  // Reads the rest of the document, dropping it, and returns the document's whole length.
  uint64_t Drain();

  // True when nothing is left to read; throws the inflate error found before the next byte.
  bool Empty();

  // CPU seconds the inflating thread used, once it has ended (at the end of the document, at
  // its error, or stopped); 0 before.
  double CpuSeconds() const;

 private:
  struct Shared;

  // Makes the next block current, handing the used one back; false at the end.
  bool NextBlock();

  std::unique_ptr<Shared> shared_;
  // The reader's side.
  std::unique_ptr<char[]> current_;
  std::size_t current_size_ = 0;
  std::size_t taken_ = 0;
  uint64_t delivered_ = 0;
};

}  // namespace kavo_nox
