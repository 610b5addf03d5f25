#pragma once

// CloudNativePG clusters as the Kubernetes collector reports them: the operator's view from the
// Cluster and Pooler objects, each instance and pooler as read through its exporter, and the
// databases of each primary with rates against the previous reading.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/exporters/exporter.h"
#include "collectors/k8s/exporters/exporter_report.h"
#include "collectors/k8s/exporters/promtext.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

struct cnpgInstanceState {
  std::string Name;
  std::string Role;  // "primary" or "replica"
  bool Healthy = false;
  int64_t TimelineID = 0;
  bool Scraped = false;    // a read was attempted this cycle
  bool Reachable = false;  // the read gave at least one wanted sample
  std::string PostgresVersion;
  bool InRecovery = false;
  std::optional<double> LagSeconds;
  std::optional<double> StreamingReplicas;
  std::optional<double> SlotsActive;
  std::optional<double> Backends;
  std::optional<double> PostgresUp;
  std::optional<double> MaxConnections;
  std::optional<double> LongestTxSeconds;
  bool operator==(const cnpgInstanceState&) const = default;
};

struct cnpgDatabaseState {
  std::string Name;
  double SizeBytes = 0;
  std::optional<double> TransactionsPerSecond;
  std::optional<double> RollbacksPerSecond;
  std::optional<double> TuplesReadPerSecond;
  std::optional<double> CacheHitRatio;  // percent
  double Deadlocks = 0;                 // the cumulative counter
  double Backends = 0;
  bool operator==(const cnpgDatabaseState&) const = default;
};

struct cnpgPoolerState {
  std::string Namespace;
  std::string Name;
  std::string Cluster;  // the owning Cluster's name
  std::string Type;     // "rw" when the Pooler names no type
  std::string Phase;
  int64_t Instances = 0;
  bool Scraped = false;
  bool Reachable = false;
  std::string PoolMode;
  std::optional<double> QueriesPerSecond;
  std::optional<double> AvgQueryTimeMs;
  std::optional<double> AvgWaitTimeMs;
  double ClientsActive = 0;
  double ClientsWaiting = 0;
  double ServersActive = 0;
  double ServersIdle = 0;
  double MaxWaitSeconds = 0;
  bool operator==(const cnpgPoolerState&) const = default;
};

struct cnpgClusterState {
  std::string Namespace;
  std::string Name;
  std::string Phase;
  bool Healthy = false;
  std::string Primary;
  std::string SwitchoverTo;
  int64_t InstancesReady = 0;
  int64_t InstancesTotal = 0;
  int64_t TimelineID = 0;
  std::string Image;
  int64_t PostgresMajor = 0;
  std::string WriteService;
  std::string ReadService;
  std::optional<double> MaxLagSeconds;
  double TotalSizeBytes = 0;
  bool sizeMeasured = false;  // the primary's exporter was read this cycle
  std::optional<double> TransactionsSec;
  std::vector<cnpgInstanceState> Instances;  // by name; null in JSON when empty
  // By name; null in JSON unless the primary was read this cycle (then possibly empty).
  std::optional<std::vector<cnpgDatabaseState>> Databases;
  std::vector<cnpgPoolerState> Poolers;  // by name; null in JSON when empty
  bool operator==(const cnpgClusterState&) const = default;
};

// One collection: the collector's cluster name and the Clusters outside the excluded
// namespaces, in the order of their cache keys.
struct cnpgReport {
  std::string ClusterName;
  std::vector<cnpgClusterState> Clusters;
};

// The last counters of one database, for rates, and the instance they were read from.
struct cnpgCounters {
  base::Time when{};
  std::string instance;
  double commits = 0;
  double rollbacks = 0;
  double tupReturn = 0;
  double blksHit = 0;
  double blksRead = 0;
  bool operator==(const cnpgCounters&) const = default;
};

// The metric names read from instance and from pooler exporters.
const wantedSet& cnpgInstanceWanted();
const wantedSet& cnpgPoolerWanted();
// Pool mode value to name: 1 "statement", 2 "transaction", 3 "session"; empty otherwise.
std::string_view poolModeName(double v);

// Fill an instance entry from its exporter's samples, a pooler entry from the samples of each of
// its pods. Samples that are not finite numbers count as absent.
void applyInstanceSamples(cnpgInstanceState& inst, const std::vector<promSample>& samples);
void applyPoolerSamples(cnpgPoolerState& pooler, const std::vector<std::vector<promSample>>& pods);

// The time an exporter last refreshed its figures, when it says so in a usable form.
std::optional<base::Time> exporterUpdateTime(const std::vector<promSample>& samples);

// The "postgres_clusters" entries and the whole "k8s_cnpg" snapshot.
base::Json cnpgClusterJson(const cnpgClusterState& c);
metrics::Snapshot cnpgSnapshot(const cnpgReport& report, base::Time now);

// CloudNativePG collection: the counters behind the database rates, kept from cycle to cycle,
// and when the last "k8s_cnpg" snapshot was handed out.
class cnpgCollection final : public exporterCollection<cnpgCounters> {
 public:
  cnpgCollection(std::string clusterName, std::string hostname, log::Logger logger);

  // The report of one cycle from the given Clusters, Poolers and pods, each exporter read through
  // scraper; Clusters in namespaces that skip excludes are left out. Exporter failures leave
  // their entries unreachable; it never fails.
  cnpgReport collectCNPG(const base::Context& ctx, const exporterScraper& scraper,
                         objectList<CNPGCluster> clusters, objectList<CNPGPooler> poolers,
                         const objectList<Pod>& pods, const namespaceFilter& skip, base::Time now);
  // The databases of a primary's samples, with rates against the stored counters of the same
  // instance, which it replaces.
  std::vector<cnpgDatabaseState> databaseStates(const std::string& clusterKey,
                                                const std::string& instance,
                                                const std::vector<promSample>& samples,
                                                base::Time now);
  // Drops the counters of vanished clusters, and of databases a read primary no longer lists.
  void pruneCNPGCounters(const cnpgReport& report,
                         const std::map<size_t, std::vector<promSample>>& primary);
  // The k8s_cnpg_ gauges of a report; none for a report without clusters.
  std::vector<metrics::Metric> emitCNPG(const cnpgReport& report, base::Time now);
  // The snapshot of a report with clusters, stamped now, once every has passed on the steady
  // clock (at) since the last one.
  std::optional<metrics::Snapshot> dueSnapshot(const cnpgReport& report, base::Time now,
                                               base::SteadyTime at, base::Duration every);
};

}  // namespace stelvarin::collectors::k8s
