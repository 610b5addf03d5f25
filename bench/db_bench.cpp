// One collection of each database collector against a private local server, with and without
// the process check (pgrep). The MySQL status cache is bypassed by moving the collector's clock
// past its lifetime before every round. A server that cannot be started skips its benchmark.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "collectors/mysql/mysql.h"
#include "collectors/postgresql/postgresql.h"
#include "log/logger.h"
#include "tests/support/db_servers.h"
#include "tests/support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using stelvarin::base::Context;
namespace testing = stelvarin::testing;

// state.range(0): 1 runs the real process check (two pgrep runs), 0 takes the server as running,
// which leaves the liveness ping and the statements.
void BM_MySQLCollect(benchmark::State& state) {
  std::string why;
  auto db = testing::MariaDB::Start(&why);
  if (!db) {
    state.SkipWithError(("no MariaDB server: " + why).c_str());
    return;
  }
  stelvarin::config::DatabaseConfig cfg;
  cfg.EnableMySQL = true;
  cfg.MySQLHost = db->tcpAddress();
  cfg.MySQLUser = testing::kDbAgentUser;
  cfg.MySQLPassword = stelvarin::base::Secret(testing::kDbAgentPassword);
  testing::ManualClock clock;
  namespace mysql = stelvarin::collectors::mysql;
  std::vector<mysql::Option> opts = {mysql::WithLogger(stelvarin::log::Logger::Discard()),
                                     mysql::WithClock(clock)};
  if (state.range(0) == 0) opts.emplace_back(mysql::WithProcessCheck([] { return true; }));
  auto c = mysql::NewCollector(cfg, "bench-host", opts);
  const auto ctx = Context::Background();
  size_t readings = 0;
  for (auto _ : state) {
    clock.advance(31s);
    auto r = c->Collect(ctx);
    if (!r || r->size() < 10) {
      state.SkipWithError("the collection did not read the server");
      return;
    }
    readings = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(BM_MySQLCollect)
    ->ArgName("pgrep")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

// state.range(0): 1 runs the real process check (one pgrep run), 0 takes the server as running.
void BM_PostgreSQLCollect(benchmark::State& state) {
  std::string why;
  testing::TempDir home;
  testing::CleanPgEnv env(home.path());
  auto pg = testing::Postgres::Start(&why);
  if (!pg) {
    state.SkipWithError(("no PostgreSQL server: " + why).c_str());
    return;
  }
  stelvarin::config::DatabaseConfig cfg;
  cfg.EnablePostgreSQL = true;
  cfg.PostgreSQLHost = pg->tcpAddress();
  cfg.PostgreSQLUser = testing::kDbAgentUser;
  cfg.PostgreSQLPassword = stelvarin::base::Secret(testing::kDbAgentPassword);
  namespace postgresql = stelvarin::collectors::postgresql;
  std::vector<postgresql::Option> opts = {
      postgresql::WithLogger(stelvarin::log::Logger::Discard())};
  if (state.range(0) == 0) opts.emplace_back(postgresql::WithProcessCheck([] { return true; }));
  auto c = postgresql::NewCollector(cfg, "bench-host", opts);
  const auto ctx = Context::Background();
  size_t readings = 0;
  for (auto _ : state) {
    auto r = c->Collect(ctx);
    if (!r || r->size() < 10) {
      state.SkipWithError("the collection did not read the server");
      return;
    }
    readings = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(BM_PostgreSQLCollect)
    ->ArgName("pgrep")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
