#pragma once

// The catalog of collectors: one table that gives each collector its place in the registration
// order, the switch of the configuration that turns it on and how it is built. The agent builds
// and registers its collectors through it and names none of them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors {

namespace k8s {
class Collector;
}  // namespace k8s

// What building a collector takes from the agent besides the configuration.
struct Shared {
  // The agent's logger. Registration is logged on it; each collector gets it with "component" =
  // "collector" and "type" = the collector's type.
  log::Logger logger;
  std::string hostname;
  // The agent's version, for the user agent of the process collector's requests.
  std::string version;
  // Asks the agent for an early report without blocking; collectors may call it from their own
  // tasks at any time.
  std::function<void()> urgent;
};

// Replacements for a database collector's check for a running server process and its
// detection of a local server.
struct DatabaseProbes {
  std::function<bool()> processRunning;
  std::function<bool()> detect;
};

// Construction seams for tests; the agent's command passes none of them.
struct Seams {
  // What the database collectors take for a local server, so that servers other tests run
  // change nothing.
  DatabaseProbes mysqlProbes;
  DatabaseProbes postgresqlProbes;
  // Options given to the Kubernetes collector after the catalog's own (detection, clock, waits).
  std::vector<std::function<void(k8s::Collector&)>> k8sOptions;
  // Whether the process runs inside a Kubernetes pod; its own environment decides when empty.
  std::function<bool()> inCluster;
  // The directory the firewall collector takes its platform files and programs from, instead
  // of "/".
  std::optional<std::string> opnsenseRoot;
};

// Builds every collector that the configuration switches on, in the catalog's order, and
// registers it. A refused registration of one of the first seven (cpu, memory, system, disk,
// network, container, kubernetes) ends the registration with the error "failed to register
// <name> collector: <cause>"; the others' refusals are only logged.
base::Status RegisterCollectors(metrics::Registry& registry, const config::Config& cfg,
                                const Shared& shared, const Seams& seams = {});

}  // namespace stelvarin::collectors
