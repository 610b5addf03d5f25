// Any bytes as an ingress-nginx controller's exporter answer: the first byte sets the size of the
// pieces the body arrives in (1 to 256 bytes), the rest is the body. Its samples are applied to a
// controller's state and counters as a collection does: counters and orphans are made only for
// the samples that name them, and a counter whose value is no finite number spoils its Ingress.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "collectors/k8s/exporters/ingress.h"
#include "collectors/k8s/exporters/promtext.h"
#include "fuzz_support.h"
#include "piece_source.h"

namespace k8s = stelvarin::collectors::k8s;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  stelvarin::fuzz::PieceSource src(stelvarin::fuzz::Text(data + 1, size - 1), 1 + data[0]);
  auto samples = k8s::parsePromText(src, k8s::ingressWanted());
  if (!samples) return 0;
  const auto now = stelvarin::base::FromUnixSeconds(1797000000);
  k8s::ingressControllerState state;
  std::map<std::string, k8s::ingressCounters> counters;
  std::map<std::string, std::string> orphans;
  std::set<std::string> spoiled;
  size_t applied = 0;
  for (const k8s::promSample& s : *samples) {
    const bool took = k8s::applySample(s, now, state, counters, orphans, spoiled);
    if (took) ++applied;
    if (took && !std::isfinite(s.Value)) std::abort();
  }
  if (counters.size() > applied || orphans.size() > applied ||
      spoiled.size() > samples->size() - applied) {
    std::abort();
  }
  for (const auto& [key, c] : counters) {
    if (c.when != now || key.find('|') == std::string::npos) std::abort();
  }
  (void)stelvarin::base::Dump(k8s::ingressControllerJson(state));
  return 0;
}
