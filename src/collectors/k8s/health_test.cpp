/*
 * Pins the verdicts, reasons and message texts that the health functions give for pods, nodes,
 * workloads, Jobs, disruption budgets and service endpoints. Most tests load objects from JSON
 * fixtures, index them by name or key and compare whole verdicts, so a changed word in a message
 * fails as surely as a changed judgement. Ages are measured from a fixed time that is passed in,
 * which keeps the results independent of the clock. Where a function gathers results over a list,
 * the test runs it again on the reversed list to show that input order does not matter.
 */
#include "collectors/k8s/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "collectors/k8s/fixtures_test_util.h"

namespace stelvarin::collectors::k8s {
namespace {

using std::chrono::seconds;

// 2025-03-01T12:00:00Z, the "now" the pod fixtures are written against.
const base::Time kNow = base::FromUnixSeconds(1740830400);
// Counted back from kNow this reaches 11:55:00, the creation time of the pod that sits exactly on
// the limit.
constexpr base::Duration kPendingThreshold = std::chrono::minutes(5);

// Builds an unhealthy verdict. The healthy one is the default value, written {} in the tables
// below.
healthVerdict bad(std::string reason, std::string message) {
  return healthVerdict{false, std::move(reason), std::move(message)};
}

// Checks the verdict and the restart count of each fixture pod together, since podHealth returns
// them as a pair. A healthy verdict can come with restarts: "succeeded-waiting" expects {} and 2.
TEST(PodHealth, Table) {
  auto pods = byName(fixtureList<Pod>("health/pods.json"));
  struct row {
    std::string pod;
    healthVerdict want;
    int64_t restarts = 0;
  };
  // A row without a third value expects zero restarts. Reasons that come from an init container
  // carry the prefix "Init:", which tells "Init:OOMKilled" from the "OOMKilled" of a main
  // container. "failed-no-reason" expects the phase name "Failed" in place of a reason.
  const std::vector<row> rows = {
      {"evicted-mixed-case", bad("Evicted",
                                 "The node was low on resource: memory. Threshold quantity: 100Mi, "
                                 "available: 90Mi.")},
      {"failed-deadline",
       bad("DeadlineExceeded", "Pod was active on the node longer than the specified deadline")},
      {"failed-no-reason", bad("Failed", "Pod terminated with exit code 2"), 1},
      {"succeeded-waiting", {}, 2},
      {"init-crashloop",
       bad("Init:CrashLoopBackOff", "back-off 40s restarting failed container=migrate")},
      {"init-last-oom", bad("Init:OOMKilled", "init ran out of memory")},
      {"ready-last-oom", {}, 1},
      {"not-ready-last-oom", bad("OOMKilled", "killed at 512Mi"), 6},
      {"terminated-oom", bad("OOMKilled", "out of memory")},
      {"waiting-ctr-oom", bad("CtrOOMKilled", "container init was OOM-killed")},
      {"waiting-oom", {}},
      {"image-pull", bad("ImagePullBackOff", "Back-off pulling image \"app:nope\"")},
      {"waiting-creating", {}},
      {"unschedulable-new", bad("Unschedulable", "0/3 nodes are available: 3 Insufficient cpu.")},
      {"pending-at-threshold", {}},
      // Written with an offset and a fraction: 5 min 0.5 s old.
      {"pending-past-threshold", bad("Pending", "pod has not started")},
      {"pending-no-creation-time", {}},
      {"pending-future", {}},
      // Init container restarts are not counted.
      {"restarts-with-init", {}, 7},
  };
  ASSERT_EQ(rows.size(), pods.size()) << "every fixture pod has a row";
  for (const row& r : rows) {
    SCOPED_TRACE(r.pod);
    // Stops the test before at() would throw on a misspelt row. With the size check above, and as
    // long as no row is repeated, it also proves that the table and the fixture name the same
    // pods.
    ASSERT_TRUE(pods.contains(r.pod));
    auto [verdict, restarts] = podHealth(kNow, kPendingThreshold, pods.at(r.pod));
    EXPECT_EQ(verdict, r.want);
    EXPECT_EQ(restarts, r.restarts);
  }
}

// The age has to exceed the threshold, not just reach it. At kNow the pod is exactly 300 seconds
// old and still healthy; one nanosecond later it is "Pending". The last check raises the threshold
// to 24 hours, so age cannot be what makes that pod unhealthy.
TEST(PodHealth, PendingThresholdIsStrict) {
  auto pods = byName(fixtureList<Pod>("health/pods.json"));
  const Pod& p = pods.at("pending-at-threshold");  // created 11:55:00
  EXPECT_TRUE(podHealth(kNow, kPendingThreshold, p).first.healthy);
  EXPECT_EQ(podHealth(kNow + std::chrono::nanoseconds(1), kPendingThreshold, p).first.reason,
            "Pending");
  // The Unschedulable condition needs no age at all.
  EXPECT_EQ(podHealth(kNow, std::chrono::hours(24), pods.at("unschedulable-new")).first.reason,
            "Unschedulable");
}

// Shows that the length limit applies to container messages but not to the pod's own message.
TEST(PodHealth, ContainerMessagesAreTruncated) {
  Pod p;
  p.Status.Phase = "Running";
  ContainerStatus cs;
  cs.State.Waiting = ContainerStateWaiting{"CrashLoopBackOff", std::string(300, 'x')};
  p.Status.ContainerStatuses.push_back(cs);
  auto [v, restarts] = podHealth(kNow, kPendingThreshold, p);
  // Of the 300 letters 256 remain, followed by the ellipsis character, which takes three bytes in
  // UTF-8: 259 bytes in all.
  EXPECT_EQ(v.message, std::string(256, 'x') + "\xE2\x80\xA6");
  // Pod-level messages stay as the API server wrote them.
  p.Status.Phase = "Failed";
  // The waiting container is still in the status, so this also shows that the message of a failed
  // pod goes ahead of the container's.
  p.Status.Message = std::string(300, 'y');
  EXPECT_EQ(podHealth(kNow, kPendingThreshold, p).first.message, std::string(300, 'y'));
}

// A creation time that is absent, unreadable or later than now gives an age of zero, never a
// negative one, so such a pod cannot pass the pending threshold by its age.
TEST(PodAge, Cases) {
  Pod p;
  EXPECT_EQ(podAge(kNow, p), base::Duration::zero());
  p.Metadata.CreationTimestamp = "not a time";
  EXPECT_EQ(podAge(kNow, p), base::Duration::zero());
  p.Metadata.CreationTimestamp = "2025-03-01T12:00:01Z";
  EXPECT_EQ(podAge(kNow, p), base::Duration::zero());
  p.Metadata.CreationTimestamp = "2025-03-01T11:59:30.25Z";
  // From 11:59:30.25 to 12:00:00 is 29.75 seconds, so the fraction has to survive the parsing.
  EXPECT_EQ(podAge(kNow, p), std::chrono::milliseconds(29750));
  p.Metadata.CreationTimestamp = "2025-03-01T06:29:00-05:30";
  // 06:29:00 at five and a half hours behind UTC is 11:59:00 UTC, one minute before kNow. Ignoring
  // the offset would give more than five hours.
  EXPECT_EQ(podAge(kNow, p), std::chrono::minutes(1));
}

// The limit of 256 counts characters, not bytes, and the ellipsis is added only when something was
// cut off.
TEST(TruncateMessage, Cases) {
  const std::string e_acute = "\xC3\xA9";  // é, two bytes
  // These come to 512 and 600 bytes, so a limit that counted bytes would cut even the first, which
  // has to stay whole.
  std::string e256, e300;
  for (int i = 0; i < 256; ++i) e256 += e_acute;
  for (int i = 0; i < 300; ++i) e300 += e_acute;
  struct row {
    const char* name;
    std::string in;
    std::string want;
  };
  // In "invalid bytes inside" the input has 259 bytes, but dropping the three bad ones leaves 100
  // + 156 = 256 letters, so nothing is cut. The replacement character is valid UTF-8 when it
  // stands in the input itself and has to be kept. Its literal is split in two because "b" is a
  // hex digit and would otherwise be read as part of the escape. In the last row the four-byte
  // character is the 256th and stays, while "z" is the 257th and goes.
  const std::vector<row> rows = {
      {"empty", "", ""},
      {"300 characters", std::string(300, 'a'), std::string(256, 'a') + "\xE2\x80\xA6"},
      {"exactly 256", std::string(256, 'a'), std::string(256, 'a')},
      {"256 two-byte characters", e256, e256},
      {"300 two-byte characters", e300, e256 + "\xE2\x80\xA6"},
      // Invalid bytes go first, so 256 letters with junk among them stay whole.
      {"invalid bytes inside", std::string(100, 'a') + "\xFF\xC3" + std::string(156, 'b') + "\x80",
       std::string(100, 'a') + std::string(156, 'b')},
      {"invalid bytes only", "\xFF\xFE\xC0\xAF", ""},
      {"literal replacement character kept",
       "a\xEF\xBF\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut after a four-byte character",
       std::string(255, 'a') + "\xF0\x9F\x98\x80"
                               "z",
       std::string(255, 'a') + "\xF0\x9F\x98\x80"
                               "\xE2\x80\xA6"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(truncateMessage(r.in), r.want);
  }
}

// The expected verdicts fix an order of precedence as well as the texts: "cordoned-and-pressured"
// has to report the pressure, not the cordon, and "disk-before-memory" the disk. "NotReady" stands
// in both when the condition names no reason and when there is no Ready condition, in which case
// the message is empty.
TEST(NodeHealth, Table) {
  auto nodes = byName(fixtureList<Node>("health/nodes.json"));
  const std::map<std::string, healthVerdict> want = {
      {"ready-unknown", bad("NodeStatusUnknown", "Kubelet stopped posting node status.")},
      {"ready-false-no-reason", bad("NotReady", "container runtime is down")},
      {"no-ready-condition", bad("NotReady", "")},
      {"two-ready-conditions", bad("KubeletNotReady", "PLEG is not healthy")},
      {"disk-before-memory", bad("DiskPressure", "node under disk pressure")},
      {"pid-pressure", bad("PIDPressure", "node under pid pressure")},
      {"cordoned-and-pressured", bad("MemoryPressure", "node under memory pressure")},
      {"cordoned", bad("Cordoned", "node is cordoned (SchedulingDisabled)")},
      {"healthy", {}},
  };
  // A node added to the fixture without an expected verdict fails here instead of going untested.
  ASSERT_EQ(want.size(), nodes.size());
  for (const auto& [name, v] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(nodes.contains(name));
    EXPECT_EQ(nodeHealth(nodes.at(name)), v);
  }
}

// Looks up the owner of each pod twice, with the ReplicaSet store and with a null one. Only with
// the store can a ReplicaSet be followed up to its Deployment.
TEST(WorkloadOwner, Cases) {
  auto pods = byName(fixtureList<Pod>("health/owners.json"));
  store<ReplicaSet> rs;
  for (ReplicaSet& r : fixtureList<ReplicaSet>("health/replicasets.json")) rs.put(r.key(), r);
  // Where both values name the same ReplicaSet, the store brought no further owner and the
  // ReplicaSet itself is the answer. An empty string means that no controlling owner was found,
  // which componentInventory replaces with the pod's own name.
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      // pod: with the ReplicaSet store, without one
      {"web-7d4b9c-abcde", {"Deployment/web", "ReplicaSet/web-7d4b9c"}},
      {"gone-111-xyz", {"ReplicaSet/gone-111", "ReplicaSet/gone-111"}},
      {"orphan-5f6-qwert", {"ReplicaSet/orphan-5f6", "ReplicaSet/orphan-5f6"}},
      {"db-0", {"StatefulSet/db", "StatefulSet/db"}},
      {"flag-absent", {"", ""}},
      {"flag-false", {"DaemonSet/agent", "DaemonSet/agent"}},
      {"only-false", {"", ""}},
      {"bare", {"", ""}},
  };
  ASSERT_EQ(want.size(), pods.size());
  for (const auto& [name, w] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(workloadOwner(&rs, pods.at(name)), w.first);
    EXPECT_EQ(workloadOwner(nullptr, pods.at(name)), w.second);
  }
  // The lookup is by namespace: the same ReplicaSet name elsewhere is not this pod's.
  Pod other = pods.at("web-7d4b9c-abcde");
  // The miss falls back to the ReplicaSet, the same answer as with no store at all.
  other.Metadata.Namespace = "staging";
  EXPECT_EQ(workloadOwner(&rs, other), "ReplicaSet/web-7d4b9c");
}

// An owner reference counts only when it is marked as the controller; otherwise jobOwner returns
// an empty string. A Job is finished once it carries a failed or a complete mark.
TEST(Jobs, OwnerAndFinished) {
  auto jobs =
      byName<Job>(fixtureList<Job>("health/jobs.json"), [](const Job& j) { return j.key(); });
  EXPECT_EQ(jobOwner(jobs.at("job|ops|nightly-1000")), "CronJob/nightly");
  EXPECT_EQ(jobOwner(jobs.at("job|ops|no-controller-a")), "");
  auto f = jobFinished(jobs.at("job|ops|nightly-1000"));
  EXPECT_TRUE(f.failed);
  EXPECT_FALSE(f.complete);
  f = jobFinished(jobs.at("job|ops|nightly-1100"));  // a true condition before "Complete"
  EXPECT_TRUE(f.complete);
  EXPECT_FALSE(f.failed);
  EXPECT_FALSE(jobFinished(jobs.at("job|ops|still-running-b")).finished());

  // "Failed" ends the scan; "Complete" before it leaves both marks.
  Job j;
  // A scan that ran on and let the last "Complete" decide would clear the complete mark with the
  // third entry.
  j.Status.Conditions = {{"Complete", "True", "", "", ""},
                         {"Failed", "True", "", "", ""},
                         {"Complete", "False", "", "", ""}};
  f = jobFinished(j);
  EXPECT_TRUE(f.failed);
  EXPECT_TRUE(f.complete);
}

// A finished Job is superseded when a newer Job of the same CronJob has finished too, whether the
// newer one completed or failed.
TEST(SupersededJobs, Fixture) {
  auto jobs = fixtureList<Job>("health/jobs.json");
  auto got = supersededJobs(jobs);
  // nightly: failed 10:00, complete 11:00. retried: failed 10:00, failed again 11:00.
  // Not superseded: equal creation times, a newer Job with an unreadable time, a newer Job of
  // another namespace's CronJob of the same name, a newer Job still running, Jobs whose owner
  // reference is not a controller.
  EXPECT_EQ(got, (std::unordered_set<std::string>{"job|ops|nightly-1000", "job|ops|retried-1000"}));
  // Taking the last Job in the list for the newest would pass one of the two orders and fail the
  // other.
  std::reverse(jobs.begin(), jobs.end());
  EXPECT_EQ(supersededJobs(jobs), got);
  EXPECT_TRUE(supersededJobs({}).empty());
}

// Covers the three inputs that decide a verdict: available against desired replicas, whether a
// rollout is running, and whether it has stalled. A rollout that has not stalled is healthy even
// with 0 of 3 available.
TEST(WorkloadHealth, Cases) {
  struct row {
    const char* name;
    bool stalled;
    workloadState w;
    healthVerdict want;
  };
  // Fixes the kind, namespace and name, and sets the count between available and rolling to 0, so
  // the rows differ only in what they test.
  auto ws = [](int64_t desired, int64_t available, bool rolling) {
    return workloadState{"Deployment", "shop", "web", desired, available, 0, rolling};
  };
  const std::vector<row> rows = {
      {"all available", false, ws(3, 3, false), {}},
      {"more than desired", false, ws(3, 4, false), {}},
      {"desired 0", true, ws(0, 0, true), {}},
      {"degraded", false, ws(3, 1, false), bad("Degraded", "1 of 3 replicas available")},
      {"unavailable", false, ws(3, 0, false), bad("Unavailable", "no replicas available (0/3)")},
      {"rolling out within its grace", false, ws(3, 0, true), {}},
      {"stalled rollout, none available", true, ws(3, 0, true),
       bad("Unavailable", "no replicas available (0/3) (rollout has not progressed)")},
      {"stalled rollout, some available", true, ws(3, 2, true),
       bad("Degraded", "2 of 3 replicas available (rollout has not progressed)")},
      // The stalled flag alone adds nothing when the workload is not rolling out.
      {"stalled but not rolling out", true, ws(5, 4, false),
       bad("Degraded", "4 of 5 replicas available")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(workloadHealth(r.stalled, r.w), r.want);
  }
  // The key holds the namespace and the ref does not, so workloads of the same name in two
  // namespaces share a ref but never a key.
  workloadState w{"StatefulSet", "shop", "db", 3, 3, 3, false};
  EXPECT_EQ(w.key(), "StatefulSet|shop|db");
  EXPECT_EQ(w.ref(), "StatefulSet/db");
}

// The budget is violated only below the required number: 1 healthy of 2 required fails, while
// exactly the required number passes.
TEST(PdbHealth, Fixture) {
  auto pdbs = byName(fixtureList<PodDisruptionBudget>("health/pdbs.json"));
  EXPECT_EQ(pdbHealth(pdbs.at("violated")),
            bad("PDBViolated", "1 healthy, 2 required by the disruption budget"));
  EXPECT_EQ(pdbHealth(pdbs.at("exactly-met")), healthVerdict{});
  EXPECT_EQ(pdbHealth(pdbs.at("nothing-required")), healthVerdict{});
}

// The last two numbers of each entry are all endpoints and the ready ones. Results come sorted by
// namespace and then by service name, whatever the order of the slices.
TEST(Endpoints, AggregateAndJudge) {
  auto slices = fixtureList<EndpointSlice>("health/endpointslices.json");
  const std::vector<serviceEndpoints> want = {
      {"admin", "api", 2, 0},
      {"shop", "cache", 0, 0},
      // Two slices added up; an endpoint without a ready condition counts as ready.
      {"shop", "web", 3, 2},
  };
  EXPECT_EQ(aggregateEndpointSlices(slices), want);
  std::reverse(slices.begin(), slices.end());
  EXPECT_EQ(aggregateEndpointSlices(slices), want);

  // Only a service that has endpoints, none of them ready, is unhealthy. With 0 endpoints, as for
  // shop/cache, there is nothing to judge, and 2 ready of 3 is enough.
  EXPECT_EQ(endpointsHealth(want[0]), bad("NoReadyEndpoints", "none of 2 endpoints are ready"));
  EXPECT_EQ(endpointsHealth(want[1]), healthVerdict{});
  EXPECT_EQ(endpointsHealth(want[2]), healthVerdict{});
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
