#include "platform/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace kavo_nox::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVO_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVO_SANITIZER_HEAP 1
#endif
#endif

size_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Freed blocks below the last one still in use: the C library keeps their pages, however long
// the process runs, until they are given back.
TEST(ReturnFreedHeapMemory, GivesBackTheFreedPagesInsideAThreadsHeap) {
#ifdef KAVO_SANITIZER_HEAP
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's heap";
#endif
  constexpr size_t kBlockBytes = 64 << 10;  // below every mmap threshold: from the arena
  constexpr size_t kBlocks = 768;           // 48 MiB
  size_t before = 0;
  size_t after = 0;
  // A thread of its own, so that the blocks come from an arena beside the main heap, as a
  // worker's do.
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[kBlockBytes]);
      std::memset(blocks.back().get(), 1, kBlockBytes);
    }
    for (size_t i = 0; i + 1 < kBlocks; ++i) blocks[i].reset();  // the last one stays in use
    before = ResidentBytes();
    ReturnFreedHeapMemory();
    after = ResidentBytes();
  }).join();
  ASSERT_GT(before, 0u);
  EXPECT_GE(before - std::min(before, after), size_t{32} << 20)
      << "resident before " << before << ", after " << after;
}

}  // namespace
}  // namespace kavo_nox::platform
