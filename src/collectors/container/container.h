#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "collectors/container/client.h"
#include "collectors/container/runtime.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::container {

// One row of the image snapshot.
struct imageEntry {
  std::string Reference;
  std::string Digest;  // left out of the JSON when empty
  int64_t RunningCount = 0;
  int64_t TotalCount = 0;
  bool operator==(const imageEntry&) const = default;
};

// The images in use, grouped by image id (or reference), running ones first, then by reference
// and digest.
std::vector<imageEntry> buildImageInventory(const std::vector<Container>& containers);
// The snapshot's "images" array.
base::Json encodeImageEntries(const std::vector<imageEntry>& entries);

// The numeric code of a state word (lower-cased first); -1 for a word outside the table.
int stateCode(std::string_view state);

// The cumulative CPU time of each running container at its last sample, by container id. The
// CPU share a collection reports is the change since the container's previous sample: Podman's
// engine API answer carries no earlier sample of its own, and the podman program's percentage is
// the average since the container started. Docker's answer does carry one, which gives a
// container's share before it has a previous sample here.
class cpuSamples {
 public:
  // The share of one CPU between the container's previous sample and this one (cpu_ns of CPU
  // time at at), in percent; none for a first sample, a time that went back or no time
  // elapsed. The sample replaces the previous one in any case.
  std::optional<double> observe(const std::string& id, uint64_t cpu_ns, base::SteadyTime at);
  // Drops the samples of every container not among running.
  void keepOnly(const std::vector<const Container*>& running);
  // The ids sampled, in order.
  std::vector<std::string> ids();

 private:
  struct sample {
    uint64_t cpu = 0;
    base::SteadyTime at{};
  };
  std::mutex mu_;  // the statistics workers of one collection sample at once
  std::map<std::string, sample, std::less<>> samples_;
};

class Collector;
// An option changes the collector under construction.
using Option = std::function<void(Collector&)>;

// Reports the state of every container of the local runtime, resource figures of the running
// ones, and an inventory of the images in use as the "container_images" snapshot (sent when it
// changes, else once an hour).
class Collector final : public metrics::Collector, public metrics::SnapshotProvider {
 public:
  base::Status Close() override;
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  // Switched on and the runtime available.
  bool Enabled() override;
  std::string Name() const override { return "container"; }
  // The staged image snapshot, handed out once.
  std::vector<metrics::Snapshot> Snapshots() override;

  RuntimeMonitor* monitor() { return monitor_.get(); }
  cpuSamples& cpu() { return cpu_; }

 private:
  friend std::shared_ptr<Collector> NewCollector(ContainerConfig cfg, std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithRuntimeOptions(RuntimeOptions opts);
  friend Option WithClient(std::shared_ptr<RuntimeClient> client);
  friend Option WithClock(std::shared_ptr<const base::Clock> clock);
  Collector(ContainerConfig cfg, std::string hostname, base::Time now);

  void stateMetrics(std::vector<metrics::Metric>& out, const std::string& short_id,
                    const metrics::Labels& labels, const Container& c);
  std::vector<metrics::Metric> collectStats(const base::Context& ctx, RuntimeClient& client,
                                            const std::vector<const Container*>& running);
  void statsMetrics(std::vector<metrics::Metric>& out, const ContainerStats& s,
                    const metrics::Labels& labels);
  void stageImages(const std::vector<Container>& containers);
  void gauge(std::vector<metrics::Metric>& out, const std::string& name, double value,
             const metrics::Labels& labels);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  bool enabled_ = false;
  ContainerConfig config_;
  std::unique_ptr<RuntimeMonitor> monitor_;
  RuntimeOptions runtimeOptions_;
  std::shared_ptr<RuntimeClient> givenClient_;
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
  cpuSamples cpu_;

  struct imageInventory {
    std::mutex mu;  // taken before the monitor's lock, never after it
    std::optional<metrics::Snapshot> pending;
    std::optional<base::Sha256Digest> lastDigest;
    base::SteadyTime lastStaged{};
  } images_;
};

// Builds the collector, then runs the runtime detection (which may block: up to 2 s for the
// engine socket and, in "auto" mode, 15 s for the podman program).
std::shared_ptr<Collector> NewCollector(ContainerConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts = {});
// Stores the given logger.
Option WithLogger(log::Logger logger);
// Replaces the sockets, program and clock the runtime detection uses.
Option WithRuntimeOptions(RuntimeOptions opts);
// Uses this client instead of detecting one.
Option WithClient(std::shared_ptr<RuntimeClient> client);
// Replaces the clock of the hourly image snapshot, the CPU samples and the readings' stamps.
Option WithClock(std::shared_ptr<const base::Clock> clock);

}  // namespace stelvarin::collectors::container
