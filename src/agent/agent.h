#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/delivery.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cache/cache.h"
#include "collectors/catalog.h"
#include "config/config.h"
#include "http/client.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "registry/registry.h"
#include "selfupdate/updater.h"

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
  // The longest one update check may take: three package-tool runs of up to 30 s each.
  base::Duration updateCheckTimeout = std::chrono::seconds(90);
  base::Duration revisionMinGap = std::chrono::seconds(30);
  base::Duration cacheCleanup = std::chrono::minutes(5);
  // What one second of the reporting interval lasts: the default of 60 and the service's figure
  // (10 to 3600) count in this unit.
  base::Duration intervalUnit = std::chrono::seconds(1);
};

// Construction seams for tests; the command passes none of them.
struct Options {
  // Sends reports instead of the HTTP transmitter.
  std::shared_ptr<transmit::MetricTransmitter> transmitter;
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
  // The collectors' own seams (database probes, Kubernetes options and detection, the firewall's
  // root).
  collectors::Seams catalog;
  // The self-updater's platform test, clock (the agent's when none), random source and
  // installation.
  selfupdate::Options updaterOptions;
  // The clock of the loop's timers and waits, the delivery part, the registry, the report
  // transmitter, the self-updater and the state file; the real one when none.
  std::shared_ptr<const base::Clock> clock;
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
  // One cycle: collectAndSend, then the heap's free pages handed back.
  base::Status collectAndTransmit(const base::Context& ctx);
  base::Status collectAndSend(const base::Context& ctx);
  std::vector<metrics::Metric> selfMetrics(base::Duration collection) const;
  base::Status performHealthCheck(const base::Context& ctx);
  void performUpdateCheck(const base::Context& ctx);

  const std::string& hostname() const { return hostname_; }
  metrics::Registry& registry() { return *registry_; }
  registry::Registry& collectorRegistry() { return *registry_; }
  // The part that batches, filters and sends the cycles' reports.
  Delivery& delivery() { return *delivery_; }
  const Delivery& delivery() const { return *delivery_; }
  selfupdate::Updater& updater() { return *updater_; }
  std::string userAgent() const { return "Stelvarin-Agent/" + version_; }

 private:
  // The sources the run loop waits on.
  enum class Source { kStop, kContext, kUrgent, kCollection, kSettings, kCleanup };
  struct Loop;  // the loop's timers and what it has seen of the ends of its contexts

  Agent(const config::Config& cfg, log::Logger logger, std::string version, Options opts);

  // The run loop's steps.
  base::Status startUp(const base::Context& ctx);
  Source waitForSource(Loop& loop);
  bool takeLocked(Loop& loop, Source source, base::SteadyTime now);
  void refreshSettings(const base::Context& ctx, Loop& loop);
  void runCycle(const base::Context& ctx, Loop& loop, bool early);

  base::Status registerCollectors();
  std::string loadAgentUID();

  void testConnection(const base::Context& ctx);
  // GET of the settings endpoint whose body is not read: the status, or the transport error.
  base::Result<int> probeService(const base::Context& ctx);
  bool configChanged(base::SteadyTime now);
  // Returns the new interval when a fetch changed it.
  std::optional<base::Duration> applyChangedConfig(const base::Context& ctx);
  void runBackgroundUpdateChecks(const base::Context& ctx);
  double random01();

  config::Config config_;
  log::Logger logger_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<registry::Registry> registry_;
  std::string hostname_;
  std::string version_;
  std::shared_ptr<selfupdate::Updater> updater_;
  // The client of the connection test and the settings fetch: the shared client of the moment
  // the agent was built.
  http::Client httpClient_;
  std::unique_ptr<Delivery> delivery_;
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

  mutable std::mutex mu_;  // guards reportingInterval_
  base::Duration reportingInterval_ = std::chrono::seconds(60);

  std::jthread updateTask_;
};

}  // namespace stelvarin::agent
