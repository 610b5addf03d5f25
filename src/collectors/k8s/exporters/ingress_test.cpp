// The ingress-nginx collection against fake controllers: which pods are read, the routes, the
// rates between readings and the counters kept for them.
#include "collectors/k8s/exporters/ingress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "collectors/k8s/exporters/exporter.h"
#include "collectors/k8s/exporters/ingress_test_util.h"
#include "tests/support/fake_exporters.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeExporters;
using testing::FakeReply;
using testing::StartExporters;

using stelvarin::testing::kNow;
constexpr const char* kNs = "ingress-nginx";
constexpr const char* kPodA = "ingress-nginx-controller-a";
constexpr const char* kPodB = "ingress-nginx-controller-b";

FakeReply text(std::string body) { return FakeReply::Of(200, std::move(body)).Type("text/plain"); }

// Fake controllers, and the ingress part that reads them as the cycle drives it, leaving out
// the namespaces skip excludes.
struct rig {
  FakeExporters fakes;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::unique_ptr<exporterScraper> scraper;
  std::unique_ptr<ingressCollection> c;
  namespaceFilter skip;

  explicit rig(const std::vector<std::string>& ips) {
    fakes = StartExporters(ips, 10254);
    exporterOptions ex;
    ex.IngressPort = fakes.port;
    scraper = std::make_unique<exporterScraper>(ex);
    c = std::make_unique<ingressCollection>("node-1", "node-1", kNs,
                                            log::Logger(sink, log::Level::kDebug));
  }
  ingressReport collect(const std::vector<Ingress>& ingresses, const std::vector<Pod>& pods,
                        base::Time t) {
    return c->collectIngress(base::Context::Background(), *scraper, ingresses, pods, skip, t);
  }
  void exclude(std::string ns) {
    skip = [ns = std::move(ns)](std::string_view n) { return n == ns; };
  }
};

// Both fixture controllers at their counters times factor.
void serveFixtures(rig& r, double factor) {
  r.fakes[0].SetReply("/metrics", text(exposition("controller-a.prom", factor)));
  r.fakes[1].SetReply("/metrics", text(exposition("controller-b.prom", factor)));
}

std::vector<Ingress> shopIngresses() {
  return {
      makeIngress("shop", "web", "nginx", {"shop.example.com", "", "shop.example.com"},
                  {IngressTLS{{"shop.example.com"}}}),
      makeIngress("internal", "admin"),
      makeIngress("shop", "idle", "", {""}),
      makeIngress("shop", "api", "nginx", {"api.example.com"}, {IngressTLS{}}),
  };
}

ingressRouteState route(const std::string& ns, const std::string& name) {
  ingressRouteState r;
  r.Namespace = ns;
  r.Name = name;
  return r;
}

void setRates(ingressRouteState& r, double req, double in, double out, double err,
              std::optional<double> avg) {
  r.RequestsPerSecond = req;
  r.BytesInPerSecond = in;
  r.BytesOutPerSecond = out;
  r.ErrorsPerSecond = err;
  r.AvgDurationMs = avg;
}

// The routes of the fixtures before any rate: cache-key order, the excluded namespace left out.
std::vector<ingressRouteState> fixtureRoutes() {
  ingressRouteState api = route("shop", "api");
  api.Class = "nginx";
  api.Hosts = {"api.example.com"};
  api.TLS = true;               // a TLS entry without hosts still counts
  api.Orphaned = "no-service";  // the later controller's type wins
  ingressRouteState idle = route("shop", "idle");
  idle.Orphaned = "no-service";  // the other controller's empty type is passed over
  ingressRouteState web = route("shop", "web");
  web.Class = "nginx";
  web.Hosts = {"shop.example.com", "shop.example.com"};
  web.TLS = true;
  return {api, idle, web};
}

std::vector<Pod> fixturePods(rig& r) {
  // Given out of order: the controllers are listed by namespace and name.
  return {controllerPod(kNs, kPodB, r.fakes[1].Address()),
          controllerPod(kNs, kPodA, r.fakes[0].Address())};
}

// The route of shop/web.
const ingressRouteState& web(const ingressReport& rep) {
  for (const auto& r : rep.Routes) {
    if (r.Namespace == "shop" && r.Name == "web") return r;
  }
  static const ingressRouteState kNone;
  ADD_FAILURE() << "no route shop/web";
  return kNone;
}

std::string lastKey(const std::string& pod, const std::string& ns, const std::string& name) {
  return std::string(kNs) + "/" + pod + "|" + ingressKey(ns, name);
}

TEST(IngressCollect, FirstReadingGivesStateAndRoutesAndTheSecondTheSummedRates) {
  rig r({controllerIP(1, 1), controllerIP(1, 2)});
  ASSERT_EQ(r.fakes.at.size(), 2u);
  r.exclude("internal");
  const std::vector<Pod> pods = fixturePods(r);

  serveFixtures(r, 1);
  ingressReport first = r.collect(shopIngresses(), pods, kNow);
  EXPECT_EQ(first.ClusterName, "node-1");
  EXPECT_TRUE(first.MetricsEnabled);
  ingressControllerState a{kNs, kPodA, "1.9.4", true, true, true, 7.0, 4.0};
  ingressControllerState b{kNs, kPodB, "1.9.4", true, true, false, 3.0, 1.0};
  EXPECT_EQ(first.Controllers, (std::vector<ingressControllerState>{a, b}));
  EXPECT_EQ(first.Routes, fixtureRoutes());
  EXPECT_FALSE(first.RequestsPerSecond || first.BytesInPerSecond || first.BytesOutPerSecond ||
               first.ErrorsPerSecond);
  // Per controller and Ingress, the label-less series and those of uncached Ingresses included.
  auto table = r.c->counterTable();
  EXPECT_EQ(table.size(), 7u);
  const ingressCounters webA = table.at(lastKey(kPodA, "shop", "web"));
  EXPECT_EQ(webA, (ingressCounters{kNow, 1200, 60, 120000, 600000, 300, 1200}));
  EXPECT_TRUE(table.contains(lastKey(kPodA, "", "")));
  EXPECT_TRUE(table.contains(lastKey(kPodA, "legacy", "gone")));
  EXPECT_EQ(r.fakes[0].Count("/metrics"), 1u);
  EXPECT_EQ(r.fakes[1].Count("/metrics"), 1u);

  serveFixtures(r, 2);
  ingressReport second = r.collect(shopIngresses(), pods, kNow + 60s);
  std::vector<ingressRouteState> want = fixtureRoutes();
  setRates(want[0], 10, 1000, 2000, 0, 125);
  setRates(want[1], 0, 0, 0, 0, std::nullopt);  // no traffic: a rate of 0 and no average
  setRates(want[2], 30, 3000, 15000, 1, 250);   // both controllers summed
  EXPECT_EQ(second.Routes, want);
  // The totals also count the excluded, the uncached and the label-less traffic.
  EXPECT_EQ(second.RequestsPerSecond, 47);
  EXPECT_EQ(second.BytesInPerSecond, 4250);
  EXPECT_EQ(second.BytesOutPerSecond, 17490);
  EXPECT_EQ(second.ErrorsPerSecond, 1);
  EXPECT_EQ(r.c->counterTable().at(lastKey(kPodA, "shop", "web")).when, kNow + 60s);
}

TEST(IngressCollect, ReadsTheFirstEightRunningControllersOfTheControllerNamespace) {
  std::vector<std::string> ips;
  for (int i = 1; i <= 10; ++i) ips.push_back(controllerIP(2, i));
  rig r(ips);
  ASSERT_EQ(r.fakes.at.size(), 10u);
  // Excluded namespaces leave out routes, not controllers.
  r.exclude(kNs);
  for (int i = 0; i < 10; ++i) {
    r.fakes[i].SetReply("/metrics",
                        text("# TYPE nginx_ingress_controller_build_info gauge\n"
                             "nginx_ingress_controller_build_info{release=\"v1\"} 1\n"));
  }
  // Only unwanted families: read, yet without metrics.
  r.fakes[3].SetReply("/metrics", text("go_goroutines 12\nnginx_ingress_controller_success 3\n"));

  std::vector<Pod> pods;
  for (int i = 0; i < 10; ++i)
    pods.push_back(controllerPod(kNs, "ctrl-" + std::to_string(i), ips[i]));
  std::reverse(pods.begin(), pods.end());
  // Pods that are not controllers that can be read, at the addresses of the two left out.
  pods.push_back(controllerPod(kNs, "pending", ips[8], "Pending"));
  pods.push_back(controllerPod(kNs, "no-ip", ""));
  Pod webhook = controllerPod(kNs, "webhook", ips[9]);
  webhook.Metadata.Labels["app.kubernetes.io/component"] = "admission-webhook";
  pods.push_back(webhook);
  Pod other = controllerPod(kNs, "other", ips[9]);
  other.Metadata.Labels["app.kubernetes.io/name"] = "traefik";
  pods.push_back(other);
  // A controller by its labels in another namespace, sorting first.
  pods.push_back(controllerPod("aaa", "ctrl", ips[9]));

  ingressReport rep = r.collect({}, pods, kNow);
  ASSERT_EQ(rep.Controllers.size(), 8u);
  std::vector<std::string> names;
  for (const auto& c : rep.Controllers) names.push_back(c.Namespace + "/" + c.Pod);
  const std::string ns = kNs;
  EXPECT_EQ(names, (std::vector<std::string>{ns + "/ctrl-0", ns + "/ctrl-1", ns + "/ctrl-2",
                                             ns + "/ctrl-3", ns + "/ctrl-4", ns + "/ctrl-5",
                                             ns + "/ctrl-6", ns + "/ctrl-7"}));
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(r.fakes[i].Count("/metrics"), 1u) << i;
    EXPECT_TRUE(rep.Controllers[i].Reachable) << i;
    EXPECT_EQ(rep.Controllers[i].MetricsEnabled, i != 3) << i;
  }
  EXPECT_EQ(r.fakes[8].Count(), 0u);
  EXPECT_EQ(r.fakes[9].Count(), 0u);
  EXPECT_TRUE(rep.MetricsEnabled);
  EXPECT_TRUE(rep.Routes.empty());
}

// Whoever creates a pod chooses its labels. Pods that call themselves controllers outside the
// controller namespace, answering a counter that rises fast and nearly all 5xx for shop/web,
// are not read: the routes and totals are those of the real controller alone, and however
// many such pods sort first, the real controller keeps its read. Each cycle counts them once.
TEST(IngressCollect, ControllersOutsideTheControllerNamespaceAreNotRead) {
  for (int tenants : {1, 8}) {
    SCOPED_TRACE(tenants);
    const int testCase = tenants == 1 ? 9 : 10;
    std::vector<std::string> ips = {controllerIP(testCase, 1)};
    for (int i = 0; i < tenants; ++i) ips.push_back(controllerIP(testCase, 10 + i));
    rig r(ips);
    ASSERT_EQ(r.fakes.at.size(), ips.size());
    const Pod real = controllerPod(kNs, kPodA, r.fakes[0].Address());
    std::vector<Pod> pods = {real};
    for (int i = 0; i < tenants; ++i) {
      pods.push_back(controllerPod("aaa-tenant-" + std::to_string(i), "ingress-nginx-controller",
                                   r.fakes[1 + i].Address()));
    }
    // The same controller as the only pod, for comparison.
    ingressCollection alone("node-1", "node-1", kNs, log::Logger());
    auto serve = [&](double factor) {
      r.fakes[0].SetReply("/metrics", text(exposition("controller-a.prom", factor)));
      const std::string forged =
          "nginx_ingress_controller_requests{namespace=\"shop\",ingress=\"web\",status=\"503\"} " +
          std::to_string(6'000'000 * factor) + "\n";
      for (int i = 0; i < tenants; ++i) r.fakes[1 + i].SetReply("/metrics", text(forged));
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
      serve(1 + cycle);
      r.sink->Clear();
      const base::Time t = kNow + cycle * 60s;
      ingressReport rep = r.collect(shopIngresses(), pods, t);
      ingressReport want = alone.collectIngress(base::Context::Background(), *r.scraper,
                                                shopIngresses(), {real}, r.skip, t);
      ASSERT_EQ(rep.Controllers.size(), 1u);
      EXPECT_EQ(rep.Controllers[0].Pod, kPodA);
      EXPECT_TRUE(rep.Controllers[0].Reachable);
      EXPECT_EQ(rep.Routes, want.Routes);
      EXPECT_EQ(rep.RequestsPerSecond, want.RequestsPerSecond);
      EXPECT_EQ(rep.ErrorsPerSecond, want.ErrorsPerSecond);
      if (cycle == 1) {
        EXPECT_EQ(web(rep).RequestsPerSecond, 20);
        EXPECT_EQ(web(rep).ErrorsPerSecond, 1);
      }
      auto logged = r.sink->WithMsg(
          "kubernetes: ingress controller pods outside the controller namespace not read");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0]["level"], "DEBUG");
      EXPECT_EQ(logged[0]["namespace"], kNs);
      EXPECT_EQ(logged[0]["pods"], tenants);
    }
    for (int i = 0; i < tenants; ++i) EXPECT_EQ(r.fakes[1 + i].Count(), 0u) << i;
    for (const auto& [key, counters] : r.c->counterTable()) {
      EXPECT_TRUE(key.starts_with(std::string(kNs) + "/" + kPodA + "|")) << key;
    }
  }
}

TEST(IngressCollect, AtMostSixReadsAreInFlight) {
  constexpr auto kDelay = 300ms;
  std::vector<std::string> ips;
  for (int i = 1; i <= 8; ++i) ips.push_back(controllerIP(3, i));
  rig r(ips);
  ASSERT_EQ(r.fakes.at.size(), 8u);
  std::vector<Pod> pods;
  for (int i = 0; i < 8; ++i) {
    r.fakes[i].SetReply("/metrics", text("nginx_ingress_controller_build_info 1\n").After(kDelay));
    pods.push_back(controllerPod(kNs, "ctrl-" + std::to_string(i), ips[i]));
  }
  ingressReport rep = r.collect({}, pods, kNow);
  ASSERT_EQ(rep.Controllers.size(), 8u);
  std::vector<std::chrono::steady_clock::time_point> arrived;
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(rep.Controllers[i].Reachable) << i;
    auto reqs = r.fakes[i].RequestsTo("/metrics");
    ASSERT_EQ(reqs.size(), 1u) << i;  // one read per controller, never repeated
    arrived.push_back(reqs[0].Time);
  }
  // A seventh read can only start once one of the first six has been answered.
  std::sort(arrived.begin(), arrived.end());
  EXPECT_GE(arrived[6] - arrived[0], kDelay);
}

TEST(IngressCollect, AControllerThatRestartedGivesNoRateUntilItsNextReading) {
  rig r({controllerIP(4, 1), controllerIP(4, 2)});
  ASSERT_EQ(r.fakes.at.size(), 2u);
  const std::vector<Pod> pods = fixturePods(r);
  auto webRequests = [&](double a, double b, base::Time t) {
    r.fakes[0].SetReply("/metrics", text(exposition("controller-a.prom", a)));
    r.fakes[1].SetReply("/metrics", text(exposition("controller-b.prom", b)));
    ingressReport rep = r.collect(shopIngresses(), pods, t);
    return web(rep).RequestsPerSecond;
  };
  EXPECT_EQ(webRequests(2, 2, kNow), std::nullopt);
  EXPECT_EQ(webRequests(3, 1, kNow + 60s), 20);  // b went down: a's 20/s alone
  EXPECT_EQ(r.c->counterTable().at(lastKey(kPodB, "shop", "web")).requests, 600);
  EXPECT_EQ(webRequests(4, 2, kNow + 120s), 30);  // b counts again from its new reading
}

TEST(IngressCollect, AFailedReadHoldsTheCountersOverAndPruningDropsTheRest) {
  rig r({controllerIP(5, 1), controllerIP(5, 2)});
  ASSERT_EQ(r.fakes.at.size(), 2u);
  std::vector<Pod> pods = fixturePods(r);
  serveFixtures(r, 1);
  r.collect(shopIngresses(), pods, kNow);

  // Cycle 2: b answers 500. It is listed unreachable and keeps its counters; a alone counts.
  r.fakes[0].SetReply("/metrics", text(exposition("controller-a.prom", 2)));
  r.fakes[1].SetReply("/metrics", FakeReply::Of(500, "oops"));
  r.sink->Clear();
  ingressReport second = r.collect(shopIngresses(), pods, kNow + 60s);
  ingressControllerState down{kNs, kPodB, "1.9.4", false, false, {}, {}, {}};
  EXPECT_EQ(second.Controllers.at(1), down);
  EXPECT_EQ(web(second).RequestsPerSecond, 20);
  auto logged = r.sink->WithMsg("kubernetes: ingress controller exporter unreachable");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "DEBUG");
  EXPECT_EQ(logged[0]["pod"], kPodB);
  EXPECT_NE(logged[0]["error"].get<std::string>().find("status 500"), std::string::npos);
  EXPECT_EQ(logged[0]["hint"], "a NetworkPolicy may be blocking the agent from the pod network");
  EXPECT_EQ(r.c->counterTable().at(lastKey(kPodB, "shop", "web")).when, kNow);

  // Cycle 3: b answers again; its rate covers both intervals (1200 more over 120 s).
  serveFixtures(r, 3);
  ingressReport third = r.collect(shopIngresses(), pods, kNow + 120s);
  EXPECT_EQ(web(third).RequestsPerSecond, 20 + 10);

  // Cycle 4: b is gone and a no longer lists legacy/gone: both are pruned.
  pods.erase(pods.begin());
  std::string a = exposition("controller-a.prom", 4);
  std::string kept;
  for (size_t pos = 0; pos < a.size();) {
    size_t end = a.find('\n', pos);
    std::string line = a.substr(pos, end - pos + 1);
    if (line.find("namespace=\"legacy\"") == std::string::npos) kept += line;
    pos = end + 1;
  }
  r.fakes[0].SetReply("/metrics", text(kept));
  r.collect(shopIngresses(), pods, kNow + 180s);
  auto table = r.c->counterTable();
  EXPECT_EQ(table.size(), 5u);
  for (const auto& [key, counters] : table) {
    EXPECT_TRUE(key.starts_with(std::string(kNs) + "/" + kPodA + "|")) << key;
    EXPECT_NE(key, lastKey(kPodA, "legacy", "gone"));
  }

  // No controller left at all: every counter goes.
  r.collect(shopIngresses(), {}, kNow + 240s);
  EXPECT_TRUE(r.c->counterTable().empty());
}

TEST(IngressCollect, ANonPositiveIntervalGivesNoRate) {
  struct tc {
    const char* name;
    base::Duration dt;
  };
  for (const tc& t : {tc{"same time", 0s}, tc{"clock went back", -30s}}) {
    SCOPED_TRACE(t.name);
    rig r({controllerIP(6, 1), controllerIP(6, 2)});
    ASSERT_EQ(r.fakes.at.size(), 2u);
    const std::vector<Pod> pods = fixturePods(r);
    serveFixtures(r, 1);
    r.collect(shopIngresses(), pods, kNow);
    serveFixtures(r, 2);
    ingressReport rep = r.collect(shopIngresses(), pods, kNow + t.dt);
    for (const auto& route : rep.Routes) EXPECT_FALSE(route.RequestsPerSecond) << route.Name;
    EXPECT_FALSE(rep.RequestsPerSecond);
    // The reading still replaces the stored one.
    EXPECT_EQ(r.c->counterTable().at(lastKey(kPodA, "shop", "web")),
              (ingressCounters{kNow + t.dt, 2400, 120, 240000, 1200000, 600, 2400}));
  }
}

TEST(IngressCollect, NothingToReportLeavesTheCountersAlone) {
  rig r({controllerIP(7, 1), controllerIP(7, 2)});
  ASSERT_EQ(r.fakes.at.size(), 2u);
  serveFixtures(r, 1);
  r.collect(shopIngresses(), fixturePods(r), kNow);
  const auto before = r.c->counterTable();
  ASSERT_FALSE(before.empty());

  Pod stopped = controllerPod(kNs, kPodA, r.fakes[0].Address(), "Succeeded");
  ingressReport rep = r.collect({}, {stopped}, kNow + 60s);
  EXPECT_EQ(rep.ClusterName, "node-1");
  EXPECT_FALSE(rep.MetricsEnabled);
  EXPECT_TRUE(rep.Controllers.empty());
  EXPECT_TRUE(rep.Routes.empty());
  EXPECT_FALSE(rep.RequestsPerSecond);
  EXPECT_EQ(r.c->counterTable(), before);
  EXPECT_TRUE(r.c->emitIngress(rep, kNow + 60s).empty());
}

// Samples that are not numbers count as absent. A counter of an Ingress that is not a number
// gives that Ingress no rate from the reading and leaves its stored counters as they were, so
// the next reading is rated over both intervals; no sum and no order is spoiled.
TEST(IngressCollect, SamplesThatAreNotNumbersCountAsAbsent) {
  rig r({controllerIP(8, 1)});
  ASSERT_EQ(r.fakes.at.size(), 1u);
  const std::vector<Pod> pods = {controllerPod(kNs, kPodA, r.fakes[0].Address())};
  const std::vector<Ingress> ingresses = {makeIngress("a", "nan-bytes"),
                                          makeIngress("b", "nan-duration"),
                                          makeIngress("c", "busy"), makeIngress("d", "quiet")};
  // The counters at f times their rate per minute; bad puts NaN into two of them and into the
  // controller's own gauges.
  auto serve = [&](int f, bool bad) {
    auto n = [&](int perMinute) { return std::to_string(perMinute * f); };
    auto s = [&](const char* ns, const char* ing) {
      return "{namespace=\"" + std::string(ns) + "\",ingress=\"" + ing + "\",status=\"200\"} ";
    };
    std::string body;
    for (const char* name : {"nginx_ingress_controller_requests",
                             "nginx_ingress_controller_request_duration_seconds_count"}) {
      body += name + s("a", "nan-bytes") + n(60) + "\n";
      body += name + s("b", "nan-duration") + n(60) + "\n";
      body += name + s("c", "busy") + n(600) + "\n";
      body += name + s("d", "quiet") + n(6) + "\n";
    }
    const char* size = "nginx_ingress_controller_request_size_sum";
    body += size + s("a", "nan-bytes") + (bad ? "NaN" : n(6000)) + "\n";
    body += size + s("b", "nan-duration") + n(600) + "\n";
    body += size + s("c", "busy") + n(60000) + "\n";
    body += size + s("d", "quiet") + n(60) + "\n";
    body += "nginx_ingress_controller_request_duration_seconds_sum" + s("b", "nan-duration") +
            (bad ? "+Inf" : n(30)) + "\n";
    const char* conn = "nginx_ingress_controller_nginx_process_connections";
    body += std::string(conn) + "{state=\"active\"} " + (bad ? "NaN" : "5") + "\n";
    body += std::string(conn) + "{state=\"waiting\"} 2\n";
    body += std::string("nginx_ingress_controller_config_last_reload_successful ") +
            (bad ? "NaN" : "1") + "\n";
    r.fakes[0].SetReply("/metrics", text(body));
  };
  auto order = [](const ingressReport& rep) {
    std::vector<std::string> out;
    for (const auto& route : topIngresses(rep.Routes, kTopIngressRoutes)) out.push_back(route.Name);
    return out;
  };
  serve(1, false);
  r.collect(ingresses, pods, kNow);
  for (int cycle = 2; cycle <= 4; ++cycle) {
    SCOPED_TRACE(cycle);
    const bool bad = cycle == 2;
    serve(cycle, bad);
    ingressReport rep = r.collect(ingresses, pods, kNow + (cycle - 1) * 60s);
    const ingressRouteState& nanBytes = rep.Routes.at(0);
    const ingressRouteState& nanDuration = rep.Routes.at(1);
    if (bad) {
      EXPECT_FALSE(nanBytes.RequestsPerSecond || nanBytes.BytesInPerSecond);
      EXPECT_FALSE(nanDuration.RequestsPerSecond || nanDuration.AvgDurationMs);
      EXPECT_EQ(rep.BytesInPerSecond, 1001);  // busy and quiet only
      EXPECT_EQ(order(rep), (std::vector<std::string>{"busy", "quiet"}));
      ASSERT_EQ(rep.Controllers.size(), 1u);
      EXPECT_FALSE(rep.Controllers[0].ConnectionsActive);
      EXPECT_EQ(rep.Controllers[0].ConnectionsWaiting, 2);
      EXPECT_FALSE(rep.Controllers[0].ConfigReloadOK) << "not a failed reload either";
      continue;
    }
    // The third reading is rated over two minutes against the first, the fourth as usual.
    EXPECT_EQ(nanBytes.RequestsPerSecond, 1);
    EXPECT_EQ(nanBytes.BytesInPerSecond, 100);
    EXPECT_EQ(nanDuration.BytesInPerSecond, 10);
    EXPECT_EQ(nanDuration.AvgDurationMs, 500);
    EXPECT_EQ(rep.BytesInPerSecond, 1111);
    EXPECT_EQ(order(rep), (std::vector<std::string>{"busy", "nan-bytes", "nan-duration", "quiet"}));
    EXPECT_EQ(rep.Controllers[0].ConnectionsActive, 5);
    EXPECT_EQ(rep.Controllers[0].ConfigReloadOK, true);
  }
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
