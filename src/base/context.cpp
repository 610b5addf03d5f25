/*
 * Implements cancellation contexts as a tree of shared states, each with its own mutex. A cancel
 * sets the reason once, wakes sleepers, passes down to the children and then runs callbacks; a
 * deadline is instead noticed by whoever looks at the clock. Parents and children refer to each
 * other weakly, so only Context copies keep a state alive. No function holds two states' locks at
 * once, and callbacks run with none held; changes must keep both rules to stay free of deadlocks.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace stelvarin::base {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  const ErrorKind* reason = nullptr;  // set once when the context ends
  std::optional<SteadyTime> deadline;
  std::weak_ptr<ContextState> parent;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
};

namespace {

// The first caller to set the reason does the work and later ones return at once. Both lists are
// swapped out under the lock and used after it is released, so a callback may call back into this
// context. The last step takes the state off its parent's list; when the parent is the one
// canceling, that list is already empty.
void cancelState(const std::shared_ptr<ContextState>& s, const ErrorKind* reason) {
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->reason != nullptr) return;
    s->reason = reason;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, reason);
  }
  for (auto& [id, fn] : callbacks) fn();
  if (auto p = s->parent.lock()) {
    std::lock_guard lock(p->mu);
    auto& v = p->children;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const std::weak_ptr<ContextState>& w) {
                             auto c = w.lock();
                             return !c || c == s;
                           }),
            v.end());
  }
}

// Checks the deadline with the lock held; returns true when the context has ended.
bool endedLocked(ContextState& s) {
  if (s.reason != nullptr) return true;
  return s.deadline && SteadyClock::now() >= *s.deadline;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

std::optional<Error> Context::Err() const {
  const ErrorKind* reason = nullptr;
  bool expired = false;
  {
    std::lock_guard lock(state_->mu);
    reason = state_->reason;
    if (reason == nullptr && state_->deadline && SteadyClock::now() >= *state_->deadline) {
      expired = true;
    }
  }
  if (expired) {
    // A passed deadline is recorded without running the cancel callbacks: the caller may hold a
    // lock that a callback needs. Children carry the same or an earlier deadline and notice it
    // themselves; waiters wake at the deadline on their own.
    std::lock_guard lock(state_->mu);
    // The lock was released in between, so a cancel may have come first; its reason then stands.
    if (state_->reason == nullptr) {
      state_->reason = &kDeadlineExceeded;
      state_->callbacks.clear();
    }
    reason = state_->reason;
  }
  if (reason == nullptr) return std::nullopt;
  return MakeError(*reason);
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::Sleep(SteadyClock::duration d) const { return SleepUntil(SteadyClock::now() + d); }

bool Context::SleepUntil(SteadyTime t) const {
  std::unique_lock lock(state_->mu);
  SteadyTime until = t;
  // The wait ends at the earlier of the two times, and the loop absorbs spurious wakeups. If t and
  // the deadline have both passed, the context counts as ended and the result is false.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  while (state_->reason == nullptr && SteadyClock::now() < until) {
    state_->cv.wait_until(lock, until);
  }
  bool ended = endedLocked(*state_);
  lock.unlock();
  if (ended) {
    Err();  // records an expired deadline and cancels children
    return false;
  }
  return true;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  while (!endedLocked(*state_)) {
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
  lock.unlock();
  Err();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregister the old callback; the members stay alive to take the new values.
    unregister();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { unregister(); }

void Context::Registration::unregister() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    // Once cancelState has swapped the callbacks out there is nothing to erase, and the callback
    // still runs.
    s->callbacks.erase(id_);
  }
  id_ = 0;
}

Context::Registration Context::AfterCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (state_->reason == nullptr) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Reached when the context has already ended: fn runs at once in the caller's thread, outside
  // the lock, and the returned registration is empty.
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  const ErrorKind* inherited = nullptr;
  {
    std::lock_guard lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
    child->parent = parent.state_;
    inherited = parent.state_->reason;
    if (inherited == nullptr) {
      auto& v = parent.state_->children;
      // Drops expired children only when the size is a power of two from 64 up (64 & 63 is 0), so
      // the cost of the scans stays small against the number of insertions.
      if (v.size() >= 64 && (v.size() & (v.size() - 1)) == 0) {
        v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
      }
      v.push_back(child);
    }
  }
  if (inherited != nullptr) child->reason = inherited;
  // The cancel function does not keep the context alive, and calling it after the last copy is
  // gone does nothing.
  std::weak_ptr<ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) cancelState(s, &kCanceled);
  };
  return {Context(child), std::move(cancel)};
}

// A deadline can only move earlier: with 30 ms left on the parent, asking for 10 s keeps the 30
// ms.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, SteadyClock::duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace stelvarin::base
