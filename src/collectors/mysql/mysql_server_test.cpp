// The collector against real MariaDB servers started for the test program.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "collectors/mysql/mysql.h"
#include "tests/support/db_servers.h"
#include "tests/support/fake_db_login.h"
#include "tests/support/fake_service.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace stelvarin::collectors::mysql {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeLoginServer;
using testing::MariaDB;

constexpr const char* kWarning =
    "MySQL is running but the agent cannot connect; reporting mysql_connection_failed";
// The account of the user whose fake servers the tests run.
constexpr uid_t kOtherUid = 4001;

// The server the tests that only read share; started on first use.
MariaDB* sharedServer(std::string* why) {
  static std::unique_ptr<MariaDB> db;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    db = MariaDB::Start(&reason);
  }
  *why = reason;
  return db.get();
}

std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

const metrics::Metric* find(const std::vector<metrics::Metric>& ms, const std::string& name) {
  for (const auto& m : ms) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

double value(const std::vector<metrics::Metric>& ms, const std::string& name) {
  const auto* m = find(ms, name);
  return m ? m->Value : std::nan("");
}

// Writes to another sink, then hands each line to a hook (which may hold the writer there).
class HookSink final : public log::Sink {
 public:
  HookSink(std::shared_ptr<log::Sink> inner, std::function<void(std::string_view)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  void Write(std::string_view line) override {
    inner_->Write(line);
    hook_(line);
  }

 private:
  std::shared_ptr<log::Sink> inner_;
  std::function<void(std::string_view)> hook_;
};

class MySQLServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // No password ever reaches a log line, not even at debug level.
    for (const auto& line : sink_->Lines()) {
      for (const char* pw : {testing::kDbAgentPassword, testing::kDbPlainPassword, "wrong'pw\\x"}) {
        EXPECT_EQ(line.find(pw), std::string::npos) << line;
        EXPECT_EQ(line.find(base::Quote(pw).substr(1, base::Quote(pw).size() - 2)),
                  std::string::npos)
            << line;
      }
    }
  }

  MariaDB* shared() {
    std::string why;
    MariaDB* db = sharedServer(&why);
    if (db == nullptr) ADD_FAILURE() << "no server: " << why;
    return db;
  }

  // The agent's login over TCP to db.
  config::DatabaseConfig tcpConfig(const MariaDB& db) const {
    config::DatabaseConfig cfg;
    cfg.EnableMySQL = true;
    cfg.MySQLHost = db.tcpAddress();
    cfg.MySQLUser = testing::kDbAgentUser;
    cfg.MySQLPassword = base::Secret(testing::kDbAgentPassword);
    return cfg;
  }
  // A login over TCP to db as an account that may run only a few statements an hour: the status
  // read of a second collection is refused while pings still pass.
  ::testing::AssertionResult fewQueriesConfig(const MariaDB& db,
                                              config::DatabaseConfig& cfg) const {
    std::string err;
    if (!db.Exec("CREATE USER 'stv_few'@'localhost' IDENTIFIED BY 'few-pw' "
                 "WITH MAX_QUERIES_PER_HOUR 4;"
                 "CREATE USER 'stv_few'@'127.0.0.1' IDENTIFIED BY 'few-pw' "
                 "WITH MAX_QUERIES_PER_HOUR 4;",
                 &err)) {
      return ::testing::AssertionFailure() << err;
    }
    cfg = tcpConfig(db);
    cfg.MySQLUser = "stv_few";
    cfg.MySQLPassword = base::Secret("few-pw");
    return ::testing::AssertionSuccess();
  }
  config::DatabaseConfig socketConfig(const MariaDB& db) const {
    config::DatabaseConfig cfg = tcpConfig(db);
    cfg.MySQLHost = "";
    cfg.MySQLSocket = db.socket();
    return cfg;
  }

  std::shared_ptr<Collector> make(config::DatabaseConfig cfg, std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithLogger(logger_), WithProcessCheck([] { return true; }),
                                WithSocketPaths({dir_.Path("no-such.sock")}), WithClock(clock_),
                                WithLoginDefs(loginDefs_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewCollector(std::move(cfg), "db-host", opts);
  }

  std::vector<metrics::Metric> collect(Collector& c,
                                       const base::Context& ctx = base::Context::Background()) {
    auto r = c.Collect(ctx);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<metrics::Metric>{};
  }

  size_t count(const std::string& msg) const { return sink_->WithMsg(msg).size(); }

  // The test servers run as the test's own account when it is not root: that account counts
  // as a system account here.
  testing::TempDir dir_;
  const std::string loginDefs_ = dir_.WriteFile(
      "login.defs", "UID_MIN " + std::to_string(std::max<uid_t>(1000, ::geteuid() + 1)) + "\n");
  stelvarin::testing::ManualClock clock_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
};

// NOLINTBEGIN(bugprone-macro-parentheses): each declares the variable its first argument names
#define REQUIRE_SERVER(var, expr) \
  std::string why_##var;          \
  auto var = (expr);              \
  if (!var) GTEST_SKIP() << why_##var;

#define SHARED_SERVER(var)                 \
  std::string why_##var;                   \
  MariaDB* var = sharedServer(&why_##var); \
  if (var == nullptr) GTEST_SKIP() << why_##var;
// NOLINTEND(bugprone-macro-parentheses)

TEST_F(MySQLServerTest, ReportsEveryFigureOverTCPAndOverTheSocket) {
  SHARED_SERVER(db);
  for (const auto& cfg : {tcpConfig(*db), socketConfig(*db)}) {
    SCOPED_TRACE(cfg.MySQLSocket.empty() ? "tcp" : "socket");
    auto c = make(cfg);
    EXPECT_TRUE(c->Enabled());
    auto before = clock_.Now();
    auto ms = collect(*c);
    auto after = clock_.Now();
    // Every figure, in the order of the table; a primary without replicas has no lag.
    EXPECT_THAT(
        names(ms),
        ElementsAre("mysql_up", "mysql_connection_failed", "mysql_connections_current",
                    "mysql_max_connections", "mysql_connections_used_percent",
                    "mysql_connections_max_used", "mysql_queries_total", "mysql_slow_queries_total",
                    "mysql_innodb_buffer_pool_read_requests", "mysql_innodb_buffer_pool_reads",
                    "mysql_buffer_pool_hit_ratio", "mysql_table_locks_waited"));
    EXPECT_EQ(value(ms, "mysql_up"), 1);
    EXPECT_EQ(value(ms, "mysql_connection_failed"), 0);
    double current = value(ms, "mysql_connections_current");
    double max = value(ms, "mysql_max_connections");
    EXPECT_GE(current, 1);
    EXPECT_EQ(max, 151);  // the server's default
    EXPECT_DOUBLE_EQ(value(ms, "mysql_connections_used_percent"), current / max * 100);
    EXPECT_GE(value(ms, "mysql_connections_max_used"), current);
    EXPECT_GT(value(ms, "mysql_queries_total"), 0);
    EXPECT_GE(value(ms, "mysql_slow_queries_total"), 0);
    EXPECT_GT(value(ms, "mysql_innodb_buffer_pool_read_requests"), 0);
    double ratio = value(ms, "mysql_buffer_pool_hit_ratio");
    EXPECT_GE(ratio, 0);
    EXPECT_LE(ratio, 100);
    EXPECT_GE(value(ms, "mysql_table_locks_waited"), 0);
    for (const auto& m : ms) {
      EXPECT_EQ(m.Type, "") << m.Name;
      EXPECT_EQ(m.Labels, (metrics::Labels{{"host", "db-host"}})) << m.Name;
      EXPECT_EQ(m.Timestamp, ms.front().Timestamp) << m.Name;
    }
    EXPECT_GE(ms.front().Timestamp, before);
    EXPECT_LE(ms.front().Timestamp, after);
    EXPECT_EQ(count("MySQL connection established successfully"), 1u);
    EXPECT_TRUE(c->HealthCheck(base::Context::Background()));
    EXPECT_TRUE(c->Close());
    sink_->Clear();
  }
}

TEST_F(MySQLServerTest, ReadsTheStatusAtMostEveryThirtySeconds) {
  REQUIRE_SERVER(db, MariaDB::Start(&why_db));
  auto c = make(tcpConfig(*db));
  double start = db->Status("COM_SHOW_STATUS");
  ASSERT_GE(start, 0);
  auto shows = [&] { return db->Status("COM_SHOW_STATUS") - start; };

  auto first = collect(*c);
  EXPECT_EQ(shows(), 1);
  clock_.advance(20s);
  auto second = collect(*c);
  EXPECT_EQ(shows(), 1);
  clock_.advance(10s);  // the store is exactly 30 s old
  collect(*c);
  EXPECT_EQ(shows(), 1);
  // The cached figures are reported again.
  EXPECT_EQ(value(second, "mysql_queries_total"), value(first, "mysql_queries_total"));
  clock_.advance(1s);
  auto fourth = collect(*c);
  EXPECT_EQ(shows(), 2);
  EXPECT_GT(value(fourth, "mysql_queries_total"), value(first, "mysql_queries_total"));
}

TEST_F(MySQLServerTest, ReportsTheLagOfAReplicaOnly) {
  REQUIRE_SERVER(primary, MariaDB::Start({.server_id = 1, .log_bin = true}, &why_primary));
  REQUIRE_SERVER(replica, MariaDB::Start({.server_id = 2}, &why_replica));
  std::string why;
  ASSERT_TRUE(replica->ReplicateFrom(*primary, &why)) << why;

  auto lag = [&](const config::DatabaseConfig& cfg, std::vector<Option> extra = {}) {
    auto ms = collect(*make(cfg, std::move(extra)));
    EXPECT_EQ(value(ms, "mysql_connection_failed"), 0);
    EXPECT_TRUE(find(ms, "mysql_queries_total")) << "the other figures are reported";
    const auto* m = find(ms, "mysql_replication_lag_seconds");
    return m ? std::optional<double>(m->Value) : std::nullopt;
  };
  EXPECT_EQ(lag(tcpConfig(*replica)), 0.0);
  EXPECT_EQ(lag(tcpConfig(*primary)), std::nullopt);
  // A server that does not know the first statement is asked with the second.
  EXPECT_EQ(
      lag(tcpConfig(*replica), {WithLagStatements({"SHOW NO_SUCH STATUS", "SHOW SLAVE STATUS"})}),
      0.0);
  // A login without SLAVE MONITOR may not read the replica status.
  auto plain = tcpConfig(*replica);
  plain.MySQLUser = testing::kDbPlainUser;
  plain.MySQLPassword = base::Secret(testing::kDbPlainPassword);
  EXPECT_EQ(lag(plain), std::nullopt);
  // A stopped SQL thread leaves no lag to report.
  ASSERT_TRUE(replica->Exec("STOP SLAVE SQL_THREAD", &why)) << why;
  EXPECT_EQ(lag(tcpConfig(*replica)), std::nullopt);
}

TEST_F(MySQLServerTest, WarnsOncePerOutageAndReportsTheRecovery) {
  REQUIRE_SERVER(db, MariaDB::Start(&why_db));
  std::string err;
  ASSERT_TRUE(
      db->Exec("CREATE USER 'stv_late'@'localhost' IDENTIFIED BY 'other';"
               "CREATE USER 'stv_late'@'127.0.0.1' IDENTIFIED BY 'other';",
               &err))
      << err;
  auto cfg = tcpConfig(*db);
  cfg.MySQLUser = "stv_late";
  cfg.MySQLPassword = base::Secret("wrong'pw\\x");
  auto c = make(cfg);
  const std::string warning =
      "MySQL is running but the agent cannot connect; reporting mysql_connection_failed";
  for (int i = 0; i < 3; ++i) {
    auto ms = collect(*c);
    EXPECT_THAT(names(ms), ElementsAre("mysql_up", "mysql_connection_failed"));
    EXPECT_EQ(value(ms, "mysql_connection_failed"), 1);
  }
  auto warned = sink_->WithMsg(warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_THAT(warned[0]["error"].get<std::string>(), ::testing::HasSubstr("Access denied"));

  // The password the agent has becomes the right one.
  ASSERT_TRUE(
      db->Exec("ALTER USER 'stv_late'@'localhost' IDENTIFIED BY 'wrong''pw\\\\x';"
               "ALTER USER 'stv_late'@'127.0.0.1' IDENTIFIED BY 'wrong''pw\\\\x';",
               &err))
      << err;
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "mysql_connection_failed"), 0);
  EXPECT_EQ(count("MySQL connection restored"), 1u);
  collect(*c);
  EXPECT_EQ(count("MySQL connection restored"), 1u);
  EXPECT_EQ(count(warning), 1u);
}

TEST_F(MySQLServerTest, AStoppedServerEndsTheCollectionWithinItsLimits) {
  REQUIRE_SERVER(db, MariaDB::Start(&why_db));
  auto c = make(tcpConfig(*db));
  ASSERT_EQ(value(collect(*c), "mysql_connection_failed"), 0);

  ASSERT_TRUE(db->Signal(SIGSTOP));
  // No deadline from the caller: the 2 s liveness check and the 5 s login hold by themselves.
  auto start = std::chrono::steady_clock::now();
  auto ms = collect(*c);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(names(ms), ElementsAre("mysql_up", "mysql_connection_failed"));
  EXPECT_EQ(value(ms, "mysql_connection_failed"), 1);
  // 2 s + 5 s of limits; the upper bound leaves room for a loaded machine, and still fails
  // when nothing but the registry's 30 s would end the collection.
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 20s);

  ASSERT_TRUE(db->Signal(SIGCONT));
  ms = collect(*c);
  EXPECT_EQ(value(ms, "mysql_connection_failed"), 0);
  EXPECT_TRUE(find(ms, "mysql_queries_total"));
  EXPECT_EQ(count("MySQL connection restored"), 1u);

  // With a pool, a health check that cannot be answered fails with its reason.
  ASSERT_TRUE(db->Signal(SIGSTOP));
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 500ms);
  auto st = c->HealthCheck(ctx2);
  cancel2();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("MySQL health check query failed: "));
  ASSERT_TRUE(db->Signal(SIGCONT));
}

TEST_F(MySQLServerTest, AFailedStatusReadReconnectsAtOnce) {
  REQUIRE_SERVER(db, MariaDB::Start(&why_db));
  config::DatabaseConfig cfg;
  ASSERT_TRUE(fewQueriesConfig(*db, cfg));
  auto c = make(cfg);
  auto first = collect(*c);
  EXPECT_TRUE(find(first, "mysql_queries_total"));
  clock_.advance(31s);
  EXPECT_EQ(count("MySQL connection established successfully"), 1u);
  auto second = collect(*c);
  EXPECT_THAT(names(second), ElementsAre("mysql_up", "mysql_connection_failed"));
  EXPECT_EQ(value(second, "mysql_connection_failed"), 0);
  auto warned = sink_->WithMsg("failed to collect MySQL stats");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  // The pool was dropped and made again within the same collection.
  EXPECT_EQ(count("MySQL connection established successfully"), 2u);
}

TEST_F(MySQLServerTest, NoServerProcessMeansNoConnectionAttempt) {
  config::DatabaseConfig cfg;
  cfg.EnableMySQL = true;
  cfg.MySQLHost = "127.0.0.1:" + std::to_string(testing::RefusedPort());
  auto c = NewCollector(cfg, "db-host",
                        {WithLogger(logger_), WithProcessCheck([] { return false; }),
                         WithSocketPaths({dir_.Path("no-such.sock")})});
  // Enabled by the configuration; the one attempt at construction failed.
  EXPECT_TRUE(c->Enabled());
  EXPECT_EQ(count("failed to ping MySQL"), 1u);
  for (int i = 0; i < 2; ++i) {
    auto ms = collect(*c);
    ASSERT_THAT(names(ms), ElementsAre("mysql_up"));
    EXPECT_EQ(ms[0].Value, 0);
  }
  EXPECT_EQ(count("failed to ping MySQL"), 1u);
  EXPECT_EQ(
      count("MySQL is running but the agent cannot connect; reporting mysql_connection_failed"),
      0u);
}

// Without a complete login pair no login is made: the client library would send the agent's
// own user name in place of an empty one, and over the socket an agent running as root would be
// the server's root.
TEST_F(MySQLServerTest, NoLoginPairMeansNoLogin) {
  SHARED_SERVER(db);
  struct Case {
    const char* name;
    config::DatabaseConfig cfg;
  } cases[] = {
      {"socket without a user", socketConfig(*db)},
      {"socket with a user but no password", socketConfig(*db)},
      {"tcp without a user", tcpConfig(*db)},
  };
  cases[0].cfg.MySQLUser = "";
  cases[0].cfg.MySQLPassword = {};
  cases[1].cfg.MySQLPassword = {};
  cases[2].cfg.MySQLUser = "";
  cases[2].cfg.MySQLPassword = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    auto ms = collect(*make(c.cfg));
    EXPECT_THAT(names(ms), ElementsAre("mysql_up", "mysql_connection_failed"));
    EXPECT_EQ(value(ms, "mysql_connection_failed"), 1);
    auto warned = sink_->WithMsg(
        "MySQL is running but the agent cannot connect; reporting mysql_connection_failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["error"], "no MySQL login configured (mysql_user and mysql_password)");
  }
}

// A status read that failed late leaves the login that follows it only what is left of the
// collection's time: here the warning of the failed read is held until the time is up.
TEST_F(MySQLServerTest, AReconnectAfterAFailedReadKeepsToTheCollectionsDeadline) {
  REQUIRE_SERVER(db, MariaDB::Start(&why_db));
  config::DatabaseConfig cfg;
  ASSERT_TRUE(fewQueriesConfig(*db, cfg));
  std::atomic<base::SteadyTime> hold_until{};
  auto hold = std::make_shared<HookSink>(sink_, [&](std::string_view line) {
    if (line.find("\"failed to collect MySQL stats\"") == std::string_view::npos) return;
    std::this_thread::sleep_until(hold_until.load());
  });
  auto c = make(cfg, {WithLogger(log::Logger(hold, log::Level::kDebug))});
  ASSERT_TRUE(find(collect(*c), "mysql_queries_total"));
  clock_.advance(31s);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  base::CancelOnDestroy release(cancel);
  hold_until = *ctx.Deadline() + 10ms;
  auto start = std::chrono::steady_clock::now();
  auto ms = collect(*c, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(names(ms), ElementsAre("mysql_up", "mysql_connection_failed"));
  EXPECT_LT(took, 4s);  // not another 5 s for the login
  auto failed = sink_->WithMsg("failed to reconnect to MySQL");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["error"], "context deadline exceeded");
  EXPECT_EQ(count("MySQL connection established successfully"), 1u);
}

TEST_F(MySQLServerTest, DetectionNeedsAProcessAndASocket) {
  SHARED_SERVER(db);
  // enable_mysql off; a detected server is dialled where none listens
  config::DatabaseConfig off = tcpConfig(*db);
  off.EnableMySQL = false;
  off.MySQLHost = "127.0.0.1:" + std::to_string(testing::RefusedPort());
  struct Case {
    const char* name;
    bool process;
    std::vector<std::string> sockets;
    std::string configured;
    bool want;
    const char* line;
  } cases[] = {
      {"no process", false, {db->socket()}, "", false, "no MySQL/MariaDB process found"},
      {"process without socket",
       true,
       {dir_.Path("none.sock")},
       "",
       false,
       "MySQL process found but no socket detected"},
      {"well-known socket",
       true,
       {dir_.Path("none.sock"), db->socket()},
       "",
       true,
       "detected MySQL socket"},
      {"configured socket", true, {}, db->socket(), true, "using configured MySQL socket"},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    auto cfg = off;
    cfg.MySQLSocket = c.configured;
    bool process = c.process;
    auto col =
        NewCollector(cfg, "db-host",
                     {WithLogger(logger_), WithProcessCheck([process] { return process; }),
                      WithSocketPaths(c.sockets), WithClock(clock_), WithLoginDefs(loginDefs_)});
    EXPECT_EQ(col->Enabled(), c.want) << c.name;
    EXPECT_EQ(count(c.line), 1u) << c.name;
    EXPECT_EQ(count("MySQL/MariaDB process detected, enabling monitoring"), c.want ? 1u : 0u)
        << c.name;
    if (c.want) {
      EXPECT_EQ(col->detectedSocket(), db->socket()) << c.name;
    }
    // A socket found at a well-known place is only logged: the one connection attempt went
    // over TCP, where nothing listens. A configured socket is used.
    bool well_known = c.want && c.configured.empty();
    EXPECT_EQ(count("failed to ping MySQL"), well_known ? 1u : 0u) << c.name;
    EXPECT_EQ(count("MySQL connection established successfully"), c.want && !well_known ? 1u : 0u)
        << c.name;
  }
}

TEST_F(MySQLServerTest, AnInactiveCollectorLooksAgainEveryTenMinutes) {
  std::atomic<int> detections{0};
  std::atomic<bool> present{false};
  config::DatabaseConfig cfg;
  cfg.MySQLHost = "127.0.0.1:" + std::to_string(testing::RefusedPort());
  auto c = NewCollector(cfg, "db-host", {WithLogger(logger_), WithClock(clock_), WithDetect([&] {
                                           ++detections;
                                           return present.load();
                                         })});
  EXPECT_EQ(detections, 1);  // at construction
  EXPECT_FALSE(c->Enabled());
  clock_.advance(9min + 59s);
  EXPECT_FALSE(c->Enabled());
  EXPECT_EQ(detections, 1);
  clock_.advance(1s);
  EXPECT_FALSE(c->Enabled());
  EXPECT_EQ(detections, 2);
  present = true;
  clock_.advance(5min);
  EXPECT_FALSE(c->Enabled());
  clock_.advance(5min);
  EXPECT_TRUE(c->Enabled());
  EXPECT_EQ(detections, 3);
  // Active for good: no more detection, and no connection was made by Enabled.
  clock_.advance(1h);
  EXPECT_TRUE(c->Enabled());
  EXPECT_EQ(detections, 3);
  EXPECT_EQ(count("failed to ping MySQL"), 0u);
  EXPECT_EQ(count("MySQL/MariaDB process detected, enabling monitoring"), 1u);
}

TEST_F(MySQLServerTest, HealthCheck) {
  // Nothing found.
  auto none = NewCollector({}, "db-host",
                           {WithLogger(logger_), WithProcessCheck([] { return false; }),
                            WithSocketPaths({dir_.Path("none.sock")})});
  EXPECT_TRUE(none->HealthCheck(base::Context::Background()));
  EXPECT_EQ(count("No MySQL service detected"), 1u);

  // A server found but not monitored (inactive, no pool).
  SHARED_SERVER(db);
  auto idle = NewCollector({}, "db-host",
                           {WithLogger(logger_), WithProcessCheck([] { return false; }),
                            WithSocketPaths({db->socket()})});
  EXPECT_FALSE(idle->Enabled());
  EXPECT_TRUE(idle->HealthCheck(base::Context::Background()));
  EXPECT_EQ(count("MySQL detected but not configured for monitoring"), 1u);
  EXPECT_EQ(idle->detectedSocket(), db->socket());

  // With a pool the server is asked.
  auto live = make(tcpConfig(*db));
  EXPECT_TRUE(live->HealthCheck(base::Context::Background()));
  EXPECT_EQ(count("MySQL detected but not configured for monitoring"), 1u);
}

TEST_F(MySQLServerTest, TheClientTalksTCPToLocalhostAndGoesOnWithoutTLS) {
  SHARED_SERVER(db);
  auto deadline = [] { return base::SteadyClock::now() + 5s; };
  const auto ctx = base::Context::Background();
  ConnSettings s{"tcp", "localhost:" + std::to_string(db->port()), testing::kDbAgentUser,
                 base::Secret(testing::kDbAgentPassword), false};
  auto conn = Conn::Open(ctx, s, deadline());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto rows = (*conn)->Query(ctx, "SELECT CURRENT_USER(), @@port, NULL", deadline());
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], "stv_agent@localhost");
  EXPECT_EQ(rows->rows[0][1], std::to_string(db->port()));
  EXPECT_EQ(rows->rows[0][2], std::nullopt);
  // A refused statement leaves the connection usable.
  EXPECT_FALSE((*conn)->Query(ctx, "SELECT * FROM no_such_table", deadline()));
  EXPECT_FALSE((*conn)->broken());
  EXPECT_TRUE((*conn)->Ping(ctx, deadline()));

  // TLS is only preferred: this server offers none, and the session goes on in the clear.
  s.tlsPreferred = true;
  auto clear = Conn::Open(ctx, s, deadline());
  ASSERT_TRUE(clear) << clear.error().Text();
  EXPECT_FALSE((*clear)->encrypted());

  // An ended context begins no exchange, and the connection stays usable.
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  auto cancelled = (*clear)->Ping(cctx, deadline());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));
  EXPECT_FALSE((*clear)->broken());
  EXPECT_TRUE((*clear)->Ping(ctx, deadline()));
}

TEST_F(MySQLServerTest, ALoginThatHangsEndsAtItsDeadline) {
  auto hang = testing::RawServer::Hang();
  ConnSettings s{"tcp", "127.0.0.1:" + std::to_string(hang->Port()), "stv", {}, false};
  auto start = std::chrono::steady_clock::now();
  auto conn = Conn::Open(base::Context::Background(), s, base::SteadyClock::now() + 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), base::kDeadlineExceeded)) << conn.error().Text();
  EXPECT_LT(took, 3s);
}

// With no host configured, a server's socket at a well-known place is where the login goes.
TEST_F(MySQLServerTest, WithNoHostTheLoginGoesToTheServersSocket) {
  SHARED_SERVER(db);
  auto cfg = tcpConfig(*db);
  cfg.MySQLHost = "";
  auto c = make(cfg, {WithSocketPaths({dir_.Path("none.sock"), db->socket()})});
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "mysql_connection_failed"), 0);
  EXPECT_TRUE(find(ms, "mysql_queries_total"));
}

// The server stops and another user listens on its port: the next login is not sent there.
// The check is made again for every connection, not once at start.
TEST_F(MySQLServerTest, AUsersListenerOnTheServersPortGetsNoPassword) {
  SHARED_SERVER(shared);  // a server of the host's that keeps running
  REQUIRE_SERVER(db, MariaDB::Start(&why_db));
  auto c = make(tcpConfig(*db));
  ASSERT_EQ(value(collect(*c), "mysql_connection_failed"), 0);
  const int port = db->port();
  db.reset();

  std::string why;
  auto fake = FakeLoginServer::Start(FakeLoginServer::Protocol::kMySQL, "127.0.0.1", port,
                                     kOtherUid, kOtherUid, &why);
  if (!fake) GTEST_SKIP() << why;
  for (int i = 0; i < 2; ++i) {
    auto ms = collect(*c);
    EXPECT_THAT(names(ms), ElementsAre("mysql_up", "mysql_connection_failed"));
    EXPECT_EQ(value(ms, "mysql_connection_failed"), 1);
  }
  auto warned = sink_->WithMsg(kWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0]["error"].get<std::string>(),
              ::testing::StartsWith("MySQL listener on 127.0.0.1:" + std::to_string(port) +
                                    " belongs to uid 4001, not the server's uid"));
  EXPECT_EQ(fake->connections(), 0);
  EXPECT_EQ(fake->received().find(testing::kDbAgentPassword), std::string::npos);
}

// Another user's listener on [::1] beside the server on 127.0.0.1: "localhost" reaches the
// server at 127.0.0.1, and [::1] is refused.
TEST_F(MySQLServerTest, LocalhostReachesTheServerNotAUsersIPv6Listener) {
  SHARED_SERVER(db);
  std::string why;
  auto fake = FakeLoginServer::Start(FakeLoginServer::Protocol::kMySQL, "::1", db->port(),
                                     kOtherUid, kOtherUid, &why);
  if (!fake) GTEST_SKIP() << why;
  const std::string port = std::to_string(db->port());
  auto cfg = tcpConfig(*db);
  cfg.MySQLHost = "localhost:" + port;
  auto ms = collect(*make(cfg));
  EXPECT_EQ(value(ms, "mysql_connection_failed"), 0);
  EXPECT_TRUE(find(ms, "mysql_queries_total"));

  cfg.MySQLHost = "[::1]:" + port;
  ms = collect(*make(cfg));
  EXPECT_EQ(value(ms, "mysql_connection_failed"), 1);
  auto warned = sink_->WithMsg(kWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0]["error"].get<std::string>(),
              ::testing::StartsWith("MySQL listener on [::1]:" + port +
                                    " belongs to uid 4001, not the server's uid"));
  EXPECT_EQ(fake->connections(), 0);
}

// Every method a server may ask for, over TCP (TLS preferred or not; the fakes offer none) and
// over a Unix socket: the password reaches the answering server only where the rules let it, over
// a socket whose server was checked. The client library left to its defaults hands it to every
// one of them, which shows that each fake would see it.
TEST_F(MySQLServerTest, NoLoginMethodHandsThePasswordToTheAnsweringServer) {
  using S = FakeLoginServer::Scenario;
  const std::string password = "S3cretMy-PW-7781";
  struct Case {
    const char* name;
    S scenario;
    bool socket;
    bool tls;
    bool handsOver;
  } cases[] = {
      {"clear text over TCP", S::kMySQLClearText, false, false, false},
      {"clear text over TCP, TLS preferred", S::kMySQLClearText, false, true, false},
      {"clear text over a socket", S::kMySQLClearText, true, false, false},
      {"dialog over TCP", S::kMySQLDialog, false, true, false},
      {"dialog over a socket", S::kMySQLDialog, true, false, false},
      {"caching_sha2 full authentication over TCP", S::kMySQLCachingSha2, false, false, false},
      {"caching_sha2 full authentication over TCP, TLS preferred", S::kMySQLCachingSha2, false,
       true, false},
      // To a checked socket the password goes as to the server itself, and no key is asked for.
      {"caching_sha2 full authentication over a socket", S::kMySQLCachingSha2, true, false, true},
      {"native over TCP", S::kMySQLNative, false, true, false},
      {"ed25519 over TCP", S::kMySQLEd25519, false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string why;
    std::string path;
    if (c.socket) {
      const std::string sub = "fake-" + std::to_string(n++);
      path = dir_.Path(sub + "/s.sock");
      dir_.WriteFile(sub + "/.keep", "");
      // The fake's account makes its socket there.
      ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(dir_.Path(sub).c_str(), 0777), 0);
    }
    auto fake = FakeLoginServer::Start(c.scenario, c.socket ? path : "127.0.0.1", 0, kOtherUid,
                                       kOtherUid, &why);
    if (!fake) GTEST_SKIP() << why;
    ConnSettings s{c.socket ? "unix" : "tcp",
                   c.socket ? path : "127.0.0.1:" + std::to_string(fake->port()), "stv",
                   base::Secret(password), c.tls};
    EXPECT_FALSE(Conn::Open(base::Context::Background(), s, base::SteadyClock::now() + 5s))
        << c.name;
    ASSERT_TRUE(testing::WaitFor([&] { return fake->connections() == 1; })) << c.name;
    if (c.handsOver) {
      EXPECT_TRUE(testing::WaitFor([&] {
        return fake->received().find(password + '\0') != std::string::npos;
      })) << c.name;
      EXPECT_EQ(fake->revealed(), fake->received()) << c.name << ": no key was asked for";
    } else {
      // What the client sent before it gave up has arrived once it closed.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(fake->revealed().find(password), std::string::npos) << c.name;
    }

    // The library's defaults, over TCP: every method hands the password over, encrypted to
    // the fake's own key for caching_sha2_password.
    if (c.socket || c.scenario == S::kMySQLNative || c.scenario == S::kMySQLEd25519) continue;
    MYSQL* m = mysql_init(nullptr);
    ASSERT_NE(m, nullptr);
    unsigned int timeout = 5, protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    EXPECT_EQ(mysql_real_connect(m, "127.0.0.1", "stv", password.c_str(), nullptr,
                                 static_cast<unsigned>(fake->port()), nullptr, 0),
              nullptr);
    mysql_close(m);
    EXPECT_TRUE(testing::WaitFor([&] {
      return fake->revealed().find(password) != std::string::npos;
    })) << c.name
        << ": a client that allows every method hands the password over";
    // The fake serves one client after the other: what the first sent holds no password.
    const auto by = fake->receivedBy();
    ASSERT_EQ(by.size(), 2u) << c.name;
    EXPECT_EQ(by[0].find(password), std::string::npos) << c.name;
  }
}

// A process named as the server that runs another program of root's as the server's own
// account, listening on the server's port while the server is down, is not taken for the
// server: its listener belongs to the right account, but no server process holds it.
TEST_F(MySQLServerTest, AProgramNamedAsTheServerIsNotTheServer) {
  REQUIRE_SERVER(db, MariaDB::Start(&why_db));
  auto c = make(tcpConfig(*db));
  ASSERT_EQ(value(collect(*c), "mysql_connection_failed"), 0);
  const int port = db->port();
  db.reset();
  const struct passwd* account = ::getpwnam("mysql");
  if (::geteuid() != 0 || account == nullptr) {
    GTEST_SKIP() << "running a program as the server's account needs root and a mysql account";
  }

  // A root-owned interpreter, run through a link named mysqld.
  dir_.WriteFile("bin/.keep", "");
  ASSERT_EQ(::chmod(dir_.Path("bin").c_str(), 0755), 0);
  const std::string link = dir_.Path("bin/mysqld");
  std::filesystem::create_symlink("/usr/bin/python3", link);
  const std::string script =
      "import socket\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', " +
      std::to_string(port) +
      "))\n"
      "s.listen(8)\n"
      "print('listening', flush=True)\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    c.close()\n";
  testing::ChildProcess fake({"setpriv", "--reuid=" + std::to_string(account->pw_uid),
                              "--regid=" + std::to_string(account->pw_gid), "--clear-groups", link,
                              "-c", script});
  std::string err;
  if (!fake.Start(&err)) GTEST_SKIP() << "cannot run the stand-in: " << err;
  ASSERT_TRUE(fake.WaitForOutput("listening", 10s)) << fake.Stderr();
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "mysql_connection_failed"), 1);
  auto warned = sink_->WithMsg(kWarning);
  ASSERT_EQ(warned.size(), 1u);
  const std::string error = warned[0]["error"].get<std::string>();
  // With the test program's other servers running, the stand-in is one process among them;
  // alone, it is the only mysqld and is refused for its program.
  const std::string held = "MySQL listener on 127.0.0.1:" + std::to_string(port) +
                           " is held open by no process that passes as the server";
  const std::string program = "runs /usr/bin/python3.11, which is not mysqld or mariadbd";
  EXPECT_TRUE(error.find(held) != std::string::npos || error.find(program) != std::string::npos)
      << error;
}

// An address of one of this host's interfaces other than loopback, "" when it has none.
std::string interfaceAddress() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (const struct ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, ip,
                sizeof ip);
    if (std::string_view(ip).starts_with("127.")) continue;
    found = ip;
  }
  ::freeifaddrs(list);
  return found;
}

// This host's own name and addresses are checked as localhost is: the name reaches the server
// by the address that was checked, and another user's listener on an interface address gets no
// login while the server is elsewhere.
TEST_F(MySQLServerTest, ThisHostsOwnNameAndAddressAreLocal) {
  SHARED_SERVER(db);
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto cfg = tcpConfig(*db);
  auto resolved = platform::ResolveTCP(base::Context::Background(), name, 3306);
  const bool to_loopback =
      resolved && std::any_of(resolved->begin(), resolved->end(), [](const auto& a) {
        return a == *platform::ParseTCPAddress("127.0.0.1", 3306);
      });
  if (to_loopback) {
    cfg.MySQLHost = std::string(name) + ":" + std::to_string(db->port());
    auto ms = collect(*make(cfg));
    EXPECT_EQ(value(ms, "mysql_connection_failed"), 0) << name;
  }

  const std::string own = interfaceAddress();
  if (own.empty()) GTEST_SKIP() << "this host has no interface address but loopback";
  std::string why;
  auto fake = FakeLoginServer::Start(FakeLoginServer::Scenario::kMySQLNative, own, 0, kOtherUid,
                                     kOtherUid, &why);
  if (!fake) GTEST_SKIP() << why;
  cfg.MySQLHost = own + ":" + std::to_string(fake->port());
  auto ms = collect(*make(cfg));
  EXPECT_EQ(value(ms, "mysql_connection_failed"), 1);
  auto warned = sink_->WithMsg(kWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0]["error"].get<std::string>(),
              ::testing::StartsWith("MySQL listener on " + cfg.MySQLHost +
                                    " belongs to uid 4001, not the server's uid"));
  EXPECT_EQ(fake->connections(), 0);
  if (!to_loopback) GTEST_SKIP() << "this host's name " << name << " does not resolve to 127.0.0.1";
}

// Another user's IPv6-only wildcard on the server's port cannot take a connection to 127.0.0.1
// and does not stop the login there.
TEST_F(MySQLServerTest, AUsersIPv6OnlyWildcardDoesNotBlockTheServer) {
  SHARED_SERVER(db);
  std::string why;
  auto fake = FakeLoginServer::Start(FakeLoginServer::Scenario::kMySQLNative, "::", db->port(),
                                     kOtherUid, kOtherUid, &why);
  if (!fake) GTEST_SKIP() << why;
  auto cfg = tcpConfig(*db);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    cfg.MySQLHost = host + ":" + std::to_string(db->port());
    auto ms = collect(*make(cfg));
    EXPECT_EQ(value(ms, "mysql_connection_failed"), 0) << host;
  }
  EXPECT_EQ(fake->connections(), 0);
}

}  // namespace
}  // namespace stelvarin::collectors::mysql
