// The encoded chunks of one query result on their way from DuckDB's sink threads to one reader.
//
// Each data chunk of a result is encoded where DuckDB hands it over, on one of its sink threads,
// into a piece. Pieces arrive in parallel and out of order; the queue puts them back into result
// order by the batch index of the chunk they came from, holds at most a fixed number of them for
// the reader, and parks a sink that finds no room instead of blocking its thread: the sink's wake
// function is kept and called once there is room again (or once the reader has gone), and the
// sink then asks again.
//
// Batches: a result whose order counts is produced in numbered batches. Chunks of one batch come
// in order from one thread; a batch is complete once DuckDB reports a lower bound of the batches
// still in production above it. A result without order puts everything into batch 0, which is
// always readable at once.
//
// No DuckDB type appears here, so that the ordering can be tested on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/result_collector.h"

namespace kavo_nox {

// Piece: movable, with a member `int64_t rows` (rows encoded in it) and, when a row limit is
// used, a method `void KeepRows(int64_t n)` that drops all but its first n rows.
template <typename Piece, typename = void>
struct CanKeepRows : std::false_type {};
template <typename Piece>
struct CanKeepRows<Piece, std::void_t<decltype(std::declval<Piece&>().KeepRows(int64_t{}))>>
    : std::true_type {};

template <typename Piece>
class EncodedChunkQueue {
 public:
  using Wake = std::function<void()>;

  struct Limits {
    // Pieces held for the reader at most (readable and waiting for earlier batches); 0: no bound.
    std::size_t max_pieces = 0;
    // Rows the reader takes at most, in result order; below 0: every row. Once the rows up to
    // the limit are held and one more is known to exist, the sinks are told to stop.
    int64_t max_rows = -1;
  };

  enum class Step {
    kTake,  // encode `rows` rows of the chunk and push the piece
    kPark,  // no room: the sink waits until its wake function is called, then asks again
    kStop,  // nothing more is wanted: the sink ends
  };

  struct Admission {
    Step step = Step::kStop;
    int64_t rows = 0;      // rows of the chunk to encode (kTake)
    int64_t reserved = 0;  // rows set aside for the piece in the limit; give back with Push
  };

  enum class Read { kPiece, kEnd, kError };

  explicit EncodedChunkQueue(Limits limits) : limits_(limits) {}

  EncodedChunkQueue(const EncodedChunkQueue&) = delete;
  EncodedChunkQueue& operator=(const EncodedChunkQueue&) = delete;

  // Sink side: every batch below min_batch is complete. Makes their pieces readable and wakes
  // the sinks that may now go on. Reports may come late and out of order; only growth counts.
  void CompleteBatchesBelow(uint64_t min_batch) {
    std::vector<Wake> wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (min_batch <= min_batch_) return;
      min_batch_ = min_batch;
      MovePendingLocked(false);
      TakeWakeableLocked(wake);
    }
    readable_.notify_all();
    WakeParked(wake);
  }

  // Sink side: whether a chunk of `rows` rows of `batch` may be encoded now. With kPark, wake is
  // kept and called exactly once later; it must not be called by the sink itself.
  Admission Admit(uint64_t batch, int64_t rows, Wake wake) {
    std::vector<Wake> stopped;
    Admission admission;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return admission;
      const bool head = batch <= min_batch_;
      if (!HasRoomLocked(head, 1)) {
        parked_.push_back(Parked{batch, std::move(wake)});
        admission.step = Step::kPark;
        return admission;
      }
      admission.step = Step::kTake;
      admission.rows = rows;
      if (head && limits_.max_rows >= 0) {
        const int64_t budget = limits_.max_rows - ready_rows_ - reserved_rows_;
        if (budget <= 0) {
          more_rows_ = true;
          StopLocked(stopped);
          return Admission{};
        }
        if (rows > budget) {
          admission.rows = budget;
          more_rows_ = true;
          StopLocked(stopped);
        }
        admission.reserved = admission.rows;
        reserved_rows_ += admission.reserved;
      }
    }
    WakeParked(stopped);
    return admission;
  }

  // Sink side, for a ChunkReceiver: admits a chunk of `rows` rows of `batch`, and when it is
  // taken, encodes the admitted rows with encode(admitted_rows), which returns the piece, and
  // pushes it. kStop also when the chunk held rows beyond the row limit.
  template <typename Encode>
  SinkStep Offer(uint64_t batch, int64_t rows, Wake wake, Encode&& encode) {
    const Admission admission = Admit(batch, rows, std::move(wake));
    if (admission.step == Step::kPark) return SinkStep::kParked;
    if (admission.step == Step::kStop) return SinkStep::kStop;
    Push(batch, admission, encode(admission.rows));
    return admission.rows < rows ? SinkStep::kStop : SinkStep::kTaken;
  }

  // Sink side: the piece encoded after Admit said kTake, with that admission.
  void Push(uint64_t batch, const Admission& admission, Piece piece) {
    std::vector<Wake> stopped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reserved_rows_ -= admission.reserved;
      if (batch <= min_batch_) {
        AppendReadableLocked(std::move(piece));
      } else {
        pending_rows_ += piece.rows;
        ++pending_pieces_;
        pending_[batch].push_back(std::move(piece));
      }
      if (more_rows_) StopLocked(stopped);
    }
    readable_.notify_all();
    WakeParked(stopped);
  }

  // The query has ended, successfully when error is empty: every batch is complete. After a
  // failure the pieces still waiting for earlier batches are dropped; the readable ones stay
  // and the error follows them. Parked sinks are forgotten, not woken: their query is over.
  void Finish(std::string error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (finished_) return;
      finished_ = true;
      error_ = std::move(error);
      if (error_.empty()) {
        MovePendingLocked(true);
      } else {
        pending_.clear();
        pending_pieces_ = 0;
        pending_rows_ = 0;
      }
      parked_.clear();
    }
    readable_.notify_all();
    woken_.notify_all();
  }

  // Reader side: waits until a piece is readable (kPiece; it stays in the queue), the query has
  // ended without one (kEnd) or failed before one (kError, with the query's error text).
  Read WaitReadable(std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    readable_.wait(lock, [this] { return !readable_pieces_.empty() || finished_ || reader_gone_; });
    if (!readable_pieces_.empty()) return Read::kPiece;
    if (reader_gone_ || error_.empty()) return Read::kEnd;
    error = error_;
    return Read::kError;
  }

  // Reader side: waits for the next piece in result order. kEnd once the query has ended and
  // every piece was read, or once Stop was called; kError (with the query's error text) instead
  // when the query failed, on this and every later call.
  Read Pop(Piece& piece, std::string& error) {
    std::vector<Wake> wake;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      readable_.wait(lock,
                     [this] { return !readable_pieces_.empty() || finished_ || reader_gone_; });
      if (reader_gone_) return Read::kEnd;
      if (readable_pieces_.empty()) {
        if (error_.empty()) return Read::kEnd;
        error = error_;
        return Read::kError;
      }
      piece = std::move(readable_pieces_.front());
      readable_pieces_.pop_front();
      TakeWakeableLocked(wake);
    }
    WakeParked(wake);
    return Read::kPiece;
  }

  // Reader side: nothing more will be read. Sinks are told to stop (parked ones are woken to
  // hear it) and a Pop waiting now or later returns kEnd.
  void Stop() {
    std::vector<Wake> wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reader_gone_ = true;
      StopLocked(wake);
    }
    readable_.notify_all();
    woken_.notify_all();
    WakeParked(wake);
  }

  // How many times parked sinks were woken (or told to stop) so far.
  // Read without the lock: the thread that runs the query asks after every task.
  uint64_t wakes() const { return wakes_.load(); }

  // For the thread that runs the query when all its tasks are blocked: see
  // ChunkReceiver::AwaitWake. Also returns once the reader has gone or the query has ended.
  bool AwaitWake(uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wakes_ != seen) return true;
    if (parked_.empty()) return false;
    woken_.wait_for(lock, limit, [&] { return wakes_ != seen || reader_gone_ || finished_; });
    return true;
  }

  // After the query has ended: every readable piece, in result order.
  std::deque<Piece> TakeReadable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(readable_pieces_);
  }

  // Rows beyond Limits::max_rows were seen.
  bool more_rows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return more_rows_;
  }

  // Pieces held now (readable and waiting for earlier batches).
  std::size_t held_pieces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readable_pieces_.size() + pending_pieces_;
  }

 private:
  struct Parked {
    uint64_t batch;
    Wake wake;
  };

  // Room for a piece of a sink of the head batch (whose pieces are readable at once) or of a
  // later one. `divisor` 2 asks for room for half the bound, so that a woken sink finds room
  // for more than one piece.
  bool HasRoomLocked(bool head, std::size_t divisor) const {
    if (limits_.max_pieces > 0) {
      const std::size_t held = readable_pieces_.size() + (head ? 0 : pending_pieces_);
      const std::size_t bound = divisor == 1 ? limits_.max_pieces : limits_.max_pieces / divisor;
      if (divisor == 1 ? held >= bound : held > bound) return false;
    }
    // A later batch's rows may all fall beyond the limit: none are encoded while the rows held
    // already reach it.
    if (!head && limits_.max_rows >= 0 &&
        ready_rows_ + reserved_rows_ + pending_rows_ >= limits_.max_rows) {
      return false;
    }
    return true;
  }

  void TakeWakeableLocked(std::vector<Wake>& wake) {
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (HasRoomLocked(it->batch <= min_batch_, 2)) {
        wake.push_back(std::move(it->wake));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Calls the wake functions taken out under the lock (outside it: a wake makes DuckDB
  // reschedule the sink's task), then counts them for AwaitWake.
  void WakeParked(std::vector<Wake>& wake) {
    if (wake.empty()) return;
    for (Wake& w : wake) w();
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakes_;
    woken_.notify_all();
  }

  void StopLocked(std::vector<Wake>& wake) {
    stopping_ = true;
    if (finished_) return;
    for (Parked& parked : parked_) wake.push_back(std::move(parked.wake));
    parked_.clear();
  }

  // Applies the row limit to a piece that comes next in result order and makes it readable.
  void AppendReadableLocked(Piece piece) {
    if constexpr (CanKeepRows<Piece>::value) {
      if (limits_.max_rows >= 0) {
        const int64_t room = limits_.max_rows - ready_rows_;
        if (piece.rows > room) {
          more_rows_ = true;
          if (room <= 0) return;
          piece.KeepRows(room);
        }
      }
    }
    ready_rows_ += piece.rows;
    readable_pieces_.push_back(std::move(piece));
  }

  // Moves the pieces of complete batches (all of them when `all`), and those the head batch has
  // so far, in batch order.
  void MovePendingLocked(bool all) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!all && it->first > min_batch_) break;
      for (Piece& piece : it->second) {
        pending_rows_ -= piece.rows;
        --pending_pieces_;
        AppendReadableLocked(std::move(piece));
      }
      it = pending_.erase(it);
    }
  }

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable woken_;  // parked sinks woken, the reader gone or the query ended
  std::deque<Piece> readable_pieces_;
  std::map<uint64_t, std::vector<Piece>> pending_;  // by batch, later than the head batch
  std::size_t pending_pieces_ = 0;
  int64_t pending_rows_ = 0;
  int64_t ready_rows_ = 0;     // rows made readable so far, in result order
  int64_t reserved_rows_ = 0;  // rows admitted for the head batch and not yet pushed
  uint64_t min_batch_ = 0;
  std::vector<Parked> parked_;
  std::atomic<uint64_t> wakes_{0};
  bool more_rows_ = false;
  bool stopping_ = false;
  bool reader_gone_ = false;
  bool finished_ = false;
  std::string error_;
};

}  // namespace kavo_nox
