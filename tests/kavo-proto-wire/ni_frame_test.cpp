/*
 * Checks NI framing. PutLengthPrefixed writes a four-byte big-endian length before the payload. On
 * the receiving side each read is appended to an NiReceiveBuffer, and TakeNiFrame is called until
 * it reports kNeedMore; each call hands out one payload, or kTooLong for a declared length above
 * kNiPayloadLimit. The buffer's filled and consumed counts and its capacity show when it compacts
 * and shrinks, and the keep-alive helpers match the ping payload exactly.
 */
#include "kavo-proto-wire/ni_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo_proto {
namespace {

using namespace std::string_literals;

std::string Frame(std::string_view payload) {
  std::string out;
  PutLengthPrefixed(out, payload);
  return out;
}

TEST(NiFrameTest, PutsTheLengthBigEndianBeforeThePayload) {
  EXPECT_EQ(Frame("abc"),
            "\x00\x00\x00\x03"
            "abc"s);
  EXPECT_EQ(Frame(""), "\x00\x00\x00\x00"s);
  // 0x01020304 & 0xFFFF is 0x0304, a 772-byte payload, whose distinct low prefix bytes 03 04 show
  // their order.
  EXPECT_EQ(Frame(std::string(0x01020304 & 0xFFFF, 'x')).substr(0, 4), "\x00\x00\x03\x04"s);
}

TEST(NiFrameTest, HandsOutFramesAsTheirBytesArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> frames;
  };
  const std::vector<Case> cases = {
      {"an empty frame", {"\x00\x00\x00\x00"s}, {""}},
      {"two frames in one read", {Frame("one") + Frame("two")}, {"one", "two"}},
      {"three bytes of a prefix, then the rest", {"\x00\x00\x00"s, "\x02hi"s}, {"hi"}},
      {"a payload in single bytes", {"\x00\x00\x00\x03"s, "a", "b", "c"}, {"abc"}},
      {"a frame and a half",
       {Frame("whole") + "\x00\x00"s,
        "\x00\x01"
        "z"s},
       {"whole", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NiReceiveBuffer buffer;
    std::vector<std::string> taken;
    for (const std::string& read : c.reads) {
      buffer.Append(read);
      // Takes frames until kNeedMore after every read, since one read can complete several frames
      // and one frame can need several reads.
      for (;;) {
        NiTakeResult result = TakeNiFrame(buffer);
        ASSERT_NE(result.kind, NiTakeResult::Kind::kTooLong);
        if (result.kind == NiTakeResult::Kind::kNeedMore) break;
        taken.emplace_back(result.payload);
      }
    }
    EXPECT_EQ(taken, c.frames);
    // Every byte given has been used by the end, so no frame is left half read.
    EXPECT_EQ(buffer.filled() - buffer.consumed(), 0u);
  }
}

// 0x10000000 is 268435456, the limit named in the next test's message. A length equal to the limit
// is accepted, and the buffer waits for its payload.
TEST(NiFrameTest, AcceptsAPayloadOfExactlyTheLimitAndWaitsForIt) {
  NiReceiveBuffer buffer;
  buffer.Append("\x10\x00\x00\x00"s);
  EXPECT_EQ(TakeNiFrame(buffer).kind, NiTakeResult::Kind::kNeedMore);
}

TEST(NiFrameTest, RejectsALengthAboveTheLimitBeforeAnyPayloadArrives) {
  NiReceiveBuffer buffer;
  buffer.Append("\x10\x00\x00\x01"s);
  NiTakeResult result = TakeNiFrame(buffer);
  ASSERT_EQ(result.kind, NiTakeResult::Kind::kTooLong);
  EXPECT_EQ(result.error.declared_length, 268435457u);
  EXPECT_EQ(result.error.payload_limit, kNiPayloadLimit);
  EXPECT_EQ(result.error.Message(),
            "NI payload of 268435457 bytes exceeds the configured limit of 268435456");
  // The prefix stays unconsumed when the length is refused.
  EXPECT_EQ(buffer.consumed(), 0u);
}

TEST(NiFrameTest, CompactsOnlyOnceHalfOfTheFilledBytesAreConsumed) {
  NiReceiveBuffer buffer;
  // Three frames of 10 payload bytes each: 14 bytes per frame, 42 filled.
  buffer.Append(Frame("0123456789") + Frame("abcdefghij") + Frame("ABCDEFGHIJ"));
  ASSERT_EQ(TakeNiFrame(buffer).payload, "0123456789");
  EXPECT_EQ(buffer.consumed(), 14u);  // 14 of 42 consumed: below half, nothing moved
  ASSERT_EQ(TakeNiFrame(buffer).payload, "abcdefghij");
  EXPECT_EQ(buffer.consumed(), 28u);
  EXPECT_EQ(buffer.filled(), 42u);
  // 28 of 42 consumed is at least half: the next call moves the unread 14 bytes to the front.
  ASSERT_EQ(TakeNiFrame(buffer).payload, "ABCDEFGHIJ");
  EXPECT_EQ(buffer.filled(), 14u);
  EXPECT_EQ(buffer.consumed(), 14u);
}

TEST(NiFrameTest, ShrinksTheArrayBackAfterALargeFrame) {
  NiReceiveBuffer buffer;
  // A one-MiB frame followed by two bytes of the next prefix.
  buffer.Append(Frame(std::string(1 << 20, 'x')) + "\x00\x00"s);
  ASSERT_GE(buffer.capacity(), 1u << 20);
  ASSERT_EQ(TakeNiFrame(buffer).payload.size(), 1u << 20);
  EXPECT_EQ(TakeNiFrame(buffer).kind, NiTakeResult::Kind::kNeedMore);
  // Once the large frame is taken, the storage drops back to 65536 bytes and the two leftover
  // bytes stay.
  EXPECT_EQ(buffer.capacity(), 65536u);
  EXPECT_EQ(buffer.filled(), 2u);
}

TEST(NiFrameTest, RecognisesOnlyTheExactKeepAlivePayload) {
  // Only the exact eight bytes, trailing NUL included, count as a ping.
  EXPECT_TRUE(IsNiPing("NI_PING\0"s));
  EXPECT_FALSE(IsNiPing("NI_PING"s));
  EXPECT_FALSE(IsNiPing("NI_PING\0\0"s));
  EXPECT_FALSE(IsNiPing("NI_PONG\0"s));
  EXPECT_EQ(NiPongPayload(), "NI_PONG\0"s);
}

}  // namespace
}  // namespace kavo_proto
