#pragma once

// The sshd_config audit: at most once an hour the SSH server's configuration file is read with
// every file it includes, the first value of nine security-relevant keywords is taken, and five
// yes/no gauges, one information gauge and one "ssh_config" snapshot report them. Between audits
// the last gauges are repeated with a fresh timestamp.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

// At most this many include paths are followed in one audit.
inline constexpr size_t kMaxSSHDIncludes = 64;

// What the audit found; every field starts from sshd's own default.
struct sshdPosture {
  bool permitRoot = true;
  bool passwordAuth = true;
  bool protocolV1 = false;
  bool x11Forwarding = false;
  bool emptyPasswords = false;
  std::string port = "22";
  std::string kexAlgorithms;
  std::string ciphers;
  std::string macs;
  std::string sourceFile;
};

// The keyword and value of a configuration line, split at the first blank, tab or "=" (with
// the blanks, tabs and "=" after it dropped); none when there is no such separator or the line
// begins with it.
std::optional<std::pair<std::string_view, std::string_view>> splitDirective(std::string_view line);

// One line of a configuration file that the audit acts on: the keyword in lower case (one of the
// nine of the posture, "include" or "match") and its value.
struct sshdDirective {
  std::string keyword;
  std::string value;
  bool operator==(const sshdDirective&) const = default;
};

// The directives of one configuration text, in order: comments and blank lines are skipped, a
// line is cut at its first " #", and lines of other keywords are left out.
std::vector<sshdDirective> parseSSHDLines(std::string_view text);

// How the audit reads included files: expand gives the paths an Include value names, in the
// order they are read, and load the directives of one of them (none when it cannot be read).
struct sshdIncludeReader {
  std::function<std::vector<std::string>(std::string_view value)> expand;
  std::function<std::optional<std::vector<sshdDirective>>(const std::string& path)> load;
};

// Applies the directives of the main file as sshd reads them. An Include is read where it
// stands, each of its files whole before the line after it; the first value of each keyword
// wins. A Match line starts directives for some connections only, so nothing is taken from it
// to the end of its file (an Include among them included); the file that included that file
// goes on as before. "Match all" matches every connection, so what follows it counts again, and
// for the keywords a Match block may set, the first value in such blocks replaces the global
// one, as a matching block does in sshd. At most kMaxSSHDIncludes include paths are read in one
// audit; past that, each is skipped.
sshdPosture applySSHDConfig(const std::vector<sshdDirective>& main,
                            const sshdIncludeReader& includes, const log::Logger& logger);

// The paths an Include value names: each word, without surrounding double quotes and joined to
// dir when relative, expanded as a file-name pattern (matches in byte order; a wildcard does not
// match a leading dot); a word that matches nothing but names an existing path is taken as it is.
std::vector<std::string> expandIncludes(const std::string& dir, std::string_view value);

bool isYes(std::string_view value);
bool isPermitRootInsecure(std::string_view value);
// The comma-separated names of an algorithm list, trimmed, empty ones dropped.
std::vector<std::string> splitAlgoList(std::string_view value);

// The configuration file below root: root/usr/local/etc/ssh/sshd_config when it and
// root/usr/local/sbin/sshd are both regular files, else root/etc/ssh/sshd_config.
std::string freebsdSSHDConfigPath(const std::string& root);

// Audits path and the files it includes (applySSHDConfig, with includes relative to the main
// file's directory). Only a main file that cannot be opened (or is not a regular file) is an
// error.
base::Result<sshdPosture> parseSSHDConfig(const std::string& path, const log::Logger& logger);

// The "ssh_config" snapshot of a result.
metrics::Snapshot buildSSHConfigSnapshot(const sshdPosture& p);

class SSHConfigCollector;
using SSHConfigOption = std::function<void(SSHConfigCollector&)>;

class SSHConfigCollector final : public metrics::Collector, public metrics::SnapshotProvider {
 public:
  base::Status Close() override;
  // The only error is the context's, when it has ended before a full audit.
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return true; }
  std::string Name() const override { return "security_sshconfig"; }
  // The snapshot of the last full audit, handed out once.
  std::vector<metrics::Snapshot> Snapshots() override;

 private:
  friend std::shared_ptr<SSHConfigCollector> NewSSHConfigCollector(
      std::string hostname, std::vector<SSHConfigOption> opts);
  friend SSHConfigOption WithSSHConfigLogger(log::Logger logger);
  friend SSHConfigOption WithSSHConfigRoot(std::string root);
  friend SSHConfigOption WithSSHConfigClock(std::function<base::Time()> clock);
  SSHConfigCollector(std::string hostname, base::Time now);

  std::vector<metrics::Metric> emitMetrics(base::Time now, const sshdPosture& p);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::mutex mu_;  // guards lastCollected_, lastMetrics_ and pending_
  std::optional<base::Time> lastCollected_;
  std::vector<metrics::Metric> lastMetrics_;
  std::optional<metrics::Snapshot> pending_;
  std::atomic<bool> missingLogOnce_{false};
  std::string root_ = "/";
  std::function<base::Time()> clock_;
};

// Builds the collector with the default logger, reading below "/", then applies opts in order.
std::shared_ptr<SSHConfigCollector> NewSSHConfigCollector(std::string hostname,
                                                          std::vector<SSHConfigOption> opts = {});
SSHConfigOption WithSSHConfigLogger(log::Logger logger);
// Looks for the configuration below root instead of "/".
SSHConfigOption WithSSHConfigRoot(std::string root);
SSHConfigOption WithSSHConfigClock(std::function<base::Time()> clock);

}  // namespace stelvarin::collectors::security
