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

// How often a wait looks at its context: a cancelled collection ends within this much.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);

// Cancel requests in flight. A cancel request opens a connection of its own and waits for the
// server to close it, which a stopped server never does; one outstanding request is enough, so
// further ones are dropped until it returns.
std::atomic<int> g_cancels{0};

void sendCancel(PGconn* c) {
  PGcancel* cancel = PQgetCancel(c);
  if (cancel == nullptr) return;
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

// Whether libpq accepts the connection string. The parser's message may quote the string, which
// holds the password, so it is never passed on.
bool validConnInfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return false;
  PQconninfoFree(opts);
  return true;
}

SteadyTime effectiveDeadline(const base::Context& ctx, SteadyTime deadline) {
  auto d = ctx.Deadline();
  return d && *d < deadline ? *d : deadline;
}

}  // namespace

Conn::~Conn() {
  if (c_ == nullptr) return;
  if (broken_) {
    // Saying goodbye over a connection that may not move must not wait on the server.
    int fd = PQsocket(c_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  PQfinish(c_);
}

std::string Conn::connError() const { return trimmed(PQerrorMessage(c_)); }

void Conn::abandon() {
  if (!broken_ && PQstatus(c_) == CONNECTION_OK &&
      PQtransactionStatus(c_) == PQTRANS_ACTIVE) {
    sendCancel(c_);
  }
  broken_ = true;
}

base::Status Conn::wait(const base::Context& ctx, SteadyTime until, bool read, bool write,
                        bool* readable) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    SteadyTime now = SteadyClock::now();
    if (now >= until) return base::Fail(base::MakeError(base::kDeadlineExceeded));
    SteadyTime wake = std::min(until, now + kCancelCheck);
    int timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    pollfd pfd{};
    pfd.fd = PQsocket(c_);
    if (pfd.fd < 0) return base::Fail("no connection to the PostgreSQL server");
    if (read) pfd.events |= POLLIN;
    if (write) pfd.events |= POLLOUT;
    int n = ::poll(&pfd, 1, timeout_ms);
    if (n > 0) {
      if (readable) *readable = (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      return base::Ok();
    }
  }
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const base::Context& ctx,
                                               const std::string& conninfo,
                                               SteadyTime deadline) {
  const SteadyTime until = effectiveDeadline(ctx, deadline);
  if (!validConnInfo(conninfo)) return base::Fail("invalid PostgreSQL connection settings");
  PGconn* c = PQconnectStart(conninfo.c_str());
  if (c == nullptr) return base::Fail("cannot allocate a PostgreSQL connection");
  std::unique_ptr<Conn> conn(new Conn(c));
  if (PQstatus(c) == CONNECTION_BAD) {
    conn->broken_ = true;
    return base::Fail(conn->connError());
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      conn->broken_ = true;
      return base::Fail(conn->connError());
    }
    auto waited = conn->wait(ctx, until, st == PGRES_POLLING_READING,
                             st == PGRES_POLLING_WRITING);
    if (!waited) {
      conn->broken_ = true;
      return base::Fail(waited.error());
    }
    st = PQconnectPoll(c);
  }
  if (PQsetnonblocking(c, 1) != 0) {
    conn->broken_ = true;
    return base::Fail(conn->connError());
  }
  return conn;
}

base::Status Conn::Ping(const base::Context& ctx, SteadyTime deadline) {
  auto rows = Query(ctx, "", deadline);
  if (!rows) return base::Fail(rows.error());
  return base::Ok();
}

base::Result<Rows> Conn::Query(const base::Context& ctx, std::string_view sql,
                               SteadyTime deadline) {
  const SteadyTime until = effectiveDeadline(ctx, deadline);
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (SteadyClock::now() >= until) return base::Fail(base::MakeError(base::kDeadlineExceeded));
  if (PQstatus(c_) != CONNECTION_OK) {
    broken_ = true;
    return base::Fail(connError());
  }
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
  bool have_columns = false;
  size_t bytes = 0;
  std::optional<base::Error> failure;
  for (;;) {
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
    if (r == nullptr) break;
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{r};
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK: {
        int fields = PQnfields(r);
        if (!have_columns) {
          for (int i = 0; i < fields; ++i) out.columns.emplace_back(PQfname(r, i));
          have_columns = true;
        }
        for (int row = 0; row < PQntuples(r) && !failure; ++row) {
          if (out.rows.size() >= kMaxRows) {
            failure = base::MakeError("PostgreSQL result has more than " +
                                      std::to_string(kMaxRows) + " rows");
            break;
          }
          std::vector<std::optional<std::string>> values;
          values.reserve(static_cast<size_t>(fields));
          for (int i = 0; i < fields; ++i) {
            if (PQgetisnull(r, row, i)) {
              values.emplace_back(std::nullopt);
              continue;
            }
            size_t len = static_cast<size_t>(PQgetlength(r, row, i));
            bytes += len;
            values.emplace_back(std::string(PQgetvalue(r, row, i), len));
          }
          if (bytes > kMaxResultBytes) {
            failure = base::MakeError("PostgreSQL result is larger than " +
                                      std::to_string(kMaxResultBytes) + " bytes");
            break;
          }
          out.rows.push_back(std::move(values));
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
        std::string msg = primary ? trimmed(primary) : trimmed(PQresultErrorMessage(r));
        if (msg.empty()) msg = PQresStatus(PQresultStatus(r));
        if (!failure) failure = base::MakeError(msg);
        if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
        break;
      }
    }
  }
  if (failure) return base::Fail(*failure);
  return out;
}

base::Result<std::unique_ptr<Pool>> Pool::Open(std::string conninfo,
                                               std::function<SteadyTime()> clock) {
  if (!validConnInfo(conninfo)) return base::Fail("invalid PostgreSQL connection settings");
  if (!clock) clock = [] { return SteadyClock::now(); };
  return std::unique_ptr<Pool>(new Pool(std::move(conninfo), std::move(clock)));
}

base::Result<Conn*> Pool::conn(const base::Context& ctx, SteadyTime deadline) {
  if (conn_ && (conn_->broken() || clock_() - opened_ >= kMaxLifetime)) conn_.reset();
  if (!conn_) {
    auto c = Conn::Open(ctx, conninfo_, deadline);
    if (!c) return base::Fail(c.error());
    conn_ = std::move(*c);
    opened_ = clock_();
  }
  return conn_.get();
}

base::Status Pool::Ping(const base::Context& ctx, SteadyTime deadline) {
  auto c = conn(ctx, deadline);
  if (!c) return base::Fail(c.error());
  auto st = (*c)->Ping(ctx, deadline);
  if (!st && (*c)->broken()) conn_.reset();
  return st;
}

base::Result<Rows> Pool::Query(const base::Context& ctx, std::string_view sql,
                               SteadyTime deadline) {
  auto c = conn(ctx, deadline);
  if (!c) return base::Fail(c.error());
  auto rows = (*c)->Query(ctx, sql, deadline);
  if (!rows && (*c)->broken()) conn_.reset();
  return rows;
}

void Pool::Close() { conn_.reset(); }

}  // namespace stelvarin::collectors::postgresql
