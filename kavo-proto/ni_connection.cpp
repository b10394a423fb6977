#include "kavo-proto/ni_connection.h"

namespace kavo_proto {

ProtoResult<std::string_view> NextNiFrame(NiConnection& connection, std::string_view phase) {
  for (;;) {
    NiTakeResult taken = TakeNiFrame(connection.received);
    if (taken.kind == NiTakeResult::Kind::kTooLong) return ProtoError::Ni(taken.error);
    if (taken.kind == NiTakeResult::Kind::kFrame) {
      if (!IsNiPing(taken.payload)) return taken.payload;
      // The NI layer's keep-alive belongs to no phase: answer it and read on.
      if (ProtoStatus sent = WriteNiFrame(connection, NiPongPayload())) return *sent;
      continue;
    }
    char* into = connection.received.ReserveForAppend(kSocketReadSize);
    size_t received = 0;
    if (auto error = kavo_nox::platform::ReceiveSome(
            connection.socket, reinterpret_cast<uint8_t*>(into), kSocketReadSize, received)) {
      return ProtoError::Io(std::move(*error));
    }
    if (received == 0) return ProtoError::ConnectionClosed(phase);
    connection.received.CommitAppend(received);
  }
}

ProtoResult<std::string> ReadNiFrame(NiConnection& connection, std::string_view phase) {
  ProtoResult<std::string_view> frame = NextNiFrame(connection, phase);
  if (auto* error = std::get_if<ProtoError>(&frame)) return std::move(*error);
  return std::string(std::get<std::string_view>(frame));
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
