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

// A free top is handed back when it passes the bound and more than doubled since the last
// look, so a cycle that leaves the same free top every time keeps it.
TEST(Heap, TrimWanted) {
  constexpr size_t kMiB = 1u << 20;
  struct Case {
    size_t top, previous;
    bool want;
  } cases[] = {
      {0, 0, false},
      {kMiB, 0, false},  // at the bound
      {kMiB + 1, 0, true},
      {3 * kMiB, kMiB, true},
      {2 * kMiB, kMiB, false},  // not more than twice
      {2 * kMiB + 2, kMiB, true},
      {5 * kMiB, 5 * kMiB, false},  // a steady large free top stays
      {kMiB / 2, 0, false},
      {SIZE_MAX, SIZE_MAX / 2, false},
      {SIZE_MAX, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimWanted(c.top, c.previous, kMiB), c.want) << c.top << " after " << c.previous;
  }
}

}  // namespace
}  // namespace stelvarin::platform
