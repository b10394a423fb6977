// One registration attempt at the SAP gateway: resolve, connect, exchange the registration
// records, wait briefly for the gateway's answer and classify it.
//
// The server does not listen: each worker opens its own connection to the gateway and registers
// under the server's program ID; the gateway then routes calls for that ID down the connection.
#ifndef KAVO_PROTO_REGISTRATION_H_
#define KAVO_PROTO_REGISTRATION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kavo-proto/ni_connection.h"
#include "kavo-proto/proto_error.h"

namespace kavo_proto {

// The largest call a registration takes by default (reassembled field stream, in bytes).
inline constexpr uint64_t kDefaultMaxCallBytes = uint64_t{1} << 30;

// The registration parameters; every worker keeps its own copy.
struct ServerConfig {
  std::string gw_host = "localhost";  // host name or address of the gateway
  std::string gw_serv = "3300";       // a port number or "sapgw" and an instance number
  std::string program_id;             // the program ID to register under
  std::string local_host;             // this machine's name, written into the records
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds io_timeout{5000};         // read and write time-out of the socket
  std::chrono::milliseconds registration_wait{2000};  // read time-out for the gateway's answer
  // A call whose reassembled field stream would pass this many bytes is given up (Receive-
  // InboundCall), so that no caller can make a registration hold more.
  uint64_t max_call_bytes = kDefaultMaxCallBytes;
  // Told, on the worker's thread, of what a worker does on its own that its operator must hear
  // of (a call given up for its size), with one line of text; may be empty.
  std::function<void(const std::string& text)> warn;
};

// One registration attempt. Returns the registered connection (read time-out back at
// `io_timeout`; `pending_frame` holds the first call announcement when the gateway answered
// with one), or the error, after giving up any connection it had opened (deregistration record,
// close). No answer within `registration_wait`, an answer shorter than 80 bytes and one whose
// payload is all zero bytes all count as acceptance. Nothing is retried here.
//
// Errors: kUnexpectedRecord for an empty program ID (before any traffic) and for an answer that
// is neither acceptance nor refusal; kIo for resolution, connect, socket set-up, sends and
// reads; kConnectionClosed; kNi; kGatewayRefused for a refusal.
ProtoResult<NiConnection> RegisterAtGateway(const ServerConfig& config);

// What the gateway's answer to a registration (a frame read within the answer wait) means:
// nullopt for an acceptance (an answer shorter than 80 bytes, one whose payload is all zero
// bytes, or a call announcement, which the caller keeps as the first call to serve);
// kGatewayRefused with the sanitised reason for a refusal; kUnexpectedRecord for anything else,
// showing the sanitised start of the payload and a hex dump of its first bytes. Only the first
// kMaxGatewayTextBytes bytes of the payload are decoded, however long it is.
ProtoStatus ClassifyGatewayAnswer(std::string_view program_id, std::string_view frame);

// A copy of `text` (UTF-8) in which every control character (U+0000..U+001F, U+007F..U+009F)
// is replaced by '.'; every other character is copied unchanged. Texts that came from the
// gateway go through it before they can reach a log line.
std::string SanitizeGatewayText(std::string_view text);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_REGISTRATION_H_
