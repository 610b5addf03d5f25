#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "metrics/state_table.h"

namespace stelvarin::metrics {

// The key of a reading: its name alone without labels, else name{k1=v1,k2=v2} with the "k=v"
// texts sorted as byte strings. Keys and values are written as they are.
std::string createMetricKey(const Metric& m);

// DeltaTracker leaves out readings that have not changed enough since they were last sent. It
// remembers the value and type last sent per key, bounds its memory by evicting the least
// recently seen keys, and forgets keys on request so that undelivered readings count as new.
// Thread-safe: every call takes one lock; FilterMetrics takes it once per reading and reads the
// clock once, so the readings of one call are decided at one time.
class DeltaTracker {
 public:
  // threshold in percent (<= 0: 1.0), maxAge (<= 0: 5 min), maxEntries (<= 0: 10000). The
  // logger's lines carry "component" = "delta_tracker". Ages are measured on clock's steady
  // time, the real clock's when none.
  DeltaTracker(double threshold, base::Duration maxAge, int maxEntries,
               const log::Logger& logger = log::Logger(),
               std::shared_ptr<const base::Clock> clock = nullptr);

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
  bool shouldSendLocked(const Metric& m, std::string_view key, uint64_t hash, base::SteadyTime now);
  void updateMetricState(StateTable::Entry& e, const Metric& m, base::SteadyTime now);
  void updateMetricStateNoSend(StateTable::Entry& e, base::SteadyTime now);
  void evictLRU();

  StateTable previous_;
  std::mutex mu_;
  double threshold_;
  base::Duration maxAge_;
  size_t maxEntries_;
  log::Logger logger_;
  std::shared_ptr<const base::Clock> clock_;
  uint64_t seq_ = 0;    // counts decisions, ordering those made at one time
  std::string keyBuf_;  // reused for every key built under mu_
};

// NewDeltaTracker builds a tracker; see the constructor for the defaults.
std::unique_ptr<DeltaTracker> NewDeltaTracker(double threshold, base::Duration maxAge,
                                              int maxEntries,
                                              const log::Logger& logger = log::Logger(),
                                              std::shared_ptr<const base::Clock> clock = nullptr);

}  // namespace stelvarin::metrics
