#include "cache/cache.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace stelvarin::cache {
namespace {

using namespace std::chrono_literals;

TEST(Cache, ExpiryAndReplacement) {
  Manager m;
  m.Set("a", 1, 0s);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(m.Get("a").has_value());
  EXPECT_EQ(m.Size(), 1u);  // still stored until a clean-up pass
  m.CleanExpired();
  EXPECT_EQ(m.Size(), 0u);

  m.Set("b", std::string("x"), 0s);
  m.Set("b", std::string("y"), 1h);
  EXPECT_EQ(m.GetAs<std::string>("b"), "y");
  EXPECT_FALSE(m.GetAs<int>("b").has_value());

  auto ttl = m.TimeToLive("b");
  ASSERT_TRUE(ttl);
  EXPECT_LE(*ttl, 1h);
  EXPECT_GT(*ttl, 59min);
  EXPECT_FALSE(m.TimeToLive("a").has_value());
  EXPECT_FALSE(m.TimeToLive("never").has_value());
}

// Ages run on the steady clock the manager reads, never on the wall clock, so a step of the
// wall clock cannot expire the entries early or keep them late.
TEST(Cache, EntriesAgeOnTheSteadyClock) {
  testing::ManualClock clock = testing::ManualClock::after(24h);
  Manager m(clock);
  m.Set("system:updates:h", 3, 6h);
  clock.advance(6h);
  EXPECT_EQ(m.GetAs<int>("system:updates:h"), 3);
  m.CleanExpired();
  EXPECT_EQ(m.Size(), 1u);
  clock.advance(1ns);
  EXPECT_FALSE(m.Get("system:updates:h").has_value());
  m.CleanExpired();
  EXPECT_EQ(m.Size(), 0u);
}

TEST(Cache, CleanupStopsPromptly) {
  Manager m;
  m.Set("a", 1, 0s);
  auto cleanup = m.StartCleanup(5ms);
  for (int i = 0; i < 200 && m.Size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m.Size(), 0u);
  auto start = std::chrono::steady_clock::now();
  auto slow = m.StartCleanup(1h);
  slow.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  cleanup.Stop();
}

}  // namespace
}  // namespace stelvarin::cache
