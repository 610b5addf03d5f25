/*
 * Checks the access-log parser by feeding it literal lines and comparing the returned verdict and
 * the filled record with values written beside them. Small builders make a usable default or JSON
 * line, and a case changes one part of it, so a wrong verdict points at one rule. The table loops
 * name the current case with SCOPED_TRACE and assert the verdict before they look at fields. Two
 * tests go beyond tables: one reads each beginning of a line and holds it against the whole line,
 * the other mutates lines at random and compares the hand-written matchers with regular
 * expressions.
 */
#include "collectors/k8s/edge/access_log.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/re2.h"
#include "base/strings.h"
#include "base/time.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::string_literals;

// Names the same second as the local time in defaultLine (08:00:00 +0200 is 06:00:00 UTC), but
// with a nine-digit fraction and offset 0, so a test can tell which of the two times was taken.
// Its final blank is part of the 31 bytes that count toward the line limit. As a plain pointer it
// needs a std::string on one side of a "+".
constexpr const char* kPrefix = "2026-10-23T06:00:00.123456789Z ";
// Exactly 32 lower-case hex digits, the form the default format demands at its end. The table cuts
// 32 bytes off a line to put a shorter or upper-case id in its place.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// The arguments do not follow the order in the line: the user agent comes before status and bytes
// here but after them in the text. tail covers everything from the bracketed upstream name up to
// the blank before the id, so a test can replace the upstream and the free text together.
std::string defaultLine(
    const std::string& client = "203.0.113.9", const std::string& request = "GET /a/b?x=1 HTTP/1.1",
    const std::string& ua = "Mozilla/5.0 (X11; Linux x86_64)", const std::string& status = "404",
    const std::string& bytes = "153",
    const std::string& tail = "[default-web-80] [] 10.0.0.5:8080 153 0.003 404") {
  // The remote user and the referer are constant dashes; a test that needs another user goes
  // through withUser, and one that needs another referer writes the line out itself.
  return client + " - - [23/Oct/2026:08:00:00 +0200] \"" + request + "\" " + status + " " + bytes +
         " \"-\" \"" + ua + "\" 512 0.003 " + tail + " " + kID;
}

// Adds the braces only. The members arrive as raw JSON text, which lets a case pass in broken
// escapes, duplicates or bad literals unchanged.
std::string jsonLine(const std::string& members) { return "{" + members + "}"; }

// Holds the five members a usable JSON line needs and no time, so ParseAccessLine accepts it only
// behind kPrefix. Cases append members with a leading comma; since the last duplicate wins,
// appending "bytes":null takes the byte count away again. The lower-case method and the query are
// there to be changed by the parser: the record gets "POST" and "/api/x".
const std::string kJSONBase =
    R"("ip":"198.51.100.7","method":"post","path":"/api/x?y=1","status":"200","bytes":"12")";

// One row for ParseAccessLine. An empty client or path means the field is not compared, so a row
// states only what it is about.
struct lineCase {
  std::string name;
  std::string line;
  bool usable;
  std::string client = "";
  std::string path = "";
  // Empty is ambiguous here: it is compared only when the row's name contains "user agent".
  // Renaming such a row can therefore silently drop its check.
  std::string user_agent = "";
};

TEST(ParseAccessLine, Table) {
  // Fills the line to the limit exactly. The line with an empty user agent has 168 bytes and the
  // prefix 31, so 16384 - 199 gives 16185 letters. The boundary row adds "\r\n" and must still be
  // read whole, because line ends are not counted; one more letter moves the line to head reading.
  const std::string big_ua(16384 - defaultLine("203.0.113.9", "GET /a HTTP/1.1", "").size() -
                               std::string(kPrefix).size(),
                           'u');
  // The rows cut inside the id, the time or the request line must be refused although their client
  // is readable: only length leads to head reading, never a missing end. 9223372036854775808 is
  // one more than int64_t can hold. The user agent with a NUL needs the "s" suffix, since a plain
  // literal would end at that byte. Rows with "\xff" split the literal so that the following
  // letter is not read as another hex digit.
  std::vector<lineCase> cases = {
      {"default with prefix", kPrefix + defaultLine(), true, "203.0.113.9", "/a/b",
       "Mozilla/5.0 (X11; Linux x86_64)"},
      {"default without prefix keeps its own time", defaultLine(), true, "203.0.113.9", "/a/b"},
      {"line ends removed", kPrefix + defaultLine() + "\r\n\n", true, "203.0.113.9"},
      {"escaped quotes in user agent",
       kPrefix + defaultLine("203.0.113.9", "GET / HTTP/1.1", R"(curl \x22quoted\x22)"), true,
       "203.0.113.9", "/", R"(curl \x22quoted\x22)"},
      {"empty user agent", kPrefix + defaultLine("203.0.113.9", "GET / HTTP/1.1", ""), true,
       "203.0.113.9", "/", ""},
      {"ipv6 loopback", kPrefix + defaultLine("::1"), true, "::1"},
      {"mapped address", kPrefix + defaultLine("::ffff:203.0.113.9"), true, "203.0.113.9"},
      {"zone dropped", kPrefix + defaultLine("fe80::1%eth0"), true, "fe80::1"},
      {"leading zero refused", kPrefix + defaultLine("01.2.3.4"), false},
      {"bracketed address refused", kPrefix + defaultLine("[::1]"), false},
      {"address with port refused", kPrefix + defaultLine("203.0.113.9:443"), false},
      {"truncated inside id",
       (kPrefix + defaultLine()).substr(0, (kPrefix + defaultLine()).size() - 5), false},
      {"truncated inside bracket", std::string(kPrefix) + "203.0.113.9 - - [23/Oct/2026:08:00",
       false},
      {"truncated mid-quote",
       std::string(kPrefix) + "203.0.113.9 - - [23/Oct/2026:08:00:00 +0200] \"GET / HT", false},
      {"field after the id", kPrefix + defaultLine() + " extra", false},
      {"tab and NUL dropped from user agent",
       kPrefix + defaultLine("203.0.113.9", "GET / HTTP/1.1", "a\tb\0c"s), true, "203.0.113.9", "/",
       "abc"},
      {"invalid runs become one replacement each",
       kPrefix + defaultLine("203.0.113.9", "GET / HTTP/1.1",
                             "a\xff\xfe"
                             "b\xc3"
                             "c"),
       true, "203.0.113.9", "/",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c"},
      {"request line of two parts (HTTP/0.9)", kPrefix + defaultLine("1.2.3.4", "GET /ok"), true,
       "1.2.3.4", "/ok"},
      {"request line of one part", kPrefix + defaultLine("1.2.3.4", "GET"), false},
      {"request line of two parts with a blank after", kPrefix + defaultLine("1.2.3.4", "GET / "),
       false},
      {"protocol not HTTP", kPrefix + defaultLine("1.2.3.4", "GET / FTP/1.0"), false},
      {"double blank in request line", kPrefix + defaultLine("1.2.3.4", "GET  / HTTP/1.1"), false},
      {"id of 31 digits",
       std::string(kPrefix) + defaultLine().substr(0, defaultLine().size() - 32) +
           "0123456789abcdef0123456789abcde",
       false},
      {"id in upper case",
       std::string(kPrefix) + defaultLine().substr(0, defaultLine().size() - 32) +
           "0123456789ABCDEF0123456789ABCDEF",
       false},
      {"status 099", kPrefix + defaultLine("1.2.3.4", "GET / HTTP/1.1", "", "099"), false},
      {"status 600", kPrefix + defaultLine("1.2.3.4", "GET / HTTP/1.1", "", "600"), false},
      {"bytes 0", kPrefix + defaultLine("1.2.3.4", "GET / HTTP/1.1", "", "200", "0"), true,
       "1.2.3.4", "/"},
      {"bytes beyond int64",
       kPrefix + defaultLine("1.2.3.4", "GET / HTTP/1.1", "", "200", "9223372036854775808"), false},
      {"method of 17 letters", kPrefix + defaultLine("1.2.3.4", "ABCDEFGHIJKLMNOPQ / HTTP/1.1"),
       false},
      {"method with hyphen", kPrefix + defaultLine("1.2.3.4", "M-SEARCH / HTTP/1.1"), false},
      {"path without slash", kPrefix + defaultLine("1.2.3.4", "GET a/b HTTP/1.1"), false},
      {"path empty after cut", kPrefix + defaultLine("1.2.3.4", "GET ?x HTTP/1.1"), false},
      {"path not unescaped", kPrefix + defaultLine("1.2.3.4", "GET /%2e%2e/etc#f HTTP/1.1"), true,
       "1.2.3.4", "/%2e%2e/etc"},
      {"exactly 16384 bytes",
       kPrefix + defaultLine("203.0.113.9", "GET /a HTTP/1.1", big_ua) + "\r\n", true,
       "203.0.113.9", "/a", big_ua},
      // One byte more and the line is read in its head, which still names its client.
      {"16385 bytes", kPrefix + defaultLine("203.0.113.9", "GET /a HTTP/1.1", big_ua + "u"), true,
       "203.0.113.9", "/a", ""},
      {"16385 bytes of garbage", kPrefix + std::string(16385 - std::string(kPrefix).size(), 'g'),
       false},
      {"empty", "", false},
      {"only a line end", "\r\n", false},
      {"json with kubelet time", kPrefix + jsonLine(kJSONBase), true, "198.51.100.7", "/api/x"},
      {"json without any time", jsonLine(kJSONBase), false},
      {"json with a bad time behind a prefix",
       kPrefix + jsonLine(kJSONBase + R"(,"time":"23/Oct/2026:08:00:00 +0200")"), false},
      {"json numeric status",
       kPrefix + jsonLine(R"("ip":"1.2.3.4","method":"GET","path":"/","status":404,"bytes":"1")"),
       false},
      {"json two addresses",
       kPrefix +
           jsonLine(
               R"("ip":"1.2.3.4, 5.6.7.8","method":"GET","path":"/","status":"404","bytes":"1")"),
       false},
      {"json address with port",
       kPrefix +
           jsonLine(R"("ip":"1.2.3.4:80","method":"GET","path":"/","status":"404","bytes":"1")"),
       false},
      {"json address with blanks",
       kPrefix +
           jsonLine(R"("ip":" 1.2.3.4 ","method":"GET","path":"/","status":"404","bytes":"1")"),
       true, "1.2.3.4", "/"},
      {"json bytes -1",
       kPrefix +
           jsonLine(R"("ip":"1.2.3.4","method":"GET","path":"/","status":"404","bytes":"-1")"),
       false},
      {"json bytes dash",
       kPrefix + jsonLine(R"("ip":"1.2.3.4","method":"GET","path":"/","status":"404","bytes":"-")"),
       false},
      {"json signed status",
       kPrefix +
           jsonLine(R"("ip":"1.2.3.4","method":"GET","path":"/","status":"+404","bytes":"1")"),
       true, "1.2.3.4", "/"},
      {"short digits keep their digits", "20261023 x", false},
  };
  // The ASSERT in the body leaves the whole test at the first wrong verdict, so rows after it are
  // not run; a wrong field is only recorded and the loop goes on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accessRecord rec;
    // Gives the record old content, so that a refusal which forgets to clear it is seen below. On
    // success the same value would show up as a wrong client.
    rec.Client = "stale";
    bool ok = ParseAccessLine(c.line, rec);
    ASSERT_EQ(ok, c.usable);
    if (!ok) {
      EXPECT_TRUE(rec.Client.empty());
      EXPECT_EQ(rec.Status, 0);
      continue;
    }
    if (!c.client.empty()) {
      EXPECT_EQ(rec.Client, c.client);
    }
    if (!c.path.empty()) {
      EXPECT_EQ(rec.Path, c.path);
    }
    // The name test exists for rows that expect an empty user agent, which the second condition
    // alone would leave unchecked.
    if (c.name.find("user agent") != std::string::npos || !c.user_agent.empty()) {
      EXPECT_EQ(rec.UserAgent, c.user_agent);
    }
  }
}

// A line longer than the parser reads whole is read in its head: what the head holds whole is
// taken, a path it cuts is kept with the mark, and the record is marked Truncated.
TEST(ParseAccessLine, LongLinesReadInTheirHead) {
  // One piece is well below the limit, so cases join three of them: 18000 bytes, past 16384 even
  // before the rest of the line is added.
  const std::string high(6000, 'x');
  // Four characters a round, 20000 bytes in total. The cut can fall inside an escape.
  std::string escaped_high;  // nginx writes each byte of 0x80 and above as \xHH
  for (int i = 0; i < 5000; ++i) escaped_high += "\\xE9";
  // Six characters a round, 18000 bytes in total. The parser drops control characters, so this
  // text would decode to nothing; its length in the log is what pushes later members out of the
  // head.
  std::string escaped_controls;  // and each control byte, in JSON, as \u00XX
  for (int i = 0; i < 3000; ++i) escaped_controls += "\\u0001";
  // Longer than the limit by itself, so a line that holds it is cut inside it whatever comes
  // before.
  const std::string long_path = "/" + std::string(20000, 'p');
  const std::string cut = std::string(kCutMark);
  // Unlike lineCase, empty strings and a zero status are compared as they stand: they say that the
  // head did not supply the field.
  struct Case {
    std::string name;
    std::string line;
    bool usable;
    std::string client = "", method = "", path = "";  // path: "cut" for a cut path
    int status = 0;
    std::string user_agent = "", upstream = "";
  };
  // Several rows show which values depend on each other. A query cut by the head leaves "/q"
  // without a mark, since the "?" already ended the path. In "status without bytes" the head holds
  // "200", yet Status stays 0, because status and bytes are taken together or not at all. A very
  // long remote user hides the local time and all that follows, so only the client remains. Wrong
  // content before the cut, such as status 700 or a numeric JSON status, still refuses the line.
  const std::vector<Case> cases = {
      {"default, long user agent", defaultLine("203.0.113.9", "GET /a HTTP/1.1", escaped_high),
       true, "203.0.113.9", "GET", "/a", 404},
      {"default, long referer",
       "203.0.113.9 - - [23/Oct/2026:08:00:00 +0200] \"GET /a HTTP/1.1\" 200 5 \"" + escaped_high +
           "\" \"curl\" 512 0.003 [up] [] x " + kID,
       true, "203.0.113.9", "GET", "/a", 200},
      {"default, long path", defaultLine("203.0.113.9", "GET " + long_path + " HTTP/1.1"), true,
       "203.0.113.9", "GET", "cut", 0},
      {"default, long query", defaultLine("203.0.113.9", "GET /q?" + long_path + " HTTP/1.1"), true,
       "203.0.113.9", "GET", "/q", 0},
      {"default, HTTP/0.9 with a long path", defaultLine("203.0.113.9", "GET " + long_path), true,
       "203.0.113.9", "GET", "cut", 0},
      {"default, long remote user",
       "203.0.113.9 - " + high + high + high + " [23/Oct/2026:08:00:00 +0200] \"GET / HTTP/1.1\"",
       true, "203.0.113.9"},
      {"default, long free text keeps the upstream",
       defaultLine("203.0.113.9", "GET /a HTTP/1.1", "ua", "200", "1",
                   "[web-80] [] " + high + high + high),
       true, "203.0.113.9", "GET", "/a", 200, "ua", "web-80"},
      {"default, no address", defaultLine("not-an-address", "GET /a HTTP/1.1", escaped_high),
       false},
      {"default, other text after the address", "203.0.113.9 x " + high + high + high, false},
      {"default, bad request line", defaultLine("203.0.113.9", "GET  /a HTTP/1.1", escaped_high),
       false},
      {"default, bad status", defaultLine("203.0.113.9", "GET /a HTTP/1.1", escaped_high, "700"),
       false},
      {"json, long user agent after the answer",
       jsonLine(kJSONBase + R"(,"user_agent":")" + escaped_controls + "\""), true, "198.51.100.7",
       "POST", "/api/x", 200},
      {"json, long path before the answer",
       jsonLine(R"("ip":"198.51.100.7","method":"GET","path":")" + long_path +
                R"(","status":"200","bytes":"1")"),
       true, "198.51.100.7", "GET", "cut", 0},
      {"json, status without bytes",
       jsonLine(R"("ip":"198.51.100.7","status":"200","user_agent":")" + escaped_controls +
                R"(","bytes":"1")"),
       true, "198.51.100.7", "", "", 0},
      {"json, long member before the address",
       jsonLine(R"("user_agent":")" + escaped_controls + R"(","ip":"198.51.100.7")"), false},
      {"json, numeric status before the cut",
       jsonLine(R"("ip":"198.51.100.7","status":200,"user_agent":")" + escaped_controls + "\""),
       false},
      {"json, bad time before the cut",
       jsonLine(R"("ip":"198.51.100.7","time":"yesterday","user_agent":")" + escaped_controls +
                "\""),
       false},
      {"json, long unknown member",
       jsonLine(R"("ip":"198.51.100.7","method":"GET","x":[")" + high + high + high + "\""), true,
       "198.51.100.7", "GET"},
      {"json, not an object after the address",
       jsonLine(R"("ip":"198.51.100.7",)" + high + high + high), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = kPrefix + c.line;
    // Guards the table itself: a row short enough to be parsed whole would no longer test head
    // reading.
    ASSERT_GT(line.size(), kMaxAccessLineBytes);
    accessRecord rec;
    ASSERT_EQ(ParseAccessLine(line, rec), c.usable);
    if (!c.usable) {
      EXPECT_TRUE(rec.Client.empty());
      continue;
    }
    EXPECT_TRUE(rec.Truncated);
    EXPECT_EQ(rec.Client, c.client);
    EXPECT_EQ(rec.Method, c.method);
    // The exact cut position depends on the bytes before the path, so the test does not spell it
    // out. It asks for the mark at the end and, with the mark taken off, a beginning of long_path.
    if (c.path == "cut") {
      EXPECT_EQ(rec.Path.substr(rec.Path.size() - cut.size()), cut);
      EXPECT_TRUE(long_path.starts_with(rec.Path.substr(0, rec.Path.size() - cut.size())));
    } else {
      EXPECT_EQ(rec.Path, c.path);
    }
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_EQ(rec.UserAgent, c.user_agent);
    EXPECT_EQ(rec.Upstream, c.upstream);
    // In the default format the id is the last field, so a cut line has lost it; the JSON rows
    // carry no request_id.
    EXPECT_TRUE(rec.RequestID.empty());
    // Rows without a readable time of their own, such as the one with the long remote user, must
    // fall back to the kubelet time from kPrefix.
    EXPECT_NE(rec.Time.time, base::Time{});
  }
}

// Any head of a usable line reads as that line as far as it goes: whatever the head gives is
// what the whole line gives, and a path it cuts is a beginning of the whole one.
TEST(ParseAccessLine, EveryHeadAgreesWithItsLine) {
  const std::vector<std::string> lines = {
      defaultLine(),
      defaultLine("2001:db8::5", "GET /x/y?z HTTP/1.1", "curl/8"),
      defaultLine("203.0.113.9", "POST /%2e HTTP/1.0", ""),
      defaultLine("203.0.113.9", "GET /ok"),
      jsonLine(kJSONBase + R"(,"user_agent":"a\u0001b","host":"h","time":"2026-10-23T08:00:00Z")"),
      jsonLine(
          R"("time":"2026-10-23T08:00:00Z","ip":"::ffff:1.2.3.4","path":"/caf\u00e9\ud83d\ude00x","method":"GET","status":"404","bytes":"0","request_id":"r")"),
  };
  for (const std::string& line : lines) {
    accessRecord whole;
    bool has_time = false;
    // The shape decides which pair of functions is compared. They are called directly because
    // ParseAccessLine goes to the head readers only past the length limit, which these lines never
    // reach.
    const bool json = line[0] == '{';
    ASSERT_TRUE(json ? parseJSONAccess(line, whole, has_time)
                     : parseDefaultAccess(line, whole, has_time))
        << line;
    // The upper bound is included, so the last round hands the complete line to the head reader.
    for (size_t n = 1; n <= line.size(); ++n) {
      SCOPED_TRACE(line.substr(0, n));
      accessRecord head;
      // The argument is a view of a temporary string that ends with this statement. The checks
      // below are still valid because the record owns its strings.
      const bool ok = json ? parseJSONHead(line.substr(0, n), head, has_time)
                           : parseDefaultHead(line.substr(0, n), head, has_time);
      if (!ok) {
        EXPECT_TRUE(head.Client.empty());
        continue;
      }
      // Holds for the complete line as well: the head readers set the mark without knowing whether
      // anything was really cut off.
      EXPECT_TRUE(head.Truncated);
      EXPECT_EQ(head.Client, whole.Client);
      // An empty field means the head did not reach it, which is no disagreement. The same
      // reasoning guards the comparisons that follow.
      if (!head.Method.empty()) {
        EXPECT_EQ(head.Method, whole.Method);
      }
      // With the target "/a/b?x=1", a head that stops after "/a" gives "/a" plus the mark, and
      // "/a/b" must begin with "/a". The mark is three bytes of UTF-8, hence the size taken from
      // kCutMark.
      if (head.Path.ends_with(kCutMark)) {
        EXPECT_TRUE(
            whole.Path.starts_with(head.Path.substr(0, head.Path.size() - kCutMark.size())));
      } else if (!head.Path.empty()) {
        EXPECT_EQ(head.Path, whole.Path);
      }
      // Status stands for both numbers, since 0 is never a valid status. Bytes could not serve as
      // the sign: the last line of the list has a true count of 0.
      if (head.Status != 0) {
        EXPECT_EQ(head.Status, whole.Status);
        EXPECT_EQ(head.Bytes, whole.Bytes);
      }
      if (!head.UserAgent.empty()) {
        EXPECT_EQ(head.UserAgent, whole.UserAgent);
      }
      if (!head.Upstream.empty()) {
        EXPECT_EQ(head.Upstream, whole.Upstream);
      }
      if (!head.Protocol.empty()) {
        EXPECT_EQ(head.Protocol, whole.Protocol);
      }
    }
    // The whole line read as a head gives every field but the request id of a default line.
    accessRecord all;
    // The loop skips refused heads and empty fields, so a reader that refused everything would
    // pass it. Asking here for acceptance and for filled fields closes that gap.
    ASSERT_TRUE(json ? parseJSONHead(line, all, has_time) : parseDefaultHead(line, all, has_time));
    EXPECT_EQ(all.Client, whole.Client);
    EXPECT_EQ(all.Path, whole.Path);
    EXPECT_EQ(all.Status, whole.Status);
  }
}

TEST(ParseAccessLine, DefaultFields) {
  accessRecord rec;
  ASSERT_TRUE(ParseAccessLine(kPrefix + defaultLine(), rec));
  EXPECT_EQ(rec.Method, "GET");
  EXPECT_EQ(rec.Protocol, "HTTP/1.1");
  EXPECT_EQ(rec.Status, 404);
  EXPECT_EQ(rec.Bytes, 153);
  EXPECT_EQ(rec.Upstream, "default-web-80");
  EXPECT_EQ(rec.RequestID, kID);
  // Full needs five members that only a JSON line can carry.
  EXPECT_FALSE(rec.Full);
  EXPECT_TRUE(rec.Host.empty());
  // The line's own time wins over the kubelet's, with its offset.
  EXPECT_EQ(rec.Time.offset_seconds, 7200);
  // This is also the second named by kPrefix, so the instant alone would not show whose time was
  // used; the offset of 7200 does, as the kubelet's would be 0.
  EXPECT_EQ(base::FormatRFC3339UTC(rec.Time.time), "2026-10-23T06:00:00Z");
}

// nginx serves a request whose target is in absolute form (scheme and authority before the
// path): the line is read with the path alone, and the authority is not taken as the host.
TEST(ParseAccessLine, AbsoluteFormTargets) {
  // A row pairs the request target with the path expected from it; the rest of the line is the
  // same for all rows.
  struct Case {
    const char* target;
    const char* path;  // nullptr: unusable
  };
  const Case cases[] = {
      {"http://evil.example/abs", "/abs"},
      {"https://evil.example:8443/.env?x=1", "/.env"},
      {"HTTP://EVIL.EXAMPLE/Admin", "/Admin"},
      {"http://[2001:db8::1]:8080/wp-login.php#top", "/wp-login.php"},
      {"svn+ssh://evil.example/.git/config", "/.git/config"},
      {"http://evil.example/%2e%2e/etc", "/%2e%2e/etc"},
      {"http://evil.example//twice", "//twice"},
      {"http://evil.example", "/"},
      {"http://evil.example?q=1", "/"},
      {"http://evil.example/a/http://other.example/b", "/a/http://other.example/b"},
      // Origin form stays as it is.
      {"/http://evil.example/x", "/http://evil.example/x"},
      {"//evil.example/x", "//evil.example/x"},
      // No scheme, or no "://": no absolute form, and no path either.
      {"evil.example:443", nullptr},
      {"http:/evil.example/x", nullptr},
      {"1http://evil.example/x", nullptr},
      {"://evil.example/x", nullptr},
      {"*", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    accessRecord rec;
    const bool ok = ParseAccessLine(
        kPrefix + defaultLine("203.0.113.9", "GET "s + c.target + " HTTP/1.1"), rec);
    ASSERT_EQ(ok, c.path != nullptr);
    if (!ok) continue;
    EXPECT_EQ(rec.Path, c.path);
    // The default format has no host field, and the one named in the target must not fill it.
    EXPECT_EQ(rec.Host, "");
    EXPECT_EQ(rec.Client, "203.0.113.9");
    EXPECT_EQ(rec.Status, 404);
  }
}

TEST(ParseAccessLine, KubeletTimeAndReuse) {
  accessRecord rec;
  // The JSON text has no time member, so the record's time can only come from the prefix; the
  // nanoseconds in the next check prove it.
  ASSERT_TRUE(ParseAccessLine(kPrefix + jsonLine(kJSONBase + R"(,"host":"shop.example")"), rec));
  EXPECT_EQ(base::FormatRFC3339Nano(rec.Time.time, true), "2026-10-23T06:00:00.123456789Z");
  EXPECT_EQ(rec.Method, "POST");
  EXPECT_EQ(rec.Host, "shop.example");
  // A default line parsed into the same record leaves nothing of the JSON line behind.
  ASSERT_TRUE(ParseAccessLine(kPrefix + defaultLine(), rec));
  EXPECT_TRUE(rec.Host.empty());
  // The record still holds the default line at this point, so the empty path and id below show
  // that a refusal clears fields set by an earlier success.
  ASSERT_FALSE(ParseAccessLine("garbage", rec));
  EXPECT_TRUE(rec.Path.empty());
  EXPECT_TRUE(rec.RequestID.empty());
}

// The remote user is whatever Basic credentials a client sent: it ends at the first blank and
// "[" that begin nginx's local time in its one layout and are followed by "] \"". nginx escapes
// the double quote, so a user cannot end early. Each case is the text between "203.0.113.9 - "
// and the request line's opening quote.
TEST(ParseAccessLine, RemoteUserUpToNginxTime) {
  // time is the expected instant in UTC, or nullptr when the line must be refused.
  struct Case {
    const char* name;
    std::string user_and_time;
    const char* time;  // nullptr: unusable
  };
  // In "a time without the quote after it" the first bracket is followed by a blank and "[", so
  // the search goes on to the second: 14:53:51 at +0100 is 13:53:51 UTC. An offset of -0130 is
  // added instead, turning midnight into 01:30. "one blank" has two blanks before the bracket: the
  // first is the user, the second the separator. With a single blank the user would have no bytes,
  // and the line is refused.
  const Case cases[] = {
      {"dash", "- [17/Dec/2026:14:53:50 +0000]", "2026-12-17T14:53:50Z"},
      {"blank inside", "x y [17/Dec/2026:14:53:50 +0000]", "2026-12-17T14:53:50Z"},
      {"brackets and escaped quotes", R"(a[b] \x22c\x22 [17/Dec/2026:14:53:50 +0000])",
       "2026-12-17T14:53:50Z"},
      {"escaped tab", R"(\x09z [17/Dec/2026:14:53:50 +0000])", "2026-12-17T14:53:50Z"},
      {"one blank", "  [17/Dec/2026:14:53:50 +0000]", "2026-12-17T14:53:50Z"},
      {"a time without the quote after it",
       "u [17/Dec/2026:14:53:50 +0000] [17/Dec/2026:14:53:51 +0100]", "2026-12-17T13:53:51Z"},
      {"a time and more words", "u [17/Dec/2026:14:53:50 +0000] v [18/Dec/2026:00:00:00 -0130]",
       "2026-12-18T01:30:00Z"},
      {"a time and an escaped quote",
       R"(u [17/Dec/2026:14:53:50 +0000] \x22 [17/Dec/2026:14:53:52 +0000])",
       "2026-12-17T14:53:52Z"},
      {"a bracketed time as the whole user",
       "[17/Dec/2026:14:53:50 +0000] [17/Dec/2026:14:53:53 +0000]", "2026-12-17T14:53:53Z"},
      {"raw high bytes", "\xC3\xA9\xFF \xff\xfe [17/Dec/2026:14:53:50 +0000]",
       "2026-12-17T14:53:50Z"},
      // The only time stamp is not of nginx's layout.
      {"seconds of one digit", "x y [17/Dec/2026:14:53:5 +0000]", nullptr},
      {"hour of one digit", "- [17/Dec/2026:8:53:50 +0000]", nullptr},
      {"fraction of a second", "- [17/Dec/2026:14:53:50.5 +0000]", nullptr},
      {"two blanks before the offset", "- [17/Dec/2026:14:53:50  +0000]", nullptr},
      {"offset of five digits", "- [17/Dec/2026:14:53:50 +00000]", nullptr},
      {"month of digits", "- [17/012/2026:14:53:50 +0000]", nullptr},
      // The layout, but no time.
      {"unknown month", "- [17/Xyz/2026:14:53:50 +0000]", nullptr},
      {"31 November", "- [31/Nov/2026:14:53:50 +0000]", nullptr},
      // No user at all.
      {"empty user", " [17/Dec/2026:14:53:50 +0000]", nullptr},
      {"no user and no blank", "[17/Dec/2026:14:53:50 +0000]", nullptr},
  };
  // Begins with the blank and the quote that must follow the time's closing bracket, so a row's
  // last time is the one that can end the user.
  const std::string request =
      R"( "GET /.env HTTP/1.1" 200 3 "-" "curl/7.88.1" 114 0.000 [default-web-80] [] - - - - )"s +
      kID;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    accessRecord rec;
    const bool ok = ParseAccessLine(kPrefix + "203.0.113.9 - "s + c.user_and_time + request, rec);
    ASSERT_EQ(ok, c.time != nullptr);
    if (!ok) continue;
    EXPECT_EQ(base::FormatRFC3339UTC(rec.Time.time), c.time);
    EXPECT_EQ(rec.Client, "203.0.113.9");
    EXPECT_EQ(rec.Method, "GET");
    EXPECT_EQ(rec.Path, "/.env");
    EXPECT_EQ(rec.Status, 200);
    EXPECT_EQ(rec.UserAgent, "curl/7.88.1");
  }
  // The quote must follow the time's bracket and one blank.
  accessRecord rec;
  // Apart from the blank missing between "]" and the quote, this line is complete and has a valid
  // time, so that blank alone causes the refusal.
  EXPECT_FALSE(ParseAccessLine(
      "203.0.113.9 - x y [17/Dec/2026:14:53:50 +0000]\"GET / HTTP/1.1\" 200 3 \"-\" \"-\" 1 0.0 [] [] - "s +
          kID,
      rec));
}

// One row for parseJSONAccess. user_agent and full are compared for all usable rows, so their
// defaults state an empty user agent and a record that is not Full.
struct jsonCase {
  std::string name;
  std::string text;
  bool usable;
  std::string user_agent = "";
  bool full = false;
};

TEST(ParseJSONAccess, Table) {
  // Two of the five values are empty on purpose: Full asks whether a member is present, not
  // whether it has content.
  const std::string full5 =
      R"(,"host":"h","content_type":"","response_type":"text/html","next_action":"","rsc":"1")";
  // Appended after full5, "rsc":null undoes the earlier "1" and with it Full. Member names are
  // compared with Unicode case folding: the long s makes "status" match, without which that line
  // would lack a status, while the kelvin sign makes the unknown name "key", which is ignored.
  // Unknown members must still be valid JSON, so 01 and tru refuse the line. Two raw invalid bytes
  // become two replacement characters here, whereas a run in a default line becomes one.
  std::vector<jsonCase> cases = {
      {"plain", jsonLine(kJSONBase), true},
      {"all five set, some empty", jsonLine(kJSONBase + full5), true, "", true},
      {"without rsc not full",
       jsonLine(kJSONBase + R"(,"host":"h","content_type":"","response_type":"","next_action":"")"),
       true, "", false},
      {"null leaves a member unset", jsonLine(kJSONBase + full5 + R"(,"rsc":null)"), true, "",
       false},
      {"last duplicate wins",
       jsonLine(kJSONBase + R"(,"user_agent":"first","user_agent":"second")"), true, "second"},
      {"case-insensitive names",
       jsonLine(
           R"("IP":"1.2.3.4","Method":"GET","PATH":"/","Status":"200","bytes":"1","User_Agent":"x")"),
       true, "x"},
      {"kelvin sign folds to k",
       jsonLine(
           R"("ip":"1.2.3.4","method":"GET","path":"/","status":"200","bytes":"1","user_agent":"no","\u212Aey":"v")"),
       true, "no"},
      {"long s folds to s",
       jsonLine(R"("ip":"1.2.3.4","method":"GET","path":"/","\u017Ftatus":"200","bytes":"1")"),
       true},
      {"numeric status",
       jsonLine(R"("ip":"1.2.3.4","method":"GET","path":"/","status":200,"bytes":"1")"), false},
      {"boolean known member", jsonLine(kJSONBase + R"(,"user_agent":true)"), false},
      {"unknown boolean and object",
       jsonLine(kJSONBase + R"(,"upstream_ok":true,"extra":{"a":[1,2.5e3,null,{"b":"c"}]})"), true},
      {"unknown member invalid JSON", jsonLine(kJSONBase + R"(,"extra":{"a":01})"), false},
      {"unknown member bad literal", jsonLine(kJSONBase + R"(,"extra":tru)"), false},
      {"trailing text", jsonLine(kJSONBase) + " x", false},
      {"trailing blanks", jsonLine(kJSONBase) + " \t", true},
      {"second object", jsonLine(kJSONBase) + "{}", false},
      {"missing bytes", jsonLine(R"("ip":"1.2.3.4","method":"GET","path":"/","status":"200")"),
       false},
      {"null required member", jsonLine(kJSONBase + R"(,"bytes":null)"), false},
      {"escaped NUL dropped", jsonLine(kJSONBase + R"(,"user_agent":"a\u0000b")"), true, "ab"},
      {"lone high surrogate", jsonLine(kJSONBase + R"(,"user_agent":"a\ud800b")"), true,
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", jsonLine(kJSONBase + R"(,"user_agent":"\udc00")"), true,
       "\xEF\xBF\xBD"},
      {"surrogate pair", jsonLine(kJSONBase + R"(,"user_agent":"\ud83d\ude00")"), true,
       "\xF0\x9F\x98\x80"},
      {"high surrogate then plain escape", jsonLine(kJSONBase + R"(,"user_agent":"\ud83d\u0041")"),
       true,
       "\xEF\xBF\xBD"
       "A"},
      {"raw invalid bytes each replaced", jsonLine(kJSONBase + ",\"user_agent\":\"a\xff\xfe\""),
       true, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"raw control character", jsonLine(kJSONBase + ",\"user_agent\":\"a\tb\""), false},
      {"escaped tab dropped", jsonLine(kJSONBase + R"(,"user_agent":"a\tb")"), true, "ab"},
      {"bad escape", jsonLine(kJSONBase + R"(,"user_agent":"a\qb")"), false},
      {"time with offset", jsonLine(kJSONBase + R"(,"time":"2026-10-23T08:00:00.5+05:45")"), true},
      {"time lower-case t", jsonLine(kJSONBase + R"(,"time":"2026-10-23t08:00:00Z")"), false},
      {"time hour 24", jsonLine(kJSONBase + R"(,"time":"2026-10-23T24:00:00Z")"), false},
      {"time 30 February", jsonLine(kJSONBase + R"(,"time":"2026-02-30T08:00:00Z")"), false},
      {"empty time", jsonLine(kJSONBase + R"(,"time":"")"), false},
      {"not an object", "[1]", false},
      {"unterminated", "{\"ip\":\"1.2.3.4\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accessRecord rec;
    bool has_time = false;
    // Called without the kubelet time, so a row that has no time is usable here although
    // ParseAccessLine would refuse the same text.
    bool ok = parseJSONAccess(c.text, rec, has_time);
    ASSERT_EQ(ok, c.usable);
    if (!ok) continue;
    EXPECT_EQ(rec.UserAgent, c.user_agent);
    EXPECT_EQ(rec.Full, c.full);
    // Rows with a bad time have already left the loop, so for the remaining ones the flag must be
    // true exactly when the text has a time member.
    EXPECT_EQ(has_time, c.text.find("\"time\"") != std::string::npos);
  }
}

TEST(ParseJSONAccess, TimeKeepsOffset) {
  accessRecord rec;
  bool has_time = false;
  ASSERT_TRUE(parseJSONAccess(jsonLine(kJSONBase + R"(,"time":"2026-10-23T08:00:00.25+05:45")"),
                              rec, has_time));
  // The offset is +05:45, which is 20700 seconds. Taking it from 08:00:00.25 leaves the
  // 02:15:00.25 UTC expected next.
  EXPECT_EQ(rec.Time.offset_seconds, 5 * 3600 + 45 * 60);
  EXPECT_EQ(base::FormatRFC3339Nano(rec.Time.time, true), "2026-10-23T02:15:00.25Z");
}

TEST(NginxTime, Table) {
  // This parser is looser than the line matcher: an hour of one digit, two blanks before the
  // offset and a fraction of a second pass here, while RemoteUserUpToNginxTime shows whole lines
  // with them being refused. Days are checked against the calendar: 29 February exists in 2028 but
  // not in 2026. In refused rows offset is only a filler.
  struct {
    const char* text;
    bool ok;
    int offset;
  } cases[] = {
      {"23/Oct/2026:08:00:00 +0200", true, 7200}, {"23/oct/2026:08:00:00 -0130", true, -5400},
      {"23/OCT/2026:08:00:00 +0000", true, 0},    {"29/Feb/2028:08:00:00 +0000", true, 0},
      {"29/Feb/2026:08:00:00 +0000", false, 0},   {"31/Apr/2026:08:00:00 +0000", false, 0},
      {"23/Oct/2026:24:00:00 +0000", false, 0},   {"23/Oct/2026:8:00:00 +0000", true, 0},
      {"23/Oct/2026:08:60:00 +0000", false, 0},   {"23/Oct/2026:08:00:00  +0000", true, 0},
      {"23/Oct/2026:08:00:00.5 +0000", true, 0},  {"23/Oct/2026:08:00:00 0000", false, 0},
      {"23/Oct/2026:08:00:00 +0000x", false, 0},  {"23/Okt/2026:08:00:00 +0000", false, 0},
      {"3/Oct/2026:08:00:00 +0000", false, 0},    {"23/Oct/0001:08:00:00 +0000", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseNginxTime(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (t) {
      EXPECT_EQ(t->offset_seconds, c.offset);
    }
  }
}

TEST(SplitLogTimestamp, Conditions) {
  // The time stamp is judged by the place of the first blank as well as by its text: 24 fraction
  // digits push it to offset 45 and the split is refused, while 13 digits leave it at 34 and pass.
  struct {
    std::string line;
    bool split;
    std::string rest;
  } cases[] = {
      {"2026-10-23T08:00:00.123456789Z hello", true, "hello"},
      {"2026-10-23T08:00:00Z x", true, "x"},
      {"2026-10-23T08:00:00+05:45 x", true, "x"},
      {"2026-10-23T08:00:00Z ", false, "2026-10-23T08:00:00Z "},  // nothing after the blank
      {"20261023 0800 short", false, "20261023 0800 short"},      // under 21 bytes
      {"x026-10-23T08:00:00Z hello", false, "x026-10-23T08:00:00Z hello"},
      {"2026-10-23T08:00:00.123456789012345678901234Z x", false,
       "2026-10-23T08:00:00.123456789012345678901234Z x"},  // blank past byte 40
      {"2026-10-23 08:00:00 x y z", false, "2026-10-23 08:00:00 x y z"},
      {"2026-10-23T08:00:00.1234567891234Z x", true, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The result's rest is a view into the row's own string, which outlives the checks.
    auto s = splitLogTimestamp(c.line);
    EXPECT_EQ(s.time.has_value(), c.split);
    // In refused rows the expected rest repeats the line in full, so a failed attempt must not
    // swallow any bytes.
    EXPECT_EQ(s.rest, c.rest);
  }
}

TEST(ClientAddress, Table) {
  struct {
    const char* in;
    const char* out;  // nullptr: invalid
  } cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"0.0.0.0", "0.0.0.0"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"1..2.3", nullptr},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:1:1", "2001:db8:0:1::1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::ffff:cb00:7109", "203.0.113.9"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"fe80::1%eth0", "fe80::1"},
      {"fe80::1%", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"%eth0", nullptr},
      {"[::1]", nullptr},
      {"::1:80", "::1:80"},
      {"1.2.3.4:80", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"12345::1", nullptr},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:1.2.3.4", nullptr},
      {"::ffff:01.2.3.4", nullptr},
      {" \t1.2.3.4\xC2\xA0", "1.2.3.4"},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    bool ok = clientAddress(c.in, out);
    ASSERT_EQ(ok, c.out != nullptr);
    if (ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(IsControllerMessage, Table) {
  // The refused rows each break one element of a shape: the level in lower-case letters, a level
  // that is not empty, the severity letter, the fraction of the second, and the number after the
  // time.
  struct {
    std::string line;
    bool message;
  } cases[] = {
      {"2026/10/23 08:00:00 [error] 31#31: *1 connect() failed", true},
      {std::string(kPrefix) + "2026/10/23 08:00:00 [warn] 31#31: x", true},
      {"I1023 08:00:00.123456       7 controller.go:190] \"Configuration changes detected\"", true},
      {std::string(kPrefix) + "W1023 08:00:00.1 12 store.go:1] x", true},
      {"E1023 08:00:00.123 7 x\r\n", true},
      {"2026/10/23 08:00:00 [Error] x", false},
      {"2026/10/23 08:00:00 [] x", false},
      {"X1023 08:00:00.123 7 x", false},
      {"I1023 08:00:00 7 x", false},
      {"I1023 08:00:00.123 x", false},
      {std::string(kPrefix) + defaultLine(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsControllerMessage(c.line), c.message);
  }
}

// The default format and the controller messages written as regular expressions. They are the
// oracle for the hand-written matchers: in Latin-1 mode RE2 gives every byte one character, so
// "." and the negated classes match bytes of 0x80 and above one by one.
//
// kDefaultPattern takes the remote user as one word. The matcher takes it as the shortest text
// of at least one byte, any bytes, that is followed by a blank, nginx's time in its one layout
// in brackets, a blank and a double quote (kUserPattern); from that bracket on the line is held
// to kDefaultPattern as before.
const char* const kDefaultPattern =
    R"re(^(\S+) - \S+ \[([^\]]+)\] "([^"]*)" (\d{3}) (\d+) "[^"]*" "([^"]*)" \S+ \S+ \[([^\]]*)\] \[[^\]]*\] .* ([0-9a-f]{32})$)re";
// Has neither anchors nor groups, so it can be placed inside a larger pattern without shifting the
// group numbers. It checks the layout only: "31/Nov" and "Xyz" match it, and it is the later time
// parsing that refuses them.
const char* const kNginxTimePattern = R"re(\d{2}/[A-Za-z]{3}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})re";
// Anchored at the start only and ended by a blank, so it is used with PartialMatch and leaves the
// message text free.
const char* const kNginxErrorPattern = R"re(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[a-z]+\] )re";
// At least one blank must stand before the number, but several are allowed, since the number can
// be padded as in "08:00:00.123456       7".
const char* const kDiagnosticPattern = R"re(^[IWEF]\d{4} \d{2}:\d{2}:\d{2}\.\d+ +\d+ )re";

// Error logging is off because the test checks ok() itself. RE2's default that "." does not match
// a line feed stays in force, and the mutated lines do contain line feeds.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// An edit that changes the oracle's length fails here, before the comparison below is judged by a
// different pattern.
TEST(DefaultFormat, PatternLength) { EXPECT_EQ(std::string(kDefaultPattern).size(), 118u); }

// The line with its first " - - " holding user in place of the dash.
std::string withUser(std::string line, const std::string& user) {
  // The line must contain " - - ": if find returns npos, replace throws std::out_of_range. Five
  // bytes go out, and the user comes in between " - " and a blank.
  return line.replace(line.find(" - - "), 5, " - " + user + " ");
}

TEST(DefaultFormat, AgreesWithRegularExpressions) {
  const std::string whole = kDefaultPattern;
  const RE2 def(whole, latin1());
  // The lazy "+?" gives the shortest user, and (?s:.) lets it contain a line feed, which a plain
  // "." would not. The pattern covers only the front of the line, so it is used with PartialMatch.
  const RE2 user(R"re(^(\S+) - ((?s:.)+?) \[)re" + std::string(kNginxTimePattern) + R"re(\] ")re",
                 latin1());
  // The second half of the oracle, cut out of kDefaultPattern from its time group on. It has seven
  // groups, one fewer than the whole pattern, as the client is left behind.
  const RE2 from_time(whole.substr(whole.find(R"re(\[([^\]]+)\])re")), latin1());
  const RE2 nginx_time(kNginxTimePattern, latin1());
  const RE2 nginx_error(kNginxErrorPattern, latin1());
  const RE2 diagnostic(kDiagnosticPattern, latin1());
  ASSERT_TRUE(def.ok() && user.ok() && from_time.ok() && nginx_time.ok() && nginx_error.ok() &&
              diagnostic.ok());
  // Starting from valid or nearly valid text matters: random bytes would almost never match,
  // whereas a few edits to these lines land on both sides of the rules.
  std::vector<std::string> seeds = {
      defaultLine(),
      defaultLine("::ffff:203.0.113.9", "POST /api/graphql HTTP/2.0",
                  "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"),
      defaultLine("10.0.0.1", "GET /.env HTTP/1.1", "", "200", "0", "[] [] - - - - "),
      defaultLine("10.0.0.1", "GET / HTTP/1.1", "x", "200", "0", "[a] [b]"),
      withUser(defaultLine(), "x y"),
      withUser(defaultLine("10.0.0.1", "GET /.env HTTP/1.1"), R"(a[b] \x22c\x22)"),
      withUser(defaultLine(), "u [23/Oct/2026:08:00:00 +0200] v"),
      "2026/10/23 08:00:00 [error] 31#31: *1 upstream timed out",
      "I1023 08:00:00.123456       7 controller.go:190] \"Configuration changes detected\"",
      "W1023 08:00:00.1 12 x",
  };
  // Mostly the characters the patterns use as delimiters or classes, along with line ends, a tab
  // and two bytes of 0x80 and above, so that an edit is likely to touch a rule.
  const std::string alphabet = "\"[] -0123456789abcdefg/:.+\x80\xff\n\t\rIWEF";
  // A constant seed lets a failure be repeated with the same standard library; the distribution's
  // results may differ between libraries.
  std::mt19937 rng(20261023);
  // Gives an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int accepted = 0, gained = 0, messages = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string s = seeds[pick(seeds.size())];
    int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
      // One past the end is allowed so that an insertion can also append; erasing and overwriting
      // skip that position.
      size_t pos = pick(s.size() + 1);
      char c = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0:
          s.insert(pos, 1, c);
          break;
        case 1:
          if (pos < s.size()) s.erase(pos, 1);
          break;
        default:
          if (pos < s.size()) s[pos] = c;
          break;
      }
    }
    // What the matcher must give: the user up to nginx's time, the rest as kDefaultPattern.
    std::string g[8], client, user_text;
    bool want = RE2::PartialMatch(s, user, &client, &user_text) &&
                RE2::FullMatch(std::string_view(s).substr(client.size() + 3 + user_text.size() + 1),
                               from_time, &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7]);
    g[0] = client;
    // The groups are views into s, so s must stay unchanged until they have been compared.
    defaultFormatGroups got;
    bool have = matchDefaultFormat(s, got);
    ASSERT_EQ(have, want) << base::Quote(s);
    if (want) {
      ++accepted;
      // Listed in the order of the capture groups in kDefaultPattern, so that the index compares
      // like with like.
      std::string_view mine[8] = {got.client, got.time,       got.request,  got.status,
                                  got.bytes,  got.user_agent, got.upstream, got.request_id};
      for (int i = 0; i < 8; ++i)
        ASSERT_EQ(mine[i], g[i]) << "group " << i + 1 << " of " << base::Quote(s);
    }
    // Every line kDefaultPattern takes with a time of nginx's layout is taken alike.
    std::string o[8];
    if (RE2::FullMatch(s, def, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7])) {
      // kDefaultPattern accepts any text in the time's brackets, the matcher only nginx's layout.
      // Lines with another text there may differ and are left out of this check.
      if (RE2::FullMatch(o[1], nginx_time)) {
        ASSERT_TRUE(have) << base::Quote(s);
        for (int i = 0; i < 8; ++i)
          ASSERT_EQ(g[i], o[i]) << "group " << i + 1 << " of " << base::Quote(s);
      }
    } else if (have) {
      // Counts lines the matcher takes and the one-word pattern does not, for example with the
      // user "x y".
      ++gained;
    }
    // IsControllerMessage gets s with its line ends and time stamp, so the oracle has to remove
    // both before the patterns are applied.
    std::string_view body = s;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    // Borrowed from the code under test, so this comparison covers only what follows the time
    // stamp; the split itself is checked in the SplitLogTimestamp test.
    body = splitLogTimestamp(body).rest;
    bool want_msg = RE2::PartialMatch(body, nginx_error) || RE2::PartialMatch(body, diagnostic);
    if (want_msg) ++messages;
    ASSERT_EQ(IsControllerMessage(s), want_msg) << base::Quote(s);
  }
  // The mutations reach both sides of each matcher, and users the one-word pattern refused.
  EXPECT_GT(accepted, 10000);
  EXPECT_GT(gained, 1000);
  EXPECT_GT(messages, 10000);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
