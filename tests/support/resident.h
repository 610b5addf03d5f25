// The resident memory of this process, read from /proc/self/status, and its peak.
#pragma once

#include <fstream>
#include <string>

namespace stelvarin::testing {

// Kibibytes of a "VmHWM:" or "VmRSS:" line of /proc/self/status; -1 when there is none.
inline long StatusKiB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Resets the peak resident size (VmHWM) to what is resident now; false when the kernel refused.
inline bool ResetResidentPeak() {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) return false;
  }
  long peak = StatusKiB("VmHWM:");
  long now = StatusKiB("VmRSS:");
  return peak >= 0 && now >= 0 && peak - now < 1024;
}

}  // namespace stelvarin::testing
