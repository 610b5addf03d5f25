/*
 * In this build Collect yields an empty list and no error, while Snapshots hands over a pending
 * snapshot at most once, under mu_.
 */
#include "collectors/security/packages.h"

namespace stelvarin::collectors::security {

// hostname_ copies the name before builder_ moves it away; members initialise in declaration
// order, so hostname_ has to stay declared ahead of builder_.
PackagesCollector::PackagesCollector(std::string hostname, base::Time now)
    : hostname_(hostname), builder_(std::move(hostname), now) {}

std::shared_ptr<PackagesCollector> NewPackagesCollector(std::string hostname,
                                                        const std::vector<PackagesOption>& opts) {
  std::shared_ptr<PackagesCollector> c(new PackagesCollector(std::move(hostname), base::Now()));
  for (auto& opt : opts) {
    // Empty options are skipped; later ones override earlier ones.
    if (opt) opt(*c);
  }
  return c;
}

PackagesOption WithPackagesLogger(log::Logger logger) {
  return [logger = std::move(logger)](PackagesCollector& c) { c.logger_ = logger; };
}

PackagesOption WithLangPackages(bool enabled, std::vector<std::string> roots) {
  return [enabled, roots = std::move(roots)](PackagesCollector& c) {
    c.langPackages_ = enabled;
    c.langRoots_ = roots;
  };
}

base::Status PackagesCollector::Close() {
  logger_.Debug("packages collector closed");
  return base::Ok();
}

base::Result<std::vector<metrics::Metric>> PackagesCollector::Collect(const base::Context&) {
  logger_.Debug("packages collector skipped (non-linux build)");
  return std::vector<metrics::Metric>{};
}

std::vector<metrics::Snapshot> PackagesCollector::Snapshots() {
  std::lock_guard lock(mu_);
  std::vector<metrics::Snapshot> out;
  if (pending_) {
    out.push_back(std::move(*pending_));
    // Moving from *pending_ leaves pending_ itself set, so without this the next call would return
    // the moved-from snapshot.
    pending_.reset();
  }
  return out;
}

}  // namespace stelvarin::collectors::security
