#pragma once

// The snapshots the cycles made and the agent has not taken yet.

#include <mutex>
#include <vector>

#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

class snapshotQueue {
 public:
  // Appends one cycle's snapshots in their order.
  void push(std::vector<metrics::Snapshot> snapshots) {
    if (snapshots.empty()) return;
    std::lock_guard lock(mu_);
    for (metrics::Snapshot& s : snapshots) pending_.push_back(std::move(s));
  }
  // The queued snapshots in queue order; the queue is emptied.
  std::vector<metrics::Snapshot> take() {
    std::vector<metrics::Snapshot> out;
    std::lock_guard lock(mu_);
    out.swap(pending_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<metrics::Snapshot> pending_;  // guarded by mu_
};

}  // namespace stelvarin::collectors::k8s
