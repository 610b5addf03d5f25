#pragma once

// The listening ports collector: every cycle it lists the host's listening TCP and UDP sockets
// (FreeBSD's sockstat, or Linux's socket tables), counts them, how many are bound to every
// address and how many only to loopback, names the well-known management services reachable
// from the network, and stages a "listening_ports" snapshot listing the sockets when it differs
// from the last one, and hourly.

#include <cstdint>
#include <functional>
#include <map>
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
#include "collectors/security/ports_kernel.h"
#include "collectors/security/ports_table.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

// Reads sockstat's output piece by piece as it arrives. Rows are read from the right (the
// command may hold blanks); only tcp4, tcp6, udp4 and udp6 with a port from 1 to 65535 count;
// "*" becomes "::" or "0.0.0.0" by family. A line of 64 KiB or more ends the table.
class sockstatParser {
 public:
  explicit sockstatParser(socketLimits limits = {});
  // The splitter calls back into the parser.
  sockstatParser(const sockstatParser&) = delete;
  sockstatParser& operator=(const sockstatParser&) = delete;
  void Feed(std::string_view piece);
  // Reads the last line when the output did not end with a line feed.
  void Finish();
  socketTable& table() { return table_; }

 private:
  void line(std::string_view l);

  socketLimits limits_;
  size_t lines_ = 0;
  size_t bytes_ = 0;
  bool bytesCut_ = false;
  socketTable table_;
  socketClassifier classifier_;
  LineSplitter splitter_;  // calls line(), so it comes last
};

// The whole output at once.
socketTable parseSockstat(std::string_view output, socketLimits limits = {});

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
                                                           const std::vector<PortsOption>& opts);
  friend PortsOption WithPortsLogger(log::Logger logger);
  friend PortsOption WithSockstatTimeout(base::Duration timeout);
  friend PortsOption WithPortsClock(std::shared_ptr<const base::Clock> clock);
  friend PortsOption WithSocketLimits(socketLimits limits);
  friend PortsOption WithSockstat();
  friend PortsOption WithKernelTables(kernelTables tables);
  PortsCollector(std::string hostname, base::Time now);

  base::Result<socketTable> collectListeningSockets(const base::Context& ctx);
  base::Result<socketTable> runSockstat(const base::Context& ctx);
  // Logs message under key unless it is the text last logged there; clearWarning(key) makes
  // the next one log again.
  void warnOnce(const std::string& key, const std::string& message, const log::Attrs& attrs);
  void clearWarning(const std::string& key);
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
  socketLimits limits_;
  // The kernel's tables (Linux), or none for sockstat.
  std::unique_ptr<kernelSocketReader> kernel_;
  // What was last warned, by condition; only Collect touches it.
  std::map<std::string, std::string> warned_;
};

// Builds the collector with the default logger, reading Linux's socket tables on Linux and
// sockstat (within 15 s) elsewhere, then applies opts in order.
std::shared_ptr<PortsCollector> NewPortsCollector(std::string hostname,
                                                  const std::vector<PortsOption>& opts = {});
PortsOption WithPortsLogger(log::Logger logger);
// The limit of one reading: a sockstat run, or the kernel's tables with the walk for holders.
PortsOption WithSockstatTimeout(base::Duration timeout);
PortsOption WithPortsClock(std::shared_ptr<const base::Clock> clock);
// Reads the tables within other bounds (tests lower them).
PortsOption WithSocketLimits(socketLimits limits);
// Reads the sockets with sockstat.
PortsOption WithSockstat();
// Reads the sockets from the kernel's tables as tables says.
PortsOption WithKernelTables(kernelTables tables);

}  // namespace stelvarin::collectors::security
