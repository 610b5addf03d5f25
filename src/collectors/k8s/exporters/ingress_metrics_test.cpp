// The busiest-route order, the k8s_ingress_ gauges and the "k8s_ingress" snapshot, from reports
// built by hand.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "collectors/k8s/exporters/ingress.h"
#include "collectors/k8s/exporters/ingress_test_util.h"
#include "tests/support/fake_exporters.h"

namespace stelvarin::collectors::k8s {
namespace {

using stelvarin::testing::kNow;
// NaN compares unequal even to itself, so a value set to it has to be checked with std::isnan;
// EXPECT_EQ on it would fail for an unchanged value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets only the names and the two byte rates and leaves the other rates, Class, Hosts, TLS and
// Orphaned at their defaults. std::nullopt means no rate is known, which the tests keep apart from
// a measured 0.
ingressRouteState traffic(const std::string& ns, const std::string& name, std::optional<double> in,
                          std::optional<double> out) {
  ingressRouteState r;
  r.Namespace = ns;
  r.Name = name;
  r.BytesInPerSecond = in;
  r.BytesOutPerSecond = out;
  return r;
}

// Reduces routes to "namespace/name" so that one vector comparison checks both which routes were
// chosen and their order. The "/" keeps ab/c and a/bc distinct, although their names joined
// without a separator are equal.
std::vector<std::string> namesOf(const std::vector<ingressRouteState>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.Namespace + "/" + r.Name);
  return out;
}

TEST(TopIngresses, BusiestFirstThenByJoinedNamesWithinTheLimit) {
  struct tc {
    const char* name;
    std::vector<ingressRouteState> routes;
    size_t limit;
    std::vector<std::string> want;
  };
  std::vector<ingressRouteState> twelve;
  // Since 13 is prime, i * 5 modulo 13 takes each value from 1 to 12 once: 5, 10, 2, 7 and so on.
  // Traffic therefore runs from 100 to 1200 without ties, and a limit of 10 drops exactly r2 and
  // r1.
  for (int i = 1; i <= 12; ++i) {
    // Given in an order unrelated to the traffic.
    const int t = (i * 5) % 13;
    twelve.push_back(traffic("ns", "r" + std::to_string(t), t * 100.0, std::nullopt));
  }
  // In the summing case the totals are 400 for both, 350 for out and 300 for in. In the NaN case
  // one NaN side makes the whole sum count as 0: a/nan would lead with 100 if only its NaN side
  // were dropped. It ties with b/zero and d/nan2 instead, and the joined names order those three
  // behind c/one.
  for (const tc& t : {
           tc{"the ten busiest of twelve",
              twelve,
              10,
              {"ns/r12", "ns/r11", "ns/r10", "ns/r9", "ns/r8", "ns/r7", "ns/r6", "ns/r5", "ns/r4",
               "ns/r3"}},
           tc{"in and out summed, an absent side as 0",
              {traffic("a", "in", 300, std::nullopt), traffic("a", "both", 200, 200),
               traffic("a", "out", std::nullopt, 350)},
              10,
              {"a/both", "a/out", "a/in"}},
           tc{"a route at 0 fills a place, one without rates does not",
              {traffic("a", "none", std::nullopt, std::nullopt), traffic("a", "zero", 0, 0),
               traffic("a", "busy", 5, 0)},
              10,
              {"a/busy", "a/zero"}},
           tc{"equal traffic by namespace and name joined",
              {traffic("b", "y", 1, 1), traffic("a", "x", 1, 1), traffic("a", "c", 1, 1)},
              10,
              {"a/c", "a/x", "b/y"}},
           // "ab"+"c" and "a"+"bc" are the same text: they keep the order they came in.
           tc{"equal joined names keep their order",
              {traffic("ab", "c", 1, 1), traffic("a", "bc", 1, 1)},
              10,
              {"ab/c", "a/bc"}},
           tc{"joined names, reversed",
              {traffic("a", "bc", 1, 1), traffic("ab", "c", 1, 1)},
              10,
              {"a/bc", "ab/c"}},
           tc{"not a number sorts as no traffic",
              {traffic("a", "nan", kNaN, 100), traffic("b", "zero", 0, 0),
               traffic("c", "one", 1, std::nullopt), traffic("d", "nan2", 1, kNaN)},
              10,
              {"c/one", "a/nan", "b/zero", "d/nan2"}},
           tc{"limit", {traffic("a", "x", 1, 1), traffic("b", "y", 2, 2)}, 1, {"b/y"}},
       }) {
    EXPECT_EQ(namesOf(topIngresses(t.routes, t.limit)), t.want) << t.name;
  }
  // The routes come back whole, values unchanged.
  auto top = topIngresses({traffic("a", "nan", kNaN, 100)}, 10);
  // ASSERT rather than EXPECT, because the next checks index top[0], which must not happen on an
  // empty vector.
  ASSERT_EQ(top.size(), 1u);
  // Counting NaN as 0 applies to the ordering only; the returned route must still carry the NaN.
  EXPECT_TRUE(std::isnan(*top[0].BytesInPerSecond));
  EXPECT_EQ(top[0].BytesOutPerSecond, 100);
}

// Writes a metric as name{label=value,...} number, so expectations can be plain strings. Labels
// follow the iteration order of Labels, and the braces are dropped when host is the only label.
std::string render(const metrics::Metric& m) {
  std::string s = m.Name;
  std::string labels;
  for (const auto& [k, v] : m.Labels) {
    // The host label is the same on each metric and is checked in emitted, so it is kept out of
    // the expected strings.
    if (k == "host") continue;
    labels += (labels.empty() ? "" : ",") + std::string(k) + "=" + std::string(v);
  }
  if (!labels.empty()) s += "{" + labels + "}";
  char buf[64];
  // Without a format argument, to_chars gives the shortest text that reads back as the same
  // double, so 3.0 becomes "3". It writes no terminating zero, which is why the string is built
  // from the range up to r.ptr. The longest such text has 24 characters, well within the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, m.Value);
  return s + " " + std::string(buf, r.ptr);
}

// A new collection for each call has no earlier readings, so what it emits can come only from the
// report passed in. The second "node-1" is the hostname, the value emitted expects in the host
// label.
std::unique_ptr<ingressCollection> emitter() {
  return std::make_unique<ingressCollection>("node-1", "node-1", "ingress-nginx", log::Logger());
}

// Checks what the gauges have in common (type, timestamp and host label) and returns the rest as
// text in emission order. Callers compare whole vectors, so a series that is extra, missing or out
// of place fails the test.
std::vector<std::string> emitted(const ingressReport& report) {
  std::vector<std::string> out;
  for (const auto& m : emitter()->emitIngress(report, kNow)) {
    EXPECT_EQ(m.Type, metrics::kGauge) << m.Name;
    EXPECT_EQ(m.Timestamp, kNow) << m.Name;
    EXPECT_EQ(m.Labels.at("host"), "node-1") << m.Name;
    out.push_back(render(m));
  }
  return out;
}

// Uses reachable for both Reachable and MetricsEnabled and leaves Version empty. The initializer
// is positional, so it must follow the field order of ingressControllerState.
ingressControllerState controller(const std::string& ns, const std::string& pod, bool reachable,
                                  std::optional<bool> reloadOK, std::optional<double> active,
                                  std::optional<double> waiting) {
  return {ns, pod, "", reachable, reachable, reloadOK, active, waiting};
}

// Two controllers with one pod name in two namespaces, and one that could not be read.
std::vector<ingressControllerState> threeControllers() {
  // The first controller has a failed reload and no waiting count, the second has everything, and
  // the third has no values at all. Expected from them are two active series, one waiting series
  // and one reload failure: an absent reload state is not counted as failed.
  return {controller("edge", "ctrl", true, false, 3, std::nullopt),
          controller("ingress-nginx", "ctrl", true, true, 7, 4),
          controller("ingress-nginx", "down", false, std::nullopt, std::nullopt, std::nullopt)};
}

// The report holds controllers, a route and a total, but its own MetricsEnabled stays false. That
// flag alone must suppress everything, even though two of the controllers have theirs set.
TEST(EmitIngress, NothingWithoutMetrics) {
  ingressReport rep;
  rep.ClusterName = "node-1";
  rep.Controllers = threeControllers();
  rep.Routes = {traffic("a", "x", 1, 1)};
  rep.BytesInPerSecond = 1;
  EXPECT_TRUE(emitted(rep).empty());
}

TEST(EmitIngress, FirstReadingGivesCountsAndControllerStateOnly) {
  ingressReport rep;
  rep.MetricsEnabled = true;
  rep.Controllers = threeControllers();
  ingressRouteState orphan = traffic("shop", "old", std::nullopt, std::nullopt);
  orphan.Orphaned = "no-service";
  rep.Routes = {traffic("shop", "api", std::nullopt, std::nullopt), orphan,
                traffic("shop", "web", std::nullopt, std::nullopt)};
  // Routes without rates still count towards routes_total, while no total rate and no route series
  // appears, not even as 0. The pod label carries no namespace, so the two ctrl series differ only
  // in their values.
  EXPECT_EQ(emitted(rep), (std::vector<std::string>{
                              "k8s_ingress_routes_total 3",
                              "k8s_ingress_orphaned_routes 1",
                              "k8s_ingress_connections_active{pod=ctrl} 3",
                              "k8s_ingress_connections_active{pod=ctrl} 7",
                              "k8s_ingress_connections_waiting{pod=ctrl} 4",
                              "k8s_ingress_config_reload_failures 1",
                          }));
}

TEST(EmitIngress, RatesTotalsAndTheBusiestRoutes) {
  ingressReport rep;
  rep.MetricsEnabled = true;
  rep.Controllers = threeControllers();
  // The totals are deliberately larger than the sums over the routes (47 requests against 30),
  // which shows that they are taken from the report and not added up again.
  rep.RequestsPerSecond = 47;
  rep.BytesInPerSecond = 4250;
  rep.BytesOutPerSecond = 17490;
  rep.ErrorsPerSecond = 1;
  ingressRouteState web = traffic("shop", "web", 3000, 15000);
  web.RequestsPerSecond = 30;
  web.ErrorsPerSecond = 1;
  web.AvgDurationMs = 250;
  // Rates of 0 are present values, so idle gets its series, after web although it comes first in
  // the report. It has no average duration and so no duration series. The route new has no byte
  // rates and gets no series, but is still one of the 3 counted routes.
  ingressRouteState idle = traffic("shop", "idle", 0, 0);
  idle.RequestsPerSecond = 0;
  idle.ErrorsPerSecond = 0;
  rep.Routes = {idle, traffic("shop", "new", std::nullopt, std::nullopt), web};
  EXPECT_EQ(emitted(rep),
            (std::vector<std::string>{
                "k8s_ingress_bytes_in_per_second 4250",
                "k8s_ingress_bytes_out_per_second 17490",
                "k8s_ingress_requests_per_second 47",
                "k8s_ingress_errors_per_second 1",
                "k8s_ingress_routes_total 3",
                "k8s_ingress_orphaned_routes 0",
                "k8s_ingress_connections_active{pod=ctrl} 3",
                "k8s_ingress_connections_active{pod=ctrl} 7",
                "k8s_ingress_connections_waiting{pod=ctrl} 4",
                "k8s_ingress_config_reload_failures 1",
                "k8s_ingress_route_bytes_in_per_second{ingress=web,namespace=shop} 3000",
                "k8s_ingress_route_bytes_out_per_second{ingress=web,namespace=shop} 15000",
                "k8s_ingress_route_requests_per_second{ingress=web,namespace=shop} 30",
                "k8s_ingress_route_errors_per_second{ingress=web,namespace=shop} 1",
                "k8s_ingress_route_duration_ms{ingress=web,namespace=shop} 250",
                "k8s_ingress_route_bytes_in_per_second{ingress=idle,namespace=shop} 0",
                "k8s_ingress_route_bytes_out_per_second{ingress=idle,namespace=shop} 0",
                "k8s_ingress_route_requests_per_second{ingress=idle,namespace=shop} 0",
                "k8s_ingress_route_errors_per_second{ingress=idle,namespace=shop} 0",
            }));

  // Of twelve routes with traffic, the ten busiest get series, busiest first.
  rep.Routes.clear();
  // Multiplying by 7 modulo 13 again visits 1 to 12 once each, starting 7, 1, 8. Only the outgoing
  // rate is set, so one series per chosen route is expected.
  for (int i = 1; i <= 12; ++i) {
    rep.Routes.push_back(traffic("ns", "r" + std::to_string((i * 7) % 13), std::nullopt,
                                 static_cast<double>((i * 7) % 13)));
  }
  std::vector<std::string> routeSeries;
  for (const std::string& line : emitted(rep)) {
    // The underscore after route matters: it leaves out k8s_ingress_routes_total, which is emitted
    // as well, along with the totals still set from above.
    if (line.starts_with("k8s_ingress_route_")) routeSeries.push_back(line);
  }
  std::vector<std::string> want;
  for (int t = 12; t >= 3; --t) {
    want.push_back("k8s_ingress_route_bytes_out_per_second{ingress=r" + std::to_string(t) +
                   ",namespace=ns} " + std::to_string(t));
  }
  EXPECT_EQ(routeSeries, want);
}

TEST(IngressSnapshot, PayloadFollowsTheTables) {
  ingressReport rep;
  rep.ClusterName = "node-1";
  rep.MetricsEnabled = true;
  rep.RequestsPerSecond = 47;  // not part of the snapshot
  // The false reload state and the 0 waiting connections are present values and must appear in the
  // payload. The empty optionals of the next controller, and its empty version, must leave their
  // keys out.
  ingressControllerState up{"ingress-nginx", "ctrl-a", "1.9.4", true, true, false, 7, 0};
  ingressControllerState down{"ingress-nginx", "ctrl-b", "", false, false, {}, {}, {}};
  rep.Controllers = {up, down};
  ingressRouteState web = traffic("shop", "web", 3000, 15000);
  web.Class = "nginx";
  web.Hosts = {"shop.example.com", "shop.example.com"};
  web.TLS = true;
  web.RequestsPerSecond = 30;
  web.ErrorsPerSecond = 0;
  web.AvgDurationMs = 250;
  web.Orphaned = "no-service";
  ingressRouteState bare = traffic("shop", "bare", std::nullopt, std::nullopt);
  // A rate that is present but NaN keeps its key with the value null, unlike an absent rate, whose
  // key is missing.
  ingressRouteState spoiled = traffic("shop", "nan", kNaN, 1);
  // The snapshot keeps the order of the report and includes routes without traffic; the
  // busiest-first order and its limit do not apply here.
  rep.Routes = {bare, spoiled, web};
  metrics::Snapshot s = ingressSnapshot(rep, kNow);
  EXPECT_EQ(s.Type, "k8s_ingress");
  // Comparing the dumped text also fixes the order of the keys and the number format, such as 7.0
  // for a connection count.
  EXPECT_EQ(
      s.Payload.dump(),
      R"({"cluster":"node-1","metrics_enabled":true,"controllers":[)"
      R"({"namespace":"ingress-nginx","pod":"ctrl-a","version":"1.9.4","reachable":true,)"
      R"("metrics_enabled":true,"config_reload_ok":false,"connections_active":7.0,)"
      R"("connections_waiting":0.0},)"
      R"({"namespace":"ingress-nginx","pod":"ctrl-b","reachable":false,"metrics_enabled":false}],)"
      R"("routes":[{"namespace":"shop","name":"bare","tls":false},)"
      R"({"namespace":"shop","name":"nan","tls":false,"bytes_in_per_second":null,)"
      R"("bytes_out_per_second":1.0},)"
      R"({"namespace":"shop","name":"web","class":"nginx",)"
      R"("hosts":["shop.example.com","shop.example.com"],"tls":true,)"
      R"("requests_per_second":30.0,"bytes_in_per_second":3000.0,)"
      R"("bytes_out_per_second":15000.0,"errors_per_second":0.0,"avg_duration_ms":250.0,)"
      R"("orphaned":"no-service"}],"evaluated_at":"2025-03-01T12:00:00Z"})");

  // Without controllers the list was never filled.
  rep.Controllers.clear();
  // The entry is expected to be null here, not an empty array.
  EXPECT_TRUE(ingressSnapshot(rep, kNow).Payload["controllers"].is_null());
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
