// Feeds arbitrary bytes to the payload decoder, as a KAVZ frame, as gzip and as given.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "store/payload_frame.h"

namespace {

// Small enough that a decompression bomb ends quickly at the limit.
constexpr uint64_t kFuzzLimit = 1 << 22;

void Decode(const std::string& payload) {
  try {
    const std::string document = kavo_nox::DecodePayload(payload, kFuzzLimit);
    if (document.size() > kFuzzLimit) __builtin_trap();
    if (!kavo_nox::IsCompressedPayload(payload) && document != payload) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Decode(bytes);
  Decode("KAVZ" + bytes);
  Decode("\x1F\x8B" + bytes);
  return 0;
}
