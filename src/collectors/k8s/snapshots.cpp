#include "collectors/k8s/snapshots.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/digest.h"

namespace stelvarin::collectors::k8s {

std::vector<std::string> activeTargets(const observationMap& observed) {
  std::vector<std::string> out;
  for (const auto& [key, o] : observed) {
    if (o.surface) out.push_back(targetOf(o));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string reconcileDigest(const observationMap& observed) {
  std::vector<const observation*> sorted;
  sorted.reserve(observed.size());
  for (const auto& [key, o] : observed) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const observation* a, const observation* b) { return a->key < b->key; });
  base::Sha256Stream h;
  std::string line;
  for (const observation* o : sorted) {
    line.clear();
    line.append(o->key).append("=").append(o->healthy ? "true" : "false").append(",");
    line.append(o->reason).append("\n");
    h.Update(line);
  }
  return "sha256:" + base::HexLower(h.Final());
}

namespace {

base::Json stringList(const std::vector<std::string>& items) {
  base::Json out = base::Json::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

base::Json payloadHead(const std::string& cluster) {
  base::Json j = base::Json::object();
  j["cluster"] = cluster;
  return j;
}

}  // namespace

metrics::Snapshot reconcilePayload(const std::string& cluster, const std::string& version,
                                   const cycleSummary& s, const std::vector<std::string>& targets,
                                   const std::string& digest, base::Time now) {
  base::Json j = payloadHead(cluster);
  j["k8s_version"] = version;
  base::Json nodes = base::Json::object();
  nodes["total"] = s.nodesTotal;
  nodes["ready"] = s.nodesReady;
  nodes["pressured"] = s.nodesPressured;
  j["nodes"] = std::move(nodes);
  base::Json pods = base::Json::object();
  pods["running"] = s.podsRunning;
  pods["pending"] = s.podsPending;
  pods["failing"] = s.podsFailing;
  j["pods"] = std::move(pods);
  base::Json workloads = base::Json::object();
  workloads["total"] = s.workloadsTotal;
  workloads["degraded"] = stringList(s.degraded);
  j["workloads"] = std::move(workloads);
  j["unhealthy_targets"] = stringList(targets);
  j["digest"] = digest;
  j["evaluated_at"] = base::FormatRFC3339UTC(now);
  return metrics::Snapshot{"k8s_cluster_health", std::move(j)};
}

metrics::Snapshot componentPayload(const std::string& cluster, const std::string& version,
                                   const std::vector<imageEntry>& images, base::Time now) {
  base::Json j = payloadHead(cluster);
  j["k8s_version"] = version;
  base::Json list = nullptr;
  for (const imageEntry& e : images) {
    base::Json img = base::Json::object();
    img["image"] = e.image;
    img["repository"] = e.repository;
    img["tag"] = e.tag;
    img["digest"] = e.digest;
    img["workloads"] = stringList(e.workloads);
    list.push_back(std::move(img));
  }
  j["images"] = std::move(list);
  j["evaluated_at"] = base::FormatRFC3339UTC(now);
  return metrics::Snapshot{"k8s_component_versions", std::move(j)};
}

metrics::Snapshot inventoryPayload(const std::string& cluster, const objectList<Pod>& pods,
                                   const std::vector<workloadState>& workloads, base::Time now) {
  struct nsEntry {
    int64_t pods = 0;
    std::set<std::string> workloads;
  };
  std::map<std::string, nsEntry, std::less<>> byNs;
  for (const Pod& p : pods) byNs[p.Metadata.Namespace].pods++;
  for (const workloadState& w : workloads) {
    nsEntry& e = byNs[w.namespace_];
    if (e.workloads.size() < kMaxInventoryWorkloads) e.workloads.insert(w.ref());
  }
  base::Json list = base::Json::array();
  for (const auto& [name, e] : byNs) {
    base::Json ns = base::Json::object();
    ns["name"] = name;
    ns["pods"] = e.pods;
    base::Json wl = base::Json::array();
    for (const std::string& w : e.workloads) wl.push_back(w);
    ns["workloads"] = std::move(wl);
    list.push_back(std::move(ns));
  }
  base::Json j = payloadHead(cluster);
  j["namespaces"] = std::move(list);
  j["evaluated_at"] = base::FormatRFC3339UTC(now);
  return metrics::Snapshot{"k8s_inventory", std::move(j)};
}

}  // namespace stelvarin::collectors::k8s
