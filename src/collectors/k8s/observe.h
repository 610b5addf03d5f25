#pragma once

// Observations: every object that matters for the cluster's health judged once per cycle, held
// back or shown by the noise policy, counted for the cluster-health picture and the metrics, and
// compared with the previous cycle so that each change of a shown finding becomes a transition.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/api/watch_cache.h"
#include "collectors/k8s/freshness.h"
#include "collectors/k8s/health.h"
#include "collectors/k8s/images.h"
#include "collectors/k8s/noise.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

// One judged object of one cycle.
struct observation {
  std::string key;   // unique per object, for example "pod|" namespace "|" name
  std::string kind;  // "workload", "pdb", "service", "node", "pod" or "job"
  std::string namespace_;
  std::string name;
  bool healthy = true;
  bool surface = false;  // shown now under the noise policy
  std::string reason;
  std::string message;
  std::string owner;  // kind "/" name, empty when not applicable
  std::string node;
  int64_t count = 0;  // a pod's restarts
  int64_t desired = 0;
  int64_t available = 0;
  bool operator==(const observation&) const = default;
};

// namespace "/" ref when both are non-empty, else ref.
std::string qualify(std::string_view ns, std::string_view ref);
// The id a finding is reported under: the qualified owner when there is one, else the key.
std::string targetOf(const observation& o);

struct nsCounts {
  int64_t podsRunning = 0;
  int64_t podsPending = 0;
  int64_t podsFailing = 0;
  int64_t jobsFailing = 0;
  int64_t workloadsDegraded = 0;
  bool operator==(const nsCounts&) const = default;
};

// A shown workload-level finding (a workload, budget, service, or the owner of a failed Job),
// with the first failing pod of that owner when there is one.
struct degradedWorkload {
  std::string namespace_;
  std::string workload;  // kind "/" name
  std::string reason;
  std::string message;
  int64_t desired = 0;
  int64_t available = 0;
  std::string pod;
  std::string podReason;
  std::string podMessage;
  bool operator==(const degradedWorkload&) const = default;
};

// Namespace under which objects without one are counted.
inline constexpr std::string_view kClusterNamespace = "_cluster";

// What one cycle's observations add up to.
struct cycleSummary {
  k8s::freshness freshness;  // filled in by the cycle
  std::map<std::string, nsCounts, std::less<>> namespaces;
  int64_t nodesTotal = 0;
  int64_t nodesReady = 0;
  int64_t nodesPressured = 0;
  int64_t podsRunning = 0;
  int64_t podsPending = 0;
  int64_t podsFailing = 0;
  int64_t jobsFailing = 0;
  int64_t restarts = 0;
  int64_t workloadsTotal = 0;
  std::vector<std::string> degraded;  // ids of the shown workload-level findings, sorted
  std::map<std::string, degradedWorkload> degradedWorkloads;
  int64_t suppressed = 0;
};

// What the collector remembers between cycles, guarded by its lock.
struct healthMemory {
  std::unordered_map<std::string, base::Time> unhealthySince;
  std::unordered_map<std::string, base::Time> rollingOutSince;
  std::unordered_map<std::string, observation> lastObserved;
};

// What observe reads besides the objects; it changes none of it.
struct observeEnv {
  noisePolicy policy = defaultNoisePolicy();
  std::optional<base::Time> reclaimedAt;
  namespaceFilter skip;                            // true for an excluded namespace; may be empty
  const store<ReplicaSet>* replicaSets = nullptr;  // resolves pods' ReplicaSets to their owners
  base::Duration pendingThreshold = std::chrono::minutes(5);
};

struct observeResult {
  std::vector<observation> observations;  // workloads, budgets, services, nodes, pods, Jobs
  cycleSummary summary;
};

// Judges every object, tracks how long each has been unhealthy (and each workload rolling out)
// in mem, and counts the summary.
observeResult observe(healthMemory& mem, const observeEnv& env, const objectList<Pod>& pods,
                      const objectList<Node>& nodes, const objectList<Job>& jobs,
                      const std::vector<workloadState>& workloads,
                      const objectList<PodDisruptionBudget>& pdbs,
                      const std::vector<serviceEndpoints>& services, base::Time now);

// The verdict of a Job: the first true "Failed" condition makes it "JobFailed".
healthVerdict jobHealth(const Job& job);

// One change of a shown finding.
struct transition {
  std::string state;  // "unhealthy" or "recovered"
  observation obs;
  bool operator==(const transition&) const = default;
};

// True when the caches behind an observation's kind are stale.
using staleTest = std::function<bool(const observation&)>;

// Compares the observations with mem.lastObserved and replaces it: shown findings that are new
// or changed their reason become "unhealthy", shown ones no longer shown or gone "recovered".
// Observations of stale kinds are carried over unchanged. Tracking entries of keys that are no
// longer observed are dropped.
std::vector<transition> diff(healthMemory& mem, std::vector<observation> observations,
                             base::Time now, const staleTest& stale);

// One transition as the service reads it.
base::Json deltaOf(std::string_view state, base::Time now, const observation& o);
// The "k8s_health_delta" snapshot of one cycle's transitions.
metrics::Snapshot deltaSnapshot(const std::string& cluster, const std::vector<transition>& ts,
                                base::Time now);

}  // namespace stelvarin::collectors::k8s
