// Resource usage and kubelet storage against the fake API server and a fake kubelet.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "collectors/k8s/collector.h"
#include "collectors/k8s/collector_test_peer.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/fake_kubelet.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeKubelet;
using testing::FakeReply;
using testing::KubeReply;
using testing::KubeTestEnv;

// The program runs in a network namespace of its own with only loopback up, entered before any
// test starts a thread: the test nodes' addresses have no route there, so a request that missed
// the connect-to setting fails at once and nothing leaves the machine.
std::string g_netns_error = "not set up";

// Leaves its outcome in g_netns_error, where an empty string means the namespace is ready. Setup
// problems don't fail the program: needKubelet() reads the string, and the tests that need the
// kubelet skip with it as the reason, while tests against the fake API server alone still run.
class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    // unshare moves the calling thread alone, and threads created afterwards inherit its
    // namespace. A thread already running would stay in the old network, which is why this belongs
    // in a global environment and not in a fixture. The call needs privileges, so an ordinary user
    // may well end up in this branch.
    if (unshare(CLONE_NEWNET) != 0) {
      g_netns_error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // The socket carries no traffic; the interface ioctls just need a descriptor to work on.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    // ifr starts zeroed and one byte less than the array is copied, so the name stays terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // SIOCSIFFLAGS writes the complete flag set, so the present flags are read first and IFF_UP is
    // added to them. If the read fails, up is false and the write below is not attempted.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) close(fd);
    g_netns_error = up ? "" : std::string("bringing loopback up: ") + std::strerror(errno);
  }
};
// Registration has to happen before RUN_ALL_TESTS, which a namespace-scope initialiser ensures.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

// Reads from the source tree, so the working directory does not matter. A file that cannot be
// opened gives an empty string and no error at this point.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(STELVARIN_SOURCE_DIR) + "/tests/fixtures/k8s/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One server serves the whole program: the first call starts it and the static owns it, so callers
// borrow the pointer. A failed start is remembered as null and not tried again. Since replies and
// recorded requests outlive a test, users must Reset() it.
FakeKubelet* sharedKubelet() {
  static std::unique_ptr<FakeKubelet> k = [] {
    const KubeTestEnv& env = KubeTestEnv::Get();
    return FakeKubelet::Start(env.certs.ServerCert, env.certs.ServerKey);
  }();
  return k.get();
}

// With an empty ip the node gets just its Hostname address, which is how tests build a node that
// storage collection cannot reach.
base::Json nodeObject(const std::string& name, const std::string& ip,
                      base::Json allocatable = base::Json::object(),
                      base::Json capacity = base::Json::object()) {
  base::Json addrs = base::Json::array();
  addrs.push_back({{"type", "Hostname"}, {"address", name}});
  if (!ip.empty()) addrs.push_back({{"type", "InternalIP"}, {"address", ip}});
  return {{"metadata", {{"name", name}}},
          {"status", {{"addresses", addrs}, {"allocatable", allocatable}, {"capacity", capacity}}}};
}

// Goes through JSON text and the decoder instead of filling the struct by hand, so quantities and
// addresses arrive in the form the decoder gives them. A decoding error marks the test failed but
// still returns the node.
Node node(const std::string& name, const std::string& ip,
          base::Json allocatable = base::Json::object(),
          base::Json capacity = base::Json::object()) {
  Node n;
  EXPECT_TRUE(decode::Decode(
      base::Dump(nodeObject(name, ip, std::move(allocatable), std::move(capacity))), n));
  return n;
}

// A summary with the node's root filesystem and one claimed volume.
FakeReply summary(double cap, double avail, const std::string& claim = "", double vcap = 0,
                  double vavail = 0) {
  // Without a claim the list stays empty and vcap and vavail are ignored. With one, the volume
  // belongs to namespace db, so claim "shared" shows up later under the key "pvc:db/shared".
  base::Json pods = base::Json::array();
  if (!claim.empty()) {
    pods.push_back({{"podRef", {{"name", "pod-of-" + claim}, {"namespace", "db"}}},
                    {"volume",
                     {{{"name", "data"},
                       {"capacityBytes", vcap},
                       {"availableBytes", vavail},
                       {"pvcRef", {{"name", claim}, {"namespace", "db"}}}}}}});
  }
  return FakeReply::Of(
      200,
      base::Dump(base::Json{{"node", {{"fs", {{"capacityBytes", cap}, {"availableBytes", avail}}}}},
                            {"pods", pods}}));
}

// Gives each test a cleaned API server, its own log sink and a clock that starts at a fixed time.
// The servers are shared by the program, so what a test leaves in them has to be removed here or
// in TearDown. Tests that talk to a kubelet must call needKubelet() before they build a collector
// or client.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    // Returns from SetUp with api_ still null. TearDown runs all the same, hence its null check.
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    api_->SetToken(testing::FakeKubeAPI::kDefaultToken);
    // The metrics collections exist just for the length of a test; TearDown removes them again.
    api_->DefineCollection(kNodeMetricsPath, "NodeMetrics", "metrics.k8s.io/v1beta1");
    api_->DefineCollection(kPodMetricsPath, "PodMetrics", "metrics.k8s.io/v1beta1");
    // Objects left by earlier tests would add to the sums and counts checked here. Nodes have no
    // namespace, so the lookup falls back to an empty one for them.
    for (const char* p : {kNodeMetricsPath, kPodMetricsPath, "/api/v1/nodes", "/api/v1/pods"}) {
      for (const auto& o : api_->Objects(p)) {
        api_->Delete(p, o["metadata"].value("namespace", ""), o["metadata"].value("name", ""));
      }
    }
    // Comes after the clean-up, so that a test's request checks start from an empty record.
    api_->ClearRequests();
  }
  void TearDown() override {
    // Other tests of the program see a cluster without metrics-server.
    if (api_) {
      api_->RemoveCollection(kNodeMetricsPath);
      api_->RemoveCollection(kPodMetricsPath);
    }
    // Null in tests that did not ask for the kubelet. Where it was used, the reset keeps delays
    // and replies from leaking into the next test.
    if (kubelet_) kubelet_->Reset();
  }

  // Skips unless the kubelet fake is reachable only through the connect-to setting.
  bool needKubelet() {
    // Checked before the server is touched: without the isolated namespace, a request that missed
    // the connect-to setting could leave the machine.
    if (!g_netns_error.empty()) return false;
    kubelet_ = sharedKubelet();
    if (kubelet_) kubelet_->Reset();
    return kubelet_ != nullptr;
  }

  // Reads kubelet_ when called, so needKubelet() has to come first; otherwise no connect-to entry
  // is set for the kubelet. The short default retry wait keeps tests with failing nodes quick.
  std::shared_ptr<Collector> collector(base::Duration retry_wait = 100ms, int kubelet_port = 0) {
    const KubeTestEnv& env = KubeTestEnv::Get();
    ClientOptions copts;
    if (kubelet_) copts.Transport.ConnectTo = {kubelet_->ConnectTo()};
    if (kubelet_port) {
      // Replaces the entry set above and does not add to it, so an explicit port wins over the
      // shared kubelet.
      copts.Transport.ConnectTo = {":10250:127.0.0.1:" + std::to_string(kubelet_port)};
    }
    // The logger records from debug level up because some of the expected lines, such as the one
    // for unreadable node usage, are logged at DEBUG.
    return NewCollector(
        "node-1",
        {WithLogger(log::Logger(sink_, log::Level::kDebug)),
         WithEndpointConfig(Config{api_->URL(), env.token_path, env.ca_path, "stelvarin"}),
         WithClientOptions(copts), WithStorageRetryWait(retry_wait), WithInitialSync(5s, 10ms),
         WithClock(clock_)});
  }

  // The quantities are stored as given, so a test can put text that does not parse, such as
  // "lots".
  void putNodeMetrics(const std::string& name, const std::string& cpu, const std::string& mem) {
    api_->Put(kNodeMetricsPath, {{"metadata", {{"name", name}}},
                                 {"timestamp", "2026-03-01T12:00:00Z"},
                                 {"window", "20.05s"},
                                 {"usage", {{"cpu", cpu}, {"memory", mem}}}});
  }
  // Takes one pair of CPU and memory per container and names the containers c0, c1 and so on.
  // Unreadable texts are passed through here too.
  void putPodMetrics(const std::string& ns, const std::string& name,
                     std::vector<std::pair<std::string, std::string>> containers) {
    base::Json cs = base::Json::array();
    int i = 0;
    for (auto& [cpu, mem] : containers) {
      cs.push_back(
          {{"name", "c" + std::to_string(i++)}, {"usage", {{"cpu", cpu}, {"memory", mem}}}});
    }
    api_->Put(kPodMetricsPath, {{"metadata", {{"name", name}, {"namespace", ns}}},
                                {"timestamp", "2026-03-01T12:00:00Z"},
                                {"window", "18.3s"},
                                {"containers", cs}});
  }

  // Borrowed from the shared environment; null until SetUp has found a running server.
  testing::FakeKubeAPI* api_ = nullptr;
  // Borrowed from sharedKubelet(); it stays null until needKubelet() succeeds, and collector() and
  // TearDown act on that.
  FakeKubelet* kubelet_ = nullptr;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Must be declared before clock_, which is initialised from it, as members are initialised in
  // declaration order. Storage tests pass now_ plus an offset to move through time and leave the
  // clock alone.
  base::Time now_ = base::FromUnixSeconds(1740830400);
  testing::ManualClock clock_{now_};
};

// Follows mixed good and bad figures through collection and on to the metrics. The cached nodes
// are handed in directly, so the test decides which nodes have allocatable figures.
TEST_F(UsageTest, CollectsNodeNamespaceAndPodUsage) {
  auto c = collector();
  c->SetExcludedNamespaces({"kube-system"});
  putNodeMetrics("n1", "706808951n", "6778764Ki");
  // Still listed and added to the total, 0.25 + 0.706808951 = 0.956808951 cores, but its
  // allocatable figures stay 0.
  putNodeMetrics("n0", "250m", "1Gi");  // not in the cache
  // One unreadable figure drops the whole node: its readable CPU of 1 core is missing from UsedCPU
  // as well.
  putNodeMetrics("n2", "1", "lots");
  // For pods an unreadable figure loses just itself. The second container adds no CPU but its 5Mi
  // still counts, so shop comes to 100m + 50m = 0.15 cores and 10 + 5 + 1 = 16Mi.
  putPodMetrics("shop", "web", {{"100m", "10Mi"}, {"bad", "5Mi"}});
  putPodMetrics("shop", "api", {{"50m", "1Mi"}});
  putPodMetrics("kube-system", "dns", {{"1", "1Gi"}});
  std::vector<Node> cached = {
      node("n1", "", {{"cpu", "4"}, {"memory", "16Gi"}}, {{"ephemeral-storage", "100Gi"}}),
      node("n2", "", {{"cpu", "4"}, {"memory", "16Gi"}})};
  usageReport r = c->usage().collectUsage(base::Context::Background(), *c->client(), cached,
                                          CollectorTestPeer::skipFilter(*c));
  ASSERT_TRUE(r.Collected);
  ASSERT_EQ(r.Nodes.size(), 2u);
  EXPECT_EQ(r.Nodes[0].Name, "n0");
  EXPECT_EQ(r.Nodes[0].AllocCPUCores, 0);
  EXPECT_EQ(r.Nodes[1].Name, "n1");
  EXPECT_DOUBLE_EQ(r.Nodes[1].Usage.CPUCores, 0.706808951);
  EXPECT_DOUBLE_EQ(r.Nodes[1].Usage.MemBytes, 6778764.0 * 1024);
  EXPECT_DOUBLE_EQ(r.Nodes[1].StorageBytes, 100 * 0x1p30);
  EXPECT_DOUBLE_EQ(r.UsedCPU, 0.956808951);
  // 4 and not 8: n2 is cached with 4 cores too, but the allocatable sum covers nodes whose usage
  // could be read. Otherwise the cluster percentage would come out too low.
  EXPECT_DOUBLE_EQ(r.AllocCPU, 4);
  EXPECT_DOUBLE_EQ(r.AllocMem, 16 * 0x1p30);
  auto unreadable = sink_->WithMsg("kubernetes: unreadable node usage");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0]["node"], "n2");
  EXPECT_EQ(unreadable[0]["cpu"], "1");
  EXPECT_EQ(unreadable[0]["memory"], "lots");
  EXPECT_EQ(unreadable[0]["level"], "DEBUG");

  ASSERT_EQ(r.Pods.size(), 2u);
  EXPECT_EQ(r.Namespaces.size(), 1u);
  EXPECT_DOUBLE_EQ(r.Namespaces["shop"].CPUCores, 0.15);
  EXPECT_DOUBLE_EQ(r.Namespaces["shop"].MemBytes, 16 * 0x1p20);
  ASSERT_EQ(r.TopPods.size(), 2u);
  // The list is ordered by key, so shop/api comes before shop/web although web uses more of both
  // resources.
  EXPECT_EQ(r.TopPods[0].Name, "api");

  auto ms = c->usage().emitUsage(now_, r);
  // n0 has no allocatable figures to divide by, so n1's CPU and memory percentages are the two
  // expected.
  int percents = 0;
  for (const auto& m : ms) {
    if (m.Name == "k8s_node_cpu_percent" || m.Name == "k8s_node_memory_percent") {
      EXPECT_EQ(m.Labels.at("node"), "n1");
      ++percents;
    }
  }
  EXPECT_EQ(percents, 2);
}

TEST_F(UsageTest, AFailingPodListLosesOnlyThePodFigures) {
  auto c = collector();
  putNodeMetrics("n1", "1", "1Gi");
  putPodMetrics("shop", "web", {{"100m", "10Mi"}});
  // The pod object exists, so the empty result below comes from the failed list and not from a
  // lack of pods.
  api_->EnqueueList(kPodMetricsPath, KubeReply::StatusOf(503, "ServiceUnavailable", "busy"));
  usageReport r = c->usage().collectUsage(base::Context::Background(), *c->client(), {},
                                          CollectorTestPeer::skipFilter(*c));
  EXPECT_TRUE(r.Collected);
  EXPECT_EQ(r.Nodes.size(), 1u);
  EXPECT_DOUBLE_EQ(r.UsedCPU, 1);
  EXPECT_TRUE(r.Pods.empty());
  EXPECT_TRUE(r.Namespaces.empty());
  auto lines = sink_->WithMsg("kubernetes: pod metrics unavailable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]["error"].get<std::string>().find("503"), std::string::npos);
}

// Node metrics decide whether usage counts as collected at all; compare the test above, where
// losing the pod list leaves Collected true.
TEST_F(UsageTest, WithoutMetricsServerNothingIsReported) {
  api_->RemoveCollection(kNodeMetricsPath);
  auto c = collector();
  usageReport r = c->usage().collectUsage(base::Context::Background(), *c->client(),
                                          {node("n1", "")}, CollectorTestPeer::skipFilter(*c));
  EXPECT_FALSE(r.Collected);
  EXPECT_TRUE(c->usage().emitUsage(now_, r).empty());
  auto lines = sink_->WithMsg("kubernetes: node metrics unavailable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["path"], "/apis/metrics.k8s.io/v1beta1/nodes");
  EXPECT_EQ(lines[0]["hint"],
            "metrics-server not installed, or the agent lacks metrics.k8s.io RBAC");
  EXPECT_NE(lines[0]["error"].get<std::string>().find("404"), std::string::npos);
  // Once the node list has failed, the pod list is not requested.
  EXPECT_TRUE(api_->RequestsTo(kPodMetricsPath).empty());
}

// Builds a client without a collector, so nodeStorage can be tested for one request at a time,
// with no retry or node selection around it. It uses the API server's token and CA file for the
// kubelet too, which the header and certificate checks below rely on.
Client kubeClient(const std::string& connect_to) {
  const KubeTestEnv& env = KubeTestEnv::Get();
  ClientOptions copts;
  copts.Transport.ConnectTo = {connect_to};
  auto c = NewClient(env.api->URL(), env.token_path, env.ca_path, "stelvarin", copts);
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST_F(UsageTest, NodeStorageReadsTheKubeletSummary) {
  if (!needKubelet()) GTEST_SKIP() << "no isolated network namespace: " << g_netns_error;
  kubelet_->SetSummary("10.0.0.5", FakeReply::Of(200, fixture("stats-summary.json")));
  kubelet_->SetSummary("fd00::5", summary(100, 40));
  Client client = kubeClient(kubelet_->ConnectTo());
  Node n = node("worker-1", "");
  // Two addresses must be passed over before the right one: the Hostname entry because of its
  // type, and the loopback address although it is an InternalIP.
  n.Status.Addresses = {
      {"Hostname", "10.0.0.9"}, {"InternalIP", "127.0.0.1"}, {"InternalIP", "10.0.0.5"}};
  auto r = nodeStorage(client, base::Context::Background(), n);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NEAR(*r->NodePercent, 80, 0.01);
  EXPECT_NEAR(*r->PVCPercent, 75, 0.01);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->Filesystems) keys.push_back(k);
  // Keys carry their kind as a prefix, then the node name or namespace/claim. The same keys come
  // back in the risk list and are split into metric labels there.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"node:worker-1", "pvc:db/pg-main-1", "pvc:shop/uploads"}));
  EXPECT_EQ(r->VolumePods,
            (std::map<std::string, std::string>{{"pvc:db/pg-main-1", "pg-main-1"},
                                                {"pvc:shop/uploads", "web-7d9c6b5f4-x2kqz"}}));
  auto reqs = kubelet_->RequestsTo("10.0.0.5");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/stats/summary");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer test-token");
  // The connection goes to the fake, yet the Host header must still name the node's own address
  // and port.
  EXPECT_EQ(reqs[0].Header("Host"), "10.0.0.5:10250");

  Node v6 = node("v6", "fd00::5");
  r = nodeStorage(client, base::Context::Background(), v6);
  ASSERT_TRUE(r) << r.error().Text();
  // 40 of 100 bytes are free, so 60 % is used.
  EXPECT_NEAR(*r->NodePercent, 60, 0.01);
  ASSERT_EQ(kubelet_->RequestsTo("fd00::5").size(), 1u);
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port.
  EXPECT_EQ(kubelet_->RequestsTo("fd00::5")[0].Header("Host"), "[fd00::5]:10250");
}

TEST_F(UsageTest, NodeStorageRefusesWhatAKubeletMustNotAnswer) {
  if (!needKubelet()) GTEST_SKIP() << "no isolated network namespace: " << g_netns_error;
  Client client = kubeClient(kubelet_->ConnectTo());
  const auto ctx = base::Context::Background();

  // A loopback address would point the agent at its own machine. It is treated like a missing
  // address, before a request is made, as the count of 0 shows.
  auto r = nodeStorage(client, ctx, node("a", "127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "node has no internal IP");
  EXPECT_EQ(kubelet_->Count(), 0u);

  // Two bytes of JSON and padding make exactly the limit, and whitespace after a document is valid
  // JSON. So the size alone decides: this body passes and one more space fails.
  std::string big = "{}" + std::string(kMaxKubeletSummaryBytes - 2, ' ');
  kubelet_->Enqueue("10.0.0.1", FakeReply::Of(200, big));
  EXPECT_TRUE(nodeStorage(client, ctx, node("a", "10.0.0.1")));  // exactly 4 MiB
  kubelet_->Enqueue("10.0.0.1", FakeReply::Of(200, big + " "));
  r = nodeStorage(client, ctx, node("a", "10.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "kubelet summary too large");

  // Redirects must not be followed, as the request carries the agent's token and the reply would
  // choose where it goes next. The 302 is reported like other failing statuses.
  kubelet_->Enqueue("10.0.0.1", FakeReply::Of(302, "").Header(
                                    "Location", "https://10.0.0.2:10250/stats/summary"));
  r = nodeStorage(client, ctx, node("a", "10.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "kubelet stats HTTP 302");
  EXPECT_TRUE(kubelet_->RequestsTo("10.0.0.2").empty());

  // A field of the wrong type fails the whole reply, and the error names the field.
  kubelet_->Enqueue("10.0.0.1", FakeReply::Of(200, R"({"node":{"fs":{"capacityBytes":"x"}}})"));
  r = nodeStorage(client, ctx, node("a", "10.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("capacityBytes"), std::string::npos) << r.error().Text();

  // A kubelet whose certificate another authority signed.
  testing::TempDir dir;
  auto other = testing::MakeTestCerts(dir.path(), testing::KubeletTestIPs());
  ASSERT_TRUE(other);
  auto foreign = FakeKubelet::Start(other->ServerCert, other->ServerKey);
  ASSERT_TRUE(foreign);
  // A good summary is ready, so the call would succeed if the certificate were accepted.
  foreign->SetSummary("10.0.0.1", summary(100, 50));
  Client to_foreign = kubeClient(foreign->ConnectTo());
  r = nodeStorage(to_foreign, ctx, node("a", "10.0.0.1"));
  ASSERT_FALSE(r);
  // The TLS handshake fails before HTTP begins, so the kubelet sees no request and no token.
  EXPECT_EQ(foreign->Count(), 0u);
}

TEST_F(UsageTest, CollectStorageAsksThirtyTwoNodesFourAtATimeAndMovesOn) {
  if (!needKubelet()) GTEST_SKIP() << "no isolated network namespace: " << g_netns_error;
  std::vector<Node> nodes;
  // Adding 100 gives names of equal length, so text order equals number order. Node i is i % full,
  // which makes the expected maximum easy to read off.
  for (int i = 1; i <= 40; ++i) {
    std::string ip = "10.0.0." + std::to_string(i);
    nodes.push_back(node("node-" + std::to_string(100 + i), ip));
    kubelet_->SetSummary(ip, summary(100, 100 - i));
  }
  // Without a delay, requests could finish before the next one starts, and the check for at least
  // two in flight would depend on luck.
  kubelet_->SetDelay(30ms);
  auto c = collector();
  storageUsage s =
      c->usage().collectStorage(base::Context::Background(), *c->client(), nodes, now_);
  EXPECT_TRUE(s.Collected);
  // The 8 nodes beyond the 32 asked count as failed in this cycle, although nothing went wrong
  // with them.
  EXPECT_EQ(s.FailedNodes, 8);
  EXPECT_EQ(kubelet_->Count(), 32u);
  EXPECT_LE(kubelet_->MaxInFlight(), 4);
  EXPECT_GE(kubelet_->MaxInFlight(), 2);
  EXPECT_EQ(s.Filesystems.size(), 32u);
  EXPECT_NEAR(*s.NodePercent, 32, 1e-9);  // node-101 .. node-132
  EXPECT_EQ(s.ForecastReady, 32);
  // The second cycle begins where the first stopped: node-133 to node-140, then node-101 to
  // node-124. After it each node has been asked at least once, while 8 are again left out and
  // counted.
  s = c->usage().collectStorage(base::Context::Background(), *c->client(), nodes, now_ + 1min);
  EXPECT_EQ(s.FailedNodes, 8);
  for (int i = 1; i <= 40; ++i) {
    EXPECT_GE(kubelet_->RequestsTo("10.0.0." + std::to_string(i)).size(), 1u) << i;
  }
  EXPECT_EQ(c->usage().storageHistory()->size(), 40u);  // the first ones are kept for 30 min
}

// With more nodes than are asked per cycle, every cycle is judged over the last reading of each
// node read within the last 30 minutes, so a full disk stays reported while its node is not
// asked.
TEST_F(UsageTest, CollectStorageJudgesEveryNodeReadWithinHalfAnHour) {
  if (!needKubelet()) GTEST_SKIP() << "no isolated network namespace: " << g_netns_error;
  std::vector<Node> nodes;
  for (int i = 1; i <= 40; ++i) {
    nodes.push_back(node("node-" + std::to_string(100 + i), "10.0.0." + std::to_string(i)));
  }
  // node-104 is 91 % full, the others 11 % to 50 %.
  auto serveAll = [&] {
    // Also clears the request record, so the counts below cover one cycle; the summaries have to
    // be set again afterwards.
    kubelet_->Reset();
    for (int i = 1; i <= 40; ++i) {
      kubelet_->SetSummary("10.0.0." + std::to_string(i),
                           i == 4 ? summary(100, 9) : summary(100, 90 - i));
    }
  };
  auto c = collector();
  auto collect = [&](const std::vector<Node>& ns, base::Duration at) {
    return c->usage().collectStorage(base::Context::Background(), *c->client(), ns, now_ + at);
  };
  auto risks = [](const storageUsage& s) {
    std::vector<std::string> out;
    for (const storageRisk& r : s.AtRisk) out.push_back(r.Reason + " " + r.Key);
    return out;
  };
  const std::vector<std::string> full = {"pressure node:node-104"};
  // A minute apart; the fifth cycle does not ask node-101 to node-108.
  for (int cycle = 1; cycle <= 5; ++cycle) {
    SCOPED_TRACE(cycle);
    serveAll();
    storageUsage s = collect(nodes, (cycle - 1) * 1min);
    EXPECT_EQ(kubelet_->Count(), 32u);
    // Each cycle starts after the last node asked, so the starting points are node-101, 133, 125,
    // 117 and 109. The fifth runs from node-109 to node-140 and leaves out node-104, whose risk
    // must then come from its reading in cycle four.
    EXPECT_EQ(kubelet_->RequestsTo("10.0.0.4").size(), cycle == 5 ? 0u : 1u);
    EXPECT_EQ(s.FailedNodes, 8);
    EXPECT_EQ(risks(s), full);
    ASSERT_TRUE(s.NodePercent);
    EXPECT_NEAR(*s.NodePercent, 91, 1e-9);
    // The first cycle knows just the 32 nodes it asked. From the second on, stored readings fill
    // in for the nodes left out.
    EXPECT_EQ(s.ForecastReady, cycle == 1 ? 32 : 40);
    EXPECT_EQ(s.Filesystems.size(), cycle == 1 ? 32u : 40u);
  }

  // node-131 to node-140 leave the cluster: their readings go at once. node-104 fails from now
  // on: its reading of the fourth cycle counts for 30 minutes and no longer.
  serveAll();
  kubelet_->SetSummary("10.0.0.4", FakeReply::Of(500, "boom"));
  // Thirty nodes fit within one cycle's 32, so from here on a node counts as failed just when its
  // request fails.
  const std::vector<Node> fewer(nodes.begin(), nodes.begin() + 30);
  storageUsage s = collect(fewer, 5min);
  EXPECT_EQ(s.FailedNodes, 1);
  // 29 fresh readings plus the stored one of node-104.
  EXPECT_EQ(s.Filesystems.size(), 30u);
  EXPECT_EQ(risks(s), full);
  // The fourth cycle ran at 3 min, so its reading is exactly 30 minutes old here and still counts.
  // One second later it is gone, and the risk with it.
  s = collect(fewer, 33min);
  EXPECT_EQ(risks(s), full);
  s = collect(fewer, 33min + 1s);
  EXPECT_TRUE(risks(s).empty());
  ASSERT_TRUE(s.NodePercent);
  EXPECT_NEAR(*s.NodePercent, 40, 1e-9);  // node-130, the fullest left
  EXPECT_EQ(s.Filesystems.size(), 29u);
}

TEST_F(UsageTest, CollectStorageRetriesOnceThenCountsTheNodeAndMergesClaims) {
  if (!needKubelet()) GTEST_SKIP() << "no isolated network namespace: " << g_netns_error;
  kubelet_->SetSummary("10.0.0.1", summary(100, 50, "shared", 1000, 500));
  // Both nodes report the same claim. The reading with less space free is kept: 300 of 1000 bytes,
  // so 70 % used and not 50 %.
  kubelet_->SetSummary("10.0.0.2", summary(100, 20, "shared", 1000, 300));
  kubelet_->SetSummary("10.0.0.3", FakeReply::Of(500, "boom"));
  auto c = collector(150ms);
  storageUsage s = c->usage().collectStorage(
      base::Context::Background(), *c->client(),
      {node("a", "10.0.0.1"), node("b", "10.0.0.2"), node("c", "10.0.0.3"), node("d", "")}, now_);
  EXPECT_EQ(s.FailedNodes, 2);
  auto failed = kubelet_->RequestsTo("10.0.0.3");
  ASSERT_EQ(failed.size(), 2u);
  // Exactly two tries, with the configured wait between them. The node still gets a single log
  // line.
  EXPECT_GE(failed[1].Time - failed[0].Time, 150ms);
  EXPECT_EQ(*s.Filesystems["pvc:db/shared"].AvailableBytes, 300);
  EXPECT_NEAR(*s.NodePercent, 80, 1e-9);
  EXPECT_NEAR(*s.PVCPercent, 70, 1e-9);
  auto lines = sink_->WithMsg("kubernetes: kubelet storage unavailable");
  ASSERT_EQ(lines.size(), 2u);
  // Nodes are asked in parallel, so their log lines can come in either order; a set compares them
  // without regard to it.
  std::set<std::string> errs;
  for (auto& l : lines) {
    errs.insert(l["node"].get<std::string>() + ": " + l["error"].get<std::string>());
  }
  EXPECT_EQ(errs,
            (std::set<std::string>{"c: kubelet stats HTTP 500", "d: node has no internal IP"}));
}

TEST_F(UsageTest, CancellationEndsFetchesAndTheRetryWait) {
  if (!needKubelet()) GTEST_SKIP() << "no isolated network namespace: " << g_netns_error;
  // One fetch slower than the cancellation (within the 4 s limit), one failing into a long wait.
  kubelet_->SetSummary("10.0.0.1", summary(100, 50).After(3500ms));
  kubelet_->SetSummary("10.0.0.2", FakeReply::Of(500, "boom"));
  // Long enough that a wait which ignored the cancellation would clearly break the time limit
  // below.
  auto c = collector(30s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int64_t> cancelled_at{0};
  // The init capture copies cancel, because a structured binding cannot be captured by a plain
  // lambda capture before C++20.
  std::thread canceller([&, cancel = cancel] {
    // The deadline lets the thread finish, and the join below return, even if one of the requests
    // does not arrive.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           (kubelet_->RequestsTo("10.0.0.1").empty() || kubelet_->RequestsTo("10.0.0.2").empty())) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);  // the failed node is in its retry wait by now
    // Stored before cancel() is called, so the measured span covers the whole reaction. The value
    // is read after the join, when it is certain to be set.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  storageUsage s = c->usage().collectStorage(ctx, *c->client(),
                                             {node("a", "10.0.0.1"), node("b", "10.0.0.2")}, now_);
  auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  // The slow reply would still need about 3.4 s at this point and the retry wait nearly 30 s, so
  // returning within 1.5 s means that both were cut short.
  EXPECT_LT(std::chrono::nanoseconds(returned - cancelled_at.load()), 1500ms);
  EXPECT_EQ(s.FailedNodes, 2);
  EXPECT_EQ(kubelet_->RequestsTo("10.0.0.2").size(), 1u);  // no second try after the wait
}

TEST_F(UsageTest, ACycleReportsUsageAndStorage) {
  if (!needKubelet()) GTEST_SKIP() << "no isolated network namespace: " << g_netns_error;
  // Here the node comes from the API server, so the whole path is covered: the collector has to
  // find the node itself before it can use its allocatable figures and address.
  api_->Put("/api/v1/nodes", nodeObject("n1", "10.0.0.5", {{"cpu", "2"}, {"memory", "4Gi"}}));
  putNodeMetrics("n1", "500m", "1Gi");
  kubelet_->SetSummary("10.0.0.5", FakeReply::Of(200, fixture("stats-summary.json")));
  auto c = collector();
  auto ms = c->Collect(base::Context::Background());
  ASSERT_TRUE(ms);
  std::map<std::string, double> got;
  for (const auto& m : *ms) {
    // Cluster-wide figures carry the host label alone. Series for single nodes, pods or volumes
    // have more labels and would overwrite one another in a map keyed by name.
    if (m.Labels.size() == 1) got[m.Name] = m.Value;
  }
  EXPECT_EQ(got["k8s_api_reachable"], 1);
  EXPECT_EQ(got["k8s_cpu_cores_used"], 0.5);
  // 0.5 of 2 allocatable cores.
  EXPECT_EQ(got["k8s_cpu_usage_percent"], 25);
  EXPECT_EQ(got["k8s_storage_nodes_unreachable"], 0);
  EXPECT_EQ(got["k8s_storage_forecast_ready"], 1);  // the node disk; volumes need a day
  EXPECT_NEAR(got["k8s_node_max_disk_percent"], 80, 0.01);
  EXPECT_NEAR(got["k8s_pvc_max_disk_percent"], 75, 0.01);
  EXPECT_TRUE(c->Close());
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
