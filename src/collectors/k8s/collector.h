#pragma once

// The collector "kubernetes": inactive outside a cluster; inside one it starts the watch caches
// of the cluster's objects at its first collection and runs a cycle that trusts only the caches
// that are fresh.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "collectors/k8s/client.h"
#include "collectors/k8s/edge.h"
#include "collectors/k8s/health.h"
#include "collectors/k8s/in_cluster.h"
#include "collectors/k8s/logs.h"
#include "collectors/k8s/noise.h"
#include "collectors/k8s/objects.h"
#include "collectors/k8s/watch_cache.h"
#include "http/client.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

class Collector;
using Option = std::function<void(Collector&)>;

// Which caches can be trusted in one cycle.
struct freshness {
  bool pods = false;
  bool nodes = false;
  bool replicaSets = false;
  bool deployments = false;
  bool statefulSets = false;
  bool daemonSets = false;
  bool jobs = false;
  bool cronJobs = false;
  bool pdbs = false;
  bool endpoints = false;
  bool cnpgClusters = false;
  bool cnpgPoolers = false;
  bool ingresses = false;
  bool core = false;  // every cache the health model needs

  bool workloads() const { return deployments && statefulSets && daemonSets; }
  // Pods are judged against their owners, so the owner caches must be current too.
  bool podView() const { return pods && replicaSets && workloads(); }
  // Whether the caches behind an observation kind are current; unknown kinds always are.
  bool covers(std::string_view kind) const;
  bool operator==(const freshness&) const = default;
};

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
  int64_t lastSyncSeconds() const { return lastSync_.load(); }
  // The watch names of the reflectors whose stream is open, in start order.
  std::vector<std::string> openWatches() const;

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

  // The cluster's own host names, replaced whole and read without a lock by the followers.
  struct ownHostList {
    std::atomic<std::shared_ptr<const std::vector<std::string>>> hosts;
  };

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
  http::Client scraper_;
  std::shared_ptr<reflector<Ingress>> ingresses_;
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
  std::atomic<int64_t> nodeCycles_{0};
  std::shared_ptr<ownHostList> ownHostsCache_ = std::make_shared<ownHostList>();
  std::shared_ptr<edgeTracker> edge_;        // guarded by mu_
  std::shared_ptr<logFollowers> logs_;       // guarded by mu_
  std::unordered_set<std::string> edgeWarned_;  // guarded by mu_

  // Construction seams; the defaults are those of a real cluster.
  std::function<base::Time()> now_ = base::Now;
  std::optional<InClusterOptions> inClusterOpts_;
  base::Duration initialSyncLimit_ = kInitialSyncLimit;
  base::Duration initialSyncStep_ = kInitialSyncStep;
  ClientOptions clientOpts_;
  ReflectorOptions reflectorOpts_;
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

}  // namespace stelvarin::collectors::k8s
