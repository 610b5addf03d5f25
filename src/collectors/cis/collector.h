#pragma once

// The benchmark collector "cis". It holds the benchmark profile of the service's remote settings
// and is where the catalog's checks are evaluated on platforms that support that. Here it is
// inert: it reports itself as not enabled, so the registry never collects from it, and it
// produces no metric and no snapshot; it stores each profile and logs its arrival, its changes
// of revision and its removal.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/cis/catalog.h"
#include "log/logger.h"
#include "metrics/interfaces.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::cis {

// The benchmark profile of the remote settings and its replacement for a check's expected value.
using Override = metrics::BenchmarkOverride;
using Profile = metrics::BenchmarkProfile;

// Observes a probe on the host and returns the observation.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual base::Result<std::string> Observe(const base::Context& ctx, const Probe& probe) = 0;
};

// The prober factory of this platform: a stateless prober that observes nothing.
std::shared_ptr<Evaluator> newHostProber();

class Collector;
using Option = std::function<void(Collector&)>;

class Collector final : public metrics::Collector,
                        public metrics::SnapshotProvider,
                        public metrics::ProfileTaker {
 public:
  std::string Name() const override { return "cis"; }
  bool Enabled() override { return false; }
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  std::vector<metrics::Snapshot> Snapshots() override;
  base::Status Close() override { return base::Ok(); }

  // Makes profile (null: none) the profile in force.
  void SetProfile(std::shared_ptr<const Profile> profile) override;

 private:
  friend std::shared_ptr<Collector> NewCollector(std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(std::optional<log::Logger> logger);
  friend struct CollectorTestPeer;
  explicit Collector(std::string hostname);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  base::Duration interval_ = std::chrono::hours(1);
  std::function<std::shared_ptr<Evaluator>()> newProber_ = newHostProber;

  std::mutex mu_;  // guards the five fields below
  std::shared_ptr<const Profile> profile_;
  base::Time lastCollected_{};
  std::vector<metrics::Metric> lastMetrics_;
  std::optional<metrics::Snapshot> pending_;
  int64_t lastRevision_ = 0;

  std::once_flag unsupportedOnce_;
};

std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts = {});
// Sets the collector's logger; nullopt keeps the default (standard error, info and above).
Option WithLogger(std::optional<log::Logger> logger);

}  // namespace stelvarin::collectors::cis
