// The health tracker: the observe and diff steps over the memory it keeps, under its lock.
#include "collectors/k8s/health_tracker.h"

#include "collectors/k8s/snapshots.h"

namespace stelvarin::collectors::k8s {

healthTracker::healthTracker(log::Logger logger) : logger_(std::move(logger)) {}

// A zero or negative value leaves the setting as it is now and does not bring back the default.
// Both values change under one lock, so observe cannot copy a policy that is half old and half
// new.
void healthTracker::setThresholds(base::Duration sustainedFor, base::Duration rolloutGrace) {
  std::lock_guard lock(mu_);
  if (sustainedFor > base::Duration::zero()) noise_.sustainedFor = sustainedFor;
  if (rolloutGrace > base::Duration::zero()) noise_.rolloutGrace = rolloutGrace;
}

noisePolicy healthTracker::noise() const {
  std::lock_guard lock(mu_);
  return noise_;
}

std::optional<base::Time> healthTracker::reclaimedAt() const {
  std::lock_guard lock(mu_);
  return reclaimedAt_;
}

// With a, b and c remembered and b, c and d given, one node is gone and the new node d counts for
// nothing. The first call has nothing to compare with and finds no removal, while an empty list
// counts every remembered node as gone. Call it before observe for the new reclaim time to apply
// in the same cycle.
void healthTracker::trackNodeRemovals(const objectList<Node>& nodes, base::Time now) {
  std::unordered_set<std::string> current;
  current.reserve(nodes.size());
  for (const Node& n : nodes) current.insert(n.key());
  int64_t gone = 0;
  {
    std::lock_guard lock(mu_);
    for (const std::string& k : lastNodeKeys_) {
      if (!current.contains(k)) ++gone;
    }
    // Without a removal the earlier time stays, so a quiet cycle neither clears nor extends the
    // window.
    if (gone > 0) reclaimedAt_ = now;
    lastNodeKeys_ = std::move(current);
  }
  // Runs after the lock is released: the counter is atomic and the logger need not hold up other
  // callers.
  if (gone > 0) {
    nodeCycles_.fetch_add(gone);
    logger_.Info(
        "kubernetes: node(s) cycled",
        {{"count", gone}, {"note", "transient pod churn suppressed for the reclaim window"}});
  }
}

// The environment comes in by value, so overwriting its policy and reclaim time leaves the
// caller's copy alone.
observeResult healthTracker::observe(observeEnv env, const objectList<Pod>& pods,
                                     const objectList<Node>& nodes, const objectList<Job>& jobs,
                                     const std::vector<workloadState>& workloads,
                                     const objectList<PodDisruptionBudget>& pdbs,
                                     const std::vector<serviceEndpoints>& services,
                                     base::Time now) {
  std::lock_guard lock(mu_);
  env.policy = noise_;
  env.reclaimedAt = reclaimedAt_;
  return k8s::observe(memory_, env, pods, nodes, jobs, workloads, pdbs, services, now);
}

std::vector<transition> healthTracker::diff(std::vector<observation> observations, base::Time now,
                                            const staleTest& stale) {
  std::lock_guard lock(mu_);
  return k8s::diff(memory_, std::move(observations), now, stale);
}

// Reads the observations that diff stores, so until diff has run the answer is that of the cycle
// before.
std::vector<std::string> healthTracker::activeTargets() const {
  std::lock_guard lock(mu_);
  return k8s::activeTargets(memory_.lastObserved);
}

std::string healthTracker::reconcileDigest() const {
  std::lock_guard lock(mu_);
  return k8s::reconcileDigest(memory_.lastObserved);
}

}  // namespace stelvarin::collectors::k8s
