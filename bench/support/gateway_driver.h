// The gateway's side of the load driver shared by the engine and whole-server benchmarks: frame
// I/O on a blocking socket, reading one reply, and answering a registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"
#include "platform/socket.h"

namespace kavo_bench {

namespace platform = kavo_nox::platform;

inline bool ReadExactly(platform::TcpSocket& socket, char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    size_t got = 0;
    if (platform::ReceiveSome(socket, reinterpret_cast<uint8_t*>(out) + done, count - done, got) ||
        got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

inline bool ReadFrame(platform::TcpSocket& socket, std::string& payload) {
  char prefix[4];
  if (!ReadExactly(socket, prefix, sizeof prefix)) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(prefix);
  payload.resize((size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | u[3]);
  return ReadExactly(socket, payload.data(), payload.size());
}

// Reads frames through a receive buffer, so that many small frames cost one receive.
class FrameReader {
 public:
  explicit FrameReader(platform::TcpSocket& socket) : socket_(socket) {}

  // The next frame's payload, valid until the next call; empty optional when the peer is gone.
  std::optional<std::string_view> Next() {
    for (;;) {
      kavo_proto::NiTakeResult taken = kavo_proto::TakeNiFrame(buffer_);
      if (taken.kind == kavo_proto::NiTakeResult::Kind::kFrame) return taken.payload;
      if (taken.kind == kavo_proto::NiTakeResult::Kind::kTooLong) return std::nullopt;
      char* into = buffer_.ReserveForAppend(kReadSize);
      size_t got = 0;
      if (platform::ReceiveSome(socket_, reinterpret_cast<uint8_t*>(into), kReadSize, got) ||
          got == 0) {
        return std::nullopt;
      }
      buffer_.CommitAppend(got);
    }
  }

 private:
  static constexpr size_t kReadSize = 256 * 1024;
  platform::TcpSocket& socket_;
  kavo_proto::NiReceiveBuffer buffer_;
};

inline bool WriteAll(platform::TcpSocket& socket, std::string_view bytes) {
  return !platform::SendAll(
      socket, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Reads one reply to its closing ready record; appends the raw frames to `recorded` if given.
inline bool ReadReply(FrameReader& reader, std::string* recorded) {
  bool closed = false;
  for (;;) {
    std::optional<std::string_view> payload = reader.Next();
    if (!payload) return false;
    if (recorded) kavo_proto::PutLengthPrefixed(*recorded, *payload);
    const uint8_t function = kavo_proto::RecordFunction(*payload);
    if (function == kavo_proto::kFunctionClose) closed = true;
    if (function == kavo_proto::kFunctionReady && closed) return true;
  }
}

// Plays the gateway's side of one registration on an accepted connection.
inline bool AcceptRegistration(platform::TcpSocket& socket) {
  std::string frame;
  std::string answer;
  kavo_proto::PutLengthPrefixed(answer, std::string(kavo_proto::kRecordHeaderSize, '\0'));
  return ReadFrame(socket, frame) && WriteAll(socket, answer) &&  // header, handshake
         ReadFrame(socket, frame) && ReadFrame(socket, frame) &&  // block, ready
         WriteAll(socket, answer);                                // acceptance
}

// The baseline peer: reads each call (its announcement, then data records up to the last one)
// and answers it with `reply`, until the connection ends.
inline void AnswerCallsWith(platform::TcpSocket& socket, const std::string& reply) {
  std::string frame;
  for (;;) {
    if (!ReadFrame(socket, frame)) return;  // announcement
    do {
      if (!ReadFrame(socket, frame)) return;
    } while (!kavo_proto::IsLastDataRecord(frame));
    if (!WriteAll(socket, reply)) return;
  }
}

}  // namespace kavo_bench
