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

constexpr const char* kClusters = "/apis/postgresql.cnpg.io/v1/clusters";
constexpr const char* kPoolers = "/apis/postgresql.cnpg.io/v1/poolers";
constexpr const char* kPods = "/api/v1/pods";

class CNPGCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    api_->SetToken(FakeKubeAPI::kDefaultToken);
    clear();
    // Instances main-1, main-2 and main-3, then the pooler pods main-pooler-1 and -2.
    fakes_ = StartExporters({PodIP(30, 1), PodIP(30, 2), PodIP(30, 3), PodIP(30, 4), PodIP(30, 5)},
                            9187);
    ASSERT_EQ(fakes_.at.size(), 5u);
    fakes_[0].SetReply("/metrics",
                       FakeReply::Of(200,
                                     "cnpg_collector_up 1\n"
                                     "cnpg_pg_database_size_bytes{datname=\"app\"} 4096\n"));
    fakes_[3].SetReply("/metrics", FakeReply::Of(200, "cnpg_pgbouncer_pools_cl_active 2\n"));
  }

  void clear() {
    for (const char* path : {kClusters, kPoolers, kPods}) {
      for (const auto& o : api_->Objects(path)) {
        api_->Delete(path, o["metadata"].value("namespace", ""), o["metadata"].value("name", ""));
      }
    }
  }

  std::shared_ptr<Collector> collector() {
    const KubeTestEnv& env = KubeTestEnv::Get();
    exporterOptions ex;
    ex.InstancePort = ex.PoolerPort = fakes_.port;
    return NewCollector(
        "node-1",
        {WithLogger(log::Logger(sink_, log::Level::kDebug)),
         WithEndpointConfig(Config{api_->URL(), env.token_path, env.ca_path, "stelvarin"}),
         WithClock(clock_.fn()), WithSteadyClock(clock_.steadyFn()), WithExporterOptions(ex)});
  }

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

  void putPoolerPod() {
    api_->Put(kPods, {{"metadata",
                       {{"namespace", "db"},
                        {"name", "main-pooler-1"},
                        {"labels", {{"cnpg.io/poolerName", "main-pooler"}}}}},
                      {"status", {{"podIP", PodIP(30, 4)}, {"phase", "Running"}}}});
  }

  // Moves the clock and has the pod cache sync at the new time, so the API stays reachable.
  void advance(std::shared_ptr<Collector>& c, base::Duration d) {
    clock_.advance(d);
    api_->Put(kPods, {{"metadata",
                       {{"namespace", "other"}, {"name", "tick-" + std::to_string(ticks_++)}}}});
    const int64_t want = base::UnixSeconds(clock_.now());
    ASSERT_TRUE(WaitFor([&] { return c->lastSyncSeconds() == want; }));
  }

  // The first cycle starts the watches and waits for the core caches only: wait for the
  // CloudNativePG ones too, then move the clock past any cadence the first cycle began.
  void warmUp(std::shared_ptr<Collector>& c) {
    ASSERT_TRUE(c->Collect(base::Context::Background()));
    ASSERT_TRUE(WaitFor([&] {
      auto open = c->openWatches();
      return std::find(open.begin(), open.end(), "cnpgclusters") != open.end() &&
             std::find(open.begin(), open.end(), "cnpgpoolers") != open.end();
    }));
    advance(c, 10min);
    c->Snapshots();
    for (size_t i = 0; i < fakes_.at.size(); ++i) fakes_[i].ClearRequests();
  }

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

  FakeKubeAPI* api_ = nullptr;
  FakeExporters fakes_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  ManualClock clock_;
  int ticks_ = 0;
};

TEST_F(CNPGCycleTest, QueuesTheSnapshotEveryReconcileIntervalAndEmitsGaugesEveryCycle) {
  putCluster();
  putPoolerPod();
  auto c = collector();
  warmUp(c);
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
    EXPECT_EQ(s.Payload["evaluated_at"], "2025-03-01T12:10:00Z");
    ASSERT_EQ(s.Payload["postgres_clusters"].size(), 1u);
    EXPECT_EQ(s.Payload["postgres_clusters"][0]["name"], "main");
    EXPECT_EQ(s.Payload["postgres_clusters"][0]["poolers"][0]["reachable"], true);
  }

  advance(c, 60s);
  auto second = c->Collect(base::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_FALSE(cnpgNames(*second).empty());
  EXPECT_EQ(cnpgSnapshots(c->Snapshots()), 0u);

  advance(c, 4min);
  ASSERT_TRUE(c->Collect(base::Context::Background()));
  EXPECT_EQ(cnpgSnapshots(c->Snapshots()), 1u);

  // Without any Cluster: no snapshot and no gauge, however long it has been.
  api_->Delete(kClusters, "db", "main");
  ASSERT_TRUE(WaitFor([&] {
    auto m = c->Collect(base::Context::Background());
    return m && cnpgNames(*m).empty();
  }));
  advance(c, 10min);
  auto last = c->Collect(base::Context::Background());
  ASSERT_TRUE(last);
  EXPECT_TRUE(cnpgNames(*last).empty());
  EXPECT_EQ(cnpgSnapshots(c->Snapshots()), 0u);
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
  clock_.advance(10min);  // no sync since: unreachable
  auto m = c->Collect(base::Context::Background());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Name, "k8s_api_reachable");
  EXPECT_EQ((*m)[0].Value, 0);
  EXPECT_EQ(fakes_[0].Count(), reads);
  EXPECT_EQ(cnpgSnapshots(c->Snapshots()), 0u);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
