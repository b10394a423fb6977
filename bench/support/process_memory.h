// The process's resident memory as /proc/self/status reports it, and a reset of its peak, for
// benchmarks that print the memory a run adds.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kavo_bench {

// The value of a "Name:   <kB> kB" line of /proc/self/status (VmRSS, VmHWM), in bytes; 0 when
// there is no such line.
inline int64_t ProcStatusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// Sets the peak resident size (VmHWM) back to the current one.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kavo_bench
