// The gateway's answer to a registration, classified as the registration does it: acceptance,
// refusal (its reason made printable) or neither (its start shown, printable, with a hex dump),
// for answers grown from a few input bytes to 64 KiB, far beyond what an error text shows of them.
//
// Input: one byte k, then the answer frame's first bytes; the frame is those bytes repeated to
// k * 256 bytes (k = 0: the bytes as they are).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "kavo-proto/registration.h"

namespace {

using namespace kavo_proto;

constexpr size_t kGrowthStep = 256;
// The sanitiser is checked on this much of the frame; the classification sees all of it.
constexpr size_t kSanitizedBytes = 4 * 1024;
// What an error text adds around the part of the answer it shows: its wording, the program ID,
// the answer's length and a hex dump of five rows.
constexpr size_t kTextAroundAnswer = 1024;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HasControlCharacter(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    size_t length = 0;
    const char32_t c = NextUtf8Character(utf8.substr(i), &length);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view start(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string frame(start);
  const size_t grown = data[0] * kGrowthStep;
  while (frame.size() < grown && !frame.empty()) {  // doubling: few appends for any size
    frame.append(frame, 0, std::min(frame.size(), grown - frame.size()));
  }

  const std::string sanitized =
      SanitizeGatewayText(DecodeUtf8Lossy(std::string_view(frame).substr(0, kSanitizedBytes)));
  Check(!HasControlCharacter(sanitized));

  ProtoStatus answer = ClassifyGatewayAnswer("KAVO_FUZZ", frame);
  if (!answer) return 0;
  const std::string message = answer->Message();
  Check(message.size() <= 4 * kMaxGatewayTextBytes + kTextAroundAnswer);
  if (answer->kind == ProtoError::Kind::kGatewayRefused) {
    Check(!HasControlCharacter(answer->gateway_text));
    Check(answer->gateway_text.size() <= 4 * kMaxGatewayTextBytes);
  } else {
    Check(answer->kind == ProtoError::Kind::kUnexpectedRecord);
    // The shown start of the answer ends where the hex dump begins.
    const std::string_view shown = std::string_view(message).substr(0, message.find(" / "));
    Check(!HasControlCharacter(shown));
  }
  return 0;
}
