// NI frames: every packet between the engine and the SAP gateway is a 4-byte big-endian payload
// length followed by that many payload bytes. This file holds the frame builder, the receive
// buffer that cuts an incoming byte stream into frames, and the NI keep-alive frames.
// Pure bytes (carried in std::string and std::string_view, like the field stream): nothing
// here reads or writes a socket.
#ifndef KAVO_PROTO_WIRE_NI_FRAME_H_
#define KAVO_PROTO_WIRE_NI_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavo_proto {

// Largest incoming payload a gateway connection accepts (256 MiB).
inline constexpr uint64_t kNiPayloadLimit = 268435456;
inline constexpr size_t kNiLengthPrefixSize = 4;

// An incoming frame declared a payload longer than the connection's limit.
struct NiError {
  uint64_t declared_length = 0;
  uint64_t payload_limit = 0;

  // "NI payload of <n> bytes exceeds the configured limit of <limit>"
  std::string Message() const;
};

// Appends the NI frame of `bytes` (u32 big-endian length, then the bytes) to `out`.
void PutLengthPrefixed(std::string& out, std::string_view bytes);
// Appends only the 4-byte length prefix of a frame whose payload the caller appends itself.
void PutNiLength(std::string& out, uint32_t payload_length);

struct NiTakeResult;
class NiReceiveBuffer;
NiTakeResult TakeNiFrame(NiReceiveBuffer& buffer);

// The bytes received on one connection and not yet handed out as frames.
//
// Bytes are appended by the socket reader (ReserveForAppend, then CommitAppend), and taken as
// whole frames by TakeNiFrame. Compaction is deferred until the consumed prefix is at least half
// of the filled bytes; after a large frame the array is shrunk back, never below 64 KiB and never
// below the bytes it holds. Used by one thread at a time.
class NiReceiveBuffer {
 public:
  explicit NiReceiveBuffer(uint64_t payload_limit = kNiPayloadLimit)
      : payload_limit_(payload_limit) {}

  // Makes room for at least `count` more bytes and returns where they go. The pointer is valid
  // until the next operation on the buffer.
  char* ReserveForAppend(size_t count);
  // Records that `count` bytes were written at the pointer ReserveForAppend returned.
  void CommitAppend(size_t count);
  // ReserveForAppend, copy, CommitAppend.
  void Append(std::string_view bytes);

  // The bytes received and not yet handed out, valid until the next operation on the buffer.
  std::string_view unread() const {
    return std::string_view(bytes_.get() + consumed_, filled_ - consumed_);
  }
  uint64_t filled() const { return filled_; }
  uint64_t consumed() const { return consumed_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t payload_limit() const { return payload_limit_; }

 private:
  friend NiTakeResult TakeNiFrame(NiReceiveBuffer& buffer);
  void Reallocate(uint64_t new_capacity);

  std::unique_ptr<char[]> bytes_;
  uint64_t capacity_ = 0;
  uint64_t filled_ = 0;
  uint64_t consumed_ = 0;
  uint64_t payload_limit_;
};

struct NiTakeResult {
  enum class Kind { kFrame, kNeedMore, kTooLong };
  Kind kind = Kind::kNeedMore;
  // kFrame: the payload, a view into the buffer valid until the next operation on it.
  std::string_view payload;
  // kTooLong: the declared length and the limit; nothing was consumed.
  NiError error;
};

// Hands out the next complete frame of the buffer, reports that more bytes are needed, or fails
// with NiError as soon as a length prefix above the payload limit is present (before its
// payload has arrived). A payload of exactly the limit is accepted.
NiTakeResult TakeNiFrame(NiReceiveBuffer& buffer);

// NI keep-alive: a payload of exactly "NI_PING" and a zero byte, which NI peers send on idle
// connections; it is answered with the payload "NI_PONG" and a zero byte.
inline constexpr size_t kNiKeepAliveSize = 8;
bool IsNiPing(std::string_view payload);
// True when `bytes` (which may be empty) are the beginning of a whole keep-alive frame, length
// prefix included: what is received of a keep-alive so far.
bool IsNiPingFramePrefix(std::string_view bytes);
std::string_view NiPongPayload();

}  // namespace kavo_proto

#endif  // KAVO_PROTO_WIRE_NI_FRAME_H_
