// The collector against real PostgreSQL servers started for the test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "collectors/postgresql/postgresql.h"
#include "tests/support/db_servers.h"
#include "tests/support/fake_db_login.h"
#include "tests/support/wait.h"

namespace stelvarin::collectors::postgresql {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeLoginServer;
using testing::Postgres;

// Several tests count this line: however many collections fail during one outage, it has to appear
// once.
constexpr const char* kWarning =
    "PostgreSQL is running but the agent cannot connect; reporting postgresql_connection_failed";
constexpr const char* kDetected = "PostgreSQL process detected, enabling monitoring";
// The count of this line tells how often the collector connected: 1 after construction, 2 once a
// dropped pool has been opened again.
constexpr const char* kEstablished = "PostgreSQL connection established successfully";
// The account of the user whose fake servers the tests run.
constexpr uid_t kOtherUid = 4001;

// The server the tests that only read share; started on first use.
Postgres* sharedServer(std::string* why) {
  // Static, so the server outlives the test that first asked for it and is released at program
  // exit. A test that stops the server, adds databases or changes roles needs one of its own.
  static std::unique_ptr<Postgres> pg;
  static std::string reason;
  static bool tried = false;
  // A failed start is remembered too. Later tests then skip at once with the stored reason instead
  // of trying the start again.
  if (!tried) {
    tried = true;
    pg = Postgres::Start(&reason);
  }
  *why = reason;
  return pg.get();
}

// Keeps the order of the readings, so a comparison with ElementsAre checks their sequence as well
// as their presence.
std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// The result points into ms, so it is valid only as long as that vector lives; null means the
// reading was not reported.
const metrics::Metric* find(const std::vector<metrics::Metric>& ms, const std::string& name) {
  for (const auto& m : ms) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

// A missing reading becomes NaN, which compares false with everything. EXPECT_EQ, EXPECT_GE and
// the like then fail, where a default of 0 would let an expected 0 pass unnoticed. The result is a
// copy, so passing a temporary vector is fine.
double value(const std::vector<metrics::Metric>& ms, const std::string& name) {
  const auto* m = find(ms, name);
  return m ? m->Value : std::nan("");
}

void touch(const std::string& path) { std::ofstream(path).put('\n'); }

// Waits until pred holds (checked every 20 ms) or timeout passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline catches a condition that came true during the last sleep, and
  // makes a zero timeout still test once.
  return pred();
}

// Gives each test its own directory, log sink and collector options, so that neither the host's
// sockets nor another test's log lines affect the result. The servers come from the macros below,
// not from the fixture.
class PostgresServerTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture and searches the lines still in the sink for the agent's
  // password and for the wrong one used in the outage test. A test that brings in a further
  // password is not covered until that password is added to this list.
  void TearDown() override {
    for (const auto& line : sink_->Lines()) {
      for (const char* pw : {testing::kDbAgentPassword, "wrong'pw\\x"}) {
        std::string quoted = base::Quote(pw);
        EXPECT_EQ(line.find(pw), std::string::npos) << line;
        // The outer quotes are cut off so that the escaped form is also found in the middle of a
        // longer quoted text. For wrong'pw\x the escaped form can differ from the raw one, which
        // the check above would miss.
        EXPECT_EQ(line.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << line;
        // The connection string's quoted form.
        EXPECT_EQ(line.find(pqQuote(pw)), std::string::npos) << line;
      }
    }
  }

  // Names no database, so the login goes to the default, postgres. Tests that need another one set
  // PostgreSQLDatabase on the returned copy.
  config::DatabaseConfig tcpConfig(const Postgres& pg) const {
    config::DatabaseConfig cfg;
    cfg.EnablePostgreSQL = true;
    cfg.PostgreSQLHost = pg.tcpAddress();
    cfg.PostgreSQLUser = testing::kDbAgentUser;
    cfg.PostgreSQLPassword = base::Secret(testing::kDbAgentPassword);
    return cfg;
  }

  // Builds a collector that believes a server process is running. The constructor already tries to
  // connect, so its log lines are in the sink before the first Collect.
  std::shared_ptr<Collector> make(config::DatabaseConfig cfg, std::vector<Option> extra = {}) {
    // The options in extra come after these and have to win over them: the socket test passes a
    // second WithSocketPaths to replace the directory that does not exist. The login.defs file
    // sets the border between system and user accounts: run as uid 1000 it holds UID_MIN 1001, run
    // as root it holds 1000.
    std::vector<Option> opts = {WithLogger(logger_), WithProcessCheck([] { return true; }),
                                WithSocketPaths({dir_.Path("no-sockets")}),
                                WithDSMMarker(dir_.Path("no-marker")), WithLoginDefs(loginDefs_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewCollector(std::move(cfg), "pg-host", opts);
  }

  // A server that cannot be reached is not an error of Collect; it shows up as
  // postgresql_connection_failed = 1. Only an error result fails the test here, and the caller
  // then goes on with an empty list.
  std::vector<metrics::Metric> collect(Collector& c,
                                       const base::Context& ctx = base::Context::Background()) {
    auto r = c.Collect(ctx);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<metrics::Metric>{};
  }

  // A connection of the superuser over pg's socket, for what the test itself does.
  std::unique_ptr<Conn> superuser(const Postgres& pg, const std::string& db = "postgres") {
    // The port is needed even over the socket, because libpq builds the socket's file name from it
    // and the test servers do not generally use 5432.
    std::string conninfo = "host=" + pqQuote(pg.socketDir()) + " port='" +
                           std::to_string(pg.port()) +
                           "' user='postgres' password=" + pqQuote(testing::kPgSuperPassword) +
                           " dbname=" + pqQuote(db);
    auto c = Conn::Open(base::Context::Background(), conninfo, base::SteadyClock::now() + 10s);
    EXPECT_TRUE(c) << c.error().Text();
    // Null after a failed login, which is already recorded as a test failure; callers still have
    // to check before using the pointer.
    return c ? std::move(*c) : nullptr;
  }

  // ASSERT_TRUE leaves only this helper. After a failed statement the test is marked as failed but
  // continues with its next line.
  void exec(const Postgres& pg, const std::string& sql, const std::string& db = "postgres") {
    std::string err;
    ASSERT_TRUE(pg.Exec(sql, db, &err)) << sql << ": " << err;
  }

  size_t count(const std::string& msg) const { return sink_->WithMsg(msg).size(); }

  // Declared first because the initializers of loginDefs_ and env_ use it, and members are
  // initialized in order of declaration. For the same reason it is destroyed last.
  testing::TempDir dir_;
  // The test servers run as the test's own account when it is not root: that account counts
  // as a system account here.
  const std::string loginDefs_ = dir_.WriteFile(
      "login.defs", "UID_MIN " + std::to_string(std::max<uid_t>(1000, ::geteuid() + 1)) + "\n");
  testing::CleanPgEnv env_{dir_.path()};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Takes sink_, so it has to stay below it. The debug level lets the search for passwords in
  // TearDown see the most detailed lines as well.
  log::Logger logger_{sink_, log::Level::kDebug};
};

// NOLINTBEGIN(bugprone-macro-parentheses): each declares the variable its first argument names
#define REQUIRE_SERVER(var, expr) \
  std::string why_##var;          \
  auto var = (expr);              \
  if (!var) GTEST_SKIP() << why_##var;

// A macro and not a function, since GTEST_SKIP returns from the function it stands in and has to
// end the test itself. The variable is a plain pointer that must not be deleted: sharedServer
// keeps ownership. With REQUIRE_SERVER the test owns the server, and the expression can pass
// &why_pg because the macro declares that string first.
#define SHARED_SERVER(var)                  \
  std::string why_##var;                    \
  Postgres* var = sharedServer(&why_##var); \
  if (var == nullptr) GTEST_SKIP() << why_##var;
// NOLINTEND(bugprone-macro-parentheses)

// The readings of a primary with pg_stat_statements, in the order of the table.
const std::vector<std::string> kPrimaryReadings = {
    "postgresql_up",
    "postgresql_connection_failed",
    "postgresql_max_connections",
    "postgresql_connections_used_percent",
    "postgresql_connections_active",
    "postgresql_connections_idle",
    "postgresql_connections_idle_in_transaction",
    "postgresql_transactions_committed",
    "postgresql_transactions_rollback",
    "postgresql_blocks_hit",
    "postgresql_blocks_read",
    "postgresql_buffer_hit_ratio",
    "postgresql_dead_tuples",
    "postgresql_locks_count",
    "postgresql_slow_queries_count",
};

// Checks one collection from a primary that has pg_stat_statements. Most figures get bounds
// instead of exact values, because the server's own background work and earlier tests change the
// counters.
void expectPlausible(const std::vector<metrics::Metric>& ms) {
  EXPECT_THAT(names(ms), ElementsAreArray(kPrimaryReadings));
  EXPECT_EQ(value(ms, "postgresql_up"), 1);
  EXPECT_EQ(value(ms, "postgresql_connection_failed"), 0);
  EXPECT_EQ(value(ms, "postgresql_max_connections"), 100);  // the server's default
  double used = value(ms, "postgresql_connections_used_percent");
  // With max_connections at 100, a single connection is already 1 / 100 * 100 = 1 percent.
  EXPECT_GE(used, 1);  // the agent's own connection
  EXPECT_LE(used, 100);
  for (const char* state : {"postgresql_connections_active", "postgresql_connections_idle",
                            "postgresql_connections_idle_in_transaction"}) {
    EXPECT_GE(value(ms, state), 0) << state;
  }
  EXPECT_GT(value(ms, "postgresql_transactions_committed"), 0);
  EXPECT_GE(value(ms, "postgresql_transactions_rollback"), 0);
  double hit = value(ms, "postgresql_blocks_hit");
  double read = value(ms, "postgresql_blocks_read");
  // Rules out 0 / 0 in the ratio below, which would be NaN.
  EXPECT_GT(hit + read, 0);
  // Holds only if the ratio is computed from the same two counts that are reported; counts read
  // again later would have moved on. With 90 hits and 10 reads it is 90 / (90 + 10) * 100 = 90.
  EXPECT_DOUBLE_EQ(value(ms, "postgresql_buffer_hit_ratio"), hit / (hit + read) * 100);
  EXPECT_GE(value(ms, "postgresql_dead_tuples"), 0);
  EXPECT_GE(value(ms, "postgresql_locks_count"), 1);  // the lock query's own
  EXPECT_GE(value(ms, "postgresql_slow_queries_count"), 0);
  for (const auto& m : ms) {
    EXPECT_EQ(m.Type, "") << m.Name;
    EXPECT_EQ(m.Labels, (metrics::Labels{{"host", "pg-host"}})) << m.Name;
    // One collection carries one timestamp, taken once and not per query.
    EXPECT_EQ(m.Timestamp, ms.front().Timestamp) << m.Name;
  }
}

TEST_F(PostgresServerTest, ReportsEveryFigureOverTCP) {
  SHARED_SERVER(pg);
  auto c = make(tcpConfig(*pg));
  EXPECT_TRUE(c->Enabled());
  // Taken after the collector was built and had connected, so the timestamp has to stem from the
  // collection itself.
  auto before = base::Now();
  auto ms = collect(*c);
  expectPlausible(ms);
  EXPECT_GE(ms.front().Timestamp, before);
  EXPECT_LE(ms.front().Timestamp, base::Now());
  auto attempt = sink_->WithMsg("attempting PostgreSQL connection");
  // One attempt for construction and collection together: Collect uses the connection opened by
  // the constructor.
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_EQ(attempt[0]["using_socket"], false);
  EXPECT_EQ(attempt[0]["host"], pg->tcpAddress());
  EXPECT_EQ(count(kEstablished), 1u);
}

// A socket connection names no port, so it reaches the server listening on 5432 in the
// configured directory (an instance of the test's own, without TCP).
TEST_F(PostgresServerTest, ReportsEveryFigureOverTheSocket) {
  REQUIRE_SERVER(pg, Postgres::Start({.tcp = false, .port = 5432}, &why_pg));
  config::DatabaseConfig cfg = tcpConfig(*pg);
  // The host is cleared so that the socket is the only place this login can go.
  cfg.PostgreSQLHost = "";
  cfg.PostgreSQLSocket = pg->socketDir();
  auto c = make(cfg);
  expectPlausible(collect(*c));
  auto attempt = sink_->WithMsg("attempting PostgreSQL connection");
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_EQ(attempt[0]["using_socket"], true);
  EXPECT_TRUE(c->HealthCheck(base::Context::Background()));

  // With no host configured, the server's socket in a well-known directory is where the login
  // goes.
  cfg.PostgreSQLSocket = "";
  // The first directory does not exist, so the search has to pass over it and find the socket in
  // the second.
  expectPlausible(collect(*make(cfg, {WithSocketPaths({dir_.Path("none"), pg->socketDir()})})));
}

TEST_F(PostgresServerTest, CountsAConnectionIdleInTransaction) {
  SHARED_SERVER(pg);
  auto c = make(tcpConfig(*pg));
  // Expects 0 on the shared server, so no other test may leave a transaction open there.
  EXPECT_EQ(value(collect(*c), "postgresql_connections_idle_in_transaction"), 0);
  auto open = superuser(*pg);
  ASSERT_TRUE(open);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(open->Query(ctx, "BEGIN", base::SteadyClock::now() + 5s));
  // Between two statements of an open transaction the session is in the state "idle in
  // transaction". The connection has to stay open until the second collection has counted it.
  ASSERT_TRUE(open->Query(ctx, "SELECT 1", base::SteadyClock::now() + 5s));
  EXPECT_EQ(value(collect(*c), "postgresql_connections_idle_in_transaction"), 1);
  ASSERT_TRUE(open->Query(ctx, "COMMIT", base::SteadyClock::now() + 5s));
  EXPECT_EQ(value(collect(*c), "postgresql_connections_idle_in_transaction"), 0);
}

TEST_F(PostgresServerTest, ReportsTheLagOfAReplicaOnly) {
  REQUIRE_SERVER(primary, Postgres::Start(&why_primary));
  REQUIRE_SERVER(replica, Postgres::StartReplica(*primary, &why_replica));
  auto on_replica = make(tcpConfig(*replica));
  // Collects from the replica and returns the lag, or nullopt when the reading is absent, so that
  // "not reported" cannot be mistaken for a lag of 0.
  auto lag = [&] {
    auto ms = collect(*on_replica);
    EXPECT_EQ(value(ms, "postgresql_connection_failed"), 0);
    EXPECT_TRUE(find(ms, "postgresql_locks_count")) << "the other figures are reported";
    const auto* m = find(ms, "postgresql_replication_lag_seconds");
    return m ? std::optional<double>(m->Value) : std::nullopt;
  };
  // PostgreSQL gives NULL here until the replica has replayed a transaction. Whether that has
  // happened so soon after the start is open, so the check runs only while it is still NULL.
  if (replica->Scalar("SELECT pg_last_xact_replay_timestamp() IS NULL") == "t") {
    EXPECT_EQ(lag(), std::nullopt) << "nothing replayed yet";
  }
  // Gives the replica a transaction to replay. Replay runs in the background, hence the wait below
  // before the lag is read.
  exec(*primary, "CREATE TABLE replicated (n int); INSERT INTO replicated VALUES (1);");
  ASSERT_TRUE(eventually([&] {
    return replica->Scalar("SELECT pg_last_xact_replay_timestamp() IS NOT NULL") == "t";
  }));
  auto after_write = lag();
  ASSERT_TRUE(after_write);
  EXPECT_GE(*after_write, 0);
  EXPECT_LT(*after_write, 60);

  // The same collector code against the primary has to leave the reading out, not report it as 0.
  auto ms = collect(*make(tcpConfig(*primary)));
  EXPECT_FALSE(find(ms, "postgresql_replication_lag_seconds"));
}

TEST_F(PostgresServerTest, SlowStatementsNeedTheExtensionAndFallBackToMeanTime) {
  REQUIRE_SERVER(pg, Postgres::Start(&why_pg));
  // A database without the extension.
  exec(*pg, "CREATE DATABASE noext");
  // A database whose extension lives off the search path and whose public.pg_stat_statements is
  // a view as older servers have it: mean_time, no mean_exec_time.
  exec(*pg, "CREATE DATABASE oldstats");
  // Both relations have the same name, and the collector has to take the one on the search path
  // and use the column it offers. The grant is needed because the agent's role does not own the
  // view.
  exec(*pg,
       "CREATE SCHEMA ext; CREATE EXTENSION pg_stat_statements SCHEMA ext;"
       "CREATE VIEW public.pg_stat_statements AS SELECT * FROM (VALUES (2500.0::float8), "
       "(5.0::float8), (1000.0::float8)) AS v(mean_time);"
       "GRANT SELECT ON public.pg_stat_statements TO stv_agent;",
       "oldstats");

  auto cfg = tcpConfig(*pg);
  cfg.PostgreSQLDatabase = "noext";
  auto none = collect(*make(cfg));
  // Without the extension the reading is left out instead of being reported as 0, and the
  // collection does not fail.
  EXPECT_FALSE(find(none, "postgresql_slow_queries_count"));
  EXPECT_TRUE(find(none, "postgresql_locks_count"));

  cfg.PostgreSQLDatabase = "oldstats";
  auto old = collect(*make(cfg));
  ASSERT_TRUE(find(old, "postgresql_slow_queries_count"));
  // Of the times 2500, 5 and 1000 only 2500 counts: the comparison is strict, so a statement at
  // exactly 1000 ms is not slow.
  EXPECT_EQ(value(old, "postgresql_slow_queries_count"), 1);  // above 1000 ms only
}

TEST_F(PostgresServerTest, AFailingByStateQueryEndsTheCollectionAndReconnectsNextTime) {
  REQUIRE_SERVER(pg, Postgres::Start(&why_pg));
  // This role finds a pg_stat_activity without "state" before the catalog's.
  exec(*pg,
       "CREATE ROLE stv_trap LOGIN PASSWORD 'trap-pw' IN ROLE pg_monitor;"
       "CREATE SCHEMA trap AUTHORIZATION stv_trap;"
       "CREATE VIEW trap.pg_stat_activity AS SELECT backend_type, pid FROM "
       "pg_catalog.pg_stat_activity;"
       "GRANT SELECT ON trap.pg_stat_activity TO stv_trap;"
       "ALTER ROLE stv_trap SET search_path = trap, pg_catalog, public;");
  // PostgreSQL searches pg_catalog first unless search_path names it at a later place, as it does
  // for this role. An unqualified pg_stat_activity therefore means the view, whose columns are
  // enough for the percentage but not for the counts by state.
  auto cfg = tcpConfig(*pg);
  cfg.PostgreSQLUser = "stv_trap";
  cfg.PostgreSQLPassword = base::Secret("trap-pw");
  auto c = make(cfg);
  ASSERT_EQ(count(kEstablished), 1u);
  auto ms = collect(*c);
  // The readings gathered before the failing query are kept, and nothing after it is reported, not
  // even figures whose own queries would work.
  EXPECT_THAT(names(ms),
              ElementsAre("postgresql_up", "postgresql_connection_failed",
                          "postgresql_max_connections", "postgresql_connections_used_percent"));
  auto warned = sink_->WithMsg("failed to get connection stats");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_THAT(warned[0]["error"].get<std::string>(), ::testing::HasSubstr("state"));
  // The pool was dropped: the next collection connects anew.
  collect(*c);
  EXPECT_EQ(count(kEstablished), 2u);
}

TEST_F(PostgresServerTest, WarnsOncePerOutageAndReportsTheRecovery) {
  REQUIRE_SERVER(pg, Postgres::Start(&why_pg));
  auto cfg = tcpConfig(*pg);
  // The quote and the backslash have to survive the quoting of the connection string, or the login
  // further down would fail even with the right password.
  cfg.PostgreSQLPassword = base::Secret("wrong'pw\\x");
  auto c = make(cfg);
  // Three failed collections on top of the failed attempt at construction, and still a single
  // warning.
  for (int i = 0; i < 3; ++i) {
    auto ms = collect(*c);
    EXPECT_THAT(names(ms), ElementsAre("postgresql_up", "postgresql_connection_failed"));
    EXPECT_EQ(value(ms, "postgresql_connection_failed"), 1);
  }
  auto warned = sink_->WithMsg(kWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_THAT(warned[0]["error"].get<std::string>(),
              ::testing::HasSubstr("password authentication failed"));

  // In SQL the doubled quote stands for one quote, and C++ turns the double backslash into one.
  // The role's password becomes wrong'pw\x, just what the collector already holds, so the next
  // login works without a new collector.
  exec(*pg, "ALTER ROLE stv_agent PASSWORD 'wrong''pw\\x'");
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "postgresql_connection_failed"), 0);
  EXPECT_EQ(count("PostgreSQL connection restored"), 1u);
  // A second good collection must not announce the recovery again.
  collect(*c);
  EXPECT_EQ(count("PostgreSQL connection restored"), 1u);
  EXPECT_EQ(count(kWarning), 1u);
}

TEST_F(PostgresServerTest, AStoppedServerEndsTheCollectionWithinItsLimits) {
  REQUIRE_SERVER(pg, Postgres::Start(&why_pg));
  auto c = make(tcpConfig(*pg));
  // Makes sure a working connection is open before the server stops, so the next collection first
  // meets a silent connection and not a refused one.
  ASSERT_EQ(value(collect(*c), "postgresql_connection_failed"), 0);

  // The postmaster and the backend that serves the agent's connection stop.
  ASSERT_TRUE(pg->SignalAll(SIGSTOP));
  // A stopped process keeps its sockets, and the kernel still accepts connections and data for it.
  // Nothing is refused and nothing answers, so only the collector's time limits can end the wait.
  auto start = std::chrono::steady_clock::now();
  auto ms = collect(*c);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(names(ms), ElementsAre("postgresql_up", "postgresql_connection_failed"));
  EXPECT_EQ(value(ms, "postgresql_connection_failed"), 1);
  // 2 s + 5 s of limits; the upper bound leaves room for a loaded machine, and still fails
  // when nothing but the registry's 30 s would end the collection.
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 20s);

  ASSERT_TRUE(pg->SignalAll(SIGCONT));
  // The same collector has to connect again by itself once the server runs on.
  ms = collect(*c);
  EXPECT_EQ(value(ms, "postgresql_connection_failed"), 0);
  EXPECT_TRUE(find(ms, "postgresql_locks_count"));
  EXPECT_EQ(count("PostgreSQL connection restored"), 1u);

  // With a pool, a health check that cannot be answered fails with its reason.
  ASSERT_TRUE(pg->SignalAll(SIGSTOP));
  // The caller's 500 ms apply here, so the check ends long before the limits of a collection
  // would.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  auto st = c->HealthCheck(ctx);
  cancel();
  // The server is resumed before the result is checked, so a failed check does not leave stopped
  // processes behind for the cleanup.
  ASSERT_TRUE(pg->SignalAll(SIGCONT));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("PostgreSQL health check query failed: "));
}

TEST_F(PostgresServerTest, AStatementPastItsDeadlineIsCancelledOnTheServer) {
  SHARED_SERVER(pg);
  auto conn = superuser(*pg);
  ASSERT_TRUE(conn);
  auto start = std::chrono::steady_clock::now();
  auto r = conn->Query(base::Context::Background(), "SELECT pg_sleep(60)",
                       base::SteadyClock::now() + 300ms);
  // The 300 ms deadline plus room for the cancel request, far below the 60 s the statement would
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Text();
  // After a missed deadline the connection counts as broken and is not to be used for another
  // statement.
  EXPECT_TRUE(conn->broken());
  // The server stops the statement instead of sleeping on for a minute.
  EXPECT_TRUE(eventually([&] {
    // Asked through the server object, as conn can no longer be used. The query text is compared
    // as a whole, so this statement does not count itself.
    return pg->Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' "
               "AND state = 'active'") == "0";
  }));
}

TEST_F(PostgresServerTest, NoServerProcessGivesOnlyUp) {
  config::DatabaseConfig cfg;
  cfg.EnablePostgreSQL = true;
  // A loopback port picked as free, so the attempt at construction has nobody to answer it.
  cfg.PostgreSQLHost = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto c = NewCollector(cfg, "pg-host",
                        {WithLogger(logger_), WithProcessCheck([] { return false; }),
                         WithSocketPaths({dir_.Path("none")}), WithDSMMarker(dir_.Path("none"))});
  EXPECT_TRUE(c->Enabled());
  EXPECT_EQ(count("failed to ping PostgreSQL"), 1u);  // the attempt at construction
  for (int i = 0; i < 2; ++i) {
    auto ms = collect(*c);
    // Without a server process there is nothing to connect to: up is 0, and
    // postgresql_connection_failed is left out instead of being set to 1.
    ASSERT_THAT(names(ms), ElementsAre("postgresql_up"));
    EXPECT_EQ(ms[0].Value, 0);
  }
  // Still only the attempt made at construction; the two collections did not try to log in.
  EXPECT_EQ(count("attempting PostgreSQL connection"), 1u);
}

TEST_F(PostgresServerTest, Detection) {
  const std::string marker = dir_.WriteFile("synoinfo.conf", "");
  const std::string sockets = dir_.Path("sockets");
  std::filesystem::create_directories(sockets);
  // Each row gives the surroundings and the configuration, then the expected Enabled(), how often
  // kDetected is logged, and a further line that has to appear once, or null for none. On DSM a
  // running process alone does not enable monitoring; a configured user or enable_postgresql does.
  struct Case {
    const char* name;
    bool dsm;
    std::string user, socket;
    bool enable;
    bool socket_file;
    bool want;
    size_t detected_lines;
    const char* line;
  } cases[] = {
      {"DSM's own server", true, "", "", false, false, false, 0,
       "PostgreSQL on DSM belongs to DSM; set postgresql_host or postgresql_socket to monitor "
       "one of your own"},
      {"DSM with a user of one's own", true, "monitor", "", false, false, true, 2, nullptr},
      {"DSM with enable_postgresql", true, "", "", true, false, true, 0,
       "PostgreSQL on DSM belongs to DSM; set postgresql_host or postgresql_socket to monitor "
       "one of your own"},
      {"a process and no socket", false, "", "", false, false, true, 2, nullptr},
      {"a socket in a well-known directory", false, "", "", false, true, true, 1,
       "detected PostgreSQL socket"},
      {"a configured socket", false, "", sockets, false, false, true, 1,
       "using configured PostgreSQL socket"},
  };
  for (const auto& c : cases) {
    // Both the log and the socket file are reset, so a row sees neither the lines nor the file of
    // the row before it.
    sink_->Clear();
    std::filesystem::remove(sockets + "/.s.PGSQL.5432");
    // A plain file is enough for the detection to report a socket; HealthCheck below shows that a
    // directory of that name is not.
    if (c.socket_file) touch(sockets + "/.s.PGSQL.5432");
    config::DatabaseConfig cfg;
    cfg.PostgreSQLUser = c.user;
    cfg.PostgreSQLSocket = c.socket;
    cfg.EnablePostgreSQL = c.enable;
    auto col = NewCollector(cfg, "pg-host",
                            {WithLogger(logger_), WithProcessCheck([] { return true; }),
                             WithSocketPaths({dir_.Path("none"), sockets}),
                             WithDSMMarker(c.dsm ? marker : dir_.Path("none"))});
    EXPECT_EQ(col->Enabled(), c.want) << c.name;
    EXPECT_EQ(count(kDetected), c.detected_lines) << c.name;
    if (c.line) {
      EXPECT_EQ(count(c.line), 1u) << c.name;
    }
  }

  // With no socket anywhere the connection goes over TCP to localhost:5432, unencrypted.
  auto col = NewCollector({}, "pg-host",
                          {WithLogger(logger_), WithProcessCheck([] { return true; }),
                           WithSocketPaths({dir_.Path("none")}), WithDSMMarker(dir_.Path("none"))});
  // An empty configuration leaves user and password out of the string altogether.
  EXPECT_EQ(col->connStr(), "host='localhost' port='5432' dbname='postgres' sslmode='disable'");
}

TEST_F(PostgresServerTest, HealthCheck) {
  // Covers three states of the collector: nothing found, found but not monitored, and connected.
  // The first two report healthy and differ only in the line they log.
  auto none =
      NewCollector({}, "pg-host",
                   {WithLogger(logger_), WithProcessCheck([] { return false; }),
                    WithSocketPaths({dir_.Path("none")}), WithDSMMarker(dir_.Path("none"))});
  EXPECT_TRUE(none->HealthCheck(base::Context::Background()));
  EXPECT_EQ(count("No PostgreSQL service detected"), 1u);

  // A socket on the second port the check knows, and no pool.
  const std::string sockets = dir_.Path("sockets");
  std::filesystem::create_directories(sockets + "/.s.PGSQL.5432");  // a directory: not a socket
  touch(sockets + "/.s.PGSQL.5433");
  auto idle = NewCollector(
      {}, "pg-host",
      {WithLogger(logger_), WithProcessCheck([] { return false; }),
       WithSocketPaths({dir_.Path("none"), sockets}), WithDSMMarker(dir_.Path("none"))});
  EXPECT_FALSE(idle->Enabled());
  EXPECT_TRUE(idle->HealthCheck(base::Context::Background()));
  EXPECT_EQ(count("PostgreSQL detected but not configured for monitoring"), 1u);
  // The directory is returned, not the path of the socket file, because that is what libpq expects
  // as host.
  EXPECT_EQ(idle->detectedSocket(), sockets);

  SHARED_SERVER(pg);
  auto live = make(tcpConfig(*pg));
  EXPECT_TRUE(live->HealthCheck(base::Context::Background()));
  // Still 1 from the collector before: with a pool the check queries the server instead of logging
  // this line.
  EXPECT_EQ(count("PostgreSQL detected but not configured for monitoring"), 1u);
}

// The server stops and another user listens on its port: the next login is not sent there,
// although libpq would send the password to whoever asks for it in clear.
TEST_F(PostgresServerTest, AUsersListenerOnTheServersPortGetsNoPassword) {
  SHARED_SERVER(shared);  // a server of the host's that keeps running
  REQUIRE_SERVER(pg, Postgres::Start(&why_pg));
  auto c = make(tcpConfig(*pg));
  ASSERT_EQ(value(collect(*c), "postgresql_connection_failed"), 0);
  // Read before the reset, which destroys the server object and frees its port for the fake.
  const int port = pg->port();
  pg.reset();

  std::string why;
  auto fake = FakeLoginServer::Start(FakeLoginServer::Protocol::kPostgreSQL, "127.0.0.1", port,
                                     kOtherUid, kOtherUid, &why);
  if (!fake) GTEST_SKIP() << why;
  // Both collections are refused, but they belong to one outage, so a single warning is expected
  // below.
  for (int i = 0; i < 2; ++i) {
    auto ms = collect(*c);
    EXPECT_THAT(names(ms), ElementsAre("postgresql_up", "postgresql_connection_failed"));
    EXPECT_EQ(value(ms, "postgresql_connection_failed"), 1);
  }
  auto warned = sink_->WithMsg(kWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0]["error"].get<std::string>(),
              ::testing::StartsWith("PostgreSQL listener on 127.0.0.1:" + std::to_string(port) +
                                    " belongs to uid 4001, not the server's uid"));
  // The owner of the listener is checked before connecting, so the fake does not even see a
  // connection.
  EXPECT_EQ(fake->connections(), 0);

  // What the check keeps from it: a connection made without it hands the password over.
  auto unchecked = tcpConfig(*shared);
  unchecked.PostgreSQLHost = "127.0.0.1:" + std::to_string(port);
  // The login fails here too, but by then the password has been sent; the next check finds it in
  // what the fake received.
  EXPECT_FALSE(Conn::Open(base::Context::Background(), buildConnStr(unchecked),
                          base::SteadyClock::now() + 5s));
  EXPECT_TRUE(testing::WaitFor(
      [&] { return fake->received().find(testing::kDbAgentPassword) != std::string::npos; }));
}

// Another user's listener on [::1] beside the server on 127.0.0.1: "localhost" reaches the
// server at 127.0.0.1, and [::1] is refused.
TEST_F(PostgresServerTest, LocalhostReachesTheServerNotAUsersIPv6Listener) {
  SHARED_SERVER(pg);
  std::string why;
  // The same port as the server's, so that only the address decides who is reached.
  auto fake = FakeLoginServer::Start(FakeLoginServer::Protocol::kPostgreSQL, "::1", pg->port(),
                                     kOtherUid, kOtherUid, &why);
  if (!fake) GTEST_SKIP() << why;
  const std::string port = std::to_string(pg->port());
  auto cfg = tcpConfig(*pg);
  cfg.PostgreSQLHost = "localhost:" + port;
  expectPlausible(collect(*make(cfg)));

  cfg.PostgreSQLHost = "[::1]:" + port;
  auto ms = collect(*make(cfg));
  EXPECT_EQ(value(ms, "postgresql_connection_failed"), 1);
  auto warned = sink_->WithMsg(kWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0]["error"].get<std::string>(),
              ::testing::StartsWith("PostgreSQL listener on [::1]:" + port +
                                    " belongs to uid 4001, not the server's uid"));
  // Covers both collections: the login to localhost did not try [::1] first either.
  EXPECT_EQ(fake->connections(), 0);
}

// The connection string of a login to a fake on 127.0.0.1:port, for a local endpoint or as if
// the address were another host's (sslmode prefer, which the fakes decline).
std::string fakeConnStr(int port, bool remote) {
  config::DatabaseConfig cfg;
  cfg.PostgreSQLUser = "stv";
  cfg.PostgreSQLPassword = base::Secret("S3cretPg-PW-7781");
  dbcommon::Endpoint ep;
  // A local endpoint puts its literal address and port into the string; cfg.PostgreSQLHost stays
  // empty.
  if (!remote) {
    ep.kind = dbcommon::Endpoint::Kind::kLocal;
    ep.address = *platform::ParseTCPAddress("127.0.0.1", static_cast<uint16_t>(port));
    return endpointConnStr(cfg, ep, false, LibpqHasRequireAuth());
  }
  cfg.PostgreSQLHost = "remote.invalid:" + std::to_string(port);
  std::string s = endpointConnStr(cfg, ep, false, LibpqHasRequireAuth());
  const std::string name = "host='remote.invalid'";
  return s.replace(s.find(name), name.size(), "host='127.0.0.1'");
}

// Cleartext and SCRAM, on the local and the remote settings: no password byte reaches a fake
// that asks for it in clear, and SCRAM reveals none; libpq left to its defaults hands it over.
TEST_F(PostgresServerTest, NoLoginMethodHandsThePasswordToTheAnsweringServer) {
  using S = FakeLoginServer::Scenario;
  const std::string password = "S3cretPg-PW-7781";
  // The remaining combination, clear text on a local address, depends on require_auth and has its
  // own test below.
  struct Case {
    const char* name;
    S scenario;
    bool remote;
  } cases[] = {
      {"clear text, remote", S::kPgClearText, true},
      {"SCRAM, local", S::kPgSCRAM, false},
      {"SCRAM, remote", S::kPgSCRAM, true},
  };
  for (const auto& c : cases) {
    std::string why;
    // Port 0 lets the system choose a free port, which fakeConnStr then reads from the fake.
    auto fake = FakeLoginServer::Start(c.scenario, "127.0.0.1", 0, kOtherUid, kOtherUid, &why);
    if (!fake) GTEST_SKIP() << why;
    EXPECT_FALSE(Conn::Open(base::Context::Background(), fakeConnStr(fake->port(), c.remote),
                            base::SteadyClock::now() + 5s))
        << c.name;
    // That something does not arrive cannot be waited for, so the fake gets a moment to record
    // late bytes before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake->received().find(password), std::string::npos) << c.name;
  }
  std::string why;
  // The counterpart to the loop: it proves that the fake does record a password it is given, so
  // its absence above means something.
  auto fake = FakeLoginServer::Start(S::kPgClearText, "127.0.0.1", 0, kOtherUid, kOtherUid, &why);
  if (!fake) GTEST_SKIP() << why;
  config::DatabaseConfig cfg;
  cfg.PostgreSQLHost = "127.0.0.1:" + std::to_string(fake->port());
  cfg.PostgreSQLUser = "stv";
  cfg.PostgreSQLPassword = base::Secret(password);
  EXPECT_FALSE(
      Conn::Open(base::Context::Background(), buildConnStr(cfg), base::SteadyClock::now() + 5s));
  EXPECT_TRUE(testing::WaitFor([&] {
    // In the protocol the password is sent as a string ending in a zero byte; with that byte
    // included, the whole password must have arrived.
    return fake->received().find(password + '\0') != std::string::npos;
  })) << "libpq's defaults answer a request for the password in clear";
}

TEST_F(PostgresServerTest, ALocalLoginRefusesTheClearTextRequest) {
  if (!LibpqHasRequireAuth()) {
    GTEST_SKIP() << "this libpq has no require_auth: over a local TCP address only the listener "
                    "check keeps the password from another program";
  }
  std::string why;
  auto fake = FakeLoginServer::Start(FakeLoginServer::Scenario::kPgClearText, "127.0.0.1", 0,
                                     kOtherUid, kOtherUid, &why);
  if (!fake) GTEST_SKIP() << why;
  // The local variant, whose string carries require_auth='!password'; libpq then ends the login
  // when asked for the password in clear.
  EXPECT_FALSE(Conn::Open(base::Context::Background(), fakeConnStr(fake->port(), false),
                          base::SteadyClock::now() + 5s));
  std::this_thread::sleep_for(50ms);
  // Has to be the password set in fakeConnStr, or the search could never find anything.
  EXPECT_EQ(fake->received().find("S3cretPg-PW-7781"), std::string::npos);
}

}  // namespace
}  // namespace stelvarin::collectors::postgresql
