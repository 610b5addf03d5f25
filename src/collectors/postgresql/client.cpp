/*
 * Runs SQL statements over one libpq connection, with a deadline and a context on every wait for
 * the socket. Open() and Query() drive libpq's asynchronous calls in loops and sleep only in
 * wait(). Failures after which the connection cannot be used further set broken_, and Close() then
 * cuts the socket before releasing it. abandon() also asks the server to stop a statement that is
 * still running, from a detached thread.
 */
#include "collectors/postgresql/client.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/thread.h"

namespace stelvarin::collectors::postgresql {

namespace {

using base::SteadyClock;
using base::SteadyTime;

// Cancel requests in flight. A cancel request opens a connection of its own and waits for the
// server to close it, which a stopped server never does; one outstanding request is enough, so
// further ones are dropped until it returns.
std::atomic<int> g_cancels{0};

// PQgetCancel copies what the request needs, so the thread may outlive c. PQcancel blocks, which
// the caller with its expired deadline must not.
void sendCancel(PGconn* c) {
  PGcancel* cancel = PQgetCancel(c);
  if (cancel == nullptr) return;
  // fetch_add returns the count before the call: only a caller that sees 0 goes on, the others
  // take their increment back.
  if (g_cancels.fetch_add(1) > 0) {
    g_cancels.fetch_sub(1);
    PQfreeCancel(cancel);
    return;
  }
  try {
    std::thread([cancel] {
      base::SetThreadName("stv-pg-cancel");
      char err[256];
      (void)PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
      g_cancels.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so its two clean-up steps are done here.
    PQfreeCancel(cancel);
    g_cancels.fetch_sub(1);
  }
}

// A libpq message without its trailing line break.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool LibpqHasRequireAuth() {
  // Asks the libpq in use at run time, not its headers, and keeps the answer for the life of the
  // process. A null option list counts as no.
  static const bool has = [] {
    PQconninfoOption* opts = PQconndefaults();
    if (opts == nullptr) return false;
    bool found = false;
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "require_auth") found = true;
    }
    PQconninfoFree(opts);
    return found;
  }();
  return has;
}

// Only parses; nothing is connected. The parser's own message, which can quote parts of the
// settings, is freed and not returned.
base::Status Conn::Check(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return base::Fail("invalid PostgreSQL connection settings");
  PQconninfoFree(opts);
  return base::Ok();
}

Conn::~Conn() { (void)Close(); }  // a destructor has no one to tell

base::Status Conn::Close() {
  if (c_ == nullptr) return base::Ok();
  if (broken_) {
    // Saying goodbye over a connection that may not move must not wait on the server.
    int fd = PQsocket(c_);
    // PQfinish tries to send a termination message; after the shutdown that fails at once. The
    // descriptor itself is still closed by PQfinish.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  PQfinish(c_);
  c_ = nullptr;
  return base::Ok();
}

std::string Conn::connError() const { return trimmed(PQerrorMessage(c_)); }

void Conn::abandon() {
  // Without an active statement there is nothing to cancel, and a connection already broken gets
  // no second request.
  if (!broken_ && PQstatus(c_) == CONNECTION_OK && PQtransactionStatus(c_) == PQTRANS_ACTIVE) {
    sendCancel(c_);
  }
  broken_ = true;
}

base::Status Conn::wait(const base::Context& ctx, SteadyTime until, bool read, bool write,
                        bool* readable) {
  // Fetched for each wait, because libpq may change sockets while it connects, for instance when
  // it tries another address.
  const int fd = PQsocket(c_);
  if (fd < 0) return base::Fail("no connection to the PostgreSQL server");
  short events = 0;
  if (read) events |= POLLIN;
  if (write) events |= POLLOUT;
  auto woke = dbcommon::pollUntil(fd, events, ctx, until);
  if (!woke) return base::Fail(woke.error());
  if (*woke == 0) return base::Fail(base::MakeError(base::kDeadlineExceeded));
  // Hang-up and error count as readable, so that the caller goes on to PQconsumeInput and gets
  // libpq's error text.
  if (readable) *readable = (*woke & (POLLIN | POLLHUP | POLLERR)) != 0;
  return base::Ok();
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const base::Context& ctx,
                                               const std::string& conninfo, SteadyTime deadline) {
  const SteadyTime until = dbcommon::effectiveDeadline(ctx, deadline);
  if (auto st = Check(conninfo); !st) return base::Fail(st.error());
  PGconn* c = PQconnectStart(conninfo.c_str());
  if (c == nullptr) return base::Fail("cannot allocate a PostgreSQL connection");
  // From here conn owns c, and each early return below finishes it through the destructor.
  std::unique_ptr<Conn> conn(new Conn(c));
  if (PQstatus(c) == CONNECTION_BAD) {
    conn->broken_ = true;
    return base::Fail(conn->connError());
  }
  // libpq requires the first wait to be for writing, before PQconnectPoll has been called at all.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      conn->broken_ = true;
      return base::Fail(conn->connError());
    }
    auto waited = conn->wait(ctx, until, st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING);
    if (!waited) {
      conn->broken_ = true;
      return base::Fail(waited.error());
    }
    st = PQconnectPoll(c);
  }
  // From now on PQflush returns 1 when the socket is full instead of blocking beyond the deadline.
  if (PQsetnonblocking(c, 1) != 0) {
    conn->broken_ = true;
    return base::Fail(conn->connError());
  }
  return conn;
}

base::Status Conn::Ping(const base::Context& ctx, SteadyTime deadline) {
  // An empty statement still makes a full round trip; the server answers with PGRES_EMPTY_QUERY,
  // which Query() accepts as a result without rows.
  auto rows = Query(ctx, "", deadline);
  if (!rows) return base::Fail(rows.error());
  return base::Ok();
}

base::Result<Rows> Conn::Query(const base::Context& ctx, std::string_view sql,
                               SteadyTime deadline) {
  const SteadyTime until = dbcommon::effectiveDeadline(ctx, deadline);
  // These two checks come before anything is sent, so failing here leaves the connection usable.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (SteadyClock::now() >= until) return base::Fail(base::MakeError(base::kDeadlineExceeded));
  if (PQstatus(c_) != CONNECTION_OK) {
    broken_ = true;
    return base::Fail(connError());
  }
  // PQsendQuery needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  if (PQsendQuery(c_, text.c_str()) == 0) {
    broken_ = true;
    return base::Fail(connError());
  }
  // Rows arrive one at a time, so that a result can be bounded before it is all in memory.
  PQsetSingleRowMode(c_);

  // Send the whole statement.
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) break;
    if (f < 0) {
      broken_ = true;
      return base::Fail(connError());
    }
    bool readable = false;
    // Input is awaited as well: a server that cannot get rid of its own output may stop reading,
    // and the flush would then never finish.
    auto waited = wait(ctx, until, true, true, &readable);
    if (!waited) {
      abandon();
      return base::Fail(waited.error());
    }
    if (readable && PQconsumeInput(c_) == 0) {
      broken_ = true;
      return base::Fail(connError());
    }
  }

  Rows out;
  dbcommon::RowLimit limit(out, "PostgreSQL");
  bool have_columns = false;
  std::optional<base::Error> failure;
  for (;;) {
    // PQgetResult blocks while libpq is busy, so input is fed in first under the deadline.
    while (PQisBusy(c_)) {
      auto waited = wait(ctx, until, true, false);
      if (!waited) {
        abandon();
        return base::Fail(waited.error());
      }
      if (PQconsumeInput(c_) == 0) {
        broken_ = true;
        return base::Fail(connError());
      }
    }
    PGresult* r = PQgetResult(c_);
    // Null marks the end of the statement; libpq accepts the next one only after it has been
    // reached.
    if (r == nullptr) break;
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{r};
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK: {
        int fields = PQnfields(r);
        // In single-row mode each row is a result of its own, so names are taken once. The closing
        // PGRES_TUPLES_OK has no rows but does have the names, which gives an empty result its
        // columns.
        if (!have_columns) {
          for (int i = 0; i < fields; ++i) out.columns.emplace_back(PQfname(r, i));
          have_columns = true;
        }
        for (int row = 0; row < PQntuples(r) && !failure; ++row) {
          std::vector<std::optional<std::string>> values;
          values.reserve(static_cast<size_t>(fields));
          for (int i = 0; i < fields; ++i) {
            if (PQgetisnull(r, row, i)) {
              values.emplace_back(std::nullopt);
              continue;
            }
            size_t len = static_cast<size_t>(PQgetlength(r, row, i));
            // The explicit length keeps zero bytes, and an empty string stays distinct from NULL.
            values.emplace_back(std::string(PQgetvalue(r, row, i), len));
          }
          if (auto st = limit.add(std::move(values)); !st) failure = st.error();
        }
        if (failure) {
          // The rest of the result is not read: the connection goes.
          abandon();
          return base::Fail(*failure);
        }
        break;
      }
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      default: {
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        // Errors raised by libpq itself have no primary field, so the whole message stands in, and
        // after that the name of the status.
        std::string msg = primary ? trimmed(primary) : trimmed(PQresultErrorMessage(r));
        if (msg.empty()) msg = PQresStatus(PQresultStatus(r));
        // The first error is kept and the loop reads on, so an ordinary SQL error leaves the
        // connection ready for the next statement.
        if (!failure) failure = base::MakeError(msg);
        if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
        break;
      }
    }
  }
  // Rows that arrived before the error are dropped with out.
  if (failure) return base::Fail(*failure);
  return out;
}

}  // namespace stelvarin::collectors::postgresql
