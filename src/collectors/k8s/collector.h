#pragma once

// The collector "kubernetes": inactive outside a cluster; inside one it starts the watch caches
// of the cluster's objects at its first collection and runs a cycle that trusts only the caches
// that are fresh.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "collectors/k8s/client.h"
#include "collectors/k8s/cluster_metrics.h"
#include "collectors/k8s/cnpg.h"
#include "collectors/k8s/edge.h"
#include "collectors/k8s/exporter.h"
#include "collectors/k8s/freshness.h"
#include "collectors/k8s/health.h"
#include "collectors/k8s/in_cluster.h"
#include "collectors/k8s/logs.h"
#include "collectors/k8s/noise.h"
#include "collectors/k8s/objects.h"
#include "collectors/k8s/observe.h"
#include "collectors/k8s/storage.h"
#include "collectors/k8s/usage.h"
#include "collectors/k8s/watch_cache.h"
#include "http/client.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

class Collector;
struct cronJobReport;
using Option = std::function<void(Collector&)>;

// The cache copies of one cycle, each sorted by key (empty when its cache is not fresh). Sorted,
// one cluster state always gives the same output, whatever order the caches hold.
struct cycleInput {
  std::vector<Pod> pods;
  std::vector<Node> nodes;
  std::vector<Job> jobs;
  std::vector<workloadState> workloads;  // Deployments, then StatefulSets, then DaemonSets
  std::vector<PodDisruptionBudget> pdbs;
  std::vector<serviceEndpoints> services;
};

// The fixed cadences and ages of the cycle.
inline constexpr base::Duration kCollectInterval = std::chrono::seconds(60);
inline constexpr base::Duration kReconcileInterval = std::chrono::minutes(5);
inline constexpr base::Duration kComponentInterval = std::chrono::minutes(15);
inline constexpr base::Duration kPendingThreshold = std::chrono::minutes(5);
inline constexpr base::Duration kVersionCheckInterval = std::chrono::minutes(15);
inline constexpr base::Duration kInitialSyncLimit = std::chrono::seconds(15);
inline constexpr base::Duration kInitialSyncStep = std::chrono::milliseconds(100);

class Collector final : public metrics::Collector, public metrics::SnapshotProvider {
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
  void SetExcludedNamespaces(const std::vector<std::string>& namespaces);
  // Replaces the noise policy's sustainedFor and rolloutGrace, each only when positive.
  void SetThresholds(base::Duration sustainedFor, base::Duration rolloutGrace);

  // True for a non-empty namespace in the excluded set.
  bool skip(std::string_view ns) const;

  // Parts of the cycle, reachable for tests.
  freshness fresh(base::Time now) const;
  bool coreSynced() const;
  void waitForInitialSync(const base::Context& ctx, base::Duration limit) const;
  bool ensureWatchers();
  void trackNodeRemovals(const std::vector<Node>& nodes, base::Time now);
  void maybeLogVersion(const base::Context& ctx, base::Time now);
  std::string currentVersion() const;
  cycleInput readCaches(const freshness& f, base::Time now);
  bool reachable(base::Time now) const;
  // Resource usage from the metrics API; everything but storage and the database figure.
  usageReport collectUsage(const base::Context& ctx, const std::vector<Node>& nodes);
  // The kubelets' storage of up to 32 nodes, merged, with the forecast of this cycle.
  storageUsage collectStorage(const base::Context& ctx, const std::vector<Node>& nodes,
                              base::Time now);
  // The usage and storage gauges of one cycle.
  std::vector<metrics::Metric> emitUsage(base::Time now, const usageReport& report);

  // Observations, transitions and the cluster snapshots; each takes mu_ for its run.
  observeResult observe(const std::vector<Pod>& pods, const std::vector<Node>& nodes,
                        const std::vector<Job>& jobs, const std::vector<workloadState>& workloads,
                        const std::vector<PodDisruptionBudget>& pdbs,
                        const std::vector<serviceEndpoints>& services, base::Time now);
  std::vector<transition> diff(std::vector<observation> observations, base::Time now,
                               const staleTest& stale);
  metrics::Snapshot deltaSnapshot(const std::vector<transition>& transitions,
                                  base::Time now) const;
  metrics::Snapshot reconcileSnapshot(base::Time now, const cycleSummary& summary) const;
  std::vector<std::string> activeTargets() const;
  std::string reconcileDigest() const;
  metrics::Snapshot componentSnapshot(const std::vector<Pod>& pods, base::Time now) const;
  metrics::Snapshot inventorySnapshot(const std::vector<Pod>& pods,
                                      const std::vector<workloadState>& workloads,
                                      base::Time now) const;
  // The cycle's metrics in their fixed order; cron may be null when no CronJob report was built.
  std::vector<metrics::Metric> emitMetrics(const cronJobReport* cron, base::Time now, bool up,
                                           const cycleReport& report);
  // The excluded-namespace test over the set as it is now (read once).
  namespaceFilter skipFilter() const;

  // One read of a pod's Prometheus exporter: the wanted samples, or an error and nothing.
  base::Result<std::vector<promSample>> scrapeExporter(const base::Context& ctx,
                                                       const std::string& ip, int port,
                                                       const wantedSet& want) const;
  // The CloudNativePG report of one cycle from the Cluster and Pooler caches, and from given
  // lists. Exporter failures leave their entries unreachable; it never fails.
  cnpgReport collectCNPG(const base::Context& ctx, const std::vector<Pod>& pods, base::Time now);
  cnpgReport collectCNPG(const base::Context& ctx, std::vector<CNPGCluster> clusters,
                         std::vector<CNPGPooler> poolers, const std::vector<Pod>& pods,
                         base::Time now);
  // The databases of a primary's samples, with rates against the stored counters, which it
  // replaces.
  std::vector<cnpgDatabaseState> databaseStates(const std::string& clusterKey,
                                                const std::vector<promSample>& samples,
                                                base::Time now);
  // Drops the counters of vanished clusters, and of databases a read primary no longer lists.
  void pruneCNPGCounters(const cnpgReport& report,
                         const std::map<size_t, std::vector<promSample>>& primary);
  // The k8s_cnpg_ gauges of a report; none for a report without clusters.
  std::vector<metrics::Metric> emitCNPG(const cnpgReport& report, base::Time now);
  std::unordered_map<std::string, cnpgCounters> cnpgCounterTable() const;
  // The ingress-nginx report of one cycle from the Ingress cache, and from a given list. Each
  // controller is read once; a failed read leaves it unreachable. It never fails.
  ingressReport collectIngress(const base::Context& ctx, const std::vector<Pod>& pods,
                               base::Time now);
  ingressReport collectIngress(const base::Context& ctx, std::vector<Ingress> ingresses,
                               const std::vector<Pod>& pods, base::Time now);
  // The k8s_ingress_ gauges of a report; none unless its metrics are enabled.
  std::vector<metrics::Metric> emitIngress(const ingressReport& report, base::Time now);
  std::unordered_map<std::string, ingressCounters> ingressCounterTable() const;
  const exporterOptions& exporterSettings() const { return exporter_; }

  // The ingress log analysis: its start with the watch set, and its part of every cycle.
  void startIngressLogs();
  std::vector<metrics::Metric> collectEdge(const std::vector<Pod>& pods, base::Time now,
                                           const freshness& f);
  void refreshOwnHosts();
  std::shared_ptr<const std::vector<std::string>> ownHosts() const;
  // The tracker and the followers (null until started).
  std::shared_ptr<edgeTracker> edge() const;
  std::shared_ptr<logFollowers> logs() const;

  // State that tests look at.
  noisePolicy noise() const;
  healthMemory healthState() const;
  int64_t nodeCycles() const { return nodeCycles_.load(); }
  std::optional<base::Time> reclaimedAt() const;
  const std::optional<Config>& config() const { return cfg_; }
  const http::Client& scraper() const { return scraper_; }
  const std::string& ingressLogNamespace() const { return ingressLogNamespace_; }
  const std::string& spoolDir() const { return spoolDir_; }
  const log::Logger& logger() const { return logger_; }
  // The reflectors (null until the watch set is built).
  const reflector<Pod>* pods() const { return pods_.get(); }
  const reflector<Node>* nodes() const { return nodes_.get(); }
  const reflector<ReplicaSet>* replicaSets() const { return replicaSets_.get(); }
  const reflector<Deployment>* deployments() const { return deployments_.get(); }
  const reflector<Job>* jobs() const { return jobs_.get(); }
  const reflector<CronJob>* cronJobs() const { return cronJobs_.get(); }
  int64_t lastSyncSeconds() const { return lastSync_.load(); }
  // The watch names of the reflectors whose stream is open, in start order.
  std::vector<std::string> openWatches() const;
  // A copy of the storage history (nothing before the first storage collection).
  std::optional<storageHistoryMap> storageHistory() const;

 private:
  friend std::shared_ptr<Collector> NewCollector(std::string hostname, std::vector<Option> opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithCapabilities(bool jobs, bool availability, bool resources, bool cnpg,
                                 bool ingress, bool ingressLogs);
  friend Option WithIngressLogs(std::string ns);
  friend Option WithSpoolDir(std::string dir);
  friend Option WithUrgent(std::function<void()> urgent);
  friend Option WithClock(std::function<base::Time()> now);
  friend Option WithEndpointConfig(Config cfg);
  friend Option WithInClusterOptions(InClusterOptions opts);
  friend Option WithInitialSync(base::Duration limit, base::Duration step);
  friend Option WithClientOptions(ClientOptions opts);
  friend Option WithReflectorOptions(ReflectorOptions opts);
  friend Option WithExporterOptions(exporterOptions opts);
  friend Option WithStorageRetryWait(base::Duration wait);

  explicit Collector(std::string hostname);

  // Starts one reflector's task; the caller holds mu_.
  template <class T>
  void startLocked(const base::Context& ctx, const std::shared_ptr<reflector<T>>& r,
                   const std::string& name);
  template <class T>
  std::shared_ptr<reflector<T>> makeReflector(const std::string& path, const std::string& name,
                                              bool sync);
  void markSync();
  void warnOnce(const std::string& key, std::string_view msg, const log::Attrs& attrs);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  base::Duration interval_ = kCollectInterval;
  base::Duration reconcileInterval_ = kReconcileInterval;
  base::Duration componentInterval_ = kComponentInterval;
  base::Duration pendingThreshold_ = kPendingThreshold;
  std::string clusterName_;
  std::shared_ptr<reflector<CronJob>> cronJobs_;
  base::Time lastCronSnapshot_{};
  bool capJobs_ = true;
  bool capAvailability_ = true;
  bool capResources_ = true;
  bool capCNPG_ = true;
  bool capIngress_ = true;
  bool capIngressLogs_ = false;
  std::string ingressLogNamespace_ = "ingress-nginx";
  std::string spoolDir_;
  std::function<void()> urgent_;
  std::shared_ptr<reflector<CNPGCluster>> cnpgClusters_;
  std::shared_ptr<reflector<CNPGPooler>> cnpgPoolers_;
  std::unordered_map<std::string, cnpgCounters> cnpgLast_;  // guarded by mu_
  base::Time lastCNPGSnapshot_{};
  http::Client scraper_;
  exporterOptions exporter_;
  std::shared_ptr<reflector<Ingress>> ingresses_;
  // Per controller and Ingress: podRef "|" ingressKey.
  std::unordered_map<std::string, ingressCounters> ingressLast_;  // guarded by mu_
  base::Time lastIngressSnapshot_{};  // guarded by mu_
  std::optional<Config> cfg_;
  std::shared_ptr<const Client> client_;
  std::once_flag watchOnce_;
  base::CancelFunc watchCancel_;
  std::vector<std::thread> watchers_;
  std::shared_ptr<reflector<Pod>> pods_;
  std::shared_ptr<reflector<Node>> nodes_;
  std::shared_ptr<reflector<ReplicaSet>> replicaSets_;
  std::shared_ptr<reflector<Job>> jobs_;
  std::shared_ptr<reflector<Deployment>> deployments_;
  std::shared_ptr<reflector<StatefulSet>> statefulSets_;
  std::shared_ptr<reflector<DaemonSet>> daemonSets_;
  std::shared_ptr<reflector<PodDisruptionBudget>> pdbs_;
  std::shared_ptr<reflector<EndpointSlice>> endpoints_;
  std::atomic<int64_t> lastSync_{0};
  std::atomic<std::shared_ptr<const std::unordered_set<std::string>>> excludedNamespaces_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::string serverVersion_;
  base::Time lastVersionCheck_{};
  base::Time lastReconcile_{};
  base::Time lastComponents_{};
  std::vector<metrics::Snapshot> pending_;
  noisePolicy noise_ = defaultNoisePolicy();
  std::unordered_set<std::string> lastNodeKeys_;
  std::optional<base::Time> reclaimedAt_;
  // Free space per filesystem over the last 72 h; made at the first storage collection.
  std::optional<storageHistoryMap> storageHistory_;
  // Where the next cycle's storage collection starts in the name-sorted node list.
  size_t storageCursor_ = 0;
  std::atomic<int64_t> nodeCycles_{0};
  // The cluster's own host names, replaced whole and read without a lock by the followers.
  std::shared_ptr<ownHostList> ownHostsCache_ = std::make_shared<ownHostList>();
  std::shared_ptr<edgeTracker> edge_;        // guarded by mu_
  std::shared_ptr<logFollowers> logs_;       // guarded by mu_
  std::unordered_set<std::string> edgeWarned_;  // guarded by mu_
  healthMemory health_;

  // Construction seams; the defaults are those of a real cluster.
  std::function<base::Time()> now_ = base::Now;
  std::optional<InClusterOptions> inClusterOpts_;
  base::Duration initialSyncLimit_ = kInitialSyncLimit;
  base::Duration initialSyncStep_ = kInitialSyncStep;
  ClientOptions clientOpts_;
  ReflectorOptions reflectorOpts_;
  base::Duration storageRetryWait_ = kRetryWait;
};

// Builds the collector; it never fails. Outside a cluster, or when the API client cannot be
// built, it is inactive.
std::shared_ptr<Collector> NewCollector(std::string hostname, std::vector<Option> opts = {});

Option WithLogger(log::Logger logger);
Option WithCapabilities(bool jobs, bool availability, bool resources, bool cnpg, bool ingress,
                        bool ingressLogs);
// An empty namespace keeps "ingress-nginx".
Option WithIngressLogs(std::string ns);
Option WithSpoolDir(std::string dir);
Option WithUrgent(std::function<void()> urgent);

// Test seams. The clock of the cycle and of the reflectors' sync marks.
Option WithClock(std::function<base::Time()> now);
// An endpoint configuration given instead of the one the process environment describes.
Option WithEndpointConfig(Config cfg);
// Where in-cluster detection looks.
Option WithInClusterOptions(InClusterOptions opts);
// The first cycle's wait for the core caches: its limit and its polling step.
Option WithInitialSync(base::Duration limit, base::Duration step);
Option WithClientOptions(ClientOptions opts);
// Options of every reflector; their wall clock is always the collector's.
Option WithReflectorOptions(ReflectorOptions opts);
// Exporter ports, the read deadline and the wait before a retry.
Option WithExporterOptions(exporterOptions opts);
// The wait before a kubelet's summary is asked for a second time.
Option WithStorageRetryWait(base::Duration wait);

}  // namespace stelvarin::collectors::k8s
