#pragma once

// A wall clock and a steady clock that tests move by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/time.h"

namespace stelvarin::testing {

// The wall clock starts at 2025-03-01T12:00:00Z unless given a start. Copies share one time, so
// a component given fn() or steadyFn() sees what advance() and step() do.
struct ManualClock {
  ManualClock() = default;
  explicit ManualClock(base::Time start) { ns->store(base::UnixNanos(start)); }

  std::shared_ptr<std::atomic<int64_t>> ns =
      std::make_shared<std::atomic<int64_t>>(int64_t{1740830400} * 1000000000);
  // The steady clock's reading in nanoseconds since its own start.
  std::shared_ptr<std::atomic<int64_t>> steadyNs = std::make_shared<std::atomic<int64_t>>(0);

  std::function<base::Time()> fn() const {
    return [n = ns] {
      return base::Time(
          std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(n->load())));
    };
  }
  std::function<std::chrono::steady_clock::time_point()> steadyFn() const {
    return [n = steadyNs] {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::nanoseconds(n->load())));
    };
  }
  base::Time now() const { return fn()(); }
  std::chrono::steady_clock::time_point steady() const { return steadyFn()(); }
  // Time passes: both clocks move on.
  void advance(base::Duration d) {
    ns->fetch_add(d.count());
    steadyNs->fetch_add(d.count());
  }
  // The system time is set: only the wall clock jumps, backwards for a negative d.
  void step(base::Duration d) { ns->fetch_add(d.count()); }
};

}  // namespace stelvarin::testing
