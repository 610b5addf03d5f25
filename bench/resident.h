// Resident memory of the benchmark process, read from /proc/self/status.
#pragma once

#include <fstream>
#include <string>

namespace stelvarin::bench {

// Kibibytes of a "VmHWM:" or "VmRSS:" line of /proc/self/status; -1 when there is none.
inline long statusKiB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Resets the peak resident size (VmHWM) to what is resident now.
inline void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace stelvarin::bench
