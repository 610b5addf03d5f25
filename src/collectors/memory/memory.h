#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "metrics/metric.h"
#include "platform/host.h"

namespace stelvarin::collectors::memory {

class Collector;
// An option changes the collector under construction.
using Option = std::function<void(Collector&)>;

// Reports physical memory and swap figures. Either half is reported on its own when the other
// cannot be read. Percentages come from the host statistics, which give 0 for a total of 0 (a
// host without swap reports swap_usage_percent 0, never NaN).
class Collector final : public metrics::Collector, public metrics::HealthChecker {
 public:
  base::Status Close() override;
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return enabled_; }
  std::string Name() const override { return "memory"; }
  base::Status HealthCheck(const base::Context& ctx) override;

 private:
  friend std::shared_ptr<Collector> NewCollector(std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithHost(std::shared_ptr<platform::Host> host);
  explicit Collector(std::string hostname);

  void collectMemoryStats(const base::Context& ctx, std::vector<metrics::Metric>& out);
  metrics::Metric gauge(const char* name, double value) const;

  std::string hostname_;
  log::Logger logger_;
  bool enabled_ = true;
  std::shared_ptr<platform::Host> host_;
};

// Builds the collector for hostname with the default logger and the host statistics of this
// machine, then applies opts in order.
std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts = {});
// Stores the given logger.
Option WithLogger(log::Logger logger);
// Reads memory figures from host instead of this machine.
Option WithHost(std::shared_ptr<platform::Host> host);

}  // namespace stelvarin::collectors::memory
