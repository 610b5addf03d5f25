// Resident memory of the benchmark process, read from /proc/self/status and /proc/self/smaps.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/resident.h"

namespace stelvarin::bench {

using testing::ResetResidentPeak;
using testing::StatusKiB;

// The process's proportional share of anonymous memory (Pss_Anon), in KiB, and how it splits:
// the pages that the program and its shared libraries own (copy-on-write data of their file
// mappings and the zero-filled mapping right behind each, their .bss), and the rest, which is
// what the process allocated while running: the heap, its arenas and the thread stacks. The
// kernel gives Pss_Anon for the whole process only; per mapping the heap part counts the
// resident anonymous pages ("Anonymous:"), which are the same while no other process shares
// them, and the libraries' part is what remains.
struct AnonFootprint {
  long total = -1;  // Pss_Anon of /proc/self/smaps_rollup; -1 when it cannot be read
  long heap = 0;
  long libraries = 0;
};

inline AnonFootprint anonFootprintKiB() {
  AnonFootprint out;
  {
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss_Anon:", 0) == 0) out.total = std::stol(line.substr(9));
    }
  }
  std::ifstream f("/proc/self/smaps");
  std::string line;
  bool library = false;        // whether the current mapping belongs to a file
  bool previous_file = false;  // whether the mapping before it maps a file
  unsigned long previous_end = 0;
  while (std::getline(f, line)) {
    unsigned long start = 0, end = 0, inode = 0;
    int path_at = 0;
    // A mapping's header: start-end perms offset dev inode [path].
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*x %*x:%*x %lu %n", &start, &end, &inode,
                    &path_at) == 3 &&
        path_at > 0) {
      const std::string_view path = std::string_view(line).substr(static_cast<size_t>(path_at));
      const bool file = inode != 0 || path.starts_with('/');
      library = file || (path.empty() && previous_file && start == previous_end);
      previous_file = file;
      previous_end = end;
      continue;
    }
    if (!library && line.rfind("Anonymous:", 0) == 0) out.heap += std::stol(line.substr(10));
  }
  out.libraries = out.total - out.heap;
  return out;
}

}  // namespace stelvarin::bench
