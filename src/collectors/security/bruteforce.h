#pragma once

// Brute-force detection: failures per minute for about a day, and the failures of each source
// address for the last hour (counts per second in a bounded table, failure_log.h), turned every
// cycle into the five-minute count, the usual
// five-minute count (the median of the earlier intervals), a burst flag and the busiest
// addresses of the last ten minutes. The owning collector serialises every call.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collectors/security/auth_scan.h"
#include "collectors/security/failure_log.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

class bruteForceState {
 public:
  explicit bruteForceState(base::Time started, size_t max_ip = kMaxFailureAddresses,
                           size_t max_bytes = kFailureTableBytes)
      : started_(started), failures_(max_ip, max_bytes) {}

  // count failures at t; an empty address counts only per minute.
  void recordFailure(std::string_view ip, base::Time t, int64_t count = 1);
  // Records the failures of one read: its counts per minute and per address. Returns how many
  // of them the address table could time only more coarsely than their second.
  int64_t recordFailures(const authStats& stats);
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
