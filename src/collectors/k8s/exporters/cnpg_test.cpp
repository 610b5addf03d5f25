/*
 * Runs the CloudNativePG collection against fake HTTP exporters and checks the report, log lines,
 * snapshot payload and gauges that come out. Small builders make the Kubernetes objects and the
 * exposition texts, and the fixture starts the fakes, points the scrape options at them and hands
 * out a collector that pairs one scraper with one collection. A typical test calls start, sets the
 * replies, creates the collector and then collects once or several times. Rates and pruning depend
 * on counters the collection keeps between calls, so those tests reuse one collector. The plain
 * TEST cases feed samples or finished states straight to the functions under test, without HTTP.
 */
#include "collectors/k8s/exporters/cnpg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/json.h"
#include "tests/support/fake_exporters.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeExporters;
using testing::FakeReply;
using testing::PodIP;
using testing::StartExporters;

using stelvarin::testing::kNow;

// Shorthand for one cluster member. The default of primary lets a replica be written as {"a-2",
// ip(2)}, and an empty ip gives an instance that is not read.
struct inst {
  std::string name;
  std::string ip;
  bool primary = false;
};

// Builds a cluster in which all listed instances are healthy and ready, with both counts taken
// from the size of the list. Tests that need a different state change the returned object
// afterwards.
CNPGCluster makeCluster(const std::string& ns, const std::string& name,
                        const std::vector<inst>& instances) {
  CNPGCluster c;
  c.Metadata.Namespace = ns;
  c.Metadata.Name = name;
  c.Status.Phase = "Cluster in healthy state";
  c.Status.Instances = static_cast<int64_t>(instances.size());
  c.Status.ReadyInstances = static_cast<int64_t>(instances.size());
  for (const inst& i : instances) {
    c.Status.InstanceNames.push_back(i.name);
    c.Status.InstancesStatus["healthy"].push_back(i.name);
    // The last value is the timeline, which the snapshot test expects back as "timeline_id":1.
    c.Status.InstancesReportedState[i.name] = CNPGInstanceState{i.ip, i.primary, 1};
    // Current and target primary are set to the same name, so that no switchover is pending.
    // Without a flagged member both stay empty, and with several flagged the last one wins.
    if (i.primary) c.Status.CurrentPrimary = c.Status.TargetPrimary = i.name;
  }
  return c;
}

// An empty type stands for a pooler that does not state one; the report is expected to show it as
// "rw".
CNPGPooler makePooler(const std::string& ns, const std::string& name, const std::string& cluster,
                      const std::string& type = "") {
  CNPGPooler p;
  p.Metadata.Namespace = ns;
  p.Metadata.Name = name;
  p.Spec.Cluster.Name = cluster;
  p.Spec.Type = type;
  p.Spec.Instances = 2;
  return p;
}

Pod poolerPod(const std::string& ns, const std::string& name, const std::string& pooler,
              const std::string& ip, const std::string& phase = "Running") {
  Pod p;
  p.Metadata.Namespace = ns;
  p.Metadata.Name = name;
  // This label ties the pod to its pooler. The pod's own name plays no part in the match: "pool-a"
  // belongs to "main-pooler".
  p.Metadata.Labels["cnpg.io/poolerName"] = pooler;
  p.Status.PodIP = ip;
  p.Status.Phase = phase;
  return p;
}

// A primary's exposition: one database "app" (and the templates, which are passed over).
std::string primaryText(double ts, double commits, double rollbacks, double tuples, double hit,
                        double read, const std::string& extra = "") {
  auto n = [](double v) { return std::to_string(v); };
  // clang-format off
  return "# HELP cnpg_collector_up 1 if PostgreSQL is up\n"
         "cnpg_collector_up 1\n"
         "cnpg_last_update_timestamp " + n(ts) + "\n"
         "cnpg_collector_postgres_version{full=\"16.2\"} 16.2\n"
         "cnpg_pg_settings_setting{name=\"max_connections\"} 100\n"
         "cnpg_pg_settings_setting{name=\"shared_buffers\"} 16384\n"
         "cnpg_backends_total{datname=\"app\",state=\"active\"} 3\n"
         "cnpg_backends_total{datname=\"app\",state=\"idle\"} 2\n"
         "cnpg_backends_max_tx_duration_seconds{datname=\"app\"} 4\n"
         "cnpg_backends_max_tx_duration_seconds{datname=\"postgres\"} 9\n"
         "cnpg_pg_replication_in_recovery 0\n"
         "cnpg_pg_replication_streaming_replicas 1\n"
         "cnpg_pg_replication_slots_active 1\n"
         "cnpg_pg_database_size_bytes{datname=\"app\"} 1.5e+07\n"
         "cnpg_pg_database_size_bytes{datname=\"template1\"} 7e+06\n"
         "cnpg_pg_stat_database_xact_commit{datname=\"app\"} " + n(commits) + "\n"
         "cnpg_pg_stat_database_xact_rollback{datname=\"app\"} " + n(rollbacks) + "\n"
         "cnpg_pg_stat_database_tup_returned{datname=\"app\"} " + n(tuples) + "\n"
         "cnpg_pg_stat_database_blks_hit{datname=\"app\"} " + n(hit) + "\n"
         "cnpg_pg_stat_database_blks_read{datname=\"app\"} " + n(read) + "\n"
         "cnpg_pg_stat_database_deadlocks{datname=\"app\"} 1\n" + extra;
  // clang-format on
}

// The lag is taken as text rather than as a number, so that a test can also serve "NaN".
std::string replicaText(const std::string& lag) {
  return "cnpg_collector_up 1\ncnpg_pg_replication_in_recovery 1\ncnpg_pg_replication_lag " + lag +
         "\n";
}

// One pod's worth of pooler samples. The "pgbouncer" rows are there to show which rules skip that
// database and which do not: its pool mode 3 is ignored in favour of the mode of "app", while its
// query count is added, giving 30 + 10 = 40 queries per second for each pod.
const std::string kPoolerText =
    "cnpg_pgbouncer_pools_cl_active{database=\"app\"} 4\n"
    "cnpg_pgbouncer_pools_cl_waiting{database=\"app\"} 1\n"
    "cnpg_pgbouncer_pools_sv_active{database=\"app\"} 2\n"
    "cnpg_pgbouncer_pools_sv_idle{database=\"app\"} 3\n"
    "cnpg_pgbouncer_pools_maxwait{database=\"app\"} 0.5\n"
    "cnpg_pgbouncer_pools_pool_mode{database=\"pgbouncer\"} 3\n"
    "cnpg_pgbouncer_pools_pool_mode{database=\"app\"} 2\n"
    "cnpg_pgbouncer_stats_avg_query_count{database=\"app\"} 30\n"
    "cnpg_pgbouncer_stats_avg_query_count{database=\"pgbouncer\"} 10\n"
    "cnpg_pgbouncer_stats_avg_query_time{database=\"app\"} 2000\n"
    "cnpg_pgbouncer_stats_avg_query_time{database=\"pgbouncer\"} 6000\n"
    "cnpg_pgbouncer_stats_avg_wait_time{database=\"app\"} 100\n";

// Holds the fakes, their addresses, the scrape options and the log sink shared by the tests. Call
// start before collector(), because the scraper takes its own copy of the options and would not
// see a port set later. A test whose objects carry no addresses can leave start out.
class CNPGTest : public ::testing::Test {
 protected:
  // Starts n fake exporters whose addresses are derived from testCase, a different number in each
  // test that calls this. It returns void because ASSERT_EQ leaves the function it stands in with
  // a plain return.
  void start(int testCase, int n) {
    std::vector<std::string> ips;
    for (int i = 1; i <= n; ++i) ips.push_back(PodIP(testCase, i));
    ips_ = ips;
    fakes_ = StartExporters(ips, 9187);
    ASSERT_EQ(fakes_.at.size(), ips.size());
    // The fakes share one port and differ by address alone, so instance and pooler reads both
    // reach them.
    ex_.InstancePort = ex_.PoolerPort = fakes_.port;
    // scrapeExporter uses this as the deadline of a read. It lies well above the 2 s and 3 s for
    // which some tests hold a reply, so the deadline does not end those reads first.
    ex_.Timeout = 10s;
    // Short, so that tests with failing exporters do not spend their time waiting for the retry.
    ex_.RetryWait = 50ms;
  }
  // The CloudNativePG part as the cycle drives it: the fixture's exporters read through one
  // scraper, and the namespaces skip excludes.
  struct part {
    part(const exporterOptions& ex, log::Logger logger)
        : scraper(ex), cnpg("node-1", "node-1", std::move(logger)) {}
    exporterScraper scraper;
    // Keeps the previous counter values from one collectCNPG call to the next. A new part
    // therefore starts without rates.
    cnpgCollection cnpg;
    // Handed over on each call, so a test may set it after the collector has been created. Left
    // empty, it excludes no namespace.
    namespaceFilter skip;
    cnpgReport collectCNPG(const base::Context& ctx, const std::vector<CNPGCluster>& clusters,
                           const std::vector<CNPGPooler>& poolers, const std::vector<Pod>& pods,
                           base::Time now) {
      return cnpg.collectCNPG(ctx, scraper, clusters, poolers, pods, skip, now);
    }
  };
  // The logger lets debug lines through because the "exporter unreachable" line is written at that
  // level and the tests look for it in sink_.
  std::unique_ptr<part> collector() {
    return std::make_unique<part>(ex_, log::Logger(sink_, log::Level::kDebug));
  }
  // Numbers start at 1, as in PodIP, and must not exceed the n given to start. fake(n) counts the
  // same way, so ip(n) is the address of fake(n).
  const std::string& ip(int n) const { return ips_[n - 1]; }
  testing::FakeService& fake(int n) { return fakes_[n - 1]; }
  // Sets the standing reply, which is given for each read until it is replaced. Replies put in
  // with Enqueue or EnqueueN are used up first.
  void serve(int n, std::string text) {
    fake(n).SetReply("/metrics", FakeReply::Of(200, std::move(text)));
  }

  FakeExporters fakes_;
  std::vector<std::string> ips_;
  exporterOptions ex_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

// Follows one collector through four cycles: a first read without rates, a normal second one, one
// in which the exporter's time stands still, and one with a counter that went down. Fakes 1 and 2
// are the instances, 3 and 4 the pooler pods.
TEST_F(CNPGTest, BuildsTheReportFromObjectsAndExporters) {
  start(20, 4);
  serve(1, primaryText(1000, 100, 10, 500, 90, 10));
  serve(2, replicaText("2.5"));
  serve(3, kPoolerText);
  serve(4, kPoolerText);
  CNPGCluster cl = makeCluster("db", "main", {{"main-1", ip(1), true}, {"main-2", ip(2)}});
  cl.Status.Instances = 0;  // no status count: the desired count stands in
  cl.Spec.Instances = 2;
  cl.Status.Image = "ghcr.io/cloudnative-pg/postgresql:16.2";
  cl.Status.PGDataImageInfo.MajorVersion = 16;
  cl.Status.WriteService = "main-rw";
  cl.Status.ReadService = "main-r";
  cl.Status.TimelineID = 3;
  // The pending pod shares its address with pool-b, so reading it by mistake would show up as a
  // second request at fake 4. The pod of main-ro is running but has no address, which leaves that
  // pooler unscraped.
  std::vector<Pod> pods = {poolerPod("db", "pool-a", "main-pooler", ip(3)),
                           poolerPod("db", "pool-b", "main-pooler", ip(4)),
                           poolerPod("db", "pool-c", "main-pooler", ip(4), "Pending"),
                           poolerPod("db", "ro-a", "main-ro", "")};
  auto c = collector();
  // The poolers are passed out of name order to show that the report sorts them. The one in
  // namespace "other" names a cluster "main" too, but must not be attached to db/main.
  cnpgReport r = c->collectCNPG(
      base::Context::Background(), {cl},
      {makePooler("db", "main-ro", "main", "ro"), makePooler("db", "main-pooler", "main"),
       makePooler("other", "main-pooler", "main")},
      pods, kNow);
  EXPECT_EQ(r.ClusterName, "node-1");
  ASSERT_EQ(r.Clusters.size(), 1u);
  const cnpgClusterState& s = r.Clusters[0];
  EXPECT_EQ(s.InstancesTotal, 2);
  EXPECT_TRUE(s.Healthy);
  EXPECT_EQ(s.Primary, "main-1");
  EXPECT_EQ(s.SwitchoverTo, "");
  ASSERT_EQ(s.Instances.size(), 2u);
  const cnpgInstanceState& p = s.Instances[0];
  EXPECT_EQ(p.Role, "primary");
  EXPECT_TRUE(p.Healthy && p.Scraped && p.Reachable);
  EXPECT_EQ(p.PostgresVersion, "16.2");
  // Sum over the states of the connections: 3 active + 2 idle.
  EXPECT_EQ(p.Backends, 5);
  EXPECT_EQ(p.MaxConnections, 100);
  // The maximum over the databases, 4 s for "app" and 9 s for "postgres". A database that is
  // missing from the report's list still counts here.
  EXPECT_EQ(p.LongestTxSeconds, 9);
  EXPECT_EQ(p.SlotsActive, 1);
  EXPECT_FALSE(p.InRecovery);
  const cnpgInstanceState& rep = s.Instances[1];
  EXPECT_EQ(rep.Role, "replica");
  EXPECT_TRUE(rep.InRecovery);
  EXPECT_EQ(rep.LagSeconds, 2.5);
  EXPECT_EQ(s.MaxLagSeconds, 2.5);

  // First read of the primary: sizes, backends and deadlocks, no rates.
  ASSERT_TRUE(s.Databases);
  // The exposition has a size for template1 as well; it must not appear in the list or in the
  // total size.
  ASSERT_EQ(s.Databases->size(), 1u);
  const cnpgDatabaseState& d = (*s.Databases)[0];
  EXPECT_EQ(d.Name, "app");
  EXPECT_EQ(d.SizeBytes, 1.5e7);
  EXPECT_EQ(d.Backends, 5);
  EXPECT_EQ(d.Deadlocks, 1);
  // Rates and the hit ratio come from the difference between two reads, and on the first read
  // there is nothing to subtract from.
  EXPECT_FALSE(d.TransactionsPerSecond || d.CacheHitRatio || d.TuplesReadPerSecond);
  EXPECT_TRUE(s.sizeMeasured);
  EXPECT_EQ(s.TotalSizeBytes, 1.5e7);
  EXPECT_FALSE(s.TransactionsSec);

  // Poolers by name; both running pods are read and pooled, the pending one is not.
  ASSERT_EQ(s.Poolers.size(), 2u);
  const cnpgPoolerState& pool = s.Poolers[0];
  EXPECT_EQ(pool.Name, "main-pooler");
  EXPECT_EQ(pool.Type, "rw");
  EXPECT_EQ(pool.Instances, 2);
  EXPECT_TRUE(pool.Scraped && pool.Reachable);
  // The gauges of the two running pods are added up, 4 + 4 here, whereas the wait below is the
  // longest of the two: 0.5, not 1.
  EXPECT_EQ(pool.ClientsActive, 8);
  EXPECT_EQ(pool.ClientsWaiting, 2);
  EXPECT_EQ(pool.ServersActive, 4);
  EXPECT_EQ(pool.ServersIdle, 6);
  EXPECT_EQ(pool.MaxWaitSeconds, 0.5);
  EXPECT_EQ(pool.PoolMode, "transaction");
  // Two pods with 30 + 10 queries each, so the queries on the "pgbouncer" database are included.
  EXPECT_EQ(pool.QueriesPerSecond, 80);
  // (2000·60 + 6000·20) / 80 µs = 3 ms; the wait time has the app weight only.
  EXPECT_EQ(pool.AvgQueryTimeMs, 3);
  // The exposition has a wait time for "app" alone, so the divisor is 60 and not 80: 100·60 / 60 =
  // 100 µs = 0.1 ms. Dividing by the full count would give 0.075.
  EXPECT_EQ(pool.AvgWaitTimeMs, 0.1);
  const cnpgPoolerState& ro = s.Poolers[1];
  EXPECT_EQ(ro.Name, "main-ro");
  EXPECT_EQ(ro.Type, "ro");
  EXPECT_FALSE(ro.Scraped || ro.Reachable);
  EXPECT_EQ(fake(3).Count(), 1u);
  EXPECT_EQ(fake(4).Count(), 1u);

  // Next cycle, 10 s later by the exporter's clock: rates.
  serve(1, primaryText(1010, 150, 20, 700, 180, 20));
  // The collector's clock moves by 1 s while the exporter's moves by 10 s, so the rates below hold
  // only if the exporter's time is used. The assignment also replaces the clusters that s, p, rep,
  // d, pool and ro refer to; checks on those must stay above it.
  r = c->collectCNPG(base::Context::Background(), {cl}, {}, {}, kNow + 1s);
  const cnpgDatabaseState& d2 = (*r.Clusters[0].Databases)[0];
  // Commits rose by 50 and rollbacks by 10 in 10 s: (50 + 10) / 10 = 6 transactions per second, 1
  // of them rolled back. Tuples give (700 - 500) / 10 = 20. Blocks hit rose by 90 and blocks read
  // by 10, hence a ratio of 90 %.
  EXPECT_EQ(d2.TransactionsPerSecond, 6);
  EXPECT_EQ(d2.RollbacksPerSecond, 1);
  EXPECT_EQ(d2.TuplesReadPerSecond, 20);
  EXPECT_EQ(d2.CacheHitRatio, 90);
  EXPECT_EQ(r.Clusters[0].TransactionsSec, 6);
  EXPECT_TRUE(r.Clusters[0].Poolers.empty());

  // The same exporter time again: no rates and no cache hit ratio.
  r = c->collectCNPG(base::Context::Background(), {cl}, {}, {}, kNow + 2s);
  // No time has passed between the two readings, so there is no interval to divide by.
  const cnpgDatabaseState& d3 = (*r.Clusters[0].Databases)[0];
  EXPECT_FALSE(d3.TransactionsPerSecond || d3.TuplesReadPerSecond || d3.CacheHitRatio);

  // A commit counter that went down gives no transaction rates, but a cache hit ratio.
  serve(1, primaryText(1020, 50, 20, 800, 280, 20));
  r = c->collectCNPG(base::Context::Background(), {cl}, {}, {}, kNow + 3s);
  const cnpgDatabaseState& d4 = (*r.Clusters[0].Databases)[0];
  // Commits fell from 150 to 50. The rollback rate is dropped as well, although its own counter
  // merely stayed at 20.
  EXPECT_FALSE(d4.TransactionsPerSecond || d4.RollbacksPerSecond);
  // Counters are judged one by one, so the tuples still give (800 - 700) / 10 = 10. Hits rose by
  // 100 and reads by 0, which makes the ratio 100 %.
  EXPECT_EQ(d4.TuplesReadPerSecond, 10);
  EXPECT_EQ(d4.CacheHitRatio, 100);
}

// Works on the cluster status alone: no fakes are started and no instance has an address, so roles
// and health cannot come from an exporter.
TEST_F(CNPGTest, TheOperatorsViewDecidesHealthAndRoles) {
  CNPGCluster cl = makeCluster("db", "a", {{"a-1", ""}, {"a-2", ""}, {"a-3", ""}});
  cl.Status.Instances = 0;
  cl.Spec.Instances = 3;
  cl.Status.CurrentPrimary = "a-2";  // without the primary flag in its reported state
  cl.Status.TargetPrimary = "a-2";
  // Copied after the primary has been set, so "b" differs from "a" in its name and in the target
  // primary.
  CNPGCluster moving = cl;
  moving.Metadata.Name = "b";
  moving.Status.TargetPrimary = "a-3";
  CNPGCluster fromState = makeCluster("db", "c", {{"c-2", ""}, {"c-1", ""}});
  // The members were given as c-2, c-1, so finding c-1 first below shows the sorting.
  fromState.Status.InstanceNames.clear();  // names from the reported states, sorted
  CNPGCluster empty;
  empty.Metadata.Namespace = "db";
  empty.Metadata.Name = "d";
  auto c = collector();
  // The clusters go in as b, c, d, a and are expected back in name order, which the indexes below
  // rely on.
  cnpgReport r =
      c->collectCNPG(base::Context::Background(), {moving, fromState, empty, cl}, {}, {}, kNow);
  ASSERT_EQ(r.Clusters.size(), 4u);
  EXPECT_EQ(r.Clusters[0].Name, "a");
  EXPECT_EQ(r.Clusters[0].InstancesTotal, 3);
  EXPECT_TRUE(r.Clusters[0].Healthy);
  EXPECT_EQ(r.Clusters[0].Instances[1].Role, "primary");
  EXPECT_EQ(r.Clusters[0].Instances[0].Role, "replica");
  EXPECT_FALSE(r.Clusters[0].Instances[0].Scraped);  // no IP, no read
  EXPECT_FALSE(r.Clusters[0].Databases);
  EXPECT_EQ(r.Clusters[1].Name, "b");
  // All three instances are ready, yet a target primary that differs from the current one makes
  // the cluster unhealthy for as long as the switchover is pending.
  EXPECT_FALSE(r.Clusters[1].Healthy);
  EXPECT_EQ(r.Clusters[1].SwitchoverTo, "a-3");
  ASSERT_EQ(r.Clusters[2].Instances.size(), 2u);
  EXPECT_EQ(r.Clusters[2].Instances[0].Name, "c-1");
  EXPECT_TRUE(r.Clusters[3].Instances.empty());
  EXPECT_FALSE(r.Clusters[3].Healthy);
}

TEST_F(CNPGTest, NoClusterMeansNoReadAndNoPruningAndExcludedNamespacesAreLeftOut) {
  start(21, 2);
  serve(1, primaryText(1000, 1, 1, 1, 1, 1));
  serve(2, primaryText(1000, 1, 1, 1, 1, 1));
  auto c = collector();
  CNPGCluster kept = makeCluster("db", "kept", {{"kept-1", ip(1), true}});
  CNPGCluster hidden = makeCluster("hidden", "x", {{"x-1", ip(2), true}});
  c->skip = [](std::string_view ns) { return ns == "hidden"; };
  // The hidden instance and the hidden pooler pod both use ip(2), so a count of 0 at fake 2 shows
  // that neither was read.
  cnpgReport r = c->collectCNPG(base::Context::Background(), {kept, hidden},
                                {makePooler("hidden", "x-pool", "x")},
                                {poolerPod("hidden", "x-pool-1", "x-pool", ip(2))}, kNow);
  ASSERT_EQ(r.Clusters.size(), 1u);
  EXPECT_EQ(r.Clusters[0].Name, "kept");
  EXPECT_EQ(fake(2).Count(), 0u);
  // The single entry belongs to database "app" of the kept cluster.
  EXPECT_EQ(c->cnpg.counterTable().size(), 1u);

  fake(1).ClearRequests();
  // A pooler whose cluster is not in the list does not lead to a read. An empty cluster list also
  // leaves the stored counters alone, where a list that merely lacks "kept" would remove them.
  r = c->collectCNPG(base::Context::Background(), {}, {makePooler("db", "p", "kept")}, {}, kNow);
  EXPECT_TRUE(r.Clusters.empty());
  EXPECT_EQ(r.ClusterName, "node-1");
  EXPECT_EQ(fake(1).Count(), 0u);
  EXPECT_EQ(c->cnpg.counterTable().size(), 1u);  // not pruned
}

// Counters are keyed as namespace/cluster|database. An entry goes when its cluster is gone or when
// a successful read of the primary no longer shows the database; a failed read says nothing about
// the databases and must not remove anything.
TEST_F(CNPGTest, PruningKeepsTheCountersOfAnUnreadPrimary) {
  start(22, 1);
  const std::string two =
      primaryText(1000, 1, 1, 1, 1, 1, "cnpg_pg_database_size_bytes{datname=\"shop\"} 5\n");
  serve(1, two);
  auto c = collector();
  // Both clusters read the same fake and so see the same databases. Their counters must still be
  // kept apart by the cluster part of the key.
  CNPGCluster a = makeCluster("db", "a", {{"a-1", ip(1), true}});
  CNPGCluster b = makeCluster("db", "b", {{"b-1", ip(1), true}});
  c->collectCNPG(base::Context::Background(), {a, b}, {}, {}, kNow);
  // Collects the keys anew at each call and sorts them, so the comparisons do not depend on the
  // order of the table.
  auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& [k, v] : c->cnpg.counterTable()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(keys(), (std::vector<std::string>{"db/a|app", "db/a|shop", "db/b|app", "db/b|shop"}));

  // b's primary cannot be read: its counters stay. a lost "shop": that one goes.
  serve(1, primaryText(1010, 1, 1, 1, 1, 1));
  b.Status.InstancesReportedState["b-1"].IP = PodIP(22, 99);  // nothing listens there
  cnpgReport r = c->collectCNPG(base::Context::Background(), {a, b}, {}, {}, kNow);
  // Scraped tells that a read was attempted, Reachable that it succeeded. Databases stays unset
  // after a failure, which differs from an empty list.
  EXPECT_TRUE(r.Clusters[1].Instances[0].Scraped);
  EXPECT_FALSE(r.Clusters[1].Instances[0].Reachable);
  EXPECT_FALSE(r.Clusters[1].Databases);
  EXPECT_EQ(keys(), (std::vector<std::string>{"db/a|app", "db/b|app", "db/b|shop"}));

  // b is gone altogether.
  c->collectCNPG(base::Context::Background(), {a}, {}, {}, kNow);
  EXPECT_EQ(keys(), (std::vector<std::string>{"db/a|app"}));
}

// Seven clusters with seven instances each make 49 candidates, one more than the limit on reads.
// All of them use the one fake, whose request count thus covers the whole collection.
TEST_F(CNPGTest, AtMost48ReadsAndAtMost6AtOnce) {
  start(23, 1);
  // The first six answers are held for 2 s, the rest come at once.
  fake(1).EnqueueN("/metrics", FakeReply::Of(200, "cnpg_collector_up 1\n").After(2s), 6);
  serve(1, "cnpg_collector_up 1\n");
  std::vector<CNPGCluster> clusters;
  for (int k = 0; k < 7; ++k) {
    std::vector<inst> members;
    for (int i = 0; i < 7; ++i) {
      members.push_back({"c" + std::to_string(k) + "-" + std::to_string(i), ip(1), i == 0});
    }
    clusters.push_back(makeCluster("db", "c" + std::to_string(k), members));
  }
  auto c = collector();
  cnpgReport r;
  auto start_time = std::chrono::steady_clock::now();
  // Collecting on a second thread lets the test look at the fake while the reads are held. r
  // belongs to that thread until join.
  std::thread run([&] { r = c->collectCNPG(base::Context::Background(), clusters, {}, {}, kNow); });
  // While the first six reads are held by the fake, no seventh is sent.
  ASSERT_TRUE(fake(1).WaitForRequests(6, 10s));
  // Gives a seventh request time to arrive, while staying well within the 2 s for which the first
  // six are held.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake(1).Count(), 6u);
  run.join();
  auto took = std::chrono::steady_clock::now() - start_time;
  EXPECT_EQ(fake(1).Count(), 48u);
  EXPECT_GE(took, 2s);
  ASSERT_EQ(r.Clusters.size(), 7u);
  // Reads are handed out in report order, so with 6 · 7 = 42 instances before this cluster, index
  // 5 is the 48th and index 6 the first one past the limit.
  EXPECT_TRUE(r.Clusters[6].Instances[5].Scraped);
  EXPECT_TRUE(r.Clusters[6].Instances[5].Reachable);
  EXPECT_FALSE(r.Clusters[6].Instances[6].Scraped);  // the 49th
  EXPECT_FALSE(r.Clusters[6].Instances[6].Reachable);
}

TEST_F(CNPGTest, AFailedReadIsRetriedOnceAndTwoFailuresLogOneLine) {
  start(24, 2);
  // Used up by the first attempt; the retry then gets the standing reply set by serve.
  fake(1).Enqueue("/metrics", FakeReply::Of(503, "busy"));
  serve(1, primaryText(1000, 1, 1, 1, 1, 1));
  fake(2).SetReply("/metrics", FakeReply::Of(500, "down"));
  auto c = collector();
  CNPGCluster cl = makeCluster("db", "a", {{"a-1", ip(1), true}, {"a-2", ip(2)}});
  cnpgReport r = c->collectCNPG(base::Context::Background(), {cl}, {}, {}, kNow);
  EXPECT_TRUE(r.Clusters[0].Instances[0].Reachable);
  EXPECT_TRUE(r.Clusters[0].Instances[1].Scraped);
  EXPECT_FALSE(r.Clusters[0].Instances[1].Reachable);
  // One attempt and one retry for each of them. The first instance recovers on the retry and the
  // second fails both times.
  EXPECT_EQ(fake(1).Count(), 2u);
  EXPECT_EQ(fake(2).Count(), 2u);
  // One line for the instance that failed twice and none for the one that recovered. The error
  // text is the one scrapeExporter builds from the URL and the status.
  auto lines = sink_->WithMsg("kubernetes: cnpg exporter unreachable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "DEBUG");
  EXPECT_EQ(lines[0]["ip"], ip(2));
  EXPECT_EQ(lines[0]["port"], fakes_.port);
  EXPECT_EQ(lines[0]["error"], "exporter " + exporterURL(ip(2), fakes_.port) + ": status 500");
  EXPECT_EQ(lines[0]["hint"], "a NetworkPolicy may be blocking the agent from the pod network");
}

// Twelve reads compete for six slots. After the cancel, the six in flight must end early and
// readExporters must fail the other six without calling read, since it checks the context before
// each one.
TEST_F(CNPGTest, ACancelledCollectionFailsTheWaitingReadsAtOnce) {
  start(25, 1);
  fake(1).SetReply("/metrics", FakeReply::Of(200, "cnpg_collector_up 1\n").After(3s));
  std::vector<inst> members;
  // Numbering from 10 keeps the names equally long, so a-10 to a-21 sort in the order they were
  // made.
  for (int i = 0; i < 12; ++i) members.push_back({"a-" + std::to_string(10 + i), ip(1), i == 0});
  auto c = collector();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // cancel comes from a structured binding, so the lambda takes its own copy of it instead of
  // capturing it through the &.
  std::thread stopper([&, cancel = cancel] {
    fake(1).WaitForRequests(6, 5s);
    cancel();
  });
  auto start_time = std::chrono::steady_clock::now();
  cnpgReport r = c->collectCNPG(ctx, {makeCluster("db", "a", members)}, {}, {}, kNow);
  auto took = std::chrono::steady_clock::now() - start_time;
  stopper.join();
  // Less than the 3 s hold, so the reads in flight were cut off rather than answered.
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(fake(1).Count(), 6u);  // the waiting six were never sent
  for (const auto& i : r.Clusters[0].Instances) {
    EXPECT_TRUE(i.Scraped);
    EXPECT_FALSE(i.Reachable);
  }
  // The six reads that were not sent are reported like the six that were cut off.
  EXPECT_EQ(sink_->WithMsg("kubernetes: cnpg exporter unreachable").size(), 12u);
}

// Each inner list passed to applyPoolerSamples stands for one pod. The test covers the choice of a
// pool mode and the weighting of the averages by query count.
TEST(CNPGSamples, PoolModesAndWeightsFollowTheirRules) {
  cnpgPoolerState p;
  applyPoolerSamples(p, {});
  // Neither an empty list of pods nor pods without samples make the pooler reachable.
  applyPoolerSamples(p, {{}, {}});
  EXPECT_FALSE(p.Reachable);
  // The "pgbouncer" row is passed over, and 4, 1e300 and NAN name no known mode. The last two also
  // show that values which do not fit an integer are handled. The pooler still counts as
  // reachable, because samples did arrive.
  applyPoolerSamples(p, {{{"cnpg_pgbouncer_pools_pool_mode", {{"database", "pgbouncer"}}, 1},
                          {"cnpg_pgbouncer_pools_pool_mode", {{"database", "a"}}, 4},
                          {"cnpg_pgbouncer_pools_pool_mode", {{"database", "b"}}, 1e300},
                          {"cnpg_pgbouncer_pools_pool_mode", {{"database", "c"}}, NAN}}});
  EXPECT_TRUE(p.Reachable);
  EXPECT_EQ(p.PoolMode, "");
  EXPECT_FALSE(p.QueriesPerSecond || p.AvgQueryTimeMs || p.AvgWaitTimeMs);
  // Databases with different modes still give a single name for the pooler.
  applyPoolerSamples(p, {{{"cnpg_pgbouncer_pools_pool_mode", {{"database", "a"}}, 3},
                          {"cnpg_pgbouncer_pools_pool_mode", {{"database", "b"}}, 1}}});
  EXPECT_EQ(p.PoolMode, "session");

  // Counts without any weight give no average.
  cnpgPoolerState q;
  // Database "a" has a count of 0 and "z" has none, so the weights add up to 0 and the average is
  // left unset instead of dividing by it. The rate itself was seen and is therefore 0, not unset.
  applyPoolerSamples(q, {{{"cnpg_pgbouncer_stats_avg_query_count", {{"database", "a"}}, 0},
                          {"cnpg_pgbouncer_stats_avg_query_time", {{"database", "a"}}, 500},
                          {"cnpg_pgbouncer_stats_avg_query_time", {{"database", "z"}}, 900}}});
  EXPECT_EQ(q.QueriesPerSecond, 0);
  EXPECT_FALSE(q.AvgQueryTimeMs);

  // A pod's average weighs by that pod's own count: another pod's count of the same database
  // gives its samples no weight.
  cnpgPoolerState r;
  // 3000 µs · 30 / 30 = 3 ms. If the second pod borrowed the count of the first, the result would
  // be (3000 + 90000) / 2 µs = 46.5 ms.
  applyPoolerSamples(r, {{{"cnpg_pgbouncer_stats_avg_query_count", {{"database", "a"}}, 30},
                          {"cnpg_pgbouncer_stats_avg_query_time", {{"database", "a"}}, 3000}},
                         {{"cnpg_pgbouncer_stats_avg_query_time", {{"database", "a"}}, 90000}}});
  EXPECT_EQ(r.QueriesPerSecond, 30);
  EXPECT_EQ(r.AvgQueryTimeMs, 3);
}

TEST(CNPGSamples, TheExporterTimeCountsOnlyWhenItIsAUsableTime) {
  struct Row {
    double v;
    std::optional<int64_t> want;
  };
  // Zero, negative and non-finite values give no time, whereas 0.5 is accepted and falls in second
  // 0. The last two rows lie on either side of the largest time that 64-bit nanoseconds can hold,
  // about 9223372036.85 s.
  const Row rows[] = {{1700000000.9, 1700000000}, {0.5, 0},
                      {0, std::nullopt},          {-5, std::nullopt},
                      {NAN, std::nullopt},        {INFINITY, std::nullopt},
                      {1e300, std::nullopt},      {9223372036.5, 9223372036},
                      {9223372037, std::nullopt}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.v);
    // The sample named "other" comes first and has a usable value, so taking it would show as a
    // result of 5.
    auto t = exporterUpdateTime({{"other", {}, 5}, {"cnpg_last_update_timestamp", {}, r.v}});
    ASSERT_EQ(t.has_value(), r.want.has_value());
    if (t) {
      EXPECT_EQ(base::UnixSeconds(*t), *r.want);
    }
  }
  // The first usable one wins.
  auto t = exporterUpdateTime({{"cnpg_last_update_timestamp", {}, 0},
                               {"cnpg_last_update_timestamp", {}, 20},
                               {"cnpg_last_update_timestamp", {}, 30}});
  ASSERT_TRUE(t);
  EXPECT_EQ(base::UnixSeconds(*t), 20);
}

// Compares the whole payload for four clusters: one read in full, one whose primary shows no
// database, one without instances and one whose primary cannot be reached.
TEST_F(CNPGTest, SnapshotPayloadsFollowTheirTables) {
  start(26, 2);
  serve(1, primaryText(1000, 1, 1, 1, 1, 1));
  // A lag of NaN has to vanish from the payload; nan-2 is expected without a lag field.
  serve(2, replicaText("NaN"));
  CNPGCluster none = makeCluster("db", "none", {});
  CNPGCluster unread = makeCluster("db", "unread", {{"unread-1", PodIP(26, 99), true}});
  // This primary serves a replica's text. The expected object therefore has the role "primary"
  // from the operator's status next to "in_recovery":true from the exporter.
  CNPGCluster nodb = makeCluster("db", "nodb", {{"nodb-1", ip(2), true}});
  CNPGCluster nan = makeCluster("db", "nan", {{"nan-1", ip(1), true}, {"nan-2", ip(2)}});
  nan.Status.Image = "pg:16";
  auto c = collector();
  // Expected back sorted by name: nan, nodb, none, unread. In the expected JSON, "databases" is []
  // for nodb, whose primary was read, but null for none and unread, where no read succeeded.
  cnpgReport r = c->collectCNPG(base::Context::Background(), {none, unread, nodb, nan},
                                {makePooler("db", "nodb-pool", "nodb")}, {}, kNow);
  // The replica's exposition has no database size: the primary of "nodb" was read, no database
  // was seen.
  base::Json want =
      base::ParseJson(R"({"type":"k8s_cnpg","payload":{"cluster":"node-1","postgres_clusters":[
    {"namespace":"db","name":"nan","phase":"Cluster in healthy state","healthy":true,"primary":"nan-1",
     "instances_ready":2,"instances_total":2,"image":"pg:16","total_size_bytes":1.5e7,
     "instances":[
      {"name":"nan-1","role":"primary","healthy":true,"timeline_id":1,"scraped":true,"reachable":true,
       "postgres_version":"16.2","in_recovery":false,"streaming_replicas":1.0,"replication_slots_active":1.0,
       "backends":5.0,"postgres_up":1.0,"max_connections":100.0,"longest_transaction_seconds":9.0},
      {"name":"nan-2","role":"replica","healthy":true,"timeline_id":1,"scraped":true,"reachable":true,
       "in_recovery":true,"postgres_up":1.0}],
     "databases":[{"name":"app","size_bytes":1.5e7,"deadlocks":1.0,"backends":5.0}],"poolers":null},
    {"namespace":"db","name":"nodb","phase":"Cluster in healthy state","healthy":true,"primary":"nodb-1",
     "instances_ready":1,"instances_total":1,"total_size_bytes":0.0,
     "instances":[{"name":"nodb-1","role":"primary","healthy":true,"timeline_id":1,"scraped":true,
       "reachable":true,"in_recovery":true,"postgres_up":1.0}],
     "databases":[],
     "poolers":[{"namespace":"db","name":"nodb-pool","cluster":"nodb","type":"rw","instances":2,
       "scraped":false,"reachable":false,"clients_active":0.0,"clients_waiting":0.0,"servers_active":0.0,
       "servers_idle":0.0,"max_wait_seconds":0.0}]},
    {"namespace":"db","name":"none","phase":"Cluster in healthy state","healthy":false,
     "instances_ready":0,"instances_total":0,"total_size_bytes":0.0,
     "instances":null,"databases":null,"poolers":null},
    {"namespace":"db","name":"unread","phase":"Cluster in healthy state","healthy":true,"primary":"unread-1",
     "instances_ready":1,"instances_total":1,"total_size_bytes":0.0,
     "instances":[{"name":"unread-1","role":"primary","healthy":true,"timeline_id":1,"scraped":true,
       "reachable":false,"in_recovery":false}],
     "databases":null,"poolers":null}],
    "evaluated_at":"2025-03-01T12:00:00Z"}})")
          .value();
  metrics::Snapshot snap = cnpgSnapshot(r, kNow);
  // The payload is dumped and parsed again so that it has been through the same parser as want
  // before the two texts are compared.
  base::Json got = {{"type", snap.Type},
                    {"payload", base::ParseJson(base::Dump(snap.Payload)).value()}};
  EXPECT_EQ(base::Dump(got), base::Dump(want));
}

// A metric reduced to what differs between gauges. seriesOf has already checked the type, the
// timestamp and the host label.
struct series {
  std::string name;
  metrics::Labels labels;
  double value;
  bool operator==(const series&) const = default;
};

// Lets GoogleTest print a readable list when two vectors of series differ.
std::ostream& operator<<(std::ostream& os, const series& s) {
  os << s.name << "{";
  for (const auto& [k, v] : s.labels) os << k << "=" << v << ",";
  return os << "} " << s.value;
}

// Checks the parts common to all gauges and strips the host label, so the expected lists need not
// repeat it. The labels are copied first because they are changed here.
std::vector<series> seriesOf(const std::vector<metrics::Metric>& ms) {
  std::vector<series> out;
  for (const auto& m : ms) {
    EXPECT_EQ(m.Type, metrics::kGauge) << m.Name;
    EXPECT_EQ(m.Timestamp, kNow) << m.Name;
    metrics::Labels l = m.Labels;
    EXPECT_EQ(l["host"], "node-1") << m.Name;
    l.erase("host");
    out.push_back({m.Name, l, m.Value});
  }
  return out;
}

TEST(CNPGMetrics, GaugesComeInTheirFixedOrder) {
  auto c = std::make_unique<cnpgCollection>("node-1", "node-1", log::Logger::Discard());
  // A report without clusters gives no series at all, not even totals of 0.
  EXPECT_TRUE(c->emitCNPG(cnpgReport{"node-1", {}}, kNow).empty());

  cnpgClusterState a;
  a.Namespace = "ns1";
  a.Name = "pg";
  a.Healthy = true;
  a.InstancesReady = 2;
  a.InstancesTotal = 2;
  a.sizeMeasured = true;
  a.TotalSizeBytes = 300;
  a.MaxLagSeconds = 0.5;
  a.TransactionsSec = 12;
  cnpgInstanceState up;
  up.Scraped = up.Reachable = true;
  up.Backends = 30;
  up.MaxConnections = 100;
  up.PostgresUp = 1;
  // Copied from up, so it also counts as reachable. Its 99 backends would dominate the percentage
  // if a limit of 0 were not left out; what remains is 30 of 100, or 30 %.
  cnpgInstanceState zeroMax = up;
  zeroMax.Backends = 99;
  zeroMax.MaxConnections = 0;  // left out of the connection percentage
  zeroMax.PostgresUp = 0;      // the database is down
  a.Instances = {up, zeroMax};
  // "shop" has its rates and its ratio unset, so its size is the one series expected for it.
  a.Databases = std::vector<cnpgDatabaseState>{{"app", 200, 12, 1, 3, 99.5, 0, 4},
                                               {"shop", 100, {}, {}, {}, {}, 0, 1}};
  cnpgPoolerState reachable;
  reachable.Name = "pool";
  reachable.Scraped = reachable.Reachable = true;
  reachable.ClientsActive = 4;
  reachable.ClientsWaiting = 1;
  reachable.ServersActive = 2;
  reachable.MaxWaitSeconds = 0.25;
  reachable.QueriesPerSecond = 80;
  reachable.AvgQueryTimeMs = 3;
  // Read without success, so it counts as unreachable. The pooler "unread" below was not tried and
  // counts in the total alone.
  cnpgPoolerState failed;
  failed.Name = "broken";
  failed.Scraped = true;
  cnpgPoolerState unread;
  unread.Name = "unread";
  a.Poolers = {failed, reachable, unread};

  // Same name, another namespace; its primary was not read.
  cnpgClusterState b;
  b.Namespace = "ns2";
  b.Name = "pg";
  b.InstancesReady = 1;
  b.InstancesTotal = 3;
  cnpgInstanceState lost;
  lost.Scraped = true;
  b.Instances = {lost};

  auto got = seriesOf(c->emitCNPG(cnpgReport{"node-1", {a, b}}, kNow));
  const metrics::Labels l1{{"namespace", "ns1"}, {"pg_cluster", "pg"}};
  const metrics::Labels l2{{"namespace", "ns2"}, {"pg_cluster", "pg"}};
  // Takes the labels by value, so l1 and l2 stay unchanged for the following rows.
  auto with = [](metrics::Labels l, const char* k, const char* v) {
    l[k] = v;
    return l;
  };
  // Totals over all clusters come first, then each cluster with its own gauges, its databases and
  // its poolers before the next begins. Instances add up to 2 + 3 = 5 and ready ones to 2 + 1 = 3.
  // The second cluster has no size, lag or transaction rows, since nothing was measured for it.
  const std::vector<series> want = {
      {"k8s_cnpg_clusters_total", {}, 2},
      {"k8s_cnpg_clusters_healthy", {}, 1},
      {"k8s_cnpg_instances_total", {}, 5},
      {"k8s_cnpg_instances_ready", {}, 3},
      {"k8s_cnpg_poolers_total", {}, 3},
      {"k8s_cnpg_instances_unreachable", {}, 1},
      {"k8s_cnpg_instances_database_down", {}, 1},
      {"k8s_cnpg_max_connections_percent", {}, 30},
      {"k8s_cnpg_pooler_max_wait_seconds", {}, 0.25},
      {"k8s_cnpg_poolers_unreachable", {}, 1},
      {"k8s_cnpg_cluster_healthy", l1, 1},
      {"k8s_cnpg_cluster_instances_ready", l1, 2},
      {"k8s_cnpg_cluster_instances_total", l1, 2},
      {"k8s_cnpg_cluster_size_bytes", l1, 300},
      {"k8s_cnpg_replication_lag_seconds", l1, 0.5},
      {"k8s_cnpg_transactions_per_second", l1, 12},
      {"k8s_cnpg_database_size_bytes", with(l1, "database", "app"), 200},
      {"k8s_cnpg_database_transactions_per_second", with(l1, "database", "app"), 12},
      {"k8s_cnpg_database_cache_hit_ratio", with(l1, "database", "app"), 99.5},
      {"k8s_cnpg_database_size_bytes", with(l1, "database", "shop"), 100},
      {"k8s_cnpg_pooler_clients_active", with(l1, "pooler", "pool"), 4},
      {"k8s_cnpg_pooler_clients_waiting", with(l1, "pooler", "pool"), 1},
      {"k8s_cnpg_pooler_servers_active", with(l1, "pooler", "pool"), 2},
      {"k8s_cnpg_pooler_queries_per_second", with(l1, "pooler", "pool"), 80},
      {"k8s_cnpg_pooler_query_time_ms", with(l1, "pooler", "pool"), 3},
      {"k8s_cnpg_cluster_healthy", l2, 0},
      {"k8s_cnpg_cluster_instances_ready", l2, 1},
      {"k8s_cnpg_cluster_instances_total", l2, 3},
  };
  EXPECT_EQ(got, want);

  // No qualifying instance and no reachable pooler: those series are absent, not 0.
  b.Poolers = {failed};
  // Cluster b has one instance that could not be reached and one pooler that failed, so neither
  // offers a value for a maximum.
  auto only = seriesOf(c->emitCNPG(cnpgReport{"node-1", {b}}, kNow));
  for (const auto& s : only) {
    EXPECT_NE(s.name, "k8s_cnpg_max_connections_percent");
    EXPECT_NE(s.name, "k8s_cnpg_pooler_max_wait_seconds");
  }
  // Eight of the ten totals remain, plus the three gauges of the cluster itself. The failed pooler
  // adds no series of its own.
  EXPECT_EQ(only.size(), 11u);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
