/*
 * Checks how often the retry loop calls its operation, which waits it asks for and which error it
 * hands back. A sleeper that records each requested wait and returns at once stands in for real
 * time, so the default two-second delay costs nothing; the last test runs the real sleeper.
 */
#include "resilience/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace stelvarin::resilience {
namespace {

using namespace std::chrono_literals;

constexpr base::ErrorKind kSentinel{"sentinel"};

struct FakeSleeper {
  std::vector<base::Duration> waits;
  Sleeper fn() {
    // The lambda holds a pointer to this object, so the FakeSleeper must outlive the Retry call it
    // is given to.
    return [this](const base::Context& ctx, base::Duration d) {
      waits.push_back(d);
      // False once the context has ended, so a cancel made inside the operation shows up at the
      // first wait.
      return !ctx.Done();
    };
  }
};

TEST(Retry, StopsAtTheFirstSuccess) {
  FakeSleeper sleeper;
  int calls = 0;
  auto st = Retry(base::Context::Background(),
                  [&]() -> Attempt {
                    if (++calls < 2) return base::Fail("flaky");
                    return {};
                  },
                  {.Sleep = sleeper.fn()});
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sleeper.waits, std::vector<base::Duration>{2s});
}

TEST(Retry, GivesUpAfterThreeAttemptsTwoSecondsApart) {
  FakeSleeper sleeper;
  int calls = 0;
  auto st = Retry(base::Context::Background(),
                  [&]() -> Attempt {
                    ++calls;
                    return base::Fail(base::MakeError(kSentinel, "server returned status 500"));
                  },
                  {.Sleep = sleeper.fn()});
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 3);
  // Three attempts have two gaps between them; no wait follows the last failure.
  EXPECT_EQ(sleeper.waits, (std::vector<base::Duration>{2s, 2s}));
  EXPECT_EQ(st.error().Text(), "operation failed after 3 attempts: server returned status 500");
  EXPECT_TRUE(base::Is(st.error(), kSentinel));
}

TEST(Retry, PermanentErrorEndsAtOnceWithItsInnerError) {
  FakeSleeper sleeper;
  int calls = 0;
  auto inner = base::Wrap(base::MakeError(kSentinel), "server rejected payload: status 400");
  auto st = Retry(base::Context::Background(),
                  [&]() -> Attempt {
                    ++calls;
                    return std::unexpected(Permanent(inner));
                  },
                  {.Sleep = sleeper.fn()});
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sleeper.waits.empty());
  // No "operation failed after" prefix: a permanent error leaves the loop before the final wrap.
  EXPECT_EQ(st.error().Text(), "server rejected payload: status 400: sentinel");
  EXPECT_TRUE(base::Is(st.error(), kSentinel));
}

TEST(Retry, EndedContextReturnsItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  FakeSleeper sleeper;
  int calls = 0;
  // Cancelled during the first wait.
  auto st = Retry(ctx,
                  [&, c = cancel]() -> Attempt {
                    ++calls;
                    c();
                    return base::Fail("request failed");
                  },
                  {.Sleep = sleeper.fn()});
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  // The context's error wins over the operation's own "request failed", which is dropped when the
  // wait is cut short.
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  EXPECT_EQ(st.error().Text(), "context canceled");

  // Already ended: the operation never runs.
  calls = 0;
  st = Retry(ctx, [&]() -> Attempt {
    ++calls;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 0);
}

TEST(Retry, RealSleeperWaitsAndReturnsEarlyOnCancel) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The long duration makes the point: with the context already cancelled, the sleep must answer
  // false rather than run its ten seconds.
  EXPECT_FALSE(RealSleeper()(ctx, 10s));
  EXPECT_TRUE(RealSleeper()(base::Context::Background(), 1ms));
}

}  // namespace
}  // namespace stelvarin::resilience
