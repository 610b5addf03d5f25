/*
 * Turns a listing of listening sockets into four gauges and a snapshot. Collect asks for a table
 * under one timeout, from the kernel reader if there is one and from a sockstat run otherwise; the
 * sockstat parser cuts the output into lines, counts each accepted row and keeps the first ones up
 * to a limit. A failed or empty reading ends the cycle early and leaves a pending snapshot alone.
 * Collect stages the snapshot under mu_ and Snapshots takes it out under the same lock, while the
 * warning state belongs to Collect and has no lock.
 */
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

std::optional<listeningSocket> parseRow(std::string_view line) {
  auto f = base::Fields(line);
  const size_t n = f.size();
  if (n < 7 || f[0] == "USER") return std::nullopt;
  const std::string& proto = f[n - 3];
  if (proto != "tcp4" && proto != "tcp6" && proto != "udp4" && proto != "udp6") return std::nullopt;
  const bool v6 = proto.back() == '6';
  const std::string& local = f[n - 2];
  // The last colon splits off the port, as an IPv6 address has colons of its own: "::1:123" is
  // address "::1", port 123.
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

sockstatParser::sockstatParser(socketLimits limits)
    : limits_(limits), splitter_(kMaxRowLine, [this](std::string_view l) { line(l); }) {}

void sockstatParser::line(std::string_view l) {
  if (table_.cut) return;
  // Every line counts toward the bound, the header and skipped rows included, so maxLines 5 over a
  // header and ten rows yields four sockets.
  if (++lines_ > limits_.maxLines) {
    table_.cut = true;
    return;
  }
  auto s = parseRow(l);
  if (!s) return;
  // The classifier goes first: it must see rows past maxListed too, and the push below moves the
  // record away.
  classifier_.add(*s);
  if (table_.listed.size() < limits_.maxListed) table_.listed.push_back(std::move(*s));
}

void sockstatParser::Feed(std::string_view piece) {
  if (table_.cut || bytesCut_) return;
  // bytes_ never exceeds maxBytes, so the subtraction cannot wrap around. Output that ends exactly
  // at the bound is not a cut.
  if (piece.size() > limits_.maxBytes - bytes_) {
    // Only the lines that end within the bound are read.
    piece = piece.substr(0, limits_.maxBytes - bytes_);
    bytesCut_ = true;
  }
  bytes_ += piece.size();
  splitter_.Feed(piece);
}

void sockstatParser::Finish() {
  // After a cut the splitter may still hold part of a line, so it is not flushed. The counts reach
  // the table only here, hence table() is complete only after Finish.
  if (!table_.cut && !bytesCut_) splitter_.Finish();
  table_.cut = table_.cut || bytesCut_;
  table_.counts = classifier_.counts();
}

socketTable parseSockstat(std::string_view output, socketLimits limits) {
  sockstatParser p(limits);
  p.Feed(output);
  p.Finish();
  return std::move(p.table());
}

// hostname_ is declared before builder_ and so initialised first; the copy is taken before the
// string is moved.
PortsCollector::PortsCollector(std::string hostname, base::Time now)
    : hostname_(hostname), builder_(std::move(hostname), now), timeout_(kDefaultTimeout) {
#if defined(__linux__)
  kernel_ = std::make_unique<kernelSocketReader>(kernelTables{});
#endif
}

std::shared_ptr<PortsCollector> NewPortsCollector(std::string hostname,
                                                  const std::vector<PortsOption>& opts) {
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
    // A null clock is ignored, since Collect uses clock_ without a check.
    if (clock) c.clock_ = clock;
  };
}

PortsOption WithSocketLimits(socketLimits limits) {
  return [limits](PortsCollector& c) { c.limits_ = limits; };
}

PortsOption WithSockstat() {
  // Without a kernel reader collection falls to sockstat. Options run in order, so the later of
  // this and WithKernelTables decides.
  return [](PortsCollector& c) { c.kernel_.reset(); };
}

PortsOption WithKernelTables(kernelTables tables) {
  return [tables = std::move(tables)](PortsCollector& c) {
    c.kernel_ = std::make_unique<kernelSocketReader>(tables);
  };
}

base::Status PortsCollector::Close() {
  logger_.Debug("ports collector closed");
  return base::Ok();
}

base::Result<socketTable> PortsCollector::collectListeningSockets(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  // Cancels the derived context on every return path, so that the timeout does not outlive the
  // reading.
  base::CancelOnDestroy cancel_at_end(cancel);
  if (kernel_) return kernel_->read(run_ctx, limits_);
  return runSockstat(run_ctx);
}

base::Result<socketTable> PortsCollector::runSockstat(const base::Context& run_ctx) {
  // The table is read as it arrives: only its counts and the sockets listed are kept.
  sockstatParser parser(limits_);
  platform::Command cmd;
  cmd.Name = "sockstat";
  // IPv4 and IPv6, listening sockets only, TCP and UDP.
  cmd.Args = {"-46l", "-P", "tcp,udp"};
  cmd.OnStdout = [&](std::string_view piece) { parser.Feed(piece); };
  auto out = platform::Run(run_ctx, cmd);
  // A failed run drops the rows already parsed, so a partial table is not taken for the host's
  // full list.
  if (out.Err) return base::Fail(base::Wrap(*out.Err, "sockstat"));
  parser.Finish();
  return std::move(parser.table());
}

void PortsCollector::setPending(std::string type, base::Json payload, base::Time now) {
  // The digest is made before the lock is taken, so Snapshots does not wait for the hashing. Pids
  // are in the payload, so a listed service that comes back under another pid counts as a change.
  std::string digest = base::Sha256Hex(base::Dump(payload));
  std::lock_guard lock(mu_);
  // staged_ outlives the handover of pending_, so a snapshot already taken is not repeated; at
  // exactly one hour the age is no longer below the interval and it is staged again.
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
  // A condition that lasts is warned about when it starts or changes, not every cycle.
  auto table = collectListeningSockets(ctx);
  if (!table) {
    warnOnce("enumerate", "failed to enumerate listening sockets", {log::ErrAttr(table.error())});
    return out;
  }
  clearWarning("enumerate");
  const socketCounts& c = table->counts;
  if (c.total == 0) {
    warnOnce("empty", "listening-socket enumeration returned nothing; skipping cycle", {});
    return out;
  }
  clearWarning("empty");
  if (table->cut) {
    warnOnce("cut",
             kernel_ ? "socket tables past their bound; only what came before is counted"
                     : "sockstat output past its bound; only what came before is counted",
             {{"max_lines", static_cast<int64_t>(limits_.maxLines)},
              {"max_bytes", static_cast<int64_t>(limits_.maxBytes)}});
  } else {
    clearWarning("cut");
  }
  if (kernel_ && kernel_->holdersCut()) {
    const platform::HolderLimits& h = kernel_->holderLimits();
    warnOnce("holders",
             "processes past their bound while looking for socket holders; some sockets are "
             "listed without their process",
             {{"max_processes", static_cast<int64_t>(h.maxProcesses)},
              {"max_descriptors", static_cast<int64_t>(h.maxDescriptors)}});
  } else {
    clearWarning("holders");
  }
  auto gauge = [&](const std::string& name, int64_t value, metrics::Labels labels) {
    labels["source"] = table->source;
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

void PortsCollector::warnOnce(const std::string& key, const std::string& message,
                              const log::Attrs& attrs) {
  // The attributes are part of the compared text, so a new error under the same key is logged
  // again.
  std::string text = message;
  for (const auto& [k, v] : attrs) text += "\x1f" + k + "=" + base::Dump(v);
  auto [it, fresh] = warned_.try_emplace(key, text);
  if (!fresh && it->second == text) return;
  it->second = std::move(text);
  logger_.Warn(message, attrs);
}

void PortsCollector::clearWarning(const std::string& key) { warned_.erase(key); }

std::vector<metrics::Snapshot> PortsCollector::Snapshots() {
  std::lock_guard lock(mu_);
  std::vector<metrics::Snapshot> out;
  if (pending_) {
    out.push_back(std::move(*pending_));
    // Moving the value out leaves the optional engaged, so without the reset the next call would
    // hand out a moved-from snapshot.
    pending_.reset();
  }
  return out;
}

}  // namespace stelvarin::collectors::security
