// The cluster metrics: reachability, node, pod, Job and workload counts, the degraded workloads
// one series each, held-back findings and per-namespace counts.
#include "collectors/k8s/cluster_metrics.h"

#include "collectors/k8s/collector.h"
#include "collectors/k8s/cronjobs.h"

namespace stelvarin::collectors::k8s {

std::string cutBytes(std::string_view text, size_t n) {
  return std::string(text.substr(0, std::min(text.size(), n)));
}

std::vector<metrics::Labels> degradedWorkloadSeries(const cycleSummary& summary) {
  std::vector<metrics::Labels> out;
  for (const std::string& id : summary.degraded) {
    if (out.size() >= kMaxDegradedSeries) break;
    auto it = summary.degradedWorkloads.find(id);
    if (it == summary.degradedWorkloads.end()) continue;
    const degradedWorkload& d = it->second;
    const std::string message = cutBytes(d.message, kMaxLabelBytes);
    const std::string desired = std::to_string(d.desired);
    const std::string available = std::to_string(d.available);
    metrics::Labels l{{"namespace", d.namespace_}, {"workload", d.workload},
                      {"reason", d.reason},        {"message", message},
                      {"desired", desired},        {"available", available}};
    if (!d.pod.empty()) {
      l["pod"] = d.pod;
      l["pod_reason"] = d.podReason;
      l["pod_message"] = cutBytes(d.podMessage, kMaxLabelBytes);
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<metrics::Metric> Collector::emitMetrics(const cronJobReport* cron, base::Time now,
                                                    bool up, const cycleReport& report) {
  std::vector<metrics::Metric> out;
  builder_.WithTimestamp(now);
  auto add = [&out](base::Result<metrics::Metric> m) {
    if (m) out.push_back(std::move(*m));
  };
  auto gauge = [&](const char* name, int64_t v) {
    add(builder_.Gauge(name, static_cast<double>(v)));
  };

  // 1. Reachability; nothing else while the API server cannot be trusted.
  gauge("k8s_api_reachable", up ? 1 : 0);
  if (!up) return out;

  const cycleSummary& s = report.summary;
  const freshness& f = s.freshness;
  // 2. Nodes.
  if (f.nodes) {
    gauge("k8s_nodes_total", s.nodesTotal);
    gauge("k8s_nodes_ready", s.nodesReady);
    gauge("k8s_nodes_pressured", s.nodesPressured);
    add(builder_.Counter("k8s_node_cycled_total", static_cast<double>(nodeCycles_.load())));
  }
  // 3. Pods.
  if (f.podView()) {
    gauge("k8s_pods_running", s.podsRunning);
    gauge("k8s_pods_pending", s.podsPending);
    gauge("k8s_pods_failing", s.podsFailing);
    gauge("k8s_restarts_total", s.restarts);
  }
  // 4. Jobs.
  if (f.jobs) gauge("k8s_jobs_failing", s.jobsFailing);
  // 5. Workloads.
  if (f.core) {
    gauge("k8s_workloads_total", s.workloadsTotal);
    gauge("k8s_workloads_degraded", static_cast<int64_t>(s.degraded.size()));
    for (metrics::Labels& l : degradedWorkloadSeries(s)) {
      add(builder_.GaugeWithLabels("k8s_workload_degraded", 1, std::move(l)));
    }
    gauge("k8s_findings_suppressed", s.suppressed);
  }
  // 6. Per namespace.
  const bool nsWorkloads = f.workloads() && (f.pdbs || !caps_.availability);
  for (const auto& [ns, c] : s.namespaces) {
    auto nsGauge = [&](const char* name, int64_t v) {
      add(builder_.GaugeWithLabels(name, static_cast<double>(v), {{"namespace", ns}}));
    };
    if (f.podView()) {
      nsGauge("k8s_ns_pods_running", c.podsRunning);
      nsGauge("k8s_ns_pods_pending", c.podsPending);
      nsGauge("k8s_ns_pods_failing", c.podsFailing);
    }
    if (f.jobs) nsGauge("k8s_ns_jobs_failing", c.jobsFailing);
    if (nsWorkloads) nsGauge("k8s_ns_workloads_degraded", c.workloadsDegraded);
  }
  // 7. Resource usage and storage.
  for (auto& m : usage_->emitUsage(now, report.usage)) out.push_back(std::move(m));
  // 8. CronJobs.
  if (cron) appendCronJobGauges(builder_, *cron, now, out);
  // 9. CloudNativePG.
  for (auto& m : cnpg_->emitCNPG(report.cnpg, now)) out.push_back(std::move(m));
  // 10. ingress-nginx.
  for (auto& m : ingress_->emitIngress(report.ingress, now)) out.push_back(std::move(m));
  return out;
}

}  // namespace stelvarin::collectors::k8s
