#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "metrics/metric.h"
#include "platform/host.h"

namespace stelvarin::collectors::cpu {

class Collector;
// An option changes the collector under construction.
using Option = std::function<void(Collector&)>;

// Reports the number of usable logical CPUs and the busy share of all CPU time since the
// previous collection.
class Collector final : public metrics::Collector, public metrics::HealthChecker {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return true; }
  std::string Name() const override { return "cpu"; }
  base::Status HealthCheck(const base::Context&) override { return base::Ok(); }

 private:
  friend std::shared_ptr<Collector> NewCollector(std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithHost(std::shared_ptr<platform::Host> host);
  Collector(std::string hostname, base::Time now);

  // (value or none) of the busy share, or an error when no sample could be taken.
  base::Result<std::optional<double>> usagePercent(const base::Context& ctx);
  base::Result<platform::CPUTimesStat> aggregateTimes(const base::Context& ctx);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::mutex mu_;
  std::optional<platform::CPUTimesStat> prev_;
  std::shared_ptr<platform::Host> host_;
};

// Builds the collector for hostname with the default logger and the host statistics of this
// machine, then applies opts in order.
std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts = {});
// Stores the given logger.
Option WithLogger(log::Logger logger);
// Reads CPU times from host instead of this machine.
Option WithHost(std::shared_ptr<platform::Host> host);

// The busy share between two samples, 0 to 100; none when the total did not advance.
// Guest time is part of user time already and is not counted again.
std::optional<double> busyPercent(const platform::CPUTimesStat& prev,
                                  const platform::CPUTimesStat& cur);

}  // namespace stelvarin::collectors::cpu
