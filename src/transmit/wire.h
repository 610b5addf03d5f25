#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "metrics/metric.h"

namespace stelvarin::transmit {

// The most snapshots one report carries.
inline constexpr size_t kMaxSnapshots = 16;

// The members of a report besides its readings and snapshots.
struct PayloadHeader {
  std::string Version;
  std::string Hostname;  // also every reading's "host_id"
  std::string AgentUID;  // left out when empty
  std::string TenantID;
  int64_t LatencyMs = -1;  // "agent_latency"; left out while below 0
  std::string SelfUpdate;  // left out when empty
};

// The operating system and processor architecture this build is for ("linux", "amd64").
const char* BuildOS();
const char* BuildArch();

// One reading as the service receives it: "host_id", "metric_name", "value", "timestamp"
// (RFC 3339, whole seconds, local offset), "labels" (null when none).
base::Json ToPayloadMetric(const metrics::Metric& m, const std::string& hostname);

// The size of base::Dump of the JSON array of ToPayloadMetric(m, hostname) for every reading,
// worked out without building the documents.
int64_t PayloadMetricsDumpSize(const std::vector<metrics::Metric>& readings,
                               const std::string& hostname);

// Appends the report document to out. Readings whose value is not a finite number are left out
// and their names added to skipped (when given). At most kMaxSnapshots snapshots are written;
// cutting the list is the caller's business.
void EncodePayload(const PayloadHeader& header, const std::vector<metrics::Metric>& readings,
                   const std::vector<metrics::Snapshot>& snapshots, std::string& out,
                   std::vector<std::string>* skipped = nullptr);

}  // namespace stelvarin::transmit
