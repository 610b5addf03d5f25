#include "collectors/security/ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "collectors/security/test_util.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::security {
namespace {

using namespace std::chrono_literals;
using testutil::names;
using testutil::value;

TEST(Sockstat, RowsAreReadFromTheRight) {
  struct Case {
    std::string row;
    std::optional<listeningSocket> want;
  } cases[] = {
      {"root     sshd        812  4   tcp6   *:22                  *:*",
       listeningSocket{"tcp", 22, "::", "sshd", 812}},
      {"root     sshd        812  5   tcp4   *:22                  *:*",
       listeningSocket{"tcp", 22, "0.0.0.0", "sshd", 812}},
      {"root ntpd 700 21 udp6 fe80::1%em0:123 *:*",
       listeningSocket{"udp", 123, "fe80::1%em0", "ntpd", 700}},
      {"root ntpd 700 22 udp6 ::1:123 *:*", listeningSocket{"udp", 123, "::1", "ntpd", 700}},
      {"root php-fpm: pool www 1210 9 tcp4 127.0.0.1:9000 *:*",
       listeningSocket{"tcp", 9000, "127.0.0.1", "php-fpm: pool www", 1210}},
      {"? ? ? ? tcp4 *:2049 *:*", listeningSocket{"tcp", 2049, "0.0.0.0", "", 0}},
      {"root sshd x12 4 tcp4 10.0.0.1:65535 *:*",
       listeningSocket{"tcp", 65535, "10.0.0.1", "sshd", 0}},
      {"root sshd 1 4 tcp4 *:1 *:*", listeningSocket{"tcp", 1, "0.0.0.0", "sshd", 1}},
      // Skipped: the header, other protocols, ports out of range, no colon, too few fields.
      {"USER     COMMAND    PID   FD  PROTO  LOCAL ADDRESS         FOREIGN ADDRESS", std::nullopt},
      {"mysql mysqld 955 18 tcp46 *:3306 *:*", std::nullopt},
      {"root sctpd 1300 4 sctp4 *:9899 *:*", std::nullopt},
      {"root x 1 4 TCP4 *:80 *:*", std::nullopt},
      {"root x 1 4 tcp4 *:0 *:*", std::nullopt},
      {"root x 1 4 tcp4 *:65536 *:*", std::nullopt},
      {"root x 1 4 tcp4 *:8o *:*", std::nullopt},
      {"root x 1 4 tcp4 *: *:*", std::nullopt},
      {"root x 1 4 tcp4 nocolon *:*", std::nullopt},
      {"root 1 4 tcp4 *:22 *:*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseSockstat(c.row + "\n").listed;
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.row;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.row;
    EXPECT_EQ(got[0], *c.want) << c.row;
  }
}

TEST(Sockstat, AnOverlongLineEndsTheParse) {
  std::string out = "root sshd 812 4 tcp4 *:22 *:*\n" + std::string(64 << 10, 'x') +
                    "\nroot sshd 812 5 tcp6 *:22 *:*\n";
  auto table = parseSockstat(out);
  EXPECT_EQ(table.listed.size(), 1u);
  EXPECT_EQ(table.counts.total, 1);
  EXPECT_FALSE(table.cut);
}

// What the parser keeps and reads is bounded: the first sockets are listed, every row within
// the bounds is counted, and a bound on lines or bytes ends the reading where it falls (a line
// cut by the byte bound is not read).
TEST(Sockstat, BoundsOnListedRowsLinesAndBytes) {
  const std::string row = "root sshd 812 4 tcp4 127.0.0.1:22 *:*\n";  // 38 bytes
  std::string out = "USER COMMAND PID FD PROTO LOCAL FOREIGN\n";
  for (int i = 0; i < 10; ++i) out += row;
  struct Case {
    sockstatLimits limits;
    size_t listed;
    int64_t total;
    bool cut;
  } cases[] = {
      {{.maxLines = 100, .maxBytes = 4096, .maxListed = 3}, 3, 10, false},
      {{.maxLines = 5, .maxBytes = 4096, .maxListed = 3}, 3, 4, true},
      {{.maxLines = 100, .maxBytes = 40 + 2 * 38 + 20, .maxListed = 3}, 2, 2, true},
      {{.maxLines = 100, .maxBytes = 4096, .maxListed = 0}, 0, 10, false},
  };
  for (const auto& c : cases) {
    // Fed in pieces of 7 bytes, as the program's output arrives.
    sockstatParser p(c.limits);
    for (size_t i = 0; i < out.size(); i += 7) p.Feed(std::string_view(out).substr(i, 7));
    p.Finish();
    auto& t = p.table();
    EXPECT_EQ(t.listed.size(), c.listed) << c.limits.maxLines << " " << c.limits.maxBytes;
    EXPECT_EQ(t.counts.total, c.total) << c.limits.maxLines << " " << c.limits.maxBytes;
    EXPECT_EQ(t.counts.loopback, c.total);
    EXPECT_EQ(t.cut, c.cut);
  }
}

TEST(Sockstat, Classification) {
  auto rows = [](std::vector<std::pair<std::string, int64_t>> addrs) {
    std::vector<listeningSocket> out;
    for (auto& [a, p] : addrs) out.push_back({"tcp", p, a, "x", 1});
    return out;
  };
  // Wildcards of both families are public; port 22 is listed once.
  auto c = classifySockets(rows({{"::", 22}, {"0.0.0.0", 22}}));
  EXPECT_EQ(c.total, 2);
  EXPECT_EQ(c.publicBind, 2);
  EXPECT_EQ(c.management, 1);
  EXPECT_EQ(c.managementList, std::vector<std::string>{"ssh/22"});
  // Loopback is never an exposure; a specific address is neither public nor loopback but exposed.
  c = classifySockets(rows({{"127.0.0.2", 5432}, {"192.0.2.10", 5432}, {"::1", 3306}}));
  EXPECT_EQ(c.publicBind, 0);
  EXPECT_EQ(c.loopback, 2);
  EXPECT_EQ(c.management, 1);
  EXPECT_EQ(c.managementList, std::vector<std::string>{"postgres/5432"});
  // The zone is ignored for the classification only.
  c = classifySockets(rows({{"::1%lo0", 6379}, {"fe80::1%em0", 6379}, {"", 2375}, {"*", 2376}}));
  EXPECT_EQ(c.loopback, 1);
  EXPECT_EQ(c.publicBind, 2);
  EXPECT_EQ(c.managementList,
            (std::vector<std::string>{"redis/6379", "docker/2375", "docker-tls/2376"}));
  EXPECT_EQ(stripZone("fe80::1%em0"), "fe80::1");
  EXPECT_TRUE(isLoopbackBindAddr("127.8.9.10"));
  EXPECT_FALSE(isLoopbackBindAddr("1270.0.0.1"));
}

TEST(Sockstat, SnapshotRecordKeys) {
  EXPECT_EQ(
      base::Dump(socketJson({"udp", 123, "fe80::1%em0", "ntpd", 700})),
      R"({"proto":"udp","port":123,"bind_addr":"fe80::1%em0","process_name":"ntpd","pid":700})");
}

class PortsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    usePath(testing::SourcePath("tests/fakebin") + ":" + oldPath_);
    ::setenv("FAKE_SOCKSTAT_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_SOCKSTAT_DIR");
  }
  void usePath(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }

  std::shared_ptr<PortsCollector> make(base::Duration timeout = 15s) {
    return NewPortsCollector("ports-host", {WithPortsLogger(log::Logger(sink_, log::Level::kDebug)),
                                            WithSockstatTimeout(timeout), WithPortsClock(clock_)});
  }
  std::vector<metrics::Metric> collect(PortsCollector& c) {
    auto r = c.Collect(base::Context::Background());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<metrics::Metric>{};
  }

  testing::TempDir dir_;
  std::string oldPath_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  stelvarin::testing::ManualClock clock_{base::FromUnixSeconds(1797361200)};
};

TEST_F(PortsCollectorTest, FreeBSDTable) {
  dir_.WriteFile("stdout", testutil::fixture("sockstat/freebsd-46l.txt"));
  auto c = make();
  auto ms = collect(*c);
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Path("args.log")), "-46l -P tcp,udp\n");
  EXPECT_EQ(names(ms), (std::vector<std::string>{
                           "security_open_ports_count", "security_public_bind_count",
                           "security_loopback_bind_count", "security_management_ports_public"}));
  EXPECT_EQ(value(ms, "security_open_ports_count"), 16);
  EXPECT_EQ(value(ms, "security_public_bind_count"), 7);
  EXPECT_EQ(value(ms, "security_loopback_bind_count"), 5);
  EXPECT_EQ(value(ms, "security_management_ports_public"), 2);
  for (const auto& m : ms) {
    EXPECT_EQ(m.Labels.at("source"), "sockstat");
    EXPECT_EQ(m.Labels.at("host"), "ports-host");
    EXPECT_EQ(m.Timestamp, ms[0].Timestamp);
  }
  EXPECT_EQ(testutil::find(ms, "security_management_ports_public")->Labels.at("ports"),
            "ssh/22,mysql/3306");
  EXPECT_FALSE(testutil::find(ms, "security_open_ports_count")->Labels.contains("ports"));

  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Type, "listening_ports");
  std::vector<std::string> keys;
  for (auto it = snaps[0].Payload.begin(); it != snaps[0].Payload.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ports", "open_ports_count", "public_bind_count",
                                            "loopback_bind_count", "management_ports_public"}));
  const auto& ports = snaps[0].Payload["ports"];
  ASSERT_EQ(ports.size(), 16u);
  EXPECT_EQ(base::Dump(ports[0]),
            R"({"proto":"tcp","port":22,"bind_addr":"::","process_name":"sshd","pid":812})");
  EXPECT_EQ(ports[14]["process_name"], "");  // the row of "?"
  EXPECT_EQ(snaps[0].Payload["open_ports_count"], 16);
  EXPECT_EQ(snaps[0].Payload["management_ports_public"], 2);
  EXPECT_TRUE(c->Snapshots().empty());

  auto done = sink_->WithMsg("listening sockets collected");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["count"], 16);
  EXPECT_EQ(done[0]["public"], 7);
  EXPECT_EQ(done[0]["loopback"], 5);
  EXPECT_EQ(done[0]["management_public"], 2);
}

// Any local user can open listening sockets on FreeBSD: 100,000 of them cost one bounded
// snapshot, and the gauges still count them all.
TEST_F(PortsCollectorTest, ManySocketsListTheFirstTwoThousand) {
  std::string out = "USER     COMMAND    PID   FD  PROTO  LOCAL ADDRESS         FOREIGN ADDRESS\n";
  out.reserve(size_t{100000} * 64);
  for (int i = 0; i < 100000; ++i) {
    const std::string addr = i % 2 == 0 ? "*" : "127.0.0.1";
    out += "user listener " + std::to_string(10000 + i) + " 4 tcp4 " + addr + ":" +
           std::to_string(30000 + i % 30000) + " *:*\n";
  }
  out += "root sshd 812 4 tcp4 *:22 *:*\n";
  dir_.WriteFile("stdout", out);
  auto c = make();
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "security_open_ports_count"), 100001);
  EXPECT_EQ(value(ms, "security_public_bind_count"), 50001);
  EXPECT_EQ(value(ms, "security_loopback_bind_count"), 50000);
  EXPECT_EQ(value(ms, "security_management_ports_public"), 1);
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  ASSERT_EQ(snaps[0].Payload["ports"].size(), kMaxListedSockets);
  EXPECT_EQ(snaps[0].Payload["ports"][0]["pid"], 10000);
  EXPECT_EQ(snaps[0].Payload["ports"][1999]["pid"], 11999);
  EXPECT_EQ(snaps[0].Payload["open_ports_count"], 100001);
  EXPECT_TRUE(
      sink_->WithMsg("sockstat output past its bound; only what came before is counted").empty());
}

// The snapshot goes out when the table changed, and otherwise once an hour.
TEST_F(PortsCollectorTest, AnUnchangedSnapshotIsStagedHourly) {
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 *:22 *:*\n");
  auto c = make();
  collect(*c);
  EXPECT_EQ(c->Snapshots().size(), 1u);
  clock_.advance(59min);
  EXPECT_EQ(collect(*c).size(), 4u);  // the gauges come every cycle
  EXPECT_TRUE(c->Snapshots().empty());
  clock_.advance(1min);
  collect(*c);
  EXPECT_EQ(c->Snapshots().size(), 1u);
  clock_.advance(1min);
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 *:22 *:*\nroot sshd 812 5 tcp6 *:22 *:*\n");
  collect(*c);
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Payload["open_ports_count"], 2);
  clock_.advance(1min);
  collect(*c);
  EXPECT_TRUE(c->Snapshots().empty());
}

// Output past the bounds is not read; what came before it counts, with a warning.
TEST_F(PortsCollectorTest, OutputPastItsBoundsIsLeftOut) {
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 *:22 *:*\nroot sshd 812 5 tcp6 *:22 *:*\n");
  auto c = NewPortsCollector("ports-host", {WithPortsLogger(log::Logger(sink_, log::Level::kDebug)),
                                            WithSockstatLimits({.maxLines = 1})});
  EXPECT_EQ(value(collect(*c), "security_open_ports_count"), 1);
  auto warned = sink_->WithMsg("sockstat output past its bound; only what came before is counted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["max_lines"], 1);
}

TEST_F(PortsCollectorTest, OnlyTheLastSnapshotIsPending) {
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 127.0.0.1:22 *:*\n");
  auto c = make();
  auto ms = collect(*c);
  // No management port on the network: 0 and no "ports" label.
  EXPECT_EQ(value(ms, "security_management_ports_public"), 0);
  EXPECT_FALSE(testutil::find(ms, "security_management_ports_public")->Labels.contains("ports"));
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 *:22 *:*\nroot sshd 812 5 tcp6 *:22 *:*\n");
  collect(*c);
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Payload["open_ports_count"], 2);
  EXPECT_TRUE(c->Snapshots().empty());
}

TEST_F(PortsCollectorTest, FailuresKeepTheEarlierSnapshotPending) {
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 *:22 *:*\n");
  // Long enough for a loaded machine to run the fake, short enough for the sleeping case.
  auto c = make(2s);
  ASSERT_EQ(collect(*c).size(), 4u);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"exit status 1",
       [&] {
         dir_.WriteFile("rc", "1");
         dir_.WriteFile("stderr", "sockstat: sysctl(): Operation not permitted\n");
       },
       "sockstat: exit status 1"},
      {"missing", [&] { usePath(dir_.Path("empty-bin")); },
       "sockstat: exec: \"sockstat\": executable file not found in $PATH"},
      {"sleeping", [&] { dir_.WriteFile("sleep", "30"); },
       "sockstat: signal: killed: context deadline exceeded"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sink_->Clear();
    k.arrange();
    EXPECT_TRUE(collect(*c).empty());
    auto warned = sink_->WithMsg("failed to enumerate listening sockets");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["error"], k.error);
    std::remove(dir_.Path("rc").c_str());
    std::remove(dir_.Path("sleep").c_str());
    usePath(testing::SourcePath("tests/fakebin") + ":" + oldPath_);
  }
  // The snapshot of the good cycle is still there.
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Payload["open_ports_count"], 1);
}

TEST_F(PortsCollectorTest, AHeaderAloneIsNothing) {
  auto c = make();
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 *:22 *:*\n");
  collect(*c);
  dir_.WriteFile("stdout", testutil::fixture("sockstat/header-only.txt"));
  EXPECT_TRUE(collect(*c).empty());
  auto warned = sink_->WithMsg("listening-socket enumeration returned nothing; skipping cycle");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(c->Snapshots().size(), 1u);
  EXPECT_EQ(c->Name(), "security_ports");
  EXPECT_TRUE(c->Enabled());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(sink_->WithMsg("ports collector closed").size(), 1u);
}

}  // namespace
}  // namespace stelvarin::collectors::security
