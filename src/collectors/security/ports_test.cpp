/*
 * Exercises the listening ports collector at three levels: the row parser and classifier on
 * literal text, the collector over a fake sockstat found through PATH, and the collector over
 * kernel tables, written below a temporary directory or the machine's own. The sockstat fixture
 * sets up environment variables, a log sink and a manual clock; the kernel fixture builds on it,
 * so one described host can be given to both sources and the results compared. Collector tests
 * write the input files first, then collect, then take the snapshot, which empties the pending
 * slot.
 */
#include "collectors/security/ports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "collectors/security/test_util.h"
#include "tests/support/manual_clock.h"
#include "tests/support/own_sockets.h"

namespace stelvarin::collectors::security {
namespace {

using namespace std::chrono_literals;
using testutil::names;
using testutil::value;

// Each row goes through parseSockstat alone, with the whole record or its absence as the expected
// result, so a wrong split shows in whichever field it hits.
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
  // The middle line is 65536 characters, the splitter's limit, so the valid tcp6 row after it must
  // not be counted.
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
  // The header is 40 bytes and each row 38. With maxLines 5 the header and four rows are read and
  // the sixth line sets cut. With 136 bytes the header and two rows fit, and the 20 bytes left of
  // the third row are dropped.
  struct Case {
    socketLimits limits;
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
    // Neither 40 nor 38 is a multiple of 7, so pieces end inside lines and the parser has to join
    // them. Under the 136-byte bound the twentieth piece is shortened to 3 bytes.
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
  // Protocol, name and pid are fixed, because the classifier looks only at address and port.
  auto rows = [](const std::vector<std::pair<std::string, int64_t>>& addrs) {
    std::vector<listeningSocket> out;
    for (const auto& [a, p] : addrs) out.push_back({"tcp", p, a, "x", 1});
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
  // Comparing dumped text also fixes the order of the keys, and shows the zone kept in bind_addr.
  EXPECT_EQ(
      base::Dump(socketJson({"udp", 123, "fe80::1%em0", "ntpd", 700})),
      R"({"proto":"udp","port":123,"bind_addr":"fe80::1%em0","process_name":"ntpd","pid":700})");
}

// Runs the collector against a fake sockstat. Its directory goes in front of PATH, and the files a
// test writes to dir_ (stdout, stderr, rc, sleep) tell the fake what to do.
class PortsCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    usePath(testing::SourcePath("tests/fakebin") + ":" + oldPath_);
    ::setenv("FAKE_SOCKSTAT_DIR", dir_.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise still find the
  // fake.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_SOCKSTAT_DIR");
  }
  void usePath(const std::string& p) { ::setenv("PATH", p.c_str(), 1); }

  // WithSockstat drops the kernel reader that the constructor makes on Linux, so these tests take
  // the sockstat path there as well.
  std::shared_ptr<PortsCollector> make(base::Duration timeout = 15s) {
    return NewPortsCollector(
        "ports-host", {WithPortsLogger(log::Logger(sink_, log::Level::kDebug)), WithSockstat(),
                       WithSockstatTimeout(timeout), WithPortsClock(clock_)});
  }
  std::vector<metrics::Metric> collect(PortsCollector& c) {
    auto r = c.Collect(base::Context::Background());
    // ASSERT_TRUE returns without a value and cannot be used in a function with a result, so a
    // failure is recorded and an empty list handed back.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<metrics::Metric>{};
  }

  testing::TempDir dir_;
  std::string oldPath_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Time stands still unless a test advances it, so the hourly restaging can be checked to the
  // minute.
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
  // The 16 sockets are 7 public, 5 loopback and 4 on specific addresses, which no gauge counts
  // separately.
  EXPECT_EQ(value(ms, "security_open_ports_count"), 16);
  EXPECT_EQ(value(ms, "security_public_bind_count"), 7);
  EXPECT_EQ(value(ms, "security_loopback_bind_count"), 5);
  EXPECT_EQ(value(ms, "security_management_ports_public"), 2);
  for (const auto& m : ms) {
    EXPECT_EQ(m.Labels.at("source"), "sockstat");
    EXPECT_EQ(m.Labels.at("host"), "ports-host");
    EXPECT_EQ(m.Timestamp, ms[0].Timestamp);
  }
  // Only the management gauge is given the label, and its names follow the order of the rows.
  EXPECT_EQ(testutil::find(ms, "security_management_ports_public")->Labels.at("ports"),
            "ssh/22,mysql/3306");
  EXPECT_FALSE(testutil::find(ms, "security_open_ports_count")->Labels.contains("ports"));

  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Type, "listening_ports");
  std::vector<std::string> keys;
  // Iteration gives the keys in the order they were inserted, so the comparison covers the order
  // in the payload too.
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
    // Even rows are public and odd ones loopback, 50000 of each, with ports from 30000 to 59999,
    // where no management port lies.
    const std::string addr = i % 2 == 0 ? "*" : "127.0.0.1";
    out += "user listener " + std::to_string(10000 + i) + " 4 tcp4 " + addr + ":" +
           std::to_string(30000 + i % 30000) + " *:*\n";
  }
  // Last in the table and so far past the listing limit, this row must still raise the public
  // count to 50001 and the management count to 1.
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
  // maxListed only shortens the list; cut stays false, as 100002 lines are well under maxLines.
  EXPECT_TRUE(
      sink_->WithMsg("sockstat output past its bound; only what came before is counted").empty());
}

// The snapshot goes out when the table changed, and otherwise once an hour.
TEST_F(PortsCollectorTest, AnUnchangedSnapshotIsStagedHourly) {
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 *:22 *:*\n");
  auto c = make();
  collect(*c);
  EXPECT_EQ(c->Snapshots().size(), 1u);
  // 59 minutes is under the interval, and the same table gives the same digest, so nothing is
  // staged.
  clock_.advance(59min);
  EXPECT_EQ(collect(*c).size(), 4u);  // the gauges come every cycle
  EXPECT_TRUE(c->Snapshots().empty());
  // Exactly one hour after the first staging the age is no longer below the interval, so the same
  // snapshot goes out again.
  clock_.advance(1min);
  collect(*c);
  EXPECT_EQ(c->Snapshots().size(), 1u);
  clock_.advance(1min);
  // A second socket changes the digest, which stages at once although only a minute has passed.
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
  // The table has no header here, so maxLines 1 admits the first row and the second line sets cut.
  // The designated initialiser leaves the other bounds at their defaults.
  auto c = NewPortsCollector("ports-host", {WithPortsLogger(log::Logger(sink_, log::Level::kDebug)),
                                            WithSockstat(), WithSocketLimits({.maxLines = 1})});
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
  // The first snapshot was not taken, so this cycle must replace it instead of queueing a second.
  dir_.WriteFile("stdout", "root sshd 812 4 tcp4 *:22 *:*\nroot sshd 812 5 tcp6 *:22 *:*\n");
  collect(*c);
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Payload["open_ports_count"], 2);
  EXPECT_TRUE(c->Snapshots().empty());
}

// A good cycle stages a snapshot first; each failing cycle after it must give no metrics, log one
// warning and leave that snapshot in place.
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
    // Each case counts its own warning. It is logged without a good cycle in between because its
    // error text differs from the one before.
    sink_->Clear();
    k.arrange();
    EXPECT_TRUE(collect(*c).empty());
    auto warned = sink_->WithMsg("failed to enumerate listening sockets");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["error"], k.error);
    // Undone here so that the next case fails for its own reason only; removing a file that was
    // never written does no harm.
    std::remove(dir_.Path("rc").c_str());
    std::remove(dir_.Path("sleep").c_str());
    usePath(testing::SourcePath("tests/fakebin") + ":" + oldPath_);
  }
  // The snapshot of the good cycle is still there.
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Payload["open_ports_count"], 1);
}

// The header row is skipped by the parser, so total is 0: the run succeeds, yet gives a warning
// and no gauges.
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

// One socket of a host, as sockstat lists it and as the kernel's tables and the processes'
// descriptors give it.
struct hostSocket {
  const char* table;  // "tcp4", "tcp6", "udp4", "udp6"
  const char* ip;
  int port;
  int pid;  // 0: a socket of the kernel's own
  const char* comm;
};

// The rows of a /proc/net table: the address words as the kernel prints them.
std::string procNetRow(int n, const hostSocket& s, uint64_t inode) {
  const bool v6 = s.table[3] == '6';
  auto addr = platform::ParseTCPAddress(s.ip, static_cast<uint16_t>(s.port));
  std::string hex;
  for (int w = 0; w < (v6 ? 4 : 1); ++w) {
    uint32_t word = 0;
    std::memcpy(&word, addr->Bytes.data() + 4 * w, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", word);
    hex += buf;
  }
  char port[5];
  std::snprintf(port, sizeof port, "%04X", s.port);
  const std::string zero = v6 ? std::string(32, '0') : std::string(8, '0');
  // State 0A is TCP's listen state; an unconnected UDP socket shows as 07.
  const char* state = s.table[0] == 't' ? "0A" : "07";
  return std::to_string(n) + ": " + hex + ":" + port + " " + zero + ":0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
         " 2 0000000000000000 0\n";
}

class KernelTablesTest : public PortsCollectorTest {
 protected:
  // Writes the host's sockets as /proc/net tables and processes below proc_, and as sockstat's
  // table for the fake; the sockets are given in the order the kernel's tables are read.
  void writeHost(const std::vector<hostSocket>& host) {
    std::string sockstat = "USER     COMMAND    PID   FD  PROTO  LOCAL ADDRESS  FOREIGN ADDRESS\n";
    std::map<std::string, std::string> tables;
    const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue\n";
    // All four files exist even for a host with no sockets, since a table that cannot be read is
    // an error and not an empty table.
    for (const char* t : {"tcp", "tcp6", "udp", "udp6"}) tables[t] = head;
    int n = 0;
    for (const auto& s : host) {
      // The row number makes each inode distinct, as it is what ties a table row to a descriptor.
      // The kernel's own sockets get 0 and no process entry.
      const uint64_t inode = s.pid == 0 ? 0 : 40000 + n;
      std::string name = s.table;
      // /proc/net names its IPv4 tables without the 4: "tcp4" is in net/tcp.
      if (name.back() == '4') name.pop_back();
      tables[name] += procNetRow(n, s, inode);
      const bool v6 = s.table[3] == '6';
      // sockstat writes a wildcard as "*" for either family, where the kernel tables hold an
      // all-zero address.
      const std::string ip = std::string(s.ip) == (v6 ? "::" : "0.0.0.0") ? "*" : s.ip;
      const std::string local = ip + ":" + std::to_string(s.port);
      if (s.pid == 0) {
        sockstat +=
            "?        ?           ?    ?   " + std::string(s.table) + "   " + local + " *:*\n";
      } else {
        const std::string pid = std::to_string(s.pid);
        sockstat +=
            fmt::format("root     {} {} {} {} {} *:*\n", s.comm, pid, n + 3, s.table, local);
        proc_.WriteFile(pid + "/comm", std::string(s.comm) + "\n");
        std::filesystem::create_directories(proc_.Path(pid + "/fd"));
        // The link's text is what names the socket; it points at no real file and does not have
        // to.
        std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                        proc_.Path(pid + "/fd/" + std::to_string(n + 3)));
      }
      ++n;
    }
    for (const auto& [name, text] : tables) proc_.WriteFile("net/" + name, text);
    dir_.WriteFile("stdout", sockstat);
  }

  std::shared_ptr<PortsCollector> makeKernel(kernelTables t) {
    return NewPortsCollector("ports-host",
                             {WithPortsLogger(log::Logger(sink_, log::Level::kDebug)),
                              WithKernelTables(std::move(t)), WithPortsClock(clock_)});
  }
  static kernelTables tables(std::string proc_root, bool sock_diag) {
    kernelTables t;
    t.procRoot = std::move(proc_root);
    t.sockDiag = sock_diag;
    return t;
  }
  // sock_diag asks the running kernel whatever procRoot says, so it must be off for the tables
  // below proc_ to be read.
  kernelTables fixtureTables() const { return tables(proc_.path(), false); }

  testing::TempDir proc_;
};

// A host read from its /proc/net tables and descriptors gives the gauges and the snapshot that
// sockstat's table of the same sockets gives, only the gauges' source differs.
TEST_F(KernelTablesTest, TheSameHostAsSockstatSeesIt) {
  // Rows are grouped tcp4, tcp6, udp4, udp6, the order the kernel reader uses, as the two payloads
  // are compared as text further down.
  writeHost({
      {"tcp4", "0.0.0.0", 22, 812, "sshd"},
      {"tcp4", "127.0.0.2", 5432, 901, "postgres"},
      {"tcp4", "192.0.2.10", 3306, 955, "mysqld"},
      {"tcp4", "192.0.2.10", 443, 1002, "nginx"},
      {"tcp4", "127.0.0.1", 9000, 1210, "php-fpm"},
      {"tcp4", "0.0.0.0", 2049, 0, ""},
      {"tcp6", "::", 22, 812, "sshd"},
      {"tcp6", "::1", 5432, 901, "postgres"},
      {"udp4", "0.0.0.0", 123, 700, "ntpd"},
      {"udp4", "127.0.0.1", 123, 700, "ntpd"},
      {"udp4", "192.0.2.10", 123, 700, "ntpd"},
      {"udp4", "0.0.0.0", 514, 640, "syslogd"},
      {"udp4", "0.0.0.0", 111, 588, "rpcbind"},
      {"udp6", "::", 123, 700, "ntpd"},
      {"udp6", "::1", 123, 700, "ntpd"},
  });
  auto from_sockstat = make();
  auto from_kernel = makeKernel(fixtureTables());
  auto want = collect(*from_sockstat);
  auto got = collect(*from_kernel);
  ASSERT_EQ(names(got), names(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Value, want[i].Value) << got[i].Name;
    EXPECT_EQ(got[i].Labels.at("source"), "proc_net");
    auto labels = got[i].Labels;
    labels["source"] = "sockstat";
    EXPECT_EQ(labels, want[i].Labels) << got[i].Name;
  }
  EXPECT_EQ(value(got, "security_open_ports_count"), 15);
  // ssh/22 and mysql/3306: postgres listens only on loopback here.
  EXPECT_EQ(value(got, "security_management_ports_public"), 2);
  auto want_snaps = from_sockstat->Snapshots();
  auto got_snaps = from_kernel->Snapshots();
  ASSERT_EQ(got_snaps.size(), 1u);
  ASSERT_EQ(want_snaps.size(), 1u);
  EXPECT_EQ(base::Dump(got_snaps[0].Payload), base::Dump(want_snaps[0].Payload));
  EXPECT_EQ(got_snaps[0].Payload["ports"][5]["process_name"], "");  // the kernel's own socket
  EXPECT_EQ(got_snaps[0].Payload["ports"][5]["pid"], 0);
}

// Sockets the test opens itself, read from this machine's tables through sock_diag and through
// /proc/net, are listed with this process as their holder.
TEST_F(KernelTablesTest, TheTestsOwnSockets) {
  std::vector<testing::OwnSocket> own;
  for (bool udp : {false, true}) {
    for (const char* ip : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
      // A socket that could not be opened is left out; the check below asks for four of eight, as
      // a machine may lack IPv6.
      if (auto s = testing::OpenOwnSocket(udp, ip)) own.push_back(std::move(*s));
    }
  }
  ASSERT_GE(own.size(), 4u);
  std::string comm = testing::ReadFileOrEmpty("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  for (bool diag : {true, false}) {
    SCOPED_TRACE(diag ? "sock_diag" : "/proc/net");
    auto c = makeKernel(tables("/proc", diag));
    auto ms = collect(*c);
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms[0].Labels.at("source"), diag ? "sock_diag" : "proc_net");
    // Other programs' sockets are in the tables too, so the count is only a lower bound.
    EXPECT_GE(value(ms, "security_open_ports_count"), static_cast<double>(own.size()));
    auto snaps = c->Snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    const auto& ports = snaps[0].Payload["ports"];
    for (const auto& s : own) {
      base::Json want = socketJson({s.udp ? "udp" : "tcp", s.port, s.ip, comm, ::getpid()});
      EXPECT_NE(std::find(ports.begin(), ports.end(), want), ports.end()) << base::Dump(want);
    }
  }
}

// Where no source can be read the warning comes once per distinct error, not every cycle; a
// good reading ends the condition, so that the next failure is warned again. A table with no
// socket is warned about once likewise.
TEST_F(KernelTablesTest, ALastingFailureIsWarnedOnce) {
  // The root does not exist and sock_diag is off, so the very first table fails and its error
  // carries only the /proc/net part.
  auto c = makeKernel(tables(proc_.Path("missing"), false));
  auto failures = [&] { return sink_->WithMsg("failed to enumerate listening sockets"); };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(collect(*c).empty());
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0]["error"],
            "tcp4 sockets: open " + proc_.Path("missing") + "/net/tcp: No such file or directory");

  // A new collector has no memory of warnings, so d logs its own first failure and the total
  // becomes 2.
  auto d = makeKernel(fixtureTables());
  std::filesystem::create_directories(proc_.Path("net/tcp"));  // a table that cannot be read
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(collect(*d).empty());
  ASSERT_EQ(failures().size(), 2u);
  std::filesystem::remove(proc_.Path("net/tcp"));
  writeHost({});
  auto empty = [&] {
    return sink_->WithMsg("listening-socket enumeration returned nothing; skipping cycle");
  };
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(collect(*d).empty());
  EXPECT_EQ(empty().size(), 1u);
  // A good cycle forgets the "empty" warning, so the next empty table is logged a second time.
  writeHost({{"tcp4", "0.0.0.0", 22, 812, "sshd"}});
  EXPECT_EQ(collect(*d).size(), 4u);
  std::filesystem::remove_all(proc_.Path("net"));
  // The four tables are written anew with their headers alone, so this ends as an empty reading
  // and not a failure: the failure count stays at 2.
  writeHost({});
  EXPECT_TRUE(collect(*d).empty());
  EXPECT_EQ(failures().size(), 2u);
  EXPECT_EQ(empty().size(), 2u);
}

// The walk for holders is bounded; a walk cut short lists its sockets without their process
// and is warned about once while it lasts.
TEST_F(KernelTablesTest, HoldersPastTheirBound) {
  writeHost({{"tcp4", "0.0.0.0", 22, 812, "sshd"}, {"tcp6", "::", 22, 813, "sshd"}});
  auto t = fixtureTables();
  // Each process has one descriptor, so a bound of 1 lets the walk reach 812 and stops it before
  // 813.
  t.holders.maxDescriptors = 1;
  auto c = makeKernel(t);
  // Missing holders do not stop a cycle: the gauges come as usual, and the second cycle repeats no
  // warning.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(collect(*c).size(), 4u);
  const char* msg =
      "processes past their bound while looking for socket holders; some sockets are listed "
      "without their process";
  ASSERT_EQ(sink_->WithMsg(msg).size(), 1u);
  EXPECT_EQ(sink_->WithMsg(msg)[0]["max_descriptors"], 1);
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Payload["ports"][0]["pid"], 812);
  EXPECT_EQ(snaps[0].Payload["ports"][1]["pid"], 0);
}

}  // namespace
}  // namespace stelvarin::collectors::security
