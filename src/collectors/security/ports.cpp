#include "collectors/security/ports.h"

#include <algorithm>
#include <utility>

#include "base/decimal.h"
#include "base/digest.h"
#include "base/strings.h"
#include "platform/runner.h"

namespace stelvarin::collectors::security {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultTimeout = 15s;
// An unchanged snapshot is staged again after this long.
constexpr auto kRestageInterval = 1h;
constexpr size_t kMaxRowLine = size_t{64} << 10;

struct managementPort {
  int64_t port;
  const char* name;
};
constexpr managementPort kManagementPorts[] = {
    {22, "ssh"},        {3389, "rdp"},        {5432, "postgres"},      {3306, "mysql"},
    {27017, "mongodb"}, {6379, "redis"},      {9200, "elasticsearch"}, {5601, "kibana"},
    {2375, "docker"},   {2376, "docker-tls"},
};

const char* managementName(int64_t port) {
  for (const auto& m : kManagementPorts) {
    if (m.port == port) return m.name;
  }
  return nullptr;
}

std::optional<listeningSocket> parseRow(std::string_view line) {
  auto f = base::Fields(line);
  const size_t n = f.size();
  if (n < 7 || f[0] == "USER") return std::nullopt;
  const std::string& proto = f[n - 3];
  if (proto != "tcp4" && proto != "tcp6" && proto != "udp4" && proto != "udp6") return std::nullopt;
  const bool v6 = proto.back() == '6';
  const std::string& local = f[n - 2];
  size_t colon = local.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port =
      base::ParseDecimal<int64_t>(std::string_view(local).substr(colon + 1), {.maxDigits = 18});
  if (!port || *port < 1 || *port > 65535) return std::nullopt;

  listeningSocket s;
  s.proto = proto.substr(0, 3);
  s.port = *port;
  s.bindAddr = local.substr(0, colon);
  if (s.bindAddr == "*") s.bindAddr = v6 ? "::" : "0.0.0.0";
  // A whole number as Go's Atoi reads it: an optional sign, then digits.
  s.pid = base::ParseDecimal<int64_t>(f[n - 5], {.sign = true, .maxDigits = 18}).value_or(0);
  std::vector<std::string> command(f.begin() + 1, f.begin() + static_cast<std::ptrdiff_t>(n - 5));
  std::string joined = base::Join(command, " ");
  if (joined != "?") s.processName = std::move(joined);
  return s;
}

}  // namespace

base::Json socketJson(const listeningSocket& s) {
  base::Json j = base::Json::object();
  j["proto"] = s.proto;
  j["port"] = s.port;
  j["bind_addr"] = s.bindAddr;
  j["process_name"] = s.processName;
  j["pid"] = s.pid;
  return j;
}

std::string_view stripZone(std::string_view addr) { return addr.substr(0, addr.find('%')); }

bool isLoopbackBindAddr(std::string_view addr) {
  std::string_view a = stripZone(addr);
  return a == "::1" || a == "127.0.0.1" || a.starts_with("127.");
}

void socketClassifier::add(const listeningSocket& s) {
  socketCounts& c = counts_;
  c.total++;
  std::string_view addr = stripZone(s.bindAddr);
  if (addr.empty() || addr == "*" || addr == "::" || addr == "0.0.0.0") {
    c.publicBind++;
  } else if (isLoopbackBindAddr(addr)) {
    c.loopback++;
    return;
  }
  const char* name = managementName(s.port);
  if (name == nullptr ||
      std::find(listedPorts_.begin(), listedPorts_.end(), s.port) != listedPorts_.end()) {
    return;
  }
  listedPorts_.push_back(s.port);
  c.management++;
  c.managementList.push_back(std::string(name) + "/" + std::to_string(s.port));
}

socketCounts classifySockets(const std::vector<listeningSocket>& sockets) {
  socketClassifier c;
  for (const auto& s : sockets) c.add(s);
  return c.counts();
}

sockstatParser::sockstatParser(sockstatLimits limits)
    : limits_(limits), splitter_(kMaxRowLine, [this](std::string_view l) { line(l); }) {}

void sockstatParser::line(std::string_view l) {
  if (table_.cut) return;
  if (++lines_ > limits_.maxLines) {
    table_.cut = true;
    return;
  }
  auto s = parseRow(l);
  if (!s) return;
  classifier_.add(*s);
  if (table_.listed.size() < limits_.maxListed) table_.listed.push_back(std::move(*s));
}

void sockstatParser::Feed(std::string_view piece) {
  if (table_.cut || bytesCut_) return;
  if (piece.size() > limits_.maxBytes - bytes_) {
    // Only the lines that end within the bound are read.
    piece = piece.substr(0, limits_.maxBytes - bytes_);
    bytesCut_ = true;
  }
  bytes_ += piece.size();
  splitter_.Feed(piece);
}

void sockstatParser::Finish() {
  if (!table_.cut && !bytesCut_) splitter_.Finish();
  table_.cut = table_.cut || bytesCut_;
  table_.counts = classifier_.counts();
}

sockstatTable parseSockstat(std::string_view output, sockstatLimits limits) {
  sockstatParser p(limits);
  p.Feed(output);
  p.Finish();
  return std::move(p.table());
}

PortsCollector::PortsCollector(std::string hostname, base::Time now)
    : hostname_(hostname), builder_(std::move(hostname), now), timeout_(kDefaultTimeout) {}

std::shared_ptr<PortsCollector> NewPortsCollector(std::string hostname,
                                                  std::vector<PortsOption> opts) {
  std::shared_ptr<PortsCollector> c(new PortsCollector(std::move(hostname), base::Now()));
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

PortsOption WithPortsLogger(log::Logger logger) {
  return [logger = std::move(logger)](PortsCollector& c) { c.logger_ = logger; };
}

PortsOption WithSockstatTimeout(base::Duration timeout) {
  return [timeout](PortsCollector& c) { c.timeout_ = timeout; };
}

PortsOption WithPortsClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](PortsCollector& c) {
    if (clock) c.clock_ = clock;
  };
}

PortsOption WithSockstatLimits(sockstatLimits limits) {
  return [limits](PortsCollector& c) { c.limits_ = limits; };
}

base::Status PortsCollector::Close() {
  logger_.Debug("ports collector closed");
  return base::Ok();
}

base::Result<sockstatTable> PortsCollector::collectListeningSockets(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::CancelOnDestroy cancel_at_end(cancel);
  // The table is read as it arrives: only its counts and the sockets listed are kept.
  sockstatParser parser(limits_);
  platform::Command cmd;
  cmd.Name = "sockstat";
  // IPv4 and IPv6, listening sockets only, TCP and UDP.
  cmd.Args = {"-46l", "-P", "tcp,udp"};
  cmd.OnStdout = [&](std::string_view piece) { parser.Feed(piece); };
  auto out = platform::Run(run_ctx, cmd);
  if (out.Err) return base::Fail(base::Wrap(*out.Err, "sockstat"));
  parser.Finish();
  return std::move(parser.table());
}

void PortsCollector::setPending(std::string type, base::Json payload, base::Time now) {
  std::string digest = base::Sha256Hex(base::Dump(payload));
  std::lock_guard lock(mu_);
  if (digest == staged_ && now - stagedAt_ < kRestageInterval) return;
  staged_ = std::move(digest);
  stagedAt_ = now;
  pending_ = metrics::Snapshot{std::move(type), std::move(payload)};
}

base::Result<std::vector<metrics::Metric>> PortsCollector::Collect(const base::Context& ctx) {
  logger_.Debug("collecting listening sockets");
  const base::Time now = clock_->Now();
  builder_.WithTimestamp(now);
  std::vector<metrics::Metric> out;
  auto table = collectListeningSockets(ctx);
  if (!table) {
    logger_.Warn("failed to enumerate listening sockets", {log::ErrAttr(table.error())});
    return out;
  }
  const socketCounts& c = table->counts;
  if (c.total == 0) {
    logger_.Warn("listening-socket enumeration returned nothing; skipping cycle");
    return out;
  }
  if (table->cut) {
    logger_.Warn("sockstat output past its bound; only what came before is counted",
                 {{"max_lines", static_cast<int64_t>(limits_.maxLines)},
                  {"max_bytes", static_cast<int64_t>(limits_.maxBytes)}});
  }
  auto gauge = [&](const std::string& name, int64_t value, metrics::Labels labels) {
    labels["source"] = "sockstat";
    out.push_back(builder_.GaugeWithLabels(name, static_cast<double>(value), std::move(labels)));
  };
  gauge("security_open_ports_count", c.total, {});
  gauge("security_public_bind_count", c.publicBind, {});
  gauge("security_loopback_bind_count", c.loopback, {});
  metrics::Labels mgmt;
  if (!c.managementList.empty()) mgmt["ports"] = base::Join(c.managementList, ",");
  gauge("security_management_ports_public", c.management, std::move(mgmt));

  base::Json ports = base::Json::array();
  for (const auto& s : table->listed) ports.push_back(socketJson(s));
  base::Json payload = base::Json::object();
  payload["ports"] = std::move(ports);
  payload["open_ports_count"] = c.total;
  payload["public_bind_count"] = c.publicBind;
  payload["loopback_bind_count"] = c.loopback;
  payload["management_ports_public"] = c.management;
  setPending("listening_ports", std::move(payload), now);

  logger_.Debug("listening sockets collected", {{"count", c.total},
                                                {"public", c.publicBind},
                                                {"loopback", c.loopback},
                                                {"management_public", c.management}});
  return out;
}

std::vector<metrics::Snapshot> PortsCollector::Snapshots() {
  std::lock_guard lock(mu_);
  std::vector<metrics::Snapshot> out;
  if (pending_) {
    out.push_back(std::move(*pending_));
    pending_.reset();
  }
  return out;
}

}  // namespace stelvarin::collectors::security
