// Keeping the memory of a large reply value for the next one.
#include "kavo-proto/reply_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo_proto {
namespace {

// Going by the cases below, kLarge is the least capacity that is kept and the least request served
// from the slot, and kLargest is the most that is kept.
constexpr size_t kLarge = kKeptReplyBufferBytes;
constexpr size_t kLargest = kMaxKeptReplyBufferBytes;

std::string WithCapacity(size_t capacity) {
  std::string buffer;
  // The string is empty but has at least `capacity` reserved, so only its memory matters to
  // KeepReplyBuffer.
  buffer.reserve(capacity);
  return buffer;
}

// Empties the process-wide slot, so that a test starts with nothing kept.
void ForgetKept() { TakeReplyBuffer(kLarge); }

TEST(ReplyBuffer, KeepsTheLargestLargeBufferAndHandsItOutOnce) {
  struct Case {
    const char* name;
    std::vector<size_t> kept;  // capacities, in the order they are handed back
    size_t asked;
    size_t taken;  // index into kept, or kNone
  };
  // All bits set cannot be an index into kept, so this value marks a case where nothing is handed
  // out.
  constexpr size_t kNone = ~size_t{0};
  // With {kLarge, kLargest}, the second hand-back replaces the first, so asking for kLarge returns
  // index 1. With {kLargest, kLarge}, the smaller one is dropped and index 0 comes back.
  const std::vector<Case> cases = {
      {"a small buffer is not kept", {kLarge - 1}, 16, kNone},
      {"a small request takes nothing", {kLargest}, kLarge - 1, kNone},
      {"a large request takes a large enough buffer", {kLargest}, kLarge + 5, 0},
      {"a buffer too small for the request stays", {kLarge}, kLarge + 1, kNone},
      {"the larger of two is kept", {kLarge, kLargest}, kLarge, 1},
      {"a smaller one does not replace it", {kLargest, kLarge}, kLarge, 0},
      {"a buffer over the bound is not kept", {kLargest + 1}, kLarge, kNone},
      {"nor does it replace a kept one", {kLarge, 4 * kLargest}, kLarge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetKept();
    std::vector<const char*> data;
    for (size_t capacity : c.kept) {
      std::string buffer = WithCapacity(capacity);
      // The data pointer identifies the allocation, so the take can be checked to return this very
      // buffer and not just an equal one.
      data.push_back(buffer.data());
      KeepReplyBuffer(std::move(buffer));
    }
    const std::string taken = TakeReplyBuffer(c.asked);
    if (c.taken == kNone) {
      // When nothing kept matches, the string handed back has less than kLarge capacity.
      EXPECT_LT(taken.capacity(), kLarge);
      continue;
    }
    EXPECT_EQ(taken.data(), data[c.taken]);
    EXPECT_GE(taken.capacity(), c.asked);
    // The slot is empty after one take, so a second large request gets a small string.
    EXPECT_LT(TakeReplyBuffer(kLarge).capacity(), kLarge) << "handed out once";
  }
}

TEST(ReplyBuffer, KeepsTheBytesOrTextOfAnExportOfAnOutcome) {
  for (bool as_text : {false, true}) {
    SCOPED_TRACE(as_text ? "text" : "bytes");
    ForgetKept();
    std::string large = WithCapacity(kLarge);
    // The short text reuses the reserved memory, so the value is small but its buffer is large.
    large = "large";
    const char* data = large.data();
    RfcValue value = as_text ? RfcValue(RfcValue::Text{std::move(large)})
                             : RfcValue(RfcValue::Bytes{std::move(large)});
    CallOutcome::Exports exports;  // built by moves: an initializer list would copy
    exports.values.push_back({"EV_SMALL", RfcValue(RfcValue::Text{"x"})});
    exports.values.push_back({"EV_LARGE", std::move(value)});
    exports.values.push_back({"EV_COUNT", RfcValue(RfcValue::Int{3})});
    CallOutcome outcome(std::move(exports));
    // Of the three exports only EV_LARGE has a buffer of kLarge or more, so it is the one kept,
    // both as text and as bytes.
    KeepReplyBuffers(outcome);
    EXPECT_EQ(TakeReplyBuffer(kLarge).data(), data);
  }
  ForgetKept();
  // An exception outcome carries no exports, so nothing reaches the slot.
  CallOutcome failure(CallOutcome::AbapException{"NOT_FOUND"});
  KeepReplyBuffers(failure);
  EXPECT_LT(TakeReplyBuffer(kLarge).capacity(), kLarge);
}

}  // namespace
}  // namespace kavo_proto
