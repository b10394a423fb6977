// The reception of calls on a registration from a script of gateway records: announcements,
// first and continuation records, keep-alives and records of any other function, with their
// conversation ids, declared lengths and last flags chosen by the input, and payloads grown from
// a few input bytes to half a megabyte, against a limit on a call's size that the input picks
// too.
//
// Input: one byte choosing the call limit, then records, each
//   kind (1 byte): 0 announcement, 1 first data record, 2 continuation, 3 NI_PING, 4 a frame
//     shorter than a record header, any other value a record of that function byte;
//   flags (1 byte): bit 0 last, bit 1 another conversation, bit 2 a declared length off by the
//     next byte (signed);
//   [declared offset (1 byte) when bit 2 is set];
//   size (3 bytes, big-endian): the payload's length;
//   sample length (1 byte), then the sample: the payload is the sample repeated to `size`.
// The frames are put into the connection's receive buffer whole; its socket's peer has closed,
// so reading past them ends with "connection closed". Calls are received until an error.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"
#include "kavo-proto/serve_requests.h"

namespace {

using namespace kavo_proto;

constexpr uint64_t kCallLimits[] = {16, 1000, 28000, 100000, 300000, uint64_t{1} << 20};
// Enough to grow every buffer on the way past its first sizes, few enough for many runs a
// second.
constexpr size_t kMaxScriptBytes = size_t{512} << 10;
constexpr char kConversation[] = "10000001";
constexpr char kOtherConversation[] = "99999999";

void Check(bool condition) {
  if (!condition) std::abort();
}

class Script {
 public:
  explicit Script(std::string_view input) : input_(input) {}

  bool Take(size_t count, std::string_view& out) {
    if (input_.size() < count) return false;
    out = input_.substr(0, count);
    input_.remove_prefix(count);
    return true;
  }
  bool TakeByte(uint8_t& out) {
    std::string_view byte;
    if (!Take(1, byte)) return false;
    out = static_cast<uint8_t>(byte[0]);
    return true;
  }

 private:
  std::string_view input_;
};

// Appends one frame: an 80-byte record header (unless `header` is false) and the payload, the
// sample repeated to `size` bytes.
void AppendFrame(std::string& frames, bool header, uint8_t function, bool other, bool last,
                 uint32_t declared, std::string_view sample, size_t size) {
  if (sample.empty()) size = 0;
  PutNiLength(frames, static_cast<uint32_t>((header ? kRecordHeaderSize : 0) + size));
  if (header) {
    const size_t at = frames.size();
    frames.append(kRecordHeaderSize, '\0');
    frames[at + 1] = static_cast<char>(function);
    frames.replace(at + 40, 8, other ? kOtherConversation : kConversation);
    const char length[] = {static_cast<char>(declared >> 24), static_cast<char>(declared >> 16),
                           static_cast<char>(declared >> 8), static_cast<char>(declared)};
    frames.replace(at + 56, 4, length, 4);
    frames[at + 63] = last ? '\x01' : '\0';
  }
  const size_t start = frames.size();
  frames.append(sample.substr(0, size));
  while (frames.size() - start < size) {  // doubling: few appends for any size
    const size_t have = frames.size() - start;
    frames.append(frames, start, std::min(have, size - have));
  }
}

// The frames of the script, length-prefixed, into `frames` (emptied first; kept from run to run,
// so that its memory is not mapped anew every time).
void Frames(Script& script, std::string& frames) {
  frames.clear();
  frames.reserve(kMaxScriptBytes + 4096);
  for (;;) {
    uint8_t kind = 0, flags = 0, offset = 0, sample_length = 0;
    std::string_view size_bytes, sample;
    if (!script.TakeByte(kind) || !script.TakeByte(flags)) break;
    if ((flags & 4) != 0 && !script.TakeByte(offset)) break;
    if (!script.Take(3, size_bytes) || !script.TakeByte(sample_length) ||
        !script.Take(sample_length, sample)) {
      break;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(size_bytes.data());
    size_t size = (size_t{s[0]} << 16) | (size_t{s[1]} << 8) | s[2];
    if (frames.size() + size > kMaxScriptBytes) break;
    if (sample.empty()) size = 0;
    const uint32_t declared =
        static_cast<uint32_t>(size) + static_cast<uint32_t>(static_cast<int8_t>(offset));
    const bool last = (flags & 1) != 0;
    const bool other = (flags & 2) != 0;
    switch (kind) {
      case 0:
        AppendFrame(frames, true, kFunctionCallAnnouncement, other, false, 0, "", 0);
        break;
      case 1:
        AppendFrame(frames, true, kFunctionFirstData, other, last, declared, sample, size);
        break;
      case 2:
        AppendFrame(frames, true, kFunctionContinuation, other, last, declared, sample, size);
        break;
      case 3:
        AppendFrame(frames, false, 0, false, false, 0, std::string_view("NI_PING\0", 8), 8);
        break;
      case 4:
        AppendFrame(frames, false, 0, false, false, 0, sample,
                    std::min<size_t>(size, flags % kRecordHeaderSize));
        break;
      default:
        AppendFrame(frames, true, kind, other, last, declared, sample, size);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(std::string_view(reinterpret_cast<const char*>(data), size));
  uint8_t choice = 0;
  if (!script.TakeByte(choice)) return 0;
  const uint64_t limit = kCallLimits[choice % std::size(kCallLimits)];
  static std::string frames;
  Frames(script, frames);

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  ::close(ends[1]);  // the gateway has sent everything and closed
  NiConnection connection;
  connection.socket = kavo_nox::platform::TcpSocket(ends[0]);
  connection.max_call_bytes = limit;
  connection.received.Append(frames);

  for (;;) {
    ProtoResult<InboundCall> received = ReceiveInboundCall(connection);
    if (auto* error = std::get_if<ProtoError>(&received)) {
      Check(!error->Message().empty());
      if (error->kind == ProtoError::Kind::kCallTooLarge) {
        Check(error->call_limit == limit && error->call_bytes > limit);
      }
      Check(!IsIdleTimeout(*error));  // nothing here waits
      break;
    }
    const InboundCall& call = std::get<InboundCall>(received);
    uint64_t value_bytes = 0;
    for (const InboundImport& import : call.imports) value_bytes += import.value.size();
    Check(value_bytes <= limit);
    const std::string_view id(connection.conversation_id.data(), kConversationIdSize);
    Check(id == kConversation || id == kOtherConversation);
  }
  return 0;
}
