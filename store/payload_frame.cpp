/*
 * Detects and inflates compressed payloads with zlib: a payload starting with the KAVZ tag is raw
 * deflate after the tag, one starting with the gzip magic bytes is gzip. PayloadInflater hands out
 * inflated bytes in caller-sized pieces, enforcing a byte limit and refusing input after the
 * stream's end; DecodePayload and Drain loop over it with a fixed work buffer. PayloadReadAhead
 * runs a PayloadInflater on its own thread, which fills blocks into a ready queue under one mutex
 * while the reader takes them in order and returns used ones as spares, so at most
 * kReadAheadBlocks blocks are ever allocated.
 */
#include "store/payload_frame.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/cpu_clock.h"

namespace kavo_nox {
namespace {

constexpr std::string_view kKavzMagic = "KAVZ";
constexpr unsigned char kGzipMagic0 = 0x1F;
constexpr unsigned char kGzipMagic1 = 0x8B;
// Negative window bits select raw deflate with a 32 KiB window; 31 is 15 plus 16, which makes zlib
// expect a gzip header and trailer.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kGzipWindowBits = 31;
// DecodePayload reserves eight times the compressed size, capped by the limit and by
// kMaxReserveBytes.
constexpr uint64_t kEstimateFactor = 8;
constexpr uint64_t kMaxReserveBytes = 256ULL << 20;
// Inflate steps of DecodePayload and Drain: fixed, and small enough to be had without mapping
// fresh memory.
constexpr std::size_t kWorkBufferBytes = 64 << 10;
// zlib counts avail_in and avail_out as uInt, so larger inputs and buffers are handed over in
// pieces of at most this size.
constexpr uint64_t kMaxPieceBytes = std::numeric_limits<uInt>::max();

[[noreturn]] void Fail(const std::string& reason) {
  throw std::runtime_error("payload inflate failed: " + reason);
}

}  // namespace

// The inflate state; its destructor ends it on every way out of the decode.
struct PayloadInflater::Stream {
  z_stream z{};
  ~Stream() { inflateEnd(&z); }
};

bool HasKavzMagic(std::string_view payload) {
  // A payload of exactly the four tag bytes counts as KAVZ.
  return payload.size() > 3 && payload.substr(0, kKavzMagic.size()) == kKavzMagic;
}

bool IsCompressedPayload(std::string_view payload) {
  return HasKavzMagic(payload) ||
         (payload.size() > 1 && static_cast<unsigned char>(payload[0]) == kGzipMagic0 &&
          static_cast<unsigned char>(payload[1]) == kGzipMagic1);
}

// The tag is cut off so zlib sees only the deflate data; a gzip payload keeps its header, which
// zlib parses itself.
PayloadInflater::PayloadInflater(std::string_view payload, uint64_t limit) : limit_(limit) {
  const bool kavz = HasKavzMagic(payload);
  auto stream = std::make_unique<Stream>();
  if (inflateInit2(&stream->z, kavz ? kRawDeflateWindowBits : kGzipWindowBits) != Z_OK) {
    Fail("could not initialise zlib");
  }
  stream_ = std::move(stream);
  input_ = payload.substr(kavz ? kKavzMagic.size() : 0);
}

PayloadInflater::~PayloadInflater() = default;

std::size_t PayloadInflater::Read(char* out, std::size_t capacity) {
  if (ended_) return 0;
  z_stream& z = stream_->z;
  // A capacity beyond uInt's range is clamped, so one call may fill less than asked.
  const auto room = static_cast<uInt>(std::min<uint64_t>(capacity, kMaxPieceBytes));
  for (;;) {
    // Input is handed over only when the previous piece is used up; fed_ counts bytes handed to
    // zlib, not bytes consumed.
    if (z.avail_in == 0 && fed_ < input_.size()) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<uint64_t>(input_.size() - fed_, kMaxPieceBytes));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data() + fed_));
      z.avail_in = static_cast<uInt>(piece);
      fed_ += piece;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = room;
    const uInt avail_in_before = z.avail_in;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible this call, and is judged below by what
    // moved.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      Fail(z.msg != nullptr ? z.msg : "corrupt or truncated stream");
    }
    const std::size_t produced = room - z.avail_out;
    // Written as a subtraction so the sum cannot overflow; e.g. limit 100 with 90 already produced
    // fails on 20 more.
    if (produced > limit_ - produced_) Fail("inflated size exceeds the limit");
    produced_ += produced;

    if (rc == Z_STREAM_END) {
      // Input left after the end of the stream, such as a second gzip member, is refused rather
      // than ignored.
      if (z.avail_in != 0 || fed_ < input_.size()) {
        Fail("trailing data after the compressed stream");
      }
      ended_ = true;
      return produced;
    }
    // Returns as soon as anything was produced, so zero comes back only once the stream has ended.
    if (produced > 0) return produced;
    if (z.avail_in == avail_in_before) {
      // zlib moved neither input nor output: more input is the only way on.
      if (z.avail_in == 0 && fed_ < input_.size()) continue;
      if (z.avail_in == 0) Fail("truncated stream");
      Fail("no progress in the compressed stream");
    }
  }
}

// Discards the rest of the output to count it; the total includes bytes already read.
uint64_t PayloadInflater::Drain() {
  auto work = std::make_unique_for_overwrite<char[]>(kWorkBufferBytes);
  while (Read(work.get(), kWorkBufferBytes) > 0) {
  }
  return produced_;
}

uint64_t PayloadInflater::InflatedSize(std::string_view payload, uint64_t limit) {
  PayloadInflater inflater(payload, limit);
  return inflater.Drain();
}

std::string DecodePayload(std::string_view payload, uint64_t limit) {
  // An uncompressed payload is copied as it is, without the limit check.
  if (!IsCompressedPayload(payload)) return std::string(payload);
  PayloadInflater inflater(payload, limit);
  const uint64_t compressed = payload.size() - (HasKavzMagic(payload) ? kKavzMagic.size() : 0);
  std::string output;
  // e.g. 1 MiB compressed with a 64 MiB limit reserves 8 MiB; a low guess only means the string
  // grows.
  output.reserve(
      static_cast<std::size_t>(std::min({kEstimateFactor * compressed, limit, kMaxReserveBytes})));
  auto work = std::make_unique_for_overwrite<char[]>(kWorkBufferBytes);
  for (;;) {
    const std::size_t produced = inflater.Read(work.get(), kWorkBufferBytes);
    if (produced == 0) return output;
    output.append(work.get(), produced);
  }
}

// The inflating thread and what it shares with the reader.
struct PayloadReadAhead::Shared {
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  Shared(std::string_view payload, uint64_t limit, std::size_t block_bytes)
      : inflater(payload, limit), block_bytes(block_bytes) {}

  void Run();

  PayloadInflater inflater;  // used by the inflating thread only
  const std::size_t block_bytes;
  std::mutex mutex;
  std::condition_variable ready_changed;  // the reader waits: a block was filled, or finished
  std::condition_variable spare_changed;  // the thread waits: a block came back, or stopping
  std::deque<Block> ready;                // inflated, in document order
  std::vector<Block> spare;               // used, to be filled again
  // Blocks created so far, including the one the reader holds; Run's wait keeps it at most
  // kReadAheadBlocks.
  std::size_t allocated = 0;
  bool finished = false;  // the thread has queued its last block (or its error)
  bool stopping = false;
  double cpu_seconds = 0;  // of the thread, set when it ends
  std::exception_ptr error;
  std::thread thread;
};

// Each pass takes a spare block, or allocates one while fewer than kReadAheadBlocks exist, fills
// it outside the lock, then queues it; it blocks only while every block is queued or held by the
// reader.
void PayloadReadAhead::Shared::Run() {
  try {
    for (;;) {
      Block block;
      {
        std::unique_lock<std::mutex> lock(mutex);
        spare_changed.wait(
            lock, [&] { return stopping || !spare.empty() || allocated < kReadAheadBlocks; });
        if (stopping) {
          cpu_seconds = ThreadCpuSeconds();
          return;
        }
        if (!spare.empty()) {
          block = std::move(spare.back());
          spare.pop_back();
        } else {
          block.data = std::make_unique_for_overwrite<char[]>(block_bytes);
          ++allocated;
        }
      }
      block.size = 0;
      // Starts at 1 so the loop runs; a 0 from the inflater means the document ended, and the
      // thread returns after queuing this block.
      std::size_t read = 1;
      while (block.size < block_bytes && read > 0) {
        read = inflater.Read(block.data.get() + block.size, block_bytes - block.size);
        block.size += read;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty final block is not queued, so the reader never receives a zero-size block.
        if (block.size > 0) ready.push_back(std::move(block));
        finished = read == 0;
        if (finished) cpu_seconds = ThreadCpuSeconds();
      }
      ready_changed.notify_one();
      if (read == 0) return;
    }
  } catch (...) {
    {
      // Errors, the limit one included, are kept for the reader, which rethrows only after taking
      // every block queued before the error.
      std::lock_guard<std::mutex> lock(mutex);
      error = std::current_exception();
      finished = true;
      cpu_seconds = ThreadCpuSeconds();
    }
    ready_changed.notify_one();
  }
}

PayloadReadAhead::PayloadReadAhead(std::string_view payload, uint64_t limit,
                                   std::size_t block_bytes)
    : shared_(std::make_unique<Shared>(payload, limit, block_bytes)) {
  // The thread gets the raw Shared pointer; shared_ keeps it alive until the destructor has joined
  // the thread.
  shared_->thread = std::thread([shared = shared_.get()] { shared->Run(); });
}

// Setting stopping wakes a thread waiting for a spare; a thread filling a block finishes it, then
// sees stopping at its next wait, and one that has finished has already returned, so join
// completes.
PayloadReadAhead::~PayloadReadAhead() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->spare_changed.notify_one();
  shared_->thread.join();
}

std::size_t PayloadReadAhead::Read(char* out, std::size_t capacity) {
  // Copies from the current block only, so one call returns at most that block's unread rest; zero
  // means the document ended.
  if (taken_ == current_size_ && !NextBlock()) return 0;
  const std::size_t count = std::min(capacity, current_size_ - taken_);
  std::memcpy(out, current_.get() + taken_, count);
  taken_ += count;
  delivered_ += count;
  return count;
}

// Counts the unread rest of the current block and all later blocks without copying them; the
// result is every byte read or skipped.
uint64_t PayloadReadAhead::Drain() {
  delivered_ += current_size_ - taken_;
  taken_ = current_size_;
  while (NextBlock()) {
    delivered_ += current_size_;
    taken_ = current_size_;
  }
  return delivered_;
}

double PayloadReadAhead::CpuSeconds() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->cpu_seconds;
}

// The block fetched here stays current, so a later Read starts from it; an error before any data
// is rethrown.
bool PayloadReadAhead::Empty() { return taken_ == current_size_ && !NextBlock(); }

bool PayloadReadAhead::NextBlock() {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  if (current_) {
    // The used block goes back as a spare, which may wake a thread waiting for one.
    shared.spare.push_back(Shared::Block{std::move(current_), 0});
    shared.spare_changed.notify_one();
  }
  current_size_ = 0;
  taken_ = 0;
  // Queued blocks are handed out before the end or an error is reported.
  shared.ready_changed.wait(lock, [&] { return !shared.ready.empty() || shared.finished; });
  if (shared.ready.empty()) {
    if (shared.error) std::rethrow_exception(shared.error);
    return false;
  }
  current_ = std::move(shared.ready.front().data);
  current_size_ = shared.ready.front().size;
  shared.ready.pop_front();
  return true;
}

}  // namespace kavo_nox
