#pragma once

// The firewall collector: on an OPNsense firewall it runs a fixed table of independent sources
// each cycle (configuration facts, firmware, intrusion detection, logs, gateways, packet filter,
// CARP), keeps what every source that worked emitted, and supplies the firewall's facts for the
// device identity.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/opnsense/config.h"
#include "collectors/opnsense/tailer.h"
#include "log/logger.h"
#include "metrics/interfaces.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::opnsense {

class Collector;
using Option = std::function<void(Collector&)>;

// Runs a program by its path with arguments and returns its standard output.
using CommandRunner = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;

// The gauges of one cycle, all stamped with the cycle's time.
struct emitter {
  Collector* c = nullptr;
  base::Time ts;
  std::vector<metrics::Metric> out;

  // Builds one gauge with the labels (empty for none) and appends it.
  void gauge(const std::string& name, metrics::Labels labels, double value);
};

// One source of the cycle: its name (the warning key) and the function that emits its gauges.
struct source {
  std::string name;
  std::function<base::Status(const base::Context&, emitter&)> fn;
};

// Construction seams for tests; production code uses NewCollector.
struct TestSeams {
  // Every fixed platform path (files and programs) is taken below this directory.
  std::string root = "/";
  // The clock; the real clock when none.
  std::shared_ptr<const base::Clock> clock;
  // The command runner; runCommand when empty.
  CommandRunner run;
  // Replaces the table of sources.
  std::optional<std::vector<source>> sources;
};

class Collector final : public metrics::Collector, public metrics::GatewayIdentifier {
 public:
  base::Status Close() override { return base::Ok(); }
  // Fails only when every source failed; otherwise returns what the sources emitted.
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  // True while both the version file and the configuration can be stat'ed; asked afresh on
  // every call.
  bool Enabled() override;
  std::string Name() const override { return "opnsense"; }

  // The firewall's platform and vendor, its version, its roles and the role of each configured
  // network device, read afresh on every call. Safe to call while a collection runs.
  // InterfaceRoles is absent when the configuration could not be read; Err then says why, and
  // the rest is still usable.
  metrics::GatewayIdentity Identity() const override;

 private:
  friend std::shared_ptr<Collector> NewCollector(std::string hostname, std::vector<Option> opts);
  friend std::shared_ptr<Collector> NewCollectorForTest(std::string hostname, TestSeams seams,
                                                        std::vector<Option> opts);
  friend Option WithLogger(log::Logger logger);
  friend struct emitter;
  friend struct CollectorTestPeer;

  Collector(std::string hostname, TestSeams seams, std::vector<Option>&& opts);

  // Logs the error under key unless the text last logged for the key is the same.
  void warnOnce(const std::string& key, const base::Error& err);

  // The sources.
  base::Status collectConfig(const base::Context& ctx, emitter& em);
  base::Status collectVersion(const base::Context& ctx, emitter& em);
  base::Status collectFirmware(const base::Context& ctx, emitter& em);
  base::Status collectIDS(const base::Context& ctx, emitter& em);
  base::Status collectFilterLog(const base::Context& ctx, emitter& em);
  base::Status collectAuth(const base::Context& ctx, emitter& em);
  base::Status collectGateways(const base::Context& ctx, emitter& em);
  base::Status collectPF(const base::Context& ctx, emitter& em);
  base::Status collectCARP(const base::Context& ctx, emitter& em);

  // Whether the intrusion-detection engine runs, by its pid file.
  base::Result<bool> suricataRunning();

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::string root_;
  std::string configXML_;
  std::string backupDir_;
  std::string firmwareJSON_;
  uint32_t firmwareOwner_ = 0;
  std::string eveJSON_;
  std::string suricataPID_;
  std::string filterLogDir_;
  std::string auditLogDir_;
  std::string versionMarker_;
  std::string crowdsecBin_;
  std::string crowdsecCfg_;
  CommandRunner run_;
  std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;  // guards warned_
  std::map<std::string, std::string> warned_;
  // The configuration facts of the running cycle; absent until the config source read them.
  std::optional<configInfo> cfg_;
  std::vector<source> sources_;
  // Where each log was read up to; kept from cycle to cycle.
  std::unique_ptr<tailer> eve_;
  std::unique_ptr<tailer> filter_;
  std::unique_ptr<tailer> audit_;
};

// Builds the collector for hostname with the default logger, then applies opts in order.
std::shared_ptr<Collector> NewCollector(std::string hostname, std::vector<Option> opts = {});
// Builds the collector over the seams; for tests.
std::shared_ptr<Collector> NewCollectorForTest(std::string hostname, TestSeams seams,
                                               std::vector<Option> opts = {});
// Sets the collector's logger.
Option WithLogger(log::Logger logger);

// The role of a network device from its interface key: "wan", "vpn", "lan" or "other".
std::string interfaceRole(const std::string& key, const std::string& device);
// Whether key is "opt" followed by one or more decimal digits.
bool isOptN(const std::string& key);
// Whether the path can be stat'ed, symbolic links followed.
bool fileExists(const std::string& path);

}  // namespace stelvarin::collectors::opnsense
