#include "cache/cache.h"

#include <condition_variable>
#include <mutex>

namespace stelvarin::cache {

std::optional<std::any> Manager::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.IsExpired()) return std::nullopt;
  return it->second.Value;
}

void Manager::Set(const std::string& key, std::any value, base::Duration ttl) {
  auto expires = base::Now() + std::chrono::duration_cast<base::Time::duration>(ttl);
  std::unique_lock lock(mu_);
  entries_[key] = Entry{std::move(value), expires};
}

std::optional<base::Duration> Manager::TimeToLive(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.IsExpired()) return std::nullopt;
  return std::chrono::duration_cast<base::Duration>(it->second.ExpiresAt - base::Now());
}

void Manager::CleanExpired() {
  std::unique_lock lock(mu_);
  auto now = base::Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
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
  return Cleanup(std::jthread([this, interval](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto next = std::chrono::steady_clock::now() + interval;
    while (!st.stop_requested()) {
      if (cv.wait_until(lock, st, next, [] { return false; })) break;
      if (st.stop_requested()) break;
      CleanExpired();
      next += interval;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + interval;  // a ticker holds at most one pending tick
    }
  }));
}

Manager& DefaultManager() {
  static Manager m;
  return m;
}

}  // namespace stelvarin::cache
