/*
 * Fixes glibc malloc thresholds, trims freed heap and prefaults large fresh buffers with madvise.
 * PrepareForWriting first advises huge pages over the 2 MiB-aligned interior of the buffer. It
 * then splits the page-aligned interior into at most four page-aligned parts, which are populated
 * at the same time.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace kavo_nox::platform {
namespace {

constexpr uintptr_t kPageBytes = 4096;
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;
// More threads contend in the kernel without gain.
constexpr size_t kMaxPrefaultThreads = 4;
constexpr int kHeapTrimThreshold = 64 << 20;
constexpr int kHeapMmapThreshold = 32 << 20;

}  // namespace

void PrepareForWriting(void* data, size_t bytes, size_t threads) {
  if (bytes < kLargeBufferBytes) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
#if defined(MADV_HUGEPAGE)
  // Only the whole huge pages inside the buffer: a buffer this large comes straight from mmap
  // in the C library, so the advice concerns the buffer alone.
  const uintptr_t huge_begin = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t huge_end = (start + bytes) & ~(kHugePageBytes - 1);
  if (huge_begin < huge_end) {
    madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
#endif
#if defined(MADV_POPULATE_WRITE)
  const uintptr_t begin = (start + kPageBytes - 1) & ~(kPageBytes - 1);
  const uintptr_t end = (start + bytes) & ~(kPageBytes - 1);
  const size_t parts = std::max<size_t>(1, std::min(threads, kMaxPrefaultThreads));
  // Parts are rounded up to whole pages, so the last one may be shorter. For example, 10239 pages
  // over 4 parts gives 2559.75, rounded up to 2560 pages each; the last part is capped at end and
  // so holds 2559 pages.
  const uintptr_t part = ((end - begin) / parts + kPageBytes - 1) & ~(kPageBytes - 1);
  const auto populate = [&](size_t k) {
    const uintptr_t from = begin + k * part;
    const uintptr_t to = std::min(end, from + part);
    if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < parts; ++k) {
    try {
      helpers.emplace_back(populate, k);
    } catch (const std::system_error&) {
      populate(k);
    }
  }
  // The calling thread always does part 0 itself, and it joins the helpers only after that part is
  // done.
  populate(0);
  for (std::thread& helper : helpers) helper.join();
#endif
}

void FixHeapThresholds() {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
}

void ReturnFreedHeapMemory() { malloc_trim(0); }

}  // namespace kavo_nox::platform
