/*
 * Wraps POSIX TCP sockets. Each function returns a SocketError built from errno or from the
 * resolver's code rather than throwing. TcpSocket owns the descriptor, so any early return closes
 * a socket that was only half set up. A client resolves with ResolveFirstAddress and connects with
 * ConnectWithTimeout. It then reads through ReceiveSome or ReceiveSomeBefore and writes through
 * SendAll or SendAllGathered. ReceiveSomeBefore depends on SetReadTimeout having set
 * kReceiveSlice. The listening side pairs ListenOnLoopback with AcceptConnection.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kavo_nox::platform {
namespace {

// Every system failure starts with the kind kOther. Callers that recognise a read time-out change
// the kind afterwards.
SocketError SystemError(const char* operation, int code) {
  SocketError error;
  error.kind = SocketError::Kind::kOther;
  error.system_code = code;
  error.description = std::string(operation) + ": " + std::strerror(code);
  return error;
}

SocketError LastSystemError(const char* operation) { return SystemError(operation, errno); }

std::optional<SocketError> SetTimeoutOption(const TcpSocket& socket, int option,
                                            std::chrono::milliseconds timeout) {
  timeval value{};
  // Milliseconds are split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. Zero
  // leaves both fields zero, which the kernel treats as no time-out.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(socket.descriptor(), SOL_SOCKET, option, &value, sizeof value) != 0) {
    return LastSystemError("setsockopt");
  }
  return std::nullopt;
}

// Reads the current flags first, so that only O_NONBLOCK changes and the other file status flags
// are kept.
bool SetBlocking(int descriptor, bool blocking) {
  int flags = fcntl(descriptor, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(descriptor, F_SETFL, flags) == 0;
}

}  // namespace

// The source is left at -1, so its destructor closes nothing and the descriptor is closed only
// once.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // Closes any descriptor this object already held before taking over the other's. The
    // self-check stops a self-move from closing the socket it keeps.
    Close();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

TcpSocket::~TcpSocket() { Close(); }

void TcpSocket::Close() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

std::optional<SocketError> ResolveFirstAddress(std::string_view host, uint16_t port,
                                               std::optional<SocketAddress>& first) {
  first.reset();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is given as decimal text, and AI_NUMERICSERV makes the resolver take it as a number
  // without a service-name lookup.
  hints.ai_flags = AI_NUMERICSERV;
  const std::string host_text(host);
  const std::string service_text = std::to_string(port);
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host_text.c_str(), service_text.c_str(), &hints, &list);
  if (rc != 0) {
    SocketError error;
    error.system_code = rc;
    // With EAI_SYSTEM the real cause is in errno, so the text comes from strerror. In every case
    // the kind stays kOther.
    error.description = rc == EAI_SYSTEM ? std::string("getaddrinfo: ") + std::strerror(errno)
                                         : std::string("getaddrinfo: ") + gai_strerror(rc);
    return error;
  }
  // An address longer than the 128-byte storage is not copied. first then stays empty, just as
  // when the list is empty.
  if (list != nullptr && list->ai_addrlen <= sizeof(SocketAddress::storage)) {
    SocketAddress address;
    std::memcpy(address.storage.data(), list->ai_addr, list->ai_addrlen);
    address.length = static_cast<uint32_t>(list->ai_addrlen);
    first = address;
  }
  freeaddrinfo(list);
  return std::nullopt;
}

std::optional<SocketError> ConnectWithTimeout(const SocketAddress& address,
                                              std::chrono::milliseconds timeout, TcpSocket& out) {
  const auto* raw = reinterpret_cast<const sockaddr*>(address.storage.data());
  // The socket takes the address's own family, so IPv4 and IPv6 both work. SOCK_CLOEXEC keeps it
  // out of child processes.
  TcpSocket socket(::socket(raw->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket.is_open()) return LastSystemError("socket");
  // In non-blocking mode connect returns EINPROGRESS at once, and poll can then bound the wait.
  if (!SetBlocking(socket.descriptor(), false)) return LastSystemError("fcntl");

  if (::connect(socket.descriptor(), raw, address.length) != 0) {
    if (errno != EINPROGRESS) return LastSystemError("connect");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The time left is worked out again on each pass. A poll interrupted by EINTR therefore
      // resumes with what remains, not with the full timeout.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A zero or negative timeout ends here with ETIMEDOUT when the connect is still in progress.
      if (left.count() <= 0) return SystemError("connect", ETIMEDOUT);
      pollfd entry{socket.descriptor(), POLLOUT, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return LastSystemError("poll");
      }
      if (ready == 0) return SystemError("connect", ETIMEDOUT);
      break;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    // Writability only means the attempt has finished. SO_ERROR gives the result: 0 on success, or
    // the errno of the failed connect, such as ECONNREFUSED.
    if (getsockopt(socket.descriptor(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
      return LastSystemError("getsockopt");
    }
    if (pending != 0) return SystemError("connect", pending);
  }
  // The socket goes back to blocking mode, so that later receives and sends wait under SO_RCVTIMEO
  // and SO_SNDTIMEO instead of returning EAGAIN at once.
  if (!SetBlocking(socket.descriptor(), true)) return LastSystemError("fcntl");
  // out is assigned only here. On every error return the local socket closes its descriptor and
  // out is left untouched.
  out = std::move(socket);
  return std::nullopt;
}

std::optional<SocketError> SetNoDelay(const TcpSocket& socket) {
  int on = 1;
  if (setsockopt(socket.descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return LastSystemError("setsockopt TCP_NODELAY");
  }
  return std::nullopt;
}

std::optional<SocketError> SetReadTimeout(const TcpSocket& socket,
                                          std::chrono::milliseconds timeout) {
  return SetTimeoutOption(socket, SO_RCVTIMEO, timeout);
}

std::optional<SocketError> SetWriteTimeout(const TcpSocket& socket,
                                           std::chrono::milliseconds timeout) {
  return SetTimeoutOption(socket, SO_SNDTIMEO, timeout);
}

std::optional<SocketError> LocalIpv4Address(const TcpSocket& socket,
                                            std::optional<std::array<uint8_t, 4>>& ipv4) {
  ipv4.reset();
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return LastSystemError("getsockname");
  }
  std::array<uint8_t, 4> octets{};
  if (local.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    std::memcpy(octets.data(), &v4->sin_addr.s_addr, 4);
    ipv4 = octets;
  } else if (local.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // A mapped address ::ffff:a.b.c.d holds the IPv4 octets in bytes 12 to 15.
      std::memcpy(octets.data(), v6->sin6_addr.s6_addr + 12, 4);
      ipv4 = octets;
    }
  }
  return std::nullopt;
}

std::optional<SocketError> ReceiveSome(const TcpSocket& socket, uint8_t* buffer, size_t capacity,
                                       size_t& received) {
  for (;;) {
    // Zero bytes means the peer closed in an orderly way, which is reported as success with
    // received set to 0.
    ssize_t n = ::recv(socket.descriptor(), buffer, capacity, 0);
    if (n >= 0) {
      received = static_cast<size_t>(n);
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    SocketError error = LastSystemError("recv");
    // When SO_RCVTIMEO is set, a recv that waits out the time-out fails with EAGAIN or
    // EWOULDBLOCK, so those errors become kReadTimedOut.
    if (errno == EAGAIN || errno == EWOULDBLOCK) error.kind = SocketError::Kind::kReadTimedOut;
    return error;
  }
}

std::optional<SocketError> ReceiveSomeBefore(const TcpSocket& socket, uint8_t* buffer,
                                             size_t capacity,
                                             std::chrono::steady_clock::time_point deadline,
                                             const WakeSignal* wake, size_t& received) {
  for (;;) {
    // Past the deadline, or once the signal is raised, only what is there already is taken.
    const bool ending =
        std::chrono::steady_clock::now() >= deadline || (wake != nullptr && wake->raised());
    // Before the deadline this blocks for at most the socket's read time-out (one slice). After
    // the deadline, MSG_DONTWAIT takes only bytes already queued.
    ssize_t n = ::recv(socket.descriptor(), buffer, capacity, ending ? MSG_DONTWAIT : 0);
    if (n >= 0) {
      received = static_cast<size_t>(n);
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return LastSystemError("recv");
    // Only a non-blocking receive ends the loop as a time-out. For example, with the deadline 250
    // ms away, blocking receives fail at about 100, 200 and 300 ms. The receive at 300 ms is
    // non-blocking and reports the time-out, so the end comes at most one slice late.
    if (ending) {
      SocketError timed_out = SystemError("recv", ETIMEDOUT);
      timed_out.kind = SocketError::Kind::kReadTimedOut;
      return timed_out;
    }
    // A slice has passed without bytes: look at the deadline and the signal again.
  }
}

std::optional<SocketError> SendAll(const TcpSocket& socket, std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A short send only
    // moves sent forward and loops again.
    ssize_t n = ::send(socket.descriptor(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastSystemError("send");
    }
    sent += static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::optional<SocketError> SendAllGathered(const TcpSocket& socket,
                                           std::span<const std::string_view> parts) {
  // At most IOV_MAX parts go into one sendmsg; any more are sent by later passes of the loop.
  constexpr size_t kMaxParts = IOV_MAX;
  iovec vectors[kMaxParts];
  size_t next = 0;    // the first part not wholly sent
  size_t offset = 0;  // bytes of it already sent
  while (next < parts.size()) {
    size_t count = 0;
    for (size_t i = next; i < parts.size() && count < kMaxParts; ++i) {
      // offset applies only to the first part still pending: it counts the bytes of that part
      // already sent by an earlier partial sendmsg.
      const size_t skip = i == next ? offset : 0;
      // Empty parts are left out of the vector, and so is a first part whose bytes have all been
      // sent.
      if (parts[i].size() == skip) continue;
      vectors[count].iov_base = const_cast<char*>(parts[i].data() + skip);
      vectors[count].iov_len = parts[i].size() - skip;
      ++count;
    }
    // Reached only when every remaining part is empty, so nothing is left to send.
    if (count == 0) return std::nullopt;
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket.descriptor(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastSystemError("sendmsg");
    }
    auto sent = static_cast<size_t>(n);
    // Steps past the parts the kernel took whole, and keeps the rest as an offset into the part
    // where it stopped. For example, with parts of 5, 3 and 4 bytes and 7 bytes sent, part 0 uses
    // 5 bytes. The 2 bytes left are fewer than 3, so next becomes 1 and offset becomes 2.
    while (next < parts.size() && sent >= parts[next].size() - offset) {
      sent -= parts[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += sent;
  }
  return std::nullopt;
}

std::optional<SocketError> ListenOnLoopback(uint16_t port, TcpSocket& listener,
                                            uint16_t& bound_port) {
  TcpSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket.is_open()) return LastSystemError("socket");
  int on = 1;
  // SO_REUSEADDR lets a port still in TIME_WAIT be bound again. Its result is not checked.
  setsockopt(socket.descriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.descriptor(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    return LastSystemError("bind");
  }
  if (::listen(socket.descriptor(), SOMAXCONN) != 0) return LastSystemError("listen");
  socklen_t length = sizeof address;
  // Reading the address back gives the port the kernel chose when port was 0.
  if (getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return LastSystemError("getsockname");
  }
  bound_port = ntohs(address.sin_port);
  listener = std::move(socket);
  return std::nullopt;
}

std::optional<SocketError> AcceptConnection(const TcpSocket& listener, TcpSocket& accepted) {
  for (;;) {
    // No peer address is asked for, and the new descriptor gets SOCK_CLOEXEC in the same call.
    int descriptor = ::accept4(listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor >= 0) {
      accepted = TcpSocket(descriptor);
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    SocketError error = LastSystemError("accept");
    // A listener with SO_RCVTIMEO fails with EAGAIN once the time-out passes, which is reported as
    // kReadTimedOut just like a receive.
    if (errno == EAGAIN || errno == EWOULDBLOCK) error.kind = SocketError::Kind::kReadTimedOut;
    return error;
  }
}

void ShutdownBothWays(const TcpSocket& socket) {
  // A closed socket is skipped, and the result of shutdown is not checked.
  if (socket.is_open()) ::shutdown(socket.descriptor(), SHUT_RDWR);
}

}  // namespace kavo_nox::platform
