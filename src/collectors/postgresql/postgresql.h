#pragma once

// The PostgreSQL collector: whether a local server runs, whether the agent can log in, and the
// server's connection, transaction, block, dead-tuple, lock, replication and slow-statement
// figures. It switches itself on when it finds a server process (or when enable_postgresql is
// set) and stays on. On a Synology DSM host the server that belongs to DSM is left alone unless
// the configuration names a server or a user.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "collectors/postgresql/client.h"
#include "config/config.h"
#include "dsm/dsm.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::postgresql {

class Collector;
using Option = std::function<void(Collector&)>;
using Clock = std::function<base::SteadyTime()>;

// The directories a local server's socket is looked for in, in this order.
inline const std::vector<std::string> kDefaultSocketPaths = {"/var/run/postgresql",
                                                             "/run/postgresql", "/tmp"};

class Collector final : public metrics::Collector, public metrics::HealthChecker {
 public:
  ~Collector() override;

  base::Status Close() override;
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override;
  std::string Name() const override { return "postgresql"; }
  base::Status HealthCheck(const base::Context& ctx) override;

  // The socket directory the last detection or health check found ("" when none).
  std::string detectedSocket() const;
  // The connection string the collector connects with.
  std::string connStr() const;

 private:
  friend std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                                 std::vector<Option> opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithSocketPaths(std::vector<std::string> paths);
  friend Option WithProcessCheck(std::function<bool()> check);
  friend Option WithDetect(std::function<bool()> detect);
  friend Option WithClock(Clock clock);
  friend Option WithDSMMarker(std::string path);

  Collector(config::DatabaseConfig cfg, std::string hostname);

  bool checkProcess() const;
  bool processIsRunning() const;
  bool detectPostgreSQL();
  bool ownedByUser() const;
  bool checkSocket();
  base::Status connect();
  base::Status ensureConnected(const base::Context& ctx);
  struct Usage {
    int64_t backends;
    int64_t max;
  };
  base::Result<Usage> connectionUsage(const base::Context& ctx);
  base::Result<std::map<std::string, double>> getConnectionStats(const base::Context& ctx);
  base::Result<std::map<std::string, double>> getDatabaseStats(const base::Context& ctx);
  base::Result<double> getLockCount(const base::Context& ctx);
  base::Result<double> getReplicationLag(const base::Context& ctx);
  base::Result<double> getSlowQueryCount(const base::Context& ctx);
  base::Result<Rows> query(const base::Context& ctx, std::string_view sql);
  void closePool();
  metrics::Metric reading(base::Time at, const char* name, double value) const;

  config::DatabaseConfig config_;
  std::string hostname_;
  log::Logger logger_;
  Clock clock_;
  // Guards db_ and connFailing_ between the first health check and the collections.
  std::mutex dbMu_;
  std::unique_ptr<Pool> db_;
  bool active_ = false;
  std::mutex detectMu_;
  base::SteadyTime lastDetect_{};
  std::function<bool()> detect_;
  std::function<bool()> processRunning_;
  bool connFailing_ = false;
  std::vector<std::string> socketPaths_ = kDefaultSocketPaths;
  mutable std::mutex socketMu_;
  std::string detectedSocket_;
  bool isWindows_ = false;
  std::string dsmMarker_ = dsm::kMarkerPath;
};

// Builds the collector for the configuration's PostgreSQL settings, applies opts in order, runs
// the detection once and, when active, tries to connect once.
std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                        std::vector<Option> opts = {});
Option WithLogger(log::Logger logger);
// The directories detection and the health check look in for a server's socket.
Option WithSocketPaths(std::vector<std::string> paths);
// Replaces the check for a running "postgres" process.
Option WithProcessCheck(std::function<bool()> check);
// Replaces the detection of a local server.
Option WithDetect(std::function<bool()> detect);
// The clock of the re-detection interval and of connection renewal.
Option WithClock(Clock clock);
// The file whose presence marks a Synology DSM host.
Option WithDSMMarker(std::string path);

// The key/value connection string of the configuration: the socket directory (no port) when
// postgresql_socket is set and not "auto", else postgresql_host's host and port (localhost and
// 5432 by default); the login when a user is set (its password, perhaps empty); the database
// (postgres by default); sslmode "disable" for a socket or a loopback host, else "prefer".
std::string buildConnStr(const config::DatabaseConfig& cfg, bool is_windows = false);

// value quoted for a key/value connection string: backslashes and single quotes escaped with a
// backslash, the whole in single quotes.
std::string pqQuote(std::string_view value);

// The values of a result as the server sends them in text form; NULL (none) stays none.
// A whole decimal number in int64: "converting %q to an integer failed" otherwise.
base::Result<std::optional<int64_t>> toInt(const std::optional<std::string>& v);
// A finite number: "converting %q to a number failed" otherwise.
base::Result<std::optional<double>> toDouble(const std::optional<std::string>& v);
// "t" or "f"; "not a boolean" for anything else, NULL included.
base::Result<bool> toBool(const std::optional<std::string>& v);

}  // namespace stelvarin::collectors::postgresql
