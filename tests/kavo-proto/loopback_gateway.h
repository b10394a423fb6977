// A minimal gateway on 127.0.0.1 for in-process tests of the registration workers and the server
// handles: accepts every registration, counts registrations and deregistration records, and can
// send a call on, or drop, the first registered connection. Every wait is bounded by a generous
// guard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "platform/socket.h"

namespace kavo_proto {

class LoopbackGateway {
 public:
  LoopbackGateway() {
    if (kavo_nox::platform::ListenOnLoopback(0, listener_, port_)) port_ = 0;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackGateway() {
    stopping_ = true;
    kavo_nox::platform::ShutdownBothWays(listener_);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& socket : sockets_) kavo_nox::platform::ShutdownBothWays(*socket);
    }
    for (std::thread& t : connections_) t.join();
  }

  uint16_t port() const { return port_; }
  int registrations() const { return registrations_; }
  int deregistrations() const { return deregistrations_; }

  // Waits (at most 30 s) until `count` registrations (deregistrations) have been seen.
  bool WaitForRegistrations(int count) {
    return WaitFor([&] { return registrations_ >= count; });
  }
  bool WaitForDeregistrations(int count) {
    return WaitFor([&] { return deregistrations_ >= count; });
  }

  // Closes the first registered connection, as a gateway that drops it does: no record, no
  // reply; the server learns of it only when its read ends.
  void DropFirstConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_.empty()) kavo_nox::platform::ShutdownBothWays(*registered_.front());
  }

  // Sends a call of `function` without imports on the first registered connection; the reply is
  // read and dropped by that connection's thread.
  void SendCall(std::string_view function) {
    RfcProWriter writer;
    PutRfcProField(writer, kTagFunctionName, function);
    const std::string stream = std::get<std::string>(FinishRfcProMessage(std::move(writer)));
    std::string frames;
    PutLengthPrefixed(frames, InboundRecord(kFunctionCallAnnouncement, "", false));
    PutLengthPrefixed(frames, InboundRecord(kFunctionFirstData, stream, true));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_.empty()) SendBytes(*registered_.front(), frames);
  }

 private:
  static std::string InboundRecord(uint8_t function, std::string_view payload, bool last) {
    std::string record(kRecordHeaderSize, '\0');
    record[1] = static_cast<char>(function);
    record.replace(40, 8, "10000001");
    const auto n = static_cast<uint32_t>(payload.size());
    const char length[] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)};
    record.replace(56, 4, length, 4);
    record[63] = last ? '\x01' : '\0';
    return record + std::string(payload);
  }

  template <typename Predicate>
  bool WaitFor(Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), done);
  }

  void AcceptLoop() {
    while (!stopping_) {
      kavo_nox::platform::TcpSocket socket;
      if (kavo_nox::platform::AcceptConnection(listener_, socket)) return;
      kavo_nox::platform::TcpSocket* connection;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(std::make_unique<kavo_nox::platform::TcpSocket>(std::move(socket)));
        connection = sockets_.back().get();
      }
      connections_.emplace_back([this, connection] { Serve(*connection); });
    }
  }

  // Reads one frame's payload; false when the connection ended.
  static bool ReadFrame(kavo_nox::platform::TcpSocket& socket, std::string& payload) {
    auto read_exactly = [&](size_t count, std::string& out) {
      out.resize(count);
      size_t done = 0;
      while (done < count) {
        size_t got = 0;
        if (kavo_nox::platform::ReceiveSome(socket, reinterpret_cast<uint8_t*>(out.data()) + done,
                                            count - done, got) ||
            got == 0) {
          return false;
        }
        done += got;
      }
      return true;
    };
    std::string prefix;
    if (!read_exactly(4, prefix)) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(prefix.data());
    const size_t length = (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | u[3];
    return read_exactly(length, payload);
  }

  static void SendBytes(kavo_nox::platform::TcpSocket& socket, std::string_view bytes) {
    (void)kavo_nox::platform::SendAll(
        socket, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  static void SendFrame(kavo_nox::platform::TcpSocket& socket, std::string_view payload) {
    std::string frame;
    PutLengthPrefixed(frame, payload);
    SendBytes(socket, frame);
  }

  void Serve(kavo_nox::platform::TcpSocket& socket) {
    std::string frame;
    if (!ReadFrame(socket, frame)) return;     // registration header record
    SendFrame(socket, std::string(80, '\0'));  // handshake
    if (!ReadFrame(socket, frame)) return;     // registration block
    if (!ReadFrame(socket, frame)) return;     // ready record
    {
      std::lock_guard<std::mutex> lock(mutex_);
      registered_.push_back(&socket);
      ++registrations_;  // counted before the server can learn of the acceptance
      changed_.notify_all();
    }
    SendFrame(socket, std::string(80, '\0'));  // acceptance
    while (ReadFrame(socket, frame)) {
      if (RecordFunction(frame) != kFunctionDeregister) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      ++deregistrations_;
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(registered_, &socket);
  }

  kavo_nox::platform::TcpSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<int> registrations_{0};
  std::atomic<int> deregistrations_{0};
  // Every accepted connection, kept open until the gateway goes; guarded by mutex_.
  std::vector<std::unique_ptr<kavo_nox::platform::TcpSocket>> sockets_;
  std::vector<kavo_nox::platform::TcpSocket*> registered_;  // guarded by mutex_
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace kavo_proto
