#pragma once

// Waiting in tests for what other threads or processes do.

#include <chrono>
#include <functional>
#include <thread>

namespace stelvarin::testing {

// Asks cond every 2 ms until it holds or limit has passed; false when it never held.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace stelvarin::testing
