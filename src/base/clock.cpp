/*
 * Implements Clock by handing each call to the base time functions, the context's waits or the
 * condition variable.
 */
#include "base/clock.h"

namespace stelvarin::base {

namespace {

class realClock final : public Clock {
 public:
  Time Now() const override { return base::Now(); }
  SteadyTime Steady() const override { return SteadyClock::now(); }
  bool Sleep(const Context& ctx, Duration d) const override { return ctx.Sleep(d); }
  bool SleepUntil(const Context& ctx, SteadyTime t) const override { return ctx.SleepUntil(t); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SteadyTime t) const override {
    cv.wait_until(lock, t);
  }
};

}  // namespace

// The instance is built on the first call, once even when several threads arrive together, and
// callers share it; it has no state to guard.
std::shared_ptr<const Clock> RealClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<realClock>();
  return clock;
}

}  // namespace stelvarin::base
