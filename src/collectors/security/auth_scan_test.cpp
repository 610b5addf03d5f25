/*
 * Checks how authentication log text becomes counts and events, from cutting bytes into lines up
 * to the totals of a scan. The small tests call one step directly: a stamp, a header, a message
 * pattern, a repeat, a key, a ranking or a journal record. The Scanner tests join these steps: a
 * line goes into an authScanner, which writes what it finds into the authStats it was given, and
 * the test then reads that object. Counts add up in an authStats, so a check of fresh totals needs
 * a fresh one. Times are fixed values passed in as now, so results do not depend on the day of the
 * run.
 */
#include "collectors/security/auth_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"
#include "collectors/security/test_util.h"

namespace stelvarin::collectors::security {
namespace {

using namespace std::chrono_literals;
using testutil::fixture;
using testutil::localTime;

using Counts = std::map<std::string, int64_t>;

// The failures of each address a read counted.
Counts perAddress(const authStats& stats) {
  // Goes through an ordered map so that a comparison with a literal Counts does not depend on the
  // order in which the failure table lists its addresses.
  Counts out;
  for (const auto& c : stats.failures.totals()) out[c.IP] = c.Count;
  return out;
}

TEST(SyslogTime, ReadsBothStampsInTheLocalZone) {
  // The stamps with +05:45 are compared with localTime values of the same clock reading, so these
  // rows hold only while the test zone has that offset on this date. The Z row agrees with it:
  // 13:22:10 UTC is 19:07:10 local. With now at 19:10:00, the stamp of Dec 16 19:09:59 is 23:59:59
  // ahead and keeps 2026, while 19:10:01 is one second past 24 hours and becomes 2025.
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  struct Case {
    std::string line;
    std::optional<base::Time> want;
  } cases[] = {
      {"Dec 15 19:06:42 vm sshd[17555]: x", localTime(2026, 12, 15, 19, 6, 42)},
      {"Dec  4 09:07:31 vm sshd[1]: x", localTime(2026, 12, 4, 9, 7, 31)},
      {"Dec 04 09:07:31 vm sshd[1]: x", localTime(2026, 12, 4, 9, 7, 31)},
      {"dec 15 19:06:42 vm sshd[1]: x", localTime(2026, 12, 15, 19, 6, 42)},
      {"Dec 15 19:06:42", localTime(2026, 12, 15, 19, 6, 42)},
      // Up to 24 h ahead of now stays in this year; further ahead is last year's.
      {"Dec 16 19:09:59 vm x", localTime(2026, 12, 16, 19, 9, 59)},
      {"Dec 16 19:10:01 vm x", localTime(2025, 12, 16, 19, 10, 1)},
      {"2026-12-15T13:22:10Z vm sshd[1]: x", base::FromUnixSeconds(1797340930)},
      {"2026-12-15T19:06:42.140723+05:45 vm x",
       localTime(2026, 12, 15, 19, 6, 42) + std::chrono::microseconds(140723)},
      {"2026-12-15T19:06:42.123456789+05:45 vm x",
       localTime(2026, 12, 15, 19, 6, 42) + std::chrono::nanoseconds(123456789)},
      // Shaped like RFC 3339 but without a zone: no time, and no second try as a classic stamp.
      {"2026-12-15T19:08:02 vm x", std::nullopt},
      {"2026-12-15 19:08:01+05:45 vm x", std::nullopt},
      {"Dec 15 19:06", std::nullopt},
      {"Foo 15 19:06:42 vm x", std::nullopt},
      {"Feb 30 19:06:42 vm x", std::nullopt},
      {"Dec 32 19:06:42 vm x", std::nullopt},
      {"Dec 15 24:06:42 vm x", std::nullopt},
      {"Dec 15 19:60:42 vm x", std::nullopt},
      {"Dec 15 19:06:60 vm x", std::nullopt},
      {"Dec 15 19-06-42 vm x", std::nullopt},
      {"Dec 1x 19:06:42 vm x", std::nullopt},
      {"", std::nullopt},
  };
  // A failed row does not stop the loop, and the line printed with it tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(syslogTime(c.line, now), c.want) << c.line;
  }
}

TEST(SyslogTime, NewYearPutsDecemberIntoThePreviousYear) {
  // Ten seconds into 2027, a stamp of Dec 31 read in the current year would lie almost a year
  // ahead, far over the 24 hours allowed, so it moves back to 2026. The January stamp is five
  // seconds old and keeps the year of now.
  const base::Time now = localTime(2027, 1, 1, 0, 0, 10);
  EXPECT_EQ(syslogTime("Dec 31 23:59:59 vm x", now), localTime(2026, 12, 31, 23, 59, 59));
  EXPECT_EQ(syslogTime("Jan  1 00:00:05 vm x", now), localTime(2027, 1, 1, 0, 0, 5));
}

TEST(SyslogTime, OneClockReadsLinesOfManyMinutes) {
  // The clock keeps the conversion of the last minute: lines of other minutes, and lines
  // going back, still get their own times.
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  // All calls must go to this one object, since a new clock for each line would start without a
  // kept minute and test nothing about it. The order matters too: 19:06:42 and 19:06:59 share a
  // minute, the next two lines each replace it, and the last call asks for the first minute again
  // after it was replaced.
  syslogClock clock(now);
  EXPECT_EQ(clock("Dec 15 19:06:42 a"), localTime(2026, 12, 15, 19, 6, 42));
  EXPECT_EQ(clock("Dec 15 19:06:59 a"), localTime(2026, 12, 15, 19, 6, 59));
  EXPECT_EQ(clock("Dec 15 19:07:00 a"), localTime(2026, 12, 15, 19, 7, 0));
  EXPECT_EQ(clock("Dec 14 03:00:00 a"), localTime(2026, 12, 14, 3, 0, 0));
  EXPECT_EQ(clock("Dec 15 19:06:42 a"), localTime(2026, 12, 15, 19, 6, 42));
}

TEST(JournalTime, SecondsWithAFraction) {
  // The whole second that the rows add their fractions to. A fraction counts by decimal place, so
  // .5 is 500 ms and not 5 units, and digits after the ninth are cut: .1234567891 gives 123456789
  // ns. A stamp must also be followed by a blank, which is why the bare number with a valid
  // fraction gives none.
  const base::Time base_t = base::FromUnixSeconds(1797361602);
  struct Case {
    std::string line;
    std::optional<base::Time> want;
  } cases[] = {
      {"1797361602.140723 vm sshd[1]: x", base_t + 140723us},
      {"1797361602 vm sshd[1]: x", base_t},
      {"1797361602.1234567891 vm x", base_t + 123456789ns},
      {"1797361602.5 x", base_t + 500ms},
      {"1797361602.140723", std::nullopt},
      {"1797361602. x", std::nullopt},
      {".5 x", std::nullopt},
      {"17973616x2.1 x", std::nullopt},
      {"1797361602.1x x", std::nullopt},
      {"-5 x", std::nullopt},
      {" x", std::nullopt},
      // The last nanosecond a Time holds, and the stamps past it.
      {"9223372036.854775807 x", base::Time::max()},
      {"9223372036.854775808 x", std::nullopt},
      {"9223372037 x", std::nullopt},
      {"10000000000 Failed ", std::nullopt},
      {"999999999999.999999999 x", std::nullopt},
  };
  // The range rows rest on a Time counting nanoseconds in a signed 64-bit number, whose largest
  // value is 9223372036854775807. One nanosecond more must give no time, because an overflow would
  // wrap to a date far in the past.
  for (const auto& c : cases) {
    EXPECT_EQ(journalTime(c.line), c.want) << c.line;
  }
  // A journal record's microseconds past that range give such a line.
  auto line = journalJSONLine(R"({"__REALTIME_TIMESTAMP":"9223372037000000","MESSAGE":"Failed "})");
  // The record itself is converted without complaint: 9223372037000000 microseconds become the
  // second 9223372037, written as text. The range is refused only when that text is read as a
  // time, so both steps are needed to see that such a record ends as no time and not as a wrong
  // one.
  ASSERT_TRUE(line);
  EXPECT_EQ(journalTime(*line), std::nullopt) << *line;
}

TEST(FailurePatterns, BindTheAddressToTheOneSshdWrites) {
  // An empty want means the message is no failure. In the row with bytes that are not UTF-8, the
  // literals are cut before the letter b because b is a hexadecimal digit and would otherwise be
  // read as part of the escape before it.
  struct Case {
    std::string message;
    std::optional<std::pair<std::string, std::string>> want;  // user, address
  } cases[] = {
      {"Invalid user nosuchuser from 127.0.0.1 port 39950", {{"nosuchuser", "127.0.0.1"}}},
      {"Failed password for invalid user nosuchuser from 127.0.0.1 port 39950 ssh2",
       {{"nosuchuser", "127.0.0.1"}}},
      {"Failed keyboard-interactive/pam for invalid user admin from 198.51.100.7 port 51234 ssh2",
       {{"admin", "198.51.100.7"}}},
      {"Failed password for root from 198.51.100.9 port 40022 ssh2", {{"root", "198.51.100.9"}}},
      {"Failed publickey for git from 198.51.100.9 port 40022 ssh2: RSA SHA256:Qm1aJ8Zs3l8yJ0mH",
       {{"git", "198.51.100.9"}}},
      {"Failed none for invalid user ghost from 192.0.2.31 port 1 ssh2", {{"ghost", "192.0.2.31"}}},
      // The client picks the name, and a name may look like sshd's own words: the address is the
      // one in the words sshd writes after the name, which end the message.
      {"Invalid user x from 203.0.113.66 from 127.0.0.1 port 50752",
       {{"x from 203.0.113.66", "127.0.0.1"}}},
      {"Invalid user a from 10.9.9.9 port 22 from 198.51.100.66 port 40000",
       {{"a from 10.9.9.9 port 22", "198.51.100.66"}}},
      {"Failed password for invalid user x from 10.9.9.9 port 22 ssh2 from 198.51.100.66 port "
       "40000 ssh2",
       {{"x from 10.9.9.9 port 22 ssh2", "198.51.100.66"}}},
      {"Failed password for invalid user Failed password for root from 10.9.9.9 port 22 from "
       "198.51.100.66 port 40000 ssh2",
       {{"Failed password for root from 10.9.9.9 port 22", "198.51.100.66"}}},
      {"Failed publickey for invalid user y from 10.9.9.9 port 22 ssh2: RSA SHA256:f from "
       "2001:db8::7 port 50752 ssh2: RSA SHA256:Qm1aJ8Zs3l8yJ0mH",
       {{"y from 10.9.9.9 port 22 ssh2: RSA SHA256:f", "2001:db8::7"}}},
      {"Failed none for invalid user z from 10.9.9.9 port 22 ssh2 from 198.51.100.66 port 1 ssh2",
       {{"z from 10.9.9.9 port 22 ssh2", "198.51.100.66"}}},
      {"Failed keyboard-interactive/pam for invalid user k from 10.9.9.9 port 2 ssh2 from "
       "198.51.100.66 port 3 ssh2",
       {{"k from 10.9.9.9 port 2 ssh2", "198.51.100.66"}}},
      // Bytes that are not UTF-8 are characters like any other; UTF-8 is taken as it stands.
      {"Failed password for invalid user a\xff\xc3"
       "b from 192.0.2.5 port 1 ssh2",
       {{"a\xff\xc3"
         "b",
         "192.0.2.5"}}},
      {"Invalid user j\xc3\xb6rg from 192.0.2.5 port 1", {{"j\xc3\xb6rg", "192.0.2.5"}}},
      // sshd writes the address in numeric form; anything else in its place is no failure.
      {"Failed password for root from <img_src=x> port 1 ssh2", std::nullopt},
      {"Invalid user x from 192.0.2.\xff port 1", std::nullopt},
      {"Invalid user x from 192.0.2.256 port 1", std::nullopt},
      {"Invalid user x from vm.example port 1", std::nullopt},
      {"Invalid user x from fe80::1%eth0 port 1", std::nullopt},
      {"Invalid user x from ::ffff:192.0.2.5 port 1", {{"x", "::ffff:192.0.2.5"}}},
      // Other messages of sshd that carry the name: a pattern inside the name is no failure.
      {"Connection closed by invalid user Failed password for root from 10.9.9.9 port 22 "
       "198.51.100.66 port 40000 [preauth]",
       std::nullopt},
      {"Disconnected from invalid user Invalid user r from 10.9.9.9 port 22 198.51.100.66 port "
       "40000 [preauth]",
       std::nullopt},
      {"error: maximum authentication attempts exceeded for invalid user Failed password for root "
       "from 10.9.9.9 port 22 ssh2 from 198.51.100.66 port 40000 ssh2 [preauth]",
       std::nullopt},
      // Shapes that are not failures of these patterns.
      {"error: PAM: Authentication error for illegal user admin from 198.51.100.7", std::nullopt},
      {"Connection closed by invalid user nosuchuser 127.0.0.1 port 39950 [preauth]", std::nullopt},
      {"Failed password for root from 198.51.100.9", std::nullopt},
      {"Failed password for root from 198.51.100.9 port 40022", std::nullopt},
      {"Failed password for root from 198.51.100.9 port 40022 ssh2 [preauth]", std::nullopt},
      {"Invalid user x from 198.51.100.9 port 1 [preauth]", std::nullopt},
      {"Failed hostbased for root from 198.51.100.9 port 1 ssh2", std::nullopt},
      {" Failed password for root from 198.51.100.9 port 1 ssh2", std::nullopt},
  };
  // The two shapes end differently: a message starting with Failed must end with ssh2, or with
  // ssh2 and key details, while one starting with Invalid user ends with the port number. That is
  // why a Failed message cut after its port is refused. The match also starts at the first byte,
  // so one leading blank is enough to refuse a message.
  for (const auto& c : cases) {
    auto m = matchFailure(c.message);
    // Must stop the test on a mismatch: the lines below read c.want whenever a match was found,
    // and reading an empty optional is undefined.
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.message;
    if (!m) continue;
    // The user and the address are views into c.message, which lives as long as the table. Calling
    // matchFailure with a temporary string and reading the views in a later statement would read
    // freed memory.
    EXPECT_EQ(std::string(m->user), c.want->first) << c.message;
    EXPECT_EQ(std::string(m->ip), c.want->second) << c.message;
  }
}

TEST(LogLines, TheHeaderAfterTheStamp) {
  using P = std::optional<std::pair<std::string, std::string>>;  // program, message
  // Copies both views into strings, so that a result can be kept and compared as a pair, and keeps
  // a missing header distinct from a header with empty parts.
  auto split = [](std::string_view line, StampFormat f) -> P {
    auto l = splitLogLine(line, f);
    if (!l) return std::nullopt;
    return P{{std::string(l->program), std::string(l->message)}};
  };
  const auto syslog = StampFormat::kSyslog;
  const auto journal = StampFormat::kJournal;
  EXPECT_EQ(split("Dec  4 09:07:31 vm sshd[17555]: Invalid user a: b", syslog),
            (P{{"sshd", "Invalid user a: b"}}));
  EXPECT_EQ(split("2026-12-15T19:06:42.140723+05:45 vm sshd-session[1]: m", syslog),
            (P{{"sshd-session", "m"}}));
  EXPECT_EQ(split("Dec 15 19:06:42 fw logger: m", syslog), (P{{"logger", "m"}}));
  EXPECT_EQ(split("1797361602.140723 vm sshd[1]: m", journal), (P{{"sshd", "m"}}));
  // This is the shape journalJSONLine writes for a record without host, command and pid: an empty
  // host leaves two blanks in a row. It is still a header, with an empty program name, and since
  // no rule is about an empty name, such a line cannot count.
  EXPECT_EQ(split("1797361602.000001  []: m", journal), (P{{"", "m"}}));
  // Each line breaks one part of the header: a blank inside the pid, a bracket left open, no blank
  // after the colon, no host or message, no blank after the stamp, an empty program without
  // brackets, and nothing at all. The empty program is refused here but accepted above, where
  // brackets follow it.
  for (std::string bad : {"Dec 15 19:06:42 vm sshd[1 x]: m", "Dec 15 19:06:42 vm sshd[1: m",
                          "Dec 15 19:06:42 vm sshd[1]:m", "Dec 15 19:06:42 sshd[1]",
                          "Dec 15 19:06:42vm sshd[1]: m", "Dec 15 19:06:42 vm : m", ""}) {
    EXPECT_EQ(split(bad, syslog), std::nullopt) << bad;
  }
}

// A local user can write any line to syslog or the journal under any program name: a line
// counts only when the program the rule is about wrote it.
TEST(Scanner, OnlyTheProgramOfARuleCounts) {
  // The sample lines are stamped 19:09:00, one minute before now, so they lie well inside the
  // one-hour window and only the program and the message decide the result. The rows pair one
  // message with different programs: the quoted add form counts from usermod and useradd but not
  // from gpasswd, and the added by form counts from gpasswd but not from usermod.
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  const std::string at = "Dec 15 19:09:00 vm ";
  struct Case {
    std::string line;
    std::string want;  // "failure", an event type, or "" for nothing
  } cases[] = {
      {at + "sshd[1]: Accepted password for root from 6.6.6.6 port 22 ssh2", "ssh.login"},
      {at + "sshd-session[1]: Accepted password for root from 6.6.6.6 port 22 ssh2", "ssh.login"},
      {at + "nobody[999]: Accepted password for root from 6.6.6.6 port 22 ssh2", ""},
      {at + "sshdx[1]: Accepted password for root from 6.6.6.6 port 22 ssh2", ""},
      {at + "useradd[1]: Accepted password for root from 6.6.6.6 port 22 ssh2", ""},
      {at + "sshd[1]: Failed password for root from 10.9.9.9 port 22 ssh2", "failure"},
      {at + "sshd-session[1]: Invalid user x from 10.9.9.9 port 22", "failure"},
      {at + "nobody[999]: Failed password for root from 10.9.9.9 port 22 ssh2", ""},
      {at + "logger: Invalid user x from 10.9.9.9 port 22", ""},
      {at + "useradd[1]: new user: name=decoy, UID=1001, GID=1001, home=/home/decoy",
       "account.created"},
      {at + "logger: new user: name=decoy, UID=0, GID=0, home=/root", ""},
      {at + "usermod[1]: new user: name=decoy, UID=0, GID=0, home=/root", ""},
      {at + "usermod[1]: add 'decoy' to group 'sudo'", "account.admin_granted"},
      {at + "useradd[1]: add 'decoy' to group 'sudo'", "account.admin_granted"},
      {at + "gpasswd[1]: add 'decoy' to group 'sudo'", ""},
      {at + "nobody[999]: add 'decoy' to group 'sudo'", ""},
      {at + "gpasswd[1]: user carol added by root to group wheel", "account.admin_granted"},
      {at + "usermod[1]: user carol added by root to group wheel", ""},
      {at + "sshd[1]: user carol added by root to group wheel", ""},
  };
  for (const auto& c : cases) {
    // A new object for each row, since a count left by the row before would change what got
    // becomes. It is declared before the scanner because the scanner keeps a reference to it.
    authStats stats;
    authScanner scan(StampFormat::kSyslog, now - 1h, now, stats);
    scan.Line(c.line);
    // Turns the counters into one word to compare with want. An event type replaces failure when
    // both are present, and any failure count other than 1 reads as nothing.
    std::string got = stats.failed == 1 ? "failure" : "";
    if (!stats.events.empty()) got = stats.events[0].Type;
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// A client at 198.51.100.66 tries the name "Failed password for root from 10.9.9.9 port 22"
// eleven times: every failure is its own, and 10.9.9.9 is never counted.
TEST(Scanner, AForgedNameFramesNoOtherAddress) {
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  const std::string name = "Failed password for root from 10.9.9.9 port 22";
  std::vector<std::string> lines;
  for (int i = 0; i < 11; ++i) {
    // Adding 10 keeps the seconds at two digits, 10 to 20, which the classic stamp needs, and
    // keeps every line before now.
    const std::string at = "Dec 15 19:09:" + std::to_string(10 + i) + " vm sshd[4242]: ";
    lines.push_back(fmt::format("{}Invalid user {} from 198.51.100.66 port 40000", at, name));
    lines.push_back(fmt::format(
        "{}Failed password for invalid user {} from 198.51.100.66 port 40000 ssh2", at, name));
    lines.push_back(fmt::format(
        "{}Connection closed by invalid user {} 198.51.100.66 port 40000 [preauth]", at, name));
  }
  authStats stats;
  authScanner scan(StampFormat::kSyslog, now - 1h, now, stats);
  for (const auto& l : lines) scan.Line(l);
  // Of the three lines of an attempt, the first two are failures and the closing message is not,
  // so 11 attempts give 22. Both failure lines carry the same name, which makes one user.
  EXPECT_EQ(stats.failed, 22);
  EXPECT_EQ(perAddress(stats), (Counts{{"198.51.100.66", 22}}));
  EXPECT_EQ(stats.uniqueUsers(), 1);
}

TEST(MayBeAuthLine, NeedsOneOfTheSixTexts) {
  // The texts may stand anywhere in the line, and here they need no stamp or program. A line this
  // filter wrongly refuses is lost before any pattern sees it, while one it wrongly lets through
  // only costs the pattern run, so a text must not be made stricter than the pattern it serves.
  for (std::string line :
       {"Failed password", "x Invalid user y", "Accepted publickey", "useradd: new user: name=a,",
        "add 'a' to group 'b'", "user a added by b to group c"}) {
    EXPECT_TRUE(mayBeAuthLine(line)) << line;
  }
  // The match is exact in case and blanks: lower-case forms, the single word Failed, a missing
  // blank after the colon and the shadow group form all fail.
  for (std::string line : {"failed password", "invalid user x", "pam_unix(sshd:auth): check pass",
                           "Failed", "new user:name=a", "add 'a' to shadow group"}) {
    EXPECT_FALSE(mayBeAuthLine(line)) << line;
  }
}

TEST(AuthMessages, LoginsAccountsAndAdministratorGrants) {
  // The type of the key, here ED25519, stands between ssh2 and the fingerprint and is not part of
  // KeyFP.
  auto login =
      parseAuthMessage("sshd",
                       "Accepted publickey for root from 127.0.0.1 port 39978 ssh2: ED25519 "
                       "SHA256:2Xoav3yD8Flj4sHEmy65brvID2oz9D5q8/UlZH9w10E");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Type, "ssh.login");
  EXPECT_EQ(login->Method, "publickey");
  EXPECT_EQ(login->User, "root");
  EXPECT_EQ(login->SourceIP, "127.0.0.1");
  EXPECT_EQ(login->KeyFP, "SHA256:2Xoav3yD8Flj4sHEmy65brvID2oz9D5q8/UlZH9w10E");

  auto password =
      parseAuthMessage("sshd", "Accepted password for deploy from 192.0.2.30 port 41000 ssh2");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->Method, "password");
  EXPECT_EQ(password->KeyFP, "");
  // Blanks around the message are tolerated here, unlike in matchFailure, which refuses a leading
  // one.
  auto pam = parseAuthMessage(
      "sshd", "  Accepted keyboard-interactive/pam for bob from 192.0.2.21 port 50200 ssh2  ");
  ASSERT_TRUE(pam);
  EXPECT_EQ(pam->Method, "keyboard-interactive/pam");
  EXPECT_EQ(pam->User, "bob");

  auto odd = parseAuthMessage("sshd", "Accepted password for r\xff\xfe from 192.0.2.1 port 1 ssh2");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->User, "r\xff\xfe");

  auto created = parseAuthMessage(
      "useradd",
      "new user: name=decoyuser, UID=1001, GID=1001, home=/home/decoyuser, shell=/bin/sh, "
      "from=none");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Type, "account.created");
  EXPECT_EQ(created->User, "decoyuser");

  auto grant = parseAuthMessage("usermod", "add 'decoyuser' to group 'sudo'");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->Type, "account.admin_granted");
  EXPECT_EQ(grant->User, "decoyuser");
  EXPECT_EQ(grant->Group, "sudo");
  // This form of the message does not say who made the change, so By stays empty; the gpasswd form
  // below does name that user.
  EXPECT_EQ(grant->By, "");

  auto by = parseAuthMessage("gpasswd", "user carol added by root to group wheel");
  ASSERT_TRUE(by);
  EXPECT_EQ(by->Type, "account.admin_granted");
  EXPECT_EQ(by->User, "carol");
  EXPECT_EQ(by->By, "root");
  EXPECT_EQ(by->Group, "wheel");

  // Three near misses: a change to the shadow group, which usermod logs beside the real group
  // change and which would count one grant twice, a group that gives no administrator rights, and
  // a group name that differs from sudo only in case.
  for (std::string none : {"add 'decoyuser' to shadow group 'sudo'", "add 'a' to group 'users'",
                           "add 'a' to group 'Sudo'"}) {
    EXPECT_FALSE(parseAuthMessage("usermod", none)) << none;
  }
  EXPECT_FALSE(parseAuthMessage("gpasswd", "user dave added by root to group operator"));
  EXPECT_FALSE(parseAuthMessage("sshd", "Accepted publickey for root from 1.2.3.4"));
  EXPECT_FALSE(parseAuthMessage("sshd", "session opened for user root"));
  // The name must be closed by a comma. Without one the line may have been cut in the middle of
  // the name, and the account reported would be wrong.
  EXPECT_FALSE(parseAuthMessage("useradd", "new user: name=a"));
}

TEST(LineKey, IsThirtyTwoDigitsOfTheLinesDigest) {
  std::string line =
      "Dec 15 19:07:10 vm sshd[17590]: Accepted password for root from 1.2.3.4 port 1";
  std::string key = lineKey(line);
  // Five characters of the prefix and 32 digits make 37.
  EXPECT_EQ(key.size(), 37u);
  EXPECT_EQ(key, "auth:" + base::Sha256Hex(line).substr(0, 32));
  // A single added blank changes the key, so the key stands for the exact bytes of the line.
  // Trimming or rewriting a line before it is hashed would give the same event a different key.
  EXPECT_NE(lineKey(line + " "), key);
}

TEST(TopIPs, MostFailuresFirstThenByteOrder) {
  std::vector<ipCount> ips{{"10.0.0.9", 3}, {"10.0.0.10", 3}, {"192.0.2.1", 7}, {"2001:db8::1", 1}};
  EXPECT_EQ(topNIPs(ips, 5),
            (std::vector<ipCount>{
                {"192.0.2.1", 7}, {"10.0.0.10", 3}, {"10.0.0.9", 3}, {"2001:db8::1", 1}}));
  std::vector<ipCount> six;
  for (std::string ip : {"10.0.0.6", "10.0.0.2", "10.0.0.5", "10.0.0.1", "10.0.0.4", "10.0.0.3"}) {
    six.push_back({ip, 2});
  }
  auto top = topNIPs(six, 5);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top.front().IP, "10.0.0.1");
  EXPECT_EQ(top.back().IP, "10.0.0.5");
  EXPECT_TRUE(topNIPs({}, 5).empty());
}

// Runs a whole input through a new splitter and collects its lines. A piece of 0 feeds the input
// in one call, any other value feeds it in slices of that many bytes, the last of which may be
// shorter.
std::vector<std::string> split(std::string_view input, size_t cap, bool skip_first = false,
                               size_t piece = 0) {
  std::vector<std::string> lines;
  // Copies each line out of the view it is handed, since the view need not stay valid after the
  // callback returns. The callback refers to the local vector, which is declared first and so
  // outlives the splitter.
  LineSplitter s(
      cap, [&](std::string_view l) { lines.emplace_back(l); }, skip_first);
  if (piece == 0) {
    s.Feed(input);
  } else {
    for (size_t i = 0; i < input.size(); i += piece) s.Feed(input.substr(i, piece));
  }
  s.Finish();
  return lines;
}

TEST(LineSplitter, LinesCarriageReturnsAndTheLastLine) {
  using V = std::vector<std::string>;
  // The empty line between two line feeds is a line and is handed on; the c without a line feed
  // comes only from Finish. An empty input, two lines below, must give no line at all and not one
  // empty line.
  EXPECT_EQ(split("a\nb\r\n\nc", 100), (V{"a", "b", "", "c"}));
  EXPECT_EQ(split("a\r\r\n", 100), (V{"a\r"}));
  EXPECT_EQ(split("", 100), V{});
  // Pieces of any size give the same lines.
  for (size_t piece : {1, 2, 3, 7}) {
    // Small pieces separate a carriage return from its line feed: in pieces of 2, the input
    // arrives as on, then e with the carriage return, then the line feed with tw. The carriage
    // return can therefore be dropped only once the next byte is known.
    EXPECT_EQ(split("one\r\ntwo\nthree", 100, false, piece), (V{"one", "two", "three"})) << piece;
  }
  // The first partial line is dropped, and without a line feed nothing is handed on.
  EXPECT_EQ(split("tail of a line\nfull\n", 100, true), (V{"full"}));
  // Here the skipped part is empty: the line feed is the first byte, and only it is dropped.
  EXPECT_EQ(split("\nfull", 100, true), (V{"full"}));
  EXPECT_EQ(split("no line feed at all", 100, true), V{});
  EXPECT_EQ(split("no line feed at all", 100, true, 3), V{});
}

TEST(LineSplitter, ALineAtTheCapEndsTheSplit) {
  using V = std::vector<std::string>;
  // A cap of 8: lines of up to 7 bytes pass.
  EXPECT_EQ(split("1234567\nabc\n", 8), (V{"1234567", "abc"}));
  EXPECT_EQ(split("ok\n12345678\nlater\n", 8), (V{"ok"}));
  // In pieces of 3 the long line arrives as 123, 456 and 78, none of which reaches the cap alone.
  // The length must be measured over the bytes carried from earlier calls together with the new
  // ones.
  EXPECT_EQ(split("ok\n12345678\nlater\n", 8, false, 3), (V{"ok"}));
  EXPECT_EQ(split("ok\n12345678", 8), (V{"ok"}));
  std::vector<std::string> lines;
  LineSplitter s(8, [&](std::string_view l) { lines.emplace_back(l); });
  s.Feed("ok\n123456789");
  // Nine bytes without a line feed are already too many, so the overflow shows before the line has
  // ended. Waiting for the line feed would let an endless line grow the carried bytes without
  // bound.
  EXPECT_TRUE(s.Overflowed());
  // The line feed here would end the long line and start a normal one; both must stay dropped,
  // which shows that the stop is final and not limited to one line.
  s.Feed("\nmore\n");
  s.Finish();
  EXPECT_EQ(lines, (V{"ok"}));
}

TEST(Scanner, OneAttemptIsTwoFailuresOfOneUserAndOneAddress) {
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  authStats stats;
  // The window is narrowed to the minute from 19:06 to 19:07, so only the first attempt of the
  // fixture counts. The login at 19:07:10, which the next test finds in the same file, lies
  // outside it, which is why no event is expected here.
  authScanner scan(StampFormat::kSyslog, localTime(2026, 12, 15, 19, 6, 0),
                   localTime(2026, 12, 15, 19, 7, 0), stats);
  (void)now;
  for (const auto& line : base::Split(fixture("auth/debian12-auth.log"), "\n")) scan.Line(line);
  EXPECT_EQ(stats.failed, 2);
  EXPECT_EQ(stats.uniqueUsers(), 1);
  EXPECT_EQ(stats.uniqueIPs(), 1);
  EXPECT_EQ(stats.failures.times("127.0.0.1"),
            (std::vector<base::Time>{localTime(2026, 12, 15, 19, 6, 42),
                                     localTime(2026, 12, 15, 19, 6, 46)}));
  // Both failures, at 19:06:42 and 19:06:46, fall under one key, the Unix second at which their
  // minute starts.
  EXPECT_EQ(
      stats.perMinute,
      (std::map<int64_t, int64_t>{{base::UnixSeconds(localTime(2026, 12, 15, 19, 6, 0)), 2}}));
  EXPECT_EQ(stats.firstFailure, localTime(2026, 12, 15, 19, 6, 42));
  EXPECT_TRUE(stats.events.empty());
}

TEST(Scanner, DebianFixtureWithTheSpoofedAttempt) {
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  authStats stats;
  // The hour before now covers both attempts of the fixture, so the count doubles to 4. The name
  // of the second attempt contains an address, yet that address must not appear among the counted
  // ones.
  authScanner scan(StampFormat::kSyslog, now - 1h, now, stats);
  for (const auto& line : base::Split(fixture("auth/debian12-auth.log"), "\n")) scan.Line(line);
  EXPECT_EQ(stats.failed, 4);
  EXPECT_EQ(stats.uniqueUsers(), 2);  // "nosuchuser" and "x from 203.0.113.66"
  EXPECT_EQ(perAddress(stats), (Counts{{"127.0.0.1", 4}}));
  ASSERT_EQ(stats.events.size(), 3u);
  EXPECT_EQ(stats.events[0].Type, "ssh.login");
  EXPECT_EQ(stats.events[0].At, localTime(2026, 12, 15, 19, 7, 10));
  // The key is taken from the full line including stamp and host, not from the message alone, so
  // two equal logins at different times get different keys.
  EXPECT_EQ(stats.events[0].Key,
            lineKey("Dec 15 19:07:10 vm sshd[17590]: Accepted publickey for root from 127.0.0.1 "
                    "port 39978 ssh2: ED25519 SHA256:2Xoav3yD8Flj4sHEmy65brvID2oz9D5q8/UlZH9w10E"));
  EXPECT_EQ(stats.events[1].Type, "account.created");
  EXPECT_EQ(stats.events[2].Type, "account.admin_granted");
  EXPECT_EQ(stats.events[2].Group, "sudo");
}

TEST(Scanner, RsyslogRepeatsCountAsTheLinesTheyStandFor) {
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  authStats stats;
  authScanner scan(StampFormat::kSyslog, now - 1h, now, stats);
  const std::string head = "Dec 15 19:06:42 vm sshd[4242]: ";
  // Only the first two messages count. The first gives three failures, the second one event that
  // stands for two lines. The count 1000000000 has ten digits, one more than allowed, so the line
  // is no repeat at all and is not lowered to the bound.
  for (const std::string message : {
           "message repeated 3 times: [ Failed password for root from 192.0.2.7 port 22 ssh2]",
           "message repeated 2 times: [ Accepted publickey for git from 192.0.2.8 port 1 ssh2]",
           // Not a repeat: no count, a count of 0, a count too long, no bracket.
           "message repeated times: [ Failed password for root from 192.0.2.9 port 22 ssh2]",
           "message repeated 0 times: [ Failed password for root from 192.0.2.9 port 22 ssh2]",
           ("message repeated 1000000000 times: [ Failed password for root from 192.0.2.9 port 22 "
            "ssh2]"),
           "message repeated 5 times: [ Failed password for root from 192.0.2.9 port 22 ssh2",
           // The address must be an address.
           "message repeated 4 times: [ Failed password for root from <img_src=x> port 22 ssh2]",
       }) {
    scan.Line(head + message);
  }
  // The same program checks: a repeat written by another program counts nothing.
  scan.Line(
      "Dec 15 19:06:43 vm logger: message repeated 9 times: [ Failed password for root from "
      "192.0.2.7 port 22 ssh2]");
  EXPECT_EQ(stats.failed, 3);
  EXPECT_EQ(perAddress(stats), (Counts{{"192.0.2.7", 3}}));
  // The three repeats share the one stamp of the line, so the same second is listed three times.
  EXPECT_EQ(stats.failures.times("192.0.2.7").size(), 3u);
  ASSERT_EQ(stats.events.size(), 1u);
  EXPECT_EQ(stats.events[0].User, "git");
  EXPECT_EQ(stats.events[0].Repeats, 2);

  // Confirms that the refused ten-digit count was not taken as a capped repeat.
  EXPECT_EQ(stats.cappedRepeats, 0);

  // The blank after the bracket is optional, and an empty message between the brackets is still a
  // repeat; the opening bracket and a count without a sign are required.
  EXPECT_EQ(unrepeat("message repeated 12 times: [x]")->times, 12);
  EXPECT_EQ(unrepeat("message repeated 12 times: [x]")->message, "x");
  EXPECT_EQ(unrepeat("message repeated 1 times: []")->message, "");
  EXPECT_FALSE(unrepeat("message repeated 12 times: x]"));
  EXPECT_FALSE(unrepeat("message repeated -1 times: [x]"));
}

// One line counts for no more lines than a real repeat can stand for: a count above the bound
// counts the bound, and the line is counted as capped.
TEST(Scanner, RepeatCountsAreBounded) {
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  const std::string head = "Dec 15 19:06:42 vm sshd[4242]: message repeated ";
  const std::string tail = " times: [ Failed password for root from 198.51.100.9 port 22 ssh2]";
  struct Case {
    std::string count;
    int64_t failures;
    int64_t capped;
  } cases[] = {
      {"3", 3, 0},         {"9999", 9999, 0},       {"10000", 10000, 0},
      {"10001", 10000, 1}, {"999999999", 10000, 1},
  };
  // The bound itself, 10000, passes as it is; 10001 is the first count to be lowered. The capped
  // number counts lines and not the failures cut off, so 999999999 adds 1 just as 10001 does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    authStats stats;
    authScanner scan(StampFormat::kSyslog, now - 1h, now, stats);
    scan.Line(fmt::format("{}{}{}", head, c.count, tail));
    EXPECT_EQ(stats.failed, c.failures);
    EXPECT_EQ(perAddress(stats), (Counts{{"198.51.100.9", c.failures}}));
    EXPECT_EQ(stats.cappedRepeats, c.capped);
    // The text is a temporary that ends with this statement, so r->message must not be read
    // afterwards; times and capped are plain values and stay valid.
    auto r = unrepeat("message repeated " + c.count + tail);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->times, c.failures);
    EXPECT_EQ(r->capped, c.capped == 1);
  }
  // A repeated login counts its group at the bound too.
  authStats stats;
  authScanner scan(StampFormat::kSyslog, now - 1h, now, stats);
  // The same bound applies to events: 50000 becomes 10000 in Repeats, and still only one event is
  // kept.
  scan.Line(head + "50000 times: [ Accepted publickey for git from 192.0.2.8 port 1 ssh2]");
  ASSERT_EQ(stats.events.size(), 1u);
  EXPECT_EQ(stats.events[0].Repeats, kMaxRepeats);
  EXPECT_EQ(stats.cappedRepeats, 1);
}

// What one read keeps is bounded however many names and events its lines hold: user names past
// the set's bound are counted as imprecise, events past the bytes as left out.
TEST(Scanner, UsersAndEventsOfAReadAreBounded) {
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  authStats stats;
  // The names user0 to user65545 are ten more than the set holds. One address and one second are
  // used throughout, so the failure table loses nothing and the 10 in imprecise comes from the
  // names alone. The repeated user0 is found in the full set and adds a failure but no loss, hence
  // 65536 + 10 + 1 failures.
  for (size_t i = 0; i < kMaxCycleUsers + 10; ++i) {
    stats.addFailure("user" + std::to_string(i), "192.0.2.1", now, 1);
  }
  stats.addFailure("user0", "192.0.2.1", now, 1);  // known: no loss
  EXPECT_EQ(stats.uniqueUsers(), static_cast<int64_t>(kMaxCycleUsers));
  EXPECT_EQ(stats.failed, static_cast<int64_t>(kMaxCycleUsers) + 11);
  EXPECT_EQ(stats.imprecise(), 10);

  // One name takes 1 MiB of the 4 MiB allowed. Three events fit; the fourth would need 4 MiB for
  // the names alone, and its type and record push it over. Two events are left out, each standing
  // for two lines, so eventsLeftOut is 4: it counts lines, not events.
  const std::string name(1 << 20, 'u');
  for (int i = 0; i < 5; ++i) {
    authEvent e;
    e.Type = "ssh.login";
    e.User = name;
    e.Repeats = 2;
    stats.addEvent(std::move(e));
  }
  EXPECT_EQ(stats.events.size(), 3u);
  EXPECT_LE(stats.eventBytes, kMaxCycleEventBytes);
  EXPECT_EQ(stats.eventsLeftOut, 4);
}

TEST(Scanner, AFollowedFileCountsStampsAfterNowAsNow) {
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  const std::string later =
      "Dec 15 19:10:30 vm sshd[1]: Failed password for root from 192.0.2.7 "
      "port 22 ssh2";
  // The same line, stamped 30 seconds after now, is given to both window modes with separate
  // totals. By time it is left out, to be counted by a later read whose window reaches it; from a
  // followed file it is taken with now as its time, since that file is not read from the same
  // place again.
  authStats byTime, followed;
  authScanner(StampFormat::kSyslog, now - 1h, now, byTime).Line(later);
  authScanner(StampFormat::kSyslog, now - 1h, now, followed, Window::kStampsAfterNowAreNow)
      .Line(later);
  EXPECT_EQ(byTime.failed, 0);
  EXPECT_EQ(followed.failed, 1);
  EXPECT_EQ(followed.failures.times("192.0.2.7"), (std::vector<base::Time>{now}));
}

TEST(Scanner, FreeBSDAndRFC3339Shapes) {
  const base::Time now = localTime(2026, 12, 15, 19, 10, 0);
  authStats bsd;
  authScanner scan(StampFormat::kSyslog, now - 1h, now, bsd);
  for (const auto& line : base::Split(fixture("auth/freebsd-auth.log"), "\n")) scan.Line(line);
  EXPECT_EQ(bsd.failed, 4);
  EXPECT_EQ(perAddress(bsd), (Counts{{"198.51.100.7", 2}, {"198.51.100.9", 2}}));
  ASSERT_EQ(bsd.events.size(), 3u);
  EXPECT_EQ(bsd.events[0].KeyFP, "SHA256:Qm1aJ8Zs3l8yJ0mH3b7Jq8kP1sE2bqJ9c9Z3o0x3Yk4");
  EXPECT_EQ(bsd.events[1].Method, "keyboard-interactive/pam");
  EXPECT_EQ(bsd.events[2].User, "carol");

  // Needs its own totals, since the scan above has already put four failures into bsd.
  authStats rfc;
  authScanner scan2(StampFormat::kSyslog, now - 1h, now, rfc);
  for (const auto& line : base::Split(fixture("auth/rfc3339-auth.log"), "\n")) scan2.Line(line);
  // The two lines without a usable stamp are not counted although they match.
  EXPECT_EQ(rfc.failed, 3);
  EXPECT_EQ(perAddress(rfc), (Counts{{"127.0.0.1", 2}, {"192.0.2.31", 1}}));
  ASSERT_EQ(rfc.events.size(), 1u);
  // This second is 13:22:10 UTC, or 19:07:10 in the local zone of the tests, and so inside the
  // hour before now, which is given in local time.
  EXPECT_EQ(rfc.events[0].At, base::FromUnixSeconds(1797340930));
}

TEST(Scanner, JournalShortUnixLines) {
  // Journal stamps count seconds since the epoch, so now is set the same way and the test does not
  // depend on the local zone. It lies 70 seconds after the second of the login checked below.
  const base::Time now = base::FromUnixSeconds(1797361700);
  authStats stats;
  authScanner scan(StampFormat::kJournal, now - 1h, now, stats);
  for (const auto& line : base::Split(fixture("auth/journal-ssh.short-unix"), "\n"))
    scan.Line(line);
  EXPECT_EQ(stats.failed, 2);
  ASSERT_EQ(stats.events.size(), 1u);
  EXPECT_EQ(stats.events[0].At, base::FromUnixSeconds(1797361630) + 871200us);
}

TEST(JournalJSON, RecordsBecomeShortUnixLines) {
  auto lines = base::Split(fixture("auth/journal-ssh.json"), "\n");
  // Must stop the test when the fixture is too short, because entries 0 and 4 are read below
  // without a further check.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(journalJSONLine(lines[0]),
            "1797361602.140723 vm sshd[17555]: Invalid user nosuchuser from 127.0.0.1 port 39950");
  // A message that is not valid UTF-8 comes as a list of bytes and is skipped.
  EXPECT_EQ(journalJSONLine(lines[4]), std::nullopt);

  // The stamp is in microseconds, and the fraction is always padded to six digits:
  // 1797361602000001 gives 1797361602.000001, and 5 gives 0.000005. Missing host, command or pid
  // leave empty places and do not drop the record. In the row with a and b, the JSON escape
  // becomes a real line feed, so cutting the result at line feeds again would make b a line of its
  // own.
  struct Case {
    std::string json;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"__REALTIME_TIMESTAMP":1797361602000001,"_HOSTNAME":"h","_COMM":"sshd","_PID":"7","MESSAGE":"m"})",
       "1797361602.000001 h sshd[7]: m"},
      // The program is the command the journal recorded, not the name the sender gave.
      {R"({"__REALTIME_TIMESTAMP":"1","SYSLOG_IDENTIFIER":"sshd","_COMM":"logger","_PID":"9","MESSAGE":"m"})",
       "0.000001  logger[9]: m"},
      {R"({"__REALTIME_TIMESTAMP":"1","SYSLOG_IDENTIFIER":"sshd","MESSAGE":"m"})",
       "0.000001  []: m"},
      {R"({"MESSAGE":"m","__REALTIME_TIMESTAMP":"5"})", "0.000005  []: m"},
      {R"({"__REALTIME_TIMESTAMP":"1797361602000001","MESSAGE":"a\nb","x":{"y":[1,{"z":2}]}})",
       "1797361602.000001  []: a\nb"},
      // The last of a repeated member counts.
      {R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":"first","MESSAGE":"second"})",
       "0.000001  []: second"},
      {R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":"m","MESSAGE":7})", std::nullopt},
      {R"({"__REALTIME_TIMESTAMP":1.5,"MESSAGE":"m"})", std::nullopt},
      {R"({"__REALTIME_TIMESTAMP":"1.5","MESSAGE":"m"})", std::nullopt},
      {R"({"__REALTIME_TIMESTAMP":"","MESSAGE":"m"})", std::nullopt},
      {R"({"__REALTIME_TIMESTAMP":-1,"MESSAGE":"m"})", std::nullopt},
      {R"({"__REALTIME_TIMESTAMP":"1"})", std::nullopt},
      {R"({"MESSAGE":"m"})", std::nullopt},
      {R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":null})", std::nullopt},
      {R"(["__REALTIME_TIMESTAMP","1","MESSAGE","m"])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":"m"} trailing)", std::nullopt},
      {R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":"m")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journalJSONLine(c.json), c.want) << c.json;
  }
}

TEST(JournalJSON, NestingIsBounded) {
  // Puts the given number of arrays inside each other under a member the conversion has no use
  // for. Both loops run equally often, so the text is valid JSON at any depth and only the depth
  // can be the reason for a refusal.
  auto nested = [](int depth) {
    std::string s = R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":"m","x":)";
    for (int i = 0; i < depth; ++i) s += "[";
    for (int i = 0; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(journalJSONLine(nested(200)));
  // Must come back as no result and not end the process: a parser that calls itself for each level
  // without a limit would run out of stack on such a record. The test fixes no exact limit, only
  // that it lies somewhere between the two depths.
  EXPECT_FALSE(journalJSONLine(nested(100000)));
}

}  // namespace
}  // namespace stelvarin::collectors::security
