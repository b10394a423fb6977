// The operation scope every function-module handler runs in: it reports the call to the usage
// telemetry when the handler ends, and an error event when the handler fails.
#pragma once

#include <cstdint>

namespace kavo_nox {

class OpScope {
 public:
  // op: a static text naming the operation ("query", "cursor_fetch", ...); not owned.
  explicit OpScope(const char* op);
  // Reports the call (operation, ok, duration in ms). Never throws.
  ~OpScope();

  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;

  // Marks the call failed and reports an error of kind `error_kind` for the operation. Never
  // throws.
  void Fail(const char* error_kind) noexcept;

 private:
  const char* op_;
  int64_t start_;
  bool ok_ = true;
};

}  // namespace kavo_nox
