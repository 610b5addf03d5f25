/*
 * Reads a MySQL or MariaDB server's status and turns it into metrics, leaving the pool, the
 * detection state and the logger to the shared frame_. NewCollector gives the frame a detection
 * callback and a pool factory; Collect then begins a session, takes the status map from the cache
 * or the server, and derives the figures from it. The map outlives a collection in mysqlCache,
 * while max_connections and the replication lag are queried anew. A failed status read ends the
 * collection with what the session start put out; a failure of the other two costs only their own
 * figures.
 */
#include "collectors/mysql/mysql.h"

namespace stelvarin::collectors::mysql {

namespace {

using dbcommon::statementDeadline;

const dbcommon::Texts kTexts = {
    .engine = "MySQL",
    .up = "mysql_up",
    .connectionFailed = "mysql_connection_failed",
    .detected = "MySQL/MariaDB process detected, enabling monitoring",
    .cannotConnect =
        "MySQL is running but the agent cannot connect; reporting mysql_connection_failed",
    .restored = "MySQL connection restored",
    .openFailed = "failed to open MySQL connection",
    .pingFailed = "failed to ping MySQL",
    .established = "MySQL connection established successfully",
    .configuredSocket = "using configured MySQL socket",
    .detectedSocket = "detected MySQL socket",
    .noService = "No MySQL service detected",
    .notMonitored = "MySQL detected but not configured for monitoring",
    .healthFailed = "MySQL health check query failed",
};

// The one integer of a one-row, one-column result.
base::Result<std::optional<int64_t>> singleInt(const base::Result<Rows>& rows) {
  if (!rows) return base::Fail(rows.error());
  auto v = dbcommon::firstValue(*rows);
  if (!v) return base::Fail(v.error());
  // The number may still be absent, which the caller judges: maxConnections refuses that, while
  // HealthCheck is content that the query was answered.
  return dbcommon::toInt(*v);
}

}  // namespace

// ----- mysqlCache -----

std::optional<std::map<std::string, double>> mysqlCache::get() const {
  std::shared_lock lock(mutex_);
  // Nothing stored counts as a miss. With the 30 s ttl, values stored at 100 s are served up to
  // 130 s and missed after that.
  if (!cachedAt_ || clock_->Steady() - *cachedAt_ > ttl_) return std::nullopt;
  return stats_;
}

// Values and time change under one exclusive lock, so a reader cannot pair old values with a new
// time.
void mysqlCache::set(std::map<std::string, double> stats) {
  std::unique_lock lock(mutex_);
  stats_ = std::move(stats);
  cachedAt_ = clock_->Steady();
}

// ----- construction and options -----

Collector::Collector(config::DatabaseConfig cfg, std::string hostname)
    : config_(std::move(cfg)),
      frame_(kTexts, {"mysqld", "mariadbd"}, std::move(hostname),
             log::Logger().With("component", "mysql_collector"), kDefaultSocketPaths) {}

std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts) {
  // The constructor is private, so std::make_shared could not call it; this friend function can.
  std::shared_ptr<Collector> c(new Collector(std::move(cfg), std::move(hostname)));
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  // Comes after the options, so that a clock set by one of them also times the cache.
  c->cache_ = std::make_unique<mysqlCache>(c->frame_.clock());
  // A plain pointer, because a shared_ptr held by the collector's own frame would keep the
  // collector alive for good.
  Collector* self = c.get();
  c->frame_.Start([self] { return self->detectMySQL(); }, c->config_.EnableMySQL,
                  [self]() -> base::Result<std::unique_ptr<dbcommon::SqlPool>> {
                    // Settings no connection can be made with fail here, before any check.
                    if (auto st = Conn::Check(buildDSN(self->config_)); !st) {
                      return base::Fail(st.error());
                    }
                    // Every connection the pool makes goes where the checks said just before.
                    auto pool = Pool::FromSource(
                        [self](const base::Context& ctx) -> base::Result<ConnSettings> {
                          auto ep = self->frame_.endpoint(ctx, self->wanted());
                          // An endpoint that fails its check ends here, before the pool is handed
                          // any login for it.
                          if (!ep) return base::Fail(ep.error());
                          return settingsFor(buildDSN(self->config_), *ep);
                        },
                        self->frame_.clock());
                    if (!pool) return base::Fail(pool.error());
                    return std::unique_ptr<dbcommon::SqlPool>(std::move(*pool));
                  });
  return c;
}

dbcommon::Wanted Collector::wanted() const {
  dbcommon::Wanted w;
  // Empty and "auto" both leave the socket unset, so the choice falls to the host and the
  // well-known paths.
  if (!config_.MySQLSocket.empty() && config_.MySQLSocket != "auto") w.socket = config_.MySQLSocket;
  w.wellKnownSockets = frame_.socketPaths();
  w.host = config_.MySQLHost;
  w.defaultPort = 3306;
  return w;
}

Option WithLagStatements(std::vector<std::string> statements) {
  // Replaces the default list. The closure keeps its own copy, so one Option can serve several
  // collectors.
  return [statements = std::move(statements)](Collector& c) { c.lagStatements_ = statements; };
}

// ----- detection -----

bool Collector::detectMySQL() {
  const auto& logger = frame_.logger();
  // The process comes first: a socket file can outlive its server and proves nothing alone.
  if (!frame_.processRunning()) {
    logger.Debug("no MySQL/MariaDB process found");
    return false;
  }
  if (frame_.detectSocket(config_.MySQLSocket, "")) return true;
  logger.Debug("MySQL process found but no socket detected");
  return false;
}

// Tests only that a path exists, without a login or a process check; the first hit in list order
// is recorded.
bool Collector::checkSocket() {
  for (const auto& path : frame_.socketPaths()) {
    if (!dbcommon::exists(path)) continue;
    frame_.socket().set(path);
    return true;
  }
  return false;
}

// ----- reading the server -----

base::Result<std::map<std::string, double>> Collector::collectStats(const base::Context& ctx) {
  if (auto cached = cache_->get()) return *cached;
  auto rows = frame_.query(ctx, "SHOW GLOBAL STATUS");
  if (!rows) return base::Fail(rows.error());
  auto stats = statusMap(*rows);
  // Only a successful read is stored, so after a failure the next call asks the server again.
  cache_->set(stats);
  return stats;
}

base::Result<double> Collector::maxConnections(const base::Context& ctx) {
  auto v = singleInt(frame_.query(ctx, "SELECT @@GLOBAL.max_connections"));
  if (!v) return base::Fail(v.error());
  // Zero must not pass, since Collect divides by this value.
  if (!*v || **v <= 0) return base::Fail("max_connections not set");
  return static_cast<double>(**v);
}

// Only a refused statement leads to the next one. The first accepted result decides, even without
// a row, as on a server that is no replica.
base::Result<double> Collector::getReplicationLag(const base::Context& ctx) {
  if (!frame_.db()) return base::Fail("no database connection available");
  std::optional<base::Error> last;
  for (const auto& statement : lagStatements_) {
    auto rows = frame_.query(ctx, statement);
    if (!rows) {
      last = rows.error();
      // Once the context has ended, further statements would fail too.
      if (ctx.Done()) break;
      continue;
    }
    auto lag = lagFromStatus(*rows);
    if (!lag) return base::Fail(lag.error());
    return *lag;
  }
  return base::Fail(last.value_or(base::MakeError("no replication status statement")));
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  // One time for the whole collection, so its readings share a stamp.
  const base::Time at = frame_.clock()->Now();
  std::vector<metrics::Metric> out;
  auto session = frame_.begin(ctx, at, out);
  if (!session) return out;

  auto stats = collectStats(ctx);
  if (!stats) {
    frame_.logger().Warn("failed to collect MySQL stats", {log::ErrAttr(stats.error())});
    // The read may have used most of the collection's time: the login gets what is left.
    if (auto st = frame_.reconnect(ctx); !st) {
      frame_.logger().Error("failed to reconnect to MySQL", {log::ErrAttr(st.error())});
    }
    // The new connection serves the next collection; the status is not read again in this one.
    return out;
  }
  const auto& s = *stats;
  auto reading = [&](const char* name, double value) {
    out.push_back(frame_.reading(at, name, value));
  };
  auto has = [&](const char* key) { return s.find(key) != s.end(); };
  auto add = [&](const char* name, const char* key) {
    // A variable the server does not report leaves its metric out instead of giving a false 0.
    if (auto it = s.find(key); it != s.end()) reading(name, it->second);
  };

  add("mysql_connections_current", "Threads_connected");
  if (auto max = maxConnections(ctx); !max) {
    frame_.logger().Debug("could not read max_connections", {log::ErrAttr(max.error())});
  } else {
    reading("mysql_max_connections", *max);
    if (has("Threads_connected")) {
      // 50 connections of 200 give 25. The count may come from the cache while the limit is fresh.
      reading("mysql_connections_used_percent", s.at("Threads_connected") / *max * 100);
    }
  }
  add("mysql_connections_max_used", "Max_used_connections");
  add("mysql_queries_total", "Queries");
  add("mysql_slow_queries_total", "Slow_queries");
  add("mysql_innodb_buffer_pool_read_requests", "Innodb_buffer_pool_read_requests");
  add("mysql_innodb_buffer_pool_reads", "Innodb_buffer_pool_reads");
  if (has("Innodb_buffer_pool_read_requests") && has("Innodb_buffer_pool_reads")) {
    double requests = s.at("Innodb_buffer_pool_read_requests");
    // Without requests the ratio would be 0 / 0. With 1000 requests and 20 reads that went to disk
    // it is (1 - 0.02) * 100 = 98.
    if (requests > 0) {
      reading("mysql_buffer_pool_hit_ratio",
              (1 - s.at("Innodb_buffer_pool_reads") / requests) * 100);
    }
  }
  add("mysql_table_locks_waited", "Table_locks_waited");

  // A lag of 0 is reported, but -1 (NULL) is not. Errors are dropped silently because a primary
  // ends up here in each collection.
  if (auto lag = getReplicationLag(ctx); lag && *lag >= 0) {
    reading("mysql_replication_lag_seconds", *lag);
  }
  return out;
}

// ----- health check -----

base::Status Collector::HealthCheck(const base::Context& ctx) {
  // checkSocket runs before the frame decides anything, so a socket is recorded even when there is
  // no pool to query.
  return frame_.HealthCheck(checkSocket(), [&](dbcommon::SqlPool& db) -> base::Status {
    auto v = singleInt(db.Query(ctx, "SELECT 1", statementDeadline()));
    if (!v) return base::Fail(v.error());
    return base::Ok();
  });
}

}  // namespace stelvarin::collectors::mysql
