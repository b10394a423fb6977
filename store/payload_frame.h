// The three forms of an ingest payload: a "KAVZ" frame (the magic, then one raw deflate
// stream), a gzip member (starts with 1F 8B), or the plain document. DecodePayload turns every
// form into the plain document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavo_nox {

// Limit of the decoded document that the ingest passes: 8 GiB.
inline constexpr uint64_t kPayloadLimitBytes = 8ULL << 30;

// payload is longer than 3 bytes and starts with "KAVZ".
bool HasKavzMagic(std::string_view payload);

// HasKavzMagic, or payload is longer than 1 byte and starts with 1F 8B.
bool IsCompressedPayload(std::string_view payload);

// The plain document: a copy of a plain payload, else the inflated stream (raw deflate after
// "KAVZ", or the gzip member with its trailer checked). Throws std::runtime_error
// "payload inflate failed: " followed by "could not initialise zlib", zlib's message (or
// "corrupt or truncated stream"), "inflated size exceeds the limit" (output above limit bytes),
// "truncated stream", "trailing data after the compressed stream", or "no progress in the
// compressed stream". No partial output is returned.
std::string DecodePayload(std::string_view payload, uint64_t limit);

}  // namespace kavo_nox
