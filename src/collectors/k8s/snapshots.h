#pragma once

// The periodic pictures of the cluster: its health counts with the targets shown now and a
// digest of every last observation, the container images in use, and the namespaces with their
// pods and workloads.

#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/health.h"
#include "collectors/k8s/images.h"
#include "collectors/k8s/observe.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

using observationMap = std::unordered_map<std::string, observation>;

// The targets of the shown observations, each once, sorted in byte order.
std::vector<std::string> activeTargets(const observationMap& observed);

// "sha256:" and the hex SHA-256 of one line "key=healthy,reason\n" per observation in key
// order; every observation counts, shown or not.
std::string reconcileDigest(const observationMap& observed);

// At most this many workloads are listed per namespace of the inventory.
inline constexpr size_t kMaxInventoryWorkloads = 200;

// "k8s_cluster_health".
metrics::Snapshot reconcilePayload(const std::string& cluster, const std::string& version,
                                   const cycleSummary& summary,
                                   const std::vector<std::string>& targets,
                                   const std::string& digest, base::Time now);
// "k8s_component_versions"; "images" is null when no image was listed.
metrics::Snapshot componentPayload(const std::string& cluster, const std::string& version,
                                   const std::vector<imageEntry>& images, base::Time now);
// "k8s_inventory": every pod counts, excluded namespaces and every phase included.
metrics::Snapshot inventoryPayload(const std::string& cluster, const objectList<Pod>& pods,
                                   const std::vector<workloadState>& workloads, base::Time now);

}  // namespace stelvarin::collectors::k8s
