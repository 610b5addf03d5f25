#include "cache/cache.h"

#include <gtest/gtest.h>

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
