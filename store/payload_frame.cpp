#include "store/payload_frame.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace kavo_nox {
namespace {

constexpr std::string_view kKavzMagic = "KAVZ";
constexpr unsigned char kGzipMagic0 = 0x1F;
constexpr unsigned char kGzipMagic1 = 0x8B;
constexpr int kRawDeflateWindowBits = -15;
constexpr int kGzipWindowBits = 31;
constexpr uint64_t kEstimateFactor = 8;
constexpr uint64_t kMaxReserveBytes = 256ULL << 20;
constexpr std::size_t kWorkBufferBytes = 1 << 20;
constexpr uint64_t kMaxPieceBytes = std::numeric_limits<uInt>::max();

[[noreturn]] void Fail(const std::string& reason) {
  throw std::runtime_error("payload inflate failed: " + reason);
}

// Ends the inflate state on every way out of the decode.
class InflateGuard {
 public:
  explicit InflateGuard(z_stream& stream) : stream_(stream) {}
  ~InflateGuard() { inflateEnd(&stream_); }
  InflateGuard(const InflateGuard&) = delete;
  InflateGuard& operator=(const InflateGuard&) = delete;

 private:
  z_stream& stream_;
};

}  // namespace

bool HasKavzMagic(std::string_view payload) {
  return payload.size() > 3 && payload.substr(0, kKavzMagic.size()) == kKavzMagic;
}

bool IsCompressedPayload(std::string_view payload) {
  return HasKavzMagic(payload) ||
         (payload.size() > 1 && static_cast<unsigned char>(payload[0]) == kGzipMagic0 &&
          static_cast<unsigned char>(payload[1]) == kGzipMagic1);
}

std::string DecodePayload(std::string_view payload, uint64_t limit) {
  if (!IsCompressedPayload(payload)) return std::string(payload);
  const bool kavz = HasKavzMagic(payload);

  z_stream stream{};
  if (inflateInit2(&stream, kavz ? kRawDeflateWindowBits : kGzipWindowBits) != Z_OK) {
    Fail("could not initialise zlib");
  }
  InflateGuard guard(stream);

  std::string_view input = payload.substr(kavz ? kKavzMagic.size() : 0);
  std::string output;
  output.reserve(static_cast<std::size_t>(
      std::min({kEstimateFactor * input.size(), limit, kMaxReserveBytes})));
  auto work = std::make_unique<unsigned char[]>(kWorkBufferBytes);

  std::size_t fed = 0;  // bytes of input handed to zlib so far
  auto feed = [&] {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<uint64_t>(input.size() - fed, kMaxPieceBytes));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + fed));
    stream.avail_in = static_cast<uInt>(piece);
    fed += piece;
  };

  for (;;) {
    if (stream.avail_in == 0 && fed < input.size()) feed();
    stream.next_out = work.get();
    stream.avail_out = static_cast<uInt>(kWorkBufferBytes);
    const uInt avail_in_before = stream.avail_in;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      Fail(stream.msg != nullptr ? stream.msg : "corrupt or truncated stream");
    }
    const std::size_t produced = kWorkBufferBytes - stream.avail_out;
    if (produced > limit - output.size()) Fail("inflated size exceeds the limit");
    output.append(reinterpret_cast<const char*>(work.get()), produced);

    if (rc == Z_STREAM_END) {
      if (stream.avail_in != 0 || fed < input.size()) {
        Fail("trailing data after the compressed stream");
      }
      return output;
    }
    if (produced == 0 && stream.avail_in == avail_in_before) {
      // zlib moved neither input nor output: more input is the only way on.
      if (stream.avail_in == 0 && fed < input.size()) continue;
      if (stream.avail_in == 0) Fail("truncated stream");
      Fail("no progress in the compressed stream");
    }
  }
}

}  // namespace kavo_nox
