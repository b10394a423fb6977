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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace duckdb {
class DuckDB;
}  // namespace duckdb

namespace kavo_nox {

class QuietCheckpoint {
 public:
  // How long after a refusal (another transaction writing) the thread asks again.
  static constexpr std::chrono::milliseconds kRetry{200};

  // Starts the thread: every `period` it runs CHECKPOINT on a connection of its own to `db`,
  // asking again every kRetry while DuckDB refuses because another transaction writes. Any
  // other failure goes to `failed` with DuckDB's text (on the thread) and waits for the next
  // period. `db` must outlive this object.
  QuietCheckpoint(duckdb::DuckDB& db, std::chrono::milliseconds period,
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
  // One CHECKPOINT; kRefused when DuckDB refused it because another transaction writes.
  Outcome TryCheckpoint();

  duckdb::DuckDB& db_;
  const std::chrono::milliseconds period_;
  const std::function<void(const std::string&)> failed_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int64_t completed_ = 0;
  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace kavo_nox
