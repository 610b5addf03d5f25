// The collector's pure parts: connection settings from the configuration and reading the
// server's answers.
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "collectors/mysql/mysql.h"
#include "procscan/procscan.h"

namespace stelvarin::collectors::mysql {

namespace {

// Already carries its port, so buildDSN can use it whole when no host is configured.
constexpr const char* kDefaultAddress = "localhost:3306";
constexpr const char* kDefaultPort = "3306";

// host joined with a port, in brackets when it is an IPv6 literal.
std::string joinHostPort(std::string host, const std::string& port) {
  // Brackets are removed first so that "::1" and "[::1]" both end as "[::1]:3306" instead of the
  // second gaining a double pair. The size check keeps front and back off an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

ConnSettings buildDSN(const config::DatabaseConfig& cfg) {
  ConnSettings s;
  // A socket path takes precedence over any host. "auto" names no path, so it falls through to TCP
  // just as an empty setting does.
  if (!cfg.MySQLSocket.empty() && cfg.MySQLSocket != "auto") {
    s.network = "unix";
    s.address = cfg.MySQLSocket;
  } else {
    s.network = "tcp";
    std::string address = cfg.MySQLHost.empty() ? kDefaultAddress : cfg.MySQLHost;
    std::string host, port;
    if (!procscan::SplitHostPort(address, host, port))
      address = joinHostPort(address, kDefaultPort);
    s.address = address;
    s.tlsPreferred = !procscan::IsLoopbackHost(address);
  }
  // The login is taken as a pair or not at all: a user without a password leaves both empty, and
  // so does a password without a user.
  if (!cfg.MySQLUser.empty() && !cfg.MySQLPassword.empty()) {
    s.user = cfg.MySQLUser;
    s.password = cfg.MySQLPassword;
  }
  return s;
}

// Takes dsn by value and overwrites just what the endpoint decides, so the login carries over in
// every case and the caller's settings stay unchanged.
ConnSettings settingsFor(ConnSettings dsn, const dbcommon::Endpoint& ep) {
  switch (ep.kind) {
    case dbcommon::Endpoint::Kind::kSocket:
      dsn.network = "unix";
      dsn.address = ep.path;
      dsn.tlsPreferred = false;
      break;
    case dbcommon::Endpoint::Kind::kLocal:
      dsn.network = "tcp";
      dsn.address = ep.address.String();
      dsn.tlsPreferred = false;
      break;
    case dbcommon::Endpoint::Kind::kRemote:
      break;
  }
  return dsn;
}

// Tries the switch words against the whole text first, then a number at its start. No value means
// no reading, which callers must keep apart from 0.
std::optional<double> parseFloat(std::string_view text) {
  std::string upper;
  upper.reserve(text.size());
  for (char c : text) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "NO" || upper == "OFF" || upper == "FALSE") return 0.0;
  if (upper == "ON" || upper == "YES" || upper == "TRUE") return 1.0;

  // One number after leading blanks; what follows it is ignored.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  // from_chars accepts a leading minus but not a plus, so "+4" would otherwise be rejected.
  if (i < text.size() && text[i] == '+') ++i;
  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data() + i, text.data() + text.size(), v, std::chars_format::general);
  // Text without a number leaves end where it started, and a number too large for a double sets
  // ec; both give no reading.
  if (ec != std::errc() || end == text.data() + i) return std::nullopt;
  // A status figure is a finite number; "inf" or "nan" in a value is no reading.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::map<std::string, double> statusMap(const Rows& rows) {
  std::map<std::string, double> out;
  for (const auto& row : rows.rows) {
    // Name and value are taken by position, first and second, without looking at the column names.
    if (row.size() < 2 || !row[0] || !row[1]) continue;
    // A value that is no number leaves its name out of the map instead of storing 0. If a name
    // repeats, its last readable value wins.
    if (auto v = parseFloat(*row[1])) out[*row[0]] = *v;
  }
  return out;
}

base::Result<double> lagFromStatus(const Rows& rows) {
  if (rows.rows.empty()) return base::Fail("no replication status (not a replica)");
  int col = rows.column("Seconds_Behind_Master");
  if (col < 0) col = rows.column("Seconds_Behind_Source");
  if (col < 0) return base::Fail("replication status has no Seconds_Behind_Master column");
  const auto& row = rows.rows.front();
  if (static_cast<size_t>(col) >= row.size()) return base::Fail("short replication status row");
  const auto& value = row[static_cast<size_t>(col)];
  // Null means replication is stopped. It is reported as -1, which callers must not treat as a
  // real number of seconds.
  if (!value) return -1.0;
  double v = 0;
  const std::string& t = *value;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Stricter than parseFloat: the number must fill the whole text, so "4x" or " 4" is an error
  // here and not a lag of 4.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) {
    return base::Fail("unreadable replication lag " + base::Quote(t));
  }
  return v;
}

}  // namespace stelvarin::collectors::mysql
