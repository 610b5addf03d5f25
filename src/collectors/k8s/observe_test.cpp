/*
 * Runs observe and diff over small hand-built cluster states at the fixed time kNow and checks the
 * observations, counts and transitions that come out. The state between calls lives in a
 * healthMemory: observe reads and updates the start times in it, and diff then compares the new
 * observations with the remembered ones and prunes the entries of keys that are gone. Tests that
 * span several cycles therefore reuse one memory and depend on the order of their calls, while
 * each table case starts with an empty one. The last tests pin the JSON form of a transition and
 * the way target ids are built.
 */
#include "collectors/k8s/observe.h"

#include <gtest/gtest.h>

#include "collectors/k8s/observe_test_util.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using namespace testobjects;

// Returns a pointer into r.observations, so it is valid only while r lives and its vector is
// unchanged. An absent key gives nullptr, which is why most callers assert on the pointer before
// reading through it.
const observation* find(const observeResult& r, const std::string& key) {
  for (const observation& o : r.observations) {
    if (o.key == key) return &o;
  }
  return nullptr;
}

// One cluster state judged at kNow; ages given per key are how long the object has been seen
// unhealthy before (so a Deployment aged 90 s is past its sustain period).
struct cluster {
  // The cases fill these lists with designated initializers, which must follow the declaration
  // order; a list that a case leaves out stays empty.
  std::vector<Pod> pods = {};
  std::vector<Node> nodes = {};
  std::vector<Job> jobs = {};
  std::vector<workloadState> workloads = {};
  std::vector<PodDisruptionBudget> pdbs = {};
  std::vector<serviceEndpoints> services = {};
  std::map<std::string, base::Duration> aged = {};
};

// The ages have to be in mem before observe runs, because it measures how long an object has been
// unhealthy from there. An age of 90 s becomes a start time of kNow - 90 s. The caller keeps mem
// and can pass it on to diff.
observeResult judge(const cluster& c, healthMemory& mem, const observeEnv& env) {
  for (const auto& [key, age] : c.aged) mem.unhealthySince[key] = kNow - age;
  return observe(mem, env, c.pods, c.nodes, c.jobs, c.workloads, c.pdbs, c.services, kNow);
}

// The check also receives the memory that observe has just updated, so a case can go on to diff
// the same cycle.
struct ObserveCase {
  std::string name;
  cluster in;
  std::function<void(const observeResult&, healthMemory&)> check;
};

TEST(Observe, EdgeCases) {
  store<ReplicaSet> rs;
  // This entry links the two owner levels: a pod names ReplicaSet web-abc, and the lookup under
  // "shop/web-abc" leads on to Deployment/web. ReplicaSet "bare" in a later case has no entry and
  // stays an owner itself.
  rs.put("shop/web-abc", replicaSet("shop", "web-abc", "Deployment", "web"));
  observeEnv env;
  // The environment only borrows the store, so rs must outlive every observe call made with env.
  env.replicaSets = &rs;

  const std::string podKey = "pod|shop|web-abc-1";
  const std::vector<ObserveCase> cases = {
      {"crash-looping pod of a healthy Deployment",
       {.pods = {crashPod("shop", "web-abc-1", "ReplicaSet", "web-abc")},
        .workloads = {deployment("shop", "web", 3, 3)}},
       [&](const observeResult& r, healthMemory& mem) {
         const observation* p = find(r, podKey);
         ASSERT_NE(p, nullptr);
         EXPECT_FALSE(p->healthy);
         // The Deployment has 3 of 3 available, so its failing pod is held back. It still counts
         // as failing, and also as suppressed.
         EXPECT_FALSE(p->surface);
         EXPECT_EQ(p->owner, "Deployment/web");
         EXPECT_EQ(r.summary.podsFailing, 1);
         EXPECT_EQ(r.summary.suppressed, 1);
         EXPECT_TRUE(r.summary.degradedWorkloads.empty());
         // The memory remembers no earlier cycle, so a shown finding would come out as new. The
         // empty result shows that a held-back one makes no transition.
         EXPECT_TRUE(diff(mem, r.observations, kNow, {}).empty());
       }},
      {"the same pod once its Deployment is unhealthy (not yet shown)",
       {.pods = {crashPod("shop", "web-abc-1", "ReplicaSet", "web-abc")},
        .workloads = {deployment("shop", "web", 3, 1)}},
       [&](const observeResult& r, healthMemory& mem) {
         const observation* p = find(r, podKey);
         ASSERT_NE(p, nullptr);
         // With 1 of 3 available the Deployment is unhealthy, and that alone is enough to show its
         // pod. The Deployment itself has an age of zero and waits out its own period.
         EXPECT_TRUE(p->surface);
         EXPECT_EQ(targetOf(*p), "shop/Deployment/web");
         const observation* d = find(r, "Deployment|shop|web");
         ASSERT_NE(d, nullptr);
         EXPECT_FALSE(d->healthy);
         EXPECT_FALSE(d->surface) << "inside its 90 s";
         EXPECT_EQ(r.summary.suppressed, 0) << "a held-back workload is not counted";
         // The namespace counter includes unhealthy workloads that are still held back, whereas
         // the degraded list holds only shown ones, so the two differ here.
         EXPECT_EQ(r.summary.namespaces.at("shop").workloadsDegraded, 1);
         EXPECT_TRUE(r.summary.degraded.empty());
         auto ts = diff(mem, r.observations, kNow, {});
         // The single transition comes from the pod. Its target is the owner while its name
         // remains the pod's, so a reader can group by workload and still see which pod failed.
         ASSERT_EQ(ts.size(), 1u);
         base::Json t = deltaOf(ts[0].state, kNow, ts[0].obs);
         EXPECT_EQ(t["state"], "unhealthy");
         EXPECT_EQ(t["target"], "shop/Deployment/web");
         EXPECT_EQ(t["name"], "web-abc-1");
         EXPECT_EQ(t["owner"], "Deployment/web");
       }},
      {"a shown Deployment carries its first failing pod",
       {.pods = {crashPod("shop", "web-abc-1", "ReplicaSet", "web-abc"),
                 crashPod("shop", "web-abc-2", "ReplicaSet", "web-abc", "ImagePullBackOff")},
        .workloads = {deployment("shop", "web", 3, 1)},
        .aged = {{"Deployment|shop|web", 90s}}},
       [&](const observeResult& r, healthMemory&) {
         // An age of exactly 90 s is already enough to be shown. The assertion also guards the
         // lookup below, since at throws on a missing key.
         ASSERT_EQ(r.summary.degraded, std::vector<std::string>{"shop/Deployment/web"});
         const degradedWorkload& d = r.summary.degradedWorkloads.at("shop/Deployment/web");
         EXPECT_EQ(d.workload, "Deployment/web");
         EXPECT_EQ(d.reason, "Degraded");
         EXPECT_EQ(d.desired, 3);
         EXPECT_EQ(d.available, 1);
         // Both pods fail and both are counted, but only the first one's name, reason and message
         // are attached; the second one's ImagePullBackOff does not appear in the entry.
         EXPECT_EQ(d.pod, "web-abc-1");
         EXPECT_EQ(d.podReason, "CrashLoopBackOff");
         EXPECT_EQ(d.podMessage, "back-off 5m0s restarting failed container");
         EXPECT_EQ(r.summary.podsFailing, 2);
       }},
      {"a pod without owner targets its key",
       {.pods = {crashPod("shop", "solo", "", "")}},
       [&](const observeResult& r, healthMemory&) {
         const observation* p = find(r, "pod|shop|solo");
         ASSERT_NE(p, nullptr);
         // With no owner to wait for, the pod is shown in its first unhealthy cycle. It adds
         // nothing to workloadsTotal, which counts owners.
         EXPECT_TRUE(p->surface);
         EXPECT_EQ(targetOf(*p), "pod|shop|solo");
         EXPECT_EQ(r.summary.workloadsTotal, 0);
       }},
      {"Jobs: superseded, of a CronJob, of another controller",
       {.jobs = {failedJob("batch", "nightly-1", "CronJob", "nightly", "2025-03-01T10:00:00Z"),
                 completeJob("batch", "nightly-2", "CronJob", "nightly", "2025-03-01T11:00:00Z"),
                 failedJob("batch", "report-9", "CronJob", "report", "2025-03-01T10:00:00Z"),
                 failedJob("batch", "flow-1", "Workflow", "etl", "2025-03-01T10:00:00Z")}},
       [&](const observeResult& r, healthMemory&) {
         const observation* superseded = find(r, "job|batch|nightly-1");
         ASSERT_NE(superseded, nullptr);
         // nightly-1 failed at 10:00, but nightly-2 of the same CronJob completed at 11:00. The
         // older failure is still observed, yet judged healthy with an empty reason, and is left
         // out of jobsFailing.
         EXPECT_TRUE(superseded->healthy);
         EXPECT_EQ(superseded->reason, "");
         const observation* cron = find(r, "job|batch|report-9");
         ASSERT_NE(cron, nullptr);
         EXPECT_TRUE(cron->surface);
         EXPECT_EQ(cron->reason, "JobFailed");
         EXPECT_EQ(targetOf(*cron), "batch/CronJob/report");
         // The failed Job of CronJob/report is shown as well, but only the Workflow's Job makes an
         // entry here. Its key is the qualified owner, and its replica numbers stay 0.
         EXPECT_EQ(r.summary.degraded, std::vector<std::string>{"batch/Workflow/etl"});
         const degradedWorkload& d = r.summary.degradedWorkloads.at("batch/Workflow/etl");
         EXPECT_EQ(d.workload, "Workflow/etl");
         EXPECT_EQ(d.desired, 0);
         EXPECT_EQ(d.available, 0);
         // Counts report-9 and flow-1; the superseded nightly-1 is not a failure.
         EXPECT_EQ(r.summary.jobsFailing, 2);
         EXPECT_EQ(r.summary.namespaces.at("batch").jobsFailing, 2);
         // CronJob/nightly, CronJob/report, Workflow/etl.
         EXPECT_EQ(r.summary.workloadsTotal, 3);
       }},
      {"owners seen: a CronJob and a bare ReplicaSet count, budgets and services do not",
       {.pods = {runningPod("shop", "web-abc-1", "ReplicaSet", "web-abc"),
                 runningPod("shop", "bare-1", "ReplicaSet", "bare"),
                 runningPod("", "static", "", ""), pendingPod("shop", "waiting")},
        .jobs = {completeJob("batch", "nightly-2", "CronJob", "nightly", "2025-03-01T11:00:00Z")},
        .workloads = {deployment("shop", "web", 3, 3), deployment("shop", "api", 2, 0)},
        .pdbs = {pdb("shop", "web-pdb", 2, 1)},
        .services = {{"shop", "web", 3, 0}}},
       [&](const observeResult& r, healthMemory&) {
         // Deployment/web, Deployment/api, ReplicaSet/bare, CronJob/nightly.
         EXPECT_EQ(r.summary.workloadsTotal, 4);
         // The three are web-abc-1, bare-1 and static. The last has no namespace, so shop gets two
         // of them and kClusterNamespace gets one.
         EXPECT_EQ(r.summary.podsRunning, 3);
         EXPECT_EQ(r.summary.podsPending, 1);
         const nsCounts& shop = r.summary.namespaces.at("shop");
         EXPECT_EQ(shop.podsRunning, 2);
         EXPECT_EQ(shop.podsPending, 1);
         EXPECT_EQ(shop.workloadsDegraded, 2) << "the unhealthy Deployment and budget";
         // The map's at takes its own key type, so the string_view needs an explicit conversion;
         // contains accepts other string types through std::less<>.
         EXPECT_EQ(r.summary.namespaces.at(std::string(kClusterNamespace)).podsRunning, 1);
         EXPECT_FALSE(r.summary.namespaces.contains("batch")) << "no pod, nothing unhealthy";
         // The budget and the service are held back for 90 s; the workload is not counted.
         EXPECT_EQ(r.summary.suppressed, 2);
       }},
  };
  for (const ObserveCase& c : cases) {
    SCOPED_TRACE(c.name);
    healthMemory mem;
    observeResult r = judge(c.in, mem, env);
    // A failed ASSERT inside check returns from that lambda only, so the remaining cases still
    // run, and the trace above tells which one failed.
    c.check(r, mem);
  }
}

TEST(Observe, NodesAndOrder) {
  healthMemory mem;
  observeEnv env;
  std::vector<Node> nodes = {node("a"), node("b", "False"), node("c", "True", "DiskPressure")};
  // Only b gets an earlier start time. Node c is first seen under pressure in this call, so the
  // two fall on different sides of the grace period.
  mem.unhealthySince["node|b"] = kNow - 120s;
  auto r = observe(mem, env, {runningPod("x", "p", "", "")}, nodes, {},
                   {deployment("x", "d", 1, 1)}, {pdb("x", "b", 1, 1)}, {{"x", "s", 1, 1}}, kNow);
  EXPECT_EQ(r.summary.nodesTotal, 3);
  // Nodes a and c are ready. Pressure does not take readiness away, so c is counted both here and
  // in nodesPressured.
  EXPECT_EQ(r.summary.nodesReady, 2);
  EXPECT_EQ(r.summary.nodesPressured, 1);
  EXPECT_EQ(r.summary.suppressed, 1) << "node c inside its grace; b is past it";
  std::vector<std::string> kinds;
  for (const auto& o : r.observations) kinds.push_back(o.kind);
  // The order is fixed by kind and not by the arguments: the pod is passed first and comes out
  // last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"workload", "pdb", "service", "node", "node", "node",
                                             "pod"}));
  EXPECT_TRUE(find(r, "node|b")->surface);
  EXPECT_EQ(find(r, "node|b")->node, "b");
}

TEST(Observe, ExcludedNamespacesAndTheReclaimWindow) {
  healthMemory mem;
  observeEnv env;
  env.skip = [](std::string_view ns) { return ns == "hidden"; };
  env.reclaimedAt = kNow - 10s;
  // The pod has been unhealthy for an hour, far beyond the 5 minute pendingThreshold, so only the
  // recent reclaim can be what holds it back.
  mem.unhealthySince["pod|shop|waiting"] = kNow - 1h;
  auto r = observe(
      mem, env,
      {crashPod("hidden", "x", "", ""), pendingPod("shop", "waiting", "2025-03-01T11:00:00Z")}, {},
      {failedJob("hidden", "j", "", "", "2025-03-01T10:00:00Z")}, {deployment("hidden", "d", 2, 0)},
      {}, {}, kNow);
  // The pod, Job and Deployment in "hidden" yield no observations at all; they are not merely held
  // back, which is why suppressed below is 1 and not more.
  ASSERT_EQ(r.observations.size(), 1u);
  const observation& p = r.observations[0];
  EXPECT_EQ(p.reason, "Pending");
  EXPECT_FALSE(p.surface) << "a node vanished 10 s ago";
  EXPECT_EQ(r.summary.suppressed, 1);
}

TEST(Observe, RolloutAgesRunFromTheFirstCycleSeenRollingOut) {
  healthMemory mem;
  observeEnv env;
  workloadState w = deployment("shop", "web", 3, 1);
  w.rollingOut = true;
  // Captures w and mem by reference, so a later change to w.rollingOut takes effect and the calls
  // form one timeline. The observation is returned as a copy because the result it comes from is a
  // temporary.
  auto at = [&](base::Duration d) {
    return observe(mem, env, {}, {}, {}, {w}, {}, {}, kNow + d).observations.at(0);
  };
  // This first call records the rollout's start, from which the later ages are measured. The grace
  // ends at exactly 600 s: 599 s is still healthy, 600 s is not.
  EXPECT_TRUE(at(0s).healthy) << "a rollout gets its grace";
  EXPECT_TRUE(at(599s).healthy);
  observation stalled = at(600s);
  EXPECT_FALSE(stalled.healthy);
  EXPECT_EQ(stalled.reason, "Degraded");
  w.rollingOut = false;
  EXPECT_FALSE(at(601s).healthy);
  // Once the workload stops rolling out, observe itself drops the start time, without a diff, so a
  // later rollout would be timed afresh.
  EXPECT_FALSE(mem.rollingOutSince.contains("Deployment|shop|web"));
}

// Five cycles run against one memory, so each expected list depends on what the calls before it
// left in lastObserved.
TEST(Diff, Transitions) {
  healthMemory mem;
  auto obs = [](std::string key, std::string kind, bool surface, std::string reason) {
    observation o;
    o.key = std::move(key);
    o.kind = std::move(kind);
    // Reads o.key because the parameter has been moved from. For the same reason healthy is
    // derived from reason before reason is moved.
    o.name = o.key;
    o.healthy = reason.empty();
    o.surface = surface;
    o.reason = std::move(reason);
    return o;
  };
  // Flattens each transition to "state key reason". An empty reason leaves a trailing space, as in
  // "recovered pod|a|p ".
  auto states = [](const std::vector<transition>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.state + " " + t.obs.key + " " + t.obs.reason);
    return out;
  };
  staleTest nothingStale = [](const observation&) { return false; };
  staleTest nodesStale = [](const observation& o) { return o.kind == "node"; };

  // First cycle: every shown finding is new.
  auto first = diff(
      mem,
      {obs("pod|a|p", "pod", true, "CrashLoopBackOff"), obs("pod|a|q", "pod", false, "Pending"),
       obs("node|n1", "node", true, "NotReady"), obs("node|n2", "node", true, "NotReady")},
      kNow, nothingStale);
  // Held-back pod|a|q is missing, and the others keep the order in which they were passed in.
  EXPECT_EQ(states(first),
            (std::vector<std::string>{"unhealthy pod|a|p CrashLoopBackOff",
                                      "unhealthy node|n1 NotReady", "unhealthy node|n2 NotReady"}));
  // Unchanged: nothing.
  EXPECT_TRUE(
      diff(
          mem,
          {obs("pod|a|p", "pod", true, "CrashLoopBackOff"), obs("pod|a|q", "pod", false, "Pending"),
           obs("node|n1", "node", true, "NotReady"), obs("node|n2", "node", true, "NotReady")},
          kNow, nothingStale)
          .empty());
  // A reason change is a second "unhealthy"; a recovery carries the current observation; a
  // node gone with its cache fresh recovers with its last reason, after the others.
  auto third =
      diff(mem,
           {obs("node|n1", "node", true, "NotReady"),
            obs("pod|a|p", "pod", true, "ImagePullBackOff"), obs("pod|a|q", "pod", false, "")},
           kNow, nothingStale);
  // The input order changed as well, yet n1 produces nothing, because observations are matched by
  // key. Pod q turning healthy is silent too, since it was never shown.
  EXPECT_EQ(states(third), (std::vector<std::string>{"unhealthy pod|a|p ImagePullBackOff",
                                                     "recovered node|n2 NotReady"}));
  // The node cache stale: n1 is carried over without a transition and stays remembered.
  auto fourth = diff(mem, {obs("pod|a|p", "pod", false, "")}, kNow, nodesStale);
  EXPECT_EQ(states(fourth), (std::vector<std::string>{"recovered pod|a|p "}));
  EXPECT_TRUE(mem.lastObserved.contains("node|n1"));
  EXPECT_FALSE(mem.lastObserved.contains("pod|a|q")) << "not shown and gone: dropped";
  // Fresh again and still absent: it recovers.
  auto fifth = diff(mem, {obs("pod|a|p", "pod", false, "")}, kNow, nothingStale);
  // Pod p is still not shown and does not recover twice. The node's reason comes from the
  // observation that was carried over through the stale cycle.
  EXPECT_EQ(states(fifth), (std::vector<std::string>{"recovered node|n1 NotReady"}));
}

TEST(Diff, AgesOfObjectsNoLongerObservedAreDropped) {
  healthMemory mem;
  observeEnv env;
  // Runs one full cycle, observe and then diff, and ignores the transitions; only what remains in
  // mem matters here.
  auto run = [&](const std::vector<Pod>& pods, const std::vector<Node>& nodes, bool nodesFresh) {
    auto r = observe(mem, env, pods, nodes, {}, {}, {}, {}, kNow);
    diff(mem, r.observations, kNow,
         [&](const observation& o) { return o.kind == "node" && !nodesFresh; });
  };
  workloadState w = deployment("shop", "web", 3, 1);
  w.rollingOut = true;
  // Observes without a diff, just to create the rollout entry. The next cycle no longer contains
  // the workload, so its diff has to remove that entry.
  observe(mem, env, {}, {}, {}, {w}, {}, {}, kNow);
  run({crashPod("shop", "gone", "", "")}, {node("n", "False")}, true);
  EXPECT_TRUE(mem.unhealthySince.contains("pod|shop|gone"));
  EXPECT_FALSE(mem.rollingOutSince.contains("Deployment|shop|web"));
  // The pod is deleted; the node cache turns stale, so the node is carried over with its age.
  run({}, {}, false);
  EXPECT_FALSE(mem.unhealthySince.contains("pod|shop|gone"));
  // Keeping the start time means that a node does not begin a new grace period merely because its
  // cache was stale for a while.
  EXPECT_TRUE(mem.unhealthySince.contains("node|n"));
}

TEST(DeltaOf, KeysPerKind) {
  // The fields are given by position, so adding or reordering members of observation means
  // revisiting each of these initializers.
  observation pod{
      "pod|shop|p",     "pod",      "shop", "p", false, true, "CrashLoopBackOff", "back-off",
      "Deployment/web", "worker-1", 4,      0,   0};
  observation quietPod = pod;
  quietPod.count = 0;
  quietPod.message = "";
  observation node{"node|n", "node", "", "n", false, true, "NotReady", "", "", "n", 0, 0, 0};
  // Healthy and with 0 available, to show that a workload's numbers are written even when they are
  // zero, unlike a pod's zero count.
  observation workload{"Deployment|shop|web", "workload", "shop", "web", true, false, "", "",
                       "Deployment/web",      "",         0,      3,     0};
  observation job{"job|b|j", "job", "b", "j", false, true, "JobFailed", "BackoffLimitExceeded",
                  "",        "",    0,   0,   0};
  // Collects the keys in the object's own order, so the comparisons below check the order of the
  // keys as well as their presence.
  auto keys = [](const base::Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  // These seven keys come first in every delta, whatever its kind; the rest depends on the kind
  // and on which fields are filled.
  const std::vector<std::string> head = {"kind",  "target",   "name",     "reason",
                                         "state", "detected", "timestamp"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = head;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  EXPECT_EQ(keys(deltaOf("unhealthy", kNow, pod)),
            with({"namespace", "message", "owner", "node", "count"}));
  EXPECT_EQ(keys(deltaOf("unhealthy", kNow, quietPod)), with({"namespace", "owner", "node"}));
  // A node has no namespace, owner or message here, and those keys are left out instead of being
  // written as empty strings.
  EXPECT_EQ(keys(deltaOf("unhealthy", kNow, node)), with({"node"}));
  EXPECT_EQ(keys(deltaOf("recovered", kNow, workload)),
            with({"namespace", "owner", "desired", "available"}));
  EXPECT_EQ(keys(deltaOf("unhealthy", kNow, job)), with({"namespace", "message"}));

  base::Json p = deltaOf("unhealthy", kNow, pod);
  // Pins the exact text, including key order and the unquoted count. The adjacent raw literals
  // join into one string.
  EXPECT_EQ(
      base::Dump(p),
      R"({"kind":"pod","target":"shop/Deployment/web","name":"p","reason":"CrashLoopBackOff",)"
      R"("state":"unhealthy","detected":"watch","timestamp":"2025-03-01T12:00:00Z",)"
      R"("namespace":"shop","message":"back-off","owner":"Deployment/web","node":"worker-1",)"
      R"("count":4})");
  base::Json w = deltaOf("recovered", kNow, workload);
  EXPECT_EQ(w["reason"], "") << "always present";
  EXPECT_EQ(w["available"], 0);
  EXPECT_TRUE(w["desired"].is_number_integer());
}

TEST(Qualify, Forms) {
  EXPECT_EQ(qualify("shop", "Deployment/web"), "shop/Deployment/web");
  EXPECT_EQ(qualify("", "Deployment/web"), "Deployment/web");
  // An empty ref stays empty instead of becoming "shop/", so a missing owner remains recognisable
  // and the key can be used as the target.
  EXPECT_EQ(qualify("shop", ""), "");
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
