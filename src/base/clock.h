#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace stelvarin::base {

// The time a part reads and waits on. A part whose rules depend on time takes a Clock, so that
// its tests can run those rules on a clock they move by hand; the agent gives every part
// RealClock().
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall-clock time: what readings and records are stamped with, and what is compared with
  // times from other hosts.
  virtual Time Now() const = 0;
  // The steady time: elapsed times, ages and the phases of timers.
  virtual SteadyTime Steady() const = 0;
  // Waits for d on the steady time or until ctx ends. Returns true when the full time passed.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
  // Waits until the steady time t or until ctx ends. Returns true when t was reached.
  virtual bool SleepUntil(const Context& ctx, SteadyTime t) const = 0;
  // Waits on cv, whose mutex lock holds, until cv is notified or the steady time reaches t. It
  // may return early, as a wait on a condition variable may: callers check their condition
  // again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime t) const = 0;
};

// The machine's clocks: the system clock, the steady clock, and the context's own waits.
std::shared_ptr<const Clock> RealClock();

}  // namespace stelvarin::base
