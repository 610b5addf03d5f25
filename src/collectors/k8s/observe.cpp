/*
 * Judges the objects of one collection cycle and turns the result into change events. observe runs
 * each kind through an observer, which updates the ages in healthMemory and builds the cycle
 * summary and one observation per object not skipped. diff then compares those observations with
 * the ones kept from the cycle before and returns what became unhealthy or recovered, and
 * deltaSnapshot wraps these for sending. The same healthMemory has to be passed to observe and
 * then to diff in every cycle, because ages and last judgements live only there.
 */
#include "collectors/k8s/observe.h"

#include <algorithm>
#include <unordered_set>

namespace stelvarin::collectors::k8s {

// The slash is written only between two non-empty parts: "shop" and "Service/web" give
// "shop/Service/web", while an empty namespace gives just the reference.
std::string qualify(std::string_view ns, std::string_view ref) {
  std::string out;
  if (!ns.empty() && !ref.empty()) {
    out.reserve(ns.size() + 1 + ref.size());
    out.append(ns).append("/");
  }
  out.append(ref);
  return out;
}

// An object without an owner is its own target and is named by its key.
std::string targetOf(const observation& o) {
  return o.owner.empty() ? o.key : qualify(o.namespace_, o.owner);
}

// The first true Failed condition decides. Its message is preferred and the reason stands in when
// the message is empty; a job without such a condition counts as healthy, even if it is still
// running.
healthVerdict jobHealth(const Job& job) {
  for (const JobCondition& c : job.Status.Conditions) {
    if (c.Type == "Failed" && c.Status == "True") {
      return healthVerdict{false, "JobFailed", c.Message.empty() ? c.Reason : c.Message};
    }
  }
  return healthVerdict{};
}

namespace {

// A missing condition and the status "Unknown" both count as not true.
bool conditionTrue(const std::vector<NodeCondition>& conds, std::string_view type) {
  for (const NodeCondition& c : conds) {
    if (c.Type == type && c.Status == "True") return true;
  }
  return false;
}

bool nodeReady(const Node& n) { return conditionTrue(n.Status.Conditions, "Ready"); }

bool nodePressured(const Node& n) {
  const auto& c = n.Status.Conditions;
  return conditionTrue(c, "MemoryPressure") || conditionTrue(c, "DiskPressure") ||
         conditionTrue(c, "PIDPressure");
}

// A fault kept until finish, where it may explain its owner's entry. target is the owner's
// qualified id, the key of degradedWorkloads.
struct podFault {
  std::string target;
  std::string pod;
  std::string reason;
  std::string message;
};

// One run of observe: the memory it updates, what it reads and what it builds.
class observer {
 public:
  observer(healthMemory& mem, const observeEnv& env, base::Time now)
      : mem_(mem), env_(env), now_(now) {
    // Strictly less: with a window of 300 s, a node that vanished exactly 300 s ago no longer
    // holds anything back.
    reclaim_ = env.reclaimedAt && now - *env.reclaimedAt < env.policy.reclaimWindow;
  }

  bool skip(std::string_view ns) const { return env_.skip && env_.skip(ns); }

  // Updates how long the object is unhealthy and says whether its finding is shown.
  bool track(const std::string& key, const healthVerdict& v) {
    // Forgetting the start here means that the next fault begins again at age 0.
    if (v.healthy) {
      mem_.unhealthySince.erase(key);
      return false;
    }
    // try_emplace keeps an existing start, so the age covers the whole unhealthy stretch. A change
    // of reason does not restart it: an object unhealthy for 100 s under one reason is judged at
    // 100 s under the next.
    auto it = mem_.unhealthySince.try_emplace(key, now_).first;
    return env_.policy.surface(v.reason, now_ - it->second, reclaim_);
  }

  nsCounts& counts(const std::string& ns) {
    // Objects without a namespace are counted under the cluster's own entry. The entry is created
    // on first use, so a namespace with nothing to count has none.
    std::string_view name = ns.empty() ? kClusterNamespace : std::string_view(ns);
    auto it = summary_.namespaces.find(name);
    if (it == summary_.namespaces.end()) it = summary_.namespaces.emplace(name, nsCounts{}).first;
    return it->second;
  }

  void degrade(const std::string& id, const std::string& ns, const std::string& workload,
               const healthVerdict& v, int64_t desired, int64_t available) {
    // The first finding for an id supplies its details; later ones for the same id change nothing.
    // The three empty strings are the pod fields that finish fills in.
    surfaced_.insert(id);
    if (summary_.degradedWorkloads.contains(id)) return;
    summary_.degradedWorkloads.emplace(
        id, degradedWorkload{ns, workload, v.reason, v.message, desired, available, "", "", ""});
  }

  observation make(std::string key, const char* kind, const std::string& ns,
                   const std::string& name, const healthVerdict& v, bool surface) {
    observation o;
    o.key = std::move(key);
    o.kind = kind;
    o.namespace_ = ns;
    o.name = name;
    o.healthy = v.healthy;
    o.surface = surface;
    o.reason = v.reason;
    o.message = v.message;
    return o;
  }

  void workloads(const std::vector<workloadState>& states) {
    for (const workloadState& w : states) {
      if (skip(w.namespace_)) continue;
      std::string key = w.key();
      bool stalled = false;
      // A rollout may take up to rolloutGrace before it counts as stalled: at the default 600 s,
      // one seen first at 0 s is stalled from 600 s on. A finished rollout clears the start, so
      // the next one gets the full time.
      if (w.rollingOut) {
        auto it = mem_.rollingOutSince.try_emplace(key, now_).first;
        stalled = now_ - it->second >= env_.policy.rolloutGrace;
      } else {
        mem_.rollingOutSince.erase(key);
      }
      const healthVerdict v = workloadHealth(stalled, w);
      std::string ref = w.ref();
      std::string id = qualify(w.namespace_, ref);
      seen_.insert(id);
      const bool surface = track(key, v);
      if (!v.healthy) {
        // Recorded whether or not the finding is shown yet. A crashing pod can thus be reported at
        // once while its workload is still within the sustained grace.
        unhealthyOwners_.insert(id);
        counts(w.namespace_).workloadsDegraded++;
      }
      if (surface) degrade(id, w.namespace_, ref, v, w.desired, w.available);
      observation o = make(std::move(key), "workload", w.namespace_, w.name, v, surface);
      o.owner = std::move(ref);
      o.desired = w.desired;
      o.available = w.available;
      out_.push_back(std::move(o));
    }
  }

  // Budgets can appear among the degraded workloads and count as degraded in their namespace, but
  // they do not enter seen_, so workloadsTotal leaves them out.
  void budgets(const objectList<PodDisruptionBudget>& pdbs) {
    for (const PodDisruptionBudget& p : pdbs) {
      const std::string& ns = p.Metadata.Namespace;
      if (skip(ns)) continue;
      const healthVerdict v = pdbHealth(p);
      std::string ref = "PodDisruptionBudget/" + p.Metadata.Name;
      std::string id = qualify(ns, ref);
      std::string key = p.key();
      const bool surface = track(key, v);
      if (!v.healthy) {
        unhealthyOwners_.insert(id);
        counts(ns).workloadsDegraded++;
        if (!surface) summary_.suppressed++;
      }
      if (surface) {
        degrade(id, ns, ref, v, p.Status.DesiredHealthy, p.Status.CurrentHealthy);
      }
      observation o = make(std::move(key), "pdb", ns, p.Metadata.Name, v, surface);
      o.owner = std::move(ref);
      o.desired = p.Status.DesiredHealthy;
      o.available = p.Status.CurrentHealthy;
      out_.push_back(std::move(o));
    }
  }

  void services(const std::vector<serviceEndpoints>& svcs) {
    for (const serviceEndpoints& s : svcs) {
      if (skip(s.namespace_)) continue;
      const healthVerdict v = endpointsHealth(s);
      std::string ref = "Service/" + s.name;
      // The key must keep the same form from cycle to cycle, since both the age and the last
      // judgement are found by it.
      std::string key = "Service|" + s.namespace_ + "|" + s.name;
      const bool surface = track(key, v);
      if (!v.healthy && !surface) summary_.suppressed++;
      if (surface) degrade(qualify(s.namespace_, ref), s.namespace_, ref, v, s.total, s.ready);
      observation o = make(std::move(key), "service", s.namespace_, s.name, v, surface);
      o.owner = std::move(ref);
      o.desired = s.total;
      o.available = s.ready;
      out_.push_back(std::move(o));
    }
  }

  void nodes(const objectList<Node>& nodes) {
    for (const Node& n : nodes) {
      summary_.nodesTotal++;
      const bool ready = nodeReady(n);
      if (ready) summary_.nodesReady++;
      // Pressure is counted on ready nodes only, so a node that is not ready is not counted as
      // pressured as well.
      if (ready && nodePressured(n)) summary_.nodesPressured++;
      const healthVerdict v = nodeHealth(n);
      std::string key = n.key();
      const bool surface = track(key, v);
      if (!v.healthy && !surface) summary_.suppressed++;
      observation o =
          make(std::move(key), "node", n.Metadata.Namespace, n.Metadata.Name, v, surface);
      o.node = n.Metadata.Name;
      out_.push_back(std::move(o));
    }
  }

  // Has to run after workloads and budgets, because showing a pod with an owner depends on
  // unhealthyOwners_ being complete.
  void pods(const objectList<Pod>& pods) {
    for (const Pod& p : pods) {
      const std::string& ns = p.Metadata.Namespace;
      if (skip(ns)) continue;
      auto [v, restarts] = podHealth(now_, env_.pendingThreshold, p);
      summary_.restarts += restarts;
      nsCounts& c = counts(ns);
      if (p.Status.Phase == "Pending") {
        summary_.podsPending++;
        c.podsPending++;
      } else if (p.Status.Phase == "Running") {
        summary_.podsRunning++;
        c.podsRunning++;
      }
      // This count is independent of the phase: an unhealthy pod that is pending adds to both
      // podsPending and podsFailing.
      if (!v.healthy) {
        summary_.podsFailing++;
        c.podsFailing++;
      }
      std::string owner = ownerOf(p);
      std::string ownerId;
      // The owner is counted as a workload even when only its pods were seen; the set keeps it
      // from being counted once per pod.
      if (!owner.empty()) {
        ownerId = qualify(ns, owner);
        seen_.insert(ownerId);
      }
      std::string key = p.key();
      bool surface = track(key, v);
      // Kept even if the pod itself stays hidden, since it can still explain why its workload is
      // degraded.
      if (!v.healthy && !owner.empty()) {
        faults_.push_back(podFault{ownerId, p.Metadata.Name, v.reason, v.message});
      }
      // A pod of a healthy workload is that workload's business; it is shown only while its
      // owner is unhealthy too.
      if (surface && !owner.empty() && !unhealthyOwners_.contains(ownerId)) surface = false;
      // Comes after the owner rule, so pods held back by their healthy owner count as suppressed
      // too.
      if (!v.healthy && !surface) summary_.suppressed++;
      observation o = make(std::move(key), "pod", ns, p.Metadata.Name, v, surface);
      o.owner = std::move(owner);
      o.node = p.Spec.NodeName;
      o.count = restarts;
      out_.push_back(std::move(o));
    }
  }

  void jobs(const objectList<Job>& jobs) {
    // Worked out from the whole list before the loop, since whether a failed job is superseded
    // depends on other jobs.
    const std::unordered_set<std::string> superseded = supersededJobs(jobs);
    for (const Job& j : jobs) {
      const std::string& ns = j.Metadata.Namespace;
      if (skip(ns)) continue;
      std::string key = j.key();
      healthVerdict v = jobHealth(j);
      // The verdict is replaced before track sees it, so the age is dropped and a failure shown
      // earlier recovers in diff.
      if (!v.healthy && superseded.contains(key)) v = healthVerdict{};
      const bool surface = track(key, v);
      if (!v.healthy) {
        summary_.jobsFailing++;
        counts(ns).jobsFailing++;
        if (!surface) summary_.suppressed++;
      }
      std::string owner = jobOwner(j);
      if (!owner.empty()) {
        std::string id = qualify(ns, owner);
        // A failed run does not mark its CronJob as degraded, though the job's own observation is
        // still shown. Jobs have no replica counts, hence the zeros.
        if (surface && !owner.starts_with("CronJob/")) degrade(id, ns, owner, v, 0, 0);
        seen_.insert(std::move(id));
      }
      observation o = make(std::move(key), "job", ns, j.Metadata.Name, v, surface);
      o.owner = std::move(owner);
      out_.push_back(std::move(o));
    }
  }

  observeResult finish() {
    for (podFault& f : faults_) {
      auto it = summary_.degradedWorkloads.find(f.target);
      // The first fault recorded for a workload is the one kept. Faults whose owner has no
      // degraded entry are dropped.
      if (it == summary_.degradedWorkloads.end() || !it->second.pod.empty()) continue;
      it->second.pod = std::move(f.pod);
      it->second.podReason = std::move(f.reason);
      it->second.podMessage = std::move(f.message);
    }
    summary_.workloadsTotal = static_cast<int64_t>(seen_.size());
    summary_.degraded.assign(surfaced_.begin(), surfaced_.end());
    // The set has no fixed order; sorting gives equal cycles equal output.
    std::sort(summary_.degraded.begin(), summary_.degraded.end());
    return observeResult{std::move(out_), std::move(summary_)};
  }

  void reserve(size_t n) { out_.reserve(n); }

  // The pod's workload owner; a ReplicaSet is resolved once per cycle, since its pods share it
  // and each look-up takes the cache's lock.
  std::string ownerOf(const Pod& p) {
    const OwnerReference* ref = controllerRef(p.Metadata);
    // Only a ReplicaSet needs a look-up, so other owners, and pods without one, skip the memo.
    if (!ref || ref->Kind != "ReplicaSet" || !env_.replicaSets) {
      return workloadOwner(env_.replicaSets, p);
    }
    // The namespace is part of the key because ReplicaSets in two namespaces may share a name.
    std::string memoKey = p.Metadata.Namespace + "/" + ref->Name;
    auto it = owners_.find(memoKey);
    if (it == owners_.end()) {
      it = owners_.emplace(std::move(memoKey), workloadOwner(env_.replicaSets, p)).first;
    }
    return it->second;
  }

 private:
  // Held by the caller and carried from cycle to cycle; the members built up below last for one
  // run only.
  healthMemory& mem_;
  const observeEnv& env_;
  base::Time now_;
  bool reclaim_ = false;
  cycleSummary summary_;
  std::vector<observation> out_;
  std::unordered_set<std::string> seen_;
  // Ids of unhealthy workloads and budgets, shown or not; surfaced_ holds only the shown ones.
  std::unordered_set<std::string> unhealthyOwners_;
  std::unordered_set<std::string> surfaced_;
  std::vector<podFault> faults_;
  std::unordered_map<std::string, std::string> owners_;
};

}  // namespace

observeResult observe(healthMemory& mem, const observeEnv& env, const objectList<Pod>& pods,
                      const objectList<Node>& nodes, const objectList<Job>& jobs,
                      const std::vector<workloadState>& workloads,
                      const objectList<PodDisruptionBudget>& pdbs,
                      const std::vector<serviceEndpoints>& services, base::Time now) {
  observer o(mem, env, now);
  o.reserve(pods.size() + nodes.size() + jobs.size() + workloads.size() + pdbs.size() +
            services.size());
  // Workloads and budgets go before pods, which look up their owners' health. Workloads also go
  // before jobs, so that a workload's own verdict wins over that of a job it owns.
  o.workloads(workloads);
  o.budgets(pdbs);
  o.services(services);
  o.nodes(nodes);
  o.pods(pods);
  o.jobs(jobs);
  return o.finish();
}

std::vector<transition> diff(healthMemory& mem, std::vector<observation> observations,
                             base::Time now, const staleTest& stale) {
  (void)now;
  std::vector<transition> out;
  std::unordered_map<std::string, observation> current;
  current.reserve(observations.size());
  for (observation& o : observations) {
    auto prev = mem.lastObserved.find(o.key);
    const observation* before = prev == mem.lastObserved.end() ? nullptr : &prev->second;
    if (o.surface) {
      // An event is sent when a finding is first shown or its reason changes. A new message or
      // count under the same reason sends nothing, though the stored observation is updated.
      if (!(before && before->surface && before->reason == o.reason)) {
        out.push_back(transition{"unhealthy", o});
      }
    } else if (before && before->surface) {
      // Recovered means no longer shown: a pod that is still unhealthy but hidden again, because
      // its owner became healthy, also ends up here.
      out.push_back(transition{"recovered", o});
    }
    // The key is copied first because o is moved in the same call.
    std::string key = o.key;
    current.insert_or_assign(std::move(key), std::move(o));
  }
  // Objects no longer seen: those of stale kinds are merely invisible and keep their last
  // judgement; the others are gone, and a shown finding of theirs recovers. Those recoveries
  // come in key order, so one cluster history always gives the same snapshot.
  const size_t step2 = out.size();
  for (auto& [key, prev] : mem.lastObserved) {
    if (current.contains(key)) continue;
    // Without a stale test every missing object counts as gone.
    if (stale && stale(prev)) {
      current.emplace(key, std::move(prev));
    } else if (prev.surface) {
      out.push_back(transition{"recovered", std::move(prev)});
    }
  }
  // Only the part added by the second loop is sorted; the events before it keep the order of the
  // observations.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(step2), out.end(),
            [](const transition& a, const transition& b) { return a.obs.key < b.obs.key; });
  // Must come before the clean-up below, which keeps the ages of whatever is stored now. Stale
  // objects were carried over, so their ages survive a time of not being visible.
  mem.lastObserved = std::move(current);
  // Ages of objects that are no longer observed would otherwise stay for the life of the
  // process; with pod churn that is without bound.
  std::erase_if(mem.unhealthySince,
                [&](const auto& kv) { return !mem.lastObserved.contains(kv.first); });
  std::erase_if(mem.rollingOutSince,
                [&](const auto& kv) { return !mem.lastObserved.contains(kv.first); });
  return out;
}

// Optional fields are left out when empty, so a reader must not expect them in every event.
base::Json deltaOf(std::string_view state, base::Time now, const observation& o) {
  base::Json j = base::Json::object();
  j["kind"] = o.kind;
  j["target"] = targetOf(o);
  j["name"] = o.name;
  j["reason"] = o.reason;
  j["state"] = state;
  j["detected"] = "watch";
  j["timestamp"] = base::FormatRFC3339UTC(now);
  if (!o.namespace_.empty()) j["namespace"] = o.namespace_;
  if (!o.message.empty()) j["message"] = o.message;
  if (!o.owner.empty()) j["owner"] = o.owner;
  if (!o.node.empty()) j["node"] = o.node;
  if (o.count > 0) j["count"] = o.count;
  // available depends on desired: 0 of 3 is written as desired 3 and available 0, while an object
  // that wants none has neither field.
  if (o.desired > 0) {
    j["desired"] = o.desired;
    j["available"] = o.available;
  }
  return j;
}

// All events and evaluated_at carry the same time, that of the cycle and not of the single change.
metrics::Snapshot deltaSnapshot(const std::string& cluster, const std::vector<transition>& ts,
                                base::Time now) {
  base::Json list = base::Json::array();
  for (const transition& t : ts) list.push_back(deltaOf(t.state, now, t.obs));
  base::Json payload = base::Json::object();
  payload["cluster"] = cluster;
  payload["transitions"] = std::move(list);
  payload["evaluated_at"] = base::FormatRFC3339UTC(now);
  return metrics::Snapshot{"k8s_health_delta", std::move(payload)};
}

}  // namespace stelvarin::collectors::k8s
