#pragma once

// A wall clock and a steady clock that tests move by hand.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace stelvarin::testing {

// The wall clock starts at 2025-03-01T12:00:00Z unless given a start, the steady clock at its
// epoch. Copies share one time, so a part given a copy (or the clock itself, through the
// conversion to the shared pointer parts take) sees what advance, step and set do. A sleep
// ends when the steady time has been moved past its end or its context ends.
class ManualClock final : public base::Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(base::Time start) { state_->wall.store(base::UnixNanos(start)); }

  // A copy that shares this clock's time, as the parts take it.
  operator std::shared_ptr<const base::Clock>() const {  // NOLINT: converts on purpose
    return std::make_shared<ManualClock>(*this);
  }

  base::Time Now() const override {
    return base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::nanoseconds(state_->wall.load())));
  }
  base::SteadyTime Steady() const override {
    return base::SteadyTime(std::chrono::duration_cast<base::SteadyTime::duration>(
        std::chrono::nanoseconds(state_->steady.load())));
  }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    return SleepUntil(ctx, Steady() + d);
  }
  bool SleepUntil(const base::Context& ctx, base::SteadyTime until) const override {
    // Registered before the lock is taken: it runs at once when ctx has ended already.
    auto reg = ctx.AfterCancel([s = state_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    while (!ctx.Done() && Steady() < until) {
      // A passed deadline runs no callback, so the wait ends at the deadline itself.
      if (auto deadline = ctx.Deadline()) {
        state_->cv.wait_until(lock, *deadline);
      } else {
        state_->cv.wait(lock);
      }
    }
    return !ctx.Done();
  }
  // The caller's condition variable is not the clock's to notify: the wait returns at once when
  // t has passed and otherwise after at most a millisecond, and the caller looks again.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 base::SteadyTime t) const override {
    if (Steady() >= t) return;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }

  std::function<base::Time()> fn() const {
    return [c = *this] { return c.Now(); };
  }
  std::function<base::SteadyTime()> steadyFn() const {
    return [c = *this] { return c.Steady(); };
  }
  base::Time now() const { return Now(); }
  base::SteadyTime steady() const { return Steady(); }

  // Time passes: both clocks move on.
  void advance(base::Duration d) {
    state_->wall.fetch_add(d.count());
    state_->steady.fetch_add(d.count());
    wake();
  }
  // The system time is set: only the wall clock jumps, backwards for a negative d.
  void step(base::Duration d) { state_->wall.fetch_add(d.count()); }
  // The system time is set to t: only the wall clock jumps.
  void set(base::Time t) { state_->wall.store(base::UnixNanos(t)); }

 private:
  struct State {
    std::atomic<int64_t> wall{int64_t{1740830400} * 1000000000};
    // The steady clock's reading in nanoseconds since its own start.
    std::atomic<int64_t> steady{0};
    std::mutex mu;  // orders a sleeper's look at the time before its wait with wake
    std::condition_variable cv;
  };

  void wake() const {
    std::lock_guard lock(state_->mu);
    state_->cv.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace stelvarin::testing
