// Any bytes as the outside input of resource usage and storage: a quantity text, a kubelet
// stats summary and metrics.k8s.io node and pod lists; every figure derived from them must be
// finite or absent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/k8s/storage.h"
#include "collectors/k8s/usage.h"

namespace k8s = stelvarin::collectors::k8s;

namespace {

void mustBeFinite(const std::optional<double>& v) {
  if (v && !std::isfinite(*v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= 512) mustBeFinite(k8s::parseQuantity(text));

  k8s::nodeSummary summary;
  if (k8s::decode::Decode(text, summary)) {
    k8s::storageUsage u = k8s::summarizeStorage(summary.Node.FS, summary.Pods);
    mustBeFinite(u.NodePercent);
    mustBeFinite(u.PVCPercent);
    std::map<std::string, k8s::filesystemStats> fs = {{"node:n", summary.Node.FS}};
    for (const auto& p : summary.Pods) {
      for (const auto& v : p.Volumes) {
        if (v.PVCRef) fs["pvc:" + v.PVCRef->Namespace + "/" + v.PVCRef->Name] = v.stats();
      }
    }
    k8s::storageHistoryMap history;
    auto r = k8s::updateStorageForecast(history, fs, stelvarin::base::FromUnixSeconds(1740830400));
    for (const auto& risk : r.AtRisk) {
      if (!std::isfinite(risk.Capacity) || !std::isfinite(risk.Available)) std::abort();
    }
  }

  k8s::metricsNodeList nodes;
  if (k8s::decode::Decode(text, nodes)) {
    for (const auto& n : nodes.Items) {
      for (const auto& [k, v] : n.Usage) mustBeFinite(k8s::parseQuantity(v));
    }
  }
  k8s::metricsPodList pods;
  if (k8s::decode::Decode(text, pods)) {
    for (const auto& p : pods.Items) {
      for (const auto& c : p.Containers) {
        for (const auto& [k, v] : c.Usage) mustBeFinite(k8s::parseQuantity(v));
      }
    }
  }
  return 0;
}
