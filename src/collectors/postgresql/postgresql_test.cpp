// The collector's connection string.
#include "collectors/postgresql/postgresql.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>

namespace stelvarin::collectors::postgresql {
namespace {

// The strings are compared as a whole, so the order of the settings is fixed too. Sockets and
// loopback addresses get sslmode disable, other hosts prefer. A user brings a password setting
// with it even when the password is empty, while a password without a user is dropped.
TEST(BuildConnStr, Table) {
  struct Case {
    const char* name;
    std::string socket, host, user, password, database;
    bool windows;
    const char* want;
  } cases[] = {
      {"nothing configured", "", "", "", "", "", false,
       "host='localhost' port='5432' dbname='postgres' sslmode='disable'"},
      {"socket directory", "/var/run/postgresql", "", "", "", "", false,
       "host='/var/run/postgresql' dbname='postgres' sslmode='disable'"},
      {"auto is no socket", "auto", "", "", "", "", false,
       "host='localhost' port='5432' dbname='postgres' sslmode='disable'"},
      {"socket wins over host", "/run/postgresql", "db.example.com:5433", "", "", "", false,
       "host='/run/postgresql' dbname='postgres' sslmode='disable'"},
      {"no socket on windows", "/run/postgresql", "", "", "", "", true,
       "host='localhost' port='5432' dbname='postgres' sslmode='disable'"},
      {"remote host with port", "", "db.example.com:5433", "", "", "", false,
       "host='db.example.com' port='5433' dbname='postgres' sslmode='prefer'"},
      {"remote host without port", "", "db.example.com", "", "", "", false,
       "host='db.example.com' port='5432' dbname='postgres' sslmode='prefer'"},
      {"v6 loopback with port", "", "[::1]:5433", "", "", "", false,
       "host='::1' port='5433' dbname='postgres' sslmode='disable'"},
      {"bare v6 loopback", "", "::1", "", "", "", false,
       "host='::1' port='5432' dbname='postgres' sslmode='disable'"},
      {"bracketed v6 without port", "", "[::1]", "", "", "", false,
       "host='::1' port='5432' dbname='postgres' sslmode='disable'"},
      {"loopback address", "", "127.0.0.1:6543", "", "", "", false,
       "host='127.0.0.1' port='6543' dbname='postgres' sslmode='disable'"},
      {"user without password", "", "", "monitor", "", "", false,
       "host='localhost' port='5432' user='monitor' password='' dbname='postgres' "
       "sslmode='disable'"},
      {"quote and backslash", "", "", "o'brien\\x", "p'w\\d", "app", false,
       "host='localhost' port='5432' user='o\\'brien\\\\x' password='p\\'w\\\\d' dbname='app' "
       "sslmode='disable'"},
      {"password without user", "", "", "", "secret", "", false,
       "host='localhost' port='5432' dbname='postgres' sslmode='disable'"},
  };
  for (const auto& c : cases) {
    config::DatabaseConfig cfg;
    cfg.PostgreSQLSocket = c.socket;
    cfg.PostgreSQLHost = c.host;
    cfg.PostgreSQLUser = c.user;
    cfg.PostgreSQLPassword = base::Secret(c.password);
    cfg.PostgreSQLDatabase = c.database;
    // The platform is passed as an argument, so the Windows row runs on other systems as well.
    EXPECT_EQ(buildConnStr(cfg, c.windows), c.want) << c.name;
  }
}

// Each connection goes to the endpoint that was checked, by the literal address or the socket's
// directory and the port its file carries; a remote host is reached as configured.
TEST(EndpointConnStr, Table) {
  // For a socket or loopback endpoint this host must not show up in the result; the endpoint alone
  // decides where the login goes.
  config::DatabaseConfig cfg;
  cfg.PostgreSQLHost = "localhost";
  cfg.PostgreSQLUser = "monitor";
  cfg.PostgreSQLPassword = base::Secret("pw");
  // The part that socket and loopback logins share; only host and port in front of it differ.
  const std::string login = " user='monitor' password='pw' dbname='postgres' sslmode='disable'";
  // The path is that of the socket file. The result needs it in two parts: /tmp/.s.PGSQL.6000
  // becomes host /tmp and port 6000.
  auto socket = [](std::string path) {
    dbcommon::Endpoint ep;
    ep.kind = dbcommon::Endpoint::Kind::kSocket;
    ep.path = std::move(path);
    return ep;
  };
  // The parsed address is used without a check, so the callers have to pass valid literal
  // addresses.
  auto loopback = [](const char* ip, uint16_t port) {
    dbcommon::Endpoint ep;
    ep.kind = dbcommon::Endpoint::Kind::kLocal;
    ep.address = *platform::ParseTCPAddress(ip, port);
    return ep;
  };
  EXPECT_EQ(endpointConnStr(cfg, socket("/run/postgresql/.s.PGSQL.5432")),
            "host='/run/postgresql' port='5432'" + login);
  EXPECT_EQ(endpointConnStr(cfg, socket("/tmp/.s.PGSQL.6000")), "host='/tmp' port='6000'" + login);
  EXPECT_EQ(endpointConnStr(cfg, loopback("127.0.0.1", 5432)),
            "host='127.0.0.1' port='5432'" + login);
  EXPECT_EQ(endpointConnStr(cfg, loopback("::1", 5433)), "host='::1' port='5433'" + login);
  // Over TCP no request for the password in clear is answered, where libpq can refuse it.
  EXPECT_EQ(endpointConnStr(cfg, loopback("127.0.0.1", 5432), false, true),
            "host='127.0.0.1' port='5432'" + login + " require_auth='!password'");
  // A socket login gets no require_auth, even where libpq supports it.
  EXPECT_EQ(endpointConnStr(cfg, socket("/tmp/.s.PGSQL.6000"), false, true),
            "host='/tmp' port='6000'" + login);
  // A remote server is whoever answers: without require_auth only SCRAM over TLS with channel
  // binding keeps the password from it.
  cfg.PostgreSQLHost = "db.example.com:5433";
  // A default endpoint is neither a socket nor local, so host and port come from the
  // configuration, as in buildConnStr.
  EXPECT_EQ(endpointConnStr(cfg, dbcommon::Endpoint{}),
            buildConnStr(cfg) + " channel_binding='require'");
  // With require_auth available, channel_binding is not added: the two are alternatives.
  EXPECT_EQ(endpointConnStr(cfg, dbcommon::Endpoint{}, false, true),
            buildConnStr(cfg) + " require_auth='!password'");
}

// Only quotes and backslashes get a backslash in front; spaces and equal signs are covered by the
// surrounding quotes. A backslash followed by a quote thus grows from two characters to six. An
// empty value still needs its pair of quotes.
TEST(PqQuote, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"two words", "'two words'"},
      {"it's", "'it\\'s'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\\'", "'\\\\\\''"},
      {"a=b c='d'", "'a=b c=\\'d\\''"},
  };
  for (const auto& c : cases) EXPECT_EQ(pqQuote(c.in), c.want) << c.in;
}

// A quoted value reads back as itself, so no value can add a setting of its own.
TEST(PqQuote, ValuesCannotAddSettings) {
  config::DatabaseConfig cfg;
  // Without escaping, the quote after x would end the value and the rest would be read as settings
  // for sslmode and host. The password tries the same with a backslash in front of its quote,
  // which fails only if the backslash is escaped too.
  cfg.PostgreSQLUser = "x' sslmode='disable' host='evil";
  cfg.PostgreSQLPassword = base::Secret("\\' dbname='other");
  cfg.PostgreSQLHost = "db.example.com";
  std::string conninfo = buildConnStr(cfg);
  char* err = nullptr;
  // libpq's own parser reads the string back, without connecting anywhere.
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  ASSERT_NE(opts, nullptr) << (err ? err : "");
  std::map<std::string, std::string> got;
  // The array ends at a null keyword and also lists options the string did not set, whose value is
  // null. The map copies the strings, so the array can be freed before the comparison.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) got[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  // The whole map is compared, so one additional setting would fail the test as surely as a
  // changed value.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"host", "db.example.com"},
                                                     {"port", "5432"},
                                                     {"user", cfg.PostgreSQLUser},
                                                     {"password", cfg.PostgreSQLPassword.Reveal()},
                                                     {"dbname", "postgres"},
                                                     {"sslmode", "prefer"}}));
}

// The string is already checked when the pool is opened, so no server is needed here. The error is
// a fixed text that repeats nothing of the string, which could hold a password.
TEST(Pool, RefusesAStringLibpqCannotParse) {
  auto p = Pool::Open("host='unterminated", nullptr);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "invalid PostgreSQL connection settings");
}

}  // namespace
}  // namespace stelvarin::collectors::postgresql
