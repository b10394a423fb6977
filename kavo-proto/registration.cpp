/*
 * Opens one gateway connection and registers a program ID on it. RegisterAtGateway checks the ID,
 * opens the socket through OpenSocket and runs Handshake, which writes the registration header,
 * reads and discards the gateway's handshake frame, then writes the block and ready records and
 * waits for an answer. ClassifyGatewayAnswer turns that answer into acceptance, refusal or an
 * unexpected record. SanitizeGatewayText cleans every gateway text before it is put into an error.
 */
#include "kavo-proto/registration.h"

#include <algorithm>
#include <array>
#include <optional>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/rfc_pro.h"

namespace kavo_proto {
namespace platform = kavo_nox::platform;
namespace {

// getaddrinfo takes an IPv6 literal without the brackets of a URL or host:port text.
std::string_view WithoutBrackets(std::string_view host) {
  // "[::1]" becomes "::1"; a lone "[" or text with only one bracket stays unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Resolves and connects; the socket comes back with no-delay and both time-outs set.
ProtoStatus OpenSocket(const ServerConfig& config, platform::TcpSocket& socket,
                       std::optional<std::array<uint8_t, 4>>& local_ipv4) {
  const uint16_t port = GatewayPort(config.gw_serv);
  std::optional<platform::SocketAddress> address;
  if (auto error = platform::ResolveFirstAddress(WithoutBrackets(config.gw_host), port, address)) {
    return ProtoError::Io(std::move(*error));
  }
  // Resolution can succeed without yielding any address; that is reported as an error too.
  if (!address) {
    return ProtoError::Io("cannot resolve " + config.gw_host + ":" + std::to_string(port));
  }
  platform::TcpSocket connected;
  std::optional<platform::SocketError> error =
      platform::ConnectWithTimeout(*address, config.connect_timeout, connected);
  // Each set-up step runs only while no earlier step failed, so the first error is the one
  // reported.
  if (!error) error = platform::SetNoDelay(connected);
  // Reads wait by deadlines of their own (NextNiFrame), made of slices of the socket's time-out.
  if (!error) error = platform::SetReadTimeout(connected, platform::kReceiveSlice);
  if (!error) error = platform::SetWriteTimeout(connected, config.io_timeout);
  if (!error) error = platform::LocalIpv4Address(connected, local_ipv4);
  if (error) return ProtoError::Io(std::move(*error));  // `connected` closes without traffic
  socket = std::move(connected);
  return std::nullopt;
}

ProtoError UnrecognisedAnswer(std::string_view payload) {
  // The hex dump covers at most the first 64 bytes, while the text part is cut at
  // kMaxGatewayTextBytes.
  const size_t radius = std::min<size_t>(payload.size(), 64);
  return ProtoError::UnexpectedRecord(
      "a " + std::to_string(payload.size()) +
          "-byte answer that is neither an acceptance nor a refusal: " +
          SanitizeGatewayText(DecodeUtf8Lossy(CutUtf8(payload, kMaxGatewayTextBytes))) + " / " +
          HexDump(payload, 0, radius),
      kPhaseGatewayRegistration);
}

// Steps after the socket is open; every error leaves the connection for the caller to give up.
ProtoStatus Handshake(const ServerConfig& config, NiConnection& connection,
                      const std::optional<std::array<uint8_t, 4>>& local_ipv4) {
  if (auto error = WriteNiFrame(
          connection, BuildRegistrationHeader(config.program_id, config.local_host, local_ipv4))) {
    return error;
  }
  // The gateway's handshake frame carries nothing the engine needs. Both reads here have one
  // deadline each, so that an attempt ends in bounded time whatever the gateway sends.
  ProtoResult<std::string_view> handshake =
      NextNiFrame(connection, kPhaseRegistrationHandshake, FrameWait{config.io_timeout, false});
  if (auto* error = std::get_if<ProtoError>(&handshake)) return std::move(*error);
  if (auto error =
          WriteNiFrame(connection, BuildRegistrationBlock(config.program_id, config.local_host))) {
    return error;
  }
  if (auto error = WriteNiFrame(connection, BuildControlRecord(kFunctionReady))) return error;

  ProtoResult<std::string_view> answer = NextNiFrame(connection, kPhaseGatewayRegistration,
                                                     FrameWait{config.registration_wait, false});
  if (auto* error = std::get_if<ProtoError>(&answer)) {
    // A read time-out is only a quiet gateway, but a closed connection or a framing error still
    // fails.
    if (IsIdleTimeout(*error)) return std::nullopt;  // silence means acceptance
    return std::move(*error);
  }
  const std::string_view frame = std::get<std::string_view>(answer);
  if (ProtoStatus refused = ClassifyGatewayAnswer(config.program_id, frame)) return refused;
  if (frame.size() >= kRecordHeaderSize && RecordFunction(frame) == kFunctionCallAnnouncement) {
    // The view is valid only until the next operation on the connection, so the announcement is
    // copied to be served later.
    connection.pending_frame = std::string(frame);
  }
  return std::nullopt;
}

}  // namespace

ProtoResult<NiConnection> RegisterAtGateway(const ServerConfig& config) {
  // Checked before resolving, so an empty ID causes no traffic.
  if (config.program_id.empty()) {
    return ProtoError::UnexpectedRecord("an empty program ID", kPhaseGatewayRegistration);
  }
  NiConnection connection;
  std::optional<std::array<uint8_t, 4>> local_ipv4;
  if (auto error = OpenSocket(config, connection.socket, local_ipv4)) return std::move(*error);
  connection.program_id = config.program_id;
  // The time-outs used during the handshake are per read; serving reads go back to io_timeout.
  connection.read_timeout = config.io_timeout;
  connection.max_call_bytes = config.max_call_bytes;
  if (auto error = Handshake(config, connection, local_ipv4)) {
    GiveUpConnection(connection);
    return std::move(*error);
  }
  return connection;
}

ProtoStatus ClassifyGatewayAnswer(std::string_view program_id, std::string_view frame) {
  // A call announcement counts as acceptance, since the gateway already routes a call down the
  // connection.
  if (frame.size() >= kRecordHeaderSize && RecordFunction(frame) == kFunctionCallAnnouncement) {
    return std::nullopt;
  }
  std::string_view payload =
      frame.size() > kRecordHeaderSize ? frame.substr(kRecordHeaderSize) : "";
  RegistrationAnswer classified = ParseGatewayRefusal(payload);
  switch (classified.kind) {
    case RegistrationAnswer::Kind::kAllZero:
      return std::nullopt;
    case RegistrationAnswer::Kind::kRefused:
      return ProtoError::GatewayRefused(std::string(program_id),
                                        SanitizeGatewayText(classified.refusal_text));
    case RegistrationAnswer::Kind::kOther:
      break;
  }
  return UnrecognisedAnswer(payload);
}

std::string SanitizeGatewayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL are single bytes, each replaced by one '.'.
    if (c < 0x20 || c == 0x7F) {
      out.push_back('.');
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('.');  // U+0080..U+009F, the C1 controls
      // The two bytes of a C1 control become one '.': "\xC2\x85" yields ".". Any other byte,
      // invalid UTF-8 included, is copied as it is.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace kavo_proto
