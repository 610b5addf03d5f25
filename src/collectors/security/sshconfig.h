#pragma once

// The sshd_config audit: at most once an hour the SSH server's configuration file is read with
// every file it includes, the first value of nine security-relevant keywords is taken, and five
// yes/no gauges, one information gauge and one "ssh_config" snapshot report them. Between audits
// the last gauges are repeated with a fresh timestamp.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

// What one audit reads at most. sshd itself refuses includes nested deeper than 16 levels; the
// other two bounds keep an include loop or a huge drop-in directory from costing more than a
// few megabytes.
struct sshdAuditLimits {
  // Includes inside includes; the main file is level 0.
  size_t maxDepth = 16;
  // Include paths followed (opened or tried), in all.
  size_t maxFiles = 64;
  // Bytes read from all files together, the main file included.
  size_t maxBytes = size_t{4} << 20;
  // The account that should own every file of the configuration and its directory.
  uid_t owner = 0;
};

// A file of the configuration, or a directory on the way to one or listed by an Include, that
// an account other than the owner (or root) may change: it belongs to another account, or its
// group or others may write it. Whoever can write it sets sshd's configuration at the server's
// next start.
struct sshdWritable {
  std::string path;
  int64_t owner = 0;  // the uid
  uint32_t mode = 0;  // the permission bits
  bool operator==(const sshdWritable&) const = default;
};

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
  // In the order met, each path once.
  std::vector<sshdWritable> writable;
};

// The keyword and value of a configuration line, split at the first blank, tab or "=" (with
// the blanks, tabs and "=" after it dropped); none when there is no such separator or the line
// begins with it.
std::optional<std::pair<std::string_view, std::string_view>> splitDirective(std::string_view line);

// The arguments of a value as sshd splits them: at blanks and tabs, where double or single
// quotes group a text with blanks and are removed, a backslash takes a following quote,
// backslash (or, outside quotes, blank) as it is, and a "#" that begins an argument ends the
// line. None when a quote is not closed (sshd refuses such a line).
std::optional<std::vector<std::string>> sshdArguments(std::string_view value);

// The paths of one Include argument.
struct includePaths {
  std::vector<std::string> paths;
  // Matches were left out past the limit.
  bool more = false;
};

// The text of one configuration file as read.
struct sshdText {
  std::string text;
  // The file went on past the byte budget: only its whole lines within the budget are here.
  bool cut = false;
};

// How the audit reads included files: expand gives the paths of one Include argument in the
// order sshd reads them, at most limit of them, and load the text of one of them, at most
// budget bytes (none when it cannot be read).
struct sshdIncludeReader {
  std::function<includePaths(std::string_view pattern, size_t limit)> expand;
  std::function<std::optional<sshdText>(const std::string& path, size_t budget)> load;
};

// Applies the main file's text as sshd reads it, line by line, keeping one value per keyword.
// An Include is read where it stands, each of its files whole before the line after it; the
// first value of each keyword wins and later lines of it are passed over. A Match line starts
// directives for some connections only, so nothing is taken from it to the end of its file (an
// Include among them included); the file that included that file goes on as before. "Match
// all" matches every connection, so what follows it counts again, and for the keywords a Match
// block may set, the first value in such blocks replaces the global one, as a matching block
// does in sshd. The limits bound the nesting, the include paths and the bytes; what lies past
// them is skipped with one debug line per bound.
sshdPosture applySSHDConfig(sshdText main, const sshdIncludeReader& includes,
                            const sshdAuditLimits& limits, const log::Logger& logger);

// The paths an Include argument names: the word, joined to dir when relative, expanded as a
// file-name pattern as glob(3) does (a wildcard does not match a leading dot; matches in byte
// order), of which the first limit are kept: directories are read entry by entry and only the
// kept names are held. A word that matches nothing but names an existing path is taken as it is.
includePaths expandInclude(const std::string& dir, std::string_view word, size_t limit);

bool isYes(std::string_view value);
bool isPermitRootInsecure(std::string_view value);
// The comma-separated names of an algorithm list, trimmed, empty ones dropped.
std::vector<std::string> splitAlgoList(std::string_view value);

// The configuration file below root: root/usr/local/etc/ssh/sshd_config when it and
// root/usr/local/sbin/sshd are both regular files, else root/etc/ssh/sshd_config.
std::string freebsdSSHDConfigPath(const std::string& root);

// Audits path and the files it includes (applySSHDConfig, with includes relative to the main
// file's directory), noting with one warning per path what another account may change: a file
// read (under its real path, after links), a directory of its real path or of the path it was
// named by (a sticky directory of root, such as /tmp, passes there), and the directory each
// Include lists, whether or not a file matches today (sticky or not: whoever may add a file to
// it adds configuration). Only a main file that cannot be opened (or is not a regular file) is
// an error.
base::Result<sshdPosture> parseSSHDConfig(const std::string& path, const log::Logger& logger,
                                          const sshdAuditLimits& limits = {});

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
      std::string hostname, const std::vector<SSHConfigOption>& opts);
  friend SSHConfigOption WithSSHConfigLogger(log::Logger logger);
  friend SSHConfigOption WithSSHConfigRoot(std::string root);
  friend SSHConfigOption WithSSHConfigClock(std::shared_ptr<const base::Clock> clock);
  friend SSHConfigOption WithSSHConfigLimits(sshdAuditLimits limits);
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
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
  sshdAuditLimits limits_;
};

// Builds the collector with the default logger, reading below "/", then applies opts in order.
std::shared_ptr<SSHConfigCollector> NewSSHConfigCollector(
    std::string hostname, const std::vector<SSHConfigOption>& opts = {});
SSHConfigOption WithSSHConfigLogger(log::Logger logger);
// Looks for the configuration below root instead of "/".
SSHConfigOption WithSSHConfigRoot(std::string root);
SSHConfigOption WithSSHConfigClock(std::shared_ptr<const base::Clock> clock);
// Audits within other bounds (tests lower them, or name the account that owns their files).
SSHConfigOption WithSSHConfigLimits(sshdAuditLimits limits);

}  // namespace stelvarin::collectors::security
