#pragma once

// The health rules: pure judgements of one cached object (healthy, or unhealthy with a reason
// word and a message for a person), plus the helpers the collection cycle needs around them:
// EndpointSlices added up per Service, a pod's controlling workload and the failed Jobs that a
// newer run of the same controller has superseded. The reason words are what the service sees.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/time.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/api/watch_cache.h"

namespace stelvarin::collectors::k8s {

// The result of every rule. reason and message are empty when healthy.
struct healthVerdict {
  bool healthy = true;
  std::string reason;
  std::string message;
  bool operator==(const healthVerdict&) const = default;
};

// One Deployment, StatefulSet or DaemonSet as the rules see it.
struct workloadState {
  std::string kind;  // "Deployment", "StatefulSet" or "DaemonSet"
  std::string namespace_;
  std::string name;
  int64_t desired = 0;
  int64_t available = 0;
  int64_t updated = 0;
  bool rollingOut = false;
  // kind "|" namespace "|" name.
  std::string key() const;
  // kind "/" name.
  std::string ref() const;
  bool operator==(const workloadState&) const = default;
};

// The workload states of the cached objects. desired is the object's wanted replica count
// (1 when absent) for Deployments and StatefulSets, the desired number scheduled for DaemonSets.
workloadState workloadStateOfDeployment(const Deployment& d);
workloadState workloadStateOfStatefulSet(const StatefulSet& s);
workloadState workloadStateOfDaemonSet(const DaemonSet& d);
int64_t desiredReplicas(const DeploymentSpec& spec);
// A newer generation not yet observed, or fewer updated replicas than desired.
bool isRollingOut(int64_t generation, int64_t observedGeneration, int64_t desired, int64_t updated);

// One Service as its EndpointSlices describe it.
struct serviceEndpoints {
  std::string namespace_;
  std::string name;
  int64_t total = 0;
  int64_t ready = 0;
  bool operator==(const serviceEndpoints&) const = default;
};

// Waiting reasons that make a container a problem (exact, case-sensitive).
inline constexpr std::array<std::string_view, 8> problemWaitingReasons = {
    "CrashLoopBackOff",           "ImagePullBackOff",     "ErrImagePull",      "InvalidImageName",
    "CreateContainerConfigError", "CreateContainerError", "RunContainerError", "CtrOOMKilled"};

// The verdict of a pod and its restart count (the containers' restarts, init containers not
// counted, whatever the verdict). A Pending pod becomes "Pending" once strictly older than
// pendingThreshold.
std::pair<healthVerdict, int64_t> podHealth(base::Time now, base::Duration pendingThreshold,
                                            const Pod& pod);

// The problem of one container, and whether there is one.
std::pair<healthVerdict, bool> containerProblem(const ContainerStatus& status);

// The text without invalid UTF-8, cut to 256 characters with "…" added when longer.
std::string truncateMessage(std::string_view text);

healthVerdict nodeHealth(const Node& node);

// How long the pod exists; 0 for a missing, unreadable or future creation time.
base::Duration podAge(base::Time now, const Pod& pod);

// The first owner reference whose controller flag is present and true; null when none.
const OwnerReference* controllerRef(const ObjectMeta& meta);

// The kind and name of the Job's controller joined by "/"; empty when it has none.
std::string jobOwner(const Job& job);

struct jobOutcome {
  bool failed = false;
  bool complete = false;
  bool finished() const { return failed || complete; }
};
// Scans the Job's conditions in order: a true "Failed" marks it failed and ends the scan, a
// true "Complete" marks it complete.
jobOutcome jobFinished(const Job& job);

// The controlling workload of a pod as kind "/" name, resolving a ReplicaSet to its own
// controller through the cache when it holds it (replicaSets may be null); empty when the pod has
// no controller.
std::string workloadOwner(const store<ReplicaSet>* replicaSets, const Pod& pod);

// Keys ("job|" namespace "|" name) of failed Jobs whose controller has a finished Job created
// strictly later.
std::unordered_set<std::string> supersededJobs(const objectList<Job>& jobs);

// stalled: the workload has been rolling out for at least the rollout grace.
healthVerdict workloadHealth(bool stalled, const workloadState& w);
healthVerdict pdbHealth(const PodDisruptionBudget& pdb);
healthVerdict endpointsHealth(const serviceEndpoints& svc);

// The endpoints of every Service named by a slice's service-name label, sorted by namespace,
// then name. Slices without the label are left out.
std::vector<serviceEndpoints> aggregateEndpointSlices(const objectList<EndpointSlice>& slices);

}  // namespace stelvarin::collectors::k8s
