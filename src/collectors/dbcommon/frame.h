#pragma once

// The frame of the two database collectors. Both switch themselves on when they find a local
// server (or their configuration enables them) and look again at most every 10 minutes until
// they do; both report whether the server process runs and whether the agent can connect,
// with one warning per outage; both renew a pool whose liveness check fails, and run the same
// health check. A collector brings its names and texts, its detection rule, how to open its
// pool, and its statements and figures.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "collectors/dbcommon/endpoint.h"
#include "collectors/dbcommon/pool.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::dbcommon {

// The first login (and a reconnect) gets this long.
inline constexpr auto kConnectTimeout = std::chrono::seconds(5);
// The liveness check of an open pool at the start of a collection.
inline constexpr auto kLivenessTimeout = std::chrono::seconds(2);
// An inactive collector looks for a server again at most this often.
inline constexpr auto kRedetectInterval = std::chrono::minutes(10);
// A statement ends by this limit even when its context has no deadline.
inline constexpr auto kStatementLimit = std::chrono::seconds(10);
// After a login the endpoint checks refused, the next waits this long, twice as long after
// each further refusal, up to kRedetectInterval.
inline constexpr auto kFirstLoginBackoff = std::chrono::seconds(30);
// The process search of a collector that found its server and then lost it for this long puts
// it back to its dormant detection (unless its configuration enables it).
inline constexpr auto kGoneBeforeDormant = kRedetectInterval;

// The error kind of a login the endpoint checks refused.
inline constexpr base::ErrorKind kEndpointRefused{"endpoint refused"};

// The end of a statement that starts now.
base::SteadyTime statementDeadline();
// Whether a file status can be read for path.
bool exists(const std::string& path);

// What the options of either collector change.
struct Settings {
  log::Logger logger;
  // Where detection, the health check and, with no host configured, the connection look for a
  // server's socket.
  std::vector<std::string> socketPaths;
  // Replaces the check for a running server process.
  std::function<bool()> processRunning{};
  // Replaces the detection of a local server.
  std::function<bool()> detect{};
  // The clock of the re-detection interval, of connection renewal and of the readings' stamps.
  std::shared_ptr<const base::Clock> clock = base::RealClock();
  // The process and socket tables the endpoint checks read; the machine's own when null.
  std::shared_ptr<platform::Owners> owners{};
  // The file that gives the host's first user uid.
  std::string loginDefs = "/etc/login.defs";
};

// A collector whose settings the shared options change.
class Configurable {
 public:
  virtual ~Configurable() = default;
  virtual Settings& settings() = 0;
};

// An option of either collector; it converts to the collector's own option type.
using SharedOption = std::function<void(Configurable&)>;
SharedOption WithLogger(log::Logger logger);
SharedOption WithSocketPaths(std::vector<std::string> paths);
SharedOption WithProcessCheck(std::function<bool()> check);
SharedOption WithDetect(std::function<bool()> detect);
SharedOption WithClock(std::shared_ptr<const base::Clock> clock);
SharedOption WithOwners(std::shared_ptr<platform::Owners> owners);
SharedOption WithLoginDefs(std::string path);

// The names a collector reports under and the texts it logs.
struct Texts {
  const char* engine;            // the server in the endpoint checks' texts: "MySQL"
  const char* up;                // reading: whether the server process runs
  const char* connectionFailed;  // reading: whether no connection could be had
  const char* detected;          // info: detection found a server, the collector is on
  const char* cannotConnect;     // warning: the first failed connection of an outage
  const char* restored;          // info: the first connection after an outage
  const char* openFailed;        // debug: the pool could not be opened
  const char* pingFailed;        // debug: the login or first ping failed
  const char* established;       // info: a new pool answered
  const char* configuredSocket;  // info, with "path": the configured socket exists
  const char* detectedSocket;    // info, with "path": a socket found at a well-known place
  const char* noService;         // info, health check: neither socket nor process found
  const char* notMonitored;      // info, health check: found, but no pool
  const char* healthFailed;      // the health check's error, before its cause
};

// Opens a pool with the collector's connection settings.
using PoolOpener = std::function<base::Result<std::unique_ptr<SqlPool>>()>;

// Whether the collector is on: decided when it starts; an inactive one runs its detection
// again when asked at least kRedetectInterval after the last run, and once on it stays on.
class Detection {
 public:
  Detection(const Texts& texts, const Settings& settings) : texts_(texts), settings_(settings) {}
  // The first detection; on when it finds a server or enabled is set.
  bool Start(std::function<bool()> rule, bool enabled);
  bool Enabled();
  // Back to the dormant detection, unless the configuration enables the collector: its next
  // run is kRedetectInterval from now. True when the collector went off.
  bool Sleep();

 private:
  bool run();

  const Texts& texts_;
  const Settings& settings_;
  std::function<bool()> rule_;
  std::mutex mu_;  // guards the fields below
  bool enabled_ = false;
  bool active_ = false;
  base::SteadyTime lastDetect_{};
};

// Whether a server process runs, by the in-process search over the platform's process table
// that `pgrep -x` makes: the processes it found are looked at first (one read each), and the
// table is searched again only when none of them still runs.
class ProcessWatch {
 public:
  explicit ProcessWatch(std::vector<std::string> names) : names_(std::move(names)) {}
  bool Running(platform::Owners& owners);

 private:
  // At most this many of the processes found are remembered.
  static constexpr size_t kRemembered = 8;
  std::vector<std::string> names_;
  std::mutex mu_;  // guards pids_
  std::vector<int32_t> pids_;
};

// The pool and whether the connection is failing. One collection or health check has it at a
// time: collections never overlap, but a health check that outlived its limit could still be
// finishing when the first collection starts.
class Connection {
 public:
  Connection(const Texts& texts, const Settings& settings) : texts_(texts), settings_(settings) {}
  ~Connection();

  void setOpener(PoolOpener open) { open_ = std::move(open); }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // The callers of these hold the lock.
  // Opens a pool and has it answer within kConnectTimeout and the end of ctx; keeps it then.
  // After a refusal of the endpoint checks no login is tried until the back-off has passed:
  // the refusal is the error meanwhile.
  base::Status connect(const base::Context& ctx = base::Context::Background());
  // Checks an open pool within kLivenessTimeout and ctx, drops it when it fails, and connects
  // when there is none.
  base::Status ensureConnected(const base::Context& ctx);
  // Closes and forgets the pool; what closing returned. The callers that let a connection go
  // (a failed ping, a server gone, a reconnect) drop the status: the pool is gone either way.
  base::Status drop();
  SqlPool* db() { return db_.get(); }

 private:
  friend class Frame;
  base::Status tryConnect(const base::Context& ctx);

  const Texts& texts_;
  const Settings& settings_;
  PoolOpener open_;
  std::mutex mu_;  // guards the fields below
  std::unique_ptr<SqlPool> db_;
  // The last connection attempt of a collection failed and its warning was logged.
  bool connFailing_ = false;
  // The back-off after logins the endpoint checks refused: no login before nextLogin_.
  std::chrono::seconds backoff_{0};
  base::SteadyTime nextLogin_{};
  std::optional<base::Error> refusal_;
};

// The detected socket: logged, not used to connect.
class FoundSocket {
 public:
  void set(std::string path);
  std::string get() const;

 private:
  mutable std::mutex mu_;
  std::string path_;
};

// The frame a collector composes: its settings, detection, connection and found socket, and
// the steps every collection and health check take.
class Frame {
 public:
  Frame(const Texts& texts, std::vector<std::string> process_names, std::string hostname,
        log::Logger logger, std::vector<std::string> socket_paths);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Settings& settings() { return settings_; }
  const log::Logger& logger() const { return settings_.logger; }
  const std::shared_ptr<const base::Clock>& clock() const { return settings_.clock; }
  const std::vector<std::string>& socketPaths() const { return settings_.socketPaths; }
  FoundSocket& socket() { return socket_; }

  // After the options are applied: the first detection (rule, unless replaced) and, when the
  // collector is on, one connection attempt whose failure is only logged.
  void Start(std::function<bool()> rule, bool enabled, PoolOpener open);
  bool Enabled() { return detection_.Enabled(); }
  // Whether a server process runs (replaced by the option, else the search of process_names).
  bool processRunning();
  // The detection's look for a socket: configured when it is set and exists, else the first of
  // the socket paths where path + file exists. Notes and logs the one found; false for none.
  bool detectSocket(const std::string& configured, const std::string& file);

  // The endpoint a login may go to now, checked against the server processes of this collector's
  // names (Resolve).
  base::Result<Endpoint> endpoint(const base::Context& ctx, const Wanted& wanted) const;

  // One reading of this collector, stamped at.
  metrics::Metric reading(base::Time at, std::string name, double value) const;

  // Holds the pool for the rest of a collection; false when the collection ends at its start.
  class Session {
   public:
    Session() = default;
    explicit Session(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
  };
  // How every collection starts: the up reading and, when the server runs, the connection made
  // or checked and its reading (a warning at the first failure of an outage, an info line at the
  // first success after it).
  Session begin(const base::Context& ctx, base::Time at, std::vector<metrics::Metric>& out);
  // While a session is held: the pool, dropping it, and dropping it for a new one that gets
  // what is left of ctx (at most kConnectTimeout).
  SqlPool* db() { return conn_.db(); }
  base::Status drop() { return conn_.drop(); }
  // Runs one statement on the pool within kStatementLimit and ctx; "no database connection
  // available" without a pool.
  base::Result<Rows> query(const base::Context& ctx, std::string_view sql);
  base::Status reconnect(const base::Context& ctx);

  // The health check: nothing to do when neither socket_found nor a server process; with a pool,
  // query's error wrapped in the health-check text.
  base::Status HealthCheck(bool socket_found, const std::function<base::Status(SqlPool&)>& query);
  // Closes the pool; what closing returned.
  base::Status Close();

 private:
  const Texts& texts_;
  std::vector<std::string> processNames_;
  std::string hostname_;
  Settings settings_;
  Detection detection_;
  Connection conn_;
  FoundSocket socket_;
  ProcessWatch watch_;
  // Since when no server process runs, in the collections of an active collector.
  std::optional<base::SteadyTime> goneSince_;
};

}  // namespace stelvarin::collectors::dbcommon
