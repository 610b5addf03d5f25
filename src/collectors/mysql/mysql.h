#pragma once

// The MySQL/MariaDB collector: whether a local server runs, whether the agent can log in, and
// the server's connection, query, buffer-pool, lock and replication figures. It switches itself
// on when it finds a server process with a socket (or when enable_mysql is set) and stays on.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "collectors/dbcommon/frame.h"
#include "collectors/mysql/client.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::mysql {

class Collector;
using Option = std::function<void(Collector&)>;

// The well-known places of a local server's socket, in the order they are looked at.
inline const std::vector<std::string> kDefaultSocketPaths = {
    "/var/run/mysqld/mysqld.sock", "/var/lib/mysql/mysql.sock", "/var/run/mysql/mysql.sock",
    "/run/mysqld/mysqld.sock", "/tmp/mysql.sock"};

// The statements tried in order for the replication status; the first that the server accepts
// is read. Older servers know only the second.
inline const std::vector<std::string> kDefaultLagStatements = {"SHOW REPLICA STATUS",
                                                               "SHOW SLAVE STATUS"};

// The last server status values, kept for ttl so that the status is read at most that often.
class mysqlCache {
 public:
  explicit mysqlCache(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}
  // The stored values while they are no older than ttl (a store exactly ttl old still counts).
  std::optional<std::map<std::string, double>> get() const;
  void set(std::map<std::string, double> stats);

 private:
  std::map<std::string, double> stats_;
  std::optional<base::SteadyTime> cachedAt_;
  std::chrono::seconds ttl_{30};
  std::shared_ptr<const base::Clock> clock_;
  mutable std::shared_mutex mutex_;
};

class Collector final : public metrics::Collector,
                        public metrics::HealthChecker,
                        public dbcommon::Configurable {
 public:
  base::Status Close() override { return frame_.Close(); }
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return frame_.Enabled(); }
  std::string Name() const override { return "mysql"; }
  base::Status HealthCheck(const base::Context& ctx) override;
  dbcommon::Settings& settings() override { return frame_.settings(); }

  // The socket path the last detection or health check found ("" when none).
  std::string detectedSocket() { return frame_.socket().get(); }

 private:
  friend std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithLagStatements(std::vector<std::string> statements);

  Collector(config::DatabaseConfig cfg, std::string hostname);

  bool detectMySQL();
  bool checkSocket();
  // Where the configuration asks the login to go.
  dbcommon::Wanted wanted() const;
  base::Result<std::map<std::string, double>> collectStats(const base::Context& ctx);
  base::Result<double> maxConnections(const base::Context& ctx);
  base::Result<double> getReplicationLag(const base::Context& ctx);

  config::DatabaseConfig config_;
  dbcommon::Frame frame_;
  std::unique_ptr<mysqlCache> cache_;
  std::vector<std::string> lagStatements_ = kDefaultLagStatements;
};

// Builds the collector for the configuration's MySQL settings, applies opts in order, runs the
// detection once and, when active, tries to connect once. Besides WithLagStatements, the
// options are the shared ones: WithLogger, WithSocketPaths (where detection, the health check
// and, with no host configured, the connection look for a socket), WithProcessCheck (replaces
// the search for mysqld and mariadbd), WithDetect, WithClock (of the status cache, the
// re-detection interval, connection renewal and the readings' stamps), and WithOwners and
// WithLoginDefs (the process and socket tables and the login.defs file the endpoint checks read).
std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts = {});
using dbcommon::WithClock;
using dbcommon::WithDetect;
using dbcommon::WithLogger;
using dbcommon::WithLoginDefs;
using dbcommon::WithOwners;
using dbcommon::WithProcessCheck;
using dbcommon::WithSocketPaths;
// The statements tried for the replication status.
Option WithLagStatements(std::vector<std::string> statements);

// Pure parts, exposed for tests.

// The connection settings of the configuration: the socket when mysql_socket is set and not
// "auto", else TCP to mysql_host (default localhost:3306, port 3306 when none is given), TLS
// preferred for a host that is not loopback, and the login only as a complete pair.
ConnSettings buildDSN(const config::DatabaseConfig& cfg);
// The settings of a connection to the checked endpoint ep: dsn's login, to the socket or the
// loopback address by its literal form, without TLS; for a remote host dsn as it is.
ConnSettings settingsFor(ConnSettings dsn, const dbcommon::Endpoint& ep);
// A status value as a number: ON/YES/TRUE 1, OFF/NO/FALSE 0 (any letter case), else the
// leading number after blanks; nullopt when there is none.
std::optional<double> parseFloat(std::string_view text);
// SHOW GLOBAL STATUS rows (name, value) to the numeric variables.
std::map<std::string, double> statusMap(const Rows& rows);
// The replication lag of a replica-status result: the first row's Seconds_Behind_Master (or
// Seconds_Behind_Source); -1 for NULL; an error without a row or such a column.
base::Result<double> lagFromStatus(const Rows& rows);

}  // namespace stelvarin::collectors::mysql
