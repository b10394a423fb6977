// The machine's load average, printed at the start of a benchmark so that its ratios can be
// read against how busy the machine was while they were measured.
#pragma once

#include <cstdio>

namespace kavo_bench {

// Prints "load average: <1 min> <5 min> <15 min>" (as /proc/loadavg has them) and a newline
// to standard output; "load average: unknown" where the file cannot be read.
inline void PrintLoadAverage() {
  double one = 0, five = 0, fifteen = 0;
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  const bool read = file != nullptr && std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen) == 3;
  if (file != nullptr) std::fclose(file);
  if (read) {
    std::printf("load average: %.2f %.2f %.2f\n", one, five, fifteen);
  } else {
    std::printf("load average: unknown\n");
  }
  std::fflush(stdout);
}

}  // namespace kavo_bench
