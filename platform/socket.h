// TCP sockets over loopback or the network: name resolution, client connections with time-outs,
// and the small listening side that tests and benchmarks use to stand in for a peer.
//
// Every operation reports failure as a SocketError value and never throws. Interrupted system
// calls are retried; sends never raise SIGPIPE, so a vanished peer shows as an error only.
#ifndef KAVO_PLATFORM_SOCKET_H_
#define KAVO_PLATFORM_SOCKET_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/thread.h"

namespace kavo_nox::platform {

// Why a socket operation failed.
struct SocketError {
  enum class Kind {
    kReadTimedOut,  // a receive found no byte within the read time-out (EAGAIN / EWOULDBLOCK)
    kOther,         // any other failure: resolution, connect, send (its time-out included), ...
  };
  Kind kind = Kind::kOther;
  int system_code = 0;  // errno or the resolver's code; 0 when the failure is not the system's
  std::string description;

  bool IsReadTimeout() const { return kind == Kind::kReadTimedOut; }
};

// A resolved socket address, kept opaque so that callers need no system headers.
struct SocketAddress {
  std::array<unsigned char, 128> storage{};
  uint32_t length = 0;
};

// An owned socket descriptor; closed when the object goes away. Move-only.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int descriptor) : descriptor_(descriptor) {}
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  bool is_open() const { return descriptor_ >= 0; }
  int descriptor() const { return descriptor_; }
  void Close();

 private:
  int descriptor_ = -1;
};

// Resolves host and port separately (so an IPv6 literal such as "::1" works) to stream socket
// addresses. On success `first` holds the first address, or stays empty when the resolver gave
// none. A resolver failure is the error.
std::optional<SocketError> ResolveFirstAddress(std::string_view host, uint16_t port,
                                               std::optional<SocketAddress>& first);

// Connects a new TCP socket to `address`, giving up after `timeout`. On success `out` holds the
// connected blocking socket; on failure nothing stays open.
std::optional<SocketError> ConnectWithTimeout(const SocketAddress& address,
                                              std::chrono::milliseconds timeout, TcpSocket& out);

// Disables Nagle's algorithm so that small records leave at once.
std::optional<SocketError> SetNoDelay(const TcpSocket& socket);

// Bounds every later receive (send) on the socket by `timeout`; a receive that times out fails
// with kind kReadTimedOut. A zero timeout means no bound.
std::optional<SocketError> SetReadTimeout(const TcpSocket& socket,
                                          std::chrono::milliseconds timeout);
std::optional<SocketError> SetWriteTimeout(const TcpSocket& socket,
                                           std::chrono::milliseconds timeout);

// The local address of a connected socket: its four IPv4 octets in network order, or empty when
// the socket is IPv6 (an IPv4-mapped IPv6 address counts as IPv4).
std::optional<SocketError> LocalIpv4Address(const TcpSocket& socket,
                                            std::optional<std::array<uint8_t, 4>>& ipv4);

// Receives at most `capacity` bytes into `buffer`; `received` is 0 when the peer has closed.
std::optional<SocketError> ReceiveSome(const TcpSocket& socket, uint8_t* buffer, size_t capacity,
                                       size_t& received);

// The read time-out a socket read by ReceiveSomeBefore must have (SetReadTimeout): the slices of
// which its waits are made.
inline constexpr std::chrono::milliseconds kReceiveSlice{100};

// ReceiveSome that waits for bytes only until `deadline` (give or take kReceiveSlice), and not
// at all once `wake` (may be null) is raised: both end the wait with an error of kind
// kReadTimedOut, as a read time-out does. Bytes already there are received whatever the
// deadline. The wait is one blocking receive when the bytes come within a slice, so that a busy
// connection costs no more system calls than a plain receive.
std::optional<SocketError> ReceiveSomeBefore(const TcpSocket& socket, uint8_t* buffer,
                                             size_t capacity,
                                             std::chrono::steady_clock::time_point deadline,
                                             const WakeSignal* wake, size_t& received);

// Sends all of `bytes`. A send time-out is an error of kind kOther.
std::optional<SocketError> SendAll(const TcpSocket& socket, std::span<const uint8_t> bytes);

// Sends all bytes of `parts`, in order, gathering many parts into each system call rather than
// copying them together first. A send time-out is an error of kind kOther.
std::optional<SocketError> SendAllGathered(const TcpSocket& socket,
                                           std::span<const std::string_view> parts);

// Listens on 127.0.0.1 at `port` (0 picks a free one) and reports the port bound.
std::optional<SocketError> ListenOnLoopback(uint16_t port, TcpSocket& listener,
                                            uint16_t& bound_port);

// Waits for the next connection on a listening socket (bounded by its read time-out, if any).
std::optional<SocketError> AcceptConnection(const TcpSocket& listener, TcpSocket& accepted);

// Shuts both directions of a connection down without closing the descriptor, so that a thread
// blocked in a receive on it returns.
void ShutdownBothWays(const TcpSocket& socket);

}  // namespace kavo_nox::platform

#endif  // KAVO_PLATFORM_SOCKET_H_
