// Any bytes as an exporter's answer: the first byte sets the size of the pieces the body arrives
// in (1 to 256 bytes), the rest is the body. The samples kept must stay within the reader's
// bounds; they are applied to an instance and a pooler entry and encoded as the report does.
// The body is also read as one line and as a label block on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "collectors/k8s/exporters/cnpg.h"
#include "collectors/k8s/exporters/promtext.h"
#include "fuzz_support.h"
#include "piece_source.h"

namespace k8s = stelvarin::collectors::k8s;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0];
  std::string_view body = stelvarin::fuzz::Text(data + 1, size - 1);

  static const k8s::wantedSet want = [] {
    k8s::wantedSet w = k8s::cnpgInstanceWanted();
    for (const auto& [name, on] : k8s::cnpgPoolerWanted()) w.emplace(name, on);
    w.emplace("m", true);
    w.emplace("off", false);
    return w;
  }();
  stelvarin::fuzz::PieceSource src(body, piece);
  auto samples = k8s::parsePromText(src, want);
  if (samples) {
    // What a read keeps stays within its bounds.
    size_t label_bytes = 0;
    for (const k8s::promSample& s : *samples) {
      if (s.Labels.size() > k8s::kPromMaxLabels) std::abort();
      label_bytes += s.Labels.textBytes();
    }
    if (samples->size() > k8s::kPromMaxSamples || label_bytes > k8s::kPromMaxLabelBytes) {
      std::abort();
    }
    k8s::cnpgInstanceState inst;
    k8s::applyInstanceSamples(inst, *samples);
    k8s::cnpgPoolerState pooler;
    k8s::applyPoolerSamples(pooler, {*samples});
    (void)k8s::exporterUpdateTime(*samples);
    k8s::cnpgClusterState c;
    c.Instances.push_back(inst);
    c.Poolers.push_back(pooler);
    (void)stelvarin::base::Dump(k8s::cnpgClusterJson(c));
  }
  auto parts = k8s::splitPromLine(body);
  if (parts.ok) (void)k8s::parsePromLabels(parts.labels);
  (void)k8s::parsePromLabels(body);
  (void)k8s::parsePromValue(body.substr(0, 64));
  return 0;
}
