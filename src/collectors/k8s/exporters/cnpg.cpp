// CloudNativePG collection: the report built from the Cluster and Pooler caches and the exporter
// reads of one cycle, the counter table behind the database rates, the "k8s_cnpg" snapshot and
// the k8s_cnpg_ gauges.
#include "collectors/k8s/exporters/cnpg.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "collectors/k8s/exporters/exporter.h"
#include "collectors/k8s/exporters/exporter_report.h"

namespace stelvarin::collectors::k8s {

namespace {

// At most this many exporter reads per cycle, and this many at once.
constexpr size_t kMaxCNPGTargets = 48;

wantedSet wantedOf(std::initializer_list<const char*> names) {
  wantedSet w;
  for (const char* n : names) w.emplace(n, true);
  return w;
}

// One exporter to read in this cycle.
struct target {
  // An index and not a pointer, because report.Clusters still grows while the targets are
  // gathered.
  size_t clusterIdx = 0;
  std::string instance;   // empty for a pooler pod
  std::string poolerKey;  // namespace "/" name; empty for an instance
  std::string ip;
  int port = 0;
  // Points at one of the function-local static sets below, which outlive the reads.
  const wantedSet* want = nullptr;
};

// One database's figures while the primary's samples are read.
struct raw {
  double size = 0;
  double commits = 0;
  double rollbacks = 0;
  double tupReturn = 0;
  double blksHit = 0;
  double blksRead = 0;
  double deadlocks = 0;
  double backends = 0;
  // Set by the size sample. A database without one gets no entry in the report.
  bool seen = false;
  bool spoiled = false;  // a counter was not a number: no rate from this reading
};

// A value that is not a finite number takes no part in a maximum.
void largest(std::optional<double>& max, double v) {
  // The first finite value is taken whatever its sign, so a maximum of negative values stays
  // negative and does not become 0.
  if (std::isfinite(v) && (!max || v > *max)) max = v;
}

// Also the part before "|" in the keys of the counter table, which pruneCNPGCounters splits off
// again.
std::string clusterKeyOf(const cnpgClusterState& c) { return c.Namespace + "/" + c.Name; }

// Zero counts as unknown here: the key is left out of the JSON.
void putInt(base::Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Scraped and reachable are both written, so a reader can tell an instance that was not tried from
// one that gave no samples.
base::Json instanceJson(const cnpgInstanceState& i) {
  base::Json j = base::Json::object();
  j["name"] = i.Name;
  j["role"] = i.Role;
  j["healthy"] = i.Healthy;
  putInt(j, "timeline_id", i.TimelineID);
  j["scraped"] = i.Scraped;
  j["reachable"] = i.Reachable;
  putString(j, "postgres_version", i.PostgresVersion);
  j["in_recovery"] = i.InRecovery;
  putOptional(j, "lag_seconds", i.LagSeconds);
  putOptional(j, "streaming_replicas", i.StreamingReplicas);
  putOptional(j, "replication_slots_active", i.SlotsActive);
  putOptional(j, "backends", i.Backends);
  putOptional(j, "postgres_up", i.PostgresUp);
  putOptional(j, "max_connections", i.MaxConnections);
  putOptional(j, "longest_transaction_seconds", i.LongestTxSeconds);
  return j;
}

base::Json databaseJson(const cnpgDatabaseState& d) {
  base::Json j = base::Json::object();
  j["name"] = d.Name;
  j["size_bytes"] = d.SizeBytes;
  putOptional(j, "transactions_per_second", d.TransactionsPerSecond);
  putOptional(j, "rollbacks_per_second", d.RollbacksPerSecond);
  putOptional(j, "tuples_read_per_second", d.TuplesReadPerSecond);
  putOptional(j, "cache_hit_ratio", d.CacheHitRatio);
  j["deadlocks"] = d.Deadlocks;
  j["backends"] = d.Backends;
  return j;
}

base::Json poolerJson(const cnpgPoolerState& p) {
  base::Json j = base::Json::object();
  j["namespace"] = p.Namespace;
  j["name"] = p.Name;
  j["cluster"] = p.Cluster;
  j["type"] = p.Type;
  putString(j, "phase", p.Phase);
  j["instances"] = p.Instances;
  j["scraped"] = p.Scraped;
  j["reachable"] = p.Reachable;
  putString(j, "pool_mode", p.PoolMode);
  putOptional(j, "queries_per_second", p.QueriesPerSecond);
  putOptional(j, "avg_query_time_ms", p.AvgQueryTimeMs);
  putOptional(j, "avg_wait_time_ms", p.AvgWaitTimeMs);
  j["clients_active"] = p.ClientsActive;
  j["clients_waiting"] = p.ClientsWaiting;
  j["servers_active"] = p.ServersActive;
  j["servers_idle"] = p.ServersIdle;
  j["max_wait_seconds"] = p.MaxWaitSeconds;
  return j;
}

}  // namespace

// Goes to the scraper with each instance target. A metric newly handled in applyInstanceSamples,
// databaseStates or exporterUpdateTime needs its name here too.
const wantedSet& cnpgInstanceWanted() {
  static const wantedSet w = wantedOf({
      "cnpg_pg_settings_setting",
      "cnpg_collector_up",
      "cnpg_last_update_timestamp",
      "cnpg_collector_postgres_version",
      "cnpg_pg_replication_lag",
      "cnpg_pg_replication_in_recovery",
      "cnpg_pg_replication_streaming_replicas",
      "cnpg_pg_replication_slots_active",
      "cnpg_backends_total",
      "cnpg_backends_max_tx_duration_seconds",
      "cnpg_pg_database_size_bytes",
      "cnpg_pg_stat_database_xact_commit",
      "cnpg_pg_stat_database_xact_rollback",
      "cnpg_pg_stat_database_tup_returned",
      "cnpg_pg_stat_database_blks_hit",
      "cnpg_pg_stat_database_blks_read",
      "cnpg_pg_stat_database_deadlocks",
      "cnpg_pg_stat_database_numbackends",
  });
  return w;
}

// The counterpart for pooler pods. The average times need the query counts as their weights, so
// those names belong together.
const wantedSet& cnpgPoolerWanted() {
  static const wantedSet w = wantedOf({
      "cnpg_pgbouncer_stats_avg_query_count",
      "cnpg_pgbouncer_stats_avg_query_time",
      "cnpg_pgbouncer_stats_avg_wait_time",
      "cnpg_pgbouncer_pools_cl_active",
      "cnpg_pgbouncer_pools_cl_waiting",
      "cnpg_pgbouncer_pools_sv_active",
      "cnpg_pgbouncer_pools_sv_idle",
      "cnpg_pgbouncer_pools_maxwait",
      "cnpg_pgbouncer_pools_pool_mode",
  });
  return w;
}

// Any other number gives an empty view, which leaves the pool mode unset so that a later sample
// can still supply it.
std::string_view poolModeName(double v) {
  // Compared as doubles: a value such as 1e300 or NaN has no integer form to convert to.
  if (v == 1.0) return "statement";
  if (v == 2.0) return "transaction";
  if (v == 3.0) return "session";
  return {};
}

// Copies one read into the instance whatever the order of the samples. Backends and slots are
// summed over their series, the longest transaction is a maximum, and for the other figures the
// last usable sample wins.
void applyInstanceSamples(cnpgInstanceState& inst, const std::vector<promSample>& samples) {
  for (const promSample& s : samples) {
    if (!usable(s)) continue;
    const std::string& n = s.Name;
    if (n == "cnpg_collector_up") {
      inst.PostgresUp = s.Value;
    } else if (n == "cnpg_backends_total") {
      addTo(inst.Backends, s.Value);
    } else if (n == "cnpg_pg_replication_lag") {
      inst.LagSeconds = s.Value;
    } else if (n == "cnpg_pg_settings_setting") {
      // The metric carries the setting's name as a label; the other settings are passed over.
      if (labelOf(s, "name") == "max_connections") inst.MaxConnections = s.Value;
    } else if (n == "cnpg_collector_postgres_version") {
      std::string full(labelOf(s, "full"));
      // An empty label leaves a version found earlier in place.
      if (!full.empty()) inst.PostgresVersion = std::move(full);
    } else if (n == "cnpg_pg_replication_in_recovery") {
      inst.InRecovery = s.Value == 1.0;
    } else if (n == "cnpg_pg_replication_slots_active") {
      addTo(inst.SlotsActive, s.Value);
    } else if (n == "cnpg_backends_max_tx_duration_seconds") {
      largest(inst.LongestTxSeconds, s.Value);
    } else if (n == "cnpg_pg_replication_streaming_replicas") {
      inst.StreamingReplicas = s.Value;
    }
  }
  // Counts the samples before the usable filter: a read whose values were all unusable is still
  // reachable, one without samples is not.
  inst.Reachable = !samples.empty();
}

// Merges the reads of a pooler's pods, one sample list per pod. Client and server counts add up,
// the longest wait is a maximum, and the averages are weighted by query count.
void applyPoolerSamples(cnpgPoolerState& p, const std::vector<std::vector<promSample>>& pods) {
  // Nothing measured on any pod: the state keeps its defaults and its rates stay unset.
  if (std::all_of(pods.begin(), pods.end(), [](const auto& samples) { return samples.empty(); })) {
    return;
  }
  p.Reachable = true;
  // A mean of per-database averages in microseconds, each weighted by its query count.
  struct weightedMean {
    // With averages of 2000 and 4000 microseconds and query counts of 30 and 10, sum is 100000 and
    // weights is 40, so ms() gives 2.5. A plain mean would give 3.
    double sum = 0;
    double weights = 0;
    std::optional<double> ms() const {
      // No queries means no average. The field stays unset, and no division by zero takes place.
      if (weights == 0) return std::nullopt;
      return sum / weights / 1000;
    }
  };
  weightedMean queryTime, waitTime;
  double total = 0;
  // Tells a query count of 0 from no count at all; the first gives a rate of 0, the second gives
  // none.
  bool counted = false;
  for (const std::vector<promSample>& samples : pods) {
    // Each pod's averages cover its own queries, so they weigh by its own counts.
    std::map<std::string, double, std::less<>> weight;  // this pod's query counts by database
    for (const promSample& s : samples) {
      if (!usable(s)) continue;
      const std::string& n = s.Name;
      if (n == "cnpg_pgbouncer_pools_maxwait") {
        if (s.Value > p.MaxWaitSeconds) p.MaxWaitSeconds = s.Value;
      } else if (n == "cnpg_pgbouncer_pools_sv_idle") {
        p.ServersIdle += s.Value;
      } else if (n == "cnpg_pgbouncer_pools_cl_active") {
        p.ClientsActive += s.Value;
      } else if (n == "cnpg_pgbouncer_pools_sv_active") {
        p.ServersActive += s.Value;
      } else if (n == "cnpg_pgbouncer_pools_cl_waiting") {
        p.ClientsWaiting += s.Value;
      } else if (n == "cnpg_pgbouncer_pools_pool_mode") {
        // The entry for the database named "pgbouncer" is skipped. Among the others the first
        // known mode stands for the whole pooler.
        if (p.PoolMode.empty() && labelOf(s, "database") != "pgbouncer") {
          p.PoolMode = std::string(poolModeName(s.Value));
        }
      } else if (n == "cnpg_pgbouncer_stats_avg_query_count") {
        // Kept per pod and database; a table shared by the pods would weigh one pod's average by
        // another's queries.
        weight[std::string(labelOf(s, "database"))] += s.Value;
        total += s.Value;
        counted = true;
      }
    }
    // A second pass, because an average may stand before its query count in the samples.
    for (const promSample& s : samples) {
      if (!usable(s)) continue;
      weightedMean* mean = s.Name == "cnpg_pgbouncer_stats_avg_query_time"  ? &queryTime
                           : s.Name == "cnpg_pgbouncer_stats_avg_wait_time" ? &waitTime
                                                                            : nullptr;
      if (mean == nullptr) continue;
      auto it = weight.find(labelOf(s, "database"));
      // An average without a matching count gets weight 0 and so changes neither sum nor weights.
      const double w = it == weight.end() ? 0 : it->second;
      mean->sum += s.Value * w;
      mean->weights += w;
    }
  }
  // The client, server and wait figures are already filled in; just the rate and the averages stay
  // unset.
  if (!counted) return;
  p.QueriesPerSecond = total;
  p.AvgQueryTimeMs = queryTime.ms();
  p.AvgWaitTimeMs = waitTime.ms();
}

// Gives the time of the first valid sample; an invalid one is passed over and the search goes on.
std::optional<base::Time> exporterUpdateTime(const std::vector<promSample>& samples) {
  // The largest whole second a nanosecond time point holds.
  constexpr double kMaxSeconds = 9223372036.0;
  for (const promSample& s : samples) {
    if (s.Name != "cnpg_last_update_timestamp") continue;
    // Anything not finite, not positive or beyond the time range counts as absent.
    if (!std::isfinite(s.Value) || !(s.Value > 0) || std::trunc(s.Value) > kMaxSeconds) continue;
    // The fraction is dropped, so 1700000000.9 becomes 1700000000. The checks above keep the value
    // within the integer's range, without which the cast would be undefined.
    return base::FromUnixSeconds(static_cast<int64_t>(std::trunc(s.Value)));
  }
  return std::nullopt;
}

base::Json cnpgClusterJson(const cnpgClusterState& c) {
  base::Json j = base::Json::object();
  j["namespace"] = c.Namespace;
  j["name"] = c.Name;
  putString(j, "phase", c.Phase);
  j["healthy"] = c.Healthy;
  putString(j, "primary", c.Primary);
  putString(j, "switchover_to", c.SwitchoverTo);
  j["instances_ready"] = c.InstancesReady;
  j["instances_total"] = c.InstancesTotal;
  putInt(j, "timeline_id", c.TimelineID);
  putString(j, "image", c.Image);
  putInt(j, "postgres_major", c.PostgresMajor);
  putString(j, "write_service", c.WriteService);
  putString(j, "read_service", c.ReadService);
  putOptional(j, "max_lag_seconds", c.MaxLagSeconds);
  // Stays 0 when no primary was read; "databases" is null in that case, which tells it from a
  // measured 0.
  j["total_size_bytes"] = c.TotalSizeBytes;
  putOptional(j, "transactions_per_second", c.TransactionsSec);
  j["instances"] = listJson(c.Instances, instanceJson);
  // Null means that no primary gave samples, an empty array that the read held no database with a
  // size.
  if (c.Databases) {
    base::Json a = base::Json::array();
    for (const auto& d : *c.Databases) a.push_back(databaseJson(d));
    j["databases"] = std::move(a);
  } else {
    j["databases"] = nullptr;
  }
  j["poolers"] = listJson(c.Poolers, poolerJson);
  return j;
}

metrics::Snapshot cnpgSnapshot(const cnpgReport& report, base::Time now) {
  base::Json clusters = base::Json::array();
  for (const auto& c : report.Clusters) clusters.push_back(cnpgClusterJson(c));
  base::Json payload = base::Json::object();
  payload["cluster"] = report.ClusterName;
  payload["postgres_clusters"] = std::move(clusters);
  payload["evaluated_at"] = base::FormatRFC3339UTC(now);
  return metrics::Snapshot{"k8s_cnpg", std::move(payload)};
}

cnpgCollection::cnpgCollection(std::string clusterName, std::string hostname, log::Logger logger)
    : exporterCollection(std::move(clusterName), std::move(hostname), std::move(logger)) {}

// Works in three steps: it builds the report from the caches and lists the exporters to read,
// reads them, then puts the samples back by index and derives the totals. Clusters and poolers
// come in by value because they are sorted here.
cnpgReport cnpgCollection::collectCNPG(const base::Context& ctx, const exporterScraper& scraper,
                                       objectList<CNPGCluster> clusters,
                                       objectList<CNPGPooler> poolers, const objectList<Pod>& pods,
                                       const namespaceFilter& skip, base::Time now) {
  const exporterOptions& exporter = scraper.options();
  cnpgReport report{clusterName_, {}};
  // Without clusters nothing is read, and the stored counters are left as they are.
  if (clusters.empty()) return report;

  // Running pooler pods with an address, by pooler, in list order.
  std::unordered_map<std::string, std::vector<const Pod*>> poolerPods;
  // The map holds pointers into pods, which must stay unchanged during this call.
  for (const Pod& pod : pods) {
    auto it = pod.Metadata.Labels.find("cnpg.io/poolerName");
    if (it == pod.Metadata.Labels.end() || it->second.empty()) continue;
    if (pod.Status.PodIP.empty() || pod.Status.Phase != "Running") continue;
    // Keyed like the poolers below, by namespace and name, so poolers of the same name in two
    // namespaces stay apart.
    poolerPods[pod.Metadata.Namespace + "/" + it->second].push_back(&pod);
  }
  clusters.sort([](const CNPGCluster& a, const CNPGCluster& b) { return a.key() < b.key(); });
  // The cache hands poolers out in no order; sorted, the read limit falls the same way
  // every cycle.
  poolers.sort([](const CNPGPooler& a, const CNPGPooler& b) { return a.key() < b.key(); });

  std::vector<target> targets;
  for (const CNPGCluster& cl : clusters) {
    // The filter may be empty, in which case no namespace is left out.
    if (skip && skip(cl.Metadata.Namespace)) continue;
    const CNPGClusterStatus& st = cl.Status;
    cnpgClusterState c;
    c.Namespace = cl.Metadata.Namespace;
    c.Name = cl.Metadata.Name;
    c.Phase = st.Phase;
    c.Primary = st.CurrentPrimary;
    // With current primary db-1 and target db-2 a switchover to db-2 is shown, which also makes
    // the cluster unhealthy below. Equal names mean that none is under way.
    if (!st.TargetPrimary.empty() && st.TargetPrimary != st.CurrentPrimary) {
      c.SwitchoverTo = st.TargetPrimary;
    }
    c.InstancesReady = st.ReadyInstances;
    // A status that does not give a count yet falls back to the number asked for in the spec.
    c.InstancesTotal = st.Instances != 0 ? st.Instances : cl.Spec.Instances;
    c.TimelineID = st.TimelineID;
    c.Image = !st.Image.empty() ? st.Image : cl.Spec.ImageName;
    c.PostgresMajor = st.PGDataImageInfo.MajorVersion;
    c.WriteService = st.WriteService;
    c.ReadService = st.ReadService;
    // The first test stops a cluster with 0 of 0 instances from passing as healthy.
    c.Healthy = c.InstancesTotal > 0 && c.InstancesTotal == c.InstancesReady &&
                !c.Primary.empty() && c.SwitchoverTo.empty();
    // The position this cluster gets when it is pushed at the end of the loop body, so nothing
    // else may be added to report.Clusters before that.
    const size_t idx = report.Clusters.size();

    std::vector<std::string> names = st.InstanceNames;
    // When the status lists no names, the instances that reported a state are used instead.
    if (names.empty()) {
      for (const auto& [name, state] : st.InstancesReportedState) names.push_back(name);
    }
    // Sorted so that the read limit takes the same instances from one cycle to the next.
    std::sort(names.begin(), names.end());
    std::unordered_set<std::string> healthy;
    if (auto it = st.InstancesStatus.find("healthy"); it != st.InstancesStatus.end()) {
      healthy.insert(it->second.begin(), it->second.end());
    }
    for (const std::string& name : names) {
      // Used for an instance that is named but has reported no state. Its address is empty, so the
      // instance is listed but not read.
      static const CNPGInstanceState kNoState;
      auto it = st.InstancesReportedState.find(name);
      const CNPGInstanceState& rs = it == st.InstancesReportedState.end() ? kNoState : it->second;
      cnpgInstanceState inst;
      inst.Name = name;
      // Either sign is enough, so two instances can both count as primary while their reported
      // state and the cluster status disagree.
      inst.Role = rs.IsPrimary || name == st.CurrentPrimary ? "primary" : "replica";
      inst.Healthy = healthy.contains(name);
      inst.TimelineID = rs.TimeLineID;
      // An instance without an address, or past the limit of 48, stays in the report with Scraped
      // false and is not counted as unreachable later.
      if (!rs.IP.empty() && targets.size() < kMaxCNPGTargets) {
        inst.Scraped = true;
        targets.push_back({idx, name, {}, rs.IP, exporter.InstancePort, &cnpgInstanceWanted()});
      }
      c.Instances.push_back(std::move(inst));
    }

    for (const CNPGPooler& pl : poolers) {
      if (pl.Metadata.Namespace != c.Namespace || pl.Spec.Cluster.Name != c.Name) continue;
      cnpgPoolerState p;
      p.Namespace = pl.Metadata.Namespace;
      p.Name = pl.Metadata.Name;
      p.Cluster = pl.Spec.Cluster.Name;
      p.Type = pl.Spec.Type.empty() ? "rw" : pl.Spec.Type;
      p.Phase = pl.Status.Phase;
      p.Instances = pl.Status.Instances;
      // The spec is consulted just when the status says 0, so a pooler that is starting shows its
      // intended size.
      if (p.Instances == 0 && pl.Spec.Instances) p.Instances = *pl.Spec.Instances;
      const std::string key = p.Namespace + "/" + p.Name;
      if (auto it = poolerPods.find(key); it != poolerPods.end()) {
        for (const Pod* pod : it->second) {
          // The limit is shared by instances and pooler pods of all clusters. A pooler with some
          // of its pods read still counts as scraped.
          if (targets.size() >= kMaxCNPGTargets) break;
          p.Scraped = true;
          targets.push_back(
              {idx, {}, key, pod->Status.PodIP, exporter.PoolerPort, &cnpgPoolerWanted()});
        }
      }
      c.Poolers.push_back(std::move(p));
    }
    // Safe for the targets already listed, since they name their pooler by key and not by
    // position.
    std::sort(c.Poolers.begin(), c.Poolers.end(),
              [](const cnpgPoolerState& a, const cnpgPoolerState& b) { return a.Name < b.Name; });
    report.Clusters.push_back(std::move(c));
  }

  // The result at index i belongs to targets[i]; the loop below relies on that order.
  auto results = readExporters(ctx, targets.size(), [&](size_t i) {
    const target& t = targets[i];
    return retryOnce(
        ctx, [&] { return scraper.scrapeExporter(ctx, t.ip, t.port, *t.want); },
        exporter.RetryWait);
  });

  std::map<std::string, std::vector<std::vector<promSample>>> pooled;  // by pooler, per pod
  std::map<size_t, std::vector<promSample>> primary;
  std::map<size_t, std::string> primaryName;  // the instance the primary samples came from
  for (size_t i = 0; i < targets.size(); ++i) {
    const target& t = targets[i];
    auto& res = results[i];
    // A failed read is not fatal: the instance keeps Scraped true and Reachable false, and
    // emitCNPG counts it as unreachable.
    if (!res) {
      logger_.Debug(
          "kubernetes: cnpg exporter unreachable",
          {{"ip", t.ip}, {"port", t.port}, log::ErrAttr(res.error()), {"hint", kUnreachableHint}});
      continue;
    }
    if (!t.poolerKey.empty()) {
      // One list per pod that answered. A failed pod adds nothing, so the pooler's figures then
      // cover its other pods.
      pooled[t.poolerKey].push_back(std::move(*res));
      continue;
    }
    cnpgClusterState& c = report.Clusters[t.clusterIdx];
    for (cnpgInstanceState& inst : c.Instances) {
      if (inst.Name != t.instance) continue;
      applyInstanceSamples(inst, *res);
      // A read without any wanted sample measured nothing: no sizes of 0.
      if (inst.Role == "primary" && !res->empty()) {
        // Samples and name are written together. If two instances count as primary, the later one
        // replaces both, and the counters are never filed under the wrong instance.
        primary[t.clusterIdx] = std::move(*res);
        primaryName[t.clusterIdx] = inst.Name;
      }
      break;
    }
  }

  // A second pass, because a pooler can be worked out only when the reads of all its pods have
  // been sorted in.
  for (size_t idx = 0; idx < report.Clusters.size(); ++idx) {
    cnpgClusterState& c = report.Clusters[idx];
    for (cnpgPoolerState& p : c.Poolers) {
      if (auto it = pooled.find(p.Namespace + "/" + p.Name); it != pooled.end()) {
        applyPoolerSamples(p, it->second);
      }
    }
    if (auto it = primary.find(idx); it != primary.end()) {
      c.Databases = databaseStates(clusterKeyOf(c), primaryName[idx], it->second, now);
      c.sizeMeasured = true;
      for (const cnpgDatabaseState& d : *c.Databases) {
        c.TotalSizeBytes += d.SizeBytes;
        // The cluster's rate stays unset until a database has one, so a first cycle shows no rate
        // instead of 0.
        if (d.TransactionsPerSecond) addTo(c.TransactionsSec, *d.TransactionsPerSecond);
      }
    }
    for (const cnpgInstanceState& inst : c.Instances) {
      // The primary's own lag value is left out of the maximum.
      if (inst.Role != "primary" && inst.LagSeconds) largest(c.MaxLagSeconds, *inst.LagSeconds);
    }
  }
  // Has to come after databaseStates, because the database names filled in there decide which
  // counters stay.
  pruneCNPGCounters(report, primary);
  return report;
}

// Groups the primary's samples by database and turns its counters into rates against the previous
// reading, which it then replaces. A first reading therefore gives sizes but no rates.
std::vector<cnpgDatabaseState> cnpgCollection::databaseStates(
    const std::string& clusterKey, const std::string& instance,
    const std::vector<promSample>& samples, base::Time now) {
  std::map<std::string, raw> dbs;  // by name, so the entries come out sorted
  for (const promSample& s : samples) {
    const std::string_view db = s.Labels.get("datname").value_or(std::string_view());
    // Samples without a database name, such as the server settings, are dropped here along with
    // the two templates.
    if (db.empty() || db == "template0" || db == "template1") continue;
    const std::string& n = s.Name;
    raw& r = dbs[std::string(db)];
    // A counter left out would look like a reset now and like a jump once it is back: one that
    // is not a number spoils the reading's rates instead.
    auto counter = [&](double& field) {
      if (usable(s)) {
        field = s.Value;
      } else {
        r.spoiled = true;
      }
    };
    // The counters are handled before the general usable check further down, because a bad value
    // in one of them must mark the reading and not just be skipped.
    if (n == "cnpg_pg_stat_database_xact_commit") {
      counter(r.commits);
    } else if (n == "cnpg_pg_stat_database_xact_rollback") {
      counter(r.rollbacks);
    } else if (n == "cnpg_pg_stat_database_tup_returned") {
      counter(r.tupReturn);
    } else if (n == "cnpg_pg_stat_database_blks_hit") {
      counter(r.blksHit);
    } else if (n == "cnpg_pg_stat_database_blks_read") {
      counter(r.blksRead);
    } else if (!usable(s)) {
      continue;  // counts as absent
    } else if (n == "cnpg_backends_total") {
      // Added up, since one database can have several series of this metric; the other figures
      // keep the last value.
      r.backends += s.Value;
    } else if (n == "cnpg_pg_database_size_bytes") {
      r.size = s.Value;
      r.seen = true;
    } else if (n == "cnpg_pg_stat_database_deadlocks") {
      r.deadlocks = s.Value;
    }
  }
  // Rates follow the exporter's own refresh, not the agent's clock.
  const base::Time measured = exporterUpdateTime(samples).value_or(now);

  std::vector<cnpgDatabaseState> out;
  // Held to the end, since the loop both reads and replaces entries of counters_.
  std::lock_guard lock(mu_);
  for (const auto& [name, r] : dbs) {
    // Without a size there is no entry, and pruneCNPGCounters then drops the database's stored
    // counters, so its rates start afresh.
    if (!r.seen) continue;
    cnpgDatabaseState d;
    d.Name = name;
    d.SizeBytes = r.size;
    d.Deadlocks = r.deadlocks;
    d.Backends = r.backends;
    // A spoiled reading gives no rate and leaves the stored counters as they were, so that the
    // next reading is rated over both intervals.
    if (r.spoiled) {
      // Still listed, which keeps pruneCNPGCounters from dropping the stored counters.
      out.push_back(std::move(d));
      continue;
    }
    std::string key = clusterKey;
    key.append("|").append(name);
    // Each instance keeps statistics of its own: after a failover the new primary's counters
    // say nothing against the old one's.
    if (auto it = counters_.find(key); it != counters_.end() && it->second.instance == instance) {
      const cnpgCounters& prev = it->second;
      // Zero when the exporter has not refreshed since the last cycle; the rates are then left
      // out, which avoids a division by zero.
      const double dt = seconds(measured - prev.when);
      // A counter below its old value means a reset. Over 60 s, commits from 100 to 700 and
      // rollbacks from 10 to 40 give (600 + 30) / 60 = 10.5 transactions and 0.5 rollbacks per
      // second.
      if (dt > 0 && r.commits >= prev.commits && r.rollbacks >= prev.rollbacks) {
        const double rollbacks = r.rollbacks - prev.rollbacks;
        d.TransactionsPerSecond = (r.commits - prev.commits + rollbacks) / dt;
        d.RollbacksPerSecond = rollbacks / dt;
      }
      // Checked apart from the transactions, so a reset of one counter does not cost the other
      // rate.
      if (dt > 0 && r.tupReturn >= prev.tupReturn) {
        d.TuplesReadPerSecond = (r.tupReturn - prev.tupReturn) / dt;
      }
      // The ratio covers the blocks since the last reading and needs no time: 950 hits and 50
      // reads give 95. With no block touched it stays unset.
      if (r.blksHit >= prev.blksHit && r.blksRead >= prev.blksRead) {
        const double hit = r.blksHit - prev.blksHit;
        const double read = r.blksRead - prev.blksRead;
        if (hit + read > 0) d.CacheHitRatio = hit / (hit + read) * 100;
      }
    }
    // Replaced whether rates were given or not, so a counter reset or a failover costs one
    // cycle only.
    counters_[key] = cnpgCounters{measured,    instance,  r.commits, r.rollbacks,
                                  r.tupReturn, r.blksHit, r.blksRead};
    out.push_back(std::move(d));
  }
  return out;
}

// Drops the counters of clusters that are gone from the report and, where the primary was read, of
// databases no longer listed. A cluster whose primary could not be read keeps its counters, so one
// failed read does not cost the next rates.
void cnpgCollection::pruneCNPGCounters(const cnpgReport& report,
                                       const std::map<size_t, std::vector<promSample>>& primary) {
  std::unordered_set<std::string> live;
  // The databases of each cluster whose primary was read this cycle.
  std::unordered_map<std::string, std::unordered_set<std::string>> listed;
  for (size_t idx = 0; idx < report.Clusters.size(); ++idx) {
    const cnpgClusterState& c = report.Clusters[idx];
    const std::string key = clusterKeyOf(c);
    live.insert(key);
    if (primary.contains(idx)) {
      // Creates the entry even when no database follows, so a primary that was read but lists none
      // clears its cluster's counters.
      auto& names = listed[key];
      if (c.Databases) {
        for (const auto& d : *c.Databases) names.insert(d.Name);
      }
    }
  }
  std::lock_guard lock(mu_);
  for (auto it = counters_.begin(); it != counters_.end();) {
    const std::string& k = it->first;
    // Splits at the first bar. Kubernetes names cannot hold one, while a database name may, and
    // its later bars stay part of the name.
    const size_t bar = k.find('|');
    const std::string cluster = k.substr(0, bar);
    bool drop = !live.contains(cluster);
    if (!drop) {
      if (auto l = listed.find(cluster); l != listed.end()) {
        drop = bar == std::string::npos || !l->second.contains(k.substr(bar + 1));
      }
    }
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = drop ? counters_.erase(it) : std::next(it);
  }
}

std::optional<metrics::Snapshot> cnpgCollection::dueSnapshot(const cnpgReport& report,
                                                             base::Time now, base::SteadyTime at,
                                                             base::Duration every) {
  // The order matters: with no clusters the timer is not asked, so an empty report does not use up
  // a turn.
  if (report.Clusters.empty() || !snapshots_.take(at, every)) return std::nullopt;
  return cnpgSnapshot(report, now);
}

// Turns the report into gauges: totals first, then series per cluster, database and pooler. What
// was not measured is left out instead of being sent as 0.
std::vector<metrics::Metric> cnpgCollection::emitCNPG(const cnpgReport& report, base::Time now) {
  std::vector<metrics::Metric> out;
  // No clusters gives no series at all, not even totals of 0.
  if (report.Clusters.empty()) return out;
  out.reserve(24);
  // Set before the first gauge, since both helpers below build through this same builder_.
  builder_.WithTimestamp(now);
  auto gauge = [&](const std::string& name, double v) { out.push_back(builder_.Gauge(name, v)); };
  auto gaugeWith = [&](const std::string& name, double v, const metrics::Labels& labels) {
    out.push_back(builder_.GaugeWithLabels(name, v, labels));
  };

  // countCNPG: the totals.
  double healthy = 0, instTotal = 0, instReady = 0, poolers = 0, instUnreachable = 0;
  for (const auto& c : report.Clusters) {
    if (c.Healthy) ++healthy;
    instTotal += static_cast<double>(c.InstancesTotal);
    instReady += static_cast<double>(c.InstancesReady);
    poolers += static_cast<double>(c.Poolers.size());
    for (const auto& i : c.Instances) {
      // An instance that was never tried, for lack of an address or because of the read limit, is
      // not held against the count.
      if (i.Scraped && !i.Reachable) ++instUnreachable;
    }
  }
  gauge("k8s_cnpg_clusters_total", static_cast<double>(report.Clusters.size()));
  gauge("k8s_cnpg_clusters_healthy", healthy);
  gauge("k8s_cnpg_instances_total", instTotal);
  gauge("k8s_cnpg_instances_ready", instReady);
  gauge("k8s_cnpg_poolers_total", poolers);
  gauge("k8s_cnpg_instances_unreachable", instUnreachable);

  double dbDown = 0, poolersUnreachable = 0;
  std::optional<double> connPercent, maxWait;
  for (const auto& c : report.Clusters) {
    for (const auto& i : c.Instances) {
      // Counts instances whose exporter answered that the database is down; one without that
      // sample is not counted.
      if (i.PostgresUp && *i.PostgresUp == 0) ++dbDown;
      // The fullest instance decides: 85 backends of 100 and 20 of 200 give 85, not a mean. The
      // test for a positive limit guards the division.
      if (i.Reachable && i.Backends && i.MaxConnections && *i.MaxConnections > 0) {
        largest(connPercent, *i.Backends / *i.MaxConnections * 100);
      }
    }
    for (const auto& p : c.Poolers) {
      // A reachable pooler with no waiting gives 0, so the gauge is missing just when no pooler
      // could be read.
      if (p.Reachable) largest(maxWait, p.MaxWaitSeconds);
      if (p.Scraped && !p.Reachable) ++poolersUnreachable;
    }
  }
  gauge("k8s_cnpg_instances_database_down", dbDown);
  if (connPercent) gauge("k8s_cnpg_max_connections_percent", *connPercent);
  if (maxWait) gauge("k8s_cnpg_pooler_max_wait_seconds", *maxWait);
  gauge("k8s_cnpg_poolers_unreachable", poolersUnreachable);

  for (const auto& c : report.Clusters) {
    // cnpgLabels: a fresh set for each series group.
    const metrics::Labels cl{{"namespace", c.Namespace}, {"pg_cluster", c.Name}};
    gaugeWith("k8s_cnpg_cluster_healthy", c.Healthy ? 1 : 0, cl);
    gaugeWith("k8s_cnpg_cluster_instances_ready", static_cast<double>(c.InstancesReady), cl);
    gaugeWith("k8s_cnpg_cluster_instances_total", static_cast<double>(c.InstancesTotal), cl);
    // Tied to sizeMeasured, so a failed read of the primary leaves a gap in the series and not a
    // drop to 0.
    if (c.sizeMeasured) gaugeWith("k8s_cnpg_cluster_size_bytes", c.TotalSizeBytes, cl);
    if (c.MaxLagSeconds) gaugeWith("k8s_cnpg_replication_lag_seconds", *c.MaxLagSeconds, cl);
    if (c.TransactionsSec) gaugeWith("k8s_cnpg_transactions_per_second", *c.TransactionsSec, cl);
    if (c.Databases) {
      for (const auto& d : *c.Databases) {
        // A copy, so that the database label does not get into the cluster's own set, which the
        // poolers below start from as well.
        metrics::Labels dl = cl;
        dl["database"] = d.Name;
        gaugeWith("k8s_cnpg_database_size_bytes", d.SizeBytes, dl);
        if (d.TransactionsPerSecond) {
          gaugeWith("k8s_cnpg_database_transactions_per_second", *d.TransactionsPerSecond, dl);
        }
        if (d.CacheHitRatio) gaugeWith("k8s_cnpg_database_cache_hit_ratio", *d.CacheHitRatio, dl);
      }
    }
    for (const auto& p : c.Poolers) {
      if (!p.Reachable) continue;  // an unreachable pooler has no series of its own
      metrics::Labels pl = cl;
      pl["pooler"] = p.Name;
      gaugeWith("k8s_cnpg_pooler_clients_active", p.ClientsActive, pl);
      gaugeWith("k8s_cnpg_pooler_clients_waiting", p.ClientsWaiting, pl);
      gaugeWith("k8s_cnpg_pooler_servers_active", p.ServersActive, pl);
      // The query figures depend on their own samples, so a pooler can show its client counts
      // without them.
      if (p.QueriesPerSecond) {
        gaugeWith("k8s_cnpg_pooler_queries_per_second", *p.QueriesPerSecond, pl);
      }
      if (p.AvgQueryTimeMs) gaugeWith("k8s_cnpg_pooler_query_time_ms", *p.AvgQueryTimeMs, pl);
      if (p.AvgWaitTimeMs) gaugeWith("k8s_cnpg_pooler_wait_time_ms", *p.AvgWaitTimeMs, pl);
    }
  }
  return out;
}

}  // namespace stelvarin::collectors::k8s
