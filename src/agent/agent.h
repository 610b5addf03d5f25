#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/backlog.h"
#include "agent/state.h"
#include "agent/transmitter.h"
#include "base/context.h"
#include "base/error.h"
#include "cache/cache.h"
#include "config/config.h"
#include "http/client.h"
#include "identity/identity.h"
#include "log/logger.h"
#include "metrics/delta.h"
#include "metrics/metric.h"
#include "registry/registry.h"
#include "spool/reader.h"

namespace stelvarin::agent {

// The timings of the run loop. Tests scale them down; the agent runs with the defaults.
struct Timings {
  base::Duration startDelayMax = std::chrono::seconds(20);
  base::Duration connectionTest = std::chrono::seconds(5);
  base::Duration configFetch = std::chrono::seconds(10);
  base::Duration settingsRefresh = std::chrono::minutes(50);
  base::Duration settingsJitterMax = std::chrono::minutes(20);
  base::Duration cleanupPeriod = std::chrono::hours(1);
  base::Duration deltaMaxAge = std::chrono::hours(24);
  base::Duration updateCheckDelay = std::chrono::seconds(30);
  base::Duration updateCheckPeriod = std::chrono::hours(6);
  base::Duration revisionMinGap = std::chrono::seconds(30);
  base::Duration cacheCleanup = std::chrono::minutes(5);
  // What one second of the reporting interval lasts: the default of 60 and the service's figure
  // (10 to 3600) count in this unit.
  base::Duration intervalUnit = std::chrono::seconds(1);
};

// Replacements for a database collector's check for a running server process and its
// detection of a local server.
struct DatabaseProbes {
  std::function<bool()> processRunning;
  std::function<bool()> detect;
};

// Construction seams for tests; the command passes none of them.
struct Options {
  // Sends reports instead of the HTTP transmitter.
  std::shared_ptr<MetricTransmitter> transmitter;
  Timings timings;
  // A uniform random number in [0, 1) for the start delay and the settings jitter.
  std::function<double()> random;
  // Lists the host's interfaces for the identity.
  std::function<std::vector<identity::NetIface>()> interfaces;
  // The host the identity reads; the machine's own when none.
  std::shared_ptr<platform::Host> host;
  // Collectors registered after the configured ones.
  std::vector<std::shared_ptr<metrics::Collector>> extraCollectors;
  // Options of the collector registry (limits).
  registry::Options registryOptions;
  // The client of the connection test and the settings fetch instead of the shared one.
  std::optional<http::Client> httpClient;
  // What the database collectors take for a local server, so that servers other tests run
  // change nothing.
  DatabaseProbes mysqlProbes;
  DatabaseProbes postgresqlProbes;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Builds a ready agent from a loaded configuration.
  static base::Result<std::shared_ptr<Agent>> New(const config::Config* cfg, log::Logger logger,
                                                  std::string version, Options opts = {});
  ~Agent();

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The run task's body: returns no error after Stop, the context's error when it ends.
  base::Status Run(const base::Context& ctx);
  // Ends the loop; further calls do nothing.
  void Stop();
  // Stops the agent and releases its parts. Returns the context's error when ctx ends first.
  base::Status Shutdown(const base::Context& ctx);
  // Asks for an early cycle without blocking; a request made while one is pending is dropped.
  void requestReport();

  base::Duration currentInterval() const;
  base::Status FetchRemoteConfig(const base::Context& ctx);
  base::Status collectAndTransmit(const base::Context& ctx);
  base::Status transmitMetrics(const base::Context& ctx, std::vector<metrics::Metric> readings,
                               std::vector<metrics::Snapshot> snapshots);
  void deliverKept(const base::Context& ctx);
  std::vector<metrics::Metric> selfMetrics(base::Duration collection) const;
  base::Status performHealthCheck(const base::Context& ctx);
  void performUpdateCheck(const base::Context& ctx);

  std::string deviceRole() const;
  metrics::Snapshot buildIdentity();
  struct Extras {
    std::vector<metrics::Snapshot> snapshots;
    std::function<void()> commit;  // empty when there is nothing to commit
  };
  Extras withExtras(const std::vector<metrics::Snapshot>& snapshots,
                    const std::vector<metrics::Metric>& readings);

  const std::string& hostname() const { return hostname_; }
  metrics::Registry& registry() { return *registry_; }
  registry::Registry& collectorRegistry() { return *registry_; }
  const Backlog& backlog() const { return backlog_; }
  const std::vector<metrics::Snapshot>& undelivered() const { return undelivered_; }
  int consecutiveFailures() const;
  std::string userAgent() const { return "Stelvarin-Agent/" + version_; }

 private:
  // Tests set the failure count of earlier cycles, which only the run loop changes.
  friend struct AgentTestPeer;

  Agent(const config::Config& cfg, log::Logger logger, std::string version, Options opts);

  base::Status registerCollectors();
  void registerVMCollector(const log::Logger& logger);
  void registerProcessCollector(const log::Logger& collector_logger);
  void registerSecurityCollectors(const log::Logger& logger);
  void registerSecurityCollector(const std::string& name,
                                 std::shared_ptr<metrics::Collector> collector);
  std::string loadAgentUID();

  void testConnection(const base::Context& ctx);
  // GET of the settings endpoint whose body is not read: the status, or the transport error.
  base::Result<int> probeService(const base::Context& ctx);
  bool configChanged(base::SteadyTime now);
  // Returns the new interval when a fetch changed it.
  std::optional<base::Duration> applyChangedConfig(const base::Context& ctx);
  void runBackgroundUpdateChecks(base::Context ctx);
  void recordAttempt(base::Time t, const base::Status& outcome);
  void ackSnapshots();
  std::vector<base::Json> wireMetrics(const std::vector<metrics::Metric>& readings) const;
  double random01();
  std::shared_ptr<platform::Host> host() const;

  config::Config config_;
  log::Logger logger_;
  std::shared_ptr<registry::Registry> registry_;
  std::string hostname_;
  std::string version_;
  std::shared_ptr<MetricTransmitter> transmitter_;
  // The client of the connection test and the settings fetch: the shared client of the moment
  // the agent was built.
  http::Client httpClient_;
  std::unique_ptr<metrics::DeltaTracker> deltaTracker_;
  std::shared_ptr<spool::Reader> spool_;
  std::shared_ptr<metrics::Collector> k8sCollector_;
  std::shared_ptr<metrics::Collector> opnsenseCollector_;
  std::shared_ptr<metrics::Collector> cisCollector_;
  bool identityEnabled_ = false;
  std::unique_ptr<stateFile> state_;
  std::string lastIdentityErr_;
  std::vector<metrics::Snapshot> undelivered_;
  Backlog backlog_;
  std::string seenConfigRev_;
  bool configFetched_ = false;
  std::optional<base::SteadyTime> lastConfigFetch_;
  Options opts_;

  // Stop: cancelled once by Stop(); the loop and the update-check task watch it.
  base::Context stopCtx_ = base::Context::Background();
  base::CancelFunc stopCancel_;
  std::once_flag stopOnce_;
  std::optional<cache::Manager::Cleanup> cacheCleanup_;
  std::mutex shutdownMu_;

  // The loop's wake-up: early-report requests and anything that must wake the loop.
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool urgent_ = false;

  mutable std::mutex mu_;  // guards reportingInterval_ and consecutiveFailures_
  base::Duration reportingInterval_ = std::chrono::seconds(60);
  int consecutiveFailures_ = 0;

  std::jthread updateTask_;
};

}  // namespace stelvarin::agent
