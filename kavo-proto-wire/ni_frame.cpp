/*
 * Splits a received byte stream into NI frames, each a 4-byte big-endian length followed by that
 * many payload bytes, and writes such prefixes for outgoing data. NiReceiveBuffer keeps received
 * bytes in one growable array with a filled count and a consumed count. Callers either Append
 * bytes, or write into ReserveForAppend and then CommitAppend the count actually written.
 * TakeNiFrame first compacts and perhaps shrinks the array, then returns a view of the next whole
 * frame and advances the consumed count. A returned payload therefore stays valid only until the
 * buffer is next appended to or taken from. Keep-alive payloads are fixed 8-byte strings.
 */
#include "kavo-proto-wire/ni_frame.h"

#include <algorithm>
#include <cstring>

namespace kavo_proto {
namespace {

// The array is never shrunk below this many bytes.
constexpr uint64_t kShrinkFloor = 65536;
// The size of the first allocation, unless a single append already needs more.
constexpr uint64_t kFirstCapacity = 16384;

// The explicit length keeps the trailing zero byte inside the view.
constexpr std::string_view kNiPing("NI_PING\0", kNiKeepAliveSize);
constexpr std::string_view kNiPong("NI_PONG\0", kNiKeepAliveSize);

uint32_t ReadU32BigEndian(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

std::string NiError::Message() const {
  return "NI payload of " + std::to_string(declared_length) +
         " bytes exceeds the configured limit of " + std::to_string(payload_limit);
}

// For example, n = 300 appends the bytes 00 00 01 2C.
void PutNiLength(std::string& out, uint32_t n) {
  const char prefix[kNiLengthPrefixSize] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                            static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(prefix, kNiLengthPrefixSize);
}

void PutLengthPrefixed(std::string& out, std::string_view bytes) {
  // The prefix holds only 32 bits, so `bytes` must be shorter than 2^32.
  PutNiLength(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

void NiReceiveBuffer::Reallocate(uint64_t new_capacity) {
  // The new bytes are left uninitialised and only the first filled_ are copied, so new_capacity
  // must be at least filled_.
  auto fresh = std::make_unique_for_overwrite<char[]>(new_capacity);
  if (filled_ > 0) std::memcpy(fresh.get(), bytes_.get(), filled_);
  bytes_ = std::move(fresh);
  capacity_ = new_capacity;
}

char* NiReceiveBuffer::ReserveForAppend(size_t count) {
  const uint64_t needed = filled_ + count;
  // Growth at least doubles the capacity: at capacity 16384, a need of 20000 allocates 32768. An
  // empty buffer starts at 16384.
  if (needed > capacity_) Reallocate(std::max({needed, capacity_ * 2, kFirstCapacity}));
  return bytes_.get() + filled_;
}

// `count` must not exceed the room made by the last ReserveForAppend.
void NiReceiveBuffer::CommitAppend(size_t count) { filled_ += count; }

void NiReceiveBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(ReserveForAppend(bytes.size()), bytes.data(), bytes.size());
  CommitAppend(bytes.size());
}

NiTakeResult TakeNiFrame(NiReceiveBuffer& buffer) {
  // Compaction waits until the consumed prefix is at least half of the filled bytes, so that a
  // run of small frames does not move the buffer on every call.
  if (buffer.consumed_ > 0 && 2 * buffer.consumed_ >= buffer.filled_) {
    const uint64_t unread = buffer.filled_ - buffer.consumed_;
    if (unread > 0) {
      std::memmove(buffer.bytes_.get(), buffer.bytes_.get() + buffer.consumed_, unread);
    }
    buffer.filled_ = unread;
    buffer.consumed_ = 0;
  }
  const uint64_t unread = buffer.filled_ - buffer.consumed_;
  // The array shrinks only when it is above 64 KiB and less than a quarter of it is unread. For
  // example, a 1 MiB array holding 100 bytes shrinks to 65536, but never below filled_.
  if (buffer.capacity_ > kShrinkFloor && 4 * unread < buffer.capacity_) {
    const uint64_t target = std::max(kShrinkFloor, unread);
    if (target < buffer.capacity_) buffer.Reallocate(std::max(target, buffer.filled_));
  }

  NiTakeResult result;
  if (unread < kNiLengthPrefixSize) return result;
  const char* start = buffer.bytes_.get() + buffer.consumed_;
  const uint64_t length = ReadU32BigEndian(start);
  // The limit is checked as soon as the prefix is read, before the payload arrives. Nothing is
  // consumed, so every later call reports the same error.
  if (length > buffer.payload_limit_) {
    result.kind = NiTakeResult::Kind::kTooLong;
    result.error = NiError{length, buffer.payload_limit_};
    return result;
  }
  // `length` is 64-bit, so adding the prefix size cannot overflow; an incomplete frame returns the
  // default result and waits for more bytes.
  if (unread < kNiLengthPrefixSize + length) return result;
  buffer.consumed_ += kNiLengthPrefixSize + length;
  result.kind = NiTakeResult::Kind::kFrame;
  result.payload = std::string_view(start + kNiLengthPrefixSize, length);
  return result;
}

bool IsNiPing(std::string_view payload) { return payload == kNiPing; }

bool IsNiPingFramePrefix(std::string_view bytes) {
  // Matches any leading part of a whole ping frame, prefix included, so an empty `bytes` matches
  // too.
  static constexpr std::string_view kPingFrame("\0\0\0\x08NI_PING\0", 12);
  return bytes.size() <= kPingFrame.size() && kPingFrame.starts_with(bytes);
}

std::string_view NiPongPayload() { return kNiPong; }

}  // namespace kavo_proto
