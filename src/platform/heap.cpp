#include "platform/heap.h"

#include <atomic>
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace stelvarin::platform {

bool TunableFromEnvironment(const char* variable_value, const char* tunables_env,
                            std::string_view tunable) {
  if (variable_value != nullptr) return true;
  if (tunables_env == nullptr) return false;
  // name=value entries separated by colons.
  std::string_view rest(tunables_env);
  while (!rest.empty()) {
    const size_t end = rest.find(':');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > tunable.size() && entry.starts_with(tunable) &&
        entry[tunable.size()] == '=') {
      return true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

void TuneHeap() {
#ifdef __GLIBC__
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  struct Parameter {
    int option;
    const char* variable;
    std::string_view tunable;
    int value;
  };
  const Parameter parameters[] = {
      {M_ARENA_MAX, "MALLOC_ARENA_MAX", "glibc.malloc.arena_max", kMallocArenas},
      {M_TRIM_THRESHOLD, "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold",
       static_cast<int>(kTrimThreshold)},
      {M_MMAP_THRESHOLD, "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold",
       static_cast<int>(kMmapThreshold)},
  };
  for (const auto& p : parameters) {
    if (!TunableFromEnvironment(std::getenv(p.variable), tunables, p.tunable)) {
      ::mallopt(p.option, p.value);
    }
  }
#endif
}

bool TrimWanted(size_t free, size_t previous, size_t keep) {
  return free > keep && free / 2 > previous;
}

namespace {

// What the previous ReleaseFreeMemory found free in the heap, before it trimmed.
std::atomic<size_t> g_previousFree{0};

}  // namespace

bool ReleaseFreeMemory(size_t keep) {
#ifdef __GLIBC__
  // fordblks is the main arena's free memory; with the arenas capped it is the whole heap's.
  const size_t free = ::mallinfo2().fordblks;
  if (!TrimWanted(free, g_previousFree.exchange(free), keep)) return false;
  // Hands back whole free pages below the top as well as the top's.
  ::malloc_trim(0);
  return true;
#else
  (void)keep;
  return false;
#endif
}

}  // namespace stelvarin::platform
