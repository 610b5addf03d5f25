/*
 * Turns lines of an authentication log, from syslog or the journal, into failure counts and login
 * or account events. Journal records in JSON are first rewritten as text lines, so both sources
 * share one parser. Each line passes a cheap substring test, then its stamp is read and held
 * against the time window, then it is split into program and message, and a "message repeated"
 * wrapper is taken off. What remains is matched as an sshd failure or else as an event, and added
 * to the statistics, whose users and events are bounded; two sets of statistics can be merged
 * under the same bounds.
 */
#include "collectors/security/auth_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/decimal.h"
#include "base/digest.h"
#include "base/re2.h"
#include "base/strings.h"

namespace stelvarin::collectors::security {

namespace {

using namespace std::chrono_literals;

// The texts that any failure or event line holds, one bit each.
constexpr unsigned kFailedText = 1;
constexpr unsigned kInvalidText = 2;
constexpr unsigned kOtherText = 4;

// Sorts a line by plain substring search, so that the costlier stamp and pattern work is spared
// for lines that cannot count. Once a failure text is found the other texts are not looked for: a
// result without kOtherText does not mean that the line holds none of them.
unsigned lineKinds(std::string_view line) {
  unsigned k = 0;
  if (line.find("Failed ") != std::string_view::npos) k |= kFailedText;
  if (line.find("Invalid user ") != std::string_view::npos) k |= kInvalidText;
  if (k != 0) return k;
  for (std::string_view s : {"Accepted ", "new user: ", "' to group '", " added by "}) {
    if (line.find(s) != std::string_view::npos) return kOtherText;
  }
  return 0;
}

// Patterns match bytes: a byte that is not valid UTF-8 is a character like any other (as if it
// were U+FFFD), so a name holding one is still counted. The delimiters are all ASCII, so valid
// UTF-8 matches exactly as it would character by character.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// The failure patterns, matched against the whole of sshd's message. The client chooses the
// user name, and it may hold anything, " from <address> port <n>" included; sshd writes the
// address it connected from after the name, followed only by its own words. The name is
// therefore captured greedily and the address is the one in sshd's own tail, which ends the
// message.
const RE2& failedPattern() {
  // Compiled once, on the first call, and shared afterwards; the initialisation of a local static
  // is thread-safe. The other patterns are kept the same way.
  static const RE2 re(
      R"(^Failed (?:password|publickey|none|keyboard-interactive/pam) for (?:invalid user )?(.*) from (\S+) port \d+ ssh2(?:: .*)?$)",
      byteOptions());
  return re;
}
const RE2& invalidUserPattern() {
  static const RE2 re(R"(^Invalid user (.*) from (\S+) port \d+$)", byteOptions());
  return re;
}

const RE2& acceptedPattern() {
  static const RE2 re(
      R"(^Accepted (\S+) for (\S+) from (\S+) port \d+(?: \S+?)?(?:: \S+ (\S+).*)?$)",
      byteOptions());
  return re;
}
// The end is left open: the name runs to the first comma, and the fields that follow it are
// ignored.
const RE2& newUserPattern() {
  static const RE2 re(R"(^new user: name=([^,]+),)", byteOptions());
  return re;
}
// Both ends are anchored, so a message about a "shadow group" does not match and cannot give a
// second event for the same grant.
const RE2& addToGroupPattern() {
  static const RE2 re(R"(^add '([^']+)' to group '([^']+)'$)", byteOptions());
  return re;
}
const RE2& addedByPattern() {
  static const RE2 re(R"(^user (\S+) added by (\S+) to group (\S+)$)", byteOptions());
  return re;
}

bool isAdminGroup(std::string_view g) { return g == "sudo" || g == "wheel" || g == "admin"; }

// Copies the bytes, because a captured piece only points into the line. A group that took no part
// in the match gives an empty string.
std::string str(const re2::StringPiece& p) { return std::string(p.data(), p.size()); }

// Reads exactly two digits at pos and sets out only on success, so a caller may use the value only
// after a true result.
bool twoDigits(std::string_view s, size_t pos, int& out) {
  if (pos + 2 > s.size()) return false;
  char a = s[pos], b = s[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

// Gives 1 to 12 whatever the letter case, or 0 for no month. The argument must hold at least three
// bytes, since they are read without a length check.
int monthOf(std::string_view m) {
  static constexpr const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  char lower[3];
  for (int i = 0; i < 3; ++i) {
    lower[i] = base::LowerASCII(m[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < 12; ++i) {
    if (std::memcmp(lower, names[i], 3) == 0) return i + 1;
  }
  return 0;
}

// Days of a month, February with 29: the stamp carries no year to judge it by.
int maxDay(int mon) {
  // The month indexes the table directly and must be 1 to 12; classic turns away a 0 from monthOf
  // before it calls this.
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[mon - 1];
}

// Collects the five members of one journal record; anything nested is skipped, and a record
// nested deeper than the bound is refused.
class journalRecordSax {
 public:
  using json = nlohmann::json;
  static constexpr int kMaxDepth = 256;

  // Absent and empty differ for ts and msg: a record lacking either gives no line, while an empty
  // message is still a message. The three plain strings are simply left empty when absent.
  std::optional<uint64_t> ts;
  std::string host, comm, pid;
  std::optional<std::string> msg;
  bool object = false;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t v) {
    if (atField(kTs)) {
      // A negative time makes the member absent, also when an earlier duplicate of it had set a
      // value.
      ts = v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
      return true;
    }
    return scalar();
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (atField(kTs)) {
      ts = v;
      return true;
    }
    return scalar();
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool string(json::string_t& s) {
    // Only direct members of the outermost value count; a string inside a nested object or array
    // must not overwrite the field whose value is being skipped.
    if (depth_ != 1) return true;
    switch (field_) {
      case kTs: {
        ts = base::ParseDecimal<uint64_t>(s, {.maxDigits = 19});
        break;
      }
      case kHost:
        host = std::move(s);
        break;
      case kComm:
        comm = std::move(s);
        break;
      case kPid:
        pid = std::move(s);
        break;
      case kMsg:
        msg = std::move(s);
        break;
      case kNone:
        break;
    }
    return true;
  }
  bool binary(json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) {
    // Set only for the outermost value, so that a top-level array or a bare scalar can be told
    // from a record and refused.
    if (depth_ == 0) object = true;
    return open();
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open(); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    // Keys of nested objects are ignored, so a "MESSAGE" deeper down is not taken for the record's
    // own.
    if (depth_ != 1) return true;
    if (k == "__REALTIME_TIMESTAMP") {
      field_ = kTs;
    } else if (k == "_HOSTNAME") {
      field_ = kHost;
    } else if (k == "_COMM") {
      field_ = kComm;
    } else if (k == "_PID") {
      field_ = kPid;
    } else if (k == "MESSAGE") {
      field_ = kMsg;
    } else {
      field_ = kNone;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum Field { kNone, kTs, kHost, kComm, kPid, kMsg };
  bool atField(Field f) const { return depth_ == 1 && field_ == f; }
  // A value other than the expected type: the member counts as absent or wrong.
  bool scalar() {
    // At depth 1 the current field is cleared, so with duplicate keys the last one decides even
    // when its value has the wrong type. A numeric _PID, for example, leaves pid empty.
    if (depth_ == 0) return true;
    if (depth_ == 1) clearField();
    return true;
  }
  bool open() {
    // Clearing comes before the depth changes, while field_ still names the member that holds the
    // nested value. A MESSAGE written as an array of byte values therefore leaves msg absent, and
    // the record gives no line.
    if (depth_ == 1) clearField();
    ++depth_;
    // Returning false stops the parser and makes sax_parse fail: 256 open levels are accepted, the
    // 257th is refused.
    return depth_ <= kMaxDepth;
  }
  void clearField() {
    switch (field_) {
      case kTs:
        ts.reset();
        break;
      case kHost:
        host.clear();
        break;
      case kComm:
        comm.clear();
        break;
      case kPid:
        pid.clear();
        break;
      case kMsg:
        msg.reset();
        break;
      case kNone:
        break;
    }
  }

  // 0 outside any value, 1 among the direct members of the outermost one. field_ is the member
  // named by the last key at depth 1 and has meaning only there.
  int depth_ = 0;
  Field field_ = kNone;
};

}  // namespace

// With skip_first set, everything up to and including the first newline is dropped, which suits
// input that begins in the middle of a line.
LineSplitter::LineSplitter(size_t max_line, LineFn fn, bool skip_first)
    : max_(max_line), fn_(std::move(fn)), skipping_(skip_first) {}

// The view handed on points into the caller's data or into carry_, both of which may change after
// the call, so the callback must copy what it wants to keep. One trailing carriage return is
// removed; empty lines are passed on too.
void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  fn_(line);
}

// Takes input in pieces of any size. An unfinished line waits in carry_ for the next piece, while
// a line that lies whole within one piece is handed on without a copy.
void LineSplitter::Feed(std::string_view data) {
  while (!data.empty() && !overflow_) {
    const char* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
    if (skipping_) {
      if (nl == nullptr) return;
      skipping_ = false;
      data.remove_prefix(static_cast<size_t>(nl - data.data()) + 1);
      continue;
    }
    if (nl == nullptr) {
      // The limit is tested before appending, so carry_ stays below max_ even if no newline ever
      // comes. With a limit of 8, a line of 7 bytes passes and one of 8 overflows. Overflow is
      // final: later calls to Feed and Finish hand on nothing.
      if (carry_.size() + data.size() >= max_) {
        overflow_ = true;
        carry_.clear();
        carry_.shrink_to_fit();
        return;
      }
      carry_.append(data);
      return;
    }
    size_t len = static_cast<size_t>(nl - data.data());
    if (carry_.size() + len >= max_) {
      overflow_ = true;
      carry_.clear();
      carry_.shrink_to_fit();
      return;
    }
    if (carry_.empty()) {
      emit(data.substr(0, len));
    } else {
      carry_.append(data.substr(0, len));
      emit(carry_);
      carry_.clear();
    }
    data.remove_prefix(len + 1);
  }
}

// Hands on a last line that has no newline. If the first line is still being skipped, no newline
// was ever seen and there is nothing whole to give.
void LineSplitter::Finish() {
  if (overflow_ || skipping_) return;
  if (!carry_.empty()) {
    emit(carry_);
    carry_.clear();
  }
}

namespace {

// About what one event takes: its record and its texts.
size_t eventCost(const authEvent& e) {
  return sizeof(authEvent) + e.Type.size() + e.User.size() + e.SourceIP.size() + e.Method.size() +
         e.KeyFP.size() + e.Group.size() + e.By.size() + e.Key.size();
}

}  // namespace

// Names are kept as hashes, which bounds the memory however long they are. Once the set is full,
// names already in it are still recognised, and failures under new ones go to untracked. The
// failure itself is counted in either case.
void authStats::addFailure(std::string_view user, std::string_view ip, base::Time t,
                           int64_t times) {
  failed += times;
  const uint64_t h = base::TextHash(user);
  if (!users.contains(h)) {
    if (users.size() < kMaxCycleUsers) {
      users.insert(h);
    } else {
      untracked += times;
    }
  }
  failures.add(ip, t, times);
  perMinute[minuteStart(t)] += times;
  if (!firstFailure || t < *firstFailure) firstFailure = t;
}

// An event over either bound is dropped but counted with its repeats, so eventsLeftOut is a number
// of occurrences, not of lines. A later, smaller event may still fit after one was refused for its
// size.
void authStats::addEvent(authEvent&& e) {
  const size_t cost = eventCost(e);
  if (events.size() >= kMaxCycleEvents || eventBytes + cost > kMaxCycleEventBytes) {
    eventsLeftOut += e.Repeats;
    return;
  }
  eventBytes += cost;
  events.push_back(std::move(e));
}

// Leaves other with its events moved out, so it should not be used afterwards.
void authStats::Merge(authStats&& other) {
  failed += other.failed;
  for (uint64_t u : other.users) {
    if (users.size() < kMaxCycleUsers) {
      users.insert(u);
    } else if (!users.contains(u)) {
      // Only the hash of the name is at hand here, not how many failures it had, so a name that
      // finds no room adds one.
      ++untracked;
    }
  }
  untracked += other.imprecise();
  failures.merge(other.failures);
  for (const auto& [minute, n] : other.perMinute) perMinute[minute] += n;
  if (other.firstFailure && (!firstFailure || *other.firstFailure < *firstFailure)) {
    firstFailure = other.firstFailure;
  }
  // Going through addEvent applies the bounds to the combined list and counts what no longer fits,
  // on top of what other had already left out.
  for (auto& e : other.events) addEvent(std::move(e));
  eventsLeftOut += other.eventsLeftOut;
  skippedBytes += other.skippedBytes;
  cappedRepeats += other.cappedRepeats;
}

// Fixes the local year of now once; classic completes stamps from it, as they carry none.
syslogClock::syslogClock(base::Time now) : now_(now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  year_ = tm.tm_year + 1900;
}

int64_t syslogClock::localMinute(int year, int mon, int day, int hour, int min) {
  // Gives each minute its own number, since month, day, hour and minute stay below 13, 32, 24 and
  // 60. 2026-12-15 10:30 becomes 1214230230 and 10:31 the next number. Lines of the same minute,
  // usually neighbours in a log, then share one mktime call.
  int64_t key = ((((static_cast<int64_t>(year) * 13 + mon) * 32 + day) * 24 + hour) * 60) + min;
  if (key == cacheKey_) return cacheEpoch_;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = 0;
  // Lets mktime find out whether summer time applies on that date; a 0 would read summer stamps as
  // standard time.
  tm.tm_isdst = -1;
  cacheEpoch_ = static_cast<int64_t>(std::mktime(&tm));
  cacheKey_ = key;
  return cacheEpoch_;
}

// Expects exactly the 15 bytes of "Dec 15 10:30:05" or, with a one-digit day, "Dec  5 10:30:05",
// and indexes them without length checks; the call operator guarantees the length.
std::optional<base::Time> syslogClock::classic(std::string_view s) {
  int mon = monthOf(s.substr(0, 3));
  if (mon == 0 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':') return std::nullopt;
  int day = 0;
  if (s[4] == ' ') {
    if (s[5] < '0' || s[5] > '9') return std::nullopt;
    day = s[5] - '0';
  } else if (!twoDigits(s, 4, day)) {
    return std::nullopt;
  }
  int hour, min, sec;
  if (!twoDigits(s, 7, hour) || !twoDigits(s, 10, min) || !twoDigits(s, 13, sec)) {
    return std::nullopt;
  }
  if (day < 1 || day > maxDay(mon) || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  auto at = [&](int year) {
    return base::FromUnixSeconds(localMinute(year, mon, day, hour, min) + sec);
  };
  base::Time t = at(year_);
  // A stamp more than a day ahead belongs to the year before. Read on 1 January 2027, "Dec 31
  // 23:59:58" first becomes December 2027 and is then set to 2026. The day of tolerance keeps a
  // clock running slightly ahead from throwing a line back by a year.
  if (t > now_ + 24h) t = at(year_ - 1);
  return t;
}

std::optional<base::Time> syslogClock::operator()(std::string_view line) {
  size_t blank = line.find(' ');
  std::string_view first = line.substr(0, blank);
  // 19 bytes is the length of "2026-12-15T10:30:05", the part before any fraction or zone. A word
  // of this shape that fails to parse is refused, not tried as a classic stamp.
  if (first.size() >= 19 && first[4] == '-' && first[10] == 'T') {
    auto p = base::ParseRFC3339(first);
    if (!p) return std::nullopt;
    return p->time;
  }
  if (line.size() < 15) return std::nullopt;
  return classic(line.substr(0, 15));
}

// Builds a clock for a single line, so nothing is cached between calls; for many lines a kept
// syslogClock is cheaper.
std::optional<base::Time> syslogTime(std::string_view line, base::Time now) {
  return syslogClock(now)(line);
}

// Reads "1797361200.123456 ..." as seconds with an optional fraction. A point with no digits after
// it is refused.
std::optional<base::Time> journalTime(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view word = line.substr(0, blank);
  size_t dot = word.find('.');
  auto secs = base::ParseDecimal<int64_t>(word.substr(0, dot), {.maxDigits = 12});
  if (!secs) return std::nullopt;
  int64_t nanos = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = word.substr(dot + 1);
    if (frac.empty()) return std::nullopt;
    // The weight of the first digit after the point, in nanoseconds: "123456" adds up to
    // 123456000. Digits past the ninth have weight 0 but must still be digits.
    int64_t scale = 100000000;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      if (scale > 0) {
        nanos += (c - '0') * scale;
        scale /= 10;
      }
    }
  }
  // Twelve digits of seconds reach past what a Time holds: such a stamp is no time.
  const __int128 total = static_cast<__int128>(*secs) * 1000000000 + nanos;
  if (total > INT64_MAX) return std::nullopt;
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(total))));
}

// May let through lines that later count for nothing, but does not turn away one that could count:
// every pattern needs one of the texts searched for.
bool mayBeAuthLine(std::string_view line) { return lineKinds(line) != 0; }

namespace {

// The programs whose lines count: sshd for logins and failures (sshd-session is the program
// that serves one connection in newer releases), and the account tools for what each logs.
bool isSSHD(std::string_view program) { return program == "sshd" || program == "sshd-session"; }

// The length of the line's stamp: the first word for the journal and for an RFC 3339 stamp, else
// the 15 bytes of the classic one.
size_t stampLength(std::string_view line, StampFormat format) {
  // Must recognise stamps the same way as syslogClock, or the split would start at the wrong byte.
  // Without a blank the journal case returns npos, which splitLogLine checks for.
  const size_t blank = line.find(' ');
  if (format == StampFormat::kJournal) return blank;
  const std::string_view first = line.substr(0, blank);
  if (first.size() >= 19 && first[4] == '-' && first[10] == 'T') return first.size();
  return 15;
}

// Whether an address is an IPv4 or IPv6 address in numeric form.
bool numericAddress(std::string_view ip) {
  // The strict bound leaves room for the terminating zero that inet_pton needs and the view does
  // not have. Host names fail both conversions.
  if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, ip.data(), ip.size());
  text[ip.size()] = '\0';
  unsigned char addr[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text, addr) == 1 || ::inet_pton(AF_INET6, text, addr) == 1;
}

// The first group is the whole match, the next two are the name and the address. Both results are
// views into message and live no longer than it does.
std::optional<failureMatch> matchWhole(std::string_view message, const RE2& re) {
  re2::StringPiece text(message.data(), message.size());
  re2::StringPiece groups[3];
  if (!re.Match(text, 0, text.size(), RE2::ANCHOR_BOTH, groups, 3)) return std::nullopt;
  return failureMatch{std::string_view(groups[1].data(), groups[1].size()),
                      std::string_view(groups[2].data(), groups[2].size())};
}

}  // namespace

// "Dec 15 10:30:05 web sshd[812]: Failed none for x" gives the program "sshd" and the message from
// "Failed" on. The first ": " after the host ends the tag; later ones stay in the message. A tag
// with a blank in it, or with a bracket not closed at its end, is refused.
std::optional<logLine> splitLogLine(std::string_view line, StampFormat format) {
  const size_t stamp = stampLength(line, format);
  if (stamp == std::string_view::npos || stamp >= line.size() || line[stamp] != ' ') {
    return std::nullopt;
  }
  std::string_view rest = line.substr(stamp + 1);
  const size_t host_end = rest.find(' ');
  if (host_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(host_end + 1);
  const size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view tag = rest.substr(0, colon);
  if (tag.empty() || tag.find(' ') != std::string_view::npos) return std::nullopt;
  std::string_view program = tag;
  if (const size_t open = tag.find('['); open != std::string_view::npos) {
    if (tag.back() != ']') return std::nullopt;
    program = tag.substr(0, open);
  }
  return logLine{program, rest.substr(colon + 2)};
}

std::optional<failureMatch> matchFailure(std::string_view message) {
  std::optional<failureMatch> m;
  // The fixed beginning selects the one pattern worth running, so other messages cost no regular
  // expression.
  if (message.starts_with("Failed ")) {
    m = matchWhole(message, failedPattern());
  } else if (message.starts_with("Invalid user ")) {
    m = matchWhole(message, invalidUserPattern());
  }
  if (!m || !numericAddress(m->ip)) return std::nullopt;
  return m;
}

// Unwraps "message repeated 3 times: [ Failed password for ...]" into the inner message and 3. No
// value means that the message is not such a wrapper, and Line then goes on with it as it stands.
std::optional<repeatedMessage> unrepeat(std::string_view message) {
  constexpr std::string_view kHead = "message repeated ";
  constexpr std::string_view kTimes = " times: [";
  if (!message.starts_with(kHead) || !message.ends_with("]")) return std::nullopt;
  std::string_view rest = message.substr(kHead.size());
  const size_t digits = rest.find_first_not_of("0123456789");
  // At most nine digits are accepted, so the count stays far from overflowing before it is capped.
  if (digits == 0 || digits == std::string_view::npos || digits > 9) return std::nullopt;
  auto times = base::ParseDecimal<int64_t>(rest.substr(0, digits));
  if (!times || *times < 1) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.starts_with(kTimes)) return std::nullopt;
  // The message ends with "]" and the text just matched ends with "[", so at least one more byte
  // follows and the subtraction cannot wrap below zero.
  rest = rest.substr(kTimes.size(), rest.size() - kTimes.size() - 1);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const bool capped = *times > kMaxRepeats;
  return repeatedMessage{rest, capped ? kMaxRepeats : *times, capped};
}

// Fills in only what the message tells; Line adds the time, key and repeats. The program is
// checked along with the text, so a message worded like a login but logged by another program is
// no event.
std::optional<authEvent> parseAuthMessage(std::string_view program, std::string_view message) {
  std::string_view m = base::TrimSpace(message);
  re2::StringPiece text(m.data(), m.size());
  re2::StringPiece a, b, c, d;
  authEvent ev;
  if (isSSHD(program)) {
    if (!RE2::PartialMatch(text, acceptedPattern(), &a, &b, &c, &d)) return std::nullopt;
    ev.Type = "ssh.login";
    ev.Method = str(a);
    ev.User = str(b);
    ev.SourceIP = str(c);
    ev.KeyFP = str(d);
    return ev;
  }
  const bool useradd = program == "useradd";
  if (useradd && RE2::PartialMatch(text, newUserPattern(), &a)) {
    ev.Type = "account.created";
    ev.User = str(a);
    return ev;
  }
  // Grants to groups other than the administrative ones give no event.
  if ((useradd || program == "usermod") && RE2::PartialMatch(text, addToGroupPattern(), &a, &b) &&
      isAdminGroup(b)) {
    ev.Type = "account.admin_granted";
    ev.User = str(a);
    ev.Group = str(b);
    return ev;
  }
  if (program == "gpasswd" && RE2::PartialMatch(text, addedByPattern(), &a, &b, &c) &&
      isAdminGroup(c)) {
    ev.Type = "account.admin_granted";
    ev.User = str(a);
    ev.By = str(b);
    ev.Group = str(c);
    return ev;
  }
  return std::nullopt;
}

// The first 16 bytes of the digest, as 32 hex digits. The same line always gives the same key, so
// an event read twice can be recognised; two identical lines with the same stamp share one as
// well.
std::string lineKey(std::string_view line) {
  auto d = base::Sha256(line);
  return "auth:" + base::HexLower(d.data(), 16);
}

std::vector<ipCount> topNIPs(std::vector<ipCount> all, size_t n) {
  auto before = [](const ipCount& a, const ipCount& b) {
    // Equal counts are ordered by the address text, so the same input gives the same list whatever
    // order it came in.
    return a.Count != b.Count ? a.Count > b.Count : a.IP < b.IP;
  };
  size_t keep = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                    before);
  all.resize(keep);
  return all;
}

// Writes a record as "<seconds>.<micros> <host> <comm>[<pid>]: <message>", the form that
// journalTime and splitLogLine take apart.
std::optional<std::string> journalJSONLine(std::string_view json) {
  journalRecordSax sax;
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax);
  if (!ok || !sax.object || !sax.msg || !sax.ts) return std::nullopt;
  char stamp[48];
  // The time is in microseconds: 1797361200000005 becomes "1797361200.000005". Without the zero
  // padding it would read ".5", half a second.
  std::snprintf(stamp, sizeof stamp, "%llu.%06llu ",
                static_cast<unsigned long long>(*sax.ts / 1000000),
                static_cast<unsigned long long>(*sax.ts % 1000000));
  std::string out = stamp;
  out.reserve(out.size() + sax.host.size() + sax.comm.size() + sax.pid.size() + sax.msg->size() +
              6);
  out += sax.host;
  out += ' ';
  out += sax.comm;
  out += '[';
  out += sax.pid;
  out += "]: ";
  out += *sax.msg;
  return out;
}

authScanner::authScanner(StampFormat format, base::Time start, base::Time now, authStats& stats,
                         Window window)
    : format_(format), start_(start), now_(now), stats_(stats), clock_(now), window_(window) {}

// The tests run from cheap to costly, and a line that fails one is dropped without being counted.
void authScanner::Line(std::string_view line) {
  unsigned kinds = lineKinds(line);
  if (kinds == 0) return;
  std::optional<base::Time> t = format_ == StampFormat::kSyslog ? clock_(line) : journalTime(line);
  // The start is excluded and now is included, so a window that begins where another ended does
  // not count a stamp on the border twice.
  if (!t || *t <= start_) return;
  if (*t > now_) {
    if (window_ == Window::kUpToNow) return;
    // In the other window mode a stamp from the future still counts, moved back to now so that no
    // time in the statistics lies ahead of the cycle.
    t = now_;
  }
  auto parts = splitLogLine(line, format_);
  if (!parts) return;
  std::string_view message = parts->message;
  int64_t times = 1;
  if (auto repeated = unrepeat(message)) {
    message = repeated->message;
    times = repeated->times;
    if (repeated->capped) ++stats_.cappedRepeats;
  }

  // A line with a failure text that does not match as a failure goes on to the event patterns,
  // because lineKinds did not look for the event texts in it.
  if ((kinds & (kFailedText | kInvalidText)) != 0 && isSSHD(parts->program)) {
    if (auto failure = matchFailure(message)) {
      stats_.addFailure(failure->user, failure->ip, *t, times);
      return;
    }
  }
  auto ev = parseAuthMessage(parts->program, message);
  if (!ev) return;
  ev->At = *t;
  // Taken from the whole line, stamp included, so the same action at another time gets another
  // key. It is set before addEvent, which counts its length in the event's cost.
  ev->Key = lineKey(line);
  ev->Repeats = times;
  stats_.addEvent(std::move(*ev));
}

}  // namespace stelvarin::collectors::security
