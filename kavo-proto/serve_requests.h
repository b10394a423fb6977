// Serving calls on a registered gateway connection, strictly one after the other: receive a
// call's records, reassemble and parse the call, hand it to the CallHandler, encode the outcome
// whole, send it in data records of at most 28000 payload bytes, and close the conversation with
// the three closing records so that the gateway can route the next call here.
//
// Everything runs on the thread that owns the connection; no lock is held while the handler
// runs. Nothing is retried: every failure ends the loop with its ProtoError, and no reply is
// attempted for a call whose reception or reply failed.
#ifndef KAVO_PROTO_SERVE_REQUESTS_H_
#define KAVO_PROTO_SERVE_REQUESTS_H_

#include <atomic>
#include <string_view>

#include "kavo-proto-wire/gateway_record.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "kavo-proto/call_handler.h"
#include "kavo-proto/ni_connection.h"
#include "kavo-proto/proto_error.h"

namespace kavo_proto {

// Serves calls until it finds `running` cleared before a call (success; the connection is still
// open and the caller's to give up) or something fails (the error). A read time-out while waiting
// for a call, or in the middle of one, counts as idle: what was received of that call is dropped
// and the flag is checked again. A call that was received is always answered completely before
// the flag is looked at again.
ProtoStatus ServeRequests(NiConnection& connection, CallHandler& handler,
                          const std::atomic<bool>& running);

// Reads one call: the announcement (the connection's pending frame first, if any), the first
// data record and its continuations; parses the reassembled field stream. Sets the
// connection's conversation id from the announcement. The wait for the announcement ends early
// (as a read time-out) once the connection's stop signal is raised. A call whose field stream
// would pass the connection's max_call_bytes is given up at the record that passes it
// (kCallTooLarge), before that record's payload is kept.
ProtoResult<InboundCall> ReceiveInboundCall(NiConnection& connection);

// Checks an incoming data record (at least 80 bytes, the announced conversation id, a declared
// payload length within the bytes present) and returns its declared payload, a view into
// `frame`. Errors are kUnexpectedRecord with `phase`.
ProtoResult<std::string_view> CheckDataRecord(const NiConnection& connection,
                                              std::string_view frame, std::string_view phase);

// Answers a call with its exports: those whose names the call requested (byte for byte, in the
// outcome's order), all of them when it requested none. The reply is built whole before the
// first record goes out, so an export that cannot be encoded (an Int outside INT4: kUnexpected-
// Record, phase "server reply") sends nothing.
ProtoStatus EncodeReply(NiConnection& connection, const InboundCall& call,
                        const CallOutcome::Exports& exports);

// Answers a call with an ABAP exception or an ABAP message (at most four variables are sent).
// Precondition: the outcome holds one of the two.
ProtoStatus SendAbapFailure(NiConnection& connection, const CallOutcome& outcome);

// Appends the nine fixed header fields of every reply and failure, the last one carrying the
// program ID.
void WriteReplyHeader(RfcProWriter& writer, std::string_view program_id);

// Queues `stream` on the connection in data records of at most kMaxPiecePayload bytes each (an
// empty stream as one empty record), each record's header followed by its piece of the stream.
// Runs of kBorrowedValueBytes or more are borrowed, not copied; shorter ones (the message's own
// bytes, the elements of an ArrayText) are copied into the connection's reused send buffer,
// which is sent whenever it holds kSendBufferBytes, so that a reply of many small runs never
// needs memory of its size. SendConversationEnd sends what is still queued with the closing
// records, and `stream` must stay unchanged until it has. Error: kIo from a send on the way.
ProtoStatus SendDataRecords(NiConnection& connection, DataRecordKind kind,
                            const RfcProRuns& stream);

// How much of a reply's copied bytes is queued at most before they are sent.
inline constexpr size_t kSendBufferBytes = size_t{256} << 10;

// Sends whatever is queued, then the end-of-conversation, close and ready records, in one
// gathered write where the system allows; stops at the first send error.
ProtoStatus SendConversationEnd(NiConnection& connection);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_SERVE_REQUESTS_H_
