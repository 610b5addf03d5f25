/*
 * Checks the calculations behind the usage figures on hand-made input, without a server or
 * network. Quantity texts are parsed into numbers, pod figures are narrowed to the busiest pods
 * and to a database memory percentage, and a finished report is turned into metrics. Small helpers
 * build the pods and reports and reduce results to keys or names, so that whole lists can be
 * compared. Those comparisons include the order, so a change in the order of emitted metrics or
 * listed pods has to be made here as well.
 */
#include "collectors/k8s/usage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "collectors/k8s/collector.h"
#include "tests/support/metric_lookup.h"

namespace stelvarin::collectors::k8s {
namespace {

using testing::FindMetric;

// An empty want means that the text must be refused, which is different from reading as 0.
struct QuantityCase {
  const char* text;
  std::optional<double> want;
};

TEST(ParseQuantity, ReadsSuffixesExponentsAndRefusesTheRest) {
  // The hard part is the letter E: "1E" is the suffix for 1e18, "12E6" has an exponent, "1Ei" is
  // the binary suffix for 2 to the power of 60, and "5e" is none of these and is refused.
  // Whitespace is dropped at the ends but not inside, so "1 Ki" fails.
  const QuantityCase cases[] = {
      {"250m", 0.25},
      {"1Gi", 0x1p30},
      {"1G", 1e9},
      {"123456", 123456},
      {"12e6", 12e6},
      {"12E6", 12e6},
      {"1E", 1e18},
      {"5e", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" \t2Ki \n", 2048},
      {"1Ei", 0x1p60},  // the table before the exponent rule
      {"1.5Gi", 1.5 * 0x1p30},
      {"-1", -1},
      {"+1k", 1000},
      {"0.1m", 0.0001},
      {"1 Ki", std::nullopt},
      {"1e309", std::nullopt},
      {"1.2.3", std::nullopt},
      {"+-1", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"706808951n", 0.706808951},
      {"6778764Ki", 6778764.0 * 1024},
      {"1e-3", 1e-3},
      {"1e+3", 1e3},
      {"1e+-3", std::nullopt},
      {"1e3.5", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"1Ki2", std::nullopt},
      {"1KI", std::nullopt},
      {"Ki", std::nullopt},
      {"1.", 1},
      {".5", 0.5},
  };
  for (const auto& c : cases) {
    auto got = parseQuantity(c.text);
    // An assertion and not an expectation, because the comparison below dereferences the result.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (c.want) {
      // The tolerance is relative, as the cases reach from 0.0001 to about 1e18 and scaling by a
      // suffix may round the last digits.
      EXPECT_NEAR(*got, *c.want, std::abs(*c.want) * 1e-12) << '"' << c.text << '"';
    }
  }
}

TEST(ParseQuantity, ValuesThatAreNotFiniteAreNoQuantity) {
  // A double ends near 1.8e308, so 400 digits overflow before any suffix is looked at.
  std::string digits400(400, '9');
  EXPECT_FALSE(parseQuantity(digits400));
  EXPECT_FALSE(parseQuantity(digits400 + "Ki"));
  // Finite as a number, infinite once the suffix applies.
  EXPECT_FALSE(parseQuantity("1e300Ei"));
  // About 1e300 on its own, but Ei multiplies by roughly 1.15e18, which goes past the range. The
  // check for a finite value therefore has to follow the scaling too.
  EXPECT_FALSE(parseQuantity(std::string(300, '9') + "Ei"));
  EXPECT_FALSE(parseQuantity("1e308e5"));
  // Too small to tell from zero is zero, not a failure.
  auto tiny = parseQuantity("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0);
}

// CPU is i and memory n - i, so the two rankings run in opposite directions. Ties cannot occur
// within either figure.
std::vector<podUsage> pods(int n) {
  std::vector<podUsage> out;
  for (int i = 0; i < n; ++i) {
    // Names in reverse so that sorting shows.
    out.push_back({"ns", "p" + std::to_string(100 - i), {double(i), double(n - i)}});
  }
  return out;
}

// Keeps the order of its input, so comparing the result checks the sorting as well as the choice.
std::vector<std::string> keys(const std::vector<podUsage>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.podKey());
  return out;
}

TEST(TopPods, TakesTheBusiestByCPUAndByMemorySortedByKey) {
  // CPU rises with i, memory falls: the top 10 by CPU are i = 2..11, by memory i = 0..9.
  auto top = topPods(pods(12), 10);
  // The limit applies to each ranking and not to the result: i = 0..9 and i = 2..11 together give
  // 12 pods, and a pod in both is listed once.
  EXPECT_EQ(top.size(), 12u);
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end(),
                             [](auto& a, auto& b) { return a.podKey() < b.podKey(); }));
  // Same order for both: exactly the ten.
  std::vector<podUsage> same;
  for (int i = 0; i < 12; ++i)
    same.push_back({"a", "p" + std::to_string(10 + i), {double(i), double(i)}});
  auto ten = topPods(same, 10);
  ASSERT_EQ(ten.size(), 10u);
  // The busiest ten are i = 2..11, which are named p12 to p21.
  EXPECT_EQ(ten.front().Name, "p12");
  EXPECT_EQ(ten.back().Name, "p21");
}

TEST(TopPods, FewPodsAreAllListedAndTiesBreakByKey) {
  auto eight = topPods(pods(8), 10);
  // Keys compare as text, so "ns/p100" comes before "ns/p93".
  EXPECT_EQ(keys(eight), (std::vector<std::string>{"ns/p100", "ns/p93", "ns/p94", "ns/p95",
                                                   "ns/p96", "ns/p97", "ns/p98", "ns/p99"}));
  // Twelve pods with equal figures: the ten smallest keys, every time.
  std::vector<podUsage> equal;
  // Added from the largest key down, so simply taking the first ten would give p21 to p12 and
  // fail.
  for (int i = 11; i >= 0; --i) equal.push_back({"b", "p" + std::to_string(10 + i), {1, 1}});
  auto top = topPods(equal, 10);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top.front().Name, "p10");
  EXPECT_EQ(top.back().Name, "p19");
  // The same pods in the opposite order must give the same list. Otherwise tied pods could come
  // and go between cycles as the input order changes.
  std::reverse(equal.begin(), equal.end());
  EXPECT_EQ(keys(topPods(equal, 10)), keys(top));
}

// Makes one container per entry; an empty optional leaves the memory limit out, which differs from
// a limit of "0". The role goes into the label that marks database instances.
Pod instance(const std::string& name, std::vector<std::optional<std::string>> limits,
             std::string role = "instance") {
  Pod p;
  p.Metadata.Namespace = "db";
  p.Metadata.Name = name;
  p.Metadata.Labels["cnpg.io/podRole"] = std::move(role);
  for (auto& l : limits) {
    Container c;
    c.Name = "c";
    if (l) c.Resources.Limits["memory"] = *l;
    p.Spec.Containers.push_back(c);
  }
  return p;
}

TEST(DatabaseMemoryPercent, ComparesUseWithTheSumOfEveryContainersLimit) {
  const double mi = 0x1p20;
  // Pods b to f use more than a does. Against a limit of 1Gi, 900Mi would be about 88 %, so
  // counting one of them by mistake would push the result above 50.
  std::vector<podUsage> use = {{"db", "a", {0, 768 * mi}}, {"db", "b", {0, 900 * mi}},
                               {"db", "c", {0, 900 * mi}}, {"db", "d", {0, 900 * mi}},
                               {"db", "e", {0, 900 * mi}}, {"db", "f", {0, 900 * mi}}};
  std::vector<Pod> cached = {
      instance("a", {"1Gi", "512Mi"}),  // 768 of 1536: 50
      instance("b", {"1Gi", std::nullopt}), instance("c", {"1Gi", "0"}), instance("d", {}),
      instance("e", {"1Gi"}, "pooler"),     instance("f", {"lots"}),
  };
  auto pct = databaseMemoryPercent(use, cached);
  ASSERT_TRUE(pct);
  EXPECT_DOUBLE_EQ(*pct, 50);
  // With a gone, no pod qualifies and the result is empty, not 0 %. A limit without a usage
  // figure, as in the last check, gives no value either.
  cached.erase(cached.begin());
  EXPECT_FALSE(databaseMemoryPercent(use, cached));
  EXPECT_FALSE(databaseMemoryPercent({}, {instance("a", {"1Gi"})}));
}

// The usage part alone: emitUsage needs only its metric builder.
std::unique_ptr<usageCollection> offline() {
  return std::make_unique<usageCollection>("node-1", kRetryWait, log::Logger());
}

// Keeps order and duplicates, since the per-node names occur once for each node.
std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

usageReport fullReport() {
  usageReport r;
  r.Collected = true;
  // n1 has allocatable figures and n2 has zeros, which stand for unknown. That gives n1 five
  // series and n2 two.
  r.Nodes = {{"n1", {1, 4e9}, 4, 8e9, 1e11}, {"n2", {0.5, 1e9}, 0, 0, 0}};
  r.UsedCPU = 1.5;
  r.UsedMem = 5e9;
  r.AllocCPU = 4;
  r.AllocMem = 8e9;
  r.Namespaces = {{"default", {0.2, 1e8}}};
  r.TopPods = {{"default", "web", {0.2, 1e8}}};
  r.DatabaseMemoryPercent = 42;
  r.Storage.Collected = true;
  r.Storage.FailedNodes = 1;
  r.Storage.ForecastReady = 3;
  r.Storage.NodePercent = 91;
  r.Storage.PVCPercent = 60;
  // After key and reason come the capacity, the free bytes, the change per hour and the hours of
  // history.
  r.Storage.AtRisk = {{"node:n1", "pressure", 100, 9, 0, 2}};
  return r;
}

TEST(EmitUsage, EmitsInOrderUnderItsConditions) {
  auto c = offline();
  const base::Time now = base::FromUnixSeconds(1740830400);
  auto all = c->emitUsage(now, fullReport());
  EXPECT_EQ(names(all), (std::vector<std::string>{"k8s_cpu_cores_used",
                                                  "k8s_memory_bytes_used",
                                                  "k8s_storage_nodes_unreachable",
                                                  "k8s_storage_forecast_ready",
                                                  "k8s_storage_exhaustion_within_7d",
                                                  "k8s_storage_risk_capacity_bytes",
                                                  "k8s_storage_risk_available_bytes",
                                                  "k8s_storage_risk_change_bytes_per_hour",
                                                  "k8s_storage_risk_history_hours",
                                                  "k8s_node_max_disk_percent",
                                                  "k8s_pvc_max_disk_percent",
                                                  "k8s_cnpg_max_memory_percent",
                                                  "k8s_cpu_cores_allocatable",
                                                  "k8s_cpu_usage_percent",
                                                  "k8s_memory_bytes_allocatable",
                                                  "k8s_memory_usage_percent",
                                                  "k8s_node_max_memory_percent",
                                                  "k8s_node_cpu_cores",
                                                  "k8s_node_memory_bytes",
                                                  "k8s_node_cpu_percent",
                                                  "k8s_node_memory_percent",
                                                  "k8s_node_storage_capacity_bytes",
                                                  "k8s_node_cpu_cores",
                                                  "k8s_node_memory_bytes",
                                                  "k8s_ns_cpu_cores",
                                                  "k8s_ns_memory_bytes",
                                                  "k8s_pod_cpu_cores",
                                                  "k8s_pod_memory_bytes"}));
  for (const auto& m : all) {
    EXPECT_EQ(m.Timestamp, now);
    EXPECT_EQ(m.Type, metrics::kGauge);
    EXPECT_EQ(m.Labels.at("host"), "node-1");
  }
  // 1.5 of 4 cores.
  EXPECT_DOUBLE_EQ(FindMetric(all, "k8s_cpu_usage_percent")->Value, 37.5);
  // n1 uses 4e9 of 8e9 bytes; n2 has no allocatable memory and takes no part in the maximum.
  EXPECT_DOUBLE_EQ(FindMetric(all, "k8s_node_max_memory_percent")->Value, 50);
  EXPECT_DOUBLE_EQ(FindMetric(all, "k8s_node_cpu_percent", {{"node", "n1"}})->Value, 25);
  EXPECT_EQ(FindMetric(all, "k8s_node_cpu_percent", {{"node", "n2"}}), nullptr);
  const auto* risk = FindMetric(all, "k8s_storage_risk_available_bytes");
  // The key "node:n1" is split into the kind and name labels.
  EXPECT_EQ(risk->Labels,
            (metrics::Labels{
                {"host", "node-1"}, {"reason", "pressure"}, {"kind", "node"}, {"name", "n1"}}));
  EXPECT_EQ(FindMetric(all, "k8s_pod_cpu_cores")->Labels.at("pod"), "web");

  // Storage not collected, no allocatable figures, no optional figures.
  usageReport bare;
  // Storage keeps its default state here, so its series are absent altogether and are not sent as
  // zeros. The zero allocatable figures likewise suppress the percentages.
  bare.Collected = true;
  bare.Nodes = {{"n2", {0.5, 1e9}, 0, 0, 0}};
  bare.UsedCPU = 0.5;
  bare.UsedMem = 1e9;
  EXPECT_EQ(names(c->emitUsage(now, bare)),
            (std::vector<std::string>{"k8s_cpu_cores_used", "k8s_memory_bytes_used",
                                      "k8s_node_cpu_cores", "k8s_node_memory_bytes"}));
  // Not collected: nothing at all.
  usageReport none = fullReport();
  // This flag overrides everything else: the report is otherwise full, storage included.
  none.Collected = false;
  EXPECT_TRUE(c->emitUsage(now, none).empty());
}

TEST(EmitUsage, SendsEveryRiskCountedAndTheFirstTwentyAsSeries) {
  auto c = offline();
  usageReport r;
  r.Collected = true;
  r.Storage.Collected = true;
  // Names run from data-100 to data-124, so the first twenty end at data-119.
  for (int i = 0; i < 25; ++i) {
    r.Storage.AtRisk.push_back(
        {"pvc:db/data-" + std::to_string(100 + i), "filling", 1e11, 1e9, -1e8, 30});
  }
  r.Storage.VolumePods = {{"pvc:db/data-100", "pg-1"}};
  auto ms = c->emitUsage(base::Now(), r);
  // The count covers all 25 risks although just 20 get series, so a cut-off list can be recognised
  // by comparing the two.
  EXPECT_EQ(FindMetric(ms, "k8s_storage_exhaustion_within_7d")->Value, 25);
  for (const char* n :
       {"k8s_storage_risk_capacity_bytes", "k8s_storage_risk_available_bytes",
        "k8s_storage_risk_change_bytes_per_hour", "k8s_storage_risk_history_hours"}) {
    EXPECT_EQ(std::count_if(ms.begin(), ms.end(), [&](auto& m) { return m.Name == n; }), 20) << n;
  }
  // One label more than the four of the node risk above, and the name comes without its "db/"
  // part.
  EXPECT_EQ(
      FindMetric(ms, "k8s_storage_risk_capacity_bytes", {{"name", "data-119"}})->Labels.size(), 5u);
  EXPECT_EQ(FindMetric(ms, "k8s_storage_risk_capacity_bytes", {{"name", "data-120"}}), nullptr);
  EXPECT_EQ(
      FindMetric(ms, "k8s_storage_risk_capacity_bytes", {{"name", "data-100"}})->Labels.at("pod"),
      "pg-1");
}

TEST(EmitUsage, LeavesOutValuesThatAreNotFinite) {
  auto c = offline();
  usageReport r;
  r.Collected = true;
  // Beyond the range of a double, so the sum is infinite.
  r.UsedCPU = 1.7e308 * 2;  // an overflowing sum
  r.UsedMem = 1;
  // Tiny but above zero, so it does not count as missing, and a percentage worked out from it
  // overflows.
  r.AllocCPU = 1e-320;
  r.AllocMem = 1;
  for (const auto& m : c->emitUsage(base::Now(), r)) {
    EXPECT_TRUE(std::isfinite(m.Value)) << m.Name;
  }
  // The value is left out entirely and not replaced by 0, which would read as an idle cluster.
  EXPECT_EQ(FindMetric(c->emitUsage(base::Now(), r), "k8s_cpu_cores_used"), nullptr);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
