/*
 * Counts failed logins since the last successful read and turns them into gauges and spooled
 * security events. Collect picks a time window, reads it from the journal or from one log file
 * into an authStats, and only after that read succeeds moves the window on, feeds the brute-force
 * state and commits the file position. Gauges come next and events last, since grouping events
 * looks back at the failures just recorded. mu_ guards windowEnd_, bruteForce_ and journalJSON_,
 * and is released while logs are read and events are written. Options change members without that
 * lock, so they belong before the first Collect.
 */
#include "collectors/security/auth.h"

#include <sys/stat.h>

#include <ctime>

#include "collectors/security/auth_events.h"
#include "collectors/security/gauges.h"
#include "dsm/dsm.h"
#include "platform/host.h"
#include "platform/runner.h"
#include "spool/event.h"

namespace stelvarin::collectors::security {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstWindow = 60s;
// Bounds the catch-up after a run of failed cycles, and is also the age limit for lines from a
// followed log file.
constexpr auto kMaxWindow = 1h;
constexpr auto kDefaultJournalTimeout = 10s;
constexpr size_t kJournalStderrCap = 4096;
constexpr size_t kTopIPs = 5;

// False on any stat error, so a path that exists but cannot be reached counts as absent.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Json matchesAttr(const std::vector<std::string>& matches) {
  base::Json list = base::Json::array();
  for (const auto& m : matches) list.push_back(m);
  return list;
}

// Label numbers start at 1: index 0 gives "1".
std::string indexSuffix(size_t i) { return std::to_string(i + 1); }

}  // namespace

// Recognises the messages journalctl prints when it cannot show system entries. scanJournal needs
// this after a zero exit too, or an unreadable journal would pass for one without failed logins.
// The match is case-sensitive and on English text, which LC_ALL=C in the command's environment
// keeps stable.
bool journalUnavailable(std::string_view text) {
  for (std::string_view s : {"not seeing messages from other users and the system",
                             "insufficient permissions", "No journal files were found"}) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

// Formats in local time because journalctl reads a stamp without a zone as local. Fractions are
// floored, so 12:00:29.700 becomes 12:00:29; the caller widens its window to make up for that.
std::string journalStamp(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// hostname_ copies the name and builder_ then takes it by move. Members are initialised in
// declaration order, so hostname_ must stay declared ahead of builder_ in the class.
AuthCollector::AuthCollector(std::string hostname, base::Time now)
    : hostname_(hostname),
      builder_(std::move(hostname), now),
      bruteForce_(now),
      journalTimeout_(kDefaultJournalTimeout),
      follower_(std::make_unique<authLogFollower>()) {
  sources_.osName = platform::BuildOS();
}

// Options run in the order given, over the defaults set by the constructor, so a later one wins;
// empty ones are skipped.
std::shared_ptr<AuthCollector> NewAuthCollector(std::string hostname,
                                                const std::vector<AuthOption>& opts) {
  std::shared_ptr<AuthCollector> c(new AuthCollector(std::move(hostname), base::Now()));
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  return c;
}

AuthOption WithSpoolDir(std::string dir) {
  return [dir = std::move(dir)](AuthCollector& c) { c.spoolDir_ = dir; };
}

AuthOption WithAuthLogger(log::Logger logger) {
  return [logger = std::move(logger)](AuthCollector& c) { c.logger_ = logger; };
}

AuthOption WithAuthSources(AuthSources sources) {
  return [sources = std::move(sources)](AuthCollector& c) {
    c.sources_ = sources;
    // The whole struct was replaced, including the name set by the constructor, and Enabled
    // compares against it.
    if (c.sources_.osName.empty()) c.sources_.osName = platform::BuildOS();
  };
}

// A null clock keeps the current one. The brute-force state is rebuilt because it is created with
// a start time, which has to come from the same clock as later collections. It takes the current
// tableBytes_, and WithAuthTableBytes takes the current clock, so the two options work in either
// order.
AuthOption WithAuthClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](AuthCollector& c) {
    if (!clock) return;
    c.clock_ = clock;
    c.bruteForce_ = bruteForceState(c.clock_->Now(), kMaxFailureAddresses, c.tableBytes_);
  };
}

// The limit applies to each journalctl run, not to a whole collection, which starts one run per
// unit and one for the account commands.
AuthOption WithJournalTimeout(base::Duration timeout) {
  return [timeout](AuthCollector& c) { c.journalTimeout_ = timeout; };
}

AuthOption WithAuthTableBytes(size_t bytes) {
  return [bytes](AuthCollector& c) {
    c.tableBytes_ = bytes;
    c.bruteForce_ = bruteForceState(c.clock_->Now(), kMaxFailureAddresses, bytes);
  };
}

// Replaces the follower, and with it any read positions it held.
AuthOption WithAuthLogBudget(int64_t bytes) {
  return [bytes](AuthCollector& c) { c.follower_ = std::make_unique<authLogFollower>(bytes); };
}

base::Status AuthCollector::Close() {
  logger_.Debug("auth collector closed");
  return base::Ok();
}

size_t AuthCollector::FailureTableBytes() {
  std::lock_guard lock(mu_);
  return bruteForce_.failures().bytes();
}

// Off only when both hold: the system is FreeBSD and the marker path exists.
bool AuthCollector::Enabled() {
  return !(sources_.osName == "freebsd" && pathExists(sources_.opnsenseMarker));
}

// Normally the window starts where the last successful read ended, so consecutive windows join up.
// With no earlier read it is the last 60 seconds; if the last one ended three hours ago, only the
// latest hour is read.
base::Time AuthCollector::windowStart(base::Time now) {
  std::lock_guard lock(mu_);
  if (!windowEnd_) return now - kFirstWindow;
  if (now - *windowEnd_ > kMaxWindow) return now - kMaxWindow;
  return *windowEnd_;
}

// An unreadable source is not an error to the caller: the result is a single gauge of 0.
// windowEnd_ stays put in that case, so the next cycle covers the same period again, up to
// kMaxWindow.
base::Result<std::vector<metrics::Metric>> AuthCollector::Collect(const base::Context& ctx) {
  const base::Time now = clock_->Now();
  const base::Time start = windowStart(now);
  std::vector<metrics::Metric> out;
  // Stays empty when the journal supplies the data, so no file position is committed then.
  pendingFile_.reset();
  auto stats = collectAuthStats(ctx, start, now);
  if (!stats) {
    // exchange makes this warn once per collector, while the gauge still reports every failed
    // cycle.
    if (!warned_.exchange(true)) {
      logger_.Warn(
          "failed-login data source unavailable; reporting it as unreadable",
          {log::ErrAttr(stats.error()),
           {"hint", "ensure agent user can read journald or /var/log/auth.log|/var/log/secure"}});
    }
    addGauge(builder_, out, "security_auth_log_readable", now, 0);
    return out;
  }
  int64_t imprecise = stats->imprecise();
  {
    // The read counts: the window moves on, and its failures join the brute-force state (only
    // now, so that a read that failed halfway and is repeated counts nothing twice).
    std::lock_guard lock(mu_);
    windowEnd_ = now;
    imprecise += bruteForce_.recordFailures(*stats);
  }
  // A log file read this cycle goes on from here next cycle.
  if (pendingFile_) follower_->commit(std::move(*pendingFile_));
  // Moving the value out leaves the optional engaged, so it has to be cleared explicitly.
  pendingFile_.reset();
  logger_.Debug("collected failed-login stats", {{"source", stats->source},
                                                 {"since", base::FormatRFC3339Nano(start)},
                                                 {"failed", stats->failed},
                                                 {"unique_users", stats->uniqueUsers()},
                                                 {"unique_ips", stats->uniqueIPs()}});
  // The imprecise count adds up two tables, so one failure could appear in both; the cap keeps it
  // from exceeding the number of failures.
  emitMetrics(now, *stats, std::min(imprecise, stats->failed), out);
  emitEvents(out, now, stats->events, stats->eventsLeftOut);
  return out;
}

// The first source that can be read wins, even if it holds no failures; sources are never added
// together. With the DSM marker present the log files go ahead of the journal, otherwise they are
// the fallback.
base::Result<authStats> AuthCollector::collectAuthStats(const base::Context& ctx, base::Time start,
                                                        base::Time now) {
  if (dsm::Is(sources_.dsmMarker)) {
    if (auto s = statsFromLogFiles(ctx, start, now)) return std::move(*s);
  }
  if (pathExists(sources_.journalctl)) {
    auto s = statsFromJournal(ctx, start, now);
    if (s) {
      s->source = "journal";
      return s;
    }
    logger_.Debug("journalctl path failed; trying log files", {log::ErrAttr(s.error())});
  }
  if (auto s = statsFromLogFiles(ctx, start, now)) return std::move(*s);
  return base::Fail("no readable failed-login data source");
}

// Tries the files in their configured order and stops at the first readable one. Missing or
// forbidden files are expected and pass silently; other errors are logged, and the next file is
// still tried.
std::optional<authStats> AuthCollector::statsFromLogFiles(const base::Context& ctx,
                                                          base::Time start, base::Time now) {
  for (const auto& [path, name] : sources_.logFiles) {
    auto s = statsFromLogFile(ctx, path, start, now);
    if (s) {
      s->source = name;
      return std::move(*s);
    }
    if (base::Is(s.error(), base::kNotExist) || base::Is(s.error(), kAuthLogPermission)) continue;
    logger_.Debug("log file path failed", {{"path", path}, log::ErrAttr(s.error())});
  }
  return std::nullopt;
}

base::Result<authStats> AuthCollector::statsFromLogFile(const base::Context& ctx,
                                                        const std::string& path, base::Time start,
                                                        base::Time now) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  // A followed file is read on from where the last read ended, so every line there is new and
  // only its age bounds it; a file read for the first time is read back to the window's start.
  if (follower_->follows(path)) start = now - kMaxWindow;
  authStats stats(tableBytes_);
  authScanner scanner(StampFormat::kSyslog, start, now, stats, Window::kStampsAfterNowAreNow);
  auto read = follower_->read(ctx, path, now, [&](std::string_view l) { scanner.Line(l); });
  if (!read) return base::Fail(read.error());
  stats.skippedBytes = read->skipped;
  stats.topIPs = topNIPs(stats.failures.totals(), kTopIPs);
  // Only parked here: Collect commits it once the cycle's data counts, so an abandoned read does
  // not advance the file.
  pendingFile_ = std::move(read->next);
  return stats;
}

// Runs journalctl once per unit and merges the results. One readable unit is enough for success,
// and a failed one adds nothing.
base::Result<authStats> AuthCollector::statsFromJournal(const base::Context& ctx, base::Time start,
                                                        base::Time now) {
  authStats merged(tableBytes_);
  bool any = false;
  // Matches on one field are alternatives, matches on different fields must all hold.
  auto byRoot = [](std::vector<std::string> matches, const auto& commands) {
    for (const char* c : commands) matches.push_back(std::string("_COMM=") + c);
    // Limits the match to entries logged by processes running as root.
    matches.emplace_back("_UID=0");
    return matches;
  };
  for (const char* unit : kJournalUnits) {
    if (scanJournal(ctx, byRoot({std::string("_SYSTEMD_UNIT=") + unit}, kSSHDCommands), start, now,
                    merged)) {
      any = true;
    }
  }
  if (!any) return base::Fail("journalctl unavailable for all candidate units");
  // The account commands only add to what the units gave; scanJournal logs a failure, which
  // leaves just their lines out.
  (void)scanJournal(ctx, byRoot({}, kAccountCommands), start, now, merged);
  merged.topIPs = topNIPs(merged.failures.totals(), kTopIPs);
  return merged;
}

// Scans one set of matches into a private authStats and merges it into shared only after every
// check has passed, so a failed or retried run leaves shared untouched.
base::Status AuthCollector::scanJournal(const base::Context& ctx,
                                        const std::vector<std::string>& matches, base::Time start,
                                        base::Time now, authStats& shared) {
  bool json;
  {
    // Copied so that the lock is not held while journalctl runs.
    std::lock_guard lock(mu_);
    json = journalJSON_;
  }
  // Runs at most twice: only a text-format run can reach the continue, and it switches to JSON
  // first. Each pass gets a new timeout, scanner and counts.
  for (;;) {
    auto [run_ctx, cancel] = base::WithTimeout(ctx, journalTimeout_);
    base::CancelOnDestroy cancel_at_end(cancel);

    authStats run(tableBytes_);
    authScanner scanner(StampFormat::kJournal, start, now, run);
    LineSplitter::LineFn handle;
    if (json) {
      handle = [&](std::string_view l) {
        if (auto converted = journalJSONLine(l)) scanner.Line(*converted);
      };
    } else {
      handle = [&](std::string_view l) { scanner.Line(l); };
    }
    LineSplitter lines(kMaxAuthLine, std::move(handle));

    platform::Command cmd;
    cmd.Name = sources_.journalctl;
    cmd.Args = matches;
    // Stamps have whole seconds, so the range is widened by one on each side: 12:00:30.7 to
    // 12:01:30.7 is asked for as 12:00:29 to 12:01:31. The scanner is given the exact bounds.
    cmd.Args.insert(cmd.Args.end(),
                    {"--since", journalStamp(start - 1s), "--until", journalStamp(now + 1s),
                     "--no-pager", json ? "--output=json" : "--output=short-unix"});
    cmd.Env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"};
    cmd.MaxStderr = kJournalStderrCap;
    // Once a line over the cap has ended the scan, the rest of the output is read and dropped.
    cmd.OnStdout = [&](std::string_view piece) { lines.Feed(piece); };
    auto out = platform::Run(run_ctx, cmd);
    if (!out.Started) {
      base::Error err = out.Err ? *out.Err : base::MakeError("journalctl did not start");
      // Changes only the wording of the log message; both cases fail the same way.
      bool pipe = err.Text().rfind("pipe", 0) == 0;
      logger_.Debug(pipe ? "journalctl pipe failed" : "journalctl start failed",
                    {{"matches", matchesAttr(matches)}, log::ErrAttr(err)});
      return base::Fail(err);
    }
    lines.Finish();

    // Checked ahead of the exit status, because a journalctl without short-unix reports an error
    // that should lead to a JSON retry. The choice is remembered for later scans.
    if (!json && out.Stderr.find("Unknown output format") != std::string::npos) {
      std::lock_guard lock(mu_);
      journalJSON_ = true;
      json = true;
      continue;
    }
    if (out.Err) {
      logger_.Debug("journalctl exited non-zero",
                    {{"matches", matchesAttr(matches)}, log::ErrAttr(*out.Err)});
      return base::Fail(*out.Err);
    }
    if (journalUnavailable(out.Stderr)) {
      logger_.Debug("journalctl cannot see the system journal",
                    {{"matches", matchesAttr(matches)}});
      return base::Fail("journalctl cannot see the system journal");
    }
    shared.Merge(std::move(run));
    return base::Ok();
  }
}

// The skipped, capped and imprecise gauges appear only when above zero, so their absence means
// nothing was lost that way.
void AuthCollector::emitMetrics(base::Time now, const authStats& stats, int64_t imprecise,
                                std::vector<metrics::Metric>& out) {
  addGauge(builder_, out, "security_auth_log_readable", now, 1);
  addGauge(builder_, out, "security_failed_logins", now, static_cast<double>(stats.failed));
  addGauge(builder_, out, "security_failed_logins_unique_users", now,
           static_cast<double>(stats.uniqueUsers()));
  addGauge(builder_, out, "security_failed_logins_unique_ips", now,
           static_cast<double>(stats.uniqueIPs()));
  {
    std::lock_guard lock(mu_);
    bruteForce_.appendMetrics(now, builder_, out);
  }
  if (stats.skippedBytes > 0) {
    addGauge(builder_, out, "security_auth_log_skipped_bytes", now,
             static_cast<double>(stats.skippedBytes));
  }
  if (stats.cappedRepeats > 0) {
    addGauge(builder_, out, "security_auth_log_capped_repeats", now,
             static_cast<double>(stats.cappedRepeats));
  }
  if (imprecise > 0) {
    if (!impreciseWarned_.exchange(true)) {
      logger_.Warn(
          "failed-login tables reached their bound; some failures are counted less exactly",
          {{"max_addresses", static_cast<int64_t>(kMaxFailureAddresses)},
           {"max_bytes", static_cast<int64_t>(tableBytes_)},
           {"max_users", static_cast<int64_t>(kMaxCycleUsers)}});
    }
    addGauge(builder_, out, "security_failed_logins_imprecise", now,
             static_cast<double>(imprecise));
  }
  // The addresses travel as labels and the value is how many there are: two addresses give ip_1,
  // count_1, ip_2, count_2 and the value 2.
  if (stats.topIPs.empty()) return;
  metrics::Labels labels{{"source", stats.source}};
  for (size_t i = 0; i < stats.topIPs.size(); ++i) {
    labels["ip_" + indexSuffix(i)] = stats.topIPs[i].IP;
    labels["count_" + indexSuffix(i)] = std::to_string(stats.topIPs[i].Count);
  }
  addGaugeWithLabels(builder_, out, "security_failed_logins_top_ips", std::move(labels), now,
                     static_cast<double>(stats.topIPs.size()));
}

void AuthCollector::emitEvents(std::vector<metrics::Metric>& out, base::Time now,
                               const std::vector<authEvent>& events, int64_t left_out) {
  if (spoolDir_.empty()) {
    addGauge(builder_, out, "security_events_enabled", now, 0);
    std::lock_guard lock(mu_);
    // This early return bypasses the prune below, and failures are recorded whether or not events
    // are enabled.
    bruteForce_.failures().prune(now);
    return;
  }
  addGauge(builder_, out, "security_events_enabled", now, 1);
  groupedEvents grouped;
  {
    std::lock_guard lock(mu_);
    auto& log = bruteForce_.failures();
    grouped =
        groupAuthEvents(events, [&](const authEvent& e) { return log.before(e.SourceIP, e.At); });
    // Comes after grouping, which still asks the log about failures before each event.
    log.prune(now);
  }
  // Adds up every way an event can be lost: 3 dropped in grouping, 2 left out while reading and a
  // failed write of 4 give 9.
  int64_t dropped = grouped.dropped + left_out;
  const std::string name = "agent-auth-" + std::to_string(base::UnixNanos(now));
  if (auto st = spool::WriteEvents(spoolDir_, name, grouped.events); !st) {
    logger_.Warn("security events could not be written to the spool",
                 {{"dir", spoolDir_}, log::ErrAttr(st.error())});
    dropped += static_cast<int64_t>(grouped.events.size());
  }
  addGauge(builder_, out, "security_events_dropped", now, static_cast<double>(dropped));
}

}  // namespace stelvarin::collectors::security
