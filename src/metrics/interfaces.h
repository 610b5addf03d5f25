#pragma once

// Optional interfaces through which the agent reaches particular collectors, beside those of
// metric.h: the remote settings they take, what they tell about the device for its identity and
// the package updates they can count. The agent finds them with dynamic_cast among the
// registered collectors and never names a collector.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "metrics/metric.h"

namespace stelvarin::metrics {

// A replacement for a benchmark check's expected value.
struct BenchmarkOverride {
  std::string Expected;

  bool operator==(const BenchmarkOverride&) const = default;
};

// The benchmark profile of the remote settings: which checks apply and how they are adjusted.
struct BenchmarkProfile {
  int64_t Revision = 0;
  std::string Benchmark;
  std::vector<int64_t> Levels;
  std::vector<std::string> EnabledChecks;
  std::map<std::string, BenchmarkOverride> Overrides;
  std::vector<std::string> Waivers;

  bool operator==(const BenchmarkProfile&) const = default;
};

// Optional: takes the benchmark profile of the remote settings.
class ProfileTaker {
 public:
  virtual ~ProfileTaker() = default;
  // Makes profile (null: none) the profile in force.
  virtual void SetProfile(std::shared_ptr<const BenchmarkProfile> profile) = 0;
};

// Optional: watches the cluster the host runs in. While such a collector is enabled the device's
// role is "cluster"; it takes the Kubernetes part of the remote settings.
class ClusterWatcher {
 public:
  virtual ~ClusterWatcher() = default;
  // The namespaces to leave out.
  virtual void SetExcludedNamespaces(const std::vector<std::string>& namespaces) = 0;
  // The thresholds of the health rules; a value that is not positive leaves its threshold be.
  virtual void SetThresholds(base::Duration sustainedFor, base::Duration rolloutGrace) = 0;
};

// What a gateway tells about itself for the device identity. InterfaceRoles is absent when they
// could not be read; Err then says why, and the rest is still usable.
struct GatewayIdentity {
  std::string Platform;
  std::string Vendor;
  std::string Version;
  std::vector<std::string> Roles;
  std::optional<std::map<std::string, std::string>> InterfaceRoles;
  std::optional<base::Error> Err;
};

// Optional: while such a collector is enabled the device is a gateway, and the collector supplies
// the facts of its identity.
class GatewayIdentifier {
 public:
  virtual ~GatewayIdentifier() = default;
  // Read afresh on every call; safe to call while a collection runs.
  virtual GatewayIdentity Identity() const = 0;
};

// Optional: counts the host's package updates for the agent's update task, which calls it at most
// every few hours and never during a collection, and keeps what the task found for the
// collector's cycles.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // Number of installed packages with a newer version in the repository.
  virtual base::Result<int> GetAvailableUpdates(const base::Context& ctx) = 0;
  // Runs the vulnerability audit and returns the number of its findings.
  virtual base::Result<int> GetSecurityUpdates(const base::Context& ctx) = 0;
  // Keeps the outcome of one update check for ttl: the available updates, the security updates
  // (none when the audit failed) and the time of the check.
  virtual void RecordUpdateCheck(int available, std::optional<int> security, base::Time checked_at,
                                 base::Duration ttl) = 0;
};

// A registered collector that implements T, seen as both.
template <class T>
struct Facet {
  std::shared_ptr<Collector> collector;
  T* facet = nullptr;
};

// The registered collectors that implement T, in registration order.
template <class T>
std::vector<Facet<T>> Facets(Registry& registry) {
  std::vector<Facet<T>> out;
  for (const auto& name : registry.ListCollectors()) {
    auto c = registry.GetCollector(name);
    if (auto* t = dynamic_cast<T*>(c.get())) out.push_back({std::move(c), t});
  }
  return out;
}

}  // namespace stelvarin::metrics
