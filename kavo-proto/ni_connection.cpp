/*
 * Reads and writes NI frames on one gateway connection: NextNiFrame fills the receive buffer until
 * TakeNiFrame yields a whole frame, answering keep-alives on the way, and the queue functions
 * gather outgoing bytes into parts that FlushNiFrames sends together. Own parts are kept as offset
 * and size into send_buffer, while borrowed parts point at caller memory. QueueNiFrameHead plus
 * QueueBorrowed lets a large body go out without a copy, and that body must then outlive the
 * flush. GiveUpConnection drops whatever is still queued before sending the deregistration record.
 */
#include "kavo-proto/ni_connection.h"

#include <algorithm>

namespace kavo_proto {

ProtoResult<std::string_view> NextNiFrame(NiConnection& connection, std::string_view phase,
                                          const FrameWait& wait) {
  using Clock = std::chrono::steady_clock;
  NiReceiveBuffer& received = connection.received;
  // The deadline is fixed once here; answering a ping below never moves it.
  Clock::time_point deadline = Clock::now() + wait.timeout;
  for (;;) {
    NiTakeResult taken = TakeNiFrame(received);
    if (taken.kind == NiTakeResult::Kind::kTooLong) return ProtoError::Ni(taken.error);
    if (taken.kind == NiTakeResult::Kind::kFrame) {
      if (!IsNiPing(taken.payload)) return taken.payload;
      // The NI layer's keep-alive belongs to no phase: answer it and read on, by the same
      // deadline.
      if (ProtoStatus sent = WriteNiFrame(connection, NiPongPayload())) return *sent;
      // A ping frame is already consumed, so the loop takes the next frame from what is buffered
      // before receiving more.
      continue;
    }
    // Whatever room the buffer has: a large record then takes a few receives, not one per
    // kSocketReadSize bytes.
    const size_t room = std::max<size_t>(kSocketReadSize, received.capacity() - received.filled());
    char* into = received.ReserveForAppend(room);
    size_t count = 0;
    if (auto error = kavo_nox::platform::ReceiveSomeBefore(connection.socket,
                                                           reinterpret_cast<uint8_t*>(into), room,
                                                           deadline, wait.ended_by, count)) {
      return ProtoError::Io(std::move(*error));
    }
    // A receive of zero bytes before the deadline is taken as the peer's close, named by `phase`.
    if (count == 0) return ProtoError::ConnectionClosed(phase);
    received.CommitAppend(count);
    // Bytes that may be the start of a ping frame do not renew the time-out, so a stream of pings
    // alone still ends the wait.
    if (wait.renewed_by_bytes && !IsNiPingFramePrefix(received.unread())) {
      deadline = Clock::now() + wait.timeout;
    }
  }
}

ProtoResult<std::string_view> NextNiFrame(NiConnection& connection, std::string_view phase) {
  return NextNiFrame(connection, phase, FrameWait{connection.read_timeout});
}

ProtoStatus WriteNiFrame(NiConnection& connection, std::string_view head, std::string_view body) {
  QueueNiFrame(connection, head, body);
  return FlushNiFrames(connection);
}

namespace {

// The own part that ends the queue; a new one when the queue is empty or ends with a borrowed
// part. Bytes appended to send_buffer then count to it.
NiConnection::SendPart& LastOwnPart(NiConnection& connection) {
  std::vector<NiConnection::SendPart>& parts = connection.send_parts;
  if (parts.empty() || parts.back().borrowed != nullptr) {
    // The part starts at the buffer's current end, so every byte appended until the next borrowed
    // part joins it contiguously.
    parts.push_back({nullptr, connection.send_buffer.size(), 0});
  }
  return parts.back();
}

}  // namespace

void QueueNiFrame(NiConnection& connection, std::string_view head, std::string_view body) {
  QueueNiFrameHead(connection, head, body.size());
  QueueCopied(connection, body);
}

void QueueCopied(NiConnection& connection, std::string_view bytes) {
  LastOwnPart(connection).size += bytes.size();
  connection.send_buffer.append(bytes);
}

void QueueNiFrameHead(NiConnection& connection, std::string_view head, size_t body_size) {
  NiConnection::SendPart& part = LastOwnPart(connection);
  const size_t before = connection.send_buffer.size();
  PutNiLength(connection.send_buffer, static_cast<uint32_t>(head.size() + body_size));
  connection.send_buffer.append(head);
  // The part's size grows by what the length prefix and head actually added, so its width need not
  // be known here.
  part.size += connection.send_buffer.size() - before;
}

void QueueBorrowed(NiConnection& connection, std::string_view bytes) {
  // Empty views add no part, so the last own part stays at the back and later copies extend it.
  if (!bytes.empty()) connection.send_parts.push_back({bytes.data(), 0, bytes.size()});
}

ProtoStatus FlushNiFrames(NiConnection& connection) {
  // Views into send_buffer are made only now, because appends could have moved its storage; parts
  // hold offsets for that reason.
  std::vector<std::string_view> parts;
  parts.reserve(connection.send_parts.size());
  for (const NiConnection::SendPart& part : connection.send_parts) {
    parts.push_back(part.borrowed != nullptr
                        ? std::string_view(part.borrowed, part.size)
                        : std::string_view(connection.send_buffer).substr(part.offset, part.size));
  }
  std::optional<kavo_nox::platform::SocketError> error =
      kavo_nox::platform::SendAllGathered(connection.socket, parts);
  // The queue is emptied before the error is looked at, so a failed send never leaves bytes to go
  // out with the next frame.
  connection.send_buffer.clear();
  connection.send_parts.clear();
  if (error) return ProtoError::Io(std::move(*error));
  return std::nullopt;
}

void GiveUpConnection(NiConnection& connection) {
  if (!connection.socket.is_open()) return;
  // What a failed send left queued is not sent any more.
  connection.send_buffer.clear();
  connection.send_parts.clear();
  (void)WriteNiFrame(connection, BuildControlRecord(kFunctionDeregister));
  connection.socket.Close();
}

}  // namespace kavo_proto
