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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "collectors/dbcommon/frame.h"
#include "collectors/postgresql/client.h"
#include "config/config.h"
#include "dsm/dsm.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::postgresql {

class Collector;
using Option = std::function<void(Collector&)>;

// The directories a local server's socket is looked for in, in this order.
inline const std::vector<std::string> kDefaultSocketPaths = {"/var/run/postgresql",
                                                             "/run/postgresql", "/tmp"};

class Collector final : public metrics::Collector,
                        public metrics::HealthChecker,
                        public dbcommon::Configurable {
 public:
  base::Status Close() override { return frame_.Close(); }
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return frame_.Enabled(); }
  std::string Name() const override { return "postgresql"; }
  base::Status HealthCheck(const base::Context& ctx) override;
  dbcommon::Settings& settings() override { return frame_.settings(); }

  // The socket directory the last detection or health check found ("" when none).
  std::string detectedSocket() { return frame_.socket().get(); }
  // The connection string of the configuration; each connection goes where the endpoint checks
  // lead it (endpointConnStr).
  std::string connStr() const;

 private:
  friend std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                                 const std::vector<Option>& opts);
  friend Option WithDSMMarker(std::string path);

  Collector(config::DatabaseConfig cfg, std::string hostname);

  bool detectPostgreSQL();
  bool ownedByUser() const;
  bool checkSocket();
  // Where the configuration asks the login to go.
  dbcommon::Wanted wanted() const;
  base::Result<std::unique_ptr<dbcommon::SqlPool>> openPool();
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

  config::DatabaseConfig config_;
  dbcommon::Frame frame_;
  bool isWindows_ = false;
  std::string dsmMarker_ = dsm::kMarkerPath;
};

// Builds the collector for the configuration's PostgreSQL settings, applies opts in order, runs
// the detection once and, when active, tries to connect once. Besides WithDSMMarker, the options
// are the shared ones: WithLogger, WithSocketPaths (the directories detection, the health check
// and, with no host configured, the connection look in), WithProcessCheck (replaces the search
// for postgres), WithDetect, WithClock (of the re-detection interval, connection renewal and
// the readings' stamps), and WithOwners and WithLoginDefs (the process and socket tables and the
// login.defs file the endpoint checks read).
std::shared_ptr<Collector> NewCollector(config::DatabaseConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts = {});
using dbcommon::WithClock;
using dbcommon::WithDetect;
using dbcommon::WithLogger;
using dbcommon::WithLoginDefs;
using dbcommon::WithOwners;
using dbcommon::WithProcessCheck;
using dbcommon::WithSocketPaths;
// The file whose presence marks a Synology DSM host.
Option WithDSMMarker(std::string path);

// The key/value connection string of the configuration: the socket directory (no port) when
// postgresql_socket is set and not "auto", else postgresql_host's host and port (localhost and
// 5432 by default); the login when a user is set (its password, perhaps empty); the database
// (postgres by default); sslmode "disable" for a socket or a loopback host, else "prefer".
std::string buildConnStr(const config::DatabaseConfig& cfg, bool is_windows = false);
// The connection string to the checked endpoint ep, with the configuration's login and database:
// for a socket its directory and the port its name carries, for an address of this host the
// literal address and its port, both with sslmode "disable"; for a remote host buildConnStr's.
// Over TCP a request for the password in clear is refused: with require_auth "!password" where
// libpq has it (require_auth), else for a remote host by requiring channel binding.
std::string endpointConnStr(const config::DatabaseConfig& cfg, const dbcommon::Endpoint& ep,
                            bool is_windows = false, bool require_auth = false);

// value quoted for a key/value connection string: backslashes and single quotes escaped with a
// backslash, the whole in single quotes.
std::string pqQuote(std::string_view value);

// The values of a result as the server sends them in text form; NULL (none) stays none.
// A whole decimal number in int64: "converting %q to an integer failed" otherwise.
using dbcommon::toInt;
// A finite number: "converting %q to a number failed" otherwise.
base::Result<std::optional<double>> toDouble(const std::optional<std::string>& v);
// "t" or "f"; "not a boolean" for anything else, NULL included.
base::Result<bool> toBool(const std::optional<std::string>& v);

}  // namespace stelvarin::collectors::postgresql
