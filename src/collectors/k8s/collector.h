#pragma once

// The collector "kubernetes": inactive outside a cluster; inside one it starts the watch caches
// of the cluster's objects at its first collection and runs a cycle that trusts only the caches
// that are fresh.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "collectors/k8s/api/capabilities.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/in_cluster.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/api/watch_cache.h"
#include "collectors/k8s/api/watch_set.h"
#include "collectors/k8s/cluster_metrics.h"
#include "collectors/k8s/cronjob_collection.h"
#include "collectors/k8s/edge/edge_collect.h"
#include "collectors/k8s/exporters/cnpg.h"
#include "collectors/k8s/exporters/exporter.h"
#include "collectors/k8s/exporters/exporter_report.h"
#include "collectors/k8s/exporters/ingress.h"
#include "collectors/k8s/freshness.h"
#include "collectors/k8s/health.h"
#include "collectors/k8s/health_tracker.h"
#include "collectors/k8s/noise.h"
#include "collectors/k8s/observe.h"
#include "collectors/k8s/snapshot_queue.h"
#include "collectors/k8s/storage.h"
#include "collectors/k8s/usage.h"
#include "collectors/k8s/version_watch.h"
#include "http/client.h"
#include "log/logger.h"
#include "metrics/interfaces.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

class Collector;
struct cronJobReport;
using Option = std::function<void(Collector&)>;

// The cached records of one cycle, each list sorted by key (empty when its cache is not fresh).
// Sorted, one cluster state always gives the same output, whatever order the caches hold.
struct cycleInput {
  objectList<Pod> pods;
  objectList<Node> nodes;
  objectList<Job> jobs;
  std::vector<workloadState> workloads;  // Deployments, then StatefulSets, then DaemonSets
  objectList<PodDisruptionBudget> pdbs;
  std::vector<serviceEndpoints> services;
};

// The fixed cadences and ages of the cycle.
inline constexpr base::Duration kCollectInterval = std::chrono::seconds(60);
inline constexpr base::Duration kReconcileInterval = std::chrono::minutes(5);
inline constexpr base::Duration kComponentInterval = std::chrono::minutes(15);
inline constexpr base::Duration kPendingThreshold = std::chrono::minutes(5);
inline constexpr base::Duration kInitialSyncLimit = std::chrono::seconds(15);
inline constexpr base::Duration kInitialSyncStep = std::chrono::milliseconds(100);

class Collector final : public metrics::Collector,
                        public metrics::SnapshotProvider,
                        public metrics::ClusterWatcher {
 public:
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Cancels the reflectors and waits for them to end, then closes idle connections. The caches
  // keep their content; the watch set never starts again.
  base::Status Close() override;
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  // Whether an API client was built (the collector runs inside a cluster).
  bool Enabled() override { return client_ != nullptr; }
  std::string Name() const override { return "kubernetes"; }
  // The queued snapshots in queue order; the queue is emptied.
  std::vector<metrics::Snapshot> Snapshots() override;

  // Replaces the set of namespaces to leave out (empty names are dropped).
  void SetExcludedNamespaces(const std::vector<std::string>& namespaces) override;
  // Replaces the noise policy's sustainedFor and rolloutGrace, each only when positive.
  void SetThresholds(base::Duration sustainedFor, base::Duration rolloutGrace) override;

  // True for a non-empty namespace in the excluded set.
  bool skip(std::string_view ns) const;

  // The parts of the cycle that keep state of their own, and the API client they are handed.
  const watchSet& watches() const { return *watches_; }
  healthTracker& health() const { return *health_; }
  versionWatch& version() const { return *version_; }
  usageCollection& usage() const { return *usage_; }
  edgeCollection& edgeLogs() const { return *edge_; }
  const std::shared_ptr<const Client>& client() const { return client_; }

 private:
  friend struct CollectorTestPeer;
  friend std::shared_ptr<Collector> NewCollector(std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithCapabilities(capabilities caps);
  friend Option WithIngressLogs(std::string ns);
  friend Option WithSpoolDir(std::string dir);
  friend Option WithUrgent(std::function<void()> urgent);
  friend Option WithClock(std::shared_ptr<const base::Clock> clock);
  friend Option WithEndpointConfig(Config cfg);
  friend Option WithInClusterOptions(InClusterOptions opts);
  friend Option WithInitialSync(base::Duration limit, base::Duration step);
  friend Option WithClientOptions(ClientOptions opts);
  friend Option WithReflectorOptions(ReflectorOptions opts);
  friend Option WithCacheBudget(size_t bytes);
  friend Option WithExporterOptions(exporterOptions opts);
  friend Option WithStorageRetryWait(base::Duration wait);

  explicit Collector(std::string hostname);

  // The steps of the cycle, in cycle.cpp.
  // Which caches the cycle may trust at now, and whether the API server counts as reachable.
  freshness fresh(base::Time now) const;
  bool reachable(base::Time now) const;
  // Whether every core cache has synced once, and the first cycle's wait for it.
  bool coreSynced() const;
  void waitForInitialSync(const base::Context& ctx, base::Duration limit) const;
  // Starts the watch set once (and the ingress log analysis with it); true for the call that did.
  bool ensureWatchers();
  void startIngressLogs();
  cycleInput readCaches(const freshness& f, base::Time now);
  // The cluster snapshots of one cycle.
  metrics::Snapshot reconcileSnapshot(base::Time now, const cycleSummary& summary) const;
  metrics::Snapshot componentSnapshot(const objectList<Pod>& pods, base::Time now) const;
  metrics::Snapshot inventorySnapshot(const objectList<Pod>& pods,
                                      const std::vector<workloadState>& workloads,
                                      base::Time now) const;
  // The CloudNativePG and ingress-nginx reports of one cycle from the Cluster, Pooler and
  // Ingress caches and the given pods.
  cnpgReport collectCNPG(const base::Context& ctx, const objectList<Pod>& pods, base::Time now);
  ingressReport collectIngress(const base::Context& ctx, const objectList<Pod>& pods,
                               base::Time now);
  // The cycle's metrics in their fixed order; cron may be null when no CronJob report was built.
  std::vector<metrics::Metric> emitMetrics(const cronJobReport* cron, base::Time now, bool up,
                                           const cycleReport& report);
  // The excluded-namespace test over the set as it is now (read once).
  namespaceFilter skipFilter() const;
  // What the observe step reads of the collector: the namespace scope and the ReplicaSet cache.
  observeEnv observeEnvOf() const;

  // What the options set; read as the parts are built and by the cycle.
  struct settings {
    capabilities caps;
    std::string ingressLogNamespace = "ingress-nginx";
    std::string spoolDir;
    std::function<void()> urgent;
    exporterOptions exporter;
    base::Duration storageRetryWait = kRetryWait;
    // The endpoint configuration; empty outside a cluster or when no API client could be built.
    std::optional<Config> cfg;
    std::optional<InClusterOptions> inCluster;
    base::Duration initialSyncLimit = kInitialSyncLimit;
    base::Duration initialSyncStep = kInitialSyncStep;
    ClientOptions client;
    ReflectorOptions reflector;
    size_t cacheBudgetBytes = kDefaultCacheBudgetBytes;
    // The clock of the cycle and of its parts.
    std::shared_ptr<const base::Clock> clock = base::RealClock();
  };

  std::string hostname_;
  std::string clusterName_;
  log::Logger logger_;
  metrics::Builder builder_;
  settings settings_;
  std::shared_ptr<const Client> client_;
  std::atomic<std::shared_ptr<const std::unordered_set<std::string>>> excludedNamespaces_;

  // The caches, and the parts of the cycle that keep state of their own; built once the options
  // are applied, each with its own lock.
  std::unique_ptr<watchSet> watches_;
  std::unique_ptr<healthTracker> health_;
  std::unique_ptr<versionWatch> version_;
  std::unique_ptr<exporterScraper> scraper_;
  std::unique_ptr<usageCollection> usage_;
  std::unique_ptr<cronJobCollection> cronJobs_;
  std::unique_ptr<cnpgCollection> cnpg_;
  std::unique_ptr<ingressCollection> ingress_;
  std::unique_ptr<edgeCollection> edge_;
  snapshotQueue snapshots_;
  // The cadences of the cluster-health and the component snapshots, each with its own lock.
  snapshotCadence reconcileSnapshots_;
  snapshotCadence componentSnapshots_;
};

// Builds the collector; it never fails. Outside a cluster, or when the API client cannot be
// built, it is inactive.
std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts = {});

Option WithLogger(log::Logger logger);
Option WithCapabilities(capabilities caps);
// An empty namespace keeps "ingress-nginx".
Option WithIngressLogs(std::string ns);
Option WithSpoolDir(std::string dir);
Option WithUrgent(std::function<void()> urgent);

// Test seam: the clock of the cycle, of the reflectors and of the ingress log analysis. Its
// wall time stamps the readings and dates the caches; the cadences run on its steady time, so
// that setting the system time moves no snapshot. Null keeps the real one.
Option WithClock(std::shared_ptr<const base::Clock> clock);
// An endpoint configuration given instead of the one the process environment describes.
Option WithEndpointConfig(Config cfg);
// Where in-cluster detection looks.
Option WithInClusterOptions(InClusterOptions opts);
// The first cycle's wait for the core caches: its limit and its polling step.
Option WithInitialSync(base::Duration limit, base::Duration step);
Option WithClientOptions(ClientOptions opts);
// Options of every reflector; their clock is always the collector's. A budget given here takes
// the place of the one WithCacheBudget makes.
Option WithReflectorOptions(ReflectorOptions opts);
// The decoded bytes the caches of all kinds may hold together (256 MiB unless given; 0 keeps
// it), with an object bound that grows with it. A list or watch that would pass it fails, and
// its kind is not current until a list of it fits.
Option WithCacheBudget(size_t bytes);
// Exporter ports, the read deadline and the wait before a retry.
Option WithExporterOptions(exporterOptions opts);
// The wait before a kubelet's summary is asked for a second time.
Option WithStorageRetryWait(base::Duration wait);

}  // namespace stelvarin::collectors::k8s
