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
#include "collectors/dbcommon/pool.h"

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

using dbcommon::Rows;

// One connection. Not safe for concurrent use.
class Conn {
 public:
  using Params = ConnSettings;

  // Refuses settings no connection can be made with (an address that cannot be dialled).
  static base::Status Check(const ConnSettings& settings);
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
  // Says goodbye and closes; the library reports no failure of either.
  base::Status Close();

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

// The connection pool of a collector: one connection, renewed every 5 minutes.
using Pool = dbcommon::Pool<Conn>;

}  // namespace stelvarin::collectors::mysql
