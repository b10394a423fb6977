// A thread of the store that asks DuckDB for a checkpoint every so often, at a moment when no
// transaction writes.
//
// DuckDB gives back the space of deleted rows (of tables without an index) only at a full
// checkpoint, and it makes the checkpoint it runs when a commit fills the write-ahead log a full
// one only if no other transaction is open at that moment. Under steady calls, with cursors
// open, that moment rarely comes: the database then grows with every row ever deleted. An
// explicit CHECKPOINT is full while readers are open (their snapshots keep what they still see)
// and is refused at once while another transaction writes, so the thread asks again shortly
// after until it goes through.
//
// But DuckDB 1.4.4's checkpoint waits, table by table, until no scan of the table stands open,
// and every write to the database waits with it. A cursor's query keeps its scans open while its
// rows wait for the caller's next fetch, for as long as the caller reads, so the thread asks only
// when none of the store's queries runs (OpenScans), and keeps new ones from starting meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace duckdb {
class DuckDB;
}  // namespace duckdb

namespace kavo_nox {

// The store's queries, whose table scans stand open while they run (a cursor's query, until its
// last row is read or the cursor goes), and the quiet checkpoint, which must not wait for them.
// Any thread.
class OpenScans {
 public:
  // What one query holds while it runs; let go of on destruction.
  class Scan {
   public:
    Scan() = default;
    explicit Scan(OpenScans* scans) : scans_(scans) {}
    Scan(Scan&& other) noexcept : scans_(std::exchange(other.scans_, nullptr)) {}
    Scan& operator=(Scan&& other) noexcept;
    ~Scan();

   private:
    OpenScans* scans_ = nullptr;
  };

  // A cursor's query is about to run, whose scans may stay open as long as its caller takes to
  // read it: waits while a quiet checkpoint runs, which would wait for them.
  Scan EnterCursor();

  // A query that runs to its end within its call: the checkpoint may wait for it, as long as
  // the query takes, so it never waits for the checkpoint.
  Scan EnterQuery();

  // True when no query runs; then none starts until EndQuiet.
  bool TryBeginQuiet();
  void EndQuiet();

 private:
  void Leave();

  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool quiet_ = false;
};

class QuietCheckpoint {
 public:
  // How long after a refusal (another transaction writing) the thread asks again.
  static constexpr std::chrono::milliseconds kRetry{200};

  // Starts the thread: every `period` it runs CHECKPOINT on a connection of its own to `db`,
  // asking again every kRetry while a query of `scans` runs or DuckDB refuses because another
  // transaction writes. Any other failure goes to `failed` with DuckDB's text (on the thread) and
  // waits for the next period. `db` and `scans` must outlive this object.
  QuietCheckpoint(duckdb::DuckDB& db, OpenScans& scans, std::chrono::milliseconds period,
                  std::function<void(const std::string& error)> failed);

  // Stops the thread, waiting for a checkpoint under way to end.
  ~QuietCheckpoint();

  QuietCheckpoint(const QuietCheckpoint&) = delete;
  QuietCheckpoint& operator=(const QuietCheckpoint&) = delete;

  // Checkpoints that went through so far.
  int64_t Completed() const;

 private:
  enum class Outcome { kDone, kRefused, kFailed };

  void Run();
  // One CHECKPOINT; kRefused when a query runs or DuckDB refused it because another transaction
  // writes.
  Outcome TryCheckpoint();

  duckdb::DuckDB& db_;
  OpenScans& scans_;
  const std::chrono::milliseconds period_;
  const std::function<void(const std::string&)> failed_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int64_t completed_ = 0;
  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace kavo_nox
