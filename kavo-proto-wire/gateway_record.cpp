/*
 * Builds the fixed-layout records the engine sends to the gateway, reads a few fixed positions of
 * incoming ones, and provides text helpers used around them. Every outgoing 80-byte record goes
 * through WriteOutgoingRecord, which zeroes the buffer and then writes start bytes, a marker, the
 * conversation id, a big-endian word and a trailer; the builders differ only in these arguments.
 * The two registration records lay out text fields with WriteZeroTerminated and WriteBlankPadded.
 * Both of these cut at UTF-8 character boundaries through CutUtf8. RecordFunction and
 * IsLastDataRecord check the frame length themselves; the other readers leave that to the caller.
 */
#include "kavo-proto-wire/gateway_record.h"

#include <algorithm>
#include <cstring>

#include "kavo-proto-wire/rfc_pro.h"

namespace kavo_proto {
namespace {

constexpr std::string_view kRefusalMarker = "*ERR*";
constexpr std::string_view kControlConversation = "H0000001";
constexpr std::string_view kRegistrationVersion = "1100";
constexpr size_t kMinRefusalFieldSize = 2;
// A service name that holds no usable number gives this port, and an instance number is added to
// it.
constexpr uint16_t kDefaultGatewayPort = 3300;
constexpr std::string_view kInstancePrefix = "sapgw";

// Positions within the 80-byte record header.
constexpr size_t kFunctionOffset = 1;
constexpr size_t kMarkerOffset = 30;
constexpr size_t kConversationOffset = 40;
constexpr size_t kOutgoingLengthOffset = 48;
constexpr size_t kIncomingLengthOffset = 56;
constexpr size_t kLastRecordOffset = 60;
constexpr size_t kTrailerOffset = 76;

constexpr char kBlank = ' ';
// Control and close records carry this value in the u32 at bytes 48..51, where data records carry
// the piece length; 0x50 equals the 80-byte header size.
constexpr uint32_t kControlRecordLength = 0x50;

// Trailers (bytes 76..79).
constexpr char kTrailerReply[] = {'\xFF', '\xFF', '\x00', '\x09'};
constexpr char kTrailerFailure[] = {'\xFF', '\xFF', '\x00', '\x05'};
constexpr char kTrailerClose[] = {'\xFF', '\xFF', '\x00', '\x04'};
constexpr char kTrailerControl[] = {'\xFF', '\xFF', '\xFF', '\xFF'};

// Reads exactly four bytes at `offset` without any bounds check, so the caller must make sure they
// exist.
uint32_t ReadU32BigEndian(std::string_view bytes, size_t offset) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void WriteU32BigEndian(char* out, uint32_t value) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

// Writes a whole outgoing 80-byte record: 06, function, 07 00 FF FF at bytes 0..5, the marker
// at byte 30, the 8-byte conversation id at 40..47, `word48` big-endian at 48..51 and the
// trailer at 76..79; every other byte zero.
void WriteOutgoingRecord(char* record, uint8_t function, char marker, const char* conversation,
                         uint32_t word48, const char* trailer) {
  // Zeroing first is what leaves every byte not written below at zero. `conversation` must point
  // at 8 bytes and `trailer` at 4.
  std::memset(record, 0, kRecordHeaderSize);
  const char start[] = {'\x06', static_cast<char>(function), '\x07', '\x00', '\xFF', '\xFF'};
  std::memcpy(record, start, sizeof start);
  record[kMarkerOffset] = marker;
  std::memcpy(record + kConversationOffset, conversation, kConversationIdSize);
  WriteU32BigEndian(record + kOutgoingLengthOffset, word48);
  std::memcpy(record + kTrailerOffset, trailer, 4);
}

// Writes `text` cut to `width` bytes and pads the field with blanks.
void WriteBlankPadded(char* field, size_t width, std::string_view text) {
  // Only whole UTF-8 characters are kept, so a cut field can end in extra blanks. For example, a
  // 9-byte name with a 2-byte character at bytes 7..8 keeps 7 bytes followed by one blank.
  std::string_view cut = CutUtf8(text, width);
  std::memset(field, kBlank, width);
  std::memcpy(field, cut.data(), cut.size());
}

// Writes `text` cut to `width - 1` bytes, one zero byte, then blanks to the end of the field.
void WriteZeroTerminated(char* field, size_t width, std::string_view text) {
  // Cutting to width - 1 leaves room for the zero byte even when the text would fill the field;
  // width must be at least 1.
  std::string_view cut = CutUtf8(text, width - 1);
  std::memset(field, kBlank, width);
  std::memcpy(field, cut.data(), cut.size());
  field[cut.size()] = '\0';
}

// Parses an unsigned 16-bit decimal: an optional '+', then at least one digit and nothing else.
std::optional<uint16_t> ParseU16(std::string_view text) {
  // The value is checked after every digit, so a long run of digits stops before uint32_t could
  // overflow: "65536" fails at its last digit. A lone "+" fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

void AppendHexByte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0xF]);
}

}  // namespace

uint8_t RecordFunction(std::string_view frame) {
  // An empty or 1-byte frame gives 0x00, which matches none of the declared function codes.
  return frame.size() < 2 ? 0 : static_cast<uint8_t>(frame[kFunctionOffset]);
}

ConversationId RecordConversationId(std::string_view frame) {
  ConversationId id;
  std::memcpy(id.data(), frame.data() + kConversationOffset, kConversationIdSize);
  return id;
}

uint32_t IncomingDataLength(std::string_view frame) {
  return ReadU32BigEndian(frame, kIncomingLengthOffset);
}

bool IsLastDataRecord(std::string_view frame) {
  // The size test comes first, so ReadU32BigEndian is reached only when bytes 60..63 exist; a
  // shorter frame counts as last.
  return frame.size() < kLastRecordOffset + 4 || ReadU32BigEndian(frame, kLastRecordOffset) != 0;
}

std::string BuildRegistrationHeader(std::string_view program_id, std::string_view local_host,
                                    std::optional<std::array<uint8_t, 4>> local_ipv4) {
  // The record starts as zeros, so bytes 6..9, 24..28 and 58..63 stay zero, and so do 2..5 when
  // there is no IPv4 address.
  std::string record(kRegistrationHeaderSize, '\0');
  char* r = record.data();
  r[0] = '\x02';
  r[1] = '\x0B';
  if (local_ipv4) std::memcpy(r + 2, local_ipv4->data(), 4);
  // The program id is written twice: zero-terminated in bytes 10..19 (at most 9 bytes of text) and
  // blank-padded in 38..45 (at most 8).
  WriteZeroTerminated(r + 10, 10, program_id);
  std::memcpy(r + 20, kRegistrationVersion.data(), kRegistrationVersion.size());
  r[29] = '\x06';
  WriteBlankPadded(r + 30, 8, local_host);
  WriteBlankPadded(r + 38, 8, program_id);
  std::memset(r + 46, kBlank, 8);
  const char tail[] = {'\x06', '\xCB', '\xFF', '\xFF'};
  std::memcpy(r + 54, tail, sizeof tail);
  return record;
}

std::string BuildRegistrationBlock(std::string_view program_id, std::string_view local_host) {
  // The block is prefilled with blanks, so bytes 256..511 stay blank. The host takes 0..127 and
  // the program id 128..255, each holding at most 127 bytes of text plus a zero byte.
  std::string block(kRegistrationBlockSize, kBlank);
  WriteZeroTerminated(block.data(), 128, local_host);
  WriteZeroTerminated(block.data() + 128, 128, program_id);
  return block;
}

std::string BuildControlRecord(uint8_t function) {
  std::string record(kRecordHeaderSize, '\0');
  // Control records use the fixed id kControlConversation instead of a call's id; its 8 characters
  // fill the id field exactly.
  WriteOutgoingRecord(record.data(), function, '\x01', kControlConversation.data(),
                      kControlRecordLength, kTrailerControl);
  return record;
}

std::string BuildCloseRecord(const ConversationId& conversation) {
  std::string record(kRecordHeaderSize, '\0');
  WriteOutgoingRecord(record.data(), kFunctionClose, '\x01', conversation.data(),
                      kControlRecordLength, kTrailerClose);
  return record;
}

std::string BuildEndOfConversationRecord(const ConversationId& conversation) {
  std::string record(kRecordHeaderSize, '\0');
  // Unlike close and control records, this one has a zero marker and a zero word at bytes 48..51,
  // and it carries the reply trailer.
  WriteOutgoingRecord(record.data(), kFunctionEndOfConversation, '\0', conversation.data(), 0,
                      kTrailerReply);
  return record;
}

void WriteDataRecordHeader(char* header, DataRecordKind kind, const ConversationId& conversation,
                           uint32_t piece_length) {
  // Only the trailer tells a reply from a failure; `piece_length` goes into bytes 48..51.
  WriteOutgoingRecord(header, kFunctionDataOut, '\0', conversation.data(), piece_length,
                      kind == DataRecordKind::kReply ? kTrailerReply : kTrailerFailure);
}

RegistrationAnswer ParseGatewayRefusal(std::string_view payload) {
  RegistrationAnswer answer;
  // The marker may appear anywhere in the payload. The first occurrence is used and everything
  // before it is ignored.
  const size_t marker = payload.find(kRefusalMarker);
  if (marker != std::string_view::npos) {
    answer.kind = RegistrationAnswer::Kind::kRefused;
    std::string_view rest = payload.substr(marker + kRefusalMarker.size());
    // Fields shorter than 2 bytes are skipped. For example, after "*ERR*\0\0x\0reason" the loop
    // passes two empty fields and "x", then takes "reason". If no field qualifies, refusal_text
    // stays empty.
    for (;;) {
      const size_t zero = rest.find('\0');
      std::string_view field = rest.substr(0, zero);
      if (field.size() >= kMinRefusalFieldSize) {
        // A field holds no zero byte, so no U+0000 can trail the trimmed text.
        answer.refusal_text = ParseInboundTextStart(field, kMaxGatewayTextBytes);
        break;
      }
      if (zero == std::string_view::npos) break;
      rest.remove_prefix(zero + 1);
    }
    return answer;
  }
  // An empty payload counts as all-zero, since all_of holds on no elements, so it stays kAllZero.
  const bool all_zero = std::all_of(payload.begin(), payload.end(), [](char c) { return c == 0; });
  if (!all_zero) {
    answer.kind = RegistrationAnswer::Kind::kOther;
    // This is a view of the caller's bytes, so it stays valid only while those bytes do.
    answer.payload = payload;
  }
  return answer;
}

std::string HexDump(std::string_view bytes, size_t focus, size_t radius) {
  if (bytes.empty()) return "(empty payload)";
  constexpr size_t kRow = 16;
  // The first row is aligned down to a multiple of 16. For focus 37 and radius 10, first is 16 and
  // last is 47 (or the final byte, if that comes sooner), so the rows at 16 and 32 are shown.
  const size_t first = focus < radius ? 0 : ((focus - radius) & ~(kRow - 1));
  const size_t last = std::min(bytes.size() - 1, focus + radius);
  std::string out;
  for (size_t row = first; row <= last; row += kRow) {
    if (row != first) out.push_back('\n');
    // The row offset is printed as 8 lowercase hex digits taken from its low 32 bits.
    for (int shift = 24; shift >= 0; shift -= 8) {
      AppendHexByte(out, static_cast<unsigned char>(row >> shift));
    }
    out += "  ";
    for (size_t column = 0; column < kRow; ++column) {
      const size_t at = row + column;
      if (at < bytes.size()) {
        out.push_back(at == focus ? '>' : ' ');
        AppendHexByte(out, static_cast<unsigned char>(bytes[at]));
      } else {
        // Past the end of the bytes, three blanks per missing byte keep the ASCII column aligned
        // on the last row.
        out += "   ";
      }
      // An extra blank after the eighth column splits each row into two groups of eight bytes.
      if (column == 7) out.push_back(' ');
    }
    out += "  |";
    for (size_t at = row; at < std::min(row + kRow, bytes.size()); ++at) {
      const auto c = static_cast<unsigned char>(bytes[at]);
      out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
    }
    out.push_back('|');
  }
  return out;
}

std::string_view CutUtf8(std::string_view text, size_t max_bytes) {
  // Because the text is longer than max_bytes here, text[max_bytes] exists. An ASCII or lead byte
  // at that position means the cut already falls on a character boundary.
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

uint16_t GatewayPort(std::string_view gateway_service) {
  if (gateway_service.starts_with(kInstancePrefix)) {
    std::optional<uint16_t> instance = ParseU16(gateway_service.substr(kInstancePrefix.size()));
    // The sum is cast to 16 bits, so a large instance wraps: "sapgw65535" gives 3299. "sapgw"
    // alone or "sapgwx" gives 3300.
    return instance ? static_cast<uint16_t>(kDefaultGatewayPort + *instance) : kDefaultGatewayPort;
  }
  // Any other name is read as a port number: "3301" gives 3301 and "+80" gives 80.
  return ParseU16(gateway_service).value_or(kDefaultGatewayPort);
}

}  // namespace kavo_proto
