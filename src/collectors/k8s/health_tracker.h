#pragma once

// The health tracker: what the cluster-health judgement remembers between cycles (how long each
// finding has been unhealthy, each workload rolling out, the last observations), the noise policy
// it judges with and the nodes of the last cycle, whose removal opens the reclaim window.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/health.h"
#include "collectors/k8s/noise.h"
#include "collectors/k8s/observe.h"
#include "log/logger.h"

namespace stelvarin::collectors::k8s {

class healthTracker {
 public:
  explicit healthTracker(log::Logger logger);
  healthTracker(const healthTracker&) = delete;
  healthTracker& operator=(const healthTracker&) = delete;

  // Replaces the policy's sustainedFor and rolloutGrace, each only when positive.
  void setThresholds(base::Duration sustainedFor, base::Duration rolloutGrace);
  noisePolicy noise() const;

  // Compares the nodes with those of the last call: a node gone opens the reclaim window at now
  // and counts as one node cycled.
  void trackNodeRemovals(const objectList<Node>& nodes, base::Time now);
  int64_t nodeCycles() const { return nodeCycles_.load(); }
  std::optional<base::Time> reclaimedAt() const;

  // Judges the objects with the tracker's policy and reclaim window in place of env's.
  observeResult observe(observeEnv env, const objectList<Pod>& pods, const objectList<Node>& nodes,
                        const objectList<Job>& jobs, const std::vector<workloadState>& workloads,
                        const objectList<PodDisruptionBudget>& pdbs,
                        const std::vector<serviceEndpoints>& services, base::Time now);
  // The transitions against the last observations, which the observations then replace.
  std::vector<transition> diff(std::vector<observation> observations, base::Time now,
                               const staleTest& stale);
  // The targets shown now and the digest of every last observation.
  std::vector<std::string> activeTargets() const;
  std::string reconcileDigest() const;

 private:
  log::Logger logger_;
  mutable std::mutex mu_;
  noisePolicy noise_ = defaultNoisePolicy();      // guarded by mu_
  healthMemory memory_;                           // guarded by mu_
  std::unordered_set<std::string> lastNodeKeys_;  // guarded by mu_
  std::optional<base::Time> reclaimedAt_;         // guarded by mu_
  std::atomic<int64_t> nodeCycles_{0};
};

}  // namespace stelvarin::collectors::k8s
