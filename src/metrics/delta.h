#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::metrics {

// What the change filter remembers about one metric key.
struct MetricState {
  double Value = 0;               // the value last sent
  base::SteadyTime Timestamp;     // when the key was last seen (every decision, send or skip)
  base::SteadyTime LastSent;      // when the key was last sent
  base::SteadyTime LastAccessed;  // set with Timestamp; orders eviction
  MetricType Type;                // the type last sent
};

// The key of a reading: its name alone without labels, else name{k1=v1,k2=v2} with the "k=v"
// texts sorted as byte strings. Keys and values are written as they are.
std::string createMetricKey(const Metric& m);

// DeltaTracker leaves out readings that have not changed enough since they were last sent. It
// remembers the value and type last sent per key, bounds its memory by evicting the least
// recently seen keys, and forgets keys on request so that undelivered readings count as new.
// Thread-safe: every call takes one lock; FilterMetrics takes it once per reading.
class DeltaTracker {
 public:
  using Clock = std::function<base::SteadyTime()>;

  // threshold in percent (<= 0: 1.0), maxAge (<= 0: 5 min), maxEntries (<= 0: 10000). The
  // logger's lines carry "component" = "delta_tracker". now defaults to the steady clock.
  DeltaTracker(double threshold, base::Duration maxAge, int maxEntries,
               log::Logger logger = log::Logger(), Clock now = {});

  DeltaTracker(const DeltaTracker&) = delete;
  DeltaTracker& operator=(const DeltaTracker&) = delete;

  // Whether to send the reading now; records the decision.
  bool ShouldSend(const Metric& m);
  // The readings that ShouldSend accepts, in their order.
  std::vector<Metric> FilterMetrics(std::vector<Metric> metrics);
  // Deletes the state of each reading's key, so the next reading of it is new.
  void Forget(const std::vector<Metric>& metrics);
  // Removes the keys not seen for longer than maxAge (<= 0: 24 h); returns how many went.
  int Cleanup(base::Duration maxAge);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using StateMap = std::unordered_map<std::string, MetricState, KeyHash, std::equal_to<>>;

  bool shouldSendLocked(const Metric& m);
  void updateMetricState(StateMap::iterator it, const Metric& m, base::SteadyTime now);
  void updateMetricStateNoSend(MetricState& s, base::SteadyTime now);
  void evictLRU();

  StateMap previous_;
  std::mutex mu_;
  double threshold_;
  base::Duration maxAge_;
  size_t maxEntries_;
  log::Logger logger_;
  Clock now_;
  std::string keyBuf_;  // reused for every key built under mu_
};

// NewDeltaTracker builds a tracker; see the constructor for the defaults.
std::unique_ptr<DeltaTracker> NewDeltaTracker(double threshold, base::Duration maxAge,
                                              int maxEntries, log::Logger logger = log::Logger(),
                                              DeltaTracker::Clock now = {});

}  // namespace stelvarin::metrics
