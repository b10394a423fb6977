// The C library's heap as a long-running process needs it, and fresh memory of a large buffer
// made ready for being written whole.
#ifndef KAVO_PLATFORM_MEMORY_H_
#define KAVO_PLATFORM_MEMORY_H_

#include <cstddef>

namespace kavo_nox::platform {

// Buffers smaller than this are left as they are.
inline constexpr size_t kLargeBufferBytes = size_t{32} << 20;

// Prepares the first `bytes` bytes at `data`, fresh memory about to be written whole: asks for
// huge pages (a page fault per 2 MiB instead of per 4 KiB on the first write, and far less work
// to give the memory back), then has the kernel fill the page tables ahead of the writes, on up
// to `threads` threads side by side. Does nothing below kLargeBufferBytes. A system without
// these calls leaves the faults to the first write; nothing fails.
void PrepareForWriting(void* data, size_t bytes, size_t threads);

// Fixes the C library's heap thresholds at the values its moving thresholds reach in a process
// that has freed large blocks before: blocks of 32 MiB and more come from the system and go
// back to it when freed, and up to 64 MiB of freed heap is kept for the next call instead of
// being given back and faulted in again. Without it a fresh server pays the page faults of a
// large answer on every call until its thresholds have moved. Leaves them alone when
// GLIBC_TUNABLES is set: whoever set it chose them. Call once at start, before other threads.
void FixHeapThresholds();

// Gives the C library's freed heap memory back to the system: the whole free pages inside the
// heap of every thread's arena, which it otherwise keeps for reuse until the process ends (each
// arena up to its highest use, and up to the trim threshold at its top). Memory used again
// afterwards is faulted in again: call it now and then while the process idles, not per call.
void ReturnFreedHeapMemory();

}  // namespace kavo_nox::platform

#endif  // KAVO_PLATFORM_MEMORY_H_
