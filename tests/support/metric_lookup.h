#pragma once

// Finding a reading among what a collector gave.

#include <string_view>
#include <vector>

#include "metrics/metric.h"

namespace stelvarin::testing {

// The first metric of that name whose labels include want; nullptr when there is none.
inline const metrics::Metric* FindMetric(const std::vector<metrics::Metric>& ms,
                                         std::string_view name, const metrics::Labels& want = {}) {
  for (const auto& m : ms) {
    if (m.Name != name) continue;
    bool all = true;
    for (const auto& [k, v] : want) {
      auto it = m.Labels.find(k);
      all = all && it != m.Labels.end() && it->second == v;
    }
    if (all) return &m;
  }
  return nullptr;
}

}  // namespace stelvarin::testing
