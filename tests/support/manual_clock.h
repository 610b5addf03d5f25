#pragma once

// A wall clock that tests move by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/time.h"

namespace stelvarin::testing {

// Starts at 2025-03-01T12:00:00Z unless given a start. Copies share one time, so a component
// given fn() sees what advance() does.
struct ManualClock {
  ManualClock() = default;
  explicit ManualClock(base::Time start) { ns->store(base::UnixNanos(start)); }

  std::shared_ptr<std::atomic<int64_t>> ns =
      std::make_shared<std::atomic<int64_t>>(int64_t{1740830400} * 1000000000);
  std::function<base::Time()> fn() const {
    return [n = ns] {
      return base::Time(
          std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(n->load())));
    };
  }
  base::Time now() const { return fn()(); }
  void advance(base::Duration d) { ns->fetch_add(d.count()); }
};

}  // namespace stelvarin::testing
