#pragma once

// Small pieces shared by the reports built from exporter reads (CloudNativePG, ingress-nginx):
// label lookups on samples, optional sums, and the JSON conventions of their snapshots.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "collectors/k8s/edge/promtext.h"

namespace stelvarin::collectors::k8s {

// The sample's label value; empty when the label is missing.
inline std::string_view labelOf(const promSample& s, std::string_view name) {
  return s.Labels.get(name).value_or(std::string_view());
}

// Adds v to sum, which starts at 0 the first time.
inline void addTo(std::optional<double>& sum, double v) { sum = sum.value_or(0) + v; }

inline double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// A member only when the value is present.
template <class T>
void putOptional(base::Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// A text member only when the text is not empty.
inline void putString(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// When a report's snapshot was last handed out, so that it goes out at most once per interval.
class snapshotCadence {
 public:
  // True, and now kept as the last time, once every has passed since the last true (the first
  // call is always due).
  bool due(base::Time now, base::Duration every) {
    if (now - last_ < every) return false;
    last_ = now;
    return true;
  }

 private:
  base::Time last_{};
};

// A list that was never filled is null; otherwise the array of each item's JSON.
template <class T, class F>
base::Json listJson(const std::vector<T>& items, F each) {
  if (items.empty()) return nullptr;
  base::Json a = base::Json::array();
  for (const T& item : items) a.push_back(each(item));
  return a;
}

}  // namespace stelvarin::collectors::k8s
