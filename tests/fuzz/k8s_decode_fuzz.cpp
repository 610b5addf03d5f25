// Any bytes as an answer of the Kubernetes API server. The first byte picks what the rest is
// decoded as: its low four bits one of the cached kinds (as a list of them when bit 4 is set,
// dropping the items that do not decode, else as a single object), a watch event, the version
// answer or an error answer. Decoding the text once per run instead of once for every kind
// keeps each run short.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/objects.h"

namespace k8s = stelvarin::collectors::k8s;

namespace {

template <class T>
void decodeAs(std::string_view text, bool asList) {
  if (asList) {
    k8s::genericList<T> list;
    k8s::decode::Skipped skipped;
    if (k8s::decode::Decode(text, list, &skipped)) {
      // Items that did not decode are dropped, and the first one's reason is kept.
      if (skipped.count > 0 && skipped.first.empty()) __builtin_trap();
      (void)k8s::decode::Footprint(list);
    }
    return;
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
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool asList = (pick & 0x10) != 0;
  switch (pick & 0x0f) {
    case 0:
      decodeAs<k8s::Pod>(text, asList);
      break;
    case 1:
      decodeAs<k8s::Node>(text, asList);
      break;
    case 2:
      decodeAs<k8s::ReplicaSet>(text, asList);
      break;
    case 3:
      decodeAs<k8s::Deployment>(text, asList);
      break;
    case 4:
      decodeAs<k8s::StatefulSet>(text, asList);
      break;
    case 5:
      decodeAs<k8s::DaemonSet>(text, asList);
      break;
    case 6:
      decodeAs<k8s::Job>(text, asList);
      break;
    case 7:
      decodeAs<k8s::CronJob>(text, asList);
      break;
    case 8:
      decodeAs<k8s::PodDisruptionBudget>(text, asList);
      break;
    case 9:
      decodeAs<k8s::EndpointSlice>(text, asList);
      break;
    case 10:
      decodeAs<k8s::CNPGCluster>(text, asList);
      break;
    case 11:
      decodeAs<k8s::CNPGPooler>(text, asList);
      break;
    case 12:
      decodeAs<k8s::Ingress>(text, asList);
      break;
    case 13: {
      k8s::WatchEvent ev;
      if (k8s::decode::Decode(text, ev)) {
        k8s::ResourceVersionProbe probe;
        (void)k8s::decode::Decode(ev.Object, probe);
      }
      break;
    }
    case 14: {
      k8s::VersionInfo version;
      (void)k8s::decode::Decode(text, version);
      break;
    }
    default:
      (void)k8s::apiError("/api/v1/pods", 500, text);
      break;
  }
  return 0;
}
