// The Store's cursor operations: thin doors into its CursorRegistry.
#include <utility>

#include "store/cursor_registry.h"
#include "store/store.h"

namespace kavo_nox {

// Hands the registry the store's database and its table write locks, so that the cursor's
// statements take the locks their writes need.
CursorOpenResult Store::OpenCursor(const std::string& sql) {
  return cursor_registry->Open(*db, table_writes, sql);
}

CursorPage Store::Fetch(const std::string& handle, int64_t page_rows) {
  return cursor_registry->Fetch(handle, page_rows);
}

void Store::CloseCursor(const std::string& handle) { cursor_registry->Close(handle); }

// An idle time of zero or less stops the sweep; each call replaces the earlier limit and callback.
void Store::CloseIdleCursors(
    std::chrono::milliseconds idle,
    std::function<void(const std::string& handle, std::chrono::milliseconds idle)> closed) {
  cursor_registry->CloseWhenIdle(idle, std::move(closed));
}

// One sweep as of the given time, without waiting for the sweep thread's period.
void Store::CloseIdleCursorsAt(std::chrono::steady_clock::time_point now) {
  cursor_registry->CloseIdle(now);
}

}  // namespace kavo_nox
