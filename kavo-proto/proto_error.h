// ProtoError: the error value of every operation of the server runtime (registration, serving,
// workers). Its text reaches a user only through a failed launch, after the program ID.
#ifndef KAVO_PROTO_PROTO_ERROR_H_
#define KAVO_PROTO_PROTO_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kavo-proto-wire/ni_frame.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "platform/socket.h"

namespace kavo_proto {

// Phases named in ConnectionClosed and UnexpectedRecord texts.
inline constexpr std::string_view kPhaseRegistrationHandshake = "registration handshake";
inline constexpr std::string_view kPhaseGatewayRegistration = "gateway registration";
inline constexpr std::string_view kPhaseCallAnnouncement = "inbound call announcement";
inline constexpr std::string_view kPhaseRequest = "inbound request";
inline constexpr std::string_view kPhaseRequestContinuation = "inbound request continuation";
inline constexpr std::string_view kPhaseServerReply = "server reply";

struct ProtoError {
  enum class Kind {
    kIo,                // "I/O error: " + the I/O error's description
    kNi,                // the NiError's text
    kRfcPro,            // the RfcProError's text
    kConnectionClosed,  // "connection closed by peer during " + phase
    kUnexpectedRecord,  // "unexpected record during " + phase + ": " + detail
    kGatewayRefused,    // "the gateway refused program ID " + program ID + ": " + text +
                        // " (usually a missing reginfo entry)"
    kWorker,            // "registration worker failed: " + detail (its thread could not be
                        // created, or an exception escaped its body)
    kCallTooLarge,      // "an inbound call reached " + call_bytes + " bytes, over the limit of " +
                        // call_limit + " bytes"
  };

  Kind kind = Kind::kIo;
  kavo_nox::platform::SocketError io;  // kIo
  NiError ni;                          // kNi
  RfcProError rfc_pro;                 // kRfcPro
  std::string phase;                   // kConnectionClosed, kUnexpectedRecord
  std::string detail;                  // kUnexpectedRecord, kWorker
  std::string program_id;              // kGatewayRefused
  std::string gateway_text;            // kGatewayRefused (already passed through
                                       // SanitizeGatewayText)
  uint64_t call_bytes = 0;             // kCallTooLarge: the size reached when it was given up
  uint64_t call_limit = 0;             // kCallTooLarge

  static ProtoError Io(kavo_nox::platform::SocketError error);
  static ProtoError Io(std::string description);
  static ProtoError Ni(NiError error);
  static ProtoError RfcPro(RfcProError error);
  static ProtoError ConnectionClosed(std::string_view phase);
  static ProtoError UnexpectedRecord(std::string detail, std::string_view phase);
  static ProtoError GatewayRefused(std::string program_id, std::string gateway_text);
  static ProtoError Worker(std::string detail);
  static ProtoError CallTooLarge(uint64_t call_bytes, uint64_t call_limit);

  std::string Message() const;
};

// True when the I/O error is a socket read time-out (time-out or would-block): on a registered
// connection that means the connection is idle, not broken.
bool IsIdleTimeout(const kavo_nox::platform::SocketError& error);
// The same for a ProtoError: a kIo whose I/O error IsIdleTimeout.
bool IsIdleTimeout(const ProtoError& error);

// A value or the error.
template <typename T>
using ProtoResult = std::variant<T, ProtoError>;
// Empty on success.
using ProtoStatus = std::optional<ProtoError>;

}  // namespace kavo_proto

#endif  // KAVO_PROTO_PROTO_ERROR_H_
