// Feeds arbitrary bytes to the payload decoder, as a KAVZ frame, as gzip and as given; a
// compressed payload read in small pieces must give what the whole decode gives.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "store/payload_frame.h"

namespace {

// Small enough that a decompression bomb ends quickly at the limit.
constexpr uint64_t kFuzzLimit = 1 << 22;
constexpr std::size_t kPieceBytes = 4093;

// The document, or the error text.
std::string DecodeWhole(const std::string& payload) {
  try {
    return kavo_nox::DecodePayload(payload, kFuzzLimit);
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

std::string DecodeInPieces(const std::string& payload) {
  try {
    kavo_nox::PayloadInflater inflater(payload, kFuzzLimit);
    std::string document;
    char piece[kPieceBytes];
    while (const std::size_t count = inflater.Read(piece, sizeof piece)) {
      document.append(piece, count);
    }
    return document;
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

void Decode(const std::string& payload) {
  const std::string whole = DecodeWhole(payload);
  if (whole.size() > kFuzzLimit && whole.rfind("error: ", 0) != 0) __builtin_trap();
  if (!kavo_nox::IsCompressedPayload(payload)) {
    if (whole != payload) __builtin_trap();
    return;
  }
  if (DecodeInPieces(payload) != whole) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Decode(bytes);
  Decode("KAVZ" + bytes);
  Decode("\x1F\x8B" + bytes);
  return 0;
}
