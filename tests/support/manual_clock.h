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
// ends when the steady time has been moved past its end or its context ends; with
// advanceOnSleep it moves the time to its end itself.
class ManualClock final : public base::Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(base::Time start) { state_->wall.store(base::UnixNanos(start)); }
  // A clock on which d has passed since the steady clock's epoch, so that a time kept before
  // anything was read (a default SteadyTime) lies in its past.
  static ManualClock after(base::Duration d) {
    ManualClock c;
    c.advance(d);
    return c;
  }

  // A copy that shares this clock's time, as the parts take it.
  operator std::shared_ptr<const base::Clock>() const {  // NOLINT: converts on purpose
    return std::make_shared<ManualClock>(*this);
  }

  base::Time Now() const override {
    return base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::nanoseconds(state_->wall.load())));
  }
  base::SteadyTime Steady() const override {
    const base::SteadyTime t = steadyAt(state_->steady.load());
    if (int64_t tick = state_->readTick.load(); tick != 0) move(tick);
    return t;
  }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    return sleepUntil(ctx, steadyAt(state_->steady.load()) + d, d);
  }
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) const override {
    return sleepUntil(ctx, t, t - steadyAt(state_->steady.load()));
  }
  // The caller's condition variable is not the clock's to notify: the wait returns at once when
  // t has passed and otherwise after at most a millisecond, and the caller looks again.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 base::SteadyTime t) const override {
    if (steadyAt(state_->steady.load()) >= t) return;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }

  base::Time now() const { return Now(); }
  base::SteadyTime steady() const { return Steady(); }

  // Time passes: both clocks move on.
  void advance(base::Duration d) { move(d.count()); }
  // The system time is set: only the wall clock jumps, backwards for a negative d.
  void step(base::Duration d) { state_->wall.fetch_add(d.count()); }
  // The system time is set to t: only the wall clock jumps.
  void set(base::Time t) { state_->wall.store(base::UnixNanos(t)); }

  // Sleeps move both clocks to their end at once, as if the time had passed, and return (false
  // when their context has ended) instead of waiting for advance.
  void advanceOnSleep(bool on = true) { state_->sleepMoves.store(on); }
  // Every reading of the steady clock finds d more passed on both clocks after it, as if each
  // reading came d after the one before.
  void advanceOnRead(base::Duration d) { state_->readTick.store(d.count()); }
  // Runs hook at the start of every sleep with its context and length, before it waits or
  // moves the time.
  void onSleep(std::function<void(const base::Context&, base::Duration)> hook) {
    std::lock_guard lock(state_->mu);
    state_->hook = std::move(hook);
  }

 private:
  struct State {
    std::atomic<int64_t> wall{int64_t{1740830400} * 1000000000};
    // The steady clock's reading in nanoseconds since its own start.
    std::atomic<int64_t> steady{0};
    std::atomic<int64_t> readTick{0};
    std::atomic<bool> sleepMoves{false};
    std::mutex mu;  // orders a sleeper's look at the time before its wait with move
    std::condition_variable cv;
    std::function<void(const base::Context&, base::Duration)> hook;
  };

  static base::SteadyTime steadyAt(int64_t ns) {
    return base::SteadyTime(
        std::chrono::duration_cast<base::SteadyTime::duration>(std::chrono::nanoseconds(ns)));
  }

  void move(int64_t ns) const {
    state_->wall.fetch_add(ns);
    state_->steady.fetch_add(ns);
    std::lock_guard lock(state_->mu);
    state_->cv.notify_all();
  }

  bool sleepUntil(const base::Context& ctx, base::SteadyTime until, base::Duration d) const {
    std::function<void(const base::Context&, base::Duration)> hook;
    {
      std::lock_guard lock(state_->mu);
      hook = state_->hook;
    }
    if (hook) hook(ctx, d);
    if (state_->sleepMoves.load()) {
      const base::SteadyTime now = steadyAt(state_->steady.load());
      if (!ctx.Done() && now < until) move((until - now).count());
      return !ctx.Done();
    }
    // Registered before the lock is taken: it runs at once when ctx has ended already.
    auto reg = ctx.AfterCancel([s = state_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    while (!ctx.Done() && steadyAt(state_->steady.load()) < until) {
      // A passed deadline runs no callback, so the wait ends at the deadline itself.
      if (auto deadline = ctx.Deadline()) {
        state_->cv.wait_until(lock, *deadline);
      } else {
        state_->cv.wait(lock);
      }
    }
    return !ctx.Done();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace stelvarin::testing
