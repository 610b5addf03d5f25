#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "platform/host.h"

namespace stelvarin::collectors::network {

using config::NetworkConfig;

class Collector;
// An option changes the collector under construction.
using Option = std::function<void(Collector&)>;

// Reports one information gauge and eight traffic counters for each chosen interface. The
// interfaces come from configured name patterns, or automatically: the interface of the default
// route, then interfaces that are up, not loopback, not virtual and not excluded, in list order,
// until 10 are taken. The default-route interface is marked with "is_default" "true".
class Collector final : public metrics::Collector, public metrics::HealthChecker {
 public:
  base::Status Close() override;
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return config_.EnableNetwork; }
  std::string Name() const override { return "network"; }
  // Reads the interface list, bypassing the cache.
  base::Status HealthCheck(const base::Context& ctx) override;

  using InterfaceList = std::shared_ptr<const std::vector<platform::InterfaceStat>>;
  // The selection: pointers into the list, which the second member keeps alive.
  struct Selection {
    std::vector<const platform::InterfaceStat*> interfaces;
    InterfaceList list;
  };

  base::Result<std::string> getDefaultInterfaceWithCache();
  base::Result<Selection> getInterfacesToMonitor(const std::string& default_name);
  base::Result<InterfaceList> getInterfacesWithCache();
  // The interface that carries the default route, found from the routing table's first
  // gateway; empty when no interface qualifies.
  base::Result<std::string> getDefaultInterface();

 private:
  friend std::shared_ptr<Collector> NewCollector(NetworkConfig cfg, std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithHost(std::shared_ptr<platform::Host> host);
  friend Option WithClock(std::shared_ptr<const base::Clock> clock);
  Collector(NetworkConfig cfg, std::string hostname, base::Time now);

  NetworkConfig config_;
  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::shared_mutex interfacesMutex_;
  InterfaceList cachedInterfaces_;  // null until a list was read
  base::SteadyTime interfacesCacheExp_{};
  std::shared_mutex defaultIfaceMutex_;
  std::string defaultIface_;
  base::SteadyTime defaultIfaceExp_{};
  std::shared_ptr<platform::Host> host_;
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
};

// Builds the collector with the default logger and this machine's host statistics, then applies
// opts in order.
std::shared_ptr<Collector> NewCollector(NetworkConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts = {});
// Stores the given logger.
Option WithLogger(log::Logger logger);
// Reads the host from host instead of this machine.
Option WithHost(std::shared_ptr<platform::Host> host);
// Replaces the clock that ages the interface and default-route caches and stamps the readings.
Option WithClock(std::shared_ptr<const base::Clock> clock);

// The first interface with an address whose network holds the gateway's address (or that is
// that address); nullptr when none does or the text is no IPv4 or IPv6 address.
const platform::InterfaceStat* interfaceHolding(const std::string& gateway,
                                                const std::vector<platform::InterfaceStat>& ifaces);
// Automatic choice: up, not loopback, not virtual, and matching no exclusion pattern.
bool shouldMonitorInterface(const std::vector<std::string>& exclude,
                            const platform::InterfaceStat& iface);
// Interfaces of containers, bridges, hypervisors and tunnels, told by their names.
bool isVirtualInterface(const platform::InterfaceStat& iface);
// Case-sensitive: the exact name, "prefix*" or "*suffix"; an empty pattern matches nothing.
bool matchesPattern(std::string_view name, std::string_view pattern);

}  // namespace stelvarin::collectors::network
