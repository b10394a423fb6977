/*
 * Keeps at most one large string buffer alive between calls, in a function-local static guarded by
 * a static mutex. KeepReplyBuffer swaps a handed-back buffer in when it is larger than the kept
 * one. TakeReplyBuffer swaps the kept buffer out to a caller whose capacity need it meets.
 */
#include "kavo-proto/reply_buffer.h"

#include <mutex>
#include <utility>
#include <variant>

namespace kavo_proto {
namespace {

std::mutex& KeptMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& KeptBuffer() {  // guarded by KeptMutex()
  static std::string buffer;
  return buffer;
}

}  // namespace

std::string TakeReplyBuffer(size_t capacity) {
  std::string taken;
  // Requests below the threshold return before locking, so they never contend on the mutex.
  if (capacity < kKeptReplyBufferBytes) return taken;
  std::lock_guard<std::mutex> lock(KeptMutex());
  std::string& kept = KeptBuffer();
  // The swap leaves an empty default string in the slot, so a second take finds too little
  // capacity until a buffer is kept again.
  if (kept.capacity() >= capacity) taken.swap(kept);
  return taken;
}

void KeepReplyBuffer(std::string&& buffer) {
  // Left with the caller, which frees it.
  if (buffer.capacity() < kKeptReplyBufferBytes || buffer.capacity() > kMaxKeptReplyBufferBytes) {
    return;
  }
  std::string released = std::move(buffer);
  {
    std::lock_guard<std::mutex> lock(KeptMutex());
    std::string& kept = KeptBuffer();
    // Keeps the larger of the two; with equal capacities the kept one stays.
    if (kept.capacity() < released.capacity()) kept.swap(released);
  }
  // `released` holds the smaller of the two, freed without the mutex.
}

void KeepReplyBuffers(CallOutcome& outcome) {
  auto* exports = std::get_if<CallOutcome::Exports>(&outcome.content);
  if (exports == nullptr) return;
  for (CallOutcome::ExportValue& exported : exports->values) {
    if (auto* bytes = std::get_if<RfcValue::Bytes>(&exported.value.content)) {
      KeepReplyBuffer(std::move(bytes->data));
    } else if (auto* text = std::get_if<RfcValue::Text>(&exported.value.content)) {
      KeepReplyBuffer(std::move(text->utf8));
    }
  }
}

}  // namespace kavo_proto
