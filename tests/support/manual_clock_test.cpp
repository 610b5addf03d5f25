#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace stelvarin::testing {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, CopiesShareOneTimeAndStepMovesOnlyTheWallClock) {
  ManualClock clock(base::FromUnixSeconds(1000));
  std::shared_ptr<const base::Clock> part = clock;
  clock.advance(90s);
  EXPECT_EQ(part->Now(), base::FromUnixSeconds(1090));
  EXPECT_EQ(part->Steady() - base::SteadyTime{}, 90s);
  clock.step(-1h);
  EXPECT_EQ(part->Now(), base::FromUnixSeconds(1090 - 3600));
  EXPECT_EQ(part->Steady() - base::SteadyTime{}, 90s);
}

// A sleep lasts until the clock has been moved past its end, whatever the real time, and ends
// early when its context does.
TEST(ManualClock, SleepEndsWhenTheClockPassesItsEndOrTheContextEnds) {
  ManualClock clock;
  std::future<bool> slept;
  std::future<bool> cancelled;
  // Declared after the futures, so that a failed assertion ends the sleeps before the futures
  // wait for them.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnDestroy end_sleeps(cancel);

  const base::SteadyTime end = clock.Steady() + 10s;
  slept = std::async(std::launch::async, [&, c = ctx] { return clock.SleepUntil(c, end); });
  clock.advance(9s);
  EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slept.get());

  cancelled = std::async(std::launch::async, [&, c = ctx] { return clock.Sleep(c, 1h); });
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());

  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 20ms);
  base::CancelOnDestroy end_deadline(dcancel);
  EXPECT_FALSE(clock.Sleep(dctx, 1h));  // the context's deadline is real time
  EXPECT_TRUE(clock.Sleep(base::Context::Background(), 0s));
}

}  // namespace
}  // namespace stelvarin::testing
