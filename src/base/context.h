#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace stelvarin::base {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

struct ContextState;

// Context carries cancellation and an optional deadline across calls and tasks.
// Copies share one state. A derived context ends when its parent ends; cancelling a derived
// context leaves the parent alone. Deadlines are observed by every wait and by Err(); no timer
// task runs for them.
class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  // Err is empty while the context runs, else "context canceled" (kind kCanceled) or
  // "context deadline exceeded" (kind kDeadlineExceeded).
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<SteadyTime> Deadline() const;

  // Sleep waits for d or until the context ends. Returns true when the full time passed.
  bool Sleep(SteadyClock::duration d) const;
  // SleepUntil waits until t or until the context ends. Returns true when t was reached.
  bool SleepUntil(SteadyTime t) const;
  // Wait blocks until the context ends.
  void Wait() const;

  // AfterCancel runs fn once when the context is cancelled (by its own cancel function or an
  // ancestor's), on the cancelling thread; at once when it already is. The returned handle
  // unregisters fn when destroyed. A deadline that passes does not run fn: code that waits on a
  // context with a deadline waits until that deadline itself.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    void unregister();
    std::weak_ptr<ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration AfterCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

using CancelFunc = std::function<void()>;

// WithCancel returns a child context and the function that cancels it. Calling the function more
// than once is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, SteadyClock::duration timeout);

// CancelOnDestroy cancels a context when it goes out of scope.
class CancelOnDestroy {
 public:
  explicit CancelOnDestroy(CancelFunc f) : f_(std::move(f)) {}
  CancelOnDestroy(const CancelOnDestroy&) = delete;
  CancelOnDestroy& operator=(const CancelOnDestroy&) = delete;
  ~CancelOnDestroy() {
    if (f_) f_();
  }

 private:
  CancelFunc f_;
};

}  // namespace stelvarin::base
