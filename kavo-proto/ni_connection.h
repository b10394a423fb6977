// NiConnection: one gateway connection with its receive buffer, and the frame input and output
// every operation on it builds on.
//
// A connection is owned by one worker thread at a time; nothing here locks.
#ifndef KAVO_PROTO_NI_CONNECTION_H_
#define KAVO_PROTO_NI_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"
#include "kavo-proto/proto_error.h"
#include "platform/socket.h"

namespace kavo_proto {

// Least room offered to one receive from the socket; a receive takes as much as the receive
// buffer has room for beyond that.
inline constexpr size_t kSocketReadSize = 8192;

// How a read waits for the bytes of one frame. Keep-alives never count as bytes: answering one
// does not move the deadline, so a peer that pings however often cannot hold a read open.
struct FrameWait {
  std::chrono::milliseconds timeout;
  // The time-out counts anew whenever bytes of a frame arrive (a large record over a slow link);
  // when false it is one deadline for the whole frame.
  bool renewed_by_bytes = true;
  // When not null and raised, ends the wait within a slice of the socket's receive
  // (kReceiveSlice), as a time-out does.
  const kavo_nox::platform::WakeSignal* ended_by = nullptr;
};

struct NiConnection {
  NiConnection() = default;
  NiConnection(NiConnection&&) = default;
  NiConnection& operator=(NiConnection&&) = default;
  NiConnection(const NiConnection&) = delete;
  NiConnection& operator=(const NiConnection&) = delete;

  NiReceiveBuffer received{kNiPayloadLimit};
  std::string program_id;
  // A frame read ahead during registration: the first call announcement to serve.
  std::optional<std::string> pending_frame;
  kavo_nox::platform::TcpSocket socket;
  // The wait of a read while serving (FrameWait::timeout): the server's read time-out.
  std::chrono::milliseconds read_timeout{5000};
  // Raised when the server stops: ends the wait for the next call (FrameWait::ended_by). Not
  // owned; null when nothing can stop the connection's owner.
  const kavo_nox::platform::WakeSignal* stop = nullptr;
  ConversationId conversation_id{};
  // The most bytes a call's reassembled field stream may have (ServerConfig::max_call_bytes).
  uint64_t max_call_bytes = UINT64_MAX;
  // Output queued and not yet sent, in order: parts of its own, held in send_buffer, and parts
  // borrowed from the caller (QueueBorrowed). Reused, so that a reply does not allocate per
  // record.
  struct SendPart {
    const char* borrowed;  // null: `size` bytes of send_buffer from `offset`
    size_t offset;
    size_t size;
  };
  std::string send_buffer;
  std::vector<SendPart> send_parts;
};

// The payload of the next NI frame, as a view valid until the next operation on the connection.
// Keep-alive frames ("NI_PING") are answered with "NI_PONG" here and never returned.
// Errors: kIo (the end of the wait included, which IsIdleTimeout tells apart and callers may
// treat as idle), kNi (declared length above the payload limit), kConnectionClosed with `phase`
// (the peer closed).
ProtoResult<std::string_view> NextNiFrame(NiConnection& connection, std::string_view phase,
                                          const FrameWait& wait);

// NextNiFrame waiting by the connection's read time-out, renewed by arriving bytes.
ProtoResult<std::string_view> NextNiFrame(NiConnection& connection, std::string_view phase);

// Sends one NI frame holding `head` followed by `body`, after any frames still queued.
// Error: kIo.
ProtoStatus WriteNiFrame(NiConnection& connection, std::string_view head,
                         std::string_view body = {});

// Appends one NI frame holding `head` followed by `body` to the connection's queued output;
// nothing is sent until FlushNiFrames (or WriteNiFrame). Consecutive frames thus leave in one
// write, byte for byte the same stream as one write per frame.
void QueueNiFrame(NiConnection& connection, std::string_view head, std::string_view body = {});

// Appends the beginning of one NI frame, its length prefix (for `head` and `body_size` more
// bytes) and `head`; the caller queues the `body_size` bytes of its body next (QueueBorrowed).
void QueueNiFrameHead(NiConnection& connection, std::string_view head, size_t body_size);

// Appends `bytes` to the queued output without copying them: they must stay unchanged until
// the queue has been flushed (or the connection given up).
void QueueBorrowed(NiConnection& connection, std::string_view bytes);

// Appends a copy of `bytes` to the queued output.
void QueueCopied(NiConnection& connection, std::string_view bytes);

// Sends everything queued, in one gathered write where the system allows, then empties the
// queue (also on failure). Error: kIo.
ProtoStatus FlushNiFrames(NiConnection& connection);

// Gives the connection up: sends the deregistration record (errors ignored), then closes the
// socket. Safe on a connection whose socket is closed already.
void GiveUpConnection(NiConnection& connection);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NI_CONNECTION_H_
