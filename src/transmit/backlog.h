#pragma once

#include <chrono>
#include <deque>
#include <vector>

#include "base/time.h"
#include "metrics/metric.h"

namespace stelvarin::transmit {

// Readings kept from failed posts, oldest first. Readings taken out and put back return to the
// front; beyond the limit the oldest go.
class Backlog {
 public:
  explicit Backlog(size_t max = 10000, base::Duration max_age = std::chrono::hours(2))
      : max_(max), maxAge_(max_age) {}

  size_t len() const { return items_.size(); }

  // Drops expired readings from the front (stopping at the first that is not expired) and hands
  // out up to n readings in order.
  std::vector<metrics::Metric> take(size_t n, base::Time now);

  // Puts readings back at the front in their order, then cuts to the newest max.
  void pushFront(std::vector<metrics::Metric> readings);
  // Appends readings at the end, then cuts to the newest max.
  void pushBack(std::vector<metrics::Metric> readings);

 private:
  void trim();

  std::deque<metrics::Metric> items_;
  size_t max_;
  base::Duration maxAge_;
};

// Carries the collector snapshots of a failed cycle into the next one: undelivered snapshots
// superseded by a fresh one of the same type go, of the "k8s_health_delta" snapshots only the
// newest 8 stay, and the fresh snapshots follow.
std::vector<metrics::Snapshot> mergeSnapshots(const std::vector<metrics::Snapshot>& undelivered,
                                              std::vector<metrics::Snapshot> fresh);

}  // namespace stelvarin::transmit
