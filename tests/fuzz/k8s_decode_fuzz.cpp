// Any bytes as an answer of the Kubernetes API server: decoded as a list of every cached kind
// (dropping the items that do not decode), as a single object, as a watch event and as an error
// answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/objects.h"

namespace k8s = stelvarin::collectors::k8s;

namespace {

template <class T>
void decodeAs(std::string_view text) {
  k8s::genericList<T> list;
  k8s::decode::Skipped skipped;
  if (k8s::decode::Decode(text, list, &skipped)) {
    // Items that did not decode are dropped, and the first one's reason is kept.
    if (skipped.count > 0 && skipped.first.empty()) __builtin_trap();
    (void)k8s::decode::Footprint(list);
  }
  T one;
  if (k8s::decode::Decode(text, one)) {
    (void)one.key();
    (void)k8s::decode::Footprint(one);
    if (one.Metadata.Labels.size() > k8s::kMaxKeptLabels) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  decodeAs<k8s::Pod>(text);
  decodeAs<k8s::Node>(text);
  decodeAs<k8s::ReplicaSet>(text);
  decodeAs<k8s::Deployment>(text);
  decodeAs<k8s::StatefulSet>(text);
  decodeAs<k8s::DaemonSet>(text);
  decodeAs<k8s::Job>(text);
  decodeAs<k8s::CronJob>(text);
  decodeAs<k8s::PodDisruptionBudget>(text);
  decodeAs<k8s::EndpointSlice>(text);
  decodeAs<k8s::CNPGCluster>(text);
  decodeAs<k8s::CNPGPooler>(text);
  decodeAs<k8s::Ingress>(text);
  k8s::WatchEvent ev;
  if (k8s::decode::Decode(text, ev)) {
    k8s::ResourceVersionProbe probe;
    (void)k8s::decode::Decode(ev.Object, probe);
  }
  k8s::VersionInfo version;
  (void)k8s::decode::Decode(text, version);
  (void)k8s::apiError("/api/v1/pods", 500, text);
  return 0;
}
