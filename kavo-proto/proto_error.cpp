/*
 * Builds ProtoError values and renders them as text: each factory sets the kind and only the
 * fields that kind uses, leaving the rest at their defaults. Message picks its text by kind from
 * those fields. IsIdleTimeout tells a read time-out apart from every other error, so callers can
 * treat a silent connection as idle rather than broken.
 */
#include "kavo-proto/proto_error.h"

#include <utility>

namespace kavo_proto {

ProtoError ProtoError::Io(kavo_nox::platform::SocketError error) {
  ProtoError e;
  e.kind = Kind::kIo;
  e.io = std::move(error);
  return e;
}

// A plain description is wrapped in a SocketError, so every kIo error has the same shape and
// Message reads io.description for all of them.
ProtoError ProtoError::Io(std::string description) {
  kavo_nox::platform::SocketError io;
  io.description = std::move(description);
  return Io(std::move(io));
}

ProtoError ProtoError::Ni(NiError error) {
  ProtoError e;
  e.kind = Kind::kNi;
  e.ni = error;
  return e;
}

ProtoError ProtoError::RfcPro(RfcProError error) {
  ProtoError e;
  e.kind = Kind::kRfcPro;
  e.rfc_pro = error;
  return e;
}

ProtoError ProtoError::ConnectionClosed(std::string_view phase) {
  ProtoError e;
  e.kind = Kind::kConnectionClosed;
  e.phase = std::string(phase);
  return e;
}

ProtoError ProtoError::UnexpectedRecord(std::string detail, std::string_view phase) {
  ProtoError e;
  e.kind = Kind::kUnexpectedRecord;
  e.detail = std::move(detail);
  e.phase = std::string(phase);
  return e;
}

ProtoError ProtoError::GatewayRefused(std::string program_id, std::string gateway_text) {
  ProtoError e;
  e.kind = Kind::kGatewayRefused;
  e.program_id = std::move(program_id);
  e.gateway_text = std::move(gateway_text);
  return e;
}

ProtoError ProtoError::Worker(std::string detail) {
  ProtoError e;
  e.kind = Kind::kWorker;
  e.detail = std::move(detail);
  return e;
}

ProtoError ProtoError::CallTooLarge(uint64_t call_bytes, uint64_t call_limit) {
  ProtoError e;
  e.kind = Kind::kCallTooLarge;
  e.call_bytes = call_bytes;
  e.call_limit = call_limit;
  return e;
}

std::string ProtoError::Message() const {
  switch (kind) {
    case Kind::kIo:
      return "I/O error: " + io.description;
    case Kind::kNi:
      return ni.Message();
    case Kind::kRfcPro:
      return rfc_pro.Message();
    case Kind::kConnectionClosed:
      return "connection closed by peer during " + phase;
    case Kind::kUnexpectedRecord:
      return "unexpected record during " + phase + ": " + detail;
    case Kind::kGatewayRefused:
      return "the gateway refused program ID " + program_id + ": " + gateway_text +
             " (usually a missing reginfo entry)";
    case Kind::kWorker:
      return "registration worker failed: " + detail;
    case Kind::kCallTooLarge:
      return "an inbound call reached " + std::to_string(call_bytes) +
             " bytes, over the limit of " + std::to_string(call_limit) + " bytes";
  }
  // Reached only if `kind` holds a value outside the enumerators; the text is then empty.
  return {};
}

bool IsIdleTimeout(const kavo_nox::platform::SocketError& error) { return error.IsReadTimeout(); }

bool IsIdleTimeout(const ProtoError& error) {
  // Only a kIo error can be idle; a closed connection or any protocol error never counts as one.
  return error.kind == ProtoError::Kind::kIo && IsIdleTimeout(error.io);
}

}  // namespace kavo_proto
