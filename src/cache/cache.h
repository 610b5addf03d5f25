#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"

namespace stelvarin::cache {

// A value with an expiry time. Ages are measured on the steady clock, so that a step of the
// wall clock neither expires every entry at once nor keeps stale ones.
struct Entry {
  std::any Value;
  base::SteadyTime ExpiresAt;
  bool IsExpired(base::SteadyTime now) const { return now > ExpiresAt; }
};

// A process-wide store of values that expire after a time-to-live. Values are stored as given;
// users store plain records by value and read them back with std::any_cast.
class Manager {
 public:
  // Ages are measured on clock's steady time, the real clock's when none.
  explicit Manager(std::shared_ptr<const base::Clock> clock = nullptr);

  // (value, found): an absent or expired entry is not found. Expired entries stay until the
  // next clean-up.
  std::optional<std::any> Get(const std::string& key) const;
  template <class T>
  std::optional<T> GetAs(const std::string& key) const {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (const T* p = std::any_cast<T>(&*v)) return *p;
    return std::nullopt;
  }
  void Set(const std::string& key, std::any value, base::Duration ttl);
  // How long the entry under key has left to live; none when it is absent or expired.
  std::optional<base::Duration> TimeToLive(const std::string& key) const;
  // Removes every entry whose expiry lies before now.
  void CleanExpired();
  size_t Size() const;

  // Starts a task that runs CleanExpired every interval until the returned handle is stopped
  // or destroyed. Stopping ends the task at once (or right after a running pass).
  class Cleanup {
   public:
    Cleanup() = default;
    explicit Cleanup(std::jthread t) : thread_(std::move(t)) {}
    void Stop() {
      if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
      }
    }

   private:
    std::jthread thread_;
  };
  [[nodiscard]] Cleanup StartCleanup(base::Duration interval);

 private:
  std::shared_ptr<const base::Clock> clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The one Manager of the process.
Manager& DefaultManager();

}  // namespace stelvarin::cache
