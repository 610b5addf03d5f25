// The CloudNativePG step of the collection cycle, against the fake API server and fake
// exporters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collectors/k8s/collector.h"
#include "tests/support/fake_exporters.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/manual_clock.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/wait.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeExporters;
using testing::FakeKubeAPI;
using testing::FakeReply;
using testing::KubeTestEnv;
using testing::ManualClock;
using testing::PodIP;
using testing::StartExporters;
using testing::WaitFor;

// Runs whole collection cycles through Collect and checks the gauges it returns and the snapshots
// it queues for CloudNativePG objects. The fake API server is shared through KubeTestEnv and
// supplies Cluster, Pooler and Pod objects, while five fake exporters serve the metric text behind
// the pod addresses. A test puts its objects, builds a collector and warms it up, then repeats one
// pattern: change what is served, move the clock, collect, compare. The manual clock is shared
// with the collector, so cadences and rates depend on the steps a test takes and not on how long
// it runs.
constexpr const char* kClusters = "/apis/postgresql.cnpg.io/v1/clusters";
constexpr const char* kPoolers = "/apis/postgresql.cnpg.io/v1/poolers";
using stelvarin::testing::kPods;

class CNPGCycleTest : public ::testing::Test {
 protected:
  // Gives each test an empty API server and its own exporters. GTEST_FAIL returns from here when
  // the environment could not start, before api_ is used.
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    api_->SetToken(FakeKubeAPI::kDefaultToken);
    // The API server belongs to the shared environment and outlives a test, so objects of an
    // earlier test would otherwise appear in this one.
    clear();
    // Instances main-1, main-2 and main-3, then the pooler pods main-pooler-1 and -2.
    fakes_ = StartExporters({PodIP(30, 1), PodIP(30, 2), PodIP(30, 3), PodIP(30, 4), PodIP(30, 5)},
                            9187);
    // The tests index exporters 0 to 4 directly, so fewer than five must stop the test here.
    ASSERT_EQ(fakes_.at.size(), 5u);
    // Exporter 0 stands behind main-1 and exporter 3 behind main-pooler-1. These default replies
    // hold for a test that sets none of its own.
    fakes_[0].SetReply("/metrics",
                       FakeReply::Of(200,
                                     "cnpg_collector_up 1\n"
                                     "cnpg_pg_database_size_bytes{datname=\"app\"} 4096\n"));
    fakes_[3].SetReply("/metrics", FakeReply::Of(200, "cnpg_pgbouncer_pools_cl_active 2\n"));
  }

  // Covers only these three kinds, in whatever namespace, which includes the pods advance leaves
  // in "other". A test that puts another kind has to remove it itself or extend the list.
  void clear() {
    for (const char* path : {kClusters, kPoolers, kPods}) {
      for (const auto& o : api_->Objects(path)) {
        api_->Delete(path, o["metadata"].value("namespace", ""), o["metadata"].value("name", ""));
      }
    }
  }

  // Builds a collector on the current fakes, so it must run after SetUp. The hostname "node-1"
  // also becomes the cluster name, which is why the snapshot payload carries it.
  std::shared_ptr<Collector> collector() {
    const KubeTestEnv& env = KubeTestEnv::Get();
    exporterOptions ex;
    // The fakes share one port and differ by address only, so instance and pooler reads both have
    // to use it.
    ex.InstancePort = ex.PoolerPort = fakes_.port;
    return NewCollector(
        "node-1",
        {WithLogger(log::Logger(sink_, log::Level::kDebug)),
         WithEndpointConfig(Config{api_->URL(), env.token_path, env.ca_path, "stelvarin"}),
         WithClock(clock_), WithExporterOptions(ex)});
  }

  // Puts a healthy Cluster with a single instance at exporter 0, and a Pooler tied to it by
  // spec.cluster.name. The pooler has no pod until putPoolerPod adds one.
  void putCluster() {
    api_->Put(kClusters, {{"metadata", {{"namespace", "db"}, {"name", "main"}}},
                          {"spec", {{"instances", 1}}},
                          {"status",
                           {{"instances", 1},
                            {"readyInstances", 1},
                            {"currentPrimary", "main-1"},
                            {"instanceNames", {"main-1"}},
                            {"instancesStatus", {{"healthy", {"main-1"}}}},
                            {"instancesReportedState",
                             {{"main-1", {{"ip", PodIP(30, 1)}, {"isPrimary", true}}}}}}}});
    api_->Put(kPoolers, {{"metadata", {{"namespace", "db"}, {"name", "main-pooler"}}},
                         {"spec", {{"cluster", {{"name", "main"}}}}}});
  }

  // The label joins the pod to the Pooler by name, and the address is that of exporter 3.
  void putPoolerPod() {
    api_->Put(kPods, {{"metadata",
                       {{"namespace", "db"},
                        {"name", "main-pooler-1"},
                        {"labels", {{"cnpg.io/poolerName", "main-pooler"}}}}},
                      {"status", {{"podIP", PodIP(30, 4)}, {"phase", "Running"}}}});
  }

  // Moves the clock and has the pod cache sync at the new time, so the API stays reachable.
  void advance(std::shared_ptr<Collector>& c, base::Duration d) {
    // The clock has to move before the Put: the pod event must be handled at the new time for
    // lastSyncSeconds to reach it.
    clock_.advance(d);
    // A new name each time makes every tick a new object and so a new event. The namespace "other"
    // keeps it apart from the pods under test.
    api_->Put(kPods, {{"metadata",
                       {{"namespace", "other"}, {"name", "tick-" + std::to_string(ticks_++)}}}});
    const int64_t want = base::UnixSeconds(clock_.now());
    // An ASSERT in a helper returns from the helper only, so after a timeout the calling test
    // still runs on.
    ASSERT_TRUE(WaitFor([&] { return c->watches().lastSyncSeconds() == want; }));
  }

  // The first cycle starts the watches and waits for the core caches only: wait for the
  // CloudNativePG ones too, then move the clock past any cadence the first cycle began.
  void warmUp(std::shared_ptr<Collector>& c) {
    // This first cycle is what opens the watches, so waiting for them before it would never end.
    ASSERT_TRUE(c->Collect(base::Context::Background()));
    ASSERT_TRUE(WaitFor([&] {
      auto open = c->watches().openWatches();
      return std::find(open.begin(), open.end(), "cnpgclusters") != open.end() &&
             std::find(open.begin(), open.end(), "cnpgpoolers") != open.end();
    }));
    // Ten minutes is more than the five the snapshot cadence needs, so the next Collect is due to
    // queue one.
    advance(c, 10min);
    // Drains what the first cycle queued, and the request counts are cleared next, so a test sees
    // only the effects of its own cycles.
    c->Snapshots();
    for (size_t i = 0; i < fakes_.at.size(); ++i) fakes_[i].ClearRequests();
  }

  // Keeps the order of emission, which lets a test check which gauge comes first.
  static std::vector<std::string> cnpgNames(const std::vector<metrics::Metric>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
      if (m.Name.starts_with("k8s_cnpg_")) out.push_back(m.Name);
    }
    return out;
  }

  static size_t cnpgSnapshots(const std::vector<metrics::Snapshot>& snaps) {
    size_t n = 0;
    for (const auto& s : snaps) n += s.Type == "k8s_cnpg" ? 1 : 0;
    return n;
  }

  // Owned by KubeTestEnv, not by the fixture.
  FakeKubeAPI* api_ = nullptr;
  FakeExporters fakes_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Stands still unless a test moves it, so collecting repeatedly inside a WaitFor does not bring
  // any cadence closer.
  ManualClock clock_;
  // Counts on through the whole test, also across several collectors, so that no tick pod name is
  // used twice.
  int ticks_ = 0;
};

TEST_F(CNPGCycleTest, QueuesTheSnapshotEveryReconcileIntervalAndEmitsGaugesEveryCycle) {
  putCluster();
  putPoolerPod();
  auto c = collector();
  warmUp(c);
  // The first cycle after the warm-up starts the interval that the later steps of 60 seconds and 4
  // minutes are measured against.
  auto first = c->Collect(base::Context::Background());
  ASSERT_TRUE(first);
  auto names = cnpgNames(*first);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "k8s_cnpg_clusters_total");
  EXPECT_NE(std::find(names.begin(), names.end(), "k8s_cnpg_cluster_size_bytes"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "k8s_cnpg_pooler_clients_active"), names.end());
  EXPECT_EQ(first->front().Name, "k8s_api_reachable");

  auto snaps = c->Snapshots();
  ASSERT_EQ(cnpgSnapshots(snaps), 1u);
  for (const auto& s : snaps) {
    if (s.Type != "k8s_cnpg") continue;
    EXPECT_EQ(s.Payload["cluster"], "node-1");
    // The time of the cycle itself: the warm-up moved the clock ten minutes on from 12:00.
    EXPECT_EQ(s.Payload["evaluated_at"], "2025-03-01T12:10:00Z");
    ASSERT_EQ(s.Payload["postgres_clusters"].size(), 1u);
    EXPECT_EQ(s.Payload["postgres_clusters"][0]["name"], "main");
    EXPECT_EQ(s.Payload["postgres_clusters"][0]["poolers"][0]["reachable"], true);
  }

  // One minute into the interval: the gauges must come again, the snapshot must not.
  advance(c, 60s);
  auto second = c->Collect(base::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_FALSE(cnpgNames(*second).empty());
  EXPECT_EQ(cnpgSnapshots(c->Snapshots()), 0u);

  // Together with the 60 seconds before, five minutes have now passed since the last snapshot, so
  // one is due again.
  advance(c, 4min);
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  EXPECT_EQ(cnpgSnapshots(c->Snapshots()), 1u);

  // Without any Cluster: no snapshot and no gauge, however long it has been.
  api_->Delete(kClusters, "db", "main");
  // The deletion reaches the cache through the watch at some later moment, so cycles are repeated
  // until one no longer sees the Cluster.
  ASSERT_TRUE(WaitFor([&] {
    auto m = c->Collect(base::Context::Background());
    return m && cnpgNames(*m).empty();
  }));
  // Goes well past the interval, so a missing snapshot is due to the missing Cluster and not to
  // the cadence.
  advance(c, 10min);
  auto last = c->Collect(base::Context::Background());
  ASSERT_TRUE(last);
  EXPECT_TRUE(cnpgNames(*last).empty());
  EXPECT_EQ(cnpgSnapshots(c->Snapshots()), 0u);
}

// One line of an exposition.
std::string sample(const std::string& series, const std::string& value) {
  // The value is text rather than a number so that "NaN" and "+Inf" can be served too.
  return series + " " + value + "\n";
}

// A database "app" as an instance's exporter shows it.
std::string databaseText(const std::string& commits, double hit, double read) {
  return sample("cnpg_collector_up", "1") +
         sample("cnpg_pg_database_size_bytes{datname=\"app\"}", "4096") +
         sample("cnpg_pg_stat_database_xact_commit{datname=\"app\"}", commits) +
         sample("cnpg_pg_stat_database_blks_hit{datname=\"app\"}", std::to_string(hit)) +
         sample("cnpg_pg_stat_database_blks_read{datname=\"app\"}", std::to_string(read));
}

// A replica's text. With lags of "NaN" and "300" the cluster figure must be 300: a NaN that got
// into the maximum could hide the real lag, as comparisons with NaN are false.
std::string replicaLag(const std::string& lag) {
  return sample("cnpg_collector_up", "1") + sample("cnpg_pg_replication_in_recovery", "1") +
         sample("cnpg_pg_replication_lag", lag);
}

// One pooler pod's text, with the query time in microseconds. Counts add up over the pods and
// times are weighted by them: 90 queries at 1000 and 10 at 10000 give 100 per second and (90000 +
// 100000) / 100 = 1900 µs, or 1.9 ms.
std::string poolerText(const std::string& clients, const std::string& count,
                       const std::string& queryTime, const std::string& maxWait = "0") {
  return sample("cnpg_pgbouncer_pools_cl_active{database=\"app\"}", clients) +
         sample("cnpg_pgbouncer_pools_maxwait{database=\"app\"}", maxWait) +
         sample("cnpg_pgbouncer_stats_avg_query_count{database=\"app\"}", count) +
         sample("cnpg_pgbouncer_stats_avg_query_time{database=\"app\"}", queryTime);
}

// Figures of cycles a minute apart, read from the fake exporters: instances main-1 to main-3 at
// exporters 0 to 2, pooler pods at exporters 3 and 4. A figure without a value must be absent.
TEST_F(CNPGCycleTest, FiguresStayTrueAcrossCycles) {
  struct figure {
    std::string name;
    metrics::Labels labels;
    std::optional<double> value;
  };
  struct cycle {
    std::string primary;
    std::map<size_t, std::string> served;  // by exporter; the others serve what they served
    std::vector<figure> want;
  };
  struct row {
    const char* name;
    std::vector<std::string> instances;
    std::vector<cycle> cycles;
  };
  const metrics::Labels cluster{{"namespace", "db"}, {"pg_cluster", "main"}};
  const metrics::Labels app{{"namespace", "db"}, {"pg_cluster", "main"}, {"database", "app"}};
  const metrics::Labels pooler{
      {"namespace", "db"}, {"pg_cluster", "main"}, {"pooler", "main-pooler"}};
  const char* const tps = "k8s_cnpg_transactions_per_second";
  const char* const dbTps = "k8s_cnpg_database_transactions_per_second";
  const char* const hitRatio = "k8s_cnpg_database_cache_hit_ratio";
  // Cycles are 60 s apart. After the failover, commits go from 900060 to 900120, so 60 / 60 s = 1,
  // and 90 hits beside 10 reads give 90 %. Rating main-2 against main-1's 1000 commits would
  // instead show about 14984 per second. In the NaN row the span is 120 s: 120 commits give 1, and
  // 180 hits beside 20 reads give 90 %.
  const row rows[] = {
      {"failover between two cycles",
       {"main-1", "main-2"},
       {{"main-1",
         {{0, databaseText("1000", 5000, 5)}, {1, databaseText("900000", 8000000, 10)}},
         {{tps, cluster, {}}, {hitRatio, app, {}}}},
        // main-2's own counters, against main-1's of the cycle before: no rate.
        {"main-2",
         {{1, databaseText("900060", 8000090, 20)}},
         {{tps, cluster, {}}, {dbTps, app, {}}, {hitRatio, app, {}}}},
        {"main-2",
         {{1, databaseText("900120", 8000180, 30)}},
         {{tps, cluster, 1}, {dbTps, app, 1}, {hitRatio, app, 90}}}}},
      {"a commit counter that is not a number",
       {"main-1"},
       {{"main-1", {{0, databaseText("1000", 5000, 500)}}, {{tps, cluster, {}}}},
        {"main-1",
         {{0, databaseText("NaN", 5090, 510)}},
         {{tps, cluster, {}}, {hitRatio, app, {}}}},
        // Rated over both minutes against the last usable reading.
        {"main-1",
         {{0, databaseText("1120", 5180, 520)}},
         {{tps, cluster, 1}, {hitRatio, app, 90}}}}},
      {"a NaN lag beside a 300 s lag",
       {"main-1", "main-2", "main-3"},
       {{"main-1",
         {{0, databaseText("1", 1, 1)}, {1, replicaLag("NaN")}, {2, replicaLag("300")}},
         {{"k8s_cnpg_replication_lag_seconds", cluster, 300}}}}},
      {"two pooler pods of unequal load",
       {"main-1"},
       {{"main-1",
         {{0, databaseText("1", 1, 1)},
          {3, poolerText("1", "90", "1000")},
          {4, poolerText("1", "10", "10000")}},
         {{"k8s_cnpg_pooler_queries_per_second", pooler, 100},
          {"k8s_cnpg_pooler_query_time_ms", pooler, 1.9}}}}},
      {"pooler samples that are not numbers",
       {"main-1"},
       {{"main-1",
         {{0, databaseText("1", 1, 1)},
          {3, poolerText("NaN", "90", "NaN", "+Inf")},
          {4, poolerText("4", "10", "10000", "2")}},
         {{"k8s_cnpg_pooler_clients_active", pooler, 4},
          {"k8s_cnpg_pooler_queries_per_second", pooler, 100},
          {"k8s_cnpg_pooler_query_time_ms", pooler, 10},
          {"k8s_cnpg_pooler_max_wait_seconds", {}, 2}}}}},
  };
  // Hides the fixture's putCluster. Putting the same Cluster again with another primary is the
  // failover, as currentPrimary and the isPrimary flags change together.
  auto putCluster = [&](const row& r, const std::string& primary) {
    base::Json reported = base::Json::object();
    for (size_t i = 0; i < r.instances.size(); ++i) {
      reported[r.instances[i]] = {{"ip", fakes_[i].Address()},
                                  {"isPrimary", r.instances[i] == primary}};
    }
    api_->Put(kClusters, {{"metadata", {{"namespace", "db"}, {"name", "main"}}},
                          {"status",
                           {{"instances", r.instances.size()},
                            {"readyInstances", r.instances.size()},
                            {"currentPrimary", primary},
                            {"instanceNames", r.instances},
                            {"instancesReportedState", reported}}}});
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clear();
    // Replies persist until replaced, so those of SetUp or of the row before would add samples
    // this row does not expect.
    for (size_t i = 0; i < fakes_.at.size(); ++i) {
      fakes_[i].SetReply("/metrics", FakeReply::Of(200, ""));
    }
    // A new collector for each row, so no counters of the row before can serve as a base for
    // rates.
    auto c = collector();
    warmUp(c);  // no Cluster yet: nothing is read
    api_->Put(kPoolers, {{"metadata", {{"namespace", "db"}, {"name", "main-pooler"}}},
                         {"spec", {{"cluster", {{"name", "main"}}}}}});
    // Exporters 3 and 4 become main-pooler-1 and main-pooler-2.
    for (size_t i : {3, 4}) {
      api_->Put(kPods, {{"metadata",
                         {{"namespace", "db"},
                          {"name", "main-pooler-" + std::to_string(i - 2)},
                          {"labels", {{"cnpg.io/poolerName", "main-pooler"}}}}},
                        {"status", {{"podIP", fakes_[i].Address()}, {"phase", "Running"}}}});
    }
    ASSERT_TRUE(WaitFor(
        [&] { return c->watches().pods()->store().get("pod|db|main-pooler-2") != nullptr; }));
    for (size_t k = 0; k < r.cycles.size(); ++k) {
      SCOPED_TRACE("cycle " + std::to_string(k + 1));
      const cycle& cy = r.cycles[k];
      for (const auto& [i, text] : cy.served) {
        fakes_[i].SetReply("/metrics", FakeReply::Of(200, text));
      }
      putCluster(r, cy.primary);
      // Without this wait the cycle could still read the old primary from the cache, and the
      // failover would be tested one cycle late.
      ASSERT_TRUE(WaitFor([&] {
        auto cl = c->watches().cnpgClusters()->store().get("cnpgcluster|db|main");
        return cl && cl->Status.CurrentPrimary == cy.primary;
      }));
      // Exactly the minute the expected rates are worked out with. It comes after the replies and
      // the Cluster are in place.
      advance(c, 60s);
      auto ms = c->Collect(base::Context::Background());
      ASSERT_TRUE(ms);
      for (const figure& f : cy.want) {
        const metrics::Metric* m = testing::FindMetric(*ms, f.name, f.labels);
        if (!f.value) {
          EXPECT_EQ(m, nullptr) << f.name << " = " << (m ? m->Value : 0);
          continue;
        }
        if (m == nullptr) {
          // Records the failure and goes on, so one absent gauge does not hide the results of the
          // others.
          ADD_FAILURE() << f.name << " is absent";
          continue;
        }
        EXPECT_DOUBLE_EQ(m->Value, *f.value) << f.name;
      }
    }
    EXPECT_TRUE(c->Close());
  }
}

TEST_F(CNPGCycleTest, AnUnreachableAPIReadsNoExporter) {
  putCluster();
  auto c = collector();
  warmUp(c);
  // A loaded machine may still be reopening a watch: collect until the exporter is read.
  ASSERT_TRUE(WaitFor([&] {
    auto m = c->Collect(base::Context::Background());
    return m && fakes_[0].Count() > 0;
  }));
  const size_t reads = fakes_[0].Count();
  c->Snapshots();
  // Moves the bare clock instead of calling advance, whose pod event would refresh the last sync
  // and keep the API reachable.
  clock_.advance(10min);  // no sync since: unreachable
  auto m = c->Collect(base::Context::Background());
  ASSERT_TRUE(m);
  // The reachability gauge alone is left, at 0. Figures from the stale cache must not be reported
  // as current.
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Name, "k8s_api_reachable");
  EXPECT_EQ((*m)[0].Value, 0);
  EXPECT_EQ(fakes_[0].Count(), reads);
  EXPECT_EQ(cnpgSnapshots(c->Snapshots()), 0u);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
