#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transmit/backlog.h"
#include "agent/state.h"
#include "transmit/transmitter.h"
#include "base/context.h"
#include "base/error.h"
#include "cache/cache.h"
#include "collectors/catalog.h"
#include "config/config.h"
#include "http/client.h"
#include "identity/identity.h"
#include "log/logger.h"
#include "metrics/delta.h"
#include "metrics/interfaces.h"
#include "metrics/metric.h"
#include "registry/registry.h"
#include "selfupdate/updater.h"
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
  // The self-updater's platform test, clock, random source and installation.
  selfupdate::Options updaterOptions;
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
    std::function<void()> commit;  // empty when the spool was not asked
    std::function<void()> giveUp;  // the spool's give-up; empty when the spool was not asked
    size_t spool = 0;              // the spool's snapshots at the end of the list
  };
  Extras withExtras(const std::vector<metrics::Snapshot>& snapshots,
                    const std::vector<metrics::Metric>& readings);

  const std::string& hostname() const { return hostname_; }
  metrics::Registry& registry() { return *registry_; }
  registry::Registry& collectorRegistry() { return *registry_; }
  const transmit::Backlog& backlog() const { return backlog_; }
  selfupdate::Updater& updater() { return *updater_; }
  const std::vector<metrics::Snapshot>& undelivered() const { return undelivered_; }
  int consecutiveFailures() const;
  std::string userAgent() const { return "Stelvarin-Agent/" + version_; }

 private:
  // Tests set the failure count of earlier cycles, which only the run loop changes.
  friend struct AgentTestPeer;

  // The sources the run loop waits on.
  enum class Source { kStop, kContext, kUrgent, kCollection, kSettings, kCleanup };
  struct Loop;  // the loop's timers and what it has seen of the ends of its contexts

  Agent(const config::Config& cfg, log::Logger logger, std::string version, Options opts);

  // The run loop's steps.
  base::Status startUp(const base::Context& ctx);
  Source waitForSource(Loop& loop);
  bool takeLocked(Loop& loop, Source source, base::SteadyTime now);
  void refreshSettings(const base::Context& ctx, Loop& loop);
  void cleanupChangeFilter();
  void runCycle(const base::Context& ctx, Loop& loop, bool early);

  // The report batches' steps.
  std::vector<metrics::Metric> filterReadings(std::vector<metrics::Metric> readings,
                                              size_t snapshots);
  base::Status sendFirstBatch(const base::Context& ctx, const std::vector<metrics::Metric>& batch,
                              const std::vector<metrics::Snapshot>& snapshots);
  void settleRefusedFirstPost(const std::vector<metrics::Snapshot>& snapshots, size_t carried,
                              const Extras& extras);
  void keepUnsent(std::vector<metrics::Metric>& list, size_t begin, size_t batch_size,
                  size_t fresh, bool rejected);
  // The collectors not to acknowledge because some of their snapshots were cut from the post;
  // nullopt when the collector of a cut snapshot is not known.
  std::optional<std::set<std::string>> cutOwners(const std::vector<metrics::Snapshot>& cut) const;

  base::Status registerCollectors();
  std::string loadAgentUID();

  void testConnection(const base::Context& ctx);
  // GET of the settings endpoint whose body is not read: the status, or the transport error.
  base::Result<int> probeService(const base::Context& ctx);
  bool configChanged(base::SteadyTime now);
  // Returns the new interval when a fetch changed it.
  std::optional<base::Duration> applyChangedConfig(const base::Context& ctx);
  void runBackgroundUpdateChecks(base::Context ctx);
  void recordAttempt(base::Time t, const base::Status& outcome);
  void ackSnapshots(const std::set<std::string>& except = {});
  std::vector<base::Json> wireMetrics(const std::vector<metrics::Metric>& readings) const;
  double random01();
  // The device's role; sets gateway to the collector that makes the device a gateway.
  std::string roleOf(metrics::Facet<metrics::GatewayIdentifier>* gateway) const;
  std::shared_ptr<platform::Host> host() const;

  config::Config config_;
  log::Logger logger_;
  std::shared_ptr<registry::Registry> registry_;
  std::string hostname_;
  std::string version_;
  std::shared_ptr<transmit::MetricTransmitter> transmitter_;
  std::shared_ptr<selfupdate::Updater> updater_;
  // The client of the connection test and the settings fetch: the shared client of the moment
  // the agent was built.
  http::Client httpClient_;
  std::unique_ptr<metrics::DeltaTracker> deltaTracker_;
  std::shared_ptr<spool::Reader> spool_;
  bool identityEnabled_ = false;
  std::unique_ptr<stateFile> state_;
  std::string lastIdentityErr_;
  std::vector<metrics::Snapshot> undelivered_;
  // The collectors that have handed out snapshots of each type.
  std::map<std::string, std::set<std::string>> snapshotOwners_;
  // The types of the collector snapshots that the last refused first post carried: refused
  // again, they are given up.
  std::set<std::string> refusedTypes_;
  // The last first post that carried spool data was refused.
  bool spoolRefused_ = false;
  log::WarnOnce nonFinite_;
  transmit::Backlog backlog_;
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
