/*
 * Builds Kubernetes objects as JSON whose content depends only on an index, with no clock and no
 * random numbers, so each run measures the same load. pod and node build one object each from meta
 * and ns, while owner supplies the references that link pods to ReplicaSets, ReplicaSets to
 * Deployments and Jobs to CronJobs. Remainders of the index decide which objects are unhealthy.
 * fill walks the index ranges and puts everything into the fake server; the cycle benchmark calls
 * it once, before creating its collector.
 */
#pragma once

// The cluster of the Kubernetes cycle benchmarks: 5,000 pods in 200 namespaces (2 %
// crash-looping, 1 % pending for too long), 500 nodes and 2,000 other objects (Deployments with
// their ReplicaSets, StatefulSets, DaemonSets, Jobs, disruption budgets, EndpointSlices) plus
// 200 CronJobs with 1,000 of their Jobs, put into the tests' fake API server.

#include <string>

#include "base/json.h"
#include "tests/support/fake_kube_api.h"

namespace stelvarin::bench::cluster {

namespace base = stelvarin::base;

constexpr int kPods = 5000;
constexpr int kNamespaces = 200;
constexpr int kNodes = 500;
constexpr int kDeployments = 400;

// Wraps around, so any non-negative index gives one of the 200 names: ns(0), ns(200) and ns(400)
// are all team-0.
inline std::string ns(int i) { return "team-" + std::to_string(i % kNamespaces); }

// The uid is derived from namespace and name alone, so two kinds with the same pair, such as the
// StatefulSet and the budget named db, share one.
inline base::Json meta(const std::string& namespace_, const std::string& name) {
  return {{"name", name},
          {"namespace", namespace_},
          {"uid", "3f0c1c2e-" + namespace_ + "-" + name},
          {"resourceVersion", "1"},
          {"creationTimestamp", "2025-03-01T09:00:00Z"},
          {"labels", {{"app.kubernetes.io/name", name}}}};
}

// Returns an array with a single controller reference. The apiVersion suits ReplicaSets and
// Deployments; callers naming a CronJob overwrite it in element 0. The uid is the same for each
// owner, so only kind and name tell owners apart.
inline base::Json owner(const std::string& kind, const std::string& name) {
  return base::Json::array({{{"apiVersion", "apps/v1"},
                             {"kind", kind},
                             {"name", name},
                             {"uid", "b1e2"},
                             {"controller", true}}});
}

inline base::Json pod(int i) {
  // The pod takes its app and namespace from d, not i, which puts it beside its Deployment: pod
  // 407 has d = 7 and lands in team-7 as app-7-5d9f-407.
  const int d = i % kDeployments;
  const std::string app = "app-" + std::to_string(d);
  base::Json m = meta(ns(d), app + "-5d9f-" + std::to_string(i));
  // Must match the ReplicaSet name fill builds, or the chain from pod to Deployment breaks.
  m["ownerReferences"] = owner("ReplicaSet", app + "-5d9f");
  const std::string image = "registry.example.com/team/" + app + ":1." + std::to_string(d % 7);
  base::Json p = {
      {"metadata", m},
      {"spec",
       {{"nodeName", "node-" + std::to_string(i % kNodes)},
        {"containers",
         {{{"name", "app"},
           {"image", image},
           {"resources", {{"limits", {{"cpu", "500m"}, {"memory", "512Mi"}}}}}}}}}},
  };
  // Cannot overlap the crash-looping case below: i % 100 == 50 means i % 50 == 0, not 7. The early
  // return leaves out podIP, startTime and container statuses.
  if (i % 100 == 50) {  // 1 %: pending far past the threshold
    p["status"] = {{"phase", "Pending"}};
    return p;
  }
  base::Json state = {{"running", {{"startedAt", "2025-03-01T09:01:00Z"}}}};
  // One restart for every eleventh pod; a crash-looping pod replaces this with 14.
  int64_t restarts = i % 11 == 0 ? 1 : 0;
  if (i % 50 == 7) {  // 2 %: crash-looping
    state = {{"waiting",
              {{"reason", "CrashLoopBackOff"},
               {"message", "back-off 5m0s restarting failed container=app pod=" + app}}}};
    restarts = 14;
  }
  // The phase stays Running for crash-looping pods too; the trouble shows in the container's
  // waiting state, from which ready is derived.
  p["status"] = {{"phase", "Running"},
                 {"podIP", "10.244.1.17"},
                 {"startTime", "2025-03-01T09:00:05Z"},
                 {"conditions", {{{"type", "Ready"}, {"status", "True"}}}},
                 {"containerStatuses",
                  {{{"name", "app"},
                    {"ready", !state.contains("waiting")},
                    {"restartCount", restarts},
                    {"image", image},
                    {"state", state},
                    {"lastState", base::Json::object()}}}}};
  return p;
}

// Six nodes are not ready (3, 100, 197, 294, 391, 488) and nine others report memory pressure (5,
// 66, up to 493); no node has both.
inline base::Json node(int i) {
  base::Json conds = {{{"type", "Ready"}, {"status", i % 97 == 3 ? "False" : "True"}},
                      {{"type", "MemoryPressure"}, {"status", i % 61 == 5 ? "True" : "False"}},
                      {{"type", "DiskPressure"}, {"status", "False"}},
                      {{"type", "PIDPressure"}, {"status", "False"}}};
  base::Json m = meta("", "node-" + std::to_string(i));
  // Nodes are cluster-scoped, so the empty namespace is removed rather than sent.
  m.erase("namespace");
  return {{"metadata", m},
          {"status",
           {{"conditions", conds},
            {"nodeInfo", {{"kubeletVersion", "v1.29.2"}, {"osImage", "Debian GNU/Linux 12"}}},
            {"capacity", {{"cpu", "8"}, {"memory", "32Gi"}}},
            {"allocatable", {{"cpu", "7800m"}, {"memory", "31Gi"}}}}}};
}

// The loops for the other kinds use literal counts, so changing the constants at the top does not
// scale them.
inline void fill(stelvarin::testing::FakeKubeAPI& api) {
  for (int i = 0; i < kPods; ++i) api.Put("/api/v1/pods", pod(i));
  for (int i = 0; i < kNodes; ++i) api.Put("/api/v1/nodes", node(i));
  // 2,000 others: 400 Deployments and their ReplicaSets, 200 StatefulSets, 100 DaemonSets,
  // 300 Jobs, 200 budgets, 400 EndpointSlices.
  for (int d = 0; d < kDeployments; ++d) {
    const std::string app = "app-" + std::to_string(d);
    // Integer division: 5000 / 400 gives 12, though apps 0 to 199 get a thirteenth pod.
    const int replicas = kPods / kDeployments;
    // Eight Deployments (7, 57, up to 357) report 11 of 12 available.
    const int available = d % 50 == 7 ? replicas - 1 : replicas;
    api.Put("/apis/apps/v1/deployments", {{"metadata", meta(ns(d), app)},
                                          {"spec", {{"replicas", replicas}}},
                                          {"status",
                                           {{"replicas", replicas},
                                            {"availableReplicas", available},
                                            {"readyReplicas", available},
                                            {"updatedReplicas", replicas},
                                            {"observedGeneration", 1}}}});
    base::Json rs = {{"metadata", meta(ns(d), app + "-5d9f")}};
    rs["metadata"]["ownerReferences"] = owner("Deployment", app);
    api.Put("/apis/apps/v1/replicasets", rs);
  }
  // One db per namespace, which keeps the repeated name unique.
  for (int i = 0; i < 200; ++i) {
    api.Put("/apis/apps/v1/statefulsets",
            {{"metadata", meta(ns(i), "db")},
             {"spec", {{"replicas", 3}}},
             {"status", {{"availableReplicas", 3}, {"updatedReplicas", 3}}}});
    // Five budgets (1, 41, 81, 121, 161) want 4 healthy pods but have 3.
    base::Json pdb = {{"metadata", meta(ns(i), "db")},
                      {"status", {{"currentHealthy", 3}, {"desiredHealthy", i % 40 == 1 ? 4 : 2}}}};
    api.Put("/apis/policy/v1/poddisruptionbudgets", pdb);
  }
  for (int i = 0; i < 100; ++i) {
    api.Put(
        "/apis/apps/v1/daemonsets",
        {{"metadata", meta(ns(i), "agent")},
         {"status",
          {{"desiredNumberScheduled", 5}, {"numberAvailable", 5}, {"updatedNumberScheduled", 5}}}});
  }
  for (int i = 0; i < 300; ++i) {
    base::Json j = {{"metadata", meta(ns(i), "backup-" + std::to_string(i))}};
    // fill puts no CronJob named backup; those below are named nightly-k.
    j["metadata"]["ownerReferences"] = owner("CronJob", "backup");
    j["metadata"]["ownerReferences"][0]["apiVersion"] = "batch/v1";
    const bool failed = i % 30 == 4;
    j["status"] = {{"conditions",
                    {{{"type", failed ? "Failed" : "Complete"},
                      {"status", "True"},
                      {"reason", failed ? "BackoffLimitExceeded" : ""}}}}};
    api.Put("/apis/batch/v1/jobs", j);
  }
  // 200 CronJobs, a fifth of them in Berlin time, a tenth database backups, 5 runs each.
  const char* const schedules[] = {"0 3 * * *", "*/15 * * * *", "30 1 * * 0", "0 0 1 * *",
                                   "@hourly"};
  for (int k = 0; k < 200; ++k) {
    const std::string name = "nightly-" + std::to_string(k);
    base::Json m = meta(ns(k), name);
    // Adds to the labels from meta. Every tenth is also a fifth, so all 20 database backups have
    // the Berlin time zone and the first schedule.
    if (k % 10 == 0) m["labels"]["component"] = "db-backup";
    base::Json spec = {{"schedule", schedules[k % 5]}};
    if (k % 5 == 0) spec["timeZone"] = "Europe/Berlin";
    api.Put("/apis/batch/v1/cronjobs", {{"metadata", m},
                                        {"spec", spec},
                                        {"status",
                                         {{"lastScheduleTime", "2025-03-01T03:00:00Z"},
                                          {"lastSuccessfulTime", "2025-03-01T03:02:10Z"}}}});
    for (int r = 0; r < 5; ++r) {
      // The suffix grows with r, from 29000000 to 29005760, keeping the five names and uids
      // distinct.
      base::Json j = {{"metadata", meta(ns(k), name + "-" + std::to_string(29000000 + r * 1440))}};
      // The day is one digit appended to 2025-02-2, giving the 21st to the 25th; more than eight
      // runs would pass the end of February.
      j["metadata"]["creationTimestamp"] = "2025-02-2" + std::to_string(r + 1) + "T03:00:00Z";
      j["metadata"]["ownerReferences"] = owner("CronJob", name);
      j["metadata"]["ownerReferences"][0]["apiVersion"] = "batch/v1";
      // At most one run per CronJob fails, since five consecutive sums hold at most one multiple
      // of 17: for k = 15 it is r = 2.
      const bool failed = (k + r) % 17 == 0;
      j["status"] = {{"failed", failed ? 2 : 0},
                     {"conditions",
                      {{{"type", failed ? "Failed" : "Complete"},
                        {"status", "True"},
                        {"reason", failed ? "BackoffLimitExceeded" : ""},
                        {"message", failed ? "Job has reached the specified backoff limit" : ""},
                        {"lastTransitionTime", "2025-02-21T03:05:00Z"}}}}};
      api.Put("/apis/batch/v1/jobs", j);
    }
  }
  for (int i = 0; i < 400; ++i) {
    const std::string svc = "app-" + std::to_string(i % kDeployments);
    base::Json m = meta(ns(i), svc + "-x" + std::to_string(i));
    // Replaces the whole label object, so the name label from meta is gone and the slice is tied
    // to its service by this label.
    m["labels"] = {{"kubernetes.io/service-name", svc}};
    base::Json eps = base::Json::array();
    // All four endpoints of a slice share one readiness; seven slices (9, 66, up to 351) have none
    // ready.
    for (int e = 0; e < 4; ++e) eps.push_back({{"conditions", {{"ready", !(i % 57 == 9)}}}});
    api.Put("/apis/discovery.k8s.io/v1/endpointslices", {{"metadata", m}, {"endpoints", eps}});
  }
}

}  // namespace stelvarin::bench::cluster
