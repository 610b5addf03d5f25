#pragma once

// Small pieces shared by the reports built from exporter reads (CloudNativePG, ingress-nginx):
// label lookups on samples, optional sums, the JSON conventions of their snapshots and how often
// a snapshot goes out.

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "collectors/k8s/exporters/promtext.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

// The sample's label value; empty when the label is missing.
inline std::string_view labelOf(const promSample& s, std::string_view name) {
  return s.Labels.get(name).value_or(std::string_view());
}

// Whether a sample's value may enter a figure. One that is not a finite number counts as absent:
// it would win or lose every comparison of a maximum and spoil every sum and mean it entered.
inline bool usable(const promSample& s) { return std::isfinite(s.Value); }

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

// When a snapshot was last handed out, so that it goes out at most once per interval. The
// interval is measured on the steady clock: setting the system time neither holds a snapshot
// back nor sends one early.
class snapshotCadence {
 public:
  // Whether a snapshot is due at `at`: the first always is, a later one once every has passed
  // since the last one was due. A due answer starts the next interval.
  bool take(base::SteadyTime at, base::Duration every) {
    std::lock_guard lock(mu_);
    if (last_ && at - *last_ < every) return false;
    last_ = at;
    return true;
  }

 private:
  std::mutex mu_;
  std::optional<base::SteadyTime> last_;  // guarded by mu_
};

// A list that was never filled is null; otherwise the array of each item's JSON.
template <class T, class F>
base::Json listJson(const std::vector<T>& items, F each) {
  if (items.empty()) return nullptr;
  base::Json a = base::Json::array();
  for (const T& item : items) a.push_back(each(item));
  return a;
}

// What a collection built from exporter reads keeps from cycle to cycle: the counters of its last
// reads by key, under its lock, and the cadence of its snapshot; with the cluster name, logger and
// metric builder of its reports.
template <class Counters>
class exporterCollection {
 public:
  std::unordered_map<std::string, Counters> counterTable() const {
    std::lock_guard lock(mu_);
    return counters_;
  }

 protected:
  exporterCollection(std::string clusterName, std::string hostname, log::Logger logger)
      : clusterName_(std::move(clusterName)),
        logger_(std::move(logger)),
        builder_(std::move(hostname), base::Now()) {}

  std::string clusterName_;
  log::Logger logger_;
  metrics::Builder builder_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Counters> counters_;  // guarded by mu_
  snapshotCadence snapshots_;
};

}  // namespace stelvarin::collectors::k8s
