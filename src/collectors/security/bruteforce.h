#pragma once

// Brute-force detection: failures per minute for about a day, and the failure times of each
// source address for the last hour, turned every cycle into the five-minute count, the usual
// five-minute count (the median of the earlier intervals), a burst flag and the busiest
// addresses of the last ten minutes. The owning collector serialises every call.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "collectors/security/auth_scan.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

inline constexpr size_t kMaxFailureAddresses = 10000;

// The failure times of each source address, in the order they were recorded. When the log is
// full a new address first pushes out the address whose latest failure is the oldest; an index
// by latest failure keeps that cheap.
class failureLog {
 public:
  explicit failureLog(size_t max_ip = kMaxFailureAddresses) : maxIP_(max_ip) {}
  // The index points at the map's own keys: copies would point into the original. Moves keep
  // the nodes, and with them the keys.
  failureLog(const failureLog&) = delete;
  failureLog& operator=(const failureLog&) = delete;
  failureLog(failureLog&&) = default;
  failureLog& operator=(failureLog&&) = default;

  // count failures at t.
  void add(std::string_view ip, base::Time t, int64_t count = 1);
  // Removes the address whose most recent failure is the earliest.
  void evictOldest();
  // Drops the times before now - 1 h, and addresses left without any.
  void prune(base::Time now);
  // The address's failures f with t - 1 h <= f < t.
  int64_t before(std::string_view ip, base::Time t) const;
  // Every address with its failures f in now - window < f <= now, those with none left out.
  std::vector<ipCount> within(base::Time now, base::Duration window) const;

  size_t size() const { return byIP_.size(); }
  bool contains(std::string_view ip) const { return byIP_.find(ip) != byIP_.end(); }
  // The times held for an address, one per failure (empty when it is not held).
  std::vector<base::Time> times(std::string_view ip) const;

 private:
  using indexKey = std::pair<base::Time, const std::string*>;
  // Failures at one time: a repeated message counts several at once.
  struct failuresAt {
    base::Time at;
    int64_t count;
  };
  struct entry {
    std::vector<failuresAt> times;
  };
  using entryMap = std::unordered_map<std::string, entry, textHash, std::equal_to<>>;

  void reindex(const std::string& ip, base::Time old_last, base::Time new_last);

  entryMap byIP_;
  std::set<indexKey> byLast_;
  size_t maxIP_;
};

class bruteForceState {
 public:
  explicit bruteForceState(base::Time started, size_t max_ip = kMaxFailureAddresses)
      : started_(started), failures_(max_ip) {}

  // count failures at t; an empty address counts only per minute.
  void recordFailure(std::string_view ip, base::Time t, int64_t count = 1);
  // Appends the brute-force gauges for now, in their fixed order.
  void appendMetrics(base::Time now, metrics::MetricBuilder& builder,
                     std::vector<metrics::Metric>& out);

  failureLog& failures() { return failures_; }
  const std::map<int64_t, int64_t>& perMinute() const { return perMinute_; }
  std::optional<base::Time> firstFailure() const { return firstFailure_; }

 private:
  // Failures per minute, keyed by the minute's start in Unix seconds.
  std::map<int64_t, int64_t> perMinute_;
  base::Time started_;
  std::optional<base::Time> firstFailure_;
  failureLog failures_;
};

}  // namespace stelvarin::collectors::security
