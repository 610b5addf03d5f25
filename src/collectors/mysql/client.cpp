#include "collectors/mysql/client.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "base/decimal.h"
#include "procscan/procscan.h"

namespace stelvarin::collectors::mysql {

namespace {

using base::SteadyClock;
using base::SteadyTime;

// The authentication methods a login may use. mysql_clear_password and the dialog method hand
// the password over as it is, so no server may ask for them. caching_sha2_password's full
// authentication hands it to the answering server too: as it is over TLS or a Unix socket, else
// encrypted with a key that server sends. It is allowed only over a Unix socket, whose server
// was checked; over TCP, where no TLS here verifies the server's certificate, only methods that
// prove the password without revealing it remain.
constexpr const char* kSocketAuth = "mysql_native_password,caching_sha2_password,client_ed25519";
constexpr const char* kTCPAuth = "mysql_native_password,client_ed25519";

void libraryInit() {
  // The library's global set-up is not thread-safe; do it once, before any connection.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Splits "host:port" or "[v6]:port" into the host the library resolves and a port number.
bool splitAddress(const std::string& address, std::string& host, unsigned& port) {
  std::string port_text;
  if (!procscan::SplitHostPort(address, host, port_text)) return false;
  auto v = base::ParseDecimal<uint16_t>(port_text);
  if (!v || *v == 0) return false;
  port = *v;
  return true;
}

}  // namespace

Conn::~Conn() { (void)Close(); }  // a destructor has no one to tell

base::Status Conn::Close() {
  if (m_ == nullptr) return base::Ok();
  if (broken_) {
    // The library would try to say goodbye over a connection that may not move: cut it first,
    // so that closing never waits on the server.
    int fd = static_cast<int>(mysql_get_socket(m_));
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  mysql_close(m_);
  m_ = nullptr;
  return base::Ok();
}

bool Conn::encrypted() const { return mysql_get_ssl_cipher(m_) != nullptr; }

base::Error Conn::serverError(std::string_view fallback) const {
  const char* text = mysql_error(m_);
  if (text != nullptr && *text != '\0') return base::MakeError(text);
  return base::MakeError(std::string(fallback));
}

base::Status Conn::drive(const base::Context& ctx, SteadyTime deadline,
                         const std::function<int()>& start, const std::function<int(int)>& cont) {
  const SteadyTime until = dbcommon::effectiveDeadline(ctx, deadline);
  // An exchange is not begun once its time is up: it could complete without ever waiting, and
  // so without looking at the context.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (SteadyClock::now() >= until) return base::Fail(base::MakeError(base::kDeadlineExceeded));
  int status = start();
  while (status != 0) {
    // The library's own timer (connect and read time-outs it keeps) counts from now.
    std::optional<SteadyTime> lib_timer;
    if (status & MYSQL_WAIT_TIMEOUT) {
      lib_timer = SteadyClock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));
    }
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    const int fd = static_cast<int>(mysql_get_socket(m_));
    int ready = 0;
    while (ready == 0) {
      auto woke =
          dbcommon::pollUntil(fd, events, ctx, lib_timer ? std::min(until, *lib_timer) : until);
      if (!woke) {
        broken_ = true;
        return base::Fail(woke.error());
      }
      if (*woke == 0) {
        if (SteadyClock::now() >= until) {
          broken_ = true;
          return base::Fail(base::MakeError(base::kDeadlineExceeded));
        }
        ready = MYSQL_WAIT_TIMEOUT;
        break;
      }
      if (*woke & (POLLIN | POLLHUP | POLLERR)) ready |= status & MYSQL_WAIT_READ;
      if (*woke & (POLLOUT | POLLHUP | POLLERR)) ready |= status & MYSQL_WAIT_WRITE;
      if (*woke & POLLPRI) ready |= status & MYSQL_WAIT_EXCEPT;
      // An error or hang-up wakes the call whatever it waited for; it then reads the failure.
      if (ready == 0) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    }
    status = cont(ready);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const base::Context& ctx,
                                               const ConnSettings& settings, SteadyTime deadline) {
  // The library puts the process's own login name in place of an empty user name, so an
  // anonymous login cannot be sent; none is made instead.
  if (settings.user.empty()) {
    return base::Fail("no MySQL login configured (mysql_user and mysql_password)");
  }
  libraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Fail("cannot allocate a MySQL connection");
  std::unique_ptr<Conn> conn(new Conn(m));

  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  // The server may not make the client send local files (LOAD DATA LOCAL INFILE).
  unsigned int local_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  const char* allowed = settings.network == "unix" ? kSocketAuth : kTCPAuth;
  if (mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, allowed) != 0) {
    return base::Fail("cannot restrict the MySQL authentication methods");
  }

  std::string host;
  unsigned port = 0;
  const char* socket = nullptr;
  unsigned int protocol;
  if (settings.network == "unix") {
    protocol = MYSQL_PROTOCOL_SOCKET;
    host = "localhost";
    socket = settings.address.c_str();
  } else {
    // The protocol is forced: for the host "localhost" the library would otherwise use its
    // default socket instead of TCP.
    protocol = MYSQL_PROTOCOL_TCP;
    if (!splitAddress(settings.address, host, port)) {
      return base::Fail("invalid MySQL address " + settings.address);
    }
  }
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (settings.tlsPreferred) {
    // TLS when the server offers it; no certificate check, and no TLS when it offers none.
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    my_bool verify = 0;
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }

  // An empty password is sent as one; a null one would make the library read MYSQL_PWD.
  const std::string& password = settings.password.Reveal();
  MYSQL* ret = nullptr;
  auto st = conn->drive(
      ctx, deadline,
      [&] {
        return mysql_real_connect_start(&ret, m, host.c_str(), settings.user.c_str(),
                                        password.c_str(), nullptr, port, socket, 0);
      },
      [&](int events) { return mysql_real_connect_cont(&ret, m, events); });
  if (!st) return base::Fail(st.error());
  if (ret == nullptr) {
    conn->broken_ = true;
    return base::Fail(conn->serverError("failed to connect to MySQL"));
  }
  return conn;
}

base::Status Conn::Ping(const base::Context& ctx, SteadyTime deadline) {
  int ret = 0;
  auto st = drive(
      ctx, deadline, [&] { return mysql_ping_start(&ret, m_); },
      [&](int events) { return mysql_ping_cont(&ret, m_, events); });
  if (!st) return st;
  if (ret != 0) {
    broken_ = true;
    return base::Fail(serverError("MySQL ping failed"));
  }
  return base::Ok();
}

base::Result<Rows> Conn::Query(const base::Context& ctx, std::string_view sql,
                               SteadyTime deadline) {
  int ret = 0;
  auto st = drive(
      ctx, deadline, [&] { return mysql_real_query_start(&ret, m_, sql.data(), sql.size()); },
      [&](int events) { return mysql_real_query_cont(&ret, m_, events); });
  if (!st) return base::Fail(st.error());
  if (ret != 0) {
    // A statement the server refused leaves the connection usable; a lost one does not.
    unsigned int code = mysql_errno(m_);
    if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) broken_ = true;
    return base::Fail(serverError("MySQL query failed"));
  }

  Rows out;
  MYSQL_RES* res = mysql_use_result(m_);
  if (res == nullptr) {
    if (mysql_field_count(m_) == 0) return out;  // no result set
    broken_ = true;
    return base::Fail(serverError("cannot read the MySQL result"));
  }
  struct FreeResult {
    MYSQL_RES* res;
    Conn* conn;
    ~FreeResult() {
      // A result not read to its end would be drained here over the network: cut the
      // connection first so that this cannot block.
      if (conn->broken_) {
        int fd = static_cast<int>(mysql_get_socket(conn->m_));
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
      mysql_free_result(res);
    }
  } free_result{res, this};

  unsigned int fields = mysql_num_fields(res);
  MYSQL_FIELD* info = mysql_fetch_fields(res);
  for (unsigned int i = 0; i < fields; ++i) out.columns.emplace_back(info[i].name);
  dbcommon::RowLimit limit(out, "MySQL");
  for (;;) {
    MYSQL_ROW row = nullptr;
    auto fetched = drive(
        ctx, deadline, [&] { return mysql_fetch_row_start(&row, res); },
        [&](int events) { return mysql_fetch_row_cont(&row, res, events); });
    if (!fetched) return base::Fail(fetched.error());
    if (row == nullptr) {
      if (mysql_errno(m_) != 0) {
        broken_ = true;
        return base::Fail(serverError("cannot read the MySQL result"));
      }
      break;
    }
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::optional<std::string>> values;
    values.reserve(fields);
    for (unsigned int i = 0; i < fields; ++i) {
      if (row[i] == nullptr) {
        values.emplace_back(std::nullopt);
        continue;
      }
      values.emplace_back(std::string(row[i], lengths[i]));
    }
    if (auto st = limit.add(std::move(values)); !st) {
      // The rest of the result is not read: the connection goes.
      broken_ = true;
      return base::Fail(st.error());
    }
  }
  return out;
}

base::Status Conn::Check(const ConnSettings& settings) {
  if (settings.network == "unix") {
    if (settings.address.empty()) return base::Fail("no MySQL socket path");
  } else if (settings.network == "tcp") {
    std::string host;
    unsigned port = 0;
    if (!splitAddress(settings.address, host, port)) {
      return base::Fail("invalid MySQL address " + settings.address);
    }
  } else {
    return base::Fail("unknown network " + settings.network);
  }
  return base::Ok();
}

}  // namespace stelvarin::collectors::mysql
