// The dispatch of a received call to its installed handler.
#ifndef KAVO_PROTO_NWRFC_DISPATCH_H_
#define KAVO_PROTO_NWRFC_DISPATCH_H_

#include <memory>

#include "kavo-proto-wire/abap_value.h"
#include "kavo-proto-wire/rfc_pro.h"
#include "kavo-proto/call_handler.h"

namespace kavo_proto {

// Finds the function installed under the call's upper-cased name, gives every declared parameter
// its value (the first import of that exact name decoded by the parameter's type, else the type's
// default), registers a function handle, runs the handler on the calling thread with no engine
// lock held, and turns its return code into the outcome:
//   RFC_OK               the export and changing parameters in declaration order, for the wire;
//   RFC_ABAP_EXCEPTION   an exception named by the error info's key;
//   RFC_ABAP_MESSAGE     the error info's ABAP message (type "E" when empty);
//   anything else        a system message of the error info's message, or of
//                        "the handler returned rc=<rc>" when that is empty.
// A function that is not installed gives the system message "<NAME> is not installed on this
// server". A C++ exception escaping the handler gives a system message of its text. The function
// handle is released on every path before this returns. Never throws (but for an exhausted
// resource) and never fails.
CallOutcome DispatchServerCall(const InboundCall& call);

// The value a declared parameter gets when the call brings none it can decode: Float 0 for
// Float, Int 0 for the integer types, empty Bytes for Byte and XString, the empty Text otherwise.
RfcValue TypeDefault(AbapType type);

// A new CallHandler whose operation is DispatchServerCall; one per server launch.
std::shared_ptr<CallHandler> NewCallHandler();

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_DISPATCH_H_
