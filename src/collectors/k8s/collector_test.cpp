/*
 * Drives the whole collector against one shared fake Kubernetes API server and a clock that moves
 * only when a test moves it. Each case empties the server in its fixture, builds a collector from
 * a common option list, and then either runs a full collection or reaches single steps through the
 * test peer. Reflectors run on their own threads, so a case has to wait for a cache, an open
 * stream or a recorded request before it moves the clock or checks a result. What is checked comes
 * from three places: the requests the server recorded, the log lines held in a memory sink, and
 * the state of the collector's parts.
 */
#include "collectors/k8s/collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "collectors/k8s/collector_test_peer.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeKubeAPI;
using testing::KubeReply;
using testing::KubeTestEnv;
using testing::ManualClock;
using testing::WaitFor;

// The names are the ones used in the "resources" log field and by openWatches(), so a test can go
// from a logged name to the requests made for it.
struct WatchPath {
  const char* name;
  const char* path;
};
// In start order.
const WatchPath kPaths[] = {
    {"pods", "/api/v1/pods"},
    {"nodes", "/api/v1/nodes"},
    {"replicasets", "/apis/apps/v1/replicasets"},
    {"deployments", "/apis/apps/v1/deployments"},
    {"statefulsets", "/apis/apps/v1/statefulsets"},
    {"daemonsets", "/apis/apps/v1/daemonsets"},
    {"jobs", "/apis/batch/v1/jobs"},
    {"cronjobs", "/apis/batch/v1/cronjobs"},
    {"pdbs", "/apis/policy/v1/poddisruptionbudgets"},
    {"endpointslices", "/apis/discovery.k8s.io/v1/endpointslices"},
    {"cnpgclusters", "/apis/postgresql.cnpg.io/v1/clusters"},
    {"cnpgpoolers", "/apis/postgresql.cnpg.io/v1/poolers"},
    {"ingresses", "/apis/networking.k8s.io/v1/ingresses"},
};

// Builds the smallest object a test needs. The namespace key is left out when ns is empty, as for
// nodes, which are cluster-scoped.
base::Json named(const std::string& ns, const std::string& name) {
  base::Json meta = {{"name", name}};
  if (!ns.empty()) meta["namespace"] = ns;
  return {{"metadata", meta}};
}

class CollectorTest : public ::testing::Test {
 protected:
  // The server outlives a single case, so its token, its objects and its recorded requests are all
  // reset here. GTEST_FAIL returns at once, which keeps the null api pointer from being used
  // below.
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    api_->SetToken(FakeKubeAPI::kDefaultToken);
    // Each case starts from an empty cluster.
    for (const auto& p : kPaths) {
      for (const auto& o : api_->Objects(p.path)) {
        // The "" default covers cluster-scoped objects such as nodes, whose metadata has no
        // namespace.
        api_->Delete(p.path, o["metadata"].value("namespace", ""), o["metadata"].value("name", ""));
      }
    }
    // Request counts in the cases are absolute, so what earlier cases sent has to be forgotten.
    api_->ClearRequests();
  }

  // An empty host means the fake server. A test gives another one to point the collector at an
  // address where nothing answers, with the same token and CA.
  Config endpoint(const std::string& host = "") const {
    const KubeTestEnv& env = KubeTestEnv::Get();
    return Config{host.empty() ? api_->URL() : host, env.token_path, env.ca_path, "stelvarin"};
  }

  // Options in more come after the common ones, and a later option replaces an earlier one of its
  // kind; the refused-connection test relies on this to override the endpoint. Inside the fixture,
  // base::Json still names the namespace, because lookup before :: ignores functions.
  std::vector<Option> base(std::vector<Option> more = {}) {
    std::vector<Option> opts = {WithLogger(log::Logger(sink_, log::Level::kDebug)),
                                WithEndpointConfig(endpoint()), WithClock(clock_)};
    for (auto& o : more) opts.push_back(std::move(o));
    return opts;
  }

  std::vector<base::Json> lines(std::string_view msg) const { return sink_->WithMsg(msg); }

  // Counts only the list requests to a path. A list and a watch share the same path and differ in
  // the query, so a request with "watch=" in it is left out.
  size_t lists(const char* path) const {
    size_t n = 0;
    for (const auto& r : api_->RequestsTo(path)) {
      if (r.Query.find("watch=") == std::string::npos) ++n;
    }
    return n;
  }

  // Borrowed from the shared test environment, which owns the server.
  FakeKubeAPI* api_ = nullptr;
  // Shared with the collector's logger, so lines stay readable here after the collector has
  // closed.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // The option made from it shares its time, so advancing it here moves the clock of a collector
  // already built.
  ManualClock clock_;
};

TEST_F(CollectorTest, OutsideAClusterItIsInactiveAndSilent) {
  InClusterOptions outside;
  // An environment with no variables makes detection find no cluster, wherever the tests
  // themselves run. The common option list is not used, since it hands over an endpoint and would
  // bypass detection.
  outside.getenv = [](const std::string&) { return std::nullopt; };
  auto c = NewCollector("node-1", {WithLogger(log::Logger(sink_, log::Level::kDebug)),
                                   WithInClusterOptions(outside)});
  EXPECT_FALSE(c->Enabled());
  EXPECT_EQ(c->Name(), "kubernetes");
  EXPECT_FALSE(CollectorTestPeer::config(*c).has_value());
  auto m = c->Collect(base::Context::Background());
  // Being inactive is not an error: the result is a success that holds no metrics.
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  EXPECT_FALSE(CollectorTestPeer::ensureWatchers(*c));
  EXPECT_EQ(c->watches().pods(), nullptr);
  EXPECT_TRUE(c->Snapshots().empty());
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(CollectorTest, AnUnusableCAMakesItInactiveWithOneWarning) {
  testing::TempDir dir;
  std::string ca = dir.path() + "/ca.crt";
  std::ofstream(ca) << "not a certificate\n";
  Config cfg = endpoint();
  // Only the CA differs from a working endpoint, so the failure to build the client can come from
  // nothing else. The warning has to name this path.
  cfg.CAPath = ca;
  auto c = NewCollector(
      "node-1", {WithLogger(log::Logger(sink_, log::Level::kDebug)), WithEndpointConfig(cfg)});
  EXPECT_FALSE(c->Enabled());
  // The endpoint was given, yet it is dropped again when no client can be built, so the
  // configuration is set only in a collector that is enabled.
  EXPECT_FALSE(CollectorTestPeer::config(*c).has_value());
  ASSERT_EQ(sink_->Lines().size(), 1u);
  auto warn = lines("kubernetes: failed to build API client; collector inactive");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_NE(warn[0].value("error", "").find(ca), std::string::npos);
}

TEST_F(CollectorTest, InsideAClusterItLogsTheConfiguration) {
  const KubeTestEnv& env = KubeTestEnv::Get();
  std::string url = api_->URL();  // https://127.0.0.1:PORT
  // The URL has a colon after its scheme too, so the port is what follows the last one.
  std::string port = url.substr(url.rfind(':') + 1);
  InClusterOptions inside;
  // Only the two variables that announce a cluster are answered; every other name reads as unset.
  inside.getenv = [port](const std::string& k) -> std::optional<std::string> {
    if (k == "KUBERNETES_SERVICE_HOST") return "127.0.0.1";
    if (k == "KUBERNETES_SERVICE_PORT") return port;
    return std::nullopt;
  };
  inside.service_account_dir = env.service_account_dir;
  auto c = NewCollector(
      "node-1", {WithLogger(log::Logger(sink_, log::Level::kDebug)), WithInClusterOptions(inside)});
  EXPECT_TRUE(c->Enabled());
  auto info = lines("kubernetes: in-cluster configuration detected");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["api"], url);
  EXPECT_TRUE(info[0].contains("namespace"));
  // Building an enabled collector logs this one line and nothing else.
  EXPECT_EQ(sink_->Lines().size(), 1u);
}

TEST_F(CollectorTest, Options) {
  // Empty values as the only ones given: the log namespace keeps its default, while the spool
  // directory is simply empty.
  auto c = NewCollector("node-1", base({WithIngressLogs(""), WithSpoolDir("")}));
  EXPECT_EQ(CollectorTestPeer::ingressLogNamespace(*c), "ingress-nginx");
  EXPECT_EQ(CollectorTestPeer::spoolDir(*c), "");
  // The empty namespace comes last here and must not undo "edge", so an empty value is ignored and
  // does not restore the default.
  c = NewCollector(
      "node-1", base({WithIngressLogs("edge"), WithSpoolDir("/var/spool/x"), WithIngressLogs("")}));
  EXPECT_EQ(CollectorTestPeer::ingressLogNamespace(*c), "edge");
  EXPECT_EQ(CollectorTestPeer::spoolDir(*c), "/var/spool/x");
  EXPECT_EQ(c->health().noise(), defaultNoisePolicy());
  EXPECT_EQ(CollectorTestPeer::scraper(*c).Timeout(), 4s);
}

TEST_F(CollectorTest, SetExcludedNamespaces) {
  auto c = NewCollector("node-1", base());
  // Drops the line logged while the collector was built, so only the scope changes below are in
  // the sink.
  sink_->Clear();
  c->SetExcludedNamespaces({});  // first call, empty: the scope is unchanged
  EXPECT_TRUE(lines("kubernetes: namespace scope updated").empty());
  // Three entries make one excluded name: the empty one is dropped and the duplicate collapses in
  // the set.
  c->SetExcludedNamespaces({"", "kube-system", "kube-system"});
  auto l = lines("kubernetes: namespace scope updated");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["excluded"], 1);
  EXPECT_TRUE(c->skip("kube-system"));
  EXPECT_FALSE(c->skip("default"));
  // Objects without a namespace are never skipped, whatever the set holds.
  EXPECT_FALSE(c->skip(""));
  // The same set as before, so the update is not logged again and the count stays at 1.
  c->SetExcludedNamespaces({"kube-system"});
  EXPECT_EQ(lines("kubernetes: namespace scope updated").size(), 1u);
  c->SetExcludedNamespaces({"monitoring"});  // same size, another name
  EXPECT_EQ(lines("kubernetes: namespace scope updated").size(), 2u);
  // Clearing a set that held a name is a change and is logged with a count of 0, unlike the empty
  // first call.
  c->SetExcludedNamespaces({});
  l = lines("kubernetes: namespace scope updated");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2]["excluded"], 0);
  EXPECT_FALSE(c->skip("monitoring"));
}

TEST_F(CollectorTest, SetThresholds) {
  auto c = NewCollector("node-1", base());
  const noisePolicy def = defaultNoisePolicy();
  // Zero and negative values both leave the policy as it is.
  c->SetThresholds(0s, 0s);
  EXPECT_EQ(c->health().noise(), def);
  c->SetThresholds(-5s, -1ns);
  EXPECT_EQ(c->health().noise(), def);
  c->SetThresholds(120s, 0s);
  noisePolicy want = def;
  want.sustainedFor = 120s;
  EXPECT_EQ(c->health().noise(), want);
  // Each threshold is set on its own: want still carries the 120 s from the call before, so a zero
  // here must not reset it.
  c->SetThresholds(0s, 900s);
  want.rolloutGrace = 900s;
  EXPECT_EQ(c->health().noise(), want);
  EXPECT_TRUE(sink_->WithMsg("kubernetes: thresholds").empty());
}

// Checks each combination of switches from both sides: the kinds that are on get listed, and the
// kinds that are off get no request at all.
TEST_F(CollectorTest, WatchSetFollowsTheSwitches) {
  struct row {
    const char* name;
    bool jobs, availability, resources, cnpg, ingress, ingressLogs;
    std::string resourcesAttr;
  };
  const std::string core = "pods,nodes,replicasets,deployments,statefulsets,daemonsets";
  // The resources and ingressLogs switches add no watched kind, so the rows that set only one of
  // them expect just the six core kinds.
  const std::vector<row> rows = {
      {"all off", false, false, false, false, false, false, core},
      {"all on", true, true, true, true, true, true,
       core + ",jobs,cronjobs,pdbs,endpointslices,cnpgclusters,cnpgpoolers,ingresses"},
      {"only resources", false, false, true, false, false, false, core},
      {"ingress logs without ingress", false, false, false, false, false, true, core},
      {"jobs and availability", true, true, false, false, false, false,
       core + ",jobs,cronjobs,pdbs,endpointslices"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A request the last row's collector sent just before it closed may be recorded by the
    // server only now; let those arrive before counting this row's.
    for (size_t seen = SIZE_MAX, i = 0; i < 50 && api_->Requests().size() != seen; ++i) {
      // The loop ends once the count has not changed over a 100 ms pause, or after 50 rounds,
      // about 5 s. Starting seen at SIZE_MAX makes the first round run even when nothing was
      // recorded.
      seen = api_->Requests().size();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    api_->ClearRequests();
    sink_->Clear();
    auto c = NewCollector("node-1", base({WithCapabilities({.jobs = r.jobs,
                                                            .availability = r.availability,
                                                            .resources = r.resources,
                                                            .cnpg = r.cnpg,
                                                            .ingress = r.ingress,
                                                            .ingressLogs = r.ingressLogs})}));
    ASSERT_TRUE(CollectorTestPeer::ensureWatchers(*c));
    std::vector<std::string> want = base::Split(r.resourcesAttr, ",");
    for (const auto& p : kPaths) {
      if (std::find(want.begin(), want.end(), p.name) == want.end()) continue;
      // The reflectors list in the background, so each expected kind is waited for instead of
      // checked once.
      EXPECT_TRUE(WaitFor([&] { return lists(p.path) >= 1; })) << p.name;
    }
    auto started = lines("kubernetes: watchers started");
    ASSERT_EQ(started.size(), 1u);
    base::Json want_line = {{"resources", r.resourcesAttr},   {"jobs", r.jobs},
                            {"availability", r.availability}, {"resources_usage", r.resources},
                            {"cloudnativepg", r.cnpg},        {"ingress", r.ingress},
                            {"ingress_logs", r.ingressLogs}};
    std::vector<std::string> keys;
    for (auto it = started[0].begin(); it != started[0].end(); ++it) keys.push_back(it.key());
    // Compares the keys in iteration order, which pins the order of the fields in the log line;
    // the value check below would not notice a swap.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "resources", "jobs",
                                              "availability", "resources_usage", "cloudnativepg",
                                              "ingress", "ingress_logs"}));
    for (auto it = want_line.begin(); it != want_line.end(); ++it) {
      EXPECT_EQ(started[0][it.key()], it.value()) << it.key();
    }
    // Every watch line carries its reflector's name (none was logged here but the start).
    EXPECT_TRUE(c->Close());
    for (const auto& p : kPaths) {
      bool on = std::find(want.begin(), want.end(), p.name) != want.end();
      if (!on) {
        // Checked after Close, when no reflector is left to send a late request. Watches count
        // here as well as lists.
        EXPECT_EQ(api_->RequestsTo(p.path).size(), 0u) << p.name;
      }
    }
  }
}

TEST_F(CollectorTest, TheWatchSetStartsOnceAndTheSecondCollectDoesNotWait) {
  auto c = NewCollector("node-1", base());
  auto first = c->Collect(base::Context::Background());
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  EXPECT_EQ((*first)[0].Name, "k8s_api_reachable");
  EXPECT_EQ((*first)[0].Value, 1);
  EXPECT_TRUE(CollectorTestPeer::coreSynced(*c));
  // Taken before the second collection, so an equal count afterwards shows that the running watch
  // set was used and the pods were not listed again.
  size_t pod_lists = lists("/api/v1/pods");
  EXPECT_FALSE(CollectorTestPeer::ensureWatchers(*c));
  auto second = c->Collect(base::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(lists("/api/v1/pods"), pod_lists);
  EXPECT_EQ(lines("kubernetes: watchers started").size(), 1u);
}

TEST_F(CollectorTest, TwoConcurrentFirstCallsStartOneWatchSet) {
  auto c = NewCollector("node-1", base());
  // Atomic because both threads add to it; each call adds 1 when it was the one that started the
  // watch set.
  std::atomic<int> trues{0};
  std::thread a([&] { trues += CollectorTestPeer::ensureWatchers(*c); });
  std::thread b([&] { trues += CollectorTestPeer::ensureWatchers(*c); });
  a.join();
  b.join();
  EXPECT_EQ(trues.load(), 1);
  EXPECT_NE(c->watches().pods(), nullptr);
  EXPECT_EQ(lines("kubernetes: watchers started").size(), 1u);
}

TEST_F(CollectorTest, ReplicaSetAndPoolerEventsNeverMoveLastSync) {
  auto c = NewCollector("node-1", base());
  ASSERT_TRUE(CollectorTestPeer::ensureWatchers(*c));
  ASSERT_TRUE(WaitFor([&] { return CollectorTestPeer::coreSynced(*c); }));
  // Opening a watch is a sync too: wait until every stream is open before moving time.
  ASSERT_TRUE(WaitFor([&] { return c->watches().openWatches().size() == 13; }));
  const int64_t t0 = c->watches().lastSyncSeconds();
  EXPECT_EQ(t0, base::UnixSeconds(clock_.now()));

  clock_.advance(100s);
  api_->Put("/apis/apps/v1/replicasets", named("shop", "web-1"));
  api_->Put("/apis/postgresql.cnpg.io/v1/poolers", named("db", "pool"));
  ASSERT_TRUE(WaitFor([&] { return c->watches().replicaSets()->store().size() == 1; }));
  // The ReplicaSet cache must carry the new time first. Without this wait the next check could
  // pass merely because the event had not arrived yet.
  ASSERT_TRUE(
      WaitFor([&] { return lastSynced(c->watches().replicaSets().get()) == clock_.now(); }));
  EXPECT_EQ(c->watches().lastSyncSeconds(), t0);

  // A pod event does move the mark, to t0 + 100, which shows that the mark stayed put above
  // because of the kind and not because it was stuck.
  api_->Put("/api/v1/pods", named("shop", "web-1-abc"));
  ASSERT_TRUE(WaitFor([&] { return c->watches().lastSyncSeconds() == t0 + 100; }));
}

TEST_F(CollectorTest, TheFirstWaitEndsWhenTheLastCoreListIsAnswered) {
  // The node list is answered 700 ms late; the wait must end at the next poll after it.
  base::Json list = {{"kind", "NodeList"},
                     {"apiVersion", "v1"},
                     {"metadata", {{"resourceVersion", api_->ResourceVersion()}}},
                     {"items", base::Json::array()}};
  KubeReply late{200, base::Dump(list)};
  late.Delay = 700ms;
  api_->EnqueueList("/api/v1/nodes", late);
  auto c = NewCollector("node-1", base({WithInitialSync(20s, 50ms)}));
  // Measured in real time, because the delay is the server's and the manual clock does not move
  // during it.
  auto start = std::chrono::steady_clock::now();
  auto m = c->Collect(base::Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(m);
  EXPECT_TRUE(CollectorTestPeer::coreSynced(*c));
  EXPECT_GE(took, 700ms);
  // The limit is 20 s, so staying under 10 s proves that the synced caches ended the wait while
  // leaving slack for a slow machine.
  EXPECT_LT(took, 10s) << "waited for the limit instead of the list";
  ASSERT_FALSE(m->empty());
  EXPECT_EQ((*m)[0].Name, "k8s_api_reachable");
  EXPECT_EQ((*m)[0].Value, 1);
}

TEST_F(CollectorTest, CachesThatNeverSyncEndTheWaitAtTheContextOrTheLimit) {
  // Nothing listens on port 1: every list is refused.
  auto opts =
      base({WithEndpointConfig(endpoint("https://127.0.0.1:1")), WithInitialSync(20s, 50ms)});
  auto c = NewCollector("node-1", opts);
  // The context ends after 300 ms, long before the 20 s limit, so here it is the context that must
  // end the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::CancelOnDestroy release(cancel);
  auto start = std::chrono::steady_clock::now();
  auto m = c->Collect(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(m);
  // With no cache synced, the reachability metric is still reported, as 0, and it is the only one.
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Name, "k8s_api_reachable");
  EXPECT_EQ((*m)[0].Value, 0);
  EXPECT_FALSE(CollectorTestPeer::coreSynced(*c));

  // The reverse case: the background context never ends, so only the 300 ms limit can stop the
  // wait.
  auto c2 = NewCollector("node-1", base({WithEndpointConfig(endpoint("https://127.0.0.1:1")),
                                         WithInitialSync(300ms, 50ms)}));
  start = std::chrono::steady_clock::now();
  m = c2->Collect(base::Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Value, 0);
}

TEST_F(CollectorTest, FreshnessAndReachabilityFollowTheClock) {
  // The node watch fails and its reflector then waits for good: its last sync mark ages while
  // the other kinds keep their streams open.
  api_->ScriptWatchReply("/api/v1/nodes", KubeReply::StatusOf(500, "InternalError", "boom"));
  // The reflector's pause after the failed watch becomes an hour in real time, so within the test
  // it never retries and the node mark stays where it is.
  clock_.onSleep(
      [](const base::Context& ctx, base::Duration) { ctx.Sleep(std::chrono::hours(1)); });
  auto c = NewCollector("node-1", base({WithCapabilities({.jobs = false})}));
  ASSERT_TRUE(CollectorTestPeer::ensureWatchers(*c));
  ASSERT_TRUE(WaitFor([&] { return CollectorTestPeer::coreSynced(*c); }));
  // Ten of the thirteen kinds: nodes is missing because its watch failed, jobs and cronjobs
  // because they are switched off.
  const std::vector<std::string> open = {
      "pods", "replicasets",    "deployments",  "statefulsets", "daemonsets",
      "pdbs", "endpointslices", "cnpgclusters", "cnpgpoolers",  "ingresses"};
  ASSERT_TRUE(WaitFor([&] { return c->watches().openWatches() == open; }));
  // Two requests are the list that synced the node cache and the watch that failed.
  ASSERT_TRUE(WaitFor([&] { return api_->RequestsTo("/api/v1/nodes").size() >= 2; }));
  // The failed watch's reflector is in its wait once the request was answered.
  const base::Time t0 = clock_.now();

  // Both reachability and the freshness of a kind without a stream end at exactly 180 s: 179 s
  // still counts, 180 s does not. Reachability goes by the age of the last sync alone, so here it
  // is lost even with ten streams open.
  EXPECT_TRUE(CollectorTestPeer::reachable(*c, t0 + 179s));
  EXPECT_FALSE(CollectorTestPeer::reachable(*c, t0 + 180s));

  freshness f = CollectorTestPeer::fresh(*c, t0 + 179s);
  EXPECT_TRUE(f.nodes);
  EXPECT_TRUE(f.core) << "Jobs are switched off, so core does not need them";
  // A kind that is switched off is never fresh, even though core does without it.
  EXPECT_FALSE(f.jobs);
  f = CollectorTestPeer::fresh(*c, t0 + 180s);
  EXPECT_FALSE(f.nodes);
  EXPECT_FALSE(f.core);
  EXPECT_TRUE(f.pods) << "an open stream is current at any age";
  EXPECT_TRUE(CollectorTestPeer::fresh(*c, t0 + std::chrono::hours(24)).pods);
  EXPECT_TRUE(f.podView());
  // A kind of object is covered only while its cache is fresh, so "node" is out here and "pod" is
  // in. A kind that matches no cache counts as covered.
  EXPECT_FALSE(f.covers("node"));
  EXPECT_TRUE(f.covers("pod"));
  EXPECT_TRUE(f.covers("something else"));
}

// Kinds that are switched off read as not fresh, yet core holds without them, so a collector with
// fewer watches still runs its full cycle.
TEST_F(CollectorTest, CoreWithTheAvailabilitySwitchOff) {
  auto c = NewCollector(
      "node-1",
      base({WithCapabilities(
          {.availability = false, .resources = false, .cnpg = false, .ingress = false})}));
  ASSERT_TRUE(CollectorTestPeer::ensureWatchers(*c));
  ASSERT_TRUE(WaitFor([&] { return CollectorTestPeer::coreSynced(*c); }));
  freshness f = CollectorTestPeer::fresh(*c, clock_.now());
  EXPECT_TRUE(f.core);
  EXPECT_TRUE(f.jobs);
  EXPECT_FALSE(f.pdbs);
  EXPECT_FALSE(f.endpoints);
  EXPECT_FALSE(f.cnpgClusters);
}

TEST_F(CollectorTest, NodeRemovals) {
  api_->Put("/api/v1/nodes", named("", "worker-a"));
  api_->Put("/api/v1/nodes", named("", "worker-b"));
  auto c = NewCollector("node-1", base());
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  ASSERT_EQ(c->watches().nodes()->store().size(), 2u);
  EXPECT_EQ(c->health().nodeCycles(), 0) << "the first run compares against nothing";
  EXPECT_FALSE(c->health().reclaimedAt().has_value());

  api_->Delete("/api/v1/nodes", "", "worker-b");
  ASSERT_TRUE(WaitFor([&] { return c->watches().nodes()->store().size() == 1; }));
  // Moves time on so that the reclaim mark checked below can only come from this second cycle.
  clock_.advance(60s);
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  EXPECT_EQ(c->health().nodeCycles(), 1);
  EXPECT_EQ(c->health().reclaimedAt(), clock_.now());
  auto l = lines("kubernetes: node(s) cycled");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["count"], 1);
  EXPECT_EQ(l[0]["note"], "transient pod churn suppressed for the reclaim window");

  // A stale node cache reads no nodes and counts nothing.
  cycleInput in = CollectorTestPeer::readCaches(*c, freshness{}, clock_.now());
  EXPECT_TRUE(in.nodes.empty());
  EXPECT_EQ(c->health().nodeCycles(), 1);
  // A full cycle after the stale read still finds worker-a in place, so the stale read has not
  // replaced the set of known nodes with an empty one.
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  EXPECT_EQ(c->health().nodeCycles(), 1);
  EXPECT_EQ(lines("kubernetes: node(s) cycled").size(), 1u);

  // Two at once count two.
  c->health().trackNodeRemovals({}, clock_.now());
  // The total is the earlier removal of worker-b plus that of worker-a, which the empty list
  // leaves out: 1 + 1 = 2.
  EXPECT_EQ(c->health().nodeCycles(), 2);
}

TEST_F(CollectorTest, CacheCopiesAreSortedAndWorkloadsBuilt) {
  // Stored out of order on purpose, so a sorted result cannot come from the order of insertion.
  for (const char* n : {"b", "a", "c"}) api_->Put("/api/v1/pods", named("shop", n));
  api_->Put("/api/v1/pods", named("admin", "z"));
  base::Json d = named("shop", "web");
  d["metadata"]["generation"] = 3;
  d["status"] = {{"observedGeneration", 3}, {"availableReplicas", 1}, {"updatedReplicas", 1}};
  api_->Put("/apis/apps/v1/deployments", d);  // no replicas: one desired
  base::Json s = named("shop", "db");
  // Three desired and three available but only two updated: the one workload here whose last flag
  // comes out true.
  s["spec"] = {{"replicas", 3}};
  s["status"] = {{"availableReplicas", 3}, {"updatedReplicas", 2}};
  api_->Put("/apis/apps/v1/statefulsets", s);
  base::Json ds = named("kube-system", "agent");
  ds["status"] = {
      {"desiredNumberScheduled", 2}, {"numberAvailable", 2}, {"updatedNumberScheduled", 2}};
  api_->Put("/apis/apps/v1/daemonsets", ds);
  auto c = NewCollector("node-1", base());
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  // Reads the caches again with the same freshness a cycle would compute, since Collect returns
  // metrics and not its input.
  cycleInput in =
      CollectorTestPeer::readCaches(*c, CollectorTestPeer::fresh(*c, clock_.now()), clock_.now());
  std::vector<std::string> names;
  for (const Pod& p : in.pods) names.push_back(p.Metadata.Namespace + "/" + p.Metadata.Name);
  // The namespace sorts before the name, so admin/z comes ahead of shop/a.
  EXPECT_EQ(names, (std::vector<std::string>{"admin/z", "shop/a", "shop/b", "shop/c"}));
  // The numbers are desired, available and updated. Kinds keep their fixed order, so the DaemonSet
  // is last although its namespace would sort first. The Deployment without a replica count gets 1
  // desired, the Kubernetes default.
  EXPECT_EQ(in.workloads, (std::vector<workloadState>{
                              {"Deployment", "shop", "web", 1, 1, 1, false},
                              {"StatefulSet", "shop", "db", 3, 3, 2, true},
                              {"DaemonSet", "kube-system", "agent", 2, 2, 2, false},
                          }));
}

TEST_F(CollectorTest, TheServerVersionIsAskedUntilKnownThenEveryFifteenMinutes) {
  auto c = NewCollector("node-1", base());
  auto versions = [&] { return api_->RequestsTo("/version").size(); };
  const auto ctx = base::Context::Background();
  // One failing answer is queued; once it is used up, the server gives its set version again.
  api_->Enqueue("/version", KubeReply::StatusOf(500, "InternalError", "not yet"));
  c->version().check(ctx, *c->client(), clock_.steady());
  EXPECT_EQ(versions(), 1u);
  EXPECT_EQ(c->version().current(), "");
  clock_.advance(60s);
  api_->SetVersion("v1.29.2");
  c->version().check(ctx, *c->client(), clock_.steady());  // unknown: asked again at once
  EXPECT_EQ(versions(), 2u);
  EXPECT_EQ(c->version().current(), "v1.29.2");
  // One second short of 15 minutes since the last request, so nothing is sent; the extra second
  // below makes it due.
  clock_.advance(14min + 59s);
  c->version().check(ctx, *c->client(), clock_.steady());
  EXPECT_EQ(versions(), 2u);
  clock_.advance(1s);
  api_->Enqueue("/version", KubeReply::StatusOf(500, "InternalError", "down"));
  c->version().check(ctx, *c->client(), clock_.steady());  // due; fails, and the version stays
  EXPECT_EQ(versions(), 3u);
  EXPECT_EQ(c->version().current(), "v1.29.2");
  // The first failure was retried after 60 s because no version was known. Now one is, so one
  // minute after this failure nothing is asked.
  clock_.advance(1min);
  c->version().check(ctx, *c->client(), clock_.steady());  // a failure waits its 15 minutes too
  EXPECT_EQ(versions(), 3u);
  clock_.advance(14min);
  api_->SetVersion("v1.30.0");
  c->version().check(ctx, *c->client(), clock_.steady());
  EXPECT_EQ(c->version().current(), "v1.30.0");
  clock_.advance(15min);
  c->version().check(ctx, *c->client(), clock_.steady());
  // Five requests in all: the first failure, the retry that found v1.29.2, the failure at 15
  // minutes, the one that found v1.30.0, and this last one, which found no change.
  EXPECT_EQ(versions(), 5u);
  auto l = lines("kubernetes: API server");
  // Only a new version is logged, so the five requests leave two lines.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["version"], "v1.29.2");
  EXPECT_EQ(l[1]["version"], "v1.30.0");
}

TEST_F(CollectorTest, CloseBeforeAnyCollect) {
  auto c = NewCollector("node-1", base());
  EXPECT_TRUE(c->Close());
  // Close comes first, so the watch set refuses to start at all.
  EXPECT_FALSE(CollectorTestPeer::ensureWatchers(*c));
  auto m = c->Collect(base::Context::Background());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Value, 0);
  // The cycle may still send requests that are not for caches, so what must be absent is a list of
  // a watched kind, not every request.
  EXPECT_TRUE(api_->Requests().empty() ||
              std::none_of(kPaths, std::end(kPaths),
                           [&](const WatchPath& p) { return lists(p.path) > 0; }));
}

TEST_F(CollectorTest, CloseAfterWatching) {
  api_->Put("/api/v1/pods", named("shop", "web-1"));
  auto c = NewCollector("node-1", base());
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  // Makes sure there is an open stream for Close to end; otherwise the check below could pass with
  // nothing to close.
  ASSERT_TRUE(WaitFor([&] { return api_->OpenWatches("/api/v1/pods") == 1; }));
  EXPECT_TRUE(c->Close());
  // Every reflector task has ended, so no watch stays open.
  for (const auto& p : kPaths) {
    // Waited for, because the server may notice the dropped connection a little after Close has
    // returned.
    EXPECT_TRUE(WaitFor([&] { return api_->OpenWatches(p.path) == 0; })) << p.name;
  }
  EXPECT_EQ(c->watches().pods()->store().size(), 1u);  // the caches keep their content
  EXPECT_EQ(CollectorTestPeer::scraper(*c).IdleConnections(), 0u);
  auto cacheRequests = [&] {
    size_t n = 0;
    for (const auto& r : api_->Requests()) {
      // A cycle after Close may still ask for the version and the usage metrics, so those requests
      // are left out. Each remaining one adds true, which counts as 1.
      n += r.Path != "/version" && !r.Path.starts_with("/apis/metrics.k8s.io/");
    }
    return n;
  };
  const size_t before = cacheRequests();
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  EXPECT_FALSE(CollectorTestPeer::ensureWatchers(*c));
  // Gives a stray reflector request time to reach the server before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cacheRequests(), before) << "no list or watch after Close";
}

TEST_F(CollectorTest, CloseRacingTheFirstCollect) {
  for (int i = 0; i < 5; ++i) {
    // The short limit bounds a Collect that is left waiting for caches that Close has already
    // stopped.
    auto c = NewCollector("node-1", base({WithInitialSync(300ms, 10ms)}));
    std::thread collect([&] { (void)c->Collect(base::Context::Background()); });
    // Close lands 0, 3, 6, 9 and 12 ms after the thread starts, so it meets the start of the watch
    // set at different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
    EXPECT_TRUE(c->Close());
    collect.join();
    // Whatever came first, no reflector outlives Close.
    EXPECT_TRUE(c->Close());
  }
  for (const auto& p : kPaths) {
    EXPECT_TRUE(WaitFor([&] { return api_->OpenWatches(p.path) == 0; })) << p.name;
  }
}

// The own hosts are every Ingress rule's host, in lower case, once each, in byte order; TLS
// host lists do not count. Without the Ingress cache they stay empty.
TEST_F(CollectorTest, OwnHostsFromTheIngressCache) {
  const std::string path = "/apis/networking.k8s.io/v1/ingresses";
  auto ingress = [](const std::string& name, const std::vector<std::string>& hosts,
                    const std::vector<std::string>& tls) {
    base::Json rules = base::Json::array();
    for (const auto& h : hosts) {
      // An empty host becomes a rule without a host field, which must add nothing to the own
      // hosts.
      rules.push_back(h.empty() ? base::Json{{"http", base::Json::object()}}
                                : base::Json{{"host", h}});
    }
    return base::Json{{"apiVersion", "networking.k8s.io/v1"},
                      {"kind", "Ingress"},
                      {"metadata", {{"name", name}, {"namespace", "own-hosts-test"}}},
                      {"spec", {{"rules", rules}, {"tls", {{{"hosts", tls}}}}}}};
  };
  // Together the two objects hold five rules: one has no host, and "Shop.Example.com" equals
  // "shop.example.com" in lower case, which leaves three hosts. The TLS host must not show up as a
  // fourth.
  api_->Put(path, ingress("web", {"Shop.Example.com", "", "api.example.com"}, {"tls.example.net"}));
  api_->Put(path, ingress("apps", {"shop.example.com", "*.apps.example.org"}, {}));
  // In byte order '*' comes before the letters, so the wildcard host is first.
  const std::vector<std::string> want = {"*.apps.example.org", "api.example.com",
                                         "shop.example.com"};
  struct Case {
    bool ingress;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {{true, want}, {false, {}}};
  testing::TempDir dir;
  for (const auto& tc : cases) {
    const KubeTestEnv& env = KubeTestEnv::Get();
    auto c = NewCollector(
        "node-1", {WithLogger(log::Logger(sink_, log::Level::kDebug)),
                   WithEndpointConfig(Config{api_->URL(), env.token_path, env.ca_path, "x"}),
                   WithCapabilities({.jobs = false,
                                     .availability = false,
                                     .resources = false,
                                     .cnpg = false,
                                     .ingress = tc.ingress,
                                     .ingressLogs = true}),
                   WithSpoolDir(dir.Path("spool-own-hosts"))});
    ASSERT_TRUE(CollectorTestPeer::ensureWatchers(*c));
    edgeCollection& edge = c->edgeLogs();
    ASSERT_NE(edge.logs(), nullptr);
    if (tc.ingress) {
      // The Ingress cache fills in the background, so every poll refreshes the hosts again until
      // all three are there.
      EXPECT_TRUE(WaitFor([&] {
        edge.refreshOwnHosts();
        return edge.ownHosts()->size() == want.size();
      }));
    } else {
      // Without an Ingress cache there is nothing to wait for; one refresh must leave the set
      // empty.
      edge.refreshOwnHosts();
    }
    EXPECT_EQ(*edge.ownHosts(), tc.hosts) << tc.ingress;
    // Ends this collector before the next case opens the same spool directory.
    EXPECT_TRUE(c->Close());
  }
  api_->Delete(path, "own-hosts-test", "web");
  api_->Delete(path, "own-hosts-test", "apps");
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
