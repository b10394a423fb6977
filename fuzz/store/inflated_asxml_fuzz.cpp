// The document source of the asXML ingest (a compressed payload inflated ahead on a thread of
// its own, InflatedDocument) under the streamed asXML reader, with documents of up to 1.25 MiB and
// varied block and read sizes. The input is a small program that builds the document:
//   byte 0: block size of the read-ahead, byte 1: read size of the reader, byte 2: flags
//   (bit 0: the compressed stream is cut short, bit 1: gzip instead of a KAVZ frame, bits 2-3:
//   how much of a run is joined as it arrives); then literal segments, each ended by the byte
//   0xF0 and a two-byte count of its copies.
// A whole payload must give exactly what the whole-document reader gives; a payload cut short
// must give a prefix of those rows and then an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/store/compress.h"
#include "store/asxml_reader.h"
#include "store/ingest_payload.h"

namespace {

constexpr std::size_t kMaxDocumentBytes = 5u << 18;  // 1.25 MiB
constexpr unsigned char kRepeat = 0xF0;
constexpr std::size_t kBlockBytes[] = {509, 4096, 65536, 262144, 1u << 20};
constexpr std::size_t kReadBytes[] = {1u << 20, 4093, 64, 100000};
constexpr uint64_t kJoinBytes[] = {16u << 20, 0, 1000, 70000};

std::string Expand(std::string_view program) {
  std::string document;
  document.reserve(kMaxDocumentBytes + program.size());
  std::string segment;
  for (std::size_t i = 0; i < program.size() && document.size() < kMaxDocumentBytes; ++i) {
    if (static_cast<unsigned char>(program[i]) != kRepeat) {
      segment += program[i];
      continue;
    }
    std::size_t copies = 1;
    if (i + 2 < program.size()) {
      copies = static_cast<unsigned char>(program[i + 1]) |
               static_cast<std::size_t>(static_cast<unsigned char>(program[i + 2])) << 8;
      i += 2;
    }
    while (copies-- > 0 && !segment.empty() && document.size() < kMaxDocumentBytes) {
      document += segment;
    }
    segment.clear();
  }
  document += segment;
  if (document.size() > kMaxDocumentBytes) document.resize(kMaxDocumentBytes);
  return document;
}

// A digest of bytes (FNV-1a), so that rows are compared without being copied.
void Digest(uint64_t& digest, const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    digest = (digest ^ static_cast<unsigned char>(data[i])) * 0x100000001B3ULL;
  }
}

struct Outcome {
  std::vector<uint64_t> rows;  // digests, the header's first
  std::string error;
};

template <typename Input>
Outcome Parse(Input& input, const kavo_nox::SxmlReadOptions& options) {
  Outcome outcome;
  try {
    kavo_nox::ParseSxml(
        input,
        [&](const std::vector<std::string>& names) {
          uint64_t digest = 0xCBF29CE484222325ULL;
          for (const std::string& name : names) Digest(digest, name.data(), name.size() + 1);
          outcome.rows.push_back(digest);
        },
        [&](const std::vector<kavo_nox::ByteView>& values, const std::vector<uint32_t>& ids) {
          uint64_t digest = 0xCBF29CE484222325ULL;
          for (std::size_t i = 0; i < values.size(); ++i) {
            const uint64_t size = values[i].is_null() ? ~0ULL : values[i].size;
            Digest(digest, reinterpret_cast<const char*>(&size), sizeof size);
            Digest(digest, values[i].view().data(), values[i].size);
            Digest(digest, reinterpret_cast<const char*>(&ids[i]), sizeof ids[i]);
          }
          outcome.rows.push_back(digest);
        },
        options);
  } catch (const std::runtime_error& e) {
    outcome.error = e.what();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::size_t block_bytes = kBlockBytes[data[0] % std::size(kBlockBytes)];
  kavo_nox::SxmlReadOptions options;
  options.read_bytes = kReadBytes[data[1] % std::size(kReadBytes)];
  options.join_as_read_bytes = kJoinBytes[data[2] >> 2 & 3];
  const bool cut = data[2] & 1;
  const std::string document = Expand({reinterpret_cast<const char*>(data) + 3, size - 3});
  std::string payload = kavo_fuzz::Compress(document, data[2] & 2);
  if (cut) payload.resize(payload.size() - std::min<std::size_t>(payload.size() - 4, 9));

  const Outcome whole = Parse(document, options);
  Outcome streamed;
  try {
    kavo_nox::InflatedDocument source(payload, block_bytes);
    streamed = Parse(source, options);
  } catch (const std::runtime_error& e) {
    streamed.error = e.what();
  }
  if (!cut) {
    if (streamed.rows != whole.rows || streamed.error != whole.error) __builtin_trap();
    return 0;
  }
  if (streamed.error.empty() || streamed.rows.size() > whole.rows.size() ||
      !std::equal(streamed.rows.begin(), streamed.rows.end(), whole.rows.begin())) {
    __builtin_trap();
  }
  return 0;
}
