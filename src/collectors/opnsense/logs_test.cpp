/*
 * Checks the log counting from the bottom up: address text first, then single lines against the
 * parsers and tallies, then the ids source on its own, and last whole collections over all three
 * logs. The tally tests need no files beyond a fixture, while the collector tests write logs and
 * pid files under a temporary root and compare rendered gauges in the order they were emitted. A
 * tailer has to be primed by one cycle before appended lines count, so those tests run a cycle,
 * append, and run another.
 */
#include "collectors/opnsense/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "collectors/opnsense/opnsense.h"
#include "collectors/opnsense/test_util.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

using namespace std::chrono_literals;
using S = std::vector<std::string>;

// Writes at the end of the file, as a logging daemon would, so a tailer sees growth and not a new
// file. A failed ASSERT leaves only this helper, and the calling test goes on.
void append(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(base::WriteAll(fd, data));
  ::close(fd);
}

// Uses EXPECT because ASSERT needs a function that returns void. An unreadable fixture marks the
// test failed and yields an empty text.
std::string fixture(const std::string& name) {
  auto text = base::ReadFile(testing::SourcePath("tests/fixtures/opnsense/logs/" + name));
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

// ---- canonical addresses ----

TEST(CanonicalIP, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:DB8::5", "2001:db8::5"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::1.2.3.4", "::102:304"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::", "::"},
      {"1::", "1::"},
      {"::1", "::1"},
  };
  for (const auto& [in, want] : cases) {
    ipText ip;
    ASSERT_TRUE(canonicalIP(in, ip)) << in;
    EXPECT_EQ(ip.view(), want) << in;
  }
  // In order: empty, three octets, an octet above 255, a leading zero, a zone suffix, a host name,
  // nine groups and a leading space. Input is not trimmed, so callers must pass the bare address.
  for (const char* bad : {"", "192.0.2", "192.0.2.256", "01.2.3.4", "fe80::1%igb0", "host",
                          "1:2:3:4:5:6:7:8:9", " 192.0.2.7"}) {
    ipText ip;
    EXPECT_FALSE(canonicalIP(bad, ip)) << bad;
  }
}

// ---- event log ----

TEST(ParseEveEvent, MembersAndTypes) {
  // The top-level names are in other letter case and still match, and the unused "extra" member
  // with its nested values is passed over without failing the line.
  auto ev = parseEveEvent(
      R"({"EVENT_TYPE":"alert","Src_Ip":"192.0.2.7","alert":{"action":"blocked",)"
      R"("signature_id":2010935,"signature":"ET x","severity":2.0,"extra":[1,{"a":2}]}})");
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->event_type, "alert");
  EXPECT_EQ(ev->src_ip, "192.0.2.7");
  EXPECT_EQ(ev->action, "blocked");
  // Numbers are kept as the text they had in the line: the id becomes a string, and the severity
  // stays "2.0" instead of turning into "2".
  EXPECT_EQ(ev->signature_id, "2010935");
  EXPECT_EQ(ev->severity, "2.0");
  // The exact name outranks one of other letter case wherever it stands.
  ev = parseEveEvent(R"({"event_type":"stats","EVENT_TYPE":"alert"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type, "stats");
  // Null keeps the empty value.
  ev = parseEveEvent(R"({"event_type":"alert","src_ip":null,"alert":null})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->src_ip, "");
  // Invalid UTF-8 inside a string is replaced, not refused.
  ev = parseEveEvent("{\"event_type\":\"alert\",\"alert\":{\"signature\":\"bad \xff\xfe\"}}");
  ASSERT_TRUE(ev);
  // Each of the two bad bytes gets its own replacement, so U+FFFD, three bytes in UTF-8, appears
  // twice.
  EXPECT_EQ(ev->signature, "bad \xEF\xBF\xBD\xEF\xBF\xBD");
  ev = parseEveEvent(R"({"stats":{"capture":{"kernel_packets":10,"KERNEL_DROPS":2}}})");
  ASSERT_TRUE(ev);
  // An empty optional never equals a number, so these comparisons also prove that both counters
  // were present, the second under an upper-case name.
  EXPECT_EQ(ev->stats.kernel_packets, 10);
  EXPECT_EQ(ev->stats.kernel_drops, 2);

  // Wrong types fail at each level, from a top-level member down to the capture counters. A null
  // is fine for a member but not for the whole line. The last three have trailing text, a bad byte
  // outside a string, and a missing brace.
  for (const char* bad : {
           R"({"event_type":5})",
           R"({"src_ip":["192.0.2.7"]})",
           R"({"alert":"x"})",
           R"({"alert":{"signature_id":"2010935"}})",
           R"({"alert":{"severity":true}})",
           R"({"Alert":{"Signature":{}}})",
           R"({"stats":{"capture":{"kernel_packets":"10"}}})",
           R"({"stats":{"capture":[]}})",
           R"([{"event_type":"alert"}])",
           R"("alert")",
           R"(null)",
           R"({"event_type":"alert"} x)",
           "{\"event_type\":\"alert\"\xff}",
           R"({"event_type":"alert")",
       }) {
    EXPECT_FALSE(parseEveEvent(bad)) << bad;
  }
}

TEST(IDSTally, CountsAlertsBySeverityAndSource) {
  idsTally t;
  for (const auto& line : base::Split(fixture("eve.json"), "\n")) t.add(line);
  // The parts must agree with this total: the severities give 1+3+1+1 = 6. The sources give only
  // 3+2 = 5, so one alert is counted without a source address.
  EXPECT_EQ(t.alerts, 6);
  EXPECT_EQ(t.blocked, 2);
  EXPECT_EQ(t.bySeverity, (countMap{{"1", 1}, {"2", 3}, {"3", 1}, {"unknown", 1}}));
  EXPECT_EQ(t.sources, (countMap{{"192.0.2.7", 3}, {"2001:db8::5", 2}}));
  EXPECT_EQ(t.signatures.at("2010935"), 3);
  EXPECT_EQ(t.signatureNames.at("2010935"), "ET SCAN Suspicious inbound to MSSQL port 1433");
  ASSERT_TRUE(t.lastStats);
  EXPECT_EQ(t.lastStats->kernel_packets, 2000);
  // The record had packets but no drops. The two counters are optional independently, and an
  // absent one stays empty instead of reading 0.
  EXPECT_EQ(t.lastStats->kernel_drops, std::nullopt);
  EXPECT_EQ(t.unparsed, 2);  // invalid JSON and a wrong member type; blank lines do not count
}

// Runs the ids source alone against a temporary root. Tests change cfg and the files, then call
// cycle() for the effect. Members are destroyed in reverse order, so the collector goes before the
// directory it reads from.
struct IDS : ::testing::Test {
  testing::TempDir root;
  // Fixed for the whole test: every cycle runs at the same instant, so results depend on the files
  // and cfg alone.
  base::Time now = base::FromUnixSeconds(1760000000);
  std::unique_ptr<TestCollector> t;
  std::string eve, pid;
  configInfo cfg;

  void SetUp() override {
    TestSeams seams;
    seams.root = root.path();
    seams.clock = testing::ManualClock(now);
    t = std::make_unique<TestCollector>(seams);
    eve = root.Path("var/log/suricata/eve.json");
    pid = root.Path("var/run/suricata.pid");
    cfg.IDSEnabled = true;
    cfg.IPSMode = true;
  }
  // One run of the source: the gauges and the error text ("" for none).
  std::pair<S, std::string> cycle() {
    // Set anew in each cycle, so a test that changes cfg between cycles sees the change in the
    // next one.
    CollectorTestPeer::setCfg(*t->c, cfg);
    emitter em{t->c.get(), now, {}};
    auto st = CollectorTestPeer::collectIDS(*t->c, base::Context::Background(), em);
    // The gauges are rendered even when the source failed, which lets tests check what was emitted
    // before the error.
    return {render(em.out), st ? "" : st.error().Text()};
  }
};

TEST_F(IDS, NeedsTheConfigurationOfTheCycle) {
  // Goes around cycle(), which would hand the collector a configuration. Here it has none, and not
  // even the enabled gauge may come out.
  emitter em{t->c.get(), now, {}};
  auto st = CollectorTestPeer::collectIDS(*t->c, base::Context::Background(), em);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "IDS configuration unknown: config.xml could not be read this cycle");
  EXPECT_TRUE(em.out.empty());
}

TEST_F(IDS, DetectionOffTouchesNeitherPidFileNorLog) {
  cfg.IDSEnabled = false;
  // This content would fail the source as malformed if it were read, so the empty error below
  // shows that the pid file was left alone.
  root.WriteFile("var/run/suricata.pid", "letters");
  append(eve, fixture("eve.json"));
  EXPECT_EQ(cycle(), (std::pair<S, std::string>{{"opnsense_ids_enabled{} 0"}, ""}));
  EXPECT_FALSE(CollectorTestPeer::eve(*t->c).primed());
  // Switched on later, the tailer primes at the end of what was written meanwhile.
  cfg.IDSEnabled = true;
  root.WriteFile("var/run/suricata.pid", std::to_string(::getpid()) + "\n");
  // The fixture's alerts were in the log before this first read of it, so the cycle stops after
  // the running gauge without any counts.
  EXPECT_EQ(cycle().first, (S{"opnsense_ids_enabled{} 1", "opnsense_ids_ips_mode{} 1",
                              "opnsense_ids_running{} 1"}));
  EXPECT_TRUE(CollectorTestPeer::eve(*t->c).primed());
}

TEST_F(IDS, PidFiles) {
  // Yields a process id that is no longer in use. The child exits at once through _exit, which
  // skips the exit handlers inherited from the test program, and waitpid reaps it; until then it
  // would still exist as a zombie.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string malformed = "suricata pid file " + pid + " is malformed";
  struct Case {
    std::optional<std::string> content;  // nullopt: no pid file
    std::string running;                 // the gauge, "" when the source fails
    std::string err;
  };
  // Covers a missing file, a dead process, live ones and malformed content. 2147483648 is INT_MAX
  // + 1 and 4294967295 would become -1 if cut to 32 bits. The 5000 digits exceed both the range of
  // int and kPidFileMax.
  const std::vector<Case> cases = {
      {std::nullopt, "opnsense_ids_running{} 0", ""},
      {std::to_string(child), "opnsense_ids_running{} 0", ""},
      {" " + std::to_string(::getpid()) + "\n", "opnsense_ids_running{} 1", ""},
      // pid 1 always exists; a process the agent may not signal counts as running as well.
      {"1", "opnsense_ids_running{} 1", ""},
      {"letters", "", malformed},
      {"", "", malformed},
      {"0", "", malformed},
      {"-1", "", malformed},
      {"4294967295", "", malformed},
      {"2147483648", "", malformed},
      {std::string(5000, '1'), "", malformed},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, without which the case that has no content would read
    // an old one.
    std::filesystem::remove(pid);
    if (c.content) root.WriteFile("var/run/suricata.pid", *c.content);
    auto [gauges, err] = cycle();
    // These two are emitted before the pid file is looked at, so they are expected in failing
    // cases too. No event log exists in this test, so the list ends with the running gauge even
    // when the pid is good.
    S want = {"opnsense_ids_enabled{} 1", "opnsense_ids_ips_mode{} 1"};
    if (!c.running.empty()) want.push_back(c.running);
    EXPECT_EQ(gauges, want) << c.content.value_or("(none)");
    EXPECT_EQ(err, c.err) << c.content.value_or("(none)");
  }
}

TEST_F(IDS, CountsWhatTheLogGotAfterPriming) {
  cfg.IPSMode = false;
  root.WriteFile("var/run/suricata.pid", std::to_string(::getpid()));
  // One alert from before priming. If it were counted later, the next cycle would show 7 alerts
  // instead of 6 and a signature with id 1.
  append(eve, "{\"event_type\":\"alert\",\"alert\":{\"signature_id\":1}}\n");
  // The priming cycle counts nothing of what the log held.
  EXPECT_EQ(cycle().first, (S{"opnsense_ids_enabled{} 1", "opnsense_ids_ips_mode{} 0",
                              "opnsense_ids_running{} 1"}));

  append(eve, fixture("eve.json"));
  // The severity gauges add up to 1+3+1 = 5 against 6 alerts, since the alert of unknown severity
  // has no gauge. The value 2 of the top sources is the length of the list, not a count of alerts.
  // There is no drops gauge because the last statistics record had none.
  EXPECT_EQ(cycle(),
            (std::pair<S, std::string>{
                {"opnsense_ids_enabled{} 1", "opnsense_ids_ips_mode{} 0",
                 "opnsense_ids_running{} 1", "opnsense_ids_alerts{} 6", "opnsense_ids_blocked{} 2",
                 "opnsense_ids_alerts_by_severity{severity=1} 1",
                 "opnsense_ids_alerts_by_severity{severity=2} 3",
                 "opnsense_ids_alerts_by_severity{severity=3} 1", "opnsense_ids_unique_sources{} 2",
                 "opnsense_ids_top_sources{count_1=3,count_2=2,ip_1=192.0.2.7,ip_2=2001:db8::5} 2",
                 ("opnsense_ids_top_signature{signature=ET SCAN Suspicious inbound to MSSQL "
                  "port 1433,signature_id=2010935} 3"),
                 ("opnsense_ids_top_signature{signature=ET POLICY curl User-Agent "
                  "Outbound,signature_id=2013028} 2"),
                 ("opnsense_ids_top_signature{signature=GPL ICMP_INFO PING "
                  "*NIX,signature_id=2100366} 1"),
                 "opnsense_ids_kernel_packets{} 2000", "opnsense_ids_unparsed_lines{} 2"},
                ""}));
  // A cycle without new lines: zero counts, no kernel gauges, no top lists.
  EXPECT_EQ(
      cycle().first,
      (S{"opnsense_ids_enabled{} 1", "opnsense_ids_ips_mode{} 0", "opnsense_ids_running{} 1",
         "opnsense_ids_alerts{} 0", "opnsense_ids_blocked{} 0",
         "opnsense_ids_alerts_by_severity{severity=1} 0",
         "opnsense_ids_alerts_by_severity{severity=2} 0",
         "opnsense_ids_alerts_by_severity{severity=3} 0", "opnsense_ids_unique_sources{} 0"}));
}

TEST_F(IDS, TopSignaturesTiesLongNamesAndOversizedStats) {
  root.WriteFile("var/run/suricata.pid", std::to_string(::getpid()));
  // With no file to prime on, everything appended afterwards counts as new, from the first byte.
  cycle();  // primes on the missing log
  std::string lines;
  // Pastes the signature into the JSON unescaped, so it must hold no quotes or backslashes. The
  // line has no src_ip, so it adds no source.
  const auto alert = [](int id, const std::string& sig) {
    return R"({"event_type":"alert","alert":{"signature_id":)" + std::to_string(id) +
           R"(,"signature":")" + sig + R"(","severity":1}})" + "\n";
  };
  // Pairs of id and number of alerts. Six ids compete for five places, so 60 with its single alert
  // drops out. 30 is written before 20 with the same 7 alerts, yet 20 is expected first: ties go
  // by id, not by arrival.
  const std::pair<int, int> counts[] = {{10, 9}, {30, 7}, {20, 7}, {40, 5}, {50, 3}, {60, 1}};
  const std::string longName(300, 's');
  for (const auto& [id, n] : counts) {
    for (int i = 0; i < n; ++i)
      lines += alert(id, id == 10 ? longName : "sig" + std::to_string(id));
  }
  // Two statistics records in one cycle: the gauges must show the 50 and 4 of the later one,
  // neither the first values nor a sum.
  lines += R"({"event_type":"stats","stats":{"capture":{"kernel_packets":1,"kernel_drops":1}}})"
           "\n";
  lines += R"({"event_type":"stats","stats":{"capture":{"kernel_packets":50,"kernel_drops":4}}})"
           "\n";
  append(eve, lines);
  auto [gauges, err] = cycle();
  ASSERT_EQ(err, "");
  S top;
  // Keeps the signature and kernel gauges in the order they were emitted, so the comparison checks
  // the ranking as well as the values.
  for (const auto& g : gauges) {
    if (g.starts_with("opnsense_ids_top_signature") || g.starts_with("opnsense_ids_kernel")) {
      top.push_back(g);
    }
  }
  // The name of 300 letters is cut to 120 and gets an ellipsis, U+2026, written here as its three
  // UTF-8 bytes.
  EXPECT_EQ(top, (S{"opnsense_ids_top_signature{signature=" + std::string(120, 's') +
                        "\xE2\x80\xA6,signature_id=10} 9",
                    "opnsense_ids_top_signature{signature=sig20,signature_id=20} 7",
                    "opnsense_ids_top_signature{signature=sig30,signature_id=30} 7",
                    "opnsense_ids_top_signature{signature=sig40,signature_id=40} 5",
                    "opnsense_ids_top_signature{signature=sig50,signature_id=50} 3",
                    "opnsense_ids_kernel_packets{} 50", "opnsense_ids_kernel_drops{} 4"}));

  // A stats record over the line limit is skipped: no kernel gauges, its bytes counted.
  std::string big = R"({"event_type":"stats","stats":{"pad":")" + std::string(70'000, 'p') +
                    R"(","capture":{"kernel_packets":9}}})";
  append(eve, big + "\n");
  std::tie(gauges, err) = cycle();
  ASSERT_EQ(err, "");
  // The skipped bytes include the line's newline, hence the + 1. The gauge is the last one a cycle
  // emits, so back() finds it.
  EXPECT_EQ(gauges.back(), "opnsense_log_skipped_bytes{log=eve} " + std::to_string(big.size() + 1));
  for (const auto& g : gauges) EXPECT_FALSE(g.starts_with("opnsense_ids_kernel")) << g;
}

TEST_F(IDS, TailerErrorsFailAfterTheFirstThreeGauges) {
  root.WriteFile("var/run/suricata.pid", std::to_string(::getpid()));
  cycle();
  // Puts a directory where the log should be. The path then exists but cannot be tailed, which is
  // an error, unlike the missing log that the cycle before it accepted.
  std::filesystem::create_directories(eve);
  auto [gauges, err] = cycle();
  EXPECT_EQ(gauges, (S{"opnsense_ids_enabled{} 1", "opnsense_ids_ips_mode{} 1",
                       "opnsense_ids_running{} 1"}));
  EXPECT_EQ(err, eve + " is not a regular file");
}

// ---- packet filter log ----

std::string v4(const std::string& iface, const std::string& action, const std::string& dir,
               const std::string& proto, const std::string& src, const std::string& port) {
  // Counting from one, the interface is field 5, the action 7, the direction 8, the IP version 9,
  // the protocol 17, the source 19 and the destination port 22. The tests vary these by position,
  // so a field added or removed here shifts the ones after it.
  return "<134>1 2025-03-14T10:00:00+05:45 fw1 filterlog 4242 - - 5,,,1000000103," + iface +
         ",match," + action + "," + dir + ",4,0x0,,64,0,0,DF,6," + proto + ",60," + src +
         ",198.51.100.1,51234," + port + ",0,S,1234,,64240,,mss";
}

TEST(FilterTally, Records) {
  // The four maps are the full expected content of the tally after one line. Rows leave out
  // unparsed when it is 0.
  struct Case {
    std::string line;
    countMap blocked, passed, sources, ports;
    int64_t unparsed = 0;
  };
  // The IPv6 layout is shorter ahead of the addresses: the source is field 16 and the destination
  // port 19, against 19 and 22 for IPv4. The version in field 9 has to choose between them.
  const std::string v6 =
      "<134>1 2025-03-14T10:00:00Z fw1 filterlog 1 - - 77,,,0,igb2,match,block,in,6,0x00,0x00000,"
      "64,tcp,6,40,2001:DB8::7,2001:db8::1,51234,22,20";
  // Each row loses a different part of the count. A reject counts as a block, and an outbound
  // block counts by interface only. A port needs tcp or udp in lower case and a number from 1 to
  // 65535, so "0443" becomes 443. The actions match and nat are valid but counted nowhere, which
  // is not the same as unparsed.
  const std::vector<Case> cases = {
      {v4("igb1", "block", "in", "tcp", "192.0.2.10", "443"),
       {{"igb1", 1}},
       {},
       {{"192.0.2.10", 1}},
       {{"443", 1}}},
      {v4("igb1", "block", "out", "tcp", "192.0.2.10", "443"), {{"igb1", 1}}, {}, {}, {}},
      {v4("igb1", "reject", "in", "udp", "192.0.2.10", "53"),
       {{"igb1", 1}},
       {},
       {{"192.0.2.10", 1}},
       {{"53", 1}}},
      {v4("igb1", "block", "in", "icmp", "192.0.2.10", "443"),
       {{"igb1", 1}},
       {},
       {{"192.0.2.10", 1}},
       {}},
      {v4("igb1", "block", "in", "TCP", "192.0.2.10", "443"),
       {{"igb1", 1}},
       {},
       {{"192.0.2.10", 1}},
       {}},
      {v4("igb0", "pass", "in", "tcp", "192.0.2.10", "443"), {}, {{"igb0", 1}}, {}, {}},
      {v4("igb0", "match", "in", "tcp", "192.0.2.10", "443"), {}, {}, {}, {}},
      {v4("igb0", "nat", "in", "tcp", "192.0.2.10", "443"), {}, {}, {}, {}},
      {v4("igb1", "block", "in", "tcp", "192.0.2.10", "0"),
       {{"igb1", 1}},
       {},
       {{"192.0.2.10", 1}},
       {}},
      {v4("igb1", "block", "in", "tcp", "192.0.2.10", "65536"),
       {{"igb1", 1}},
       {},
       {{"192.0.2.10", 1}},
       {}},
      {v4("igb1", "block", "in", "tcp", "192.0.2.10", "65535"),
       {{"igb1", 1}},
       {},
       {{"192.0.2.10", 1}},
       {{"65535", 1}}},
      {v4("igb1", "block", "in", "tcp", "192.0.2.10", "0443"),
       {{"igb1", 1}},
       {},
       {{"192.0.2.10", 1}},
       {{"443", 1}}},
      {v4("igb1", "block", "in", "tcp", "not-an-ip", "x"), {{"igb1", 1}}, {}, {}, {}},
      {v6, {{"igb2", 1}}, {}, {{"2001:db8::7", 1}}, {{"22", 1}}},
      // 17 fields: a source, no port.
      {"<134>1 - fw1 filterlog 1 - - 77,,,0,igb2,match,block,in,6,0x00,0x00000,64,tcp,6,40,"
       "2001:db8::7,2001:db8::1",
       {{"igb2", 1}},
       {},
       {{"2001:db8::7", 1}},
       {}},
      // 9 fields: counted by interface only.
      {"<134>1 - fw1 filterlog 1 - - 5,,,0,igb0,match,block,in,4", {{"igb0", 1}}, {}, {}, {}},
      // RFC 3164 framing counts the same.
      {"<134>Mar 14 10:00:00 fw1 filterlog[4242]: 5,,,0,igb0,match,pass,out,4",
       {},
       {{"igb0", 1}},
       {},
       {}},
      // Unparsed: 8 fields, version 5, an empty interface or action, another program, a tag that
      // only starts with filterlog, no syslog framing.
      {"<134>1 - fw1 filterlog 1 - - 5,,,0,igb0,match,block,in", {}, {}, {}, {}, 1},
      {"<134>1 - fw1 filterlog 1 - - 5,,,0,igb0,match,block,in,5,x,y", {}, {}, {}, {}, 1},
      {"<134>1 - fw1 filterlog 1 - - 5,,,0,igb0,match,block,in, 4", {}, {}, {}, {}, 1},
      {"<134>1 - fw1 filterlog 1 - - 5,,,0,,match,block,in,4", {}, {}, {}, {}, 1},
      {"<134>1 - fw1 filterlog 1 - - 5,,,0,igb0,match,,in,4", {}, {}, {}, {}, 1},
      {"<38>Mar 14 10:00:00 fw1 sshd[1234]: Failed password for root", {}, {}, {}, {}, 1},
      {"<134>1 - fw1 filterlogd 1 - - 5,,,0,igb0,match,block,in,4", {}, {}, {}, {}, 1},
      {"5,,,0,igb0,match,block,in,4", {}, {}, {}, {}, 1},
      {"   \t", {}, {}, {}, {}, 0},
      {"", {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    // A fresh tally for each line, so no count carries over. Comparing whole maps also catches a
    // key that should not be there.
    filterTally t;
    t.add(c.line);
    EXPECT_EQ(t.blocked, c.blocked) << c.line;
    EXPECT_EQ(t.passed, c.passed) << c.line;
    EXPECT_EQ(t.sources, c.sources) << c.line;
    EXPECT_EQ(t.ports, c.ports) << c.line;
    EXPECT_EQ(t.unparsed, c.unparsed) << c.line;
  }
}

// ---- audit log ----

TEST(AuthTally, Messages) {
  // The four numbers come in the order GUI failures, SSH failures, GUI successes, SSH successes.
  struct Case {
    std::string line;
    int64_t guiF, sshF, guiS, sshS;
    countMap users, ips;
  };
  // The two helpers differ in the program name and also in framing: this one uses the older syslog
  // header with the tag before a colon, the next one the RFC 5424 header. Both must lead to the
  // same message matching.
  const auto ssh = [](const std::string& m) { return "<38>Mar 14 10:00:00 fw1 sshd[1234]: " + m; };
  const auto audit = [](const std::string& m) {
    return "<38>1 2025-03-14T10:00:00+05:45 fw1 audit 77 - - " + m;
  };
  const std::vector<Case> cases = {
      {ssh("Failed password for invalid user admin from 192.0.2.9 port 22 ssh2"),
       0,
       1,
       0,
       0,
       {{"admin", 1}},
       {{"192.0.2.9", 1}}},
      {ssh("Failed publickey for root from 2001:DB8:0::5 port 22"),
       0,
       1,
       0,
       0,
       {{"root", 1}},
       {{"2001:db8::5", 1}}},
      {ssh("Failed keyboard-interactive/pam for a b from c from 192.0.2.9 port 22 ssh2"),
       0,
       1,
       0,
       0,
       {{"a b from c", 1}},
       {{"192.0.2.9", 1}}},
      {ssh("Failed password for root from host.example port 22 ssh2"),
       0,
       1,
       0,
       0,
       {{"root", 1}},
       {}},
      {ssh("Failed password for root from 192.0.2.9 port 22 ssh2 extra"), 0, 0, 0, 0, {}, {}},
      {ssh("Accepted publickey for root from 192.0.2.9 port 22 ssh2: ED25519 SHA256:abc"),
       0,
       0,
       0,
       1,
       {},
       {}},
      {ssh("Accepted password for root from 192.0.2.9 port 22 ssh2"), 0, 0, 0, 1, {}, {}},
      {ssh("Invalid user admin from 192.0.2.9 port 22"), 0, 0, 0, 0, {}, {}},
      {audit("/index.php: Web GUI authentication error for 'admin' from 192.0.2.9"),
       1,
       0,
       0,
       0,
       {{"admin", 1}},
       {{"192.0.2.9", 1}}},
      {audit("Web GUI authentication error for 'it's me' from 192.0.2.9 \r"),
       1,
       0,
       0,
       0,
       {{"it's me", 1}},
       {{"192.0.2.9", 1}}},
      {audit("/index.php: Successful login for user 'root' from: 192.0.2.9"), 0, 0, 1, 0, {}, {}},
      {audit("/api/x: Successful login for user 'root' from 192.0.2.9"), 0, 0, 1, 0, {}, {}},
      // The wrong tag for the message, an unsplittable line.
      {audit("Failed password for root from 192.0.2.9 port 22"), 0, 0, 0, 0, {}, {}},
      {ssh("/index.php: Web GUI authentication error for 'admin' from 192.0.2.9"),
       0,
       0,
       0,
       0,
       {},
       {}},
      {"Failed password for root from 192.0.2.9 port 22", 0, 0, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    authTally t;
    t.add(c.line);
    // Compares the four counters as one list, so a message counted under the wrong service or
    // outcome shows up in a single failure.
    EXPECT_EQ((std::vector<int64_t>{t.guiFailures, t.sshFailures, t.guiSuccesses, t.sshSuccesses}),
              (std::vector<int64_t>{c.guiF, c.sshF, c.guiS, c.sshS}))
        << c.line;
    EXPECT_EQ(t.users, c.users) << c.line;
    EXPECT_EQ(t.ips, c.ips) << c.line;
  }
}

// ---- the three sources in one collection ----

TEST(LogSources, CollectCountsWhatTheLogsGotAfterPriming) {
  // The daily logs carry a date in their names, and this fixes the zone in which the clock's time
  // becomes that date.
  ZoneScope zone("Asia/Kathmandu");
  testing::TempDir root;
  copyFixture("full", root.path());
  root.WriteFile("var/run/suricata.pid", std::to_string(::getpid()));
  // 2025-03-14 10:00 in Kathmandu.
  testing::ManualClock clock(base::FromUnixSeconds(1741925700));
  // The collector gets its own copy of the clock, and the test relies on advance() reaching it:
  // the timestamps below are compared with clock.Now().
  TestSeams seams;
  seams.root = root.path();
  seams.clock = clock;
  TestCollector t(seams);
  const std::string eve = root.Path("var/log/suricata/eve.json");
  const std::string filter = root.Path("var/log/filter/filter_20250314.log");
  const std::string audit = root.Path("var/log/audit/audit_20250314.log");
  // One batch in each log before the first collection. None of it may be counted, then or later.
  append(eve, fixture("eve.json"));
  append(filter, v4("igb1", "block", "in", "tcp", "192.0.2.10", "443") + "\n");
  append(audit,
         "<38>Mar 14 10:00:00 fw1 sshd[1]: Failed password for root from 192.0.2.9 port 22\n");

  auto first = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(first);
  // Gauges such as opnsense_ids_enabled are allowed here because they do not come from log lines.
  // The names checked are those that need a primed tailer.
  for (const auto& m : *first) {
    EXPECT_FALSE(m.Name.starts_with("opnsense_filter") || m.Name.starts_with("opnsense_login") ||
                 m.Name.starts_with("security_") || m.Name == "opnsense_ids_alerts")
        << m.Name << " in the priming cycle";
  }

  // One minute later is 10:01 on the same day, so the daily file names stay the same and the
  // tailers go on in the files they were primed on.
  clock.advance(1min);
  append(eve, R"({"event_type":"alert","src_ip":"192.0.2.7","alert":{"action":"blocked",)"
              R"("signature_id":7,"signature":"x","severity":3}})"
              "\n");
  // Gives igb1 two blocks with two sources and two ports, igb0 one pass, and one unparsed line for
  // "junk". The passed line's address and port must not appear in any top list.
  append(filter, v4("igb1", "block", "in", "tcp", "192.0.2.10", "443") + "\n" +
                     v4("igb1", "block", "in", "udp", "192.0.2.11", "53") + "\n" +
                     v4("igb0", "pass", "out", "tcp", "10.0.0.2", "443") + "\n" + "junk\n");
  append(audit,
         "<38>Mar 14 10:01:00 fw1 sshd[1]: Failed password for root from 192.0.2.9 port 22\n"
         "<38>Mar 14 10:01:00 fw1 audit[2]: /index.php: Successful login for user 'root' from: "
         "10.0.0.2\n");
  auto got = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(got);
  S logs;
  for (const auto& m : *got) {
    // Leaves out the gauges of the other sources. Whatever else the collection returned must match
    // the list below, so an unexpected gauge fails the test.
    if (m.Name.starts_with("opnsense_config") || m.Name.starts_with("opnsense_firmware") ||
        m.Name == "opnsense_info") {
      continue;
    }
    EXPECT_EQ(m.Labels.at("host"), "fw01");
    EXPECT_EQ(m.Timestamp, clock.Now());
    logs.push_back(render(m));
  }
  // The order is that of emission: ids, filterlog, auth, with interfaces sorted by name and a 0
  // where only the other direction was seen. The tied ports come out as 443 before 53 because the
  // keys are compared as text, not as numbers. No kernel gauges appear, as no statistics record
  // was appended.
  EXPECT_EQ(logs,
            (S{
                "opnsense_ids_enabled{} 1",
                "opnsense_ids_ips_mode{} 1",
                "opnsense_ids_running{} 1",
                "opnsense_ids_alerts{} 1",
                "opnsense_ids_blocked{} 1",
                "opnsense_ids_alerts_by_severity{severity=1} 0",
                "opnsense_ids_alerts_by_severity{severity=2} 0",
                "opnsense_ids_alerts_by_severity{severity=3} 1",
                "opnsense_ids_unique_sources{} 1",
                "opnsense_ids_top_sources{count_1=1,ip_1=192.0.2.7} 1",
                "opnsense_ids_top_signature{signature=x,signature_id=7} 1",
                "opnsense_filter_blocked{interface=igb0} 0",
                "opnsense_filter_passed{interface=igb0} 1",
                "opnsense_filter_blocked{interface=igb1} 2",
                "opnsense_filter_passed{interface=igb1} 0",
                "opnsense_filter_blocked_total_interval{} 2",
                "opnsense_filter_passed_total_interval{} 1",
                "opnsense_filter_blocked_unique_sources{} 2",
                ("opnsense_filter_blocked_top_sources{count_1=1,count_2=1,ip_1=192.0.2.10,"
                 "ip_2=192.0.2.11} 2"),
                "opnsense_filter_blocked_top_ports{count_1=1,count_2=1,port_1=443,port_2=53} 2",
                "opnsense_filter_unparsed_lines{} 1",
                "security_failed_logins{} 1",
                "security_failed_logins_unique_users{} 1",
                "security_failed_logins_unique_ips{} 1",
                "security_failed_logins_top_ips{count_1=1,ip_1=192.0.2.9,source=opnsense-audit} 1",
                "opnsense_login_failures{service=gui} 0",
                "opnsense_login_failures{service=ssh} 1",
                "opnsense_login_successes{service=gui} 1",
                "opnsense_login_successes{service=ssh} 0",
            }));
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
