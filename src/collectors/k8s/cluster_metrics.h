#pragma once

// The cluster metrics of one cycle: what the emitter is handed and the label sets of the
// degraded-workload series.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/k8s/exporters/cnpg.h"
#include "collectors/k8s/exporters/ingress.h"
#include "collectors/k8s/label_text.h"
#include "collectors/k8s/observe.h"
#include "collectors/k8s/usage.h"
#include "metrics/labels.h"

namespace stelvarin::collectors::k8s {

// What one cycle hands to the metric emitter; built fresh each cycle.
struct cycleReport {
  cycleSummary summary;
  usageReport usage;      // nothing collected when the usage step did not run
  cnpgReport cnpg;        // no clusters when the CloudNativePG step did not run
  ingressReport ingress;  // metrics not enabled when the ingress step did not run
};

// At most this many "k8s_workload_degraded" series per cycle.
inline constexpr size_t kMaxDegradedSeries = 20;
// The labels of the degraded-workload series, for the first ids of summary.degraded in byte
// order: "namespace", "workload", "reason", "message", "desired", "available", and "pod",
// "pod_reason", "pod_message" when a failing pod is attached.
std::vector<metrics::Labels> degradedWorkloadSeries(const cycleSummary& summary);

}  // namespace stelvarin::collectors::k8s
