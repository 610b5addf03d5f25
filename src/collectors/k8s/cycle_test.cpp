// Whole collection cycles against the fake API server, with the collector's clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "collectors/k8s/collector.h"
#include "collectors/k8s/collector_test_peer.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sanitizers.h"
#include "tests/support/wait.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeKubeAPI;
using testing::KubeReply;
using testing::KubeTestEnv;
using testing::ManualClock;
using testing::WaitFor;

// Runs a real collector against a shared in-process API server and checks the metrics and
// snapshots that come out. A test puts objects into the server, starts the watches, waits until
// the caches hold what it put, moves the manual clock and then runs a cycle. Server events reach
// the caches on other threads, so a change must be waited for before the cycle that is to judge
// it. Time passes only when a test moves the fixture's clock, which lets intervals be checked to
// the second. The server outlives a test, so the fixture empties it before the next one.
const char* const kAllPaths[] = {
    "/api/v1/pods",
    "/api/v1/nodes",
    "/apis/apps/v1/replicasets",
    "/apis/apps/v1/deployments",
    "/apis/apps/v1/statefulsets",
    "/apis/apps/v1/daemonsets",
    "/apis/batch/v1/jobs",
    "/apis/batch/v1/cronjobs",
    "/apis/policy/v1/poddisruptionbudgets",
    "/apis/discovery.k8s.io/v1/endpointslices",
    "/apis/postgresql.cnpg.io/v1/clusters",
    "/apis/postgresql.cnpg.io/v1/poolers",
    "/apis/networking.k8s.io/v1/ingresses",
};
using stelvarin::testing::kPods;
constexpr const char* kNodes = "/api/v1/nodes";
constexpr const char* kDeployments = "/apis/apps/v1/deployments";
constexpr const char* kSlices = "/apis/discovery.k8s.io/v1/endpointslices";

// An empty namespace leaves the field out, as for cluster-scoped objects such as nodes. The uid is
// built from namespace and name, so the same name in two namespaces gives two uids. The creation
// time lies one hour before the clock's start at 12:00.
base::Json meta(const std::string& ns, const std::string& name) {
  base::Json m = {
      {"name", name}, {"uid", ns + "-" + name}, {"creationTimestamp", "2025-03-01T11:00:00Z"}};
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

// Takes the metadata by value and returns the changed copy. The owner's uid is the fixed text "u",
// which is not the uid meta gives the owner object, so kind and name are what tie the two together
// here.
base::Json owned(base::Json m, const std::string& kind, const std::string& name) {
  m["ownerReferences"] = {{{"kind", kind}, {"name", name}, {"uid", "u"}, {"controller", true}}};
  return m;
}

base::Json nodeObject(const std::string& name) {
  return {{"metadata", meta("", name)},
          {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
}

// Three replicas are wanted and three are updated whatever the argument; only the available count
// varies. 3 is a healthy Deployment, 1 a degraded one.
base::Json deploymentObject(int64_t available) {
  return {{"metadata", meta("shop", "web")},
          {"spec", {{"replicas", 3}}},
          {"status", {{"availableReplicas", available}, {"updatedReplicas", 3}}}};
}

// The phase stays Running for a crashing pod too; what differs is the waiting state, the ready
// flag and a restart count of 3. A crash-looping pod therefore still counts in k8s_pods_running as
// well as in k8s_pods_failing.
base::Json podObject(const std::string& name, bool crashing) {
  base::Json state = crashing ? base::Json{{"waiting",
                                            {{"reason", "CrashLoopBackOff"},
                                             {"message", "back-off 10s restarting failed"}}}}
                              : base::Json{{"running", {{"startedAt", "2025-03-01T11:00:00Z"}}}};
  return {
      {"metadata", owned(meta("shop", name), "ReplicaSet", "web-abc")},
      {"spec", {{"nodeName", "worker-1"}, {"containers", {{{"name", "app"}, {"image", "web:1"}}}}}},
      {"status",
       {{"phase", "Running"},
        {"containerStatuses",
         {{{"name", "app"},
           {"ready", !crashing},
           {"restartCount", crashing ? 3 : 0},
           {"image", "web:1"},
           {"state", state}}}}}}};
}

// Holds one test's view of the shared server together with its own clock. Collectors are built by
// collector(), brought up by start(), and then driven by turns of advance() and collect().
class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use api_
    // without checking it.
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    api_->SetToken(FakeKubeAPI::kDefaultToken);
    clear();
  }

  // An empty cluster.
  void clear() {
    for (const char* p : kAllPaths) {
      // The empty default for a missing namespace is the same value a node is deleted with, so
      // cluster-scoped objects go too.
      for (const auto& o : api_->Objects(p)) {
        api_->Delete(p, o["metadata"].value("namespace", ""), o["metadata"].value("name", ""));
      }
    }
    // Emptied last, so that a test counting requests, as the paging test does, starts from an
    // empty log.
    api_->ClearRequests();
  }

  // Extra options go after the endpoint and clock options. The collector is given clock_ here, so
  // a test that wants a new clock must assign it before this call.
  std::shared_ptr<Collector> collector(std::vector<Option> more = {}) {
    const KubeTestEnv& env = KubeTestEnv::Get();
    std::vector<Option> opts = {
        WithEndpointConfig(Config{api_->URL(), env.token_path, env.ca_path, "stelvarin"}),
        WithClock(clock_)};
    for (auto& o : more) opts.push_back(std::move(o));
    return NewCollector("prod-eu", opts);
  }

  // Starts the watch set and waits until every cache has listed and every stream is open, so
  // that the first cycle sees all kinds fresh and the clock may move from then on.
  void start(Collector& c, std::chrono::milliseconds limit = 20s) {
    // An ASSERT may stand only in a function returning void, and it ends this helper, not the test
    // that called it.
    ASSERT_TRUE(CollectorTestPeer::ensureWatchers(c));
    ASSERT_TRUE(WaitFor(
        [&] {
          // The 13 open streams are one for each path in kAllPaths. A newly watched kind has to be
          // added to that list, for clear(), and to this count.
          const freshness f = CollectorTestPeer::fresh(c, clock_.now());
          return f.core && f.cronJobs && f.cnpgClusters && f.cnpgPoolers && f.ingresses &&
                 c.watches().openWatches().size() == 13;
        },
        limit));
  }

  // Returns a value, so it can use EXPECT but not ASSERT: a failed cycle is recorded as a failure
  // and yields an empty list. It does not take the snapshots; those wait in the collector until
  // Snapshots() is called.
  std::vector<metrics::Metric> collect(Collector& c) {
    auto m = c.Collect(base::Context::Background());
    EXPECT_TRUE(m);
    return m ? *m : std::vector<metrics::Metric>{};
  }

  // Moves the clock (after start) and lets a watch event mark the caches synced at the new time, as
  // a live cluster's steady stream of events does.
  void advance(Collector& c, base::Duration d) {
    // Goes in steps of at most 120 s, waiting for the caches after each, so the last sync never
    // trails the clock by more than one step. 239 s becomes 120 s and 119 s; a zero duration does
    // nothing.
    while (d > base::Duration::zero()) {
      base::Duration step = std::min<base::Duration>(d, 120s);
      clock_.advance(step);
      d -= step;
      base::Json slice = {{"metadata", meta("tick", "tick")}};
      // The changing label makes each Put a real change of the same object, so an event follows
      // while the number of slices stays at one.
      slice["metadata"]["labels"] = {{"n", std::to_string(++ticks_)}};
      api_->Put(kSlices, slice);
      const int64_t want = base::UnixSeconds(clock_.now());
      // Tests for equality rather than "at least": after the clock was set back an hour, the older
      // sync time is the larger number, and "at least" would hold before the event had arrived.
      ASSERT_TRUE(WaitFor([&] { return c.watches().lastSyncSeconds() == want; }));
    }
  }

  // Keeps the order in which the snapshots came, so the comparisons in the tests check order as
  // well as presence.
  static std::vector<std::string> types(const std::vector<metrics::Snapshot>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.Type);
    return out;
  }

  FakeKubeAPI* api_ = nullptr;
  ManualClock clock_;
  int ticks_ = 0;
};

// Gives the first metric of that name, whatever its labels, or null when there is none, which is
// how tests check that a series is absent. The pointer leads into the list passed in and must not
// be used after that list is reassigned.
const metrics::Metric* find(const std::vector<metrics::Metric>& ms, const std::string& name) {
  for (const auto& m : ms) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

// Flattens each transition to "state kind target", for example "unhealthy pod
// shop/Deployment/web", in payload order.
std::vector<std::string> transitions(const metrics::Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& t : s.Payload["transitions"]) {
    out.push_back(t["state"].get<std::string>() + " " + t["kind"].get<std::string>() + " " +
                  t["target"].get<std::string>());
  }
  return out;
}

// The clock stands at 0, 60, 150, 210 and 270 s in the five cycles. All stay below the five
// minutes after which the periodic snapshots return, so after the first cycle only health deltas
// can appear.
TEST_F(CycleTest, ADeploymentFallsWithACrashLoopingPodAndRecovers) {
  api_->Put(kNodes, nodeObject("worker-1"));
  api_->Put(kNodes, nodeObject("worker-2"));
  api_->Put(kDeployments, deploymentObject(3));
  // The middle link of the ownership chain: the pods name ReplicaSet web-abc, and this object
  // names Deployment web. Findings about the pods can thus be given under shop/Deployment/web.
  api_->Put("/apis/apps/v1/replicasets",
            {{"metadata", owned(meta("shop", "web-abc"), "Deployment", "web")}});
  for (const char* p : {"web-abc-1", "web-abc-2", "web-abc-3"}) {
    api_->Put(kPods, podObject(p, false));
  }
  auto c = collector();
  start(*c);
  auto ms = collect(*c);
  EXPECT_EQ(find(ms, "k8s_api_reachable")->Value, 1);
  EXPECT_EQ(find(ms, "k8s_workloads_degraded")->Value, 0);
  // Nothing is unhealthy, so there is no k8s_health_delta, and without database clusters or
  // Ingresses their snapshots are missing too.
  EXPECT_EQ(types(c->Snapshots()),
            (std::vector<std::string>{"k8s_cluster_health", "k8s_component_versions",
                                      "k8s_inventory", "k8s_cronjobs"}));

  // The Deployment falls to 1 of 3 with a crash-looping pod: the pod is shown at once.
  api_->Put(kDeployments, deploymentObject(1));
  api_->Put(kPods, podObject("web-abc-1", true));
  // Both changes must be in the caches before the cycle runs; otherwise it could judge the old
  // Deployment or the old pod. Cache keys have the form kind|namespace|name, with "pod" in lower
  // case.
  ASSERT_TRUE(WaitFor([&] {
    auto d = c->watches().deployments()->store().get("Deployment|shop|web");
    auto p = c->watches().pods()->store().get("pod|shop|web-abc-1");
    return d && d->Status.AvailableReplicas == 1 && p && !p->Status.ContainerStatuses.empty() &&
           p->Status.ContainerStatuses[0].State.Waiting.has_value();
  }));
  advance(*c, 60s);
  ms = collect(*c);
  auto snaps = c->Snapshots();
  ASSERT_EQ(types(snaps), std::vector<std::string>{"k8s_health_delta"});
  EXPECT_EQ(transitions(snaps[0]), std::vector<std::string>{"unhealthy pod shop/Deployment/web"});
  EXPECT_EQ(snaps[0].Payload["transitions"][0]["name"], "web-abc-1");
  EXPECT_EQ(snaps[0].Payload["transitions"][0]["count"], 3);
  EXPECT_EQ(find(ms, "k8s_workloads_degraded")->Value, 0) << "inside its 90 s";
  EXPECT_EQ(find(ms, "k8s_pods_failing")->Value, 1);

  // 90 s later the Deployment is shown too, and its series carries the pod.
  advance(*c, 90s);
  ms = collect(*c);
  snaps = c->Snapshots();
  ASSERT_EQ(types(snaps), std::vector<std::string>{"k8s_health_delta"});
  // The pod was reported in the cycle before and is still failing, yet it is not repeated: a delta
  // holds changes, not the current state.
  EXPECT_EQ(transitions(snaps[0]),
            std::vector<std::string>{"unhealthy workload shop/Deployment/web"});
  EXPECT_EQ(snaps[0].Payload["transitions"][0]["desired"], 3);
  EXPECT_EQ(snaps[0].Payload["transitions"][0]["available"], 1);
  const metrics::Metric* series = find(ms, "k8s_workload_degraded");
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(series->Labels.at("workload"), "Deployment/web");
  EXPECT_EQ(series->Labels.at("pod"), "web-abc-1");
  EXPECT_EQ(series->Labels.at("pod_reason"), "CrashLoopBackOff");
  EXPECT_EQ(find(ms, "k8s_workloads_degraded")->Value, 1);

  // Back to 3 of 3: both recover, workload first.
  api_->Put(kDeployments, deploymentObject(3));
  api_->Put(kPods, podObject("web-abc-1", false));
  // Waits for the recovery to arrive in both caches, so that the next cycle sees workload and pod
  // healthy together and reports them in one delta.
  ASSERT_TRUE(WaitFor([&] {
    auto d = c->watches().deployments()->store().get("Deployment|shop|web");
    auto p = c->watches().pods()->store().get("pod|shop|web-abc-1");
    return d && d->Status.AvailableReplicas == 3 && p &&
           !p->Status.ContainerStatuses[0].State.Waiting.has_value();
  }));
  advance(*c, 60s);
  ms = collect(*c);
  snaps = c->Snapshots();
  ASSERT_EQ(types(snaps), std::vector<std::string>{"k8s_health_delta"});
  EXPECT_EQ(transitions(snaps[0]),
            (std::vector<std::string>{"recovered workload shop/Deployment/web",
                                      "recovered pod shop/Deployment/web"}));
  // The series of a recovered workload disappears instead of falling to 0.
  EXPECT_EQ(find(ms, "k8s_workload_degraded"), nullptr);

  // A removed node counts once.
  EXPECT_EQ(find(ms, "k8s_node_cycled_total")->Value, 0);
  api_->Delete(kNodes, "", "worker-2");
  // The deletion has to reach the node cache first, since the count comes from a node that an
  // earlier cycle knew and this one no longer finds.
  ASSERT_TRUE(WaitFor([&] { return c->watches().nodes()->store().size() == 1; }));
  advance(*c, 60s);
  ms = collect(*c);
  EXPECT_EQ(find(ms, "k8s_node_cycled_total")->Value, 1);
  EXPECT_EQ(find(ms, "k8s_node_cycled_total")->Type, metrics::kCounter);
  EXPECT_EQ(find(ms, "k8s_nodes_total")->Value, 1);
}

// Cluster health and CronJobs come every 5 minutes, component versions and inventory every 15,
// counted from the first cycle. Cycles run at 0, 60, 299, 300 and 900 s to meet both sides of the
// first limit.
TEST_F(CycleTest, SnapshotCadences) {
  api_->SetVersion("v1.29.2");  // the shared server's version, whatever a test before set
  api_->Put(kNodes, nodeObject("worker-1"));
  api_->Put(kPods, podObject("web-abc-1", false));
  auto c = collector();
  start(*c);
  collect(*c);
  auto first = c->Snapshots();
  ASSERT_EQ(types(first), (std::vector<std::string>{"k8s_cluster_health", "k8s_component_versions",
                                                    "k8s_inventory", "k8s_cronjobs"}));
  EXPECT_EQ(first[0].Payload["k8s_version"], "") << "the version is asked after the snapshots";
  EXPECT_EQ(first[1].Payload["k8s_version"], "");
  EXPECT_EQ(first[0].Payload["evaluated_at"], "2025-03-01T12:00:00Z");
  // Compares the text because null and an empty list both have size 0, and the payload is expected
  // to hold null here.
  EXPECT_EQ(base::Dump(first[3].Payload),
            R"({"cluster":"prod-eu","cronjobs":null,"evaluated_at":"2025-03-01T12:00:00Z"})")
      << "no CronJob: a list never filled";
  EXPECT_TRUE(c->Snapshots().empty()) << "drained";

  advance(*c, 60s);
  collect(*c);
  EXPECT_TRUE(c->Snapshots().empty());
  advance(*c, 239s);
  collect(*c);
  EXPECT_TRUE(c->Snapshots().empty()) << "4 min 59 s";
  // 60 + 239 + 1 = 300 s: a snapshot is due when exactly its interval has passed.
  advance(*c, 1s);
  collect(*c);
  auto fifth = c->Snapshots();
  ASSERT_EQ(types(fifth), (std::vector<std::string>{"k8s_cluster_health", "k8s_cronjobs"}));
  // The first cycle asked for the version after building its snapshots, so this is the first
  // health snapshot that can carry it.
  EXPECT_EQ(fifth[0].Payload["k8s_version"], "v1.29.2");
  EXPECT_EQ(fifth[0].Payload["evaluated_at"], "2025-03-01T12:05:00Z");

  // 300 + 600 = 900 s. No cycle runs at the ten-minute mark, and the missed snapshot is not made
  // up for: cluster health and CronJobs appear once each.
  advance(*c, 600s);
  collect(*c);
  auto fifteenth = c->Snapshots();
  ASSERT_EQ(types(fifteenth),
            (std::vector<std::string>{"k8s_cluster_health", "k8s_component_versions",
                                      "k8s_inventory", "k8s_cronjobs"}));
  EXPECT_EQ(fifteenth[1].Payload["k8s_version"], "v1.29.2");
}

// The system time set back or forward between two cycles moves no snapshot: each comes at its
// interval, stamped with the wall time of its cycle.
TEST_F(CycleTest, ASetClockMovesNoSnapshot) {
  // The expected stamp is the start at 12:00, plus the step, plus 5 minutes: 12:00 - 1 h + 5 min =
  // 11:05.
  struct tc {
    const char* name;
    base::Duration step;
    const char* evaluatedAt;  // of the snapshots 5 min after the first cycle
  };
  const tc cases[] = {{"set back an hour", -1h, "2025-03-01T11:05:00Z"},
                      {"set forward an hour", 1h, "2025-03-01T13:05:00Z"}};
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    clear();
    // SetUp runs once for the whole test, so each case empties the cluster and restarts the clock
    // itself. The expected stamps count on a start at 12:00.
    clock_ = ManualClock();
    api_->Put(kNodes, nodeObject("worker-1"));
    api_->Put(kPods, podObject("web-abc-1", false));
    // A database cluster whose instances have no address yet, and an Ingress without a
    // controller: both are reported without any exporter read.
    api_->Put("/apis/postgresql.cnpg.io/v1/clusters",
              {{"metadata", meta("db", "main")}, {"status", {{"currentPrimary", "main-1"}}}});
    api_->Put("/apis/networking.k8s.io/v1/ingresses", {{"metadata", meta("shop", "web")}});
    auto c = collector();
    start(*c);
    collect(*c);
    const std::vector<std::string> all = {"k8s_cluster_health", "k8s_component_versions",
                                          "k8s_inventory",      "k8s_cronjobs",
                                          "k8s_cnpg",           "k8s_ingress"};
    ASSERT_EQ(types(c->Snapshots()), all);

    // step() changes the wall time without letting any interval pass, whereas advance() lets time
    // go by. Measured on wall time, an hour forward would make snapshots due a minute later, and
    // an hour back would hold them up.
    clock_.step(t.step);
    advance(*c, 60s);
    collect(*c);
    EXPECT_TRUE(c->Snapshots().empty()) << "a minute after the first cycle";
    // 1 + 4 = 5 minutes have now gone by since the first cycle, whatever the wall time says.
    advance(*c, 4min);
    collect(*c);
    auto snaps = c->Snapshots();
    EXPECT_EQ(types(snaps), (std::vector<std::string>{"k8s_cluster_health", "k8s_cronjobs",
                                                      "k8s_cnpg", "k8s_ingress"}));
    for (const auto& s : snaps) EXPECT_EQ(s.Payload["evaluated_at"], t.evaluatedAt) << s.Type;
    advance(*c, 10min);
    collect(*c);
    EXPECT_EQ(types(c->Snapshots()), all) << "15 min after the first cycle";
    // Closed before the next case empties the server and replaces the clock, so that this
    // collector is not still watching then.
    EXPECT_TRUE(c->Close());
  }
}

TEST_F(CycleTest, CronJobsOfExcludedNamespacesAreLeftOut) {
  auto cronJob = [](const std::string& ns, const std::string& name) {
    return base::Json{{"metadata", meta(ns, name)},
                      {"spec", {{"schedule", "0 3 * * *"}}},
                      {"status", base::Json::object()}};
  };
  // A Job that has failed for good: the Failed condition is True, and the CronJob is named as its
  // controller.
  auto job = [](const std::string& ns, const std::string& name, const std::string& owner) {
    return base::Json{
        {"metadata", owned(meta(ns, name), "CronJob", owner)},
        {"status",
         {{"failed", 1},
          {"conditions",
           {{{"type", "Failed"}, {"status", "True"}, {"reason", "BackoffLimitExceeded"}}}}}}};
  };
  // Both namespaces get the same kind of CronJob with a failed Job, so that exclusion is the only
  // reason for a count of 1 instead of 2.
  api_->Put("/apis/batch/v1/cronjobs", cronJob("db", "backup"));
  api_->Put("/apis/batch/v1/cronjobs", cronJob("hidden", "sync"));
  api_->Put("/apis/batch/v1/jobs", job("db", "backup-29000000", "backup"));
  api_->Put("/apis/batch/v1/jobs", job("hidden", "sync-29000000", "sync"));
  auto c = collector();
  // Set before the first cycle, so that no result is ever built with the hidden namespace in it.
  c->SetExcludedNamespaces({"hidden"});
  start(*c);
  auto ms = collect(*c);
  metrics::Snapshot cron;
  for (auto& s : c->Snapshots()) {
    if (s.Type == "k8s_cronjobs") cron = s;
  }
  ASSERT_EQ(cron.Payload["cronjobs"].size(), 1u);
  EXPECT_EQ(cron.Payload["cronjobs"][0]["namespace"], "db");
  EXPECT_EQ(cron.Payload["cronjobs"][0]["last_outcome"], "failed");
  // The schedule means 03:00 each day. The clock stands at 12:00 on 1 March, past that day's run,
  // so the next one is on 2 March.
  EXPECT_EQ(cron.Payload["cronjobs"][0]["next_run"], "2025-03-02T03:00:00Z");
  EXPECT_EQ(find(ms, "k8s_cronjobs_total")->Value, 1);
  EXPECT_EQ(find(ms, "k8s_cronjobs_failing")->Value, 1);
  EXPECT_EQ(find(ms, "k8s_jobs_failing")->Value, 1) << "the excluded Job is not judged either";
}

// More pods than one page holds, and more than one 32 MiB answer could: the cache fills from
// 40 pages and the cycle judges them all, the crash-looping pod of the last page too.
TEST_F(CycleTest, TwentyThousandPodsComeInPagesAndAllCount) {
  if (testing::kThreadSanitizer) {
    GTEST_SKIP() << "36 MB of pods take minutes under ThreadSanitizer; the AddressSanitizer "
                    "pass runs this test";
  }
  constexpr int kMany = 20000;
  api_->Put(kNodes, nodeObject("worker-1"));
  // About 1.8 KB each, most of it the annotation kubectl apply leaves: 36 MB of pods in all.
  base::Json running = podObject("", false);
  running["metadata"]["annotations"] = {
      {"kubectl.kubernetes.io/last-applied-configuration", std::string(1300, 'x')}};
  base::Json crashing = running;
  // Takes the whole status of a crashing pod but keeps the large annotation, so the two templates
  // differ in state and not much in size.
  crashing["status"] = podObject("", true)["status"];
  crashing["metadata"].erase("ownerReferences");  // a pod of its own: its finding names it
  // Copies a template and gives it its own identity. Counting from 100000 keeps the names at equal
  // length, so text order is number order, and "zz-last" sorts after every "team-" namespace.
  auto lean = [&](int i, bool crash) {
    base::Json pod = crash ? crashing : running;
    base::Json& m = pod["metadata"];
    m["name"] = "api-" + std::to_string(100000 + i);
    m["namespace"] = crash ? "zz-last" : "team-" + std::to_string(i % 40);
    m["uid"] = "uid-" + std::to_string(i);
    return pod;
  };
  for (int i = 0; i < kMany - 1; ++i) api_->Put(kPods, lean(i, false));
  api_->Put(kPods, lean(kMany - 1, true));
  // Guards the point of the test: about 1.8 KB times 20,000 is 36 MB, above the 32 MiB (33.6 MB)
  // one answer may hold. Should the pods shrink, this fails instead of letting paging go untested.
  ASSERT_GT(base::Dump(lean(0, false)).size() * kMany, kMaxResponseBytes)
      << "more than one answer holds";
  auto c = collector();
  start(*c, 240s);  // 36 MB of pods take their time under the sanitizers
  ASSERT_EQ(c->watches().pods()->store().size(), static_cast<size_t>(kMany));
  // The pages of the list that filled the cache, from its first page (the one without a continue
  // token) on: on a loaded machine an earlier attempt may have timed out before it.
  size_t pages = 0;
  // Requests without limit=500 are not pages of the list and are passed over. If one attempt stops
  // after 7 pages and another starts over, the count returns to 0 and then reaches 20,000 / 500 =
  // 40.
  for (const auto& r : api_->RequestsTo(kPods)) {
    if (r.Query.find("limit=500") == std::string::npos) continue;
    if (r.Query.find("continue=") == std::string::npos) pages = 0;
    ++pages;
  }
  EXPECT_EQ(pages, 40u);

  auto ms = collect(*c);
  // The crash-looping pod is included, because its phase is still Running.
  EXPECT_EQ(find(ms, "k8s_pods_running")->Value, kMany);
  EXPECT_EQ(find(ms, "k8s_pods_failing")->Value, 1);
  // Keyed by type, so the order is not checked here. Presence is asserted before each lookup,
  // since operator[] would add an empty snapshot for a missing type.
  std::map<std::string, metrics::Snapshot> snaps;
  for (auto& s : c->Snapshots()) snaps[s.Type] = s;
  ASSERT_EQ(snaps.count("k8s_health_delta"), 1u);
  // Without an owner the pod is its own target, written as its cache key. Its number is 100000 +
  // 19,999 = 119999.
  EXPECT_EQ(transitions(snaps["k8s_health_delta"]),
            std::vector<std::string>{"unhealthy pod pod|zz-last|api-119999"});
  ASSERT_EQ(snaps.count("k8s_cluster_health"), 1u);
  const base::Json& health = snaps["k8s_cluster_health"].Payload;
  EXPECT_EQ(health["pods"]["running"], kMany);
  EXPECT_EQ(health["pods"]["failing"], 1);
  EXPECT_EQ(base::Dump(health["unhealthy_targets"]), R"(["pod|zz-last|api-119999"])");
  ASSERT_EQ(snaps.count("k8s_inventory"), 1u);
  // 40 "team-" namespaces from i % 40, plus "zz-last".
  EXPECT_EQ(snaps["k8s_inventory"].Payload["namespaces"].size(), 41u);

  // The collector is let go first, so that it does not have to follow the removal of 20,000 pods.
  c.reset();
  // Emptied at once: 20,000 deletions would cost the later cases' set-up seconds.
  api_->RemoveCollection(kPods);
  // Defined again at once, because later tests put pods under this path on the same server.
  api_->DefineCollection(kPods, "Pod", "v1");
}

TEST_F(CycleTest, AStaleCoreHoldsTheClusterHealthBackUntilTheFirstFreshCycle) {
  // The node watch fails and its reflector waits until the test lets it go on.
  api_->ScriptWatchReply(kNodes, KubeReply::StatusOf(500, "InternalError", "boom"));
  // Shared with the hook by value, so the flag lives as long as the hook does, even if the test
  // returns early.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Holds whoever sleeps on the clock until the flag is set. The check of the context lets a
  // stopping collector leave the loop although the flag was never set.
  clock_.onSleep([release](const base::Context& ctx, base::Duration) {
    while (!release->load() && !ctx.Done()) ctx.Sleep(5ms);
  });
  api_->Put(kNodes, nodeObject("worker-1"));
  api_->Put(kPods, podObject("web-abc-1", false));
  auto c = collector();
  // start() cannot be used here: it waits for 13 open streams, and the node stream stays closed
  // until the release.
  ASSERT_TRUE(CollectorTestPeer::ensureWatchers(*c));
  ASSERT_TRUE(WaitFor([&] { return CollectorTestPeer::coreSynced(*c); }));
  // The 13 streams less the one for nodes. The node list itself succeeded, so the core counts as
  // synced, though nothing renews it.
  ASSERT_TRUE(WaitFor([&] { return c->watches().openWatches().size() == 12; }));

  // The tick events keep the other caches current while the node cache stays 200 s old, and that
  // alone makes the core stale.
  advance(*c, 200s);
  ASSERT_FALSE(CollectorTestPeer::fresh(*c, clock_.now()).core);
  auto ms = collect(*c);
  EXPECT_EQ(find(ms, "k8s_api_reachable")->Value, 1);
  // A stale kind gives no number at all instead of its last one, while the pods, whose stream is
  // open, are still reported.
  EXPECT_EQ(find(ms, "k8s_nodes_total"), nullptr);
  EXPECT_NE(find(ms, "k8s_pods_running"), nullptr);
  // Cluster health is missing from the first cycle; the three snapshots that do not wait for a
  // fresh core come as usual.
  EXPECT_EQ(types(c->Snapshots()),
            (std::vector<std::string>{"k8s_component_versions", "k8s_inventory", "k8s_cronjobs"}));

  release->store(true);
  // The node stream must have caught up before the clock moves on, or the next cycle could find
  // the core stale again.
  ASSERT_TRUE(WaitFor([&] { return CollectorTestPeer::fresh(*c, clock_.now()).core; }));
  advance(*c, 60s);
  collect(*c);
  auto snaps = c->Snapshots();
  // The health snapshot held back stayed due and comes in the first fresh cycle, without another
  // five-minute wait. The other three were given 60 s ago and are not due.
  ASSERT_EQ(types(snaps), std::vector<std::string>{"k8s_cluster_health"});
  EXPECT_EQ(snaps[0].Payload["nodes"]["total"], 1);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
