#include "platform/heap.h"

#include <atomic>
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace stelvarin::platform {

bool ArenaLimitFromEnvironment(const char* arena_env, const char* tunables_env) {
  if (arena_env != nullptr) return true;
  if (tunables_env == nullptr) return false;
  // name=value entries separated by colons.
  constexpr std::string_view kTunable = "glibc.malloc.arena_max=";
  std::string_view rest(tunables_env);
  while (!rest.empty()) {
    const size_t end = rest.find(':');
    if (rest.substr(0, end).starts_with(kTunable)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

void LimitMallocArenas() {
#ifdef __GLIBC__
  if (ArenaLimitFromEnvironment(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"))) {
    return;
  }
  ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

bool TrimWanted(size_t free_top, size_t previous_top, size_t keep) {
  return free_top > keep && free_top / 2 > previous_top;
}

namespace {

// What the previous ReleaseFreeMemory found free at the top of the heap, before it trimmed.
std::atomic<size_t> g_previousTop{0};

}  // namespace

bool ReleaseFreeMemory(size_t keep) {
#ifdef __GLIBC__
  // keepcost is the main arena's free top; with the arenas capped it is the whole heap's, and
  // another arena gives back its own free top as memory is freed.
  const size_t top = ::mallinfo2().keepcost;
  if (!TrimWanted(top, g_previousTop.exchange(top), keep)) return false;
  // Also hands back whole free pages below the top.
  ::malloc_trim(0);
  return true;
#else
  (void)keep;
  return false;
#endif
}

}  // namespace stelvarin::platform
