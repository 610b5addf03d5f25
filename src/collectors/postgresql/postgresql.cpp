/*
 * Turns a PostgreSQL server's answers into metric readings and decides where, and on what terms,
 * the agent logs in to get them. Detection switches the collector on; openPool then hands the
 * frame a pool whose source builds its connection string from the endpoint checks. A collection
 * starts with frame_.begin, sends its statements one after another through frame_.query, and
 * parses the text values into numbers stamped with one time. A failed connection-state statement
 * ends the round and drops the connection, while a failure of another statement leaves out only
 * its own readings.
 */
#include "collectors/postgresql/postgresql.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "procscan/procscan.h"

namespace stelvarin::collectors::postgresql {

namespace {

using dbcommon::firstValue;

const dbcommon::Texts kTexts = {
    .engine = "PostgreSQL",
    .up = "postgresql_up",
    .connectionFailed = "postgresql_connection_failed",
    .detected = "PostgreSQL process detected, enabling monitoring",
    .cannotConnect =
        "PostgreSQL is running but the agent cannot connect; reporting "
        "postgresql_connection_failed",
    .restored = "PostgreSQL connection restored",
    .openFailed = "failed to open PostgreSQL connection",
    .pingFailed = "failed to ping PostgreSQL",
    .established = "PostgreSQL connection established successfully",
    .configuredSocket = "using configured PostgreSQL socket",
    .detectedSocket = "detected PostgreSQL socket",
    .noService = "No PostgreSQL service detected",
    .notMonitored = "PostgreSQL detected but not configured for monitoring",
    .healthFailed = "PostgreSQL health check query failed",
};

// Counts client sessions only, so the server's background processes do not inflate the usage. The
// agent's own session is included here, unlike in kByStateSQL, because it takes up a slot too.
constexpr const char* kUsageSQL =
    "SELECT (SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'), "
    "current_setting('max_connections')::int";
// Leaves out the session that runs the statement: it is active while it asks, so it would add one
// to the active count every time.
constexpr const char* kByStateSQL =
    "SELECT state, COUNT(*) FROM pg_stat_activity WHERE pid != pg_backend_pid() GROUP BY state";
// getDatabaseStats matches these columns by position. The first four become readings, so their
// order must stay in step with its keys array, and the check for nine columns with the length of
// this list.
constexpr const char* kDatabaseSQL =
    "SELECT xact_commit, xact_rollback, blks_hit, blks_read, tup_returned, tup_fetched, "
    "tup_inserted, tup_updated, tup_deleted FROM pg_stat_database WHERE datname = "
    "current_database()";
// SUM over no tables is NULL; COALESCE makes that a count of 0.
constexpr const char* kDeadTuplesSQL =
    "SELECT COALESCE(SUM(n_dead_tup), 0) FROM pg_stat_user_tables";
constexpr const char* kLocksSQL = "SELECT COUNT(*) FROM pg_locks";
constexpr const char* kReplicaSQL = "SELECT pg_is_in_recovery()";
// NULL until a first transaction has been replayed, which getReplicationLag turns into -1. The
// value is the age of the last replayed commit, so it also grows while the primary has nothing to
// send.
constexpr const char* kLagSQL =
    "SELECT EXTRACT(EPOCH FROM (now() - pg_last_xact_replay_timestamp()))";
constexpr const char* kExtensionSQL =
    "SELECT EXISTS ( SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements' )";
constexpr const char* kSlowSQL =
    "SELECT COUNT(*) FROM pg_stat_statements WHERE mean_exec_time > 1000";
// The same count for older versions of the extension, where the column has this name. Both columns
// hold milliseconds, so the limit is a mean of one second.
constexpr const char* kSlowOldSQL =
    "SELECT COUNT(*) FROM pg_stat_statements WHERE mean_time > 1000";

bool isDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a socket directory reached through a link still counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory entry that exists and is not a directory itself.
bool isNonDirectoryEntry(const std::string& path) {
  struct stat st {};
  // lstat does not follow links: a link counts as an entry itself, even when it points to a
  // directory or to nothing.
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The socket file of a server on the default port, in its socket directory.
constexpr const char* kSocketFile = "/.s.PGSQL.5432";
constexpr const char* kSocketPrefix = ".s.PGSQL.";

bool usingSocket(const config::DatabaseConfig& cfg, bool is_windows) {
  return !cfg.PostgreSQLSocket.empty() && cfg.PostgreSQLSocket != "auto" && !is_windows;
}

// The one integer of a one-row, one-column result; NULL is an error.
base::Result<int64_t> singleCount(const base::Result<Rows>& rows) {
  // Takes the whole result of a query, so callers can pass frame_.query straight in and a failed
  // statement keeps its error text.
  if (!rows) return base::Fail(rows.error());
  auto v = firstValue(*rows);
  if (!v) return base::Fail(v.error());
  auto n = toInt(*v);
  if (!n) return base::Fail(n.error());
  if (!*n) return base::Fail("unexpected NULL");
  return **n;
}

// Whether a statement's one boolean was read and is true.
bool isTrue(const base::Result<Rows>& rows) {
  // A failed statement, a missing value and a NULL all read as false, so callers cannot tell "no"
  // from "could not ask".
  if (!rows) return false;
  auto v = firstValue(*rows);
  if (!v) return false;
  auto b = toBool(*v);
  return b && *b;
}

}  // namespace

// ----- result values -----

base::Result<std::optional<double>> toDouble(const std::optional<std::string>& v) {
  if (!v) return std::optional<double>();
  double d = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
  // The whole text must be consumed: "12.5x" parses as 12.5 but stops before the end and is
  // refused. from_chars also accepts "nan" and "inf", hence the separate check for a finite value.
  if (ec != std::errc() || end != v->data() + v->size() || !std::isfinite(d)) {
    return base::Fail("converting " + base::Quote(*v) + " to a number failed");
  }
  return std::optional<double>(d);
}

base::Result<bool> toBool(const std::optional<std::string>& v) {
  if (v && *v == "t") return true;
  if (v && *v == "f") return false;
  return base::Fail("not a boolean");
}

// ----- connection strings -----

std::string pqQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // One pass escapes each character once, so added backslashes are not escaped again: it's
    // becomes 'it\'s'. An empty value becomes '', which keeps the key=value form intact.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

namespace {

// The connection string to host (and port, unless empty) with the configuration's login and
// database; TLS when the server accepts it, or none.
std::string assemble(std::string_view host, std::string_view port,
                     const config::DatabaseConfig& cfg, bool tls_preferred) {
  std::vector<std::string> parts;
  auto add = [&](const char* key, std::string_view value) {
    parts.push_back(std::string(key) + "=" + pqQuote(value));
  };
  add("host", host);
  // Without a port libpq falls back to its own default, which the PGPORT environment variable can
  // change.
  if (!port.empty()) add("port", port);
  // User and password go together: with no user configured, a configured password is not sent
  // either. Once the password is added the string is a secret and must stay out of logs and error
  // texts.
  if (!cfg.PostgreSQLUser.empty()) {
    add("user", cfg.PostgreSQLUser);
    add("password", cfg.PostgreSQLPassword.Reveal());
  }
  // Always named, because libpq would otherwise take the user name as the database name.
  add("dbname", cfg.PostgreSQLDatabase.empty() ? "postgres" : cfg.PostgreSQLDatabase);
  add("sslmode", tls_preferred ? "prefer" : "disable");
  return base::Join(parts, " ");
}

}  // namespace

std::string buildConnStr(const config::DatabaseConfig& cfg, bool is_windows) {
  // A usable socket setting wins over the host. The value "auto" does not count as one and falls
  // through to the host rules below.
  if (usingSocket(cfg, is_windows)) return assemble(cfg.PostgreSQLSocket, "", cfg, false);
  if (cfg.PostgreSQLHost.empty()) return assemble("localhost", "5432", cfg, false);
  const bool tls = !procscan::IsLoopbackHost(cfg.PostgreSQLHost);
  std::string host, port;
  if (procscan::SplitHostPort(cfg.PostgreSQLHost, host, port)) {
    return assemble(host, port, cfg, tls);
  }
  host = cfg.PostgreSQLHost;
  // "[::1]" without a port: the brackets are no part of the address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]" has 5 characters, so this keeps the 3 from index 1: "::1".
    host = host.substr(1, host.size() - 2);
  }
  return assemble(host, "5432", cfg, tls);
}

std::string endpointConnStr(const config::DatabaseConfig& cfg, const dbcommon::Endpoint& ep,
                            bool is_windows, bool require_auth) {
  switch (ep.kind) {
    case dbcommon::Endpoint::Kind::kSocket: {
      // libpq names the socket file after the port: the port makes it the file checked.
      const size_t slash = ep.path.rfind('/');
      // name and port are views into ep.path, which outlives them; calling substr on the string
      // itself would leave them pointing into a destroyed temporary. For "/tmp/.s.PGSQL.5433" the
      // name is ".s.PGSQL.5433", the port "5433" and the host "/tmp".
      std::string_view name = std::string_view(ep.path).substr(slash + 1);
      std::string_view port = name.starts_with(kSocketPrefix)
                                  ? name.substr(std::string_view(kSocketPrefix).size())
                                  : std::string_view("5432");
      // A socket directly under the root has its slash at index 0, where the part before it would
      // be empty, so "/" is passed instead.
      return assemble(slash == 0 ? "/" : ep.path.substr(0, slash), port, cfg, false);
    }
    case dbcommon::Endpoint::Kind::kLocal: {
      std::string s = assemble(ep.address.IP(), std::to_string(ep.address.Port), cfg, false);
      // The listener was checked to be the server's; a libpq that can refuse a request for the
      // password in clear refuses it here too.
      if (require_auth) s += " require_auth='!password'";
      return s;
    }
    case dbcommon::Endpoint::Kind::kRemote:
      break;
  }
  // No TLS here verifies a remote server's certificate, so whoever answers may ask for the
  // password in clear: that request is refused. A libpq without require_auth can only insist on
  // channel binding, which takes SCRAM over TLS.
  return buildConnStr(cfg, is_windows) +
         (require_auth ? " require_auth='!password'" : " channel_binding='require'");
}

// ----- construction and options -----

Collector::Collector(config::DatabaseConfig cfg, std::string hostname)
    : config_(std::move(cfg)),
      frame_(kTexts, {"postgres"}, std::move(hostname),
             log::Logger().With("component", "postgresql_collector"), kDefaultSocketPaths) {}

std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts) {
  // The constructor is private and this function is a friend, so make_shared could not reach it.
  std::shared_ptr<Collector> c(new Collector(std::move(cfg), std::move(hostname)));
  // Options run before Start, because Start runs the detection and the first connection attempt
  // with whatever they have replaced. An empty option is skipped.
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  // The callbacks get a plain pointer: frame_ is a member of the collector, so a shared_ptr held
  // in one of them would keep the collector alive through itself.
  Collector* self = c.get();
  c->frame_.Start([self] { return self->detectPostgreSQL(); }, c->config_.EnablePostgreSQL,
                  [self] { return self->openPool(); });
  return c;
}

Option WithDSMMarker(std::string path) {
  return [path = std::move(path)](Collector& c) { c.dsmMarker_ = path; };
}

std::string Collector::connStr() const { return buildConnStr(config_, isWindows_); }

// ----- detection -----

bool Collector::ownedByUser() const {
  // False only on a marked host with host, socket and user all empty. Setting any one of them is
  // enough, even the socket value "auto".
  return !(dsm::Is(dsmMarker_) && config_.PostgreSQLHost.empty() &&
           config_.PostgreSQLSocket.empty() && config_.PostgreSQLUser.empty());
}

bool Collector::detectPostgreSQL() {
  const auto& logger = frame_.logger();
  // Comes before the process search, since the server of the DSM system would be found there and
  // switch the collector on.
  if (!ownedByUser()) {
    logger.Debug(
        "PostgreSQL on DSM belongs to DSM; set postgresql_host or postgresql_socket to monitor "
        "one of your own");
    return false;
  }
  if (!frame_.processRunning()) {
    logger.Debug("no PostgreSQL process found");
    return false;
  }
  if (frame_.detectSocket(config_.PostgreSQLSocket, "/.s.PGSQL.5432")) return true;
  // A running server suffices: the connection goes over TCP.
  logger.Info("PostgreSQL process detected, enabling monitoring");
  return true;
}

dbcommon::Wanted Collector::wanted() const {
  // The configured socket is a directory, as libpq expects, while the endpoint checks look at a
  // file, so the file name is appended: "/tmp" becomes "/tmp/.s.PGSQL.5432". The well-known
  // candidates keep the order of socketPaths().
  dbcommon::Wanted w;
  if (usingSocket(config_, isWindows_)) w.socket = config_.PostgreSQLSocket + kSocketFile;
  for (const auto& dir : frame_.socketPaths()) w.wellKnownSockets.push_back(dir + kSocketFile);
  w.host = config_.PostgreSQLHost;
  w.defaultPort = 5432;
  return w;
}

bool Collector::checkSocket() {
  // The first match wins: directories in their configured order, and within one directory port
  // 5432 before 5433. What gets stored is the directory, not the file.
  for (const auto& dir : frame_.socketPaths()) {
    if (!isDirectory(dir)) continue;
    for (const char* name : {"/.s.PGSQL.5432", "/.s.PGSQL.5433"}) {
      if (!isNonDirectoryEntry(dir + name)) continue;
      frame_.socket().set(dir);
      return true;
    }
  }
  return false;
}

// ----- connection -----

base::Result<std::unique_ptr<dbcommon::SqlPool>> Collector::openPool() {
  // The connection string holds the password: only where it goes is logged.
  std::string conninfo = buildConnStr(config_, isWindows_);
  // The two facts are logged as separate fields, so conninfo itself stays out of the log.
  frame_.logger().Debug(
      "attempting PostgreSQL connection",
      {{"using_socket", usingSocket(config_, isWindows_)}, {"host", config_.PostgreSQLHost}});
  // A string libpq cannot parse fails here, before any check.
  if (auto st = Conn::Check(conninfo); !st) return base::Fail(st.error());
  // Every connection the pool makes goes where the checks said just before.
  auto pool = Pool::FromSource(
      [this](const base::Context& ctx) -> base::Result<std::string> {
        // Runs inside the pool's source, so the endpoint is worked out anew rather than remembered
        // from when the pool was built. The lambda holds this, so the pool must not outlive the
        // collector.
        auto ep = frame_.endpoint(ctx, wanted());
        if (!ep) return base::Fail(ep.error());
        return endpointConnStr(config_, *ep, isWindows_, LibpqHasRequireAuth());
      },
      frame_.clock());
  if (!pool) return base::Fail(pool.error());
  return std::unique_ptr<dbcommon::SqlPool>(std::move(*pool));
}

// ----- statements -----

base::Result<Collector::Usage> Collector::connectionUsage(const base::Context& ctx) {
  auto rows = frame_.query(ctx, kUsageSQL);
  if (!rows) return base::Fail(rows.error());
  auto backends = firstValue(*rows, 0);
  auto max = firstValue(*rows, 1);
  if (!backends) return base::Fail(backends.error());
  if (!max) return base::Fail(max.error());
  auto b = toInt(*backends);
  auto m = toInt(*max);
  if (!b) return base::Fail(b.error());
  if (!m) return base::Fail(m.error());
  // Collect divides by max, so NULL, zero and negative values must be stopped here.
  if (!*m || **m <= 0) return base::Fail("max_connections not set");
  return Usage{b->value_or(0), **m};
}

base::Result<std::map<std::string, double>> Collector::getConnectionStats(
    const base::Context& ctx) {
  auto rows = frame_.query(ctx, kByStateSQL);
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, double> out;
  for (const auto& row : rows->rows) {
    // Background processes have no state and come back as a group with a NULL key; they are not
    // client connections.
    if (row.size() < 2 || !row[0]) continue;
    auto n = toInt(row[1]);
    if (!n || !*n) continue;
    const std::string& state = *row[0];
    // Other states, such as "idle in transaction (aborted)", match no branch and are not counted
    // under any of the three keys.
    if (state == "active") {
      out["active"] = static_cast<double>(**n);
    } else if (state == "idle") {
      out["idle"] = static_cast<double>(**n);
    } else if (state == "idle in transaction") {
      out["idle_in_transaction"] = static_cast<double>(**n);
    }
  }
  // States without sessions have no row in the result. try_emplace fills in 0 for those and leaves
  // counts already read alone, so Collect can use at() on all three keys.
  for (const char* key : {"active", "idle", "idle_in_transaction"}) out.try_emplace(key, 0);
  return out;
}

base::Result<std::map<std::string, double>> Collector::getDatabaseStats(const base::Context& ctx) {
  auto rows = frame_.query(ctx, kDatabaseSQL);
  if (!rows) return base::Fail(rows.error());
  if (rows->rows.empty()) return base::Fail("no rows in result set");
  const auto& row = rows->rows.front();
  if (row.size() < 9) return base::Fail("missing column in result set");
  std::vector<std::optional<int64_t>> values;
  // One malformed number fails the whole call, even in a column that is not reported. A NULL is no
  // failure: it is kept as an empty value and left out further down.
  for (const auto& v : row) {
    auto n = toInt(v);
    if (!n) return base::Fail(n.error());
    values.push_back(*n);
  }

  std::optional<int64_t> dead;
  // Called on the spot, so that its early returns leave only the lambda. A failure here costs the
  // dead-tuple figure but not the counters already read.
  auto dead_value = [&]() -> base::Result<std::optional<int64_t>> {
    auto r = frame_.query(ctx, kDeadTuplesSQL);
    if (!r) return base::Fail(r.error());
    auto v = firstValue(*r);
    if (!v) return base::Fail(v.error());
    return toInt(*v);
  }();
  if (!dead_value) {
    frame_.logger().Debug("failed to query dead tuple count", {log::ErrAttr(dead_value.error())});
  } else {
    dead = *dead_value;
  }

  std::map<std::string, double> out;
  const char* keys[] = {"xact_commit", "xact_rollback", "blks_hit", "blks_read"};
  for (size_t i = 0; i < 4; ++i) {
    if (values[i]) out[keys[i]] = static_cast<double>(*values[i]);
  }
  if (dead) out["n_dead_tup"] = static_cast<double>(*dead);
  return out;
}

base::Result<double> Collector::getLockCount(const base::Context& ctx) {
  auto n = singleCount(frame_.query(ctx, kLocksSQL));
  if (!n) return base::Fail(n.error());
  return static_cast<double>(*n);
}

base::Result<double> Collector::getReplicationLag(const base::Context& ctx) {
  // On a primary this error is the normal outcome, and Collect passes over it without logging.
  if (!isTrue(frame_.query(ctx, kReplicaSQL))) return base::Fail("not a replica");
  auto rows = frame_.query(ctx, kLagSQL);
  if (!rows) return base::Fail(rows.error());
  auto v = firstValue(*rows);
  if (!v) return base::Fail(v.error());
  auto lag = toDouble(*v);
  if (!lag) return base::Fail(lag.error());
  // -1 stands for "nothing replayed yet". Collect reports only values of 0 and above, so the
  // marker does not become a reading.
  return lag->value_or(-1);
}

base::Result<double> Collector::getSlowQueryCount(const base::Context& ctx) {
  // Asked first because the view does not exist without the extension, and both counts below would
  // fail.
  if (!isTrue(frame_.query(ctx, kExtensionSQL))) {
    return base::Fail("pg_stat_statements not available");
  }
  auto n = singleCount(frame_.query(ctx, kSlowSQL));
  // Any failure of the first statement leads to the second, not just an unknown column. If both
  // fail, the error returned is that of the second.
  if (!n) n = singleCount(frame_.query(ctx, kSlowOldSQL));
  if (!n) return base::Fail(n.error());
  return static_cast<double>(*n);
}

// ----- collection -----

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  // Taken once, so that all readings of a round carry the same time however long the statements
  // take.
  const base::Time at = frame_.clock()->Now();
  std::vector<metrics::Metric> out;
  auto session = frame_.begin(ctx, at, out);
  // Having no session is not an error to the caller: it gets whatever out holds at this point.
  if (!session) return out;
  auto reading = [&](const char* name, double value) {
    out.push_back(frame_.reading(at, name, value));
  };

  if (auto usage = connectionUsage(ctx); !usage) {
    frame_.logger().Debug("could not read connection usage", {log::ErrAttr(usage.error())});
  } else {
    reading("postgresql_max_connections", static_cast<double>(usage->max));
    // Both counts are converted before dividing, as integer division would give 0 below the limit:
    // 25 of 100 gives 0.25 * 100 = 25.
    reading("postgresql_connections_used_percent",
            static_cast<double>(usage->backends) / static_cast<double>(usage->max) * 100);
  }

  auto states = getConnectionStats(ctx);
  // Unlike the other statements, this one decides whether the round goes on. The usage readings
  // already in out are still returned.
  if (!states) {
    frame_.logger().Warn("failed to get connection stats", {log::ErrAttr(states.error())});
    // The next collection connects anew.
    (void)frame_.drop();
    return out;
  }
  reading("postgresql_connections_active", states->at("active"));
  reading("postgresql_connections_idle", states->at("idle"));
  reading("postgresql_connections_idle_in_transaction", states->at("idle_in_transaction"));

  if (auto db = getDatabaseStats(ctx)) {
    const auto& s = *db;
    auto add = [&](const char* name, const char* key) {
      // A value that was NULL or could not be read has no key in the map, so its reading is left
      // out rather than sent as 0.
      if (auto it = s.find(key); it != s.end()) reading(name, it->second);
    };
    add("postgresql_transactions_committed", "xact_commit");
    add("postgresql_transactions_rollback", "xact_rollback");
    add("postgresql_blocks_hit", "blks_hit");
    add("postgresql_blocks_read", "blks_read");
    auto hit = s.find("blks_hit");
    auto read = s.find("blks_read");
    // A database with no block traffic yet would give 0 / 0. With 990 hits and 10 reads the ratio
    // is 990 / 1000 * 100 = 99.
    if (hit != s.end() && read != s.end() && hit->second + read->second > 0) {
      reading("postgresql_buffer_hit_ratio", hit->second / (hit->second + read->second) * 100);
    }
    add("postgresql_dead_tuples", "n_dead_tup");
  }
  if (auto locks = getLockCount(ctx)) reading("postgresql_locks_count", *locks);
  if (auto lag = getReplicationLag(ctx); lag && *lag >= 0) {
    reading("postgresql_replication_lag_seconds", *lag);
  }
  if (auto slow = getSlowQueryCount(ctx)) reading("postgresql_slow_queries_count", *slow);
  return out;
}

// ----- health check -----

base::Status Collector::HealthCheck(const base::Context& ctx) {
  // checkSocket runs before the frame's own check and stores the directory it finds, so a health
  // check also updates what detectedSocket returns.
  return frame_.HealthCheck(checkSocket(), [&](dbcommon::SqlPool& db) -> base::Status {
    // The value itself is not compared: one readable integer within the deadline is proof enough
    // that statements run.
    auto n = singleCount(db.Query(ctx, "SELECT 1", dbcommon::statementDeadline()));
    if (!n) return base::Fail(n.error());
    return base::Ok();
  });
}

}  // namespace stelvarin::collectors::postgresql
