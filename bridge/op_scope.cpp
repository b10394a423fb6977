#include "bridge/op_scope.h"

#include <chrono>

#include "telemetry/telemetry.h"

namespace kavo_nox {
namespace {

int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OpScope::OpScope(const char* op) : op_(op), start_(MonotonicNanoseconds()) {}

OpScope::~OpScope() {
  const double duration_ms = static_cast<double>(MonotonicNanoseconds() - start_) / 1000000.0;
  try {
    Telemetry::Instance().TrackRfcCall(op_, ok_, duration_ms);
  } catch (...) {
    // Telemetry must never fail a call; the event is dropped.
  }
}

void OpScope::Fail(const char* error_kind) noexcept {
  ok_ = false;
  try {
    Telemetry::Instance().TrackError(error_kind, op_);
  } catch (...) {
    // As above: the event is dropped.
  }
}

}  // namespace kavo_nox
