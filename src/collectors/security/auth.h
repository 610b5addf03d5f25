#pragma once

// The authentication-log collector: every cycle it reads the authentication lines written since
// its last good cycle (from the systemd journal, or a syslog file followed from where the last
// read ended), counts the failed SSH logins with their users and source addresses, keeps the
// brute-force state across cycles and writes logins, new accounts and administrator grants to
// the spool as events.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/security/auth_file.h"
#include "collectors/security/auth_scan.h"
#include "collectors/security/bruteforce.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

// Where the collector finds its sources. The defaults are the platform's; tests point them into
// a temporary directory.
struct AuthSources {
  // Read first when it exists (after the log files on a Synology DSM host).
  std::string journalctl = "/usr/bin/journalctl";
  // The syslog files in the order they are tried, each with its source name.
  std::vector<std::pair<std::string, std::string>> logFiles = {{"/var/log/auth.log", "auth.log"},
                                                               {"/var/log/secure", "secure"}};
  // Present on a Synology DSM host.
  std::string dsmMarker = "/etc.defaults/synoinfo.conf";
  // Present on an OPNsense firewall, whose own collector reports logins.
  std::string opnsenseMarker = "/usr/local/opnsense/version/core";
  // The operating system the collector runs on ("freebsd", "linux").
  std::string osName;
};

// The journal units read for failed logins, one journalctl run each.
inline constexpr const char* kJournalUnits[] = {"ssh.service", "sshd.service"};
// The programs whose journal entries are read, by the command name the journal records for the
// sending process (_COMM), and only from processes of root (_UID=0): unlike SYSLOG_IDENTIFIER,
// which any sender sets as it likes, a local user can give neither.
inline constexpr const char* kSSHDCommands[] = {"sshd", "sshd-session"};
// The account tools whose journal lines carry account events.
inline constexpr const char* kAccountCommands[] = {"useradd", "usermod", "gpasswd"};

class AuthCollector;
using AuthOption = std::function<void(AuthCollector&)>;

class AuthCollector final : public metrics::Collector {
 public:
  base::Status Close() override;
  // Never fails: a cycle without a readable source reports security_auth_log_readable = 0.
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  // False only on an OPNsense firewall.
  bool Enabled() override;
  std::string Name() const override { return "security_auth"; }
  // What the table of failures per address kept across cycles takes, by its own reckoning.
  size_t FailureTableBytes();

 private:
  friend std::shared_ptr<AuthCollector> NewAuthCollector(std::string hostname,
                                                         const std::vector<AuthOption>& opts);
  friend AuthOption WithSpoolDir(std::string dir);
  friend AuthOption WithAuthLogger(log::Logger logger);
  friend AuthOption WithAuthSources(AuthSources sources);
  friend AuthOption WithAuthClock(std::shared_ptr<const base::Clock> clock);
  friend AuthOption WithJournalTimeout(base::Duration timeout);
  friend AuthOption WithAuthLogBudget(int64_t bytes);
  friend AuthOption WithAuthTableBytes(size_t bytes);
  AuthCollector(std::string hostname, base::Time now);

  base::Time windowStart(base::Time now);
  base::Result<authStats> collectAuthStats(const base::Context& ctx, base::Time start,
                                           base::Time now);
  std::optional<authStats> statsFromLogFiles(const base::Context& ctx, base::Time start,
                                             base::Time now);
  base::Result<authStats> statsFromLogFile(const base::Context& ctx, const std::string& path,
                                           base::Time start, base::Time now);
  base::Result<authStats> statsFromJournal(const base::Context& ctx, base::Time start,
                                           base::Time now);
  base::Status scanJournal(const base::Context& ctx, const std::vector<std::string>& matches,
                           base::Time start, base::Time now, authStats& shared);
  // imprecise: failures of the cycle that the tables held less than exactly.
  void emitMetrics(base::Time now, const authStats& stats, int64_t imprecise,
                   std::vector<metrics::Metric>& out);
  // left_out: events the scan did not keep, counted as dropped.
  void emitEvents(std::vector<metrics::Metric>& out, base::Time now,
                  const std::vector<authEvent>& events, int64_t left_out);

  std::string hostname_;
  log::Logger logger_;
  metrics::Builder builder_;
  std::atomic<bool> warned_{false};
  std::atomic<bool> impreciseWarned_{false};
  std::mutex mu_;  // guards windowEnd_, journalJSON_ and bruteForce_
  std::optional<base::Time> windowEnd_;
  bool journalJSON_ = false;
  std::string spoolDir_;
  size_t tableBytes_ = kFailureTableBytes;  // of each failure table
  bruteForceState bruteForce_;
  AuthSources sources_;
  std::shared_ptr<const base::Clock> clock_ = base::RealClock();
  base::Duration journalTimeout_;
  std::unique_ptr<authLogFollower> follower_;
  // The log file read of this cycle, kept by the follower once the cycle counts. Only Collect,
  // which never overlaps itself, touches it.
  std::optional<authFileState> pendingFile_;
};

// Builds the collector with the default logger and the platform's sources, then applies opts in
// order.
std::shared_ptr<AuthCollector> NewAuthCollector(std::string hostname,
                                                const std::vector<AuthOption>& opts = {});
// The spool directory for security events; empty switches events off.
AuthOption WithSpoolDir(std::string dir);
AuthOption WithAuthLogger(log::Logger logger);
// Reads the given sources instead of the platform's.
AuthOption WithAuthSources(AuthSources sources);
// Takes the time from clock, which also restamps the construction time.
AuthOption WithAuthClock(std::shared_ptr<const base::Clock> clock);
// Bounds each journalctl run (10 s by default).
AuthOption WithJournalTimeout(base::Duration timeout);
// The most of a log file read in one cycle (kAuthReadBudget by default).
AuthOption WithAuthLogBudget(int64_t bytes);
// The byte bound of each failure table (kFailureTableBytes by default).
AuthOption WithAuthTableBytes(size_t bytes);

// Whether journalctl's error output says that the journal cannot be read.
bool journalUnavailable(std::string_view text);

// A time as journalctl's --since and --until take it: "2026-12-14 18:00:05", local time.
std::string journalStamp(base::Time t);

}  // namespace stelvarin::collectors::security
