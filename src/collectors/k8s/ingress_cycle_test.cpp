// The ingress step of the collection cycle against the fake API server, and the collection
// against a real Prometheus encoder serving a controller's exposition.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "collectors/k8s/collector.h"
#include "collectors/k8s/exporters/ingress_test_util.h"
#include "tests/support/db_servers.h"
#include "tests/support/fake_exporters.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/manual_clock.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::ExporterProcess;
using testing::FakeExporters;
using testing::FakeKubeAPI;
using testing::FakeReply;
using testing::KubeTestEnv;
using testing::ManualClock;
using testing::StartExporterProgram;
using testing::StartExporters;
using testing::WaitFor;

constexpr const char* kIngresses = "/apis/networking.k8s.io/v1/ingresses";
using stelvarin::testing::kPods;

// Sends the body with status 200 as plain text, the form in which the fakes serve an exposition.
FakeReply text(std::string body) { return FakeReply::Of(200, std::move(body)).Type("text/plain"); }

// An absent series gives nullopt, which equals no number. Comparing the result with 0 therefore
// also proves that the gauge was sent.
std::optional<double> valueOf(const std::vector<metrics::Metric>& ms, const std::string& name,
                              const metrics::Labels& labels = {}) {
  const metrics::Metric* m = testing::FindMetric(ms, name, labels);
  return m ? std::optional<double>(m->Value) : std::nullopt;
}

// Counts the ingress snapshots among all queued ones. When last is given it ends up with the
// payload of the last match and stays untouched if there is none.
size_t ingressSnapshots(const std::vector<metrics::Snapshot>& snaps, base::Json* last = nullptr) {
  size_t n = 0;
  for (const auto& s : snaps) {
    if (s.Type != "k8s_ingress") continue;
    ++n;
    if (last) *last = s.Payload;
  }
  return n;
}

// Gives each test an API server without Ingresses or pods, two fake controllers and a manual
// clock. Tests put their objects first, then build a collector and warm it up; from there time
// moves only through advance, so rates and intervals come out exact.
class IngressCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    api_->SetToken(FakeKubeAPI::kDefaultToken);
    // The API server comes from an environment the tests share, so objects left by an earlier test
    // are deleted here; otherwise they would count as routes or controllers.
    for (const char* path : {kIngresses, kPods}) {
      for (const auto& o : api_->Objects(path)) {
        api_->Delete(path, o["metadata"].value("namespace", ""), o["metadata"].value("name", ""));
      }
    }
    // Port 10254 is a request; the port really used is read back from fakes_.port. Both fakes must
    // exist because tests index fakes_[1] without a further check.
    fakes_ = StartExporters({controllerIP(20, 1), controllerIP(20, 2)}, 10254);
    ASSERT_EQ(fakes_.at.size(), 2u);
  }

  std::shared_ptr<Collector> collector(std::vector<Option> more = {}) {
    const KubeTestEnv& env = KubeTestEnv::Get();
    exporterOptions ex;
    // The collector has a single port for all controllers, so it must be the one the fakes got.
    ex.IngressPort = fakes_.port;
    std::vector<Option> opts = {
        WithEndpointConfig(Config{api_->URL(), env.token_path, env.ca_path, "stelvarin"}),
        WithClock(clock_), WithExporterOptions(ex)};
    // Options of the caller go after the defaults, as with WithIngressLogs in the namespace test.
    for (Option& o : more) opts.push_back(std::move(o));
    return NewCollector("node-1", opts);
  }

  // One Ingress, shop/web, with a host and TLS, and one controller pod whose address is the first
  // fake.
  void putObjects() {
    api_->Put(kIngresses, {{"metadata", {{"namespace", "shop"}, {"name", "web"}}},
                           {"spec",
                            {{"ingressClassName", "nginx"},
                             {"rules", {{{"host", "shop.example.com"}}}},
                             {"tls", {{{"hosts", {"shop.example.com"}}}}}}}});
    putController("ingress-nginx", "ingress-nginx-controller-a", fakes_[0].Address());
  }

  // Puts a running pod with the controller labels. Callers vary the namespace, the name and the
  // address, so two such pods cannot be told apart by their labels.
  void putController(const std::string& ns, const std::string& name, const std::string& ip) {
    api_->Put(kPods, {{"metadata",
                       {{"namespace", ns},
                        {"name", name},
                        {"labels",
                         {{"app.kubernetes.io/name", "ingress-nginx"},
                          {"app.kubernetes.io/component", "controller"},
                          {"app.kubernetes.io/version", "1.9.4"}}}}},
                      {"status", {{"podIP", ip}, {"phase", "Running"}}}});
  }

  // Moves the clock and has the pod cache sync at the new time, so the API stays reachable.
  void advance(std::shared_ptr<Collector>& c, base::Duration d) {
    // The clock has to move before the pod is put, since the sync caused by that put must be
    // stamped with the new time. The counter gives every tick pod a fresh name, and without
    // controller labels the pod is not taken for a controller.
    clock_.advance(d);
    api_->Put(kPods, {{"metadata",
                       {{"namespace", "other"}, {"name", "tick-" + std::to_string(ticks_++)}}}});
    // The sync time is kept in whole seconds, so the clock is reduced to seconds before the two
    // are compared.
    const int64_t want = base::UnixSeconds(clock_.now());
    ASSERT_TRUE(WaitFor([&] { return c->watches().lastSyncSeconds() == want; }));
  }

  // The first cycle waits for the core caches only: wait for the Ingress watch too, then move
  // the clock past any cadence the first cycle began.
  void warmUp(std::shared_ptr<Collector>& c) {
    ASSERT_TRUE(c->Collect(base::Context::Background()));
    // Without this wait the clock could move on while the Ingress cache is still empty.
    ASSERT_TRUE(WaitFor([&] {
      auto open = c->watches().openWatches();
      return std::find(open.begin(), open.end(), "ingresses") != open.end();
    }));
    // Ten minutes is more than the five-minute snapshot interval the first test relies on, so the
    // next cycle is due to queue a snapshot.
    advance(c, 10min);
    // Takes out whatever the first cycle queued, so later counts start from zero.
    c->Snapshots();
  }

  FakeKubeAPI* api_ = nullptr;
  FakeExporters fakes_;
  ManualClock clock_;
  int ticks_ = 0;
};

// Follows one Ingress through the snapshot interval: due at once after the warm-up, not due after
// one minute, due again after five, and not queued at all once the Ingress is deleted.
TEST_F(IngressCycleTest, QueuesTheSnapshotEveryReconcileIntervalAndAppendsTheGauges) {
  putObjects();
  fakes_[0].SetReply("/metrics", text(exposition("controller-a.prom", 1)));
  auto c = collector();
  warmUp(c);
  // A loaded machine may still be reopening a watch: collect until the route is there.
  base::Json payload;
  // The queue is looked at last, only after a cycle that saw the route. The manual clock stands
  // still during the retries, so all attempts happen at one moment of the interval.
  ASSERT_TRUE(WaitFor([&] {
    auto m = c->Collect(base::Context::Background());
    return m && valueOf(*m, "k8s_ingress_routes_total") == 1 &&
           ingressSnapshots(c->Snapshots(), &payload) == 1;
  }));
  // The order is checked along with the names. It is not alphabetical, so the payload has to keep
  // its keys in the order they were inserted.
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cluster", "metrics_enabled", "controllers", "routes",
                                            "evaluated_at"}));
  EXPECT_EQ(payload["cluster"], "node-1");
  EXPECT_EQ(payload["metrics_enabled"], true);
  EXPECT_EQ(payload["controllers"][0]["pod"], "ingress-nginx-controller-a");
  EXPECT_EQ(payload["routes"][0]["hosts"], base::Json::array({"shop.example.com"}));

  // A minute later: rates, and no second snapshot within the interval.
  advance(c, 60s);
  fakes_[0].SetReply("/metrics", text(exposition("controller-a.prom", 2)));
  auto second = c->Collect(base::Context::Background());
  ASSERT_TRUE(second);
  // The fixture at factor 2 has 1200 more requests than at factor 1, and 1200 / 60 s = 20.
  EXPECT_EQ(valueOf(*second, "k8s_ingress_route_requests_per_second",
                    {{"namespace", "shop"}, {"ingress", "web"}}),
            20);
  // Connections are a gauge, so the value is reported as read and not turned into a rate.
  EXPECT_EQ(
      valueOf(*second, "k8s_ingress_connections_active", {{"pod", "ingress-nginx-controller-a"}}),
      7);
  EXPECT_EQ(ingressSnapshots(c->Snapshots()), 0u);

  // One minute and four minutes make the five since the last snapshot, so exactly one is due.
  advance(c, 4min);
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  EXPECT_EQ(ingressSnapshots(c->Snapshots()), 1u);

  // Without any Ingress: the gauges go on, a snapshot is never queued.
  api_->Delete(kIngresses, "shop", "web");
  // The deletion reaches the collector through its watch, hence the wait. An absent gauge would
  // not equal 0, so this also shows that the gauge is still sent.
  ASSERT_TRUE(WaitFor([&] {
    auto m = c->Collect(base::Context::Background());
    return m && valueOf(*m, "k8s_ingress_routes_total") == 0;
  }));
  // Ten minutes puts the next cycle well past the interval, so a missing snapshot can only be due
  // to the missing Ingress.
  advance(c, 10min);
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  EXPECT_EQ(ingressSnapshots(c->Snapshots()), 0u);
}

// A tenant's pod labelled as a controller beside the real one: the collector reads controllers
// from its ingress-log namespace only, "ingress-nginx" unless k8s_ingress_logs_namespace names
// another, so the tenant's forged counters reach no route.
TEST_F(IngressCycleTest, ReadsControllersOnlyFromTheIngressLogNamespace) {
  putObjects();
  // This pod has the same labels as the real controller and is served by the second fake; what
  // sets it apart for the collector is its namespace.
  putController("aaa-tenant", "ingress-nginx-controller", fakes_[1].Address());
  fakes_[0].SetReply("/metrics", text(exposition("controller-a.prom", 1)));
  fakes_[1].SetReply(
      "/metrics",
      text("nginx_ingress_controller_requests{namespace=\"shop\",ingress=\"web\",status=\"503\"} "
           "6000000\n"
           "nginx_ingress_controller_nginx_process_connections{state=\"active\"} 999\n"));
  auto c = collector();
  warmUp(c);
  // The second valueOf is tested for presence, not for its value: the cycle must have read the
  // real controller once, so that the next one has counters to compare with.
  ASSERT_TRUE(WaitFor([&] {
    auto m = c->Collect(base::Context::Background());
    return m && valueOf(*m, "k8s_ingress_routes_total") == 1 &&
           valueOf(*m, "k8s_ingress_connections_active", {{"pod", "ingress-nginx-controller-a"}});
  }));
  advance(c, 60s);
  fakes_[0].SetReply("/metrics", text(exposition("controller-a.prom", 2)));
  // The forged counter rises by 6000000 in 60 s. Had it been read, it would add 100000 per second
  // to both rates below, which are expected to be 20 and 1.
  fakes_[1].SetReply(
      "/metrics",
      text("nginx_ingress_controller_requests{namespace=\"shop\",ingress=\"web\",status=\"503\"} "
           "12000000\n"));
  auto m = c->Collect(base::Context::Background());
  ASSERT_TRUE(m);
  const metrics::Labels web = {{"namespace", "shop"}, {"ingress", "web"}};
  EXPECT_EQ(valueOf(*m, "k8s_ingress_route_requests_per_second", web), 20);
  EXPECT_EQ(valueOf(*m, "k8s_ingress_route_errors_per_second", web), 1);
  EXPECT_FALSE(
      valueOf(*m, "k8s_ingress_connections_active", {{"pod", "ingress-nginx-controller"}}));
  // Stronger than the missing gauge: the tenant's pod was not even contacted.
  EXPECT_EQ(fakes_[1].Count(), 0u);

  // Named by the setting, the other namespace is the one read.
  const size_t realReads = fakes_[0].Count();
  auto other = collector({WithIngressLogs("aaa-tenant")});
  warmUp(other);
  // Lives outside the lambda so that the metrics of the successful attempt can be checked
  // afterwards.
  std::vector<metrics::Metric> got;
  ASSERT_TRUE(WaitFor([&] {
    auto out = other->Collect(base::Context::Background());
    if (!out) return false;
    got = std::move(*out);
    // The route count comes from the Ingress objects, so it does not prove that a controller was
    // read; the request count of the second fake does.
    return valueOf(got, "k8s_ingress_routes_total") == 1 && fakes_[1].Count() > 0;
  }));
  EXPECT_FALSE(
      valueOf(got, "k8s_ingress_connections_active", {{"pod", "ingress-nginx-controller-a"}}));
  EXPECT_EQ(fakes_[0].Count(), realReads);
}

// prometheus-node-exporter re-serves a textfile through its own encoder (sorted series, its own
// number format, escaped label values, "+Inf" buckets, HELP and TYPE), standing in for a
// controller.
ExporterProcess startEncoder(const std::string& dir, const std::string& ip, std::string* why) {
  return StartExporterProgram(
      "prometheus-node-exporter", 10254,
      [&](int port) {
        // With the default collectors disabled the page carries the textfile instead of figures
        // about the host. The port is passed in at start, as it need not be the requested one.
        return std::vector<std::string>{"--collector.disable-defaults", "--collector.textfile",
                                        "--collector.textfile.directory=" + dir,
                                        "--web.listen-address=" + ip + ":" + std::to_string(port)};
      },
      {}, why);
}

// The fixture without the families the encoder serves about itself, plus a series whose label
// value needs escaping.
std::string textfile(double factor) {
  std::string in = exposition("controller-a.prom", factor);
  std::string out;
  for (size_t pos = 0; pos < in.size();) {
    const size_t end = in.find('\n', pos);
    std::string line = in.substr(pos, end - pos + 1);
    pos = end + 1;
    // HELP and TYPE lines are judged by the metric they describe: "# TYPE go_goroutines gauge"
    // loses its first 7 bytes and is dropped with the go_ samples. Families left in would appear
    // twice, once from the file and once from the encoder itself.
    std::string_view name = line;
    if (name.starts_with("# HELP ") || name.starts_with("# TYPE ")) name.remove_prefix(7);
    const bool own =
        name.starts_with("go_") || name.starts_with("process_") || name.starts_with("promhttp_");
    if (!own) out += line;
  }
  // In the text the path reads /q\"}\\x, which stands for /q"}\x. It holds an escaped quote, a
  // closing brace and an escaped backslash, so a parser that stops at the first brace or quote
  // loses the sample.
  const std::string escaped =
      "nginx_ingress_controller_requests{canary=\"\",controller_class=\"k8s.io/ingress-nginx\","
      "controller_namespace=\"ingress-nginx\",controller_pod=\"ingress-nginx-controller-a\","
      "host=\"shop.example.com\",ingress=\"web\",method=\"GET\",namespace=\"shop\","
      "path=\"/q\\\"}\\\\x\",service=\"web\",status=\"500\"} ";
  char buf[32];
  // The value is 120 at factor 1 and 240 at factor 2, so two cycles see a rise of 120.
  std::snprintf(buf, sizeof buf, "%g", 120 * factor);
  // The sample goes directly below the TYPE line to stay within its family. This counts on the
  // fixture holding exactly this line.
  const std::string marker = "# TYPE nginx_ingress_controller_requests counter\n";
  out.insert(out.find(marker) + marker.size(), escaped + buf + "\n");
  return out;
}

// Scrapes the same text twice through two paths, once re-encoded and once unchanged, and expects
// equal reports. A difference would mean that the parser depends on series order, number format or
// escaping.
TEST(IngressRealEncoder, TwoCyclesThroughTheEncoderMatchTheExpositionServedAsIs) {
  testing::TempDir dir;
  const std::string ip = controllerIP(21, 1);
  std::string why;
  ExporterProcess enc = startEncoder(dir.path(), ip, &why);
  if (!enc.child) GTEST_SKIP() << why;
  // The same text served unchanged by a fake, for comparison.
  FakeExporters fake = StartExporters({controllerIP(21, 2)}, enc.port);
  ASSERT_EQ(fake.at.size(), 1u);
  if (fake.port != enc.port) GTEST_SKIP() << "no common port for the encoder and the fake";

  exporterOptions ex;
  ex.IngressPort = enc.port;
  const exporterScraper scraper(ex);
  // Rates need the counters of the previous cycle, so each path has a collection of its own; a
  // shared one would mix the two histories.
  ingressCollection viaEncoder("node-1", "node-1", "ingress-nginx", log::Logger());
  ingressCollection viaFake("node-1", "node-1", "ingress-nginx", log::Logger());
  const std::vector<Ingress> ingresses = {makeIngress("shop", "web"), makeIngress("shop", "api")};
  // The two pods have the same namespace and name and differ in address only, so their reports can
  // be compared as a whole.
  const std::vector<Pod> encPods = {
      controllerPod("ingress-nginx", "ingress-nginx-controller-a", ip)};
  const std::vector<Pod> fakePods = {
      controllerPod("ingress-nginx", "ingress-nginx-controller-a", fake[0].Address())};
  const base::Time t0 = base::FromUnixSeconds(1740830400);

  auto publish = [&](double factor) {
    const std::string body = textfile(factor);
    // The text is written under a name the textfile collector ignores and then renamed, so the
    // encoder sees either the old file or the whole new one.
    dir.WriteFile("ingress.prom.tmp", body);
    ASSERT_EQ(std::rename(dir.Path("ingress.prom.tmp").c_str(), dir.Path("ingress.prom").c_str()),
              0);
    fake[0].SetReply("/metrics", text(body));
  };
  // The encoder is up before it has read the file once: wait for the controller's families.
  publish(1);
  ingressReport first;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Every attempt passes t0, so the number of retries does not change the 60 s over which
        // the second cycle computes its rates.
        first = viaEncoder.collectIngress(base::Context::Background(), scraper, ingresses, encPods,
                                          {}, t0);
        return first.MetricsEnabled;
      },
      15s))
      << enc.child->Stderr();
  ingressReport firstFake =
      viaFake.collectIngress(base::Context::Background(), scraper, ingresses, fakePods, {}, t0);
  EXPECT_EQ(first.Controllers, firstFake.Controllers);
  EXPECT_EQ(first.Routes, firstFake.Routes);
  EXPECT_EQ(first.Controllers.at(0).ConnectionsActive, 7);
  EXPECT_EQ(first.Controllers.at(0).ConfigReloadOK, true);

  publish(2);
  ingressReport second = viaEncoder.collectIngress(base::Context::Background(), scraper, ingresses,
                                                   encPods, {}, t0 + 60s);
  ingressReport secondFake = viaFake.collectIngress(base::Context::Background(), scraper, ingresses,
                                                    fakePods, {}, t0 + 60s);
  EXPECT_EQ(second.Routes, secondFake.Routes);
  EXPECT_EQ(second.RequestsPerSecond, secondFake.RequestsPerSecond);
  EXPECT_EQ(second.BytesOutPerSecond, secondFake.BytesOutPerSecond);
  // shop/web: 1200 requests of the fixture and the escaped series' 120, 180 of them 5xx.
  ASSERT_EQ(second.Routes.size(), 2u);
  // Routes do not keep the order of the input: web was passed first but comes after api.
  EXPECT_EQ(second.Routes[1].Name, "web");
  // (1200 + 120) / 60 s = 22 requests, and 180 / 60 s = 3 errors, of which the fixture gives 60
  // and the escaped series 120. Without the escaped series the rates would be 20 and 1.
  EXPECT_EQ(second.Routes[1].RequestsPerSecond, 22);
  EXPECT_EQ(second.Routes[1].ErrorsPerSecond, 3);
  EXPECT_EQ(second.Routes[1].AvgDurationMs, 250);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
