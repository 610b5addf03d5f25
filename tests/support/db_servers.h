#pragma once

// Private MariaDB and PostgreSQL servers for tests. Each instance runs from a copy of a data
// directory that is initialised once per build tree (users, roles and extensions included) and
// kept under the build directory, in a temporary directory of its own with a free loopback port
// and a socket there; destroying the object stops the server. Nothing touches the system's own
// servers, ports or sockets.
//
// As root the servers run as their system users ("mysql", "postgres"), which own the temporary
// directories; otherwise as the current user. A server that cannot be had (a missing program, a
// start that fails) gives no object and a reason that ends with the tail of the server's log,
// for GTEST_SKIP.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::testing {

// The monitoring login of both servers: its password holds a quote and a backslash. On MariaDB
// it has SLAVE MONITOR; on PostgreSQL it is a member of pg_monitor.
inline constexpr const char* kDbAgentUser = "stv_agent";
inline constexpr const char* kDbAgentPassword = "ag'ent\\pw";
// The PostgreSQL superuser "postgres" logs in with this password (every login needs one).
inline constexpr const char* kPgSuperPassword = "stv-super-pw";
// A MariaDB login without SLAVE MONITOR.
inline constexpr const char* kDbPlainUser = "stv_plain";
inline constexpr const char* kDbPlainPassword = "pl'ain\\pw";

// A private MariaDB server.
class MariaDB {
 public:
  struct Options {
    // server_id and the binary log, for a replication primary (1, true) or a replica (2).
    int server_id = 0;
    bool log_bin = false;
  };

  // Starts an instance; null with the reason in *why when none can be had.
  static std::unique_ptr<MariaDB> Start(const Options& opts, std::string* why);
  static std::unique_ptr<MariaDB> Start(std::string* why) { return Start(Options{}, why); }
  ~MariaDB();

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string tcpAddress() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return child_->pid(); }
  // A scratch directory beside the server's files.
  const TempDir& dir() const { return *dir_; }

  // Runs SQL as the server's administrator over its socket. The result rows come back
  // tab-separated, one per line, without column names; nullopt on failure, with the client's
  // message in *err.
  std::optional<std::string> Exec(const std::string& sql, std::string* err = nullptr) const;
  // The first field of the first row ("" when there is none or the statement failed).
  std::string Scalar(const std::string& sql) const;
  // A global status variable (SHOW GLOBAL STATUS name), read without a SHOW statement.
  double Status(const std::string& name) const;

  // Makes this instance (started with server_id 2) a replica of primary (started with
  // server_id 1 and log_bin) and waits until it has caught up.
  bool ReplicateFrom(const MariaDB& primary, std::string* why);

  // Sends sig to the server; for SIGSTOP, returns once every thread of it has stopped.
  bool Signal(int sig);
  // The last lines the server logged.
  std::string LogTail() const;

 private:
  MariaDB() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::string socket_;
};

// A private PostgreSQL server.
class Postgres {
 public:
  struct Options {
    // Listens on 127.0.0.1 besides the socket; off, it is reached through its socket only.
    bool tcp = true;
    // 0 picks a free port. A socket-only instance on 5432 is what a connection that names only
    // a socket directory reaches (it names no port).
    int port = 0;
  };

  static std::unique_ptr<Postgres> Start(const Options& opts, std::string* why);
  static std::unique_ptr<Postgres> Start(std::string* why) { return Start(Options{}, why); }
  // A streaming replica of primary (pg_basebackup), started on a free port of its own.
  static std::unique_ptr<Postgres> StartReplica(const Postgres& primary, std::string* why);
  ~Postgres();

  int port() const { return port_; }
  std::string tcpAddress() const { return "127.0.0.1:" + std::to_string(port_); }
  // The directory holding the socket ".s.PGSQL.<port>".
  const std::string& socketDir() const { return socketDir_; }
  pid_t pid() const { return child_->pid(); }
  const TempDir& dir() const { return *dir_; }

  // Runs SQL as the superuser in database db, results unaligned ("|" between fields), one row
  // per line, without headers; nullopt on failure with psql's message in *err.
  std::optional<std::string> Exec(const std::string& sql, const std::string& db = "postgres",
                                  std::string* err = nullptr) const;
  std::string Scalar(const std::string& sql, const std::string& db = "postgres") const;

  // Sends sig to the postmaster only, or to it and every server process it started; for
  // SIGSTOP, returns once they have stopped.
  bool Signal(int sig);
  bool SignalAll(int sig);
  std::string LogTail() const;

 private:
  Postgres() = default;
  static std::unique_ptr<Postgres> launch(std::unique_ptr<TempDir> dir, const std::string& data,
                                          const Options& opts, std::string* why);
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::string socketDir_;
};

// Clears the PG* variables and points HOME at home, so that libpq reads no password, service
// file or default from the test's environment. The old values come back on destruction.
class CleanPgEnv {
 public:
  explicit CleanPgEnv(const std::string& home);
  ~CleanPgEnv();
  CleanPgEnv(const CleanPgEnv&) = delete;
  CleanPgEnv& operator=(const CleanPgEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A free TCP port on 127.0.0.1 at the moment of the call.
int FreeLoopbackPort();

}  // namespace stelvarin::testing
