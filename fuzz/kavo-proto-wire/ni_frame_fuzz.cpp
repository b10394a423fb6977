// Feeds arbitrary bytes through the NI receive buffer in pieces of varying size and classifies
// every frame it hands out as a gateway record and as a registration answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"

namespace {

// A small limit, so that the too-long path is reached without giant inputs.
constexpr uint64_t kFuzzPayloadLimit = 1 << 16;
constexpr size_t kMaxFocus = 4096;

void Classify(std::string_view frame) {
  using namespace kavo_proto;
  volatile uint8_t function = RecordFunction(frame);
  (void)function;
  if (frame.size() >= kRecordHeaderSize) {
    volatile bool last = IsLastDataRecord(frame);
    volatile uint32_t declared = IncomingDataLength(frame);
    ConversationId id = RecordConversationId(frame);
    (void)last;
    (void)declared;
    (void)id;
  }
  std::string_view payload =
      frame.size() > kRecordHeaderSize ? frame.substr(kRecordHeaderSize) : "";
  RegistrationAnswer answer = ParseGatewayRefusal(payload);
  if (answer.kind == RegistrationAnswer::Kind::kOther && answer.payload != payload)
    __builtin_trap();
  const size_t radius = payload.size() < 64 ? payload.size() : 64;
  (void)HexDump(payload, 0, radius);
  (void)HexDump(frame, frame.size() % kMaxFocus, radius);
  (void)IsNiPing(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 97;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  kavo_proto::NiReceiveBuffer buffer(kFuzzPayloadLimit);
  uint64_t handed_out = 0;
  for (size_t at = 0; at < input.size(); at += step) {
    buffer.Append(input.substr(at, step));
    for (;;) {
      kavo_proto::NiTakeResult taken = kavo_proto::TakeNiFrame(buffer);
      if (taken.kind == kavo_proto::NiTakeResult::Kind::kTooLong) return 0;
      if (taken.kind == kavo_proto::NiTakeResult::Kind::kNeedMore) break;
      handed_out += kavo_proto::kNiLengthPrefixSize + taken.payload.size();
      Classify(taken.payload);
    }
  }
  // Every byte is either handed out in a frame or still waiting in the buffer.
  if (handed_out + (buffer.filled() - buffer.consumed()) != input.size()) __builtin_trap();
  return 0;
}
