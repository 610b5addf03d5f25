#pragma once

// A small MySQL/MariaDB client over Connector/C's non-blocking calls: every exchange with the
// server, the TCP connect and the login handshake included, ends when its deadline passes or
// its context ends, whatever the server does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

typedef struct st_mysql MYSQL;

namespace stelvarin::collectors::mysql {

// Where and as whom to connect. The values reach the library one by one; no connection text is
// ever built from them.
struct ConnSettings {
  // "tcp" or "unix".
  std::string network;
  // tcp: "host:port" ("[v6]:port" for an IPv6 literal); unix: the socket path.
  std::string address;
  // Empty means no login: the library would send the process's own user name in its place
  // (over the socket, an agent running as root would log in as the server's root), so Open
  // refuses it.
  std::string user;
  base::Secret password;
  // Use TLS when the server offers it, without verifying its certificate; go on in the clear
  // when it offers none.
  bool tlsPreferred = false;

  bool operator==(const ConnSettings&) const = default;
};

// One result set: column names and rows, SQL NULL as nullopt.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;

  // The index of the column named name, or -1.
  int column(std::string_view name) const;
};

// Bounds on what one statement may return; a larger result is an error.
inline constexpr size_t kMaxRows = 10000;
inline constexpr size_t kMaxResultBytes = 4u << 20;

// One connection. Not safe for concurrent use.
class Conn {
 public:
  // Connects and logs in, within ctx and by deadline.
  static base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx,
                                                  const ConnSettings& settings,
                                                  base::SteadyTime deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Status Ping(const base::Context& ctx, base::SteadyTime deadline);
  // Runs one statement and reads its whole result (an empty Rows for a statement without one).
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           base::SteadyTime deadline);

  // True once an exchange failed in a way that leaves the connection unusable (a lost server,
  // an interrupted exchange); such a connection is only closed.
  bool broken() const { return broken_; }
  // Whether the session is encrypted.
  bool encrypted() const;

 private:
  explicit Conn(MYSQL* m) : m_(m) {}
  // Drives one non-blocking call to its end. start() begins it, cont(events) resumes it; both
  // return the events the library waits for, 0 when the call is done.
  base::Status drive(const base::Context& ctx, base::SteadyTime deadline,
                     const std::function<int()>& start, const std::function<int(int)>& cont);
  base::Error serverError(std::string_view fallback) const;

  MYSQL* m_;
  bool broken_ = false;
};

// The connection pool of a collector. Collections never overlap, so one connection serves: it is
// opened on first use and renewed once it is kMaxLifetime old (or broken).
class Pool {
 public:
  static constexpr auto kMaxLifetime = std::chrono::minutes(5);

  // Checks the settings; the connection is made by the first Ping or Query.
  static base::Result<std::unique_ptr<Pool>> Open(ConnSettings settings,
                                                  std::function<base::SteadyTime()> clock);

  base::Status Ping(const base::Context& ctx, base::SteadyTime deadline);
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           base::SteadyTime deadline);
  // Closes the connection; the error of closing it, if any.
  base::Status Close();

 private:
  Pool(ConnSettings s, std::function<base::SteadyTime()> clock)
      : settings_(std::move(s)), clock_(std::move(clock)) {}
  base::Result<Conn*> conn(const base::Context& ctx, base::SteadyTime deadline);

  ConnSettings settings_;
  std::function<base::SteadyTime()> clock_;
  std::unique_ptr<Conn> conn_;
  base::SteadyTime opened_{};
};

}  // namespace stelvarin::collectors::mysql
