// The caller's side of an RFC call in the whole-server benchmarks: the NI frames an ABAP caller
// sends for a call (announcement, first data record, continuations) and the exports of the reply
// the server sends back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/ni_frame.h"
#include "kavo-proto-wire/rfc_pro.h"

namespace kavo_bench {

inline constexpr size_t kNameLength = 30;  // parameter and function names are CHAR30

// The 12 bytes an ABAP caller puts before the fields of a call.
inline constexpr char kCallStreamHeader[] = "\xD9\xC6\xC3\x00\x01\x00\x00\x00\x00\x00\x00\x00";
inline constexpr char kConversationId[] = "10000001";
inline constexpr char kInboundTrailer[] = "\xFF\xFF\x00\x09";
inline constexpr char kFailureTrailer[] = "\xFF\xFF\x00\x05";

// text, padded with blanks to length (never cut).
inline std::string Padded(std::string text, size_t length) {
  text.resize(std::max(text.size(), length), ' ');
  return text;
}

// One gateway record of a call as the gateway passes it on: header, then payload.
inline std::string InboundRecord(uint8_t function, std::string_view payload, bool last) {
  std::string record(kavo_proto::kRecordHeaderSize, '\0');
  record[0] = '\x06';
  record[1] = static_cast<char>(function);
  record.replace(2, 4, "\x03\x00\xFF\xFF", 4);
  record.replace(40, 8, kConversationId);
  const auto n = static_cast<uint32_t>(payload.size());
  const char length[] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
  record.replace(56, 4, length, 4);
  record[63] = last ? '\x01' : '\0';
  record.replace(76, 4, kInboundTrailer, 4);
  record.append(payload);
  return record;
}

// The NI frames of a call of function with imports (name, value bytes as the caller encodes
// them) that asks for requested_exports (all of them when empty): the announcement, the first
// data record and the continuations of kMaxPiecePayload bytes each. Empty when the field stream
// cannot be written (a value of 4 GiB or more).
inline std::string CallFrames(std::string_view function,
                              const std::vector<std::pair<std::string, std::string>>& imports,
                              const std::vector<std::string>& requested_exports) {
  kavo_proto::RfcProWriter writer;
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagFunctionName,
                             Padded(std::string(function), kNameLength));
  for (const auto& [name, value] : imports) {
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterName, Padded(name, kNameLength));
    kavo_proto::PutRfcProFieldBorrowed(writer, kavo_proto::kTagParameterValue, value);
  }
  for (const std::string& name : requested_exports) {
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagRequestedExport, Padded(name, kNameLength));
  }
  auto message = kavo_proto::FinishRfcProMessage(std::move(writer));
  if (!std::holds_alternative<std::string>(message)) return std::string();
  const std::string stream = std::string(kCallStreamHeader, kavo_proto::kRfcProHeaderSize) +
                             std::get<std::string>(message);
  std::string frames;
  kavo_proto::PutLengthPrefixed(frames,
                                InboundRecord(kavo_proto::kFunctionCallAnnouncement, "", false));
  const size_t piece = kavo_proto::kMaxPiecePayload;
  for (size_t at = 0; at < stream.size(); at += piece) {
    kavo_proto::PutLengthPrefixed(
        frames,
        InboundRecord(at == 0 ? kavo_proto::kFunctionFirstData : kavo_proto::kFunctionContinuation,
                      std::string_view(stream).substr(at, piece), at + piece >= stream.size()));
  }
  return frames;
}

// The field stream of a reply and the exports in it (names as ASCII, values raw).
struct DecodedReply {
  std::string stream;
  std::vector<std::pair<std::string, std::string>> exports;

  // The raw bytes of export name; empty optional when the reply lacks it.
  std::optional<std::string_view> Export(std::string_view name) const {
    for (const auto& [export_name, value] : exports) {
      if (export_name == name) return std::string_view(value);
    }
    return std::nullopt;
  }
};

// Decodes the length-prefixed frames of one reply; on failure (a failure record, a field stream
// that does not read) returns nothing and says why in error.
inline std::optional<DecodedReply> DecodeReply(std::string_view frames, std::string& error) {
  DecodedReply reply;
  while (frames.size() >= 4) {
    const auto* u = reinterpret_cast<const unsigned char*>(frames.data());
    const size_t length = (size_t{u[0]} << 24) | (size_t{u[1]} << 16) | (size_t{u[2]} << 8) | u[3];
    const std::string_view payload = frames.substr(4, length);
    frames.remove_prefix(std::min(frames.size(), 4 + length));
    if (kavo_proto::RecordFunction(payload) != kavo_proto::kFunctionDataOut ||
        payload.size() < kavo_proto::kRecordHeaderSize) {
      continue;
    }
    if (payload.substr(76, 4) == std::string_view(kFailureTrailer, 4)) {
      error = "the call was answered with a failure";
      return std::nullopt;
    }
    reply.stream.append(payload.substr(kavo_proto::kRecordHeaderSize));
  }
  auto reader = kavo_proto::RfcProReader::Open(reply.stream);
  if (!std::holds_alternative<kavo_proto::RfcProReader>(reader)) {
    error = "the reply's field stream does not open";
    return std::nullopt;
  }
  auto fields = kavo_proto::ReadRfcProFields(std::get<kavo_proto::RfcProReader>(reader));
  if (!std::holds_alternative<std::vector<kavo_proto::RfcProField>>(fields)) {
    error = "the reply's field stream is malformed";
    return std::nullopt;
  }
  std::optional<std::string> name;
  for (const kavo_proto::RfcProField& field : std::get<0>(fields)) {
    if (field.tag == kavo_proto::kTagParameterName) {
      name.emplace();
      for (size_t i = 0; i < field.value.size(); i += 2) name->push_back(field.value[i]);
    } else if (field.tag == kavo_proto::kTagParameterValue && name) {
      reply.exports.emplace_back(std::move(*name), std::string(field.value));
      name.reset();
    }
  }
  return reply;
}

}  // namespace kavo_bench
