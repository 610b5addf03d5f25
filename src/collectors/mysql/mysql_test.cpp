// The collector's pure parts: connection settings, value parsing, the replica status and the
// status cache.
#include "collectors/mysql/mysql.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::mysql {
namespace {

using namespace std::chrono_literals;

// Each row fills a fresh config with four inputs, runs buildDSN and compares the result field by
// field, so a failure names both the row and the field that differs.
TEST(BuildDSN, Table) {
  struct Case {
    const char* name;
    std::string socket, host, user, password;
    // Listed in the order network, address, user, password, tlsPreferred. The last is true just in
    // the rows whose TCP host is not a loopback one.
    ConnSettings want;
  } cases[] = {
      {"nothing configured", "", "", "", "", {"tcp", "localhost:3306", "", {}, false}},
      {"socket",
       "/var/run/mysqld/mysqld.sock",
       "",
       "",
       "",
       {"unix", "/var/run/mysqld/mysqld.sock", "", {}, false}},
      {"socket wins over host",
       "/tmp/m.sock",
       "db.example.com",
       "",
       "",
       {"unix", "/tmp/m.sock", "", {}, false}},
      {"auto is no socket", "auto", "", "", "", {"tcp", "localhost:3306", "", {}, false}},
      {"remote host gets its default port and TLS",
       "",
       "db.example.com",
       "",
       "",
       {"tcp", "db.example.com:3306", "", {}, true}},
      {"remote address with port",
       "auto",
       "10.0.0.5:3307",
       "",
       "",
       {"tcp", "10.0.0.5:3307", "", {}, true}},
      {"loopback with port",
       "",
       "127.0.0.1:3307",
       "",
       "",
       {"tcp", "127.0.0.1:3307", "", {}, false}},
      {"bracketed v6 loopback", "", "[::1]:3306", "", "", {"tcp", "[::1]:3306", "", {}, false}},
      {"bare v6 loopback", "", "::1", "", "", {"tcp", "[::1]:3306", "", {}, false}},
      {"bracketed v6 without port", "", "[::1]", "", "", {"tcp", "[::1]:3306", "", {}, false}},
      {"remote v6", "", "2001:db8::5", "", "", {"tcp", "[2001:db8::5]:3306", "", {}, true}},
      {"upper-case localhost", "", "LOCALHOST", "", "", {"tcp", "LOCALHOST:3306", "", {}, false}},
      {"login pair",
       "",
       "",
       "monitor",
       "s3cret",
       {"tcp", "localhost:3306", "monitor", base::Secret("s3cret"), false}},
      {"user without password logs in with none",
       "",
       "",
       "monitor",
       "",
       {"tcp", "localhost:3306", "", {}, false}},
      {"password without user", "", "", "", "s3cret", {"tcp", "localhost:3306", "", {}, false}},
  };
  for (const auto& c : cases) {
    config::DatabaseConfig cfg;
    cfg.MySQLSocket = c.socket;
    cfg.MySQLHost = c.host;
    cfg.MySQLUser = c.user;
    cfg.MySQLPassword = base::Secret(c.password);
    ConnSettings got = buildDSN(cfg);
    EXPECT_EQ(got.network, c.want.network) << c.name;
    EXPECT_EQ(got.address, c.want.address) << c.name;
    EXPECT_EQ(got.user, c.want.user) << c.name;
    // Both secrets are revealed so that the comparison is on their text. A row that leaves the
    // password as {} expects an empty one, even where the config had a password but no user.
    EXPECT_EQ(got.password.Reveal(), c.want.password.Reveal()) << c.name;
    EXPECT_EQ(got.tlsPreferred, c.want.tlsPreferred) << c.name;
  }
}

// Each connection goes to the endpoint that was checked, with the configured login and no
// TLS; a remote host is reached as configured.
TEST(SettingsFor, TheCheckedEndpoint) {
  // The dsn says port 3306 while the loopback endpoint below says 3307, so a result that kept the
  // configured address would show up.
  const ConnSettings dsn{"tcp", "localhost:3306", "monitor", base::Secret("pw"), false};
  dbcommon::Endpoint socket;
  socket.kind = dbcommon::Endpoint::Kind::kSocket;
  socket.path = "/run/mysqld/mysqld.sock";
  EXPECT_EQ(settingsFor(dsn, socket), (ConnSettings{"unix", "/run/mysqld/mysqld.sock", "monitor",
                                                    base::Secret("pw"), false}));
  dbcommon::Endpoint loopback;
  loopback.kind = dbcommon::Endpoint::Kind::kLocal;
  loopback.address = *platform::ParseTCPAddress("::1", 3307);
  EXPECT_EQ(settingsFor(dsn, loopback),
            (ConnSettings{"tcp", "[::1]:3307", "monitor", base::Secret("pw"), false}));
  const ConnSettings remote{"tcp", "db.example.com:3306", "monitor", base::Secret("pw"), true};
  // A default-built Endpoint has to leave the settings as they are. As either a socket or a local
  // endpoint it would clear tlsPreferred, so this also pins the default kind to kRemote.
  EXPECT_EQ(settingsFor(remote, dbcommon::Endpoint{}), remote);
}

// An empty want means no reading, which differs from a reading of 0: "0" and "off" give 0, while
// "" and "abc" give nothing. "ONE" shows that the words must match whole, and "  7x" that a number
// need not. The 20-digit value is beyond exact double precision, but both sides round to the same
// double.
TEST(ParseFloat, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"ON", 1},     {"off", 0},   {"Yes", 1},     {"no", 0},
      {"TRUE", 1},   {"False", 0}, {"12.5", 12.5}, {"  7x", 7},
      {"abc", {}},   {"", {}},     {"0", 0},       {"-3", -3},
      {"1e3", 1000}, {"+4", 4},    {"\t42", 42},   {"inf", {}},
      {"nan", {}},   {" ", {}},    {"ONE", {}},    {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFloat(c.text), c.want) << '"' << c.text << '"';
  }
}

// Three of the seven rows survive. "OFF" counts as a number and is kept as 0, while free text, an
// empty value, a null name and a null value each drop their row without affecting the others.
TEST(StatusMap, KeepsTheNumericVariables) {
  Rows rows;
  rows.columns = {"Variable_name", "Value"};
  rows.rows = {{"Threads_connected", "3"},
               {"Innodb_buffer_pool_dump_status", "Dumping of buffer pool not started"},
               {"Ssl_cipher", ""},
               {"Slave_running", "OFF"},
               {std::nullopt, "1"},
               {"Uptime", std::nullopt},
               {"Queries", "1234"}};
  auto m = statusMap(rows);
  EXPECT_EQ(m, (std::map<std::string, double>{
                   {"Threads_connected", 3}, {"Slave_running", 0}, {"Queries", 1234}}));
}

TEST(LagFromStatus, ReadsTheColumnByName) {
  Rows rows;
  rows.columns = {"Slave_IO_State", "Master_Host", "Seconds_Behind_Master"};
  EXPECT_FALSE(lagFromStatus(rows));  // a primary has no row

  // With two rows the first one decides, so the lag is 4 and not 9.
  rows.rows = {{"Waiting", "127.0.0.1", "4"}, {"Waiting", "127.0.0.2", "9"}};
  EXPECT_EQ(*lagFromStatus(rows), 4);
  // A null lag is a successful result of -1, unlike the missing row above and the unreadable text
  // below, which are failures.
  rows.rows = {{"", "127.0.0.1", std::nullopt}};
  EXPECT_EQ(*lagFromStatus(rows), -1);  // replication stopped
  rows.rows = {{"", "127.0.0.1", "soon"}};
  EXPECT_FALSE(lagFromStatus(rows));

  // The other column name is accepted too, and at a different position, so the lookup cannot rely
  // on a fixed index. A lag of 0 is a valid reading.
  Rows source;
  source.columns = {"Replica_IO_State", "Seconds_Behind_Source"};
  source.rows = {{"Waiting", "0"}};
  EXPECT_EQ(*lagFromStatus(source), 0);

  // A row is present but neither lag column is, which must fail rather than read some other
  // column.
  Rows other;
  other.columns = {"Something"};
  other.rows = {{"1"}};
  EXPECT_FALSE(lagFromStatus(other));
}

// The manual clock moves only when told to, so the limit can be tested to the nanosecond without
// sleeping.
TEST(MysqlCache, ServesAStoreUpToItsTimeToLive) {
  stelvarin::testing::ManualClock clock;
  mysqlCache cache(clock);
  EXPECT_FALSE(cache.get());  // nothing stored yet
  cache.set({{"Queries", 5}});
  // At an age of exactly 30 s the stored map is still served; the limit is inclusive.
  clock.advance(30s);
  ASSERT_TRUE(cache.get());
  EXPECT_EQ(cache.get()->at("Queries"), 5);
  // One nanosecond past the limit, get returns nothing, although nothing has replaced the stored
  // map.
  clock.advance(1ns);
  EXPECT_FALSE(cache.get());
}

// The refused addresses lack a port, have one that is not a number, have one just outside 1 to
// 65535 on either side, or leave the IPv6 bracket open. buildDSN adds the default port to a bare
// host, but Open does not.
TEST(Pool, RefusesAnAddressItCannotDial) {
  for (const char* address : {"db.example.com", "db:port", "db:0", "db:65536", "[::1"}) {
    ConnSettings s{"tcp", address, "", {}, false};
    EXPECT_FALSE(Pool::Open(s, nullptr)) << address;
  }
  // The bracketed form with a port is accepted, so the "[::1" refusal above comes from the missing
  // end and not from the bracket itself.
  EXPECT_TRUE(Pool::Open(ConnSettings{"tcp", "[::1]:3306", "", {}, false}, nullptr));
  // A unix connection needs a socket path, so an empty address is refused here too.
  EXPECT_FALSE(Pool::Open(ConnSettings{"unix", "", "", {}, false}, nullptr));
}

}  // namespace
}  // namespace stelvarin::collectors::mysql
