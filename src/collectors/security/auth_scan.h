#pragma once

// Reading authentication log lines: the line splitter, the cheap pre-filter, line times, the
// failed-login patterns, the event patterns and the per-source counts. Everything here is a pure
// function of its input; the collector (auth.h) feeds it files and journalctl output.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "collectors/security/failure_log.h"

namespace stelvarin::collectors::security {

// A line of this many bytes or more (line feed not counted) ends a scan; the counts made before
// it stand.
inline constexpr size_t kMaxAuthLine = size_t{1} << 20;
// The most events one cycle keeps for grouping; further ones are counted as left out. Far more
// than the groups a cycle writes, so grouping stays exact for anything but a flood of forged
// lines.
inline constexpr size_t kMaxCycleEvents = 10000;

// LineSplitter cuts a byte stream into lines, handing each on without its line feed and without
// one carriage return before it. A line too long for the cap stops the split for good: it and
// everything after it is dropped. With skip_first the bytes up to and including the first line
// feed are dropped (the partial first line of a file read from its middle); if no line feed
// comes, nothing is handed on.
class LineSplitter {
 public:
  using LineFn = std::function<void(std::string_view)>;
  LineSplitter(size_t max_line, LineFn fn, bool skip_first = false);

  void Feed(std::string_view data);
  // Hands on the last line when the input did not end with a line feed.
  void Finish();
  bool Overflowed() const { return overflow_; }

 private:
  void emit(std::string_view line);

  size_t max_;
  LineFn fn_;
  bool skipping_;
  bool overflow_ = false;
  std::string carry_;
};

// One security-relevant success found in a line.
struct authEvent {
  std::string Type;  // "ssh.login", "account.created", "account.admin_granted"
  std::string User;
  std::string SourceIP;
  std::string Method;
  std::string KeyFP;
  std::string Group;
  std::string By;
  base::Time At;
  std::string Key;  // lineKey of the whole line
  // How many lines it stands for: more than one when the syslog daemon wrote a repeated
  // message once with its count.
  int64_t Repeats = 1;
};

// The most distinct user names one read keeps; failures naming further ones still count, and
// count as imprecise.
inline constexpr size_t kMaxCycleUsers = 65536;
// The most bytes the events of one read keep (their texts and records); further events are
// counted as left out.
inline constexpr size_t kMaxCycleEventBytes = size_t{4} << 20;

// The result of reading one source in one cycle. Everything it keeps is bounded, whatever the
// lines hold: user names only as their hashes, in a set of at most kMaxCycleUsers; failures per
// address and second in a bounded table (failure_log.h); events by number and by bytes.
struct authStats {
  explicit authStats(size_t table_bytes = kFailureTableBytes)
      : failures(kMaxFailureAddresses, table_bytes) {}

  int64_t failed = 0;
  // The seeded hashes of the user names of the failures: names are only counted, and a hash
  // takes the same few bytes however long the name a client sent.
  std::unordered_set<uint64_t> users;
  // The failures of the window per address and second, for the brute-force state.
  failureLog failures;
  // The failures of the window per minute (keyed by its start in Unix seconds) and the earliest
  // of them, exactly, whatever the address table could hold.
  std::map<int64_t, int64_t> perMinute;
  std::optional<base::Time> firstFailure;
  std::vector<authEvent> events;  // at most kMaxCycleEvents, within kMaxCycleEventBytes
  size_t eventBytes = 0;
  // Events past those bounds, not kept.
  int64_t eventsLeftOut = 0;
  std::vector<ipCount> topIPs;  // filled when the read is done
  std::string source;
  // Bytes of a followed log file that were not read: a backlog older than the window, lines too
  // long to read, or a rotated file left unread.
  int64_t skippedBytes = 0;
  // Lines whose repeat count was above kMaxRepeats, counted as kMaxRepeats.
  int64_t cappedRepeats = 0;
  // Failures whose user name the set had no room for, and those that the tables of reads merged
  // into this one held less than exactly.
  int64_t untracked = 0;

  int64_t uniqueUsers() const { return static_cast<int64_t>(users.size()); }
  int64_t uniqueIPs() const { return static_cast<int64_t>(failures.size()); }
  // Failures of this read that its tables hold less than exactly: a user name without room, an
  // address pushed out, or a time counted in a slot wider than a second.
  int64_t imprecise() const { return untracked + failures.imprecise() + failures.evicted(); }
  // Counts times failures of user from ip at t.
  void addFailure(std::string_view user, std::string_view ip, base::Time t, int64_t times);
  // Keeps the event when its bounds have room, else counts its lines as left out.
  void addEvent(authEvent&& e);
  // Adds the counts, users, addresses, failures and events of other.
  void Merge(authStats&& other);
};

// How a source stamps its lines.
enum class StampFormat {
  kSyslog,   // RFC 3339 or the classic "Mmm dd hh:mm:ss" at the start of the line
  kJournal,  // journalctl short-unix: seconds since the epoch with a fraction, then a blank
};

// The classic syslog stamp in the local zone, for one scan: it keeps the zone conversion of the
// last minute seen, so lines in order cost no zone look-up.
class syslogClock {
 public:
  explicit syslogClock(base::Time now);
  std::optional<base::Time> operator()(std::string_view line);

 private:
  std::optional<base::Time> classic(std::string_view stamp);
  int64_t localMinute(int year, int mon, int day, int hour, int min);

  base::Time now_;
  int year_;
  int64_t cacheKey_ = -1;
  int64_t cacheEpoch_ = 0;
};

// Which lines a scan takes by their time.
enum class Window {
  // start < t <= now: the lines since the last read of a source read by time.
  kUpToNow,
  // start < t, a time after now taking now: a file read from where the last read ended holds
  // only lines written before this read, whatever their stamps say.
  kStampsAfterNowAreNow,
};

// The scan of one source's lines into its counts: lines whose time lies in the window are
// counted as failures or parsed for events.
class authScanner {
 public:
  authScanner(StampFormat format, base::Time start, base::Time now, authStats& stats,
              Window window = Window::kUpToNow);
  void Line(std::string_view line);

 private:
  StampFormat format_;
  base::Time start_;
  base::Time now_;
  authStats& stats_;
  syslogClock clock_;
  Window window_;
};

// Whether the line names any of the six texts that failures and events need. Lines without
// them are skipped before any pattern runs.
bool mayBeAuthLine(std::string_view line);

// The time of a syslog line (RFC 3339 first word, or the classic stamp in the local zone, put in
// now's year, or the year before when that would lie more than 24 h after now).
std::optional<base::Time> syslogTime(std::string_view line, base::Time now);
// The time of a journalctl short-unix line.
std::optional<base::Time> journalTime(std::string_view line);

// What follows a line's stamp: "<host> <program>[<pid>]: <message>" (the pid is optional).
struct logLine {
  std::string_view program;
  std::string_view message;
};
// None when the line has no such header.
std::optional<logLine> splitLogLine(std::string_view line, StampFormat format);

// A failed login named by sshd's message: the user as logged and the address sshd connected
// from (the one in sshd's own words that end the message, which the client cannot choose). The
// address must be a numeric IPv4 or IPv6 address, as sshd writes it; a message naming anything
// else is no failure.
struct failureMatch {
  std::string_view user;
  std::string_view ip;
};
std::optional<failureMatch> matchFailure(std::string_view message);

// The most lines one repeated message counts for. A real sshd writes one message at most a few
// times in a row (the attempts of one connection, whose port every line names), so no real
// repeat comes near it; a line anyone can write must not count a flood.
inline constexpr int64_t kMaxRepeats = 10000;

// rsyslog's repeat reduction writes a message that came several times in a row once, as
// "message repeated N times: [ <message>]": the message (without the blank after the bracket)
// and N, a whole number from 1 to 999,999,999, taken as at most kMaxRepeats.
struct repeatedMessage {
  std::string_view message;
  int64_t times = 1;
  bool capped = false;  // N was above kMaxRepeats
};
std::optional<repeatedMessage> unrepeat(std::string_view message);

// A login, account creation or administrator grant named by a message of program: logins
// count only from sshd (or sshd-session), new accounts only from useradd, group grants only
// from useradd, usermod or gpasswd, each the program that writes them.
std::optional<authEvent> parseAuthMessage(std::string_view program, std::string_view message);
// "auth:" and the first 32 lower-case hexadecimal digits of the SHA-256 digest of the line.
std::string lineKey(std::string_view line);

// The n addresses with the most failures, ties by address in byte order.
std::vector<ipCount> topNIPs(std::vector<ipCount> ips, size_t n);

// journalctl's JSON output turned into the short-unix form: one object of a line gives
// "<sec>.<usec> <host> <command>[<pid>]: <message>", the command being the journal's own _COMM
// field, never the SYSLOG_IDENTIFIER that the sender chooses. Records that are not objects, whose
// MESSAGE is not a string or whose __REALTIME_TIMESTAMP is not a whole number (as decimal
// digits in a string, the way journalctl writes it, or as a number) give none.
std::optional<std::string> journalJSONLine(std::string_view json);

}  // namespace stelvarin::collectors::security
