#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "registry/workers.h"

namespace stelvarin::registry {

// Recorded for a collector whose collection from an earlier cycle has not returned yet.
inline constexpr base::ErrorKind kStillRunning{"still running from an earlier cycle; skipped"};

// One collector's outcome in the last cycle.
struct CollectorStatus {
  std::string Name;
  bool OK = false;
  base::Duration Duration{0};
};

// A collector's snapshot and the name of the collector that handed it out.
struct CollectorSnapshot {
  std::string Collector;
  metrics::Snapshot Snapshot;
};

// Limits of the collection cycles. A value of zero or below keeps the default.
struct Options {
  base::Duration collectorTimeout = std::chrono::seconds(10);  // per collection and health check
  base::Duration cycleTimeout = std::chrono::seconds(30);      // per cycle
  int maxConcurrent = 3;                                       // collections at once
  // The clock that times each collection.
  std::shared_ptr<const base::Clock> clock = base::RealClock();
};

// Registry holds the collectors in registration order and runs the collection cycles: every
// enabled collector in a task of its own, at most maxConcurrent at once, each under
// collectorTimeout and the cycle under cycleTimeout. The tasks run on long-lived workers of the
// registry (registry/workers.h); a worker that finishes a collection takes the cycle's next
// waiting collector. A collection that overruns its cycle keeps its worker, which holds only
// shared state, so the registry may be closed or destroyed meanwhile; until it returns the
// collector is skipped and reported as failed, and later cycles run on other workers.
class Registry final : public metrics::Registry {
 public:
  explicit Registry(log::Logger logger = log::Logger(), Options options = {});
  ~Registry() override = default;

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::Status Close() override;
  metrics::CollectResult CollectAll(const base::Context& ctx) override;
  std::shared_ptr<metrics::Collector> GetCollector(const std::string& name) override;
  std::map<std::string, base::Status> HealthCheck(const base::Context& ctx) override;
  std::vector<std::string> ListCollectors() override;
  base::Status Register(std::shared_ptr<metrics::Collector> collector) override;
  std::vector<metrics::Snapshot> Snapshots() override;

  // The snapshots of Snapshots, each with the name of the collector that handed it out.
  std::vector<CollectorSnapshot> CollectorSnapshots();

  // The status of every collector of the last cycle that reached its end; empty before it.
  std::vector<CollectorStatus> LastCycle() const;

 private:
  struct Flight;  // which collections are running now, across cycles
  struct Cycle;   // the state of one cycle
  struct result;  // one collector's outcome inside one cycle
  struct job;     // a claimed collector of one cycle, waiting for a slot or running

  // The task on a worker: runs j, then the cycle's next waiting collector while there is one
  // and the cycle has not ended, timing each on clock.
  static void collectTask(const std::shared_ptr<Cycle>& cycle,
                          const std::shared_ptr<Flight>& flight, job j,
                          const base::Context& cycle_ctx, base::Duration limit,
                          const std::shared_ptr<const base::Clock>& clock);
  // Counts the task's last collector out of the cycle and frees its slot.
  static void countOut(Cycle& cycle);
  static void release(Flight& flight, const std::string& name);
  std::vector<std::shared_ptr<metrics::Collector>> enabledCollectors() const;
  // Claims each collector and queues it for a slot; returns the collectors' names by place.
  std::vector<std::string> claimAll(
      const std::shared_ptr<Cycle>& cycle,
      const std::vector<std::shared_ptr<metrics::Collector>>& enabled);
  // Hands waiting collectors to workers while slots are free.
  void dispatch(const std::shared_ptr<Cycle>& cycle, const base::Context& cycle_ctx);
  // Records the cycle's end for every collector still waiting for a slot and lets go of them.
  void abandonWaiting(Cycle& cycle, const base::Context& cycle_ctx);
  void recordStatuses(const std::vector<std::string>& names, const std::vector<result>& results);
  metrics::CollectResult gather(std::vector<result>& results);
  bool claim(const std::string& name);
  void noteStuck(const std::string& name);
  void clearStuck(const std::string& name);
  base::Status runHealthCheck(const std::shared_ptr<metrics::Collector>& collector,
                              metrics::HealthChecker* checker, const base::Context& ctx);

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<metrics::Collector>> collectors_;
  log::Logger logger_;
  Options options_;
  std::shared_ptr<Flight> flight_;
  WorkerPool workers_;
  mutable std::mutex statusMu_;
  std::vector<CollectorStatus> lastCycle_;
};

}  // namespace stelvarin::registry
