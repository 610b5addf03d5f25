// The collector's side of observations and cluster snapshots: the rules and payloads are pure
// functions; here they meet the collector's memory, settings and lock.
#include "collectors/k8s/collector.h"
#include "collectors/k8s/snapshots.h"

namespace stelvarin::collectors::k8s {

namespace {

// The ReplicaSet cache as the owner look-up reads it; null before the watch set exists.
const store<ReplicaSet>* replicaSetStore(const std::shared_ptr<reflector<ReplicaSet>>& r) {
  // The result borrows from the reflector and is not a copy, so it is good only while the
  // reflector lives.
  return r ? &r->store() : nullptr;
}

}  // namespace

// An empty filter means that no namespace is skipped, so code that uses it tests it before calling
// it. A filled one keeps what load() returned inside its capture, so a later change of
// excludedNamespaces_ does not alter a filter already handed out.
namespaceFilter Collector::skipFilter() const {
  auto set = excludedNamespaces_.load();
  if (!set || set->empty()) return {};
  return [set = std::move(set)](std::string_view ns) {
    // An object without a namespace is kept whatever the set holds.
    return !ns.empty() && set->contains(std::string(ns));
  };
}

// The filter, the ReplicaSet store and the pending threshold are gathered before mu_ is taken. The
// noise policy and the reclaim time are read under it, in the same critical section that judges,
// so both belong to the same moment as health_.
observeResult Collector::observe(const objectList<Pod>& pods, const objectList<Node>& nodes,
                                 const objectList<Job>& jobs,
                                 const std::vector<workloadState>& workloads,
                                 const objectList<PodDisruptionBudget>& pdbs,
                                 const std::vector<serviceEndpoints>& services, base::Time now) {
  observeEnv env;
  env.skip = skipFilter();
  env.replicaSets = replicaSetStore(watches_->replicaSets());
  env.pendingThreshold = pendingThreshold_;
  // Held until k8s::observe returns, because that call works on health_ itself.
  std::lock_guard lock(mu_);
  env.policy = noise_;
  env.reclaimedAt = reclaimedAt_;
  return k8s::observe(health_, env, pods, nodes, jobs, workloads, pdbs, services, now);
}

// Takes mu_ anew instead of keeping it from observe, so other callers can get in between the two
// steps. The observations are moved on, not copied.
std::vector<transition> Collector::diff(std::vector<observation> observations, base::Time now,
                                        const staleTest& stale) {
  std::lock_guard lock(mu_);
  return k8s::diff(health_, std::move(observations), now, stale);
}

metrics::Snapshot Collector::deltaSnapshot(const std::vector<transition>& transitions,
                                           base::Time now) const {
  return k8s::deltaSnapshot(clusterName_, transitions, now);
}

std::vector<std::string> Collector::activeTargets() const {
  std::lock_guard lock(mu_);
  return k8s::activeTargets(health_.lastObserved);
}

std::string Collector::reconcileDigest() const {
  std::lock_guard lock(mu_);
  return k8s::reconcileDigest(health_.lastObserved);
}

metrics::Snapshot Collector::reconcileSnapshot(base::Time now, const cycleSummary& summary) const {
  return reconcilePayload(clusterName_, currentVersion(), summary, activeTargets(),
                          reconcileDigest(), now);
}

// The filter is built anew on each call, so a change to the excluded namespaces shows in the next
// snapshot.
metrics::Snapshot Collector::componentSnapshot(const objectList<Pod>& pods, base::Time now) const {
  return componentPayload(
      clusterName_, currentVersion(),
      componentInventory(pods, skipFilter(), replicaSetStore(watches_->replicaSets())), now);
}

metrics::Snapshot Collector::inventorySnapshot(const objectList<Pod>& pods,
                                               const std::vector<workloadState>& workloads,
                                               base::Time now) const {
  return inventoryPayload(clusterName_, pods, workloads, now);
}

}  // namespace stelvarin::collectors::k8s
