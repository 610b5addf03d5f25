#pragma once

// Resource usage of the cluster from the resource metrics API (metrics.k8s.io): CPU and memory
// of nodes, namespaces and the busiest pods against what the nodes offer, how close the
// database instance pods come to their memory limits, and the quantities (250m, 1Gi) every
// figure is read from.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/decode.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/storage.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

inline constexpr const char* kNodeMetricsPath = "/apis/metrics.k8s.io/v1beta1/nodes";
inline constexpr const char* kPodMetricsPath = "/apis/metrics.k8s.io/v1beta1/pods";
// Busiest pods reported by CPU and by memory each.
inline constexpr size_t kTopPods = 10;

// Answers of the resource metrics API.
struct metricsNodeItem {
  ObjectMeta Metadata;
  StringMap Usage;  // "cpu", "memory" to quantity text
};
struct metricsNodeList {
  std::vector<metricsNodeItem> Items;
};
struct metricsContainer {
  std::string Name;
  StringMap Usage;
};
struct metricsPodItem {
  ObjectMeta Metadata;
  std::vector<metricsContainer> Containers;
};
struct metricsPodList {
  std::vector<metricsPodItem> Items;
};

const decode::Type& decodeType(const metricsNodeItem*);
const decode::Type& decodeType(const metricsNodeList*);
const decode::Type& decodeType(const metricsContainer*);
const decode::Type& decodeType(const metricsPodItem*);
const decode::Type& decodeType(const metricsPodList*);

// CPU in cores, memory in bytes.
struct resourceUsage {
  double CPUCores = 0;
  double MemBytes = 0;
  bool operator==(const resourceUsage&) const = default;
};

struct nodeUsage {
  std::string Name;
  resourceUsage Usage;  // used now
  double AllocCPUCores = 0;
  double AllocMemBytes = 0;
  double StorageBytes = 0;  // ephemeral-storage capacity
  bool operator==(const nodeUsage&) const = default;
};

struct podUsage {
  std::string Namespace;
  std::string Name;
  resourceUsage Usage;  // summed over the containers
  // namespace "/" name.
  std::string podKey() const { return Namespace + "/" + Name; }
  bool operator==(const podUsage&) const = default;
};

// What resource usage and storage hand to the metrics of one cycle.
struct usageReport {
  storageUsage Storage;
  std::vector<nodeUsage> Nodes;  // sorted by name
  std::map<std::string, resourceUsage> Namespaces;
  std::vector<podUsage> TopPods;
  std::vector<podUsage> Pods;  // every pod measured
  std::optional<double> DatabaseMemoryPercent;
  double UsedCPU = 0, UsedMem = 0;    // over the listed nodes
  double AllocCPU = 0, AllocMem = 0;  // over the listed nodes
  bool Collected = false;             // the node metrics list was read
};

// A Kubernetes resource quantity as a number: decimal with an optional power-of-two ("Ki" ..
// "Ei"), power-of-ten ("n" .. "E") or exponent ("e3", "E-2") suffix. Nothing when the text is
// not a quantity or its value is not finite.
std::optional<double> parseQuantity(std::string_view text);

// The pods to report one by one: all of them when there are at most n, else the n busiest by
// CPU together with the n busiest by memory; sorted by podKey. Equal values are taken in podKey
// order, so the selection is the same every cycle.
std::vector<podUsage> topPods(const std::vector<podUsage>& pods, size_t n);

// The highest memory use of a database instance pod against the sum of its containers' memory
// limits, in percent; nothing when no pod has a limit on every container.
std::optional<double> databaseMemoryPercent(const std::vector<podUsage>& usage,
                                            const objectList<Pod>& pods);

// Resource usage and storage as a part of the collection cycle: it reads the resource metrics
// API and the kubelets, and keeps the storage history and where the next storage collection
// starts from cycle to cycle.
class usageCollection {
 public:
  // retryWait is the wait before a kubelet's summary is asked for a second time.
  usageCollection(std::string hostname, base::Duration retryWait, log::Logger logger);

  // Resource usage from the metrics API; everything but storage and the database figure. Pods
  // in namespaces that skip excludes are left out.
  usageReport collectUsage(const base::Context& ctx, const Client& client,
                           const objectList<Node>& nodes, const namespaceFilter& skip);
  // The kubelets' storage of up to 32 nodes, merged with the last readings of the nodes read
  // within the last 30 minutes, with the forecast of this cycle.
  storageUsage collectStorage(const base::Context& ctx, const Client& client,
                              const objectList<Node>& nodes, base::Time now);
  // The usage and storage gauges of one cycle.
  std::vector<metrics::Metric> emitUsage(base::Time now, const usageReport& report);
  // A copy of the storage history (nothing before the first storage collection).
  std::optional<storageHistoryMap> storageHistory() const;

 private:
  log::Logger logger_;
  metrics::Builder builder_;
  base::Duration retryWait_;
  mutable std::mutex mu_;
  // Free space per filesystem over the last 72 h; made at the first storage collection.
  std::optional<storageHistoryMap> storageHistory_;  // guarded by mu_
  // Where the next cycle's storage collection starts in the name-sorted node list.
  size_t storageCursor_ = 0;  // guarded by mu_
  // The last reading of each node read within the last kStorageGap, by node name, and when it
  // was taken.
  struct nodeReading {
    base::Time at;
    storageUsage storage;
  };
  std::map<std::string, nodeReading> storageReadings_;  // guarded by mu_
};

}  // namespace stelvarin::collectors::k8s
