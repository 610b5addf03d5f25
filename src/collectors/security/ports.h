#pragma once

// The listening ports collector: every cycle FreeBSD's sockstat lists the listening TCP and UDP
// sockets; the collector counts them, how many are bound to every address and how many only to
// loopback, names the well-known management services reachable from the network, and stages one
// "listening_ports" snapshot with every socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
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

// The rows of sockstat's table, in its order. Rows are read from the right (the command may hold
// blanks); only tcp4, tcp6, udp4 and udp6 with a port from 1 to 65535 are kept; "*" becomes "::"
// or "0.0.0.0" by family. A line of 64 KiB or more ends the parse.
std::vector<listeningSocket> parseSockstat(std::string_view output);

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
socketCounts classifySockets(const std::vector<listeningSocket>& sockets);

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
  PortsCollector(std::string hostname, base::Time now);

  base::Result<std::vector<listeningSocket>> collectListeningSockets(const base::Context& ctx);
  void setPending(std::string type, base::Json payload);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::mutex mu_;  // guards pending_
  std::optional<metrics::Snapshot> pending_;
  base::Duration timeout_;
};

// Builds the collector with the default logger and a 15 s limit for sockstat, then applies opts
// in order.
std::shared_ptr<PortsCollector> NewPortsCollector(std::string hostname,
                                                  std::vector<PortsOption> opts = {});
PortsOption WithPortsLogger(log::Logger logger);
// The limit of one sockstat run.
PortsOption WithSockstatTimeout(base::Duration timeout);

}  // namespace stelvarin::collectors::security
