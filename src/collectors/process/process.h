#pragma once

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
#include "base/secret.h"
#include "base/time.h"
#include "config/config.h"
#include "http/client.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "platform/host.h"

namespace stelvarin::collectors::process {

using config::ProcessConfig;

// One entry of the service's list of processes to watch.
struct ProcessToMonitor {
  std::string AppName;
  std::string DisplayName;
  std::string ProcessName;  // searched for in command lines; names the readings
  bool Enabled = false;
  bool operator==(const ProcessToMonitor&) const = default;
};

// What one look at the host found for one entry.
struct ProcessStats {
  int32_t PID = 0;
  base::Duration CPUTime{0};  // user + system
  double MemoryMB = 0;        // resident set size / 1048576
  bool CPUKnown = false;
  bool MemoryKnown = false;
};

// The last CPU reading kept per process name.
struct cpuSample {
  int32_t pid = 0;
  base::Duration cpuTime{0};
  base::SteadyTime at{};
};

// Decodes the service's reply to the list request: {"success": true, "data": {"processes":
// [...]}}. A decoding error, "success" false, or "processes" absent or null is an error; an
// empty list is accepted.
base::Result<std::vector<ProcessToMonitor>> parseProcessList(std::string_view body);

// The readings' name suffix: lower case, every space turned to "_".
std::string metricSuffix(std::string_view name);

class Collector;
// An option changes the collector under construction.
using Option = std::function<void(Collector&)>;

// Watches the processes the tenant defined in the service: fetches the list (every
// ConfigFetchInterval, a minute after a failure), finds each process on the host by its command
// line and reports whether it runs, its id, its resident memory and its CPU use since the
// previous collection. One pass over the process table per collection serves every entry: each
// command line is read once and matched against every name still looking. An entry whose match
// the pass left unsettled when it ran out of time gets no reading in that collection: neither
// "not running" nor a match that may not be the lowest.
class Collector final : public metrics::Collector, public metrics::HealthChecker {
 public:
  base::Status Close() override { return base::Ok(); }
  // Never fails: problems are logged and show as missing readings.
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return config_.EnableProcessMonitoring; }
  std::string Name() const override { return "process"; }
  // The last recorded fetch failure, if any.
  base::Status HealthCheck(const base::Context& ctx) override;

  std::vector<ProcessToMonitor> processList(const base::Context& ctx);
  base::Status fetchProcessConfig(const base::Context& ctx);
  // For each name, in order: the matching process with the lowest id, none when no process
  // matches, or the pass's deadline error when it ended before that was settled. One pass over
  // the process table serves all names; statistics are read once per process found.
  std::vector<base::Result<std::optional<ProcessStats>>> getProcessStats(
      const std::vector<std::string>& names);
  // The CPU time and memory of one process found.
  ProcessStats readStats(const base::Context& ctx, int32_t pid);
  std::vector<metrics::Metric> processMetrics(const ProcessToMonitor& entry,
                                              const std::optional<ProcessStats>& stats,
                                              base::Time stamp, base::SteadyTime at);
  std::optional<double> observe(const std::string& name, const ProcessStats& stats,
                                base::SteadyTime at);
  std::optional<double> cpuPercent(const std::string& name, const ProcessStats& stats,
                                   base::SteadyTime at);
  void forget(const std::string& name);
  // Drops the samples of names this collection did not look for and those of another pid than
  // the one it found. seen maps each name looked for to the pid found, or to none when its scan
  // was cut short and the sample stands as it was.
  void pruneSamples(const std::map<std::string, std::optional<int32_t>, std::less<>>& seen);
  // The pid of every kept sample, by name.
  std::map<std::string, int32_t> sampledPids();

  const std::string& serverURL() const { return serverURL_; }
  const std::string& userAgent() const { return userAgent_; }

 private:
  friend std::shared_ptr<Collector> NewCollector(ProcessConfig cfg, std::string hostname,
                                                 base::Secret api_key, std::string server_url,
                                                 const std::vector<Option>& opts);
  friend Option WithLogger(log::Logger logger);
  friend Option WithUserAgent(std::string user_agent);
  friend Option WithHost(std::shared_ptr<platform::Host> host);
  friend Option WithClock(std::shared_ptr<const base::Clock> clock);
  friend Option WithScanTimeout(base::Duration timeout);
  Collector(ProcessConfig cfg, std::string hostname, base::Secret api_key, std::string server_url);

  base::Status recordFetch(std::vector<ProcessToMonitor> list, std::optional<base::Error> err);

  ProcessConfig config_;
  std::string hostname_;
  log::Logger logger_;
  http::Client httpClient_;
  base::Secret apiKey_;
  std::string serverURL_;
  std::string userAgent_ = "Stelvarin-Agent";
  std::shared_ptr<platform::Host> host_;
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
  base::Duration scanTimeout_ = std::chrono::seconds(5);

  std::mutex mu_;  // guards every field below
  std::vector<ProcessToMonitor> processes_;
  base::SteadyTime fetchedAt_{};
  base::SteadyTime nextFetch_{};
  std::optional<base::Error> lastFetchErr_;
  std::map<std::string, cpuSample, std::less<>> prev_;
};

// Builds the collector: its own HTTP client on the shared transport with a 10 s time-out, the
// server address (the default one when empty) without trailing "/", the default logger tagged
// "component" = "process_collector" and this machine's host statistics; then applies opts.
std::shared_ptr<Collector> NewCollector(ProcessConfig cfg, std::string hostname,
                                        base::Secret api_key, std::string server_url,
                                        const std::vector<Option>& opts = {});
// Stores the given logger.
Option WithLogger(log::Logger logger);
// Sets the User-Agent of the list request when the text is not empty.
Option WithUserAgent(std::string user_agent);
// Reads processes from host instead of this machine.
Option WithHost(std::shared_ptr<platform::Host> host);
// Replaces the clock of the fetch schedule, the CPU samples and the readings' stamps.
Option WithClock(std::shared_ptr<const base::Clock> clock);
// Gives the pass over the process table this long instead of 5 s.
Option WithScanTimeout(base::Duration timeout);

}  // namespace stelvarin::collectors::process
