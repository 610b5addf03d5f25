// The label sets of the degraded-workload series.
#include "collectors/k8s/cluster_metrics.h"

namespace stelvarin::collectors::k8s {

// Sorts nothing itself: the ids that get a series are the first ones in summary.degraded, so that
// list has to arrive in order.
std::vector<metrics::Labels> degradedWorkloadSeries(const cycleSummary& summary) {
  std::vector<metrics::Labels> out;
  for (const std::string& id : summary.degraded) {
    // Counts the label sets made, not the ids seen, so an id without an entry in degradedWorkloads
    // takes up no place.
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
    // The three pod labels come together or not at all, never as empty strings.
    if (!d.pod.empty()) {
      l["pod"] = d.pod;
      l["pod_reason"] = d.podReason;
      l["pod_message"] = cutBytes(d.podMessage, kMaxLabelBytes);
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace stelvarin::collectors::k8s
