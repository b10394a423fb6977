#include "kavo-proto/ni_connection.h"

#include <algorithm>

namespace kavo_proto {

ProtoResult<std::string_view> NextNiFrame(NiConnection& connection, std::string_view phase,
                                          const FrameWait& wait) {
  using Clock = std::chrono::steady_clock;
  NiReceiveBuffer& received = connection.received;
  Clock::time_point deadline = Clock::now() + wait.timeout;
  for (;;) {
    NiTakeResult taken = TakeNiFrame(received);
    if (taken.kind == NiTakeResult::Kind::kTooLong) return ProtoError::Ni(taken.error);
    if (taken.kind == NiTakeResult::Kind::kFrame) {
      if (!IsNiPing(taken.payload)) return taken.payload;
      // The NI layer's keep-alive belongs to no phase: answer it and read on, by the same
      // deadline.
      if (ProtoStatus sent = WriteNiFrame(connection, NiPongPayload())) return *sent;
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
    if (count == 0) return ProtoError::ConnectionClosed(phase);
    received.CommitAppend(count);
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

void QueueNiFrame(NiConnection& connection, std::string_view head, std::string_view body) {
  std::string& out = connection.send_buffer;
  PutNiLength(out, static_cast<uint32_t>(head.size() + body.size()));
  out.append(head);
  out.append(body);
}

ProtoStatus FlushNiFrames(NiConnection& connection) {
  std::string& out = connection.send_buffer;
  std::optional<kavo_nox::platform::SocketError> error = kavo_nox::platform::SendAll(
      connection.socket, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  out.clear();
  if (error) return ProtoError::Io(std::move(*error));
  return std::nullopt;
}

void GiveUpConnection(NiConnection& connection) {
  if (!connection.socket.is_open()) return;
  connection.send_buffer.clear();  // what a failed send left queued is not sent any more
  (void)WriteNiFrame(connection, BuildControlRecord(kFunctionDeregister));
  connection.socket.Close();
}

}  // namespace kavo_proto
