#include "platform/heap.h"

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
  if (ArenaLimitFromEnvironment(std::getenv("MALLOC_ARENA_MAX"),
                                std::getenv("GLIBC_TUNABLES"))) {
    return;
  }
  ::mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace stelvarin::platform
