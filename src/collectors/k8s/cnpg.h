#pragma once

// CloudNativePG clusters as the Kubernetes collector reports them: the operator's view from the
// Cluster and Pooler objects, each instance and pooler as read through its exporter, and the
// databases of each primary with rates against the previous reading.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "collectors/k8s/promtext.h"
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

// The last counters of one database, for rates.
struct cnpgCounters {
  base::Time when{};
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

// Fill an instance entry from its exporter's samples, a pooler entry from the samples of all
// its pods.
void applyInstanceSamples(cnpgInstanceState& inst, const std::vector<promSample>& samples);
void applyPoolerSamples(cnpgPoolerState& pooler, const std::vector<promSample>& samples);

// The time an exporter last refreshed its figures, when it says so in a usable form.
std::optional<base::Time> exporterUpdateTime(const std::vector<promSample>& samples);

// The "postgres_clusters" entries and the whole "k8s_cnpg" snapshot.
base::Json cnpgClusterJson(const cnpgClusterState& c);
metrics::Snapshot cnpgSnapshot(const cnpgReport& report, base::Time now);

}  // namespace stelvarin::collectors::k8s
