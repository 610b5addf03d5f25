#pragma once

// The installed-packages slot of the security group. An inventory of installed packages is not
// taken on this platform (its package audit is the system collector's): the collector reports
// itself as not enabled, so the registry never runs it, and a direct Collect yields nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

class PackagesCollector;
using PackagesOption = std::function<void(PackagesCollector&)>;

class PackagesCollector final : public metrics::Collector, public metrics::SnapshotProvider {
 public:
  base::Status Close() override;
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return false; }
  std::string Name() const override { return "security_packages"; }
  std::vector<metrics::Snapshot> Snapshots() override;

  // The language-package settings, stored for the platforms that read them.
  bool langPackages() const { return langPackages_; }
  const std::vector<std::string>& langRoots() const { return langRoots_; }

 private:
  friend std::shared_ptr<PackagesCollector> NewPackagesCollector(
      std::string hostname, const std::vector<PackagesOption>& opts);
  friend PackagesOption WithPackagesLogger(log::Logger logger);
  friend PackagesOption WithLangPackages(bool enabled, std::vector<std::string> roots);
  PackagesCollector(std::string hostname, base::Time now);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::mutex mu_;  // guards pending_
  std::optional<metrics::Snapshot> pending_;
  bool langPackages_ = false;
  std::vector<std::string> langRoots_;
};

std::shared_ptr<PackagesCollector> NewPackagesCollector(
    std::string hostname, const std::vector<PackagesOption>& opts = {});
PackagesOption WithPackagesLogger(log::Logger logger);
// Stores the language-package switch and the extra directories to search.
PackagesOption WithLangPackages(bool enabled, std::vector<std::string> roots);

}  // namespace stelvarin::collectors::security
