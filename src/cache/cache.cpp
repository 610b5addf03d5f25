/*
 * Keeps values under string keys, each with an expiry instant, in one map behind a reader-writer
 * lock. Lookups hold the lock shared, so they report an expired entry as absent but leave it
 * stored; erasing is left to the clean-up pass, which locks exclusively. The background thread
 * calls that pass through this, so the Manager must outlive the running task.
 */
#include "cache/cache.h"

#include <condition_variable>
#include <mutex>

#include "base/thread.h"

namespace stelvarin::cache {

Manager::Manager(std::shared_ptr<const base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::RealClock()) {}

std::optional<std::any> Manager::Get(const std::string& key) const {
  const base::SteadyTime now = clock_->Steady();
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.IsExpired(now)) return std::nullopt;
  return it->second.Value;
}

void Manager::Set(const std::string& key, std::any value, base::Duration ttl) {
  const base::SteadyTime expires = clock_->Steady() + ttl;
  std::unique_lock lock(mu_);
  entries_[key] = Entry{std::move(value), expires};
}

std::optional<base::Duration> Manager::TimeToLive(const std::string& key) const {
  const base::SteadyTime now = clock_->Steady();
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.IsExpired(now)) return std::nullopt;
  return std::chrono::duration_cast<base::Duration>(it->second.ExpiresAt - now);
}

void Manager::CleanExpired() {
  const base::SteadyTime now = clock_->Steady();
  std::unique_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Strict, to agree with IsExpired: an entry whose expiry equals now is still served and must
    // stay.
    if (it->second.ExpiresAt < now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Manager::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

Manager::Cleanup Manager::StartCleanup(base::Duration interval) {
  return Cleanup(std::jthread([this, interval](const std::stop_token& st) {
    base::SetThreadName("stv-cache");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto next = std::chrono::steady_clock::now() + interval;
    while (!st.stop_requested()) {
      // The predicate is constantly false, so the wait returns false at the deadline and on a stop
      // request alike; the check below tells them apart.
      if (cv.wait_until(lock, st, next, [] { return false; })) break;
      if (st.stop_requested()) break;
      CleanExpired();
      next += interval;
      auto now = std::chrono::steady_clock::now();
      // With a 5 ms interval, a pass due at 5 and ending at 17 leaves next at 10, so it moves to
      // 22.
      if (next < now) next = now + interval;  // a ticker holds at most one pending tick
    }
  }));
}

Manager& DefaultManager() {
  static Manager m;
  return m;
}

}  // namespace stelvarin::cache
