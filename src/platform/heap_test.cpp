#include "platform/heap.h"

#include <gtest/gtest.h>

namespace stelvarin::platform {
namespace {

// The operator's choice of a parameter is found in its variable or in GLIBC_TUNABLES, and no
// other entry counts as one.
TEST(Heap, TunableFromEnvironment) {
  constexpr std::string_view kArenas = "glibc.malloc.arena_max";
  struct Case {
    const char* variable;
    const char* tunables;
    std::string_view tunable;
    bool set;
  };
  const Case cases[] = {
      {nullptr, nullptr, kArenas, false},
      {"2", nullptr, kArenas, true},
      {"", nullptr, kArenas, true},
      {"4", "glibc.malloc.tcache_count=0", kArenas, true},
      {nullptr, "glibc.malloc.arena_max=4", kArenas, true},
      {nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", kArenas, true},
      {nullptr, "glibc.malloc.arena_max=8:glibc.malloc.tcache_count=0", kArenas, true},
      {nullptr, "", kArenas, false},
      {nullptr, "glibc.malloc.tcache_count=0", kArenas, false},
      {nullptr, "glibc.malloc.arena_test=8", kArenas, false},
      {nullptr, "glibc.malloc.arena_max", kArenas, false},
      {nullptr, "xglibc.malloc.arena_max=2", kArenas, false},
      {nullptr, "glibc.malloc.arena_maxx=2", kArenas, false},
      {nullptr, "glibc.malloc.tcache_count=glibc.malloc.arena_max=2", kArenas, false},
      {nullptr, "glibc.malloc.trim_threshold=0", "glibc.malloc.trim_threshold", true},
      {nullptr, "glibc.malloc.trim_threshold=0", "glibc.malloc.mmap_threshold", false},
      {"65536", nullptr, "glibc.malloc.mmap_threshold", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TunableFromEnvironment(c.variable, c.tunables, c.tunable), c.set)
        << (c.variable ? c.variable : "(unset)") << " / " << (c.tunables ? c.tunables : "(unset)")
        << " for " << c.tunable;
  }
}

// Free memory is handed back when it passes the bound and more than doubled since the last
// look, so a cycle that leaves the same free memory every time keeps it.
TEST(Heap, TrimWanted) {
  constexpr size_t kMiB = 1u << 20;
  struct Case {
    size_t free, previous;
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
    EXPECT_EQ(TrimWanted(c.free, c.previous, kMiB), c.want) << c.free << " after " << c.previous;
  }
}

}  // namespace
}  // namespace stelvarin::platform
