#pragma once

// The listening ports collector: every cycle FreeBSD's sockstat lists the listening TCP and UDP
// sockets; the collector counts them, how many are bound to every address and how many only to
// loopback, names the well-known management services reachable from the network, and stages a
// "listening_ports" snapshot listing the sockets when it differs from the last one, and hourly.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "collectors/security/auth_scan.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

// One listening socket.
struct listeningSocket {
  std::string proto;  // "tcp" or "udp"
  int64_t port = 0;   // 1 to 65535
  std::string bindAddr;
  std::string processName;  // empty when sockstat shows "?"
  int64_t pid = 0;          // 0 when sockstat shows no number
  bool operator==(const listeningSocket&) const = default;
};

// The record as the snapshot carries it: "proto", "port", "bind_addr", "process_name", "pid".
base::Json socketJson(const listeningSocket& s);

// The most sockets the snapshot lists; the counts and gauges cover every row.
inline constexpr size_t kMaxListedSockets = 2000;

// How much of sockstat's output is read: past either bound the rest is passed over.
struct sockstatLimits {
  size_t maxLines = 1000000;
  size_t maxBytes = size_t{64} << 20;
  size_t maxListed = kMaxListedSockets;
};

// The address without its IPv6 zone (the text from "%" on).
std::string_view stripZone(std::string_view addr);
bool isLoopbackBindAddr(std::string_view addr);

struct socketCounts {
  int64_t total = 0;
  int64_t publicBind = 0;
  int64_t loopback = 0;
  int64_t management = 0;
  // "ssh/22" and the like, each port once, in order of first appearance.
  std::vector<std::string> managementList;
};

// Counts sockets one at a time: every row is counted as public, loopback or neither, and each
// management port on a non-loopback address is listed once.
class socketClassifier {
 public:
  void add(const listeningSocket& s);
  const socketCounts& counts() const { return counts_; }

 private:
  socketCounts counts_;
  std::vector<int64_t> listedPorts_;  // at most the ten management ports
};

socketCounts classifySockets(const std::vector<listeningSocket>& sockets);

// sockstat's table as read: every row counted, the first maxListed kept, in the table's order.
struct sockstatTable {
  std::vector<listeningSocket> listed;
  socketCounts counts;
  // The output went past a bound of its limits, and its rest was not read.
  bool cut = false;
};

// Reads sockstat's output piece by piece as it arrives. Rows are read from the right (the
// command may hold blanks); only tcp4, tcp6, udp4 and udp6 with a port from 1 to 65535 count;
// "*" becomes "::" or "0.0.0.0" by family. A line of 64 KiB or more ends the table.
class sockstatParser {
 public:
  explicit sockstatParser(sockstatLimits limits = {});
  // The splitter calls back into the parser.
  sockstatParser(const sockstatParser&) = delete;
  sockstatParser& operator=(const sockstatParser&) = delete;
  void Feed(std::string_view piece);
  // Reads the last line when the output did not end with a line feed.
  void Finish();
  sockstatTable& table() { return table_; }

 private:
  void line(std::string_view l);

  sockstatLimits limits_;
  size_t lines_ = 0;
  size_t bytes_ = 0;
  bool bytesCut_ = false;
  sockstatTable table_;
  socketClassifier classifier_;
  LineSplitter splitter_;  // calls line(), so it comes last
};

// The whole output at once.
sockstatTable parseSockstat(std::string_view output, sockstatLimits limits = {});

class PortsCollector;
using PortsOption = std::function<void(PortsCollector&)>;

class PortsCollector final : public metrics::Collector, public metrics::SnapshotProvider {
 public:
  base::Status Close() override;
  // Never fails: a cycle without a usable table yields nothing.
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return true; }
  std::string Name() const override { return "security_ports"; }
  std::vector<metrics::Snapshot> Snapshots() override;

 private:
  friend std::shared_ptr<PortsCollector> NewPortsCollector(std::string hostname,
                                                           std::vector<PortsOption> opts);
  friend PortsOption WithPortsLogger(log::Logger logger);
  friend PortsOption WithSockstatTimeout(base::Duration timeout);
  friend PortsOption WithPortsClock(std::shared_ptr<const base::Clock> clock);
  friend PortsOption WithSockstatLimits(sockstatLimits limits);
  PortsCollector(std::string hostname, base::Time now);

  base::Result<sockstatTable> collectListeningSockets(const base::Context& ctx);
  // Stages the snapshot unless it equals the last one staged less than an hour ago.
  void setPending(std::string type, base::Json payload, base::Time now);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::mutex mu_;  // guards pending_, staged_ and stagedAt_
  std::optional<metrics::Snapshot> pending_;
  std::string staged_;  // the digest of the last snapshot staged
  base::Time stagedAt_{};
  base::Duration timeout_;
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
  sockstatLimits limits_;
};

// Builds the collector with the default logger and a 15 s limit for sockstat, then applies opts
// in order.
std::shared_ptr<PortsCollector> NewPortsCollector(std::string hostname,
                                                  std::vector<PortsOption> opts = {});
PortsOption WithPortsLogger(log::Logger logger);
// The limit of one sockstat run.
PortsOption WithSockstatTimeout(base::Duration timeout);
PortsOption WithPortsClock(std::shared_ptr<const base::Clock> clock);
// Reads sockstat's output within other bounds (tests lower them).
PortsOption WithSockstatLimits(sockstatLimits limits);

}  // namespace stelvarin::collectors::security
