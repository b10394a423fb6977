/*
 * Implements the gate between the store's queries and the checkpoint thread, and that thread's
 * loop. Entering a query raises running_ under the mutex, and each Scan lowers it exactly once on
 * destruction or move-assignment. TryBeginQuiet sets quiet_ only when running_ is zero;
 * EnterCursor then waits on changed_ until EndQuiet, while EnterQuery never waits. The thread
 * sleeps a period, then tries one CHECKPOINT inside a quiet window.
 */
#include "store/quiet_checkpoint.h"

#include "duckdb.hpp"

namespace kavo_nox {

OpenScans::Scan& OpenScans::Scan::operator=(Scan&& other) noexcept {
  if (this != &other) {
    // Releases the count this Scan already held before taking over other's, so no Enter is left
    // unmatched.
    if (scans_ != nullptr) scans_->Leave();
    scans_ = std::exchange(other.scans_, nullptr);
  }
  return *this;
}

OpenScans::Scan::~Scan() {
  if (scans_ != nullptr) scans_->Leave();
}

OpenScans::Scan OpenScans::EnterCursor() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits only while quiet_ holds; EndQuiet's notify_all wakes every waiting cursor.
  changed_.wait(lock, [this] { return !quiet_; });
  ++running_;
  return Scan(this);
}

OpenScans::Scan OpenScans::EnterQuery() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_;
  return Scan(this);
}

void OpenScans::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
}

bool OpenScans::TryBeginQuiet() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ > 0) return false;
  quiet_ = true;
  return true;
}

void OpenScans::EndQuiet() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ = false;
  }
  changed_.notify_all();
}

QuietCheckpoint::QuietCheckpoint(duckdb::DuckDB& db, OpenScans& scans,
                                 std::chrono::milliseconds period,
                                 std::function<void(const std::string& error)> failed)
    : db_(db), scans_(scans), period_(period), failed_(std::move(failed)), thread_([this] {
        Run();
      }) {}

QuietCheckpoint::~QuietCheckpoint() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

int64_t QuietCheckpoint::Completed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

void QuietCheckpoint::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::chrono::milliseconds wait = period_;
  // Returns true once stopping_ is set, which ends the loop; a timeout runs one attempt.
  while (!wake_.wait_for(lock, wait, [this] { return stopping_; })) {
    // Unlocked during the checkpoint so Completed and the destructor's stopping_ flag are not held
    // up.
    lock.unlock();
    const Outcome outcome = TryCheckpoint();
    lock.lock();
    if (outcome == Outcome::kDone) ++completed_;
    // For example, a refusal asks again after 200 ms; done or failed waits a full period.
    wait = outcome == Outcome::kRefused ? kRetry : period_;
  }
}

QuietCheckpoint::Outcome QuietCheckpoint::TryCheckpoint() {
  if (!scans_.TryBeginQuiet()) return Outcome::kRefused;
  // Built only after quiet began, so EndQuiet runs on every return and on a throw.
  struct End {
    OpenScans& scans;
    ~End() { scans.EndQuiet(); }
  } end{scans_};
  try {
    duckdb::Connection connection(db_);
    auto result = connection.Query("CHECKPOINT");
    if (!result->HasError()) return Outcome::kDone;
    // A TRANSACTION error counts as a refusal and is not passed to failed_.
    if (result->GetErrorType() == duckdb::ExceptionType::TRANSACTION) return Outcome::kRefused;
    failed_(result->GetError());
  } catch (const std::exception& e) {
    failed_(duckdb::ErrorData(e).Message());
  }
  return Outcome::kFailed;
}

}  // namespace kavo_nox
