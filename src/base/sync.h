#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace stelvarin::base {

// OneSlot is a request queue of capacity one: Post never blocks, and a request made while one is
// pending is dropped.
class OneSlot {
 public:
  // Returns false when a request was already pending (this one is dropped).
  bool Post() {
    {
      std::lock_guard lock(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_all();
    return true;
  }
  // Take consumes a pending request; false when none was pending.
  bool Take() {
    std::lock_guard lock(mu_);
    bool p = pending_;
    pending_ = false;
    return p;
  }
  bool Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }
  // Waits up to d for a request and consumes it.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Event is set once and stays set; waiters wake when it is set.
class Event {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace stelvarin::base
