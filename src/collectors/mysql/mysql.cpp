#include "collectors/mysql/mysql.h"

#include <sys/stat.h>

#include <charconv>

#include "base/strings.h"
#include "procscan/procscan.h"

namespace stelvarin::collectors::mysql {

namespace {

using base::SteadyClock;
using base::SteadyTime;

// The first login (and a reconnect) gets this long, from a context of its own.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// The liveness check of an open connection at the start of a collection.
constexpr auto kLivenessTimeout = std::chrono::seconds(2);
// An inactive collector looks for a server again at most this often.
constexpr auto kRedetectInterval = std::chrono::minutes(10);
// A statement ends by this limit even when its context has no deadline.
constexpr auto kStatementLimit = std::chrono::seconds(10);

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

SteadyTime statementDeadline() { return SteadyClock::now() + kStatementLimit; }

// The one integer of a one-row, one-column result.
base::Result<std::optional<int64_t>> singleInt(const Rows& rows) {
  if (rows.rows.empty() || rows.rows.front().empty()) return base::Fail("no rows in result set");
  const auto& v = rows.rows.front().front();
  if (!v) return std::optional<int64_t>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) {
    return base::Fail("converting " + base::Quote(*v) + " to an integer failed");
  }
  return std::optional<int64_t>(n);
}

}  // namespace

// ----- mysqlCache -----

std::optional<std::map<std::string, double>> mysqlCache::get() const {
  std::shared_lock lock(mutex_);
  if (!cachedAt_ || clock_() - *cachedAt_ > ttl_) return std::nullopt;
  return stats_;
}

void mysqlCache::set(std::map<std::string, double> stats) {
  std::unique_lock lock(mutex_);
  stats_ = std::move(stats);
  cachedAt_ = clock_();
}

// ----- construction and options -----

Collector::Collector(config::DatabaseConfig cfg, std::string hostname)
    : config_(std::move(cfg)),
      hostname_(std::move(hostname)),
      logger_(log::Logger().With("component", "mysql_collector")),
      clock_([] { return SteadyClock::now(); }) {}

Collector::~Collector() { (void)closePool(); }

std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                        std::vector<Option> opts) {
  std::shared_ptr<Collector> c(new Collector(std::move(cfg), std::move(hostname)));
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  c->cache_ = std::make_unique<mysqlCache>(c->clock_);
  c->lastDetect_ = c->clock_();
  bool found = c->detect_ ? c->detect_() : c->detectMySQL();
  if (found) {
    c->logger_.Info("MySQL/MariaDB process detected, enabling monitoring");
    c->active_ = true;
  } else {
    c->active_ = c->config_.EnableMySQL;
  }
  if (c->active_) {
    std::lock_guard lock(c->dbMu_);
    // A failure is only logged: each collection tries again.
    (void)c->connect();
  }
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithSocketPaths(std::vector<std::string> paths) {
  return [paths = std::move(paths)](Collector& c) { c.socketPaths_ = paths; };
}

Option WithProcessCheck(std::function<bool()> check) {
  return [check = std::move(check)](Collector& c) { c.processRunning_ = check; };
}

Option WithDetect(std::function<bool()> detect) {
  return [detect = std::move(detect)](Collector& c) { c.detect_ = detect; };
}

Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Collector& c) {
    if (clock) c.clock_ = clock;
  };
}

Option WithLagStatements(std::vector<std::string> statements) {
  return [statements = std::move(statements)](Collector& c) { c.lagStatements_ = statements; };
}

// ----- detection -----

bool Collector::checkProcess() const { return procscan::Running({"mysqld", "mariadbd"}); }

bool Collector::processIsRunning() const {
  return processRunning_ ? processRunning_() : checkProcess();
}

std::string Collector::detectedSocket() const {
  std::lock_guard lock(socketMu_);
  return detectedSocket_;
}

bool Collector::detectMySQL() {
  if (!processIsRunning()) {
    logger_.Debug("no MySQL/MariaDB process found");
    return false;
  }
  if (!config_.MySQLSocket.empty() && exists(config_.MySQLSocket)) {
    {
      std::lock_guard lock(socketMu_);
      detectedSocket_ = config_.MySQLSocket;
    }
    logger_.Info("using configured MySQL socket", {{"path", config_.MySQLSocket}});
    return true;
  }
  for (const auto& path : socketPaths_) {
    if (!exists(path)) continue;
    {
      std::lock_guard lock(socketMu_);
      detectedSocket_ = path;
    }
    logger_.Info("detected MySQL socket", {{"path", path}});
    return true;
  }
  logger_.Debug("MySQL process found but no socket detected");
  return false;
}

bool Collector::checkSocket() {
  for (const auto& path : socketPaths_) {
    if (!exists(path)) continue;
    std::lock_guard lock(socketMu_);
    detectedSocket_ = path;
    return true;
  }
  return false;
}

bool Collector::Enabled() {
  std::lock_guard lock(detectMu_);
  if (!active_ && clock_() - lastDetect_ >= kRedetectInterval) {
    lastDetect_ = clock_();
    bool found = detect_ ? detect_() : detectMySQL();
    if (found) {
      logger_.Info("MySQL/MariaDB process detected, enabling monitoring");
      active_ = true;
    }
  }
  return active_;
}

// ----- connection -----

base::Status Collector::closePool() {
  if (!db_) return base::Ok();
  auto st = db_->Close();
  db_.reset();
  return st;
}

base::Status Collector::connect(const base::Context& parent) {
  auto pool = Pool::Open(buildDSN(config_), clock_);
  if (!pool) {
    logger_.Debug("failed to open MySQL connection", {log::ErrAttr(pool.error())});
    return base::Fail(pool.error());
  }
  auto [ctx, cancel] = base::WithTimeout(parent, kConnectTimeout);
  base::CancelOnDestroy release(cancel);
  if (auto st = (*pool)->Ping(ctx, SteadyClock::now() + kConnectTimeout); !st) {
    (void)(*pool)->Close();
    logger_.Debug("failed to ping MySQL", {log::ErrAttr(st.error())});
    return st;
  }
  db_ = std::move(*pool);
  logger_.Info("MySQL connection established successfully");
  return base::Ok();
}

base::Status Collector::ensureConnected(const base::Context& ctx) {
  if (db_) {
    auto [ping_ctx, cancel] = base::WithTimeout(ctx, kLivenessTimeout);
    base::CancelOnDestroy release(cancel);
    if (db_->Ping(ping_ctx, SteadyClock::now() + kLivenessTimeout)) return base::Ok();
    (void)closePool();
  }
  return connect();
}

// ----- reading the server -----

base::Result<std::map<std::string, double>> Collector::collectStats(const base::Context& ctx) {
  if (auto cached = cache_->get()) return *cached;
  if (!db_) return base::Fail("no database connection available");
  auto rows = db_->Query(ctx, "SHOW GLOBAL STATUS", statementDeadline());
  if (!rows) return base::Fail(rows.error());
  auto stats = statusMap(*rows);
  cache_->set(stats);
  return stats;
}

base::Result<double> Collector::maxConnections(const base::Context& ctx) {
  if (!db_) return base::Fail("no database connection available");
  auto rows = db_->Query(ctx, "SELECT @@GLOBAL.max_connections", statementDeadline());
  if (!rows) return base::Fail(rows.error());
  auto v = singleInt(*rows);
  if (!v) return base::Fail(v.error());
  if (!*v || **v <= 0) return base::Fail("max_connections not set");
  return static_cast<double>(**v);
}

base::Result<double> Collector::getReplicationLag(const base::Context& ctx) {
  if (!db_) return base::Fail("no database connection available");
  std::optional<base::Error> last;
  for (const auto& statement : lagStatements_) {
    auto rows = db_->Query(ctx, statement, statementDeadline());
    if (!rows) {
      last = rows.error();
      if (ctx.Done()) break;
      continue;
    }
    auto lag = lagFromStatus(*rows);
    if (!lag) return base::Fail(lag.error());
    return *lag;
  }
  return base::Fail(last.value_or(base::MakeError("no replication status statement")));
}

metrics::Metric Collector::reading(base::Time at, const char* name, double value) const {
  return metrics::Metric{at, "", name, value, {{"host", hostname_}}};
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  const base::Time at = base::Now();
  std::vector<metrics::Metric> out;
  const bool running = processIsRunning();
  out.push_back(reading(at, "mysql_up", running ? 1 : 0));
  if (!running) return out;

  std::lock_guard lock(dbMu_);
  if (auto st = ensureConnected(ctx); !st) {
    if (!connFailing_) {
      logger_.Warn("MySQL is running but the agent cannot connect; reporting mysql_connection_failed",
                   {log::ErrAttr(st.error())});
    }
    connFailing_ = true;
    out.push_back(reading(at, "mysql_connection_failed", 1));
    return out;
  }
  if (connFailing_) logger_.Info("MySQL connection restored");
  connFailing_ = false;
  out.push_back(reading(at, "mysql_connection_failed", 0));

  auto stats = collectStats(ctx);
  if (!stats) {
    logger_.Warn("failed to collect MySQL stats", {log::ErrAttr(stats.error())});
    (void)closePool();
    // The read may have used most of the collection's time: the login gets what is left.
    if (auto st = connect(ctx); !st) {
      logger_.Error("failed to reconnect to MySQL", {log::ErrAttr(st.error())});
    }
    return out;
  }
  const auto& s = *stats;
  auto has = [&](const char* key) { return s.find(key) != s.end(); };
  auto add = [&](const char* name, const char* key) {
    if (auto it = s.find(key); it != s.end()) out.push_back(reading(at, name, it->second));
  };

  add("mysql_connections_current", "Threads_connected");
  if (auto max = maxConnections(ctx); !max) {
    logger_.Debug("could not read max_connections", {log::ErrAttr(max.error())});
  } else {
    out.push_back(reading(at, "mysql_max_connections", *max));
    if (has("Threads_connected")) {
      out.push_back(reading(at, "mysql_connections_used_percent",
                            s.at("Threads_connected") / *max * 100));
    }
  }
  add("mysql_connections_max_used", "Max_used_connections");
  add("mysql_queries_total", "Queries");
  add("mysql_slow_queries_total", "Slow_queries");
  add("mysql_innodb_buffer_pool_read_requests", "Innodb_buffer_pool_read_requests");
  add("mysql_innodb_buffer_pool_reads", "Innodb_buffer_pool_reads");
  if (has("Innodb_buffer_pool_read_requests") && has("Innodb_buffer_pool_reads")) {
    double requests = s.at("Innodb_buffer_pool_read_requests");
    if (requests > 0) {
      out.push_back(reading(at, "mysql_buffer_pool_hit_ratio",
                            (1 - s.at("Innodb_buffer_pool_reads") / requests) * 100));
    }
  }
  add("mysql_table_locks_waited", "Table_locks_waited");

  if (auto lag = getReplicationLag(ctx); lag && *lag >= 0) {
    out.push_back(reading(at, "mysql_replication_lag_seconds", *lag));
  }
  return out;
}

// ----- health check and closing -----

base::Status Collector::HealthCheck(const base::Context& ctx) {
  const bool socket = checkSocket();
  const bool process = processIsRunning();
  if (!socket && !process) {
    logger_.Info("No MySQL service detected");
    return base::Ok();
  }
  std::lock_guard lock(dbMu_);
  if (db_) {
    auto rows = db_->Query(ctx, "SELECT 1", statementDeadline());
    if (rows) {
      auto v = singleInt(*rows);
      if (v) return base::Ok();
      return base::Fail(v.error().Wrap("MySQL health check query failed"));
    }
    return base::Fail(rows.error().Wrap("MySQL health check query failed"));
  }
  logger_.Info("MySQL detected but not configured for monitoring");
  return base::Ok();
}

base::Status Collector::Close() {
  std::lock_guard lock(dbMu_);
  return closePool();
}

}  // namespace stelvarin::collectors::mysql
