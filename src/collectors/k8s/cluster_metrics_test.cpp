/*
 * Checks which cluster metrics the collector emits for one cycle, in what order and with which
 * values and labels. Most tests take a cycleSummary, filled by hand or produced by observe from
 * made-up objects, wrap it with reportOf and pass it to CollectorTestPeer::emitMetrics. The
 * resulting list is then read through names, for the order, or metric, for a single entry.
 * Freshness flags and the reachable argument are the switches that decide which groups of metrics
 * appear. One test calls cutBytes directly.
 */
#include "collectors/k8s/cluster_metrics.h"

#include <gtest/gtest.h>

#include "collectors/k8s/collector.h"
#include "collectors/k8s/collector_test_peer.h"
#include "collectors/k8s/observe_test_util.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace testobjects;

// core is a flag of its own here and does not follow from the others, so a test that makes a kind
// stale has to clear core as well.
freshness allFresh() {
  freshness f;
  f.pods = f.nodes = f.replicaSets = f.deployments = f.statefulSets = f.daemonSets = f.jobs =
      f.cronJobs = f.pdbs = f.endpoints = f.core = true;
  return f;
}

// Keeps the order and the duplicates, so comparing the result with a list also checks the order of
// emission.
std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// Returns the first match, or null when there is none. An empty ns accepts any metric of that
// name; otherwise a metric without a "namespace" label is passed over. The pointer leads into ms
// and is valid only as long as that vector lives.
const metrics::Metric* metric(const std::vector<metrics::Metric>& ms, const std::string& name,
                              const std::string& ns = "") {
  for (const auto& m : ms) {
    if (m.Name != name) continue;
    if (!ns.empty() && (!m.Labels.contains("namespace") || m.Labels.at("namespace") != ns)) {
      continue;
    }
    return &m;
  }
  return nullptr;
}

// Replaces whatever freshness the summary carried, so the flags from observe have no effect in
// these tests. The usage, CloudNativePG and ingress reports stay at their defaults.
cycleReport reportOf(const cycleSummary& s, freshness f = allFresh()) {
  cycleReport r;
  r.summary = s;
  r.summary.freshness = f;
  return r;
}

TEST(ClusterMetrics, UnreachableGivesOnlyReachability) {
  auto c = inactiveCollector();
  cycleSummary s;
  // A node count and all-fresh flags are supplied on purpose: the unreachable argument alone has
  // to hold the other metrics back.
  s.nodesTotal = 3;
  auto ms = CollectorTestPeer::emitMetrics(*c, nullptr, kNow, false, reportOf(s));
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Name, "k8s_api_reachable");
  EXPECT_EQ(ms[0].Value, 0);
}

TEST(ClusterMetrics, OrderTypesAndNamespaces) {
  healthMemory mem;
  // One object for each case: a failing pod, a running pod without a namespace, a node under
  // memory pressure, a failed Job and a Deployment with 0 of 2 available.
  auto r =
      observe(mem, observeEnv{}, {crashPod("shop", "p", "", ""), runningPod("", "static", "", "")},
              {node("a"), node("b", "True", "MemoryPressure")},
              {failedJob("batch", "j", "", "", "2025-03-01T10:00:00Z")},
              {deployment("shop", "web", 2, 0)}, {}, {}, kNow);
  auto c = inactiveCollector();
  auto ms = CollectorTestPeer::emitMetrics(*c, nullptr, kNow, true, reportOf(r.summary));
  // Each namespace gets its whole block of five, zeros included: batch has only a Job and still
  // reports pods. "_cluster" leads because "_" sorts before lowercase letters in byte order.
  EXPECT_EQ(names(ms),
            (std::vector<std::string>{
                "k8s_api_reachable", "k8s_nodes_total", "k8s_nodes_ready", "k8s_nodes_pressured",
                "k8s_node_cycled_total", "k8s_pods_running", "k8s_pods_pending", "k8s_pods_failing",
                "k8s_restarts_total", "k8s_jobs_failing", "k8s_workloads_total",
                "k8s_workloads_degraded", "k8s_findings_suppressed",
                // _cluster, batch, shop
                "k8s_ns_pods_running", "k8s_ns_pods_pending", "k8s_ns_pods_failing",
                "k8s_ns_jobs_failing", "k8s_ns_workloads_degraded", "k8s_ns_pods_running",
                "k8s_ns_pods_pending", "k8s_ns_pods_failing", "k8s_ns_jobs_failing",
                "k8s_ns_workloads_degraded", "k8s_ns_pods_running", "k8s_ns_pods_pending",
                "k8s_ns_pods_failing", "k8s_ns_jobs_failing", "k8s_ns_workloads_degraded"}));
  for (const auto& m : ms) {
    EXPECT_EQ(m.Type, m.Name == "k8s_node_cycled_total" ? metrics::kCounter : metrics::kGauge)
        << m.Name;
    EXPECT_EQ(m.Labels.at("host"), "node-1");
    EXPECT_EQ(m.Timestamp, kNow);
  }
  EXPECT_EQ(metric(ms, "k8s_nodes_pressured")->Value, 1);
  EXPECT_EQ(metric(ms, "k8s_restarts_total")->Value, 4);
  // The pod without a namespace is counted under "_cluster".
  EXPECT_EQ(metric(ms, "k8s_ns_pods_running", "_cluster")->Value, 1);
  EXPECT_EQ(metric(ms, "k8s_ns_jobs_failing", "batch")->Value, 1);
  EXPECT_EQ(metric(ms, "k8s_ns_workloads_degraded", "shop")->Value, 1);
  // The pod and the Job are shown at once and the Deployment inside its 90 s is not counted;
  // the pressured node inside its grace is.
  EXPECT_EQ(metric(ms, "k8s_findings_suppressed")->Value, 1);
}

TEST(ClusterMetrics, GatesPerFreshness) {
  healthMemory mem;
  auto r = observe(mem, observeEnv{}, {}, {node("a")}, {}, {}, {}, {}, kNow);
  // Gives the summary a namespace with a running pod, so that missing per-namespace metrics below
  // come from the gates and not from a lack of data.
  r.summary.namespaces["shop"] = nsCounts{1, 0, 0, 0, 0};
  auto c = inactiveCollector();
  freshness nodesOnly;
  nodesOnly.nodes = true;
  EXPECT_EQ(names(CollectorTestPeer::emitMetrics(*c, nullptr, kNow, true,
                                                 reportOf(r.summary, nodesOnly))),
            (std::vector<std::string>{"k8s_api_reachable", "k8s_nodes_total", "k8s_nodes_ready",
                                      "k8s_nodes_pressured", "k8s_node_cycled_total"}));
  // Workloads fresh but budgets stale: with availability on, no per-namespace degraded count.
  freshness noBudgets = allFresh();
  noBudgets.pdbs = false;
  noBudgets.core = false;
  auto ms = CollectorTestPeer::emitMetrics(*c, nullptr, kNow, true, reportOf(r.summary, noBudgets));
  // No namespace is passed, so null means that no namespace at all has the metric.
  EXPECT_EQ(metric(ms, "k8s_ns_workloads_degraded"), nullptr);
  EXPECT_EQ(metric(ms, "k8s_workloads_total"), nullptr);
  // Pod counts do not depend on the budgets and have to survive the same stale flag.
  EXPECT_NE(metric(ms, "k8s_ns_pods_running", "shop"), nullptr);
}

TEST(ClusterMetrics, DegradedSeriesAreTheTwentySmallestIds) {
  cycleSummary s;
  // Fills 25 entries from w24 down to w00. The two-digit padding makes byte order equal to numeric
  // order; unpadded, w10 would come before w2.
  for (int i = 24; i >= 0; --i) {
    char id[32];
    std::snprintf(id, sizeof id, "ns/Deployment/w%02d", i);
    s.degraded.emplace_back(id);
    // substr(3) drops "ns/", which leaves a workload such as "Deployment/w07".
    s.degradedWorkloads[id] =
        degradedWorkload{"ns", std::string(id).substr(3), "Degraded", "m", 3, 1, "", "", ""};
  }
  // The ids were added in reverse and the series follow the list's order, so without this sort w24
  // would come first.
  std::sort(s.degraded.begin(), s.degraded.end());
  const std::string longMessage(300, 'x');
  s.degradedWorkloads["ns/Deployment/w00"].message = longMessage;
  s.degradedWorkloads["ns/Deployment/w01"].pod = "w01-abc";
  s.degradedWorkloads["ns/Deployment/w01"].podReason = "CrashLoopBackOff";
  s.degradedWorkloads["ns/Deployment/w01"].podMessage = longMessage;
  auto c = inactiveCollector();
  auto ms = CollectorTestPeer::emitMetrics(*c, nullptr, kNow, true, reportOf(s));
  // The total is not capped: it says 25 while only 20 series follow, w00 to w19.
  EXPECT_EQ(metric(ms, "k8s_workloads_degraded")->Value, 25);
  std::vector<const metrics::Metric*> series;
  for (const auto& m : ms) {
    if (m.Name == "k8s_workload_degraded") series.push_back(&m);
  }
  ASSERT_EQ(series.size(), 20u);
  EXPECT_EQ(series.front()->Labels.at("workload"), "Deployment/w00");
  EXPECT_EQ(series.back()->Labels.at("workload"), "Deployment/w19");
  const metrics::Labels& first = series[0]->Labels;
  // The message of 300 bytes is cut to 200, and below the pod message is cut in the same way.
  EXPECT_EQ(first.at("message"), std::string(200, 'x'));
  EXPECT_EQ(first.at("desired"), "3");
  EXPECT_EQ(first.at("available"), "1");
  EXPECT_FALSE(first.contains("pod"));
  EXPECT_FALSE(first.contains("pod_reason"));
  EXPECT_FALSE(first.contains("pod_message"));
  const metrics::Labels& second = series[1]->Labels;
  EXPECT_EQ(second.at("pod"), "w01-abc");
  EXPECT_EQ(second.at("pod_reason"), "CrashLoopBackOff");
  EXPECT_EQ(second.at("pod_message").size(), 200u);
  EXPECT_EQ(series[0]->Value, 1);
}

TEST(ClusterMetrics, CutBytes) {
  EXPECT_EQ(cutBytes("", 200), "");
  EXPECT_EQ(cutBytes("abc", 2), "ab");
  // A cut through a two-byte character leaves its first byte; the report encoding turns it into
  // U+FFFD.
  std::string text = std::string(199, 'a') + "\xC3\xA9";
  // The text has 199 + 2 = 201 bytes, so the cut drops only the last byte, 0xA9, and keeps 0xC3.
  // The length is exactly 200, not moved back to the character's start at 199.
  std::string cut = cutBytes(text, 200);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(base::Dump(base::Json(cut)), "\"" + std::string(199, 'a') + "\xEF\xBF\xBD\"");
}

// The same healthMemory serves both cycles, so a count remembered for a pod that is gone would
// show: 5 + 2 gives 7, and once pod a is missing the value has to fall to 2.
TEST(ClusterMetrics, RestartsAreTheSumOverTheCurrentPods) {
  healthMemory mem;
  observeEnv env;
  auto c = inactiveCollector();
  auto restarts = [&](const std::vector<Pod>& pods) {
    auto r = observe(mem, env, pods, {}, {}, {}, {}, {}, kNow);
    // The metric list is a temporary that lives to the end of this full expression, so Value has
    // to be read here and the pointer must not be kept.
    return metric(CollectorTestPeer::emitMetrics(*c, nullptr, kNow, true, reportOf(r.summary)),
                  "k8s_restarts_total")
        ->Value;
  };
  Pod a = crashPod("shop", "a", "", "", "CrashLoopBackOff", 5);
  Pod b = crashPod("shop", "b", "", "", "CrashLoopBackOff", 2);
  EXPECT_EQ(restarts({a, b}), 7);
  EXPECT_EQ(restarts({b}), 2);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
