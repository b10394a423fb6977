#include "store/quiet_checkpoint.h"

#include "duckdb.hpp"

namespace kavo_nox {

QuietCheckpoint::QuietCheckpoint(duckdb::DuckDB& db, std::chrono::milliseconds period,
                                 std::function<void(const std::string& error)> failed)
    : db_(db), period_(period), failed_(std::move(failed)), thread_([this] { Run(); }) {}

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
  while (!wake_.wait_for(lock, wait, [this] { return stopping_; })) {
    lock.unlock();
    const Outcome outcome = TryCheckpoint();
    lock.lock();
    if (outcome == Outcome::kDone) ++completed_;
    wait = outcome == Outcome::kRefused ? kRetry : period_;
  }
}

QuietCheckpoint::Outcome QuietCheckpoint::TryCheckpoint() {
  try {
    duckdb::Connection connection(db_);
    auto result = connection.Query("CHECKPOINT");
    if (!result->HasError()) return Outcome::kDone;
    if (result->GetErrorType() == duckdb::ExceptionType::TRANSACTION) return Outcome::kRefused;
    failed_(result->GetError());
  } catch (const std::exception& e) {
    failed_(duckdb::ErrorData(e).Message());
  }
  return Outcome::kFailed;
}

}  // namespace kavo_nox
