// The memory of one large reply value, kept from one call to the next.
//
// A fresh buffer of tens of megabytes costs a page fault per page on its first write, and as much
// again to give back at its release: for a large STRING export that is more than producing its
// text. So the serve loop hands the text of a large export back once the reply is sent, and the
// next large export is written into it. At most one buffer is kept between calls, the largest
// handed back of at most kMaxKeptReplyBufferBytes: what the process holds between calls is
// bounded whatever size its answers have; a larger buffer is released after its call.
// Thread-safe.

#ifndef KAVO_PROTO_REPLY_BUFFER_H_
#define KAVO_PROTO_REPLY_BUFFER_H_

#include <cstddef>
#include <string>

#include "kavo-proto/call_handler.h"

namespace kavo_proto {

// Buffers smaller than this are not kept: the C library's own free lists serve them well.
inline constexpr size_t kKeptReplyBufferBytes = size_t{32} << 20;
// Buffers larger than this are not kept either: the memory a process holds between calls.
inline constexpr size_t kMaxKeptReplyBufferBytes = size_t{64} << 20;

// The kept buffer when `capacity` is at least kKeptReplyBufferBytes and the kept buffer's
// capacity at least `capacity` (it is then no longer kept), else an empty string. The returned
// string keeps the size and the bytes it had: a caller resizes it and overwrites what it reads.
std::string TakeReplyBuffer(size_t capacity);

// Keeps the memory of `buffer` for a later TakeReplyBuffer when its capacity lies between
// kKeptReplyBufferBytes and kMaxKeptReplyBufferBytes and exceeds the kept one's; otherwise it is
// freed.
void KeepReplyBuffer(std::string&& buffer);

// KeepReplyBuffer for the text or bytes of every export of `outcome`; its values are moved
// from.
void KeepReplyBuffers(CallOutcome& outcome);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_REPLY_BUFFER_H_
