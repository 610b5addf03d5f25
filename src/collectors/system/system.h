#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/interfaces.h"
#include "metrics/metric.h"
#include "platform/host.h"

namespace stelvarin::collectors::system {

// The collector's part of the configuration (Enabled, CollectUptime). The agent builds the
// collector with both on.
using config::SystemConfig;

// One installed package with published vulnerabilities.
struct VulnerablePackage {
  std::string Name;
  std::string Version;
  std::string Issue;
  std::vector<std::string> CVEs;
  std::string URL;
  bool operator==(const VulnerablePackage&) const = default;
};

// The OS update record the agent's update task leaves in the shared cache under
// UpdatesCacheKey(host name) for 6 hours; Collect turns it into readings.
struct UpdateCounts {
  int Available = 0;
  int Security = 0;
  bool SecurityUnknown = false;
  base::Time CheckedAt;
  std::vector<VulnerablePackage> Vulnerable;
};

// "system:updates:" + hostname.
std::string UpdatesCacheKey(const std::string& hostname);
// "system:info:" + hostname.
std::string InfoCacheKey(const std::string& hostname);

inline constexpr const char* kKernelPattern = "/boot/kernel/kernel";

class Collector;
// An option changes the collector under construction.
using Option = std::function<void(Collector&)>;

// Reports uptime, load, OS update figures from the shared cache, whether a reboot is needed,
// logged-in users, the process count and one system_info reading describing the OS.
class Collector final : public metrics::Collector,
                        public metrics::HealthChecker,
                        public metrics::UpdateSource {
 public:
  base::Status Close() override;
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return config_.Enabled; }
  std::string Name() const override { return "system"; }
  base::Status HealthCheck(const base::Context& ctx) override;

  // The package operations the agent's update task calls (at most every few hours; each runs
  // the package tool under a 30 s deadline and never during a collection).
  // Number of installed packages with a newer version in the repository.
  base::Result<int> GetAvailableUpdates(const base::Context& ctx) override;
  // Runs the vulnerability audit, records its findings and returns their number. On an error
  // the recorded findings stay as they were.
  base::Result<int> GetSecurityUpdates(const base::Context& ctx) override;
  // A copy of the findings of the last successful audit.
  std::vector<VulnerablePackage> VulnerablePackages();
  // Leaves the check's UpdateCounts, with the findings of the last successful audit when the
  // security count is known, in the shared cache under UpdatesCacheKey for ttl.
  void RecordUpdateCheck(int available, std::optional<int> security, base::Time checked_at,
                         base::Duration ttl) override;

 private:
  friend std::shared_ptr<Collector> NewCollector(SystemConfig cfg, std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithHost(std::shared_ptr<platform::Host> host);
  friend Option WithKernelPattern(std::string pattern);
  Collector(SystemConfig cfg, std::string hostname, base::Time now);

  void addGauge(std::vector<metrics::Metric>& out, const std::string& name, double value);
  void collectUptime(const base::Context& ctx, std::vector<metrics::Metric>& out);
  void collectLoadAverage(const base::Context& ctx, std::vector<metrics::Metric>& out);
  base::Result<UpdateCounts> collectUpdateInfoFromCache(std::vector<metrics::Metric>& out);
  void collectUpdateStatus(const base::Context& ctx, std::vector<metrics::Metric>& out);
  void collectUserCount(const base::Context& ctx, std::vector<metrics::Metric>& out);
  base::Result<size_t> getUnixUserCount(const base::Context& ctx);
  void collectProcessCount(const base::Context& ctx, std::vector<metrics::Metric>& out);
  base::Status collectSystemInfo(const base::Context& ctx, std::vector<metrics::Metric>& out);
  base::Result<bool> rebootRequired(const base::Context& ctx);

  void setVulnerable(std::vector<VulnerablePackage> list);
  base::Result<std::vector<VulnerablePackage>> auditPackages(const base::Context& ctx);

  SystemConfig config_;
  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::mutex mu_;
  std::vector<VulnerablePackage> vulnerable_;
  std::shared_ptr<platform::Host> host_;
  std::string kernel_pattern_ = kKernelPattern;
};

// Builds the collector with the default logger and this machine's host statistics, then applies
// opts in order.
std::shared_ptr<Collector> NewCollector(SystemConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts = {});
// Stores the given logger.
Option WithLogger(log::Logger logger);
// Reads the host from host instead of this machine.
Option WithHost(std::shared_ptr<platform::Host> host);
// Judges a reboot by the files matching pattern instead of the installed kernel.
Option WithKernelPattern(std::string pattern);

// The error value of a reboot check that the host cannot answer.
inline constexpr base::ErrorKind kNotRecorded{"not recorded by this system"};

// Whether a file matching pattern (a file-name pattern) changed after boot_time. No regular
// file matching, or a file whose change time is unavailable, gives kNotRecorded.
base::Result<bool> kernelInstalledSinceBoot(const std::string& pattern, base::Time boot_time);

}  // namespace stelvarin::collectors::system
