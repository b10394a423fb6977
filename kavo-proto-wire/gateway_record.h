// Gateway records: the fixed-size records that travel inside NI frames between the engine and the
// SAP gateway. The two registration records open a registration; every other record starts with
// an 80-byte header whose byte 1 is the function code. This file builds the records the engine
// sends, reads the few positions of incoming records the engine looks at, classifies the
// gateway's answer to a registration, and renders bytes as a hex dump for diagnostics.
//
// Pure bytes (std::string / std::string_view, like the field stream): no I/O, no state.
#ifndef KAVO_PROTO_WIRE_GATEWAY_RECORD_H_
#define KAVO_PROTO_WIRE_GATEWAY_RECORD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavo_proto {

inline constexpr size_t kRecordHeaderSize = 80;
inline constexpr size_t kRegistrationHeaderSize = 64;
inline constexpr size_t kRegistrationBlockSize = 512;
inline constexpr size_t kConversationIdSize = 8;

// Function codes (byte 1 of a record header).
inline constexpr uint8_t kFunctionCallAnnouncement = 0xCF;   // in
inline constexpr uint8_t kFunctionFirstData = 0x03;          // in
inline constexpr uint8_t kFunctionContinuation = 0x09;       // in
inline constexpr uint8_t kFunctionDataOut = 0x08;            // out
inline constexpr uint8_t kFunctionEndOfConversation = 0x0B;  // out
inline constexpr uint8_t kFunctionClose = 0xD2;              // out
inline constexpr uint8_t kFunctionReady = 0xD1;       // out: ends a registration, follows replies
inline constexpr uint8_t kFunctionDeregister = 0xD0;  // out: sent before closing a connection

// The 8 opaque bytes that tie the records of one call together.
using ConversationId = std::array<char, kConversationIdSize>;

// Which trailer an outgoing data record carries.
enum class DataRecordKind { kReply, kFailure };

// ---- Incoming records ----------------------------------------------------------------------

// Byte 1 of a record; a frame shorter than 2 bytes counts as function 0x00.
uint8_t RecordFunction(std::string_view frame);
// Bytes 40..47. The frame must be at least 48 bytes long.
ConversationId RecordConversationId(std::string_view frame);
// The payload length of an incoming data record (u32 big-endian at bytes 56..59). The frame must
// be at least 60 bytes long.
uint32_t IncomingDataLength(std::string_view frame);
// True when an incoming data record is the last of its call: the frame is shorter than 64 bytes
// or its u32 at bytes 60..63 is not zero.
bool IsLastDataRecord(std::string_view frame);

// ---- Outgoing records ----------------------------------------------------------------------

// The 64-byte first packet of a registration. `local_ipv4` is the connected socket's local
// address in network order, empty for an IPv6 socket (then bytes 2..5 are zero).
std::string BuildRegistrationHeader(std::string_view program_id, std::string_view local_host,
                                    std::optional<std::array<uint8_t, 4>> local_ipv4);
// The 512-byte second packet of a registration.
std::string BuildRegistrationBlock(std::string_view program_id, std::string_view local_host);
// The 80-byte control record; `function` is kFunctionReady or kFunctionDeregister.
std::string BuildControlRecord(uint8_t function);
// The 80-byte close record of a conversation.
std::string BuildCloseRecord(const ConversationId& conversation);
// The 80-byte end-of-conversation record.
std::string BuildEndOfConversationRecord(const ConversationId& conversation);
// Writes the 80-byte header of an outgoing data record carrying `piece_length` payload bytes to
// `header` (kRecordHeaderSize bytes).
void WriteDataRecordHeader(char* header, DataRecordKind kind, const ConversationId& conversation,
                           uint32_t piece_length);

// ---- Registration answer -------------------------------------------------------------------

// The classification of the payload after the 80-byte header of the gateway's answer to a
// registration.
struct RegistrationAnswer {
  enum class Kind { kAllZero, kRefused, kOther };
  Kind kind = Kind::kAllZero;
  // kRefused: the gateway's reason, UTF-8, trimmed; may be empty. At most the first
  // kMaxGatewayTextBytes bytes of a longer one.
  std::string refusal_text;
  // kOther: the whole payload, a view into the classified bytes.
  std::string_view payload;
};

// The most bytes of a gateway's text (a refusal reason, an unrecognised answer) that are decoded
// for an error text: an answer may be 256 MiB long, and the error record that shows such a text
// keeps 511 UTF-16 units of it, which these bytes always cover (no character takes more than
// four bytes or gives less than one unit).
inline constexpr size_t kMaxGatewayTextBytes = 2048;

// Finds the marker "*ERR*"; the refusal text is the first zero-separated field of at least
// 2 bytes after it (its start, see kMaxGatewayTextBytes). Without a marker, a payload with a
// non-zero byte is kOther, an empty or all-zero one kAllZero. Never fails.
RegistrationAnswer ParseGatewayRefusal(std::string_view payload);

// ---- Texts ---------------------------------------------------------------------------------

// Rows of 16 bytes around `focus`: offset, hex bytes (the focus byte marked with '>'), and the
// printable ASCII form. "(empty payload)" for no bytes. Lines are joined by '\n'.
std::string HexDump(std::string_view bytes, size_t focus, size_t radius);

// The whole text when it is at most `max_bytes` long, else its longest prefix of at most
// `max_bytes` bytes that does not split a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t max_bytes);

// The gateway port of a gateway service: "sapgw" followed by an instance number gives 3300 plus
// that number (kept to 16 bits); a port number gives itself; anything else gives 3300. Numbers
// are unsigned 16-bit decimals with an optional leading '+', digits only.
uint16_t GatewayPort(std::string_view gateway_service);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_WIRE_GATEWAY_RECORD_H_
