// The CloudNativePG collection against a real PostgreSQL exporter over a private PostgreSQL
// server, its queries shaped like an instance's metric families.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "collectors/k8s/exporters/cnpg.h"
#include "collectors/k8s/exporters/exporter.h"
#include "tests/support/db_servers.h"
#include "tests/support/fake_exporters.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::ExporterProcess;
using testing::PodIP;
using testing::StartExporterProgram;

// Starts the exporter on ip, on 9187 unless that is taken there; empty with the reason when
// it cannot run.
ExporterProcess startExporter(const testing::Postgres& pg, const std::string& ip,
                              std::string* why) {
  testing::ProcessOptions opts;
  opts.env["DATA_SOURCE_NAME"] = "host=127.0.0.1 port=" + std::to_string(pg.port()) +
                                 " user=postgres password=" + testing::kPgSuperPassword +
                                 " dbname=postgres sslmode=disable";
  return StartExporterProgram(
      "prometheus-postgres-exporter", 9187,
      [&](int port) {
        return std::vector<std::string>{
            "--web.listen-address=" + ip + ":" + std::to_string(port), "--disable-default-metrics",
            "--disable-settings-metrics",
            "--extend.query-path=" + testing::SourcePath("tests/fixtures/cnpg/queries.yaml")};
      },
      opts, why);
}

TEST(CNPGRealExporter, ReadsAnInstanceAndRatesItsTransactions) {
  std::string why;
  auto pg = testing::Postgres::Start(&why);
  if (!pg) GTEST_SKIP() << "no private PostgreSQL server: " << why;
  const std::string ip = PodIP(200, 1);
  ExporterProcess exp = startExporter(*pg, ip, &why);
  if (!exp.child) GTEST_SKIP() << why;

  exporterOptions ex;
  ex.InstancePort = exp.port;
  ex.RetryWait = 100ms;
  exporterScraper scraper(ex);
  cnpgCollection cnpg("node-1", "node-1", log::Logger());

  // The exporter answers before its first query has run: wait for the instance's families.
  std::vector<promSample> samples;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      auto got =
          scraper.scrapeExporter(base::Context::Background(), ip, exp.port, cnpgInstanceWanted());
      if (got && std::any_of(got->begin(), got->end(), [](const promSample& s) {
            return s.Name == "cnpg_pg_database_size_bytes";
          })) {
        samples = std::move(*got);
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }()) << exp.child->Stderr();

  // Every family of the query file came through, with the exporter's "server" label; database
  // sizes in the millions are written with an exponent, and read as such.
  std::set<std::string> names;
  for (const promSample& s : samples) {
    names.insert(s.Name);
    EXPECT_TRUE(s.Labels.contains("server")) << s.Name;
  }
  for (const auto& [name, on] : cnpgInstanceWanted()) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  auto size = std::find_if(samples.begin(), samples.end(), [](const promSample& s) {
    return s.Name == "cnpg_pg_database_size_bytes" && s.Labels.at("datname") == "postgres";
  });
  ASSERT_NE(size, samples.end());
  EXPECT_GT(size->Value, 1e6);

  CNPGCluster cl;
  cl.Metadata.Namespace = "db";
  cl.Metadata.Name = "main";
  cl.Status.Instances = cl.Status.ReadyInstances = 1;
  cl.Status.CurrentPrimary = "main-1";
  cl.Status.InstanceNames = {"main-1"};
  cl.Status.InstancesReportedState["main-1"] = CNPGInstanceState{ip, true, 1};
  auto collect = [&] {
    return cnpg.collectCNPG(base::Context::Background(), scraper, {cl}, {}, {}, {}, base::Now());
  };
  cnpgReport first = collect();
  ASSERT_EQ(first.Clusters.size(), 1u);
  const cnpgInstanceState& inst = first.Clusters[0].Instances[0];
  EXPECT_TRUE(inst.Reachable);
  EXPECT_EQ(inst.PostgresUp, 1);
  EXPECT_FALSE(inst.PostgresVersion.empty());
  EXPECT_EQ(inst.MaxConnections, std::stod(pg->Scalar("SHOW max_connections")));
  ASSERT_TRUE(first.Clusters[0].Databases);
  EXPECT_TRUE(first.Clusters[0].sizeMeasured);
  EXPECT_GT(first.Clusters[0].TotalSizeBytes, 1e6);

  // Transactions between two readings of the exporter, whose clock moves by whole seconds.
  std::optional<cnpgDatabaseState> rated;
  for (int i = 0; i < 50 && !rated; ++i) {
    ASSERT_TRUE(
        pg->Exec("CREATE TABLE IF NOT EXISTS t (i int); INSERT INTO t VALUES (1); "
                 "SELECT count(*) FROM t;"));
    std::this_thread::sleep_for(300ms);
    cnpgReport next = collect();
    for (const auto& d : next.Clusters[0].Databases.value_or(std::vector<cnpgDatabaseState>{})) {
      if (d.Name == "postgres" && d.TransactionsPerSecond) rated = d;
    }
  }
  ASSERT_TRUE(rated) << "no transaction rate";
  EXPECT_GT(*rated->TransactionsPerSecond, 0);
  ASSERT_TRUE(rated->CacheHitRatio);
  EXPECT_GT(*rated->CacheHitRatio, 0);
  EXPECT_LE(*rated->CacheHitRatio, 100);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
