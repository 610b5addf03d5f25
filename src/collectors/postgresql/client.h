#pragma once

// A small PostgreSQL client over libpq's non-blocking calls: connecting (PQconnectStart and
// PQconnectPoll), sending a statement (PQsendQuery) and reading its rows (PQconsumeInput) all
// end when their deadline passes or their context ends, whatever the server does. A statement
// cut short is cancelled on the server (PQcancel, from a task of its own so that a server that
// does not answer cannot hold anyone up) and its connection is dropped.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "collectors/dbcommon/pool.h"

typedef struct pg_conn PGconn;

namespace stelvarin::collectors::postgresql {

using dbcommon::Rows;

// One connection. Not safe for concurrent use.
class Conn {
 public:
  // A key/value connection string.
  using Params = std::string;

  // Refuses a connection string libpq cannot parse. The parser's message may quote the string,
  // which holds the password, so it is never passed on.
  static base::Status Check(const std::string& conninfo);
  // Connects with a key/value connection string within ctx and by deadline. The string is never
  // part of an error text.
  static base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx,
                                                  const std::string& conninfo,
                                                  base::SteadyTime deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // An empty statement: proves that the server answers on this connection.
  base::Status Ping(const base::Context& ctx, base::SteadyTime deadline);
  // Runs sql (one statement) and reads its rows; the error of a refused statement is the
  // server's primary message.
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql,
                           base::SteadyTime deadline);

  // Says goodbye and closes; libpq reports no failure of either.
  base::Status Close();

  // True once the connection is unusable (lost, or an exchange was cut short).
  bool broken() const { return broken_; }

 private:
  explicit Conn(PGconn* c) : c_(c) {}
  // Waits until the socket is readable (read) or writable, within ctx and until.
  base::Status wait(const base::Context& ctx, base::SteadyTime until, bool read, bool write,
                    bool* readable = nullptr);
  // Marks the connection broken after an interrupted exchange and asks the server to cancel it.
  void abandon();
  std::string connError() const;

  PGconn* c_;
  bool broken_ = false;
};

// Whether the libpq in use knows the require_auth connection setting (libpq 16 and later).
bool LibpqHasRequireAuth();

// The pool of a collector: one connection, renewed every 5 minutes.
using Pool = dbcommon::Pool<Conn>;

}  // namespace stelvarin::collectors::postgresql
