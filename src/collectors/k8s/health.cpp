/*
 * Turns cached Kubernetes objects into health verdicts, without I/O and without state kept between
 * calls. Each rule tests its conditions in a fixed order and returns at the first that decides, so
 * the order of the checks sets which reason is reported. Deployments, StatefulSets and DaemonSets
 * are first reduced to one common state, which a single workload rule then judges; EndpointSlices
 * are likewise summed per Service before the endpoint rule. The current time, the pending
 * threshold and whether a rollout has stalled come in as arguments.
 */
#include "collectors/k8s/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "base/strings.h"

namespace stelvarin::collectors::k8s {

std::string workloadState::key() const { return kind + "|" + namespace_ + "|" + name; }
std::string workloadState::ref() const { return kind + "/" + name; }

int64_t desiredReplicas(const DeploymentSpec& spec) { return spec.Replicas.value_or(1); }

bool isRollingOut(int64_t generation, int64_t observedGeneration, int64_t desired,
                  int64_t updated) {
  // Generation 5 with observed generation 4 counts as rolling out even when the replica numbers
  // match, because the status still describes the older spec. A generation of 0 skips that test.
  // With 3 desired and 2 updated the second test holds; with 0 desired it cannot.
  return (generation > 0 && observedGeneration < generation) || (desired >= 1 && updated < desired);
}

workloadState workloadStateOfDeployment(const Deployment& d) {
  workloadState w{"Deployment",
                  d.Metadata.Namespace,
                  d.Metadata.Name,
                  desiredReplicas(d.Spec),
                  d.Status.AvailableReplicas,
                  d.Status.UpdatedReplicas,
                  false};
  // Set after the initializer because it reads w.desired and w.updated, which already hold the
  // defaulted replica count.
  w.rollingOut =
      isRollingOut(d.Metadata.Generation, d.Status.ObservedGeneration, w.desired, w.updated);
  return w;
}

workloadState workloadStateOfStatefulSet(const StatefulSet& s) {
  workloadState w{"StatefulSet",
                  s.Metadata.Namespace,
                  s.Metadata.Name,
                  desiredReplicas(s.Spec),
                  s.Status.AvailableReplicas,
                  s.Status.UpdatedReplicas,
                  false};
  w.rollingOut =
      isRollingOut(s.Metadata.Generation, s.Status.ObservedGeneration, w.desired, w.updated);
  return w;
}

workloadState workloadStateOfDaemonSet(const DaemonSet& d) {
  workloadState w{"DaemonSet",
                  d.Metadata.Namespace,
                  d.Metadata.Name,
                  d.Status.DesiredNumberScheduled,
                  d.Status.NumberAvailable,
                  d.Status.UpdatedNumberScheduled,
                  false};
  w.rollingOut =
      isRollingOut(d.Metadata.Generation, d.Status.ObservedGeneration, w.desired, w.updated);
  return w;
}

namespace {

constexpr size_t kMaxMessageRunes = 256;

bool isProblemWaitingReason(std::string_view reason) {
  return std::find(problemWaitingReasons.begin(), problemWaitingReasons.end(), reason) !=
         problemWaitingReasons.end();
}

healthVerdict unhealthy(std::string reason, std::string message) {
  return healthVerdict{false, std::move(reason), std::move(message)};
}

}  // namespace

std::pair<healthVerdict, bool> containerProblem(const ContainerStatus& status) {
  const ContainerState& state = status.State;
  // The current waiting state is tested before any termination, so a container in CrashLoopBackOff
  // after a memory kill reports CrashLoopBackOff, not OOMKilled.
  if (state.Waiting && isProblemWaitingReason(state.Waiting->Reason)) {
    return {unhealthy(state.Waiting->Reason, truncateMessage(state.Waiting->Message)), true};
  }
  if (state.Terminated && state.Terminated->Reason == "OOMKilled") {
    return {unhealthy("OOMKilled", truncateMessage(state.Terminated->Message)), true};
  }
  // A container that was killed for memory and came back ready is no longer a problem.
  const auto& last = status.LastState.Terminated;
  if (last && last->Reason == "OOMKilled" && !status.Ready) {
    return {unhealthy("OOMKilled", truncateMessage(last->Message)), true};
  }
  return {healthVerdict{}, false};
}

std::string truncateMessage(std::string_view text) {
  std::string out;
  // A character takes at most 4 bytes in UTF-8 and the ellipsis takes 3, so 256 * 4 + 3 = 1027
  // bytes hold the longest result without reallocation.
  out.reserve(std::min(text.size(), kMaxMessageRunes * 4 + 3));
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = base::DecodeRune(text, i, cp);
    // A U+FFFD that really stands in the text is encoded in 3 bytes, so the length of 1 tells an
    // undecodable byte from that character, which is kept.
    bool invalid = cp == 0xFFFD && n == 1;
    if (!invalid) {
      // Tested before appending, and only for valid characters: the ellipsis appears when a 257th
      // one exists. Exactly 256 characters followed by invalid bytes come back without it.
      if (runes == kMaxMessageRunes) {
        out += "\xE2\x80\xA6";  // …
        return out;
      }
      out.append(text.substr(i, n));
      ++runes;
    }
    i += n;
  }
  return out;
}

base::Duration podAge(base::Time now, const Pod& pod) {
  const std::string& created = pod.Metadata.CreationTimestamp;
  if (created.empty()) return base::Duration::zero();
  auto parsed = base::ParseRFC3339(created);
  // Age 0 is not above any non-negative threshold, so a pod with an unreadable or future creation
  // time is not reported as Pending by podHealth.
  if (!parsed || parsed->time > now) return base::Duration::zero();
  return now - parsed->time;
}

std::pair<healthVerdict, int64_t> podHealth(base::Time now, base::Duration pendingThreshold,
                                            const Pod& pod) {
  int64_t restarts = 0;
  // Summed before any verdict because every return below carries the count.
  for (const ContainerStatus& cs : pod.Status.ContainerStatuses) restarts += cs.RestartCount;

  const PodStatus& st = pod.Status;
  // Comes before the Failed phase so that an evicted pod gets this one spelling of the reason,
  // whatever case the status uses.
  if (base::EqualFold(st.Reason, "Evicted")) return {unhealthy("Evicted", st.Message), restarts};
  if (st.Phase == "Failed") {
    return {unhealthy(st.Reason.empty() ? "Failed" : st.Reason, st.Message), restarts};
  }
  // Returns before the container checks, so old container states cannot make a completed pod
  // unhealthy.
  if (st.Phase == "Succeeded") return {healthVerdict{}, restarts};
  for (const ContainerStatus& cs : st.InitContainerStatuses) {
    auto [v, found] = containerProblem(cs);
    // Init containers are looked at first, and the prefix marks them: a failing image pull there
    // reads "Init:ImagePullBackOff".
    if (found) return {unhealthy("Init:" + v.reason, std::move(v.message)), restarts};
  }
  for (const ContainerStatus& cs : st.ContainerStatuses) {
    auto [v, found] = containerProblem(cs);
    if (found) return {std::move(v), restarts};
  }
  if (st.Phase == "Pending") {
    for (const PodCondition& c : st.Conditions) {
      // Being unschedulable counts at once, without waiting for pendingThreshold; the age test
      // below covers the other pending pods.
      if (c.Type == "PodScheduled" && c.Status == "False" && c.Reason == "Unschedulable") {
        return {unhealthy("Unschedulable", c.Message), restarts};
      }
    }
    if (podAge(now, pod) > pendingThreshold) {
      return {unhealthy("Pending", "pod has not started"), restarts};
    }
  }
  return {healthVerdict{}, restarts};
}

healthVerdict nodeHealth(const Node& node) {
  const NodeCondition* ready = nullptr;
  const NodeCondition* pressure = nullptr;
  for (const NodeCondition& c : node.Status.Conditions) {
    if (c.Type == "Ready") {
      ready = &c;
    } else if (!pressure && c.Status == "True" &&
               (c.Type == "MemoryPressure" || c.Type == "DiskPressure" ||
                c.Type == "PIDPressure")) {
      pressure = &c;
    }
  }
  if (!ready) return unhealthy("NotReady", "");
  if (ready->Status != "True") {
    return unhealthy(ready->Reason.empty() ? "NotReady" : ready->Reason, ready->Message);
  }
  if (pressure) {
    // "MemoryPressure" becomes "memory", giving "node under memory pressure".
    std::string what = base::ToLower(base::TrimSuffix(pressure->Type, "Pressure"));
    return unhealthy(pressure->Type, "node under " + what + " pressure");
  }
  if (node.Spec.Unschedulable)
    return unhealthy("Cordoned", "node is cordoned (SchedulingDisabled)");
  return healthVerdict{};
}

const OwnerReference* controllerRef(const ObjectMeta& meta) {
  for (const OwnerReference& ref : meta.OwnerReferences) {
    // An absent controller flag counts as false. The returned pointer refers into meta and is
    // valid only as long as that object is.
    if (ref.Controller.value_or(false)) return &ref;
  }
  return nullptr;
}

std::string jobOwner(const Job& job) {
  const OwnerReference* ref = controllerRef(job.Metadata);
  if (!ref) return "";
  return ref->Kind + "/" + ref->Name;
}

jobOutcome jobFinished(const Job& job) {
  jobOutcome out;
  for (const JobCondition& c : job.Status.Conditions) {
    if (c.Status != "True") continue;
    if (c.Type == "Failed") {
      out.failed = true;
      // A Complete listed after a true Failed is not seen, while one listed before it leaves both
      // flags set; finished() is true either way.
      break;
    }
    if (c.Type == "Complete") out.complete = true;
  }
  return out;
}

std::string workloadOwner(const store<ReplicaSet>* replicaSets, const Pod& pod) {
  const OwnerReference* ref = controllerRef(pod.Metadata);
  if (!ref) return "";
  if (ref->Kind != "ReplicaSet" || !replicaSets) return ref->Kind + "/" + ref->Name;
  // A pod of ReplicaSet "web-1" whose controller is Deployment "web" gives "Deployment/web". If
  // the ReplicaSet is not cached or has no controller, the result falls back to
  // "ReplicaSet/web-1".
  if (auto rs = replicaSets->get(pod.Metadata.Namespace + "/" + ref->Name)) {
    if (const OwnerReference* up = controllerRef(rs->Metadata)) return up->Kind + "/" + up->Name;
  }
  return "ReplicaSet/" + ref->Name;
}

std::unordered_set<std::string> supersededJobs(const objectList<Job>& jobs) {
  struct run {
    std::string key;
    std::string owner;
    base::Time when;
  };
  // Jobs may come in any order, so the latest time per owner must be complete before a failed run
  // is compared; hence the second loop.
  std::map<std::string, base::Time> latest;  // owner to the latest finished creation time
  std::vector<run> failed;
  for (const Job& job : jobs) {
    std::string owner = jobOwner(job);
    if (owner.empty()) continue;
    jobOutcome outcome = jobFinished(job);
    if (!outcome.finished()) continue;
    auto created = base::ParseRFC3339(job.Metadata.CreationTimestamp);
    if (!created) continue;
    // The namespace is part of the key so that controllers of the same name in different
    // namespaces do not supersede each other's runs.
    std::string ownerKey = job.Metadata.Namespace + "|" + owner;
    auto [it, inserted] = latest.try_emplace(ownerKey, created->time);
    if (!inserted && created->time > it->second) it->second = created->time;
    if (outcome.failed) failed.push_back(run{job.key(), std::move(ownerKey), created->time});
  }
  std::unordered_set<std::string> out;
  for (run& r : failed) {
    // The failed run itself went into latest, so at() finds the owner. With runs at 10:00 (failed)
    // and 11:00 (failed), only the 10:00 one is superseded; equal times supersede nothing.
    if (latest.at(r.owner) > r.when) out.insert(std::move(r.key));
  }
  return out;
}

healthVerdict workloadHealth(bool stalled, const workloadState& w) {
  if (w.desired == 0 || w.available >= w.desired) return healthVerdict{};
  // A rollout in progress gets its grace before a shortfall counts.
  if (w.rollingOut && !stalled) return healthVerdict{};
  // Past the return above, a workload still rolling out is a stalled one, so the suffix needs no
  // second test. With 2 of 3 available the message is "2 of 3 replicas available (rollout has not
  // progressed)".
  std::string_view suffix = w.rollingOut ? " (rollout has not progressed)" : "";
  if (w.available > 0) {
    return unhealthy("Degraded",
                     fmt::format("{} of {} replicas available{}", w.available, w.desired, suffix));
  }
  return unhealthy("Unavailable", fmt::format("no replicas available (0/{}){}", w.desired, suffix));
}

healthVerdict pdbHealth(const PodDisruptionBudget& pdb) {
  const PDBStatus& s = pdb.Status;
  if (s.DesiredHealthy == 0 || s.CurrentHealthy >= s.DesiredHealthy) return healthVerdict{};
  return unhealthy("PDBViolated", fmt::format("{} healthy, {} required by the disruption budget",
                                              s.CurrentHealthy, s.DesiredHealthy));
}

healthVerdict endpointsHealth(const serviceEndpoints& svc) {
  // A Service without any endpoints is healthy here; the verdict needs at least one endpoint and
  // none ready.
  if (svc.total == 0 || svc.ready != 0) return healthVerdict{};
  return unhealthy("NoReadyEndpoints", fmt::format("none of {} endpoints are ready", svc.total));
}

std::vector<serviceEndpoints> aggregateEndpointSlices(const objectList<EndpointSlice>& slices) {
  // Keyed by (namespace, name), which is also the order of the result.
  std::map<std::pair<std::string, std::string>, serviceEndpoints> groups;
  for (const EndpointSlice& slice : slices) {
    std::string svc = slice.serviceName();
    if (svc.empty()) continue;
    auto [it, inserted] =
        groups.try_emplace(std::make_pair(slice.Metadata.Namespace, svc), serviceEndpoints{});
    serviceEndpoints& g = it->second;
    if (inserted) {
      g.namespace_ = slice.Metadata.Namespace;
      // svc can be moved only now, after the map key has taken its own copy.
      g.name = std::move(svc);
    }
    // Counts add up over the slices of a Service: 2 ready of 3 in one and 0 of 1 in another give 2
    // of 4.
    for (const Endpoint& ep : slice.Endpoints) {
      ++g.total;
      if (ep.ready()) ++g.ready;
    }
  }
  std::vector<serviceEndpoints> out;
  out.reserve(groups.size());
  for (auto& [k, g] : groups) out.push_back(std::move(g));
  return out;
}

}  // namespace stelvarin::collectors::k8s
