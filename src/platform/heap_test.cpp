#include "platform/heap.h"

#include <gtest/gtest.h>

namespace stelvarin::platform {
namespace {

// The operator's choice of arenas is found in either variable, and nothing else counts as one.
TEST(Heap, ArenaLimitFromEnvironment) {
  struct Case {
    const char* arena;
    const char* tunables;
    bool set;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"2", nullptr, true},
      {"", nullptr, true},
      {"4", "glibc.malloc.tcache_count=0", true},
      {nullptr, "glibc.malloc.arena_max=4", true},
      {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", true},
      {nullptr, "glibc.malloc.arena_max=8:glibc.malloc.tcache_count=0", true},
      {nullptr, "", false},
      {nullptr, "glibc.malloc.tcache_count=0", false},
      {nullptr, "glibc.malloc.arena_test=8", false},
      {nullptr, "glibc.malloc.arena_max", false},
      {nullptr, "xglibc.malloc.arena_max=2", false},
      {nullptr, "glibc.malloc.tcache_count=glibc.malloc.arena_max=2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArenaLimitFromEnvironment(c.arena, c.tunables), c.set)
        << (c.arena ? c.arena : "(unset)") << " / " << (c.tunables ? c.tunables : "(unset)");
  }
}

}  // namespace
}  // namespace stelvarin::platform
