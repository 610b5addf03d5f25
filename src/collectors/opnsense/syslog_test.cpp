/*
 * Checks how a syslog line is split into tag and message, for both the RFC 3164 and the RFC 5424
 * framing. Two tables feed hand-written lines to splitSyslog and to structuredDataEnd, which finds
 * where the structured data stops. A fixture then has the system's logger program send real
 * datagrams to a loopback socket and splits what arrives, so the parser is also held against
 * framing the tests did not write themselves.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "collectors/opnsense/tailer.h"
#include "platform/runner.h"

namespace stelvarin::collectors::opnsense {
namespace {

struct SplitCase {
  std::string line;
  // No value means that the line must be rejected, which differs from a pair with an empty
  // message.
  std::optional<std::pair<std::string, std::string>> want;  // tag and message
};

TEST(SplitSyslog, Table) {
  using P = std::pair<std::string, std::string>;
  // After the structured data one blank is taken as the separator and the rest belongs to the
  // message: "-" followed by two blanks and "two" gives " two".
  const std::vector<SplitCase> cases = {
      {"<38>Mar 14 10:00:00 fw1 sshd[1234]: Failed password for root from 192.0.2.7 port 2222 ssh2",
       P{"sshd", "Failed password for root from 192.0.2.7 port 2222 ssh2"}},
      {"<134>1 2025-03-14T10:00:00+01:00 fw1 filterlog 4242 - - 5,,,0,igb0,match,block,in,4",
       P{"filterlog", "5,,,0,igb0,match,block,in,4"}},
      {"<134>1 2025-03-14T10:00:00+01:00 fw1 filterlog 4242 - [x@1 a=\"b\"] "
       "5,,,0,igb0,match,block,in,4",
       P{"filterlog", "5,,,0,igb0,match,block,in,4"}},
      // An escaped quote and a "]" inside a quoted value; two elements.
      {R"(<134>1 - fw1 audit - - [a@1 v="q\"]x" w="\\"][b@2] msg)", P{"audit", "msg"}},
      // Structured data with nothing after it, and with a blank only.
      {"<134>1 - - filterlog - - -", P{"filterlog", ""}},
      {"<134>1 - - filterlog - - - ", P{"filterlog", ""}},
      {"<134>1 - - filterlog - - -  two", P{"filterlog", " two"}},
      // Not split: an element never closed, a version other than 1, too few fields, no
      // structured data, a priority field too short.
      {R"(<134>1 - fw1 audit - - [a@1 v="never] closed)", std::nullopt},
      {"<134>2 2025-03-14T10:00:00Z fw1 filterlog 1 - - x", std::nullopt},
      {"<134>1 2025-03-14T10:00:00Z fw1 filterlog 1 -", std::nullopt},
      {"<134>1 2025-03-14T10:00:00Z fw1 filterlog 1 - x msg", std::nullopt},
      {"<1 - - a - - - m", std::nullopt},
      {"<>1 - - a - - - m", P{"a", "m"}},
      // RFC 3164 days: a blank before a one-digit day; a single blank does not split.
      {"<13>Jan  1 00:00:00 fw1 audit: m", P{"audit", "m"}},
      {"<13>Jan 1 00:00:00 fw1 audit: m", std::nullopt},
      {"<13>Jan 01 00:00:00 fw1 audit[]: m", std::nullopt},
      {"<1234>Jan 01 00:00:00 fw1 audit: m", std::nullopt},
      {"<13>Jan 01 00:00:00 fw1 audit m", std::nullopt},
      // Bytes that are not UTF-8 are ordinary characters of the host and the tag.
      {"<13>Jan 01 00:00:00 h\xff\xfe t\xe9g[7]: m\x80", P{"t\xe9g", "m\x80"}},
      {"", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = splitSyslog(c.line);
    if (!c.want) {
      EXPECT_FALSE(got) << c.line;
      // A rejected line has no tag or message to compare, and reading got would be undefined.
      continue;
    }
    // Must be an ASSERT, because the next lines dereference got. It ends the whole table at the
    // first line that fails to split.
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->tag, c.want->first) << c.line;
    EXPECT_EQ(got->message, c.want->second) << c.line;
  }
}

// The result is the offset just past the structured data, so "[a][b] m" gives 6, the position of
// the blank. No value means that it is malformed or unfinished.
TEST(StructuredDataEnd, Table) {
  EXPECT_EQ(structuredDataEnd("- rest"), 1u);
  EXPECT_EQ(structuredDataEnd("[a]"), 3u);
  EXPECT_EQ(structuredDataEnd("[a][b] m"), 6u);
  // The escaped "]" at offset 7 does not close the element; the bare one at offset 9 does, so the
  // end is 10.
  EXPECT_EQ(structuredDataEnd(R"([a x="\]"] m)"), 10u);
  // The escaped quote at offset 7 keeps the value open, so the "]" at 8 is still text. The value
  // closes at 9 and the element at 10.
  EXPECT_EQ(structuredDataEnd(R"([a x="\"]"] m)"), 11u);
  EXPECT_EQ(structuredDataEnd("[a x=\"]\"]"), 9u);
  EXPECT_EQ(structuredDataEnd("[a"), std::nullopt);
  // The input stops right after a backslash, so there is no escaped character left to skip.
  EXPECT_EQ(structuredDataEnd("[a x=\"\\"), std::nullopt);
  EXPECT_EQ(structuredDataEnd("x[a]"), std::nullopt);
  EXPECT_EQ(structuredDataEnd(""), std::nullopt);
}

// Lines framed by the system's own syslog client, received on a UDP socket.
class LoggerFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    // Zeroing the address leaves the port at 0, which makes bind choose a free one. getsockname
    // below then tells which port logger must send to.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when fd_ may still be -1.
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends msg with logger and the given framing options; returns the datagram received.
  std::string send(std::vector<std::string> opts, const std::string& tag, const std::string& msg) {
    platform::Command cmd;
    cmd.Name = "logger";
    // "-d" selects UDP, which the datagram socket needs, and "-t" sets the tag expected back from
    // the split.
    cmd.Args = {"-d", "-n", "127.0.0.1", "-P", std::to_string(port_), "-t", tag};
    cmd.Args.insert(cmd.Args.end(), opts.begin(), opts.end());
    // Ends the options, so a message that starts with a dash is not taken for one.
    cmd.Args.emplace_back("--");
    cmd.Args.push_back(msg);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    base::CancelOnDestroy guard(cancel);
    auto out = platform::Run(ctx, cmd);
    if (out.Err) {
      // ASSERT macros need a void function, so the failure is recorded by hand. The empty string
      // returned does not split either, which ends the test at its own ASSERT.
      ADD_FAILURE() << "logger: " << out.Err->Text() << ": " << out.Stderr;
      return "";
    }
    pollfd p{fd_, POLLIN, 0};
    // Bounds the wait to 20 seconds, as recv would block forever if nothing came. The socket is
    // bound before logger starts, so a datagram sent before this call is queued.
    if (::poll(&p, 1, 20000) != 1) {
      ADD_FAILURE() << "no datagram from logger";
      return "";
    }
    // Larger than any UDP payload, so one recv takes the whole datagram without cutting it.
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return "";
    // The length comes from recv because the buffer is not terminated. Newlines and NULs at the
    // end belong to the transport and would otherwise spoil the message comparison.
    std::string line(buf, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
    return line;
  }

  int fd_ = -1;
  int port_ = 0;
};

TEST_F(LoggerFraming, RealLinesSplit) {
  if (!platform::LookPath("logger")) GTEST_SKIP() << "logger is not installed";
  const std::string record =
      "5,,,1000000103,igb1,match,block,in,4,0x0,,64,0,0,DF,6,tcp,60,"
      "192.0.2.10,198.51.100.1,51234,443,0,S";
  struct Case {
    std::vector<std::string> opts;
    std::string tag, msg;
  };
  // The options vary what precedes the message: time quality data, "-" in place of the time and
  // structured data, an element with escaped quotes and an escaped "]", and the older header
  // without and with a process id. With "-i" the tag must still come back as plain "sshd".
  const std::vector<Case> cases = {
      {{"--rfc5424"}, "filterlog", record},
      {{"--rfc5424=notq,notime"}, "filterlog", record},
      {{"--rfc5424", "--sd-id", "origin@32473", "--sd-param", R"(note="a \"quoted\" \] text")"},
       "audit",
       "/index.php: Web GUI authentication error for 'admin' from 192.0.2.9"},
      {{"--rfc3164"}, "sshd", "Failed password for root from 192.0.2.7 port 2222 ssh2"},
      {{"--rfc3164", "-i"}, "sshd", "Accepted publickey for root from 192.0.2.9 port 22 ssh2"},
  };
  for (const auto& c : cases) {
    const std::string line = send(c.opts, c.tag, c.msg);
    auto got = splitSyslog(line);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(got->tag, c.tag) << line;
    EXPECT_EQ(got->message, c.msg) << line;
  }
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
