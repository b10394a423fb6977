/*
 * Runs the server side of one gateway connection: ServeRequests loops over ReceiveInboundCall, the
 * handler, and then either EncodeReply or SendAbapFailure. Receiving reads an announcement, then a
 * first data record and its continuations, each checked by CheckDataRecord and appended to a
 * CallStream. The whole field stream is parsed only once the last record has arrived. Replies are
 * built whole in an RfcProWriter, headed by WriteReplyHeader and closed by FinishAndSend, which
 * hands the runs to SendDataRecords and then SendConversationEnd. The connection carries the state
 * shared across these steps: the pending frame, the conversation id and the queued send buffer.
 */
#include "kavo-proto/serve_requests.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kavo-proto-wire/abap_value.h"
#include "kavo-proto/reply_buffer.h"

namespace kavo_proto {
namespace {

constexpr std::string_view kReplyTrailerValue("\0\0\0\0\0\0\0\0", 8);

// The fixed fields of every reply header; the texts are fixed, not the peers' addresses.
constexpr uint16_t kTagHeaderVersion = 0x0101;
constexpr uint16_t kTagHeaderCodepage = 0x0103;
constexpr uint16_t kTagHeaderFlags = 0x0106;
constexpr uint16_t kTagHeaderAddress = 0x0007;
constexpr uint16_t kTagHeaderAddress6 = 0x0018;
constexpr uint16_t kTagHeaderLanguage = 0x0011;
constexpr uint16_t kTagHeaderRelease = 0x0012;
constexpr uint16_t kTagHeaderOrigin = 0x0013;
constexpr std::string_view kHeaderVersion("\x03\x01\x01\x05\x04\x01\x00\x03", 8);
constexpr std::string_view kHeaderCodepage("\x00\x00\x0E\x0B", 4);
constexpr std::string_view kHeaderFlags("\x04\x01\x00\x03\x00\x0A\x02\x00\x00\x00\x23", 11);
constexpr size_t kMaxMessageVariables = 4;

// Formats the byte as two lowercase hex digits, high nibble first: 0x3A gives 3 and 10, so
// "function 0x3a".
std::string FunctionText(uint8_t function) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("function 0x") + kDigits[function >> 4] + kDigits[function & 0xF];
}

std::string RecordSizeText(std::string_view frame) {
  return "a " + std::to_string(frame.size()) + "-byte record";
}

// Appends the trailer field, then finishes the writer into runs. An encoding error sends nothing
// at all, and a failed data-record send skips the closing records. Otherwise SendConversationEnd
// flushes whatever is still queued together with the closing records.
ProtoStatus FinishAndSend(NiConnection& connection, RfcProWriter&& writer, DataRecordKind kind) {
  PutRfcProField(writer, kTagReplyTrailer, kReplyTrailerValue);
  std::variant<RfcProRuns, RfcProError> stream = FinishRfcProRuns(std::move(writer));
  if (auto* error = std::get_if<RfcProError>(&stream)) return ProtoError::RfcPro(*error);
  if (ProtoStatus sent = SendDataRecords(connection, kind, std::get<RfcProRuns>(stream))) {
    return sent;
  }
  return SendConversationEnd(connection);
}

// An empty request list selects every export; otherwise names must match exactly, byte for byte.
bool IsRequested(const std::vector<std::string>& requested, const std::string& name) {
  return requested.empty() ||
         std::find(requested.begin(), requested.end(), name) != requested.end();
}

}  // namespace

ProtoStatus ServeRequests(NiConnection& connection, CallHandler& handler,
                          const std::atomic<bool>& running) {
  while (running.load(std::memory_order_relaxed)) {
    ProtoResult<InboundCall> received = ReceiveInboundCall(connection);
    if (auto* error = std::get_if<ProtoError>(&received)) {
      // An idle time-out drops nothing the connection still needs and loops back so the running
      // flag is checked before the next wait.
      if (IsIdleTimeout(*error)) continue;
      return std::move(*error);
    }
    const InboundCall& call = std::get<InboundCall>(received);
    CallOutcome outcome = handler.DispatchServerCall(call);
    ProtoStatus sent = outcome.If<CallOutcome::Exports>() != nullptr
                           ? EncodeReply(connection, call, *outcome.If<CallOutcome::Exports>())
                           : SendAbapFailure(connection, outcome);
    // The export strings are moved into the kept buffer only after the reply has gone out, because
    // borrowed runs point into them until SendConversationEnd sends them. This also happens when
    // sending failed, before the error is returned.
    KeepReplyBuffers(outcome);
    if (sent) return sent;
  }
  return std::nullopt;
}

namespace {

// The field stream of a call as its records arrive. Grown with realloc, which for a large
// buffer moves its pages instead of copying them: a buffer grown by copying would for a moment
// hold its old and its new bytes, twice what the call has reached.
class CallStream {
 public:
  CallStream() = default;
  CallStream(const CallStream&) = delete;
  CallStream& operator=(const CallStream&) = delete;
  ~CallStream() { std::free(bytes_); }

  std::string_view view() const { return std::string_view(bytes_, size_); }
  size_t size() const { return size_; }

  // Appends a data record's payload, unless that would pass the connection's limit on a
  // call's size.
  ProtoStatus Append(const NiConnection& connection, std::string_view payload) {
    // The new size is computed in 64 bits and checked before any growth, so a call passing
    // max_call_bytes is refused without allocating or copying the offending payload.
    const uint64_t size = uint64_t{size_} + payload.size();
    if (size > connection.max_call_bytes) {
      return ProtoError::CallTooLarge(size, connection.max_call_bytes);
    }
    if (size > capacity_) {
      // Growth at least doubles the capacity: size 900 in capacity 1000 plus 300 bytes gives
      // max(1200, 2000) = 2000, keeping appends amortised.
      const size_t capacity = std::max<size_t>(size, 2 * capacity_);
      char* grown = static_cast<char*>(std::realloc(bytes_, capacity));
      // On failure realloc leaves the old block in place, so bytes_ stays owned and the destructor
      // still frees it.
      if (grown == nullptr) throw std::bad_alloc();
      bytes_ = grown;
      capacity_ = capacity;
    }
    // Skipped for an empty payload, since its data pointer and bytes_ may both be null, which
    // memcpy does not accept even for zero bytes.
    if (!payload.empty()) std::memcpy(bytes_ + size_, payload.data(), payload.size());
    size_ = size;
    return std::nullopt;
  }

 private:
  // A malloc-family block owned by this object and freed in the destructor; null until the first
  // non-empty growth.
  char* bytes_ = nullptr;
  size_t size_ = 0;
  // Always at least size_; grows only in Append.
  size_t capacity_ = 0;
};

}  // namespace

// Reads strictly in order: announcement, then one first-data record, then continuations until a
// record is marked last. Only then is the reassembled stream opened and parsed, so a malformed
// field is reported only after the whole call has arrived.
ProtoResult<InboundCall> ReceiveInboundCall(NiConnection& connection) {
  {
    // Owns a frame taken from the connection so that announcement can view it until this block
    // ends.
    std::string pending;
    std::string_view announcement;
    if (connection.pending_frame) {
      pending = std::move(*connection.pending_frame);
      // A moved-from optional still holds a value; resetting it makes the next call read from the
      // connection instead of reusing the emptied frame.
      connection.pending_frame.reset();
      announcement = pending;
    } else {
      // Only here, between calls, may a stop end the wait.
      ProtoResult<std::string_view> frame =
          NextNiFrame(connection, kPhaseCallAnnouncement,
                      FrameWait{connection.read_timeout, true, connection.stop});
      if (auto* error = std::get_if<ProtoError>(&frame)) return std::move(*error);
      announcement = std::get<std::string_view>(frame);
    }
    // The size is checked first because RecordFunction and RecordConversationId read the header
    // bytes.
    if (announcement.size() < kRecordHeaderSize) {
      return ProtoError::UnexpectedRecord(RecordSizeText(announcement), kPhaseCallAnnouncement);
    }
    if (RecordFunction(announcement) != kFunctionCallAnnouncement) {
      return ProtoError::UnexpectedRecord(FunctionText(RecordFunction(announcement)),
                                          kPhaseCallAnnouncement);
    }
    // Stored so that CheckDataRecord refuses any data record belonging to another conversation.
    connection.conversation_id = RecordConversationId(announcement);
  }

  CallStream reassembled;
  bool last = false;
  {
    // This read and the continuation reads pass no stop signal, so only the wait for an
    // announcement can be ended early by a stop.
    ProtoResult<std::string_view> frame = NextNiFrame(connection, kPhaseRequest);
    if (auto* error = std::get_if<ProtoError>(&frame)) return std::move(*error);
    std::string_view record = std::get<std::string_view>(frame);
    if (RecordFunction(record) != kFunctionFirstData) {
      return ProtoError::UnexpectedRecord(FunctionText(RecordFunction(record)), kPhaseRequest);
    }
    ProtoResult<std::string_view> payload = CheckDataRecord(connection, record, kPhaseRequest);
    if (auto* error = std::get_if<ProtoError>(&payload)) return std::move(*error);
    if (auto error = reassembled.Append(connection, std::get<std::string_view>(payload))) {
      return std::move(*error);
    }
    // A call carried in one record is already complete here, and the loop below is skipped.
    last = IsLastDataRecord(record);
  }
  while (!last) {
    ProtoResult<std::string_view> frame = NextNiFrame(connection, kPhaseRequestContinuation);
    if (auto* error = std::get_if<ProtoError>(&frame)) return std::move(*error);
    std::string_view record = std::get<std::string_view>(frame);
    if (RecordFunction(record) != kFunctionContinuation) {
      // The byte count in the message shows how far reassembly got before an unexpected record
      // arrived.
      return ProtoError::UnexpectedRecord(
          FunctionText(RecordFunction(record)) + " where a continuation was due; " +
              std::to_string(reassembled.size()) + " bytes reassembled so far",
          kPhaseRequestContinuation);
    }
    ProtoResult<std::string_view> payload =
        CheckDataRecord(connection, record, kPhaseRequestContinuation);
    if (auto* error = std::get_if<ProtoError>(&payload)) return std::move(*error);
    if (auto error = reassembled.Append(connection, std::get<std::string_view>(payload))) {
      return std::move(*error);
    }
    last = IsLastDataRecord(record);
  }

  // The reader views reassembled, which lives until this function returns.
  std::variant<RfcProReader, RfcProError> reader = RfcProReader::Open(reassembled.view());
  if (auto* error = std::get_if<RfcProError>(&reader)) return ProtoError::RfcPro(*error);
  std::variant<std::vector<RfcProField>, RfcProError> fields =
      ReadRfcProFields(std::get<RfcProReader>(reader));
  if (auto* error = std::get_if<RfcProError>(&fields)) return ProtoError::RfcPro(*error);
  return ParseInboundCall(std::get<std::vector<RfcProField>>(fields));
}

// The checks run in a fixed order: size, conversation id, then declared length.
ProtoResult<std::string_view> CheckDataRecord(const NiConnection& connection,
                                              std::string_view frame, std::string_view phase) {
  if (frame.size() < kRecordHeaderSize) {
    return ProtoError::UnexpectedRecord(RecordSizeText(frame), phase);
  }
  const ConversationId id = RecordConversationId(frame);
  if (id != connection.conversation_id) {
    const auto& announced = connection.conversation_id;
    return ProtoError::UnexpectedRecord(
        "conversation " + DecodeUtf8Lossy(std::string_view(id.data(), id.size())) +
            ", but the announcement opened " +
            DecodeUtf8Lossy(std::string_view(announced.data(), announced.size())),
        phase);
  }
  const uint64_t declared = IncomingDataLength(frame);
  // This cannot underflow, because the size was checked against the header size above.
  const uint64_t present = frame.size() - kRecordHeaderSize;
  if (declared > present) {
    return ProtoError::UnexpectedRecord("a record declaring " + std::to_string(declared) +
                                            " payload bytes with " + std::to_string(present) +
                                            " present",
                                        phase);
  }
  // A declared length shorter than the frame is honoured: with the header plus 100 bytes, a
  // declared 60 yields the first 60 payload bytes and ignores the other 40, while a declared 120
  // is refused above.
  return frame.substr(kRecordHeaderSize, declared);
}

// Two passes: the first filters exports by name, rejects any Int outside INT4 before a writer
// exists, and sums an estimate of the bytes to be copied. The second writes the header and the
// name/value pairs in outcome order.
ProtoStatus EncodeReply(NiConnection& connection, const InboundCall& call,
                        const CallOutcome::Exports& exports) {
  std::vector<const CallOutcome::ExportValue*> kept;
  size_t value_bytes = 0;
  for (const CallOutcome::ExportValue& exported : exports.values) {
    if (!IsRequested(call.requested_names, exported.name)) continue;
    if (const auto* number = exported.value.If<RfcValue::Int>()) {
      if (!FitsInt4(number->value)) {
        return ProtoError::UnexpectedRecord(
            "export " + exported.name + " is " + std::to_string(number->value) +
                ", which does not fit ABAP's INT4; pass RfcValue::Bytes for a wider field",
            kPhaseServerReply);
      }
    }
    // Large byte values are borrowed, not written into the message (PutExportValueField).
    if (const auto* bytes = exported.value.If<RfcValue::Bytes>();
        bytes != nullptr && bytes->data.size() < kBorrowedValueBytes) {
      // Only byte values short enough to be copied are counted, since larger ones are queued as
      // borrowed runs and never enter the writer's buffer.
      value_bytes += bytes->data.size();
    }
    if (const auto* text = exported.value.If<RfcValue::Text>()) {
      value_bytes += 2 * text->utf8.size();
    }
    // These pointers into exports.values stay valid only while exports is left unchanged during
    // this call.
    kept.push_back(&exported);
  }

  RfcProWriter writer;
  // The estimate adds copied byte values, twice each text's UTF-8 length, 64 bytes per export and
  // 256 more. Two exports, a 10-byte text and 100 bytes, give 20 + 100 + 128 + 256 = 504.
  writer.Reserve(value_bytes + 64 * kept.size() + 256);
  WriteReplyHeader(writer, connection.program_id);
  for (const CallOutcome::ExportValue* exported : kept) {
    PutRfcProField(writer, kTagParameterName, EncodeUtf16(exported->name));
    PutExportValueField(writer, kTagParameterValue, exported->value);
  }
  return FinishAndSend(connection, std::move(writer), DataRecordKind::kReply);
}

// An exception sends only its key. A message sends class, type, number, its first variables, then
// an empty end field. With neither alternative present, only the header and trailer go out.
ProtoStatus SendAbapFailure(NiConnection& connection, const CallOutcome& outcome) {
  RfcProWriter writer;
  WriteReplyHeader(writer, connection.program_id);
  if (const auto* exception = outcome.If<CallOutcome::AbapException>()) {
    PutRfcProField(writer, kTagAbapExceptionKey, EncodeUtf16(exception->key));
  } else if (const auto* message = outcome.If<CallOutcome::AbapMessage>()) {
    PutRfcProField(writer, kTagAbapMessageClass, EncodeUtf16(message->message_class));
    PutRfcProField(writer, kTagAbapMessageType, EncodeUtf16(message->type));
    PutRfcProField(writer, kTagAbapMessageNumber, EncodeUtf16(message->number));
    const size_t count = std::min(message->variables.size(), kMaxMessageVariables);
    for (size_t i = 0; i < count; ++i) {
      // Variable tags are consecutive from kTagAbapMessageVariable1, so the third variable (i = 2)
      // uses kTagAbapMessageVariable1 + 2.
      PutRfcProField(writer, static_cast<uint16_t>(kTagAbapMessageVariable1 + i),
                     EncodeUtf16(message->variables[i]));
    }
    PutRfcProField(writer, kTagAbapMessageEnd, {});
  }
  return FinishAndSend(connection, std::move(writer), DataRecordKind::kFailure);
}

// The field order is fixed: eight constant fields, then program_id last.
void WriteReplyHeader(RfcProWriter& writer, std::string_view program_id) {
  PutRfcProField(writer, kTagHeaderVersion, kHeaderVersion);
  PutRfcProField(writer, kTagHeaderCodepage, kHeaderCodepage);
  PutRfcProField(writer, kTagHeaderFlags, kHeaderFlags);
  PutRfcProField(writer, kTagHeaderAddress, EncodeUtf16("127.0.0.1"));
  PutRfcProField(writer, kTagHeaderAddress6, EncodeUtf16("::1"));
  PutRfcProField(writer, kTagHeaderLanguage, EncodeUtf16("E"));
  PutRfcProField(writer, kTagHeaderRelease, EncodeUtf16("753"));
  PutRfcProField(writer, kTagHeaderOrigin, EncodeUtf16("793 127.0.0.1"));
  PutRfcProField(writer, kTagProgramId, EncodeUtf16(program_id));
}

// The closure keeps two counters: left is what no record header has claimed yet, and room is what
// the current record still expects. Each header is queued with its piece size before that piece's
// bytes, and the bytes follow in as many queued parts as the runs split them into.
ProtoStatus SendDataRecords(NiConnection& connection, DataRecordKind kind,
                            const RfcProRuns& stream) {
  size_t left = stream.size();  // of the stream, not yet in a record
  size_t room = 0;              // of the current record, not yet queued
  char header[kRecordHeaderSize];
  // With a 28000-byte piece limit, a 60000-byte stream gets headers for 28000, 28000 and 4000
  // bytes, in that order.
  const auto begin_record = [&] {
    const size_t piece = std::min(left, kMaxPiecePayload);
    WriteDataRecordHeader(header, kind, connection.conversation_id, static_cast<uint32_t>(piece));
    QueueNiFrameHead(connection, std::string_view(header, sizeof header), piece);
    left -= piece;
    room = piece;
  };
  begin_record();  // an empty stream still goes out as one empty record
  ProtoStatus failed;
  stream.ForEachRun([&](std::string_view run) {
    // Borrowing is decided per run, so a large run split across two records is borrowed in both
    // parts.
    const bool borrow = run.size() >= kBorrowedValueBytes;
    while (!run.empty() && !failed) {
      // A new record is begun only when more bytes remain, so a stream ending exactly at a record
      // boundary gets no trailing empty record.
      if (room == 0) begin_record();
      const size_t part = std::min(room, run.size());
      if (borrow) {
        QueueBorrowed(connection, run.substr(0, part));
      } else {
        QueueCopied(connection, run.substr(0, part));
      }
      run.remove_prefix(part);
      room -= part;
      // A failed flush ends this run's loop, and the while condition also skips every later run
      // passed in by ForEachRun.
      if (connection.send_buffer.size() >= kSendBufferBytes) failed = FlushNiFrames(connection);
    }
  });
  // Whatever is still queued on success is left for SendConversationEnd to flush.
  return failed;
}

// All three closing records are queued before a single flush, so they go out together with any
// reply bytes still pending.
ProtoStatus SendConversationEnd(NiConnection& connection) {
  QueueNiFrame(connection, BuildEndOfConversationRecord(connection.conversation_id));
  QueueNiFrame(connection, BuildCloseRecord(connection.conversation_id));
  QueueNiFrame(connection, BuildControlRecord(kFunctionReady));
  return FlushNiFrames(connection);
}

}  // namespace kavo_proto
