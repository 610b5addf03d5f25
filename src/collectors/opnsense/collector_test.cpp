/*
 * Tests the collection cycle in two ways: with scripted fake sources for its error handling, and
 * with the real sources over a temporary directory tree. The fake sources take their outcome from
 * a shared Script, which a test fills after building the collector and moves on with next()
 * between cycles. The tests with a temporary root place files under it and check Enabled, the
 * rendered metrics and the captured warnings. Clocks are set by hand where ages or timestamps
 * matter, which makes the expected numbers exact.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "collectors/opnsense/opnsense.h"
#include "collectors/opnsense/test_util.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

using namespace std::chrono_literals;

// A fake source that emits one gauge named after itself and then fails with the text of its
// script for the cycle (empty for success).
struct Script {
  // An empty string means success. There must be an entry for each cycle that is run, because the
  // source reads it with at(), which throws past the end.
  std::vector<std::string> errors;  // one per cycle
  size_t cycle = 0;
};

// The source shares ownership of the script with the fixture, so changes made through the
// fixture's pointer are seen at the next Collect.
source fakeSource(const std::string& name, const std::shared_ptr<Script>& script, bool emitFirst) {
  return {name, [name, script, emitFirst](const base::Context&, emitter& em) -> base::Status {
            const std::string text = script->errors.at(script->cycle);
            // With emitFirst the gauge goes out even when the source is about to fail; without it
            // only a succeeding source emits one.
            if (emitFirst || text.empty()) em.gauge("opnsense_fake_" + name, {{"n", name}}, 1);
            if (text.empty()) return base::Ok();
            return base::Fail(text);
          }};
}

struct Frame : ::testing::Test {
  base::Time now = base::FromUnixSeconds(1760000000);
  std::vector<std::shared_ptr<Script>> scripts;

  // Sources are named s1 to sN, while scripts is indexed from 0, so scripts[4] drives s5. The
  // scripts start without entries, and the test has to fill them before it calls Collect.
  TestCollector make(size_t n, bool emitFirst) {
    std::vector<source> sources;
    for (size_t i = 0; i < n; ++i) {
      scripts.push_back(std::make_shared<Script>());
      sources.push_back(fakeSource("s" + std::to_string(i + 1), scripts.back(), emitFirst));
    }
    TestSeams seams;
    seams.clock = testing::ManualClock(now);
    seams.sources = std::move(sources);
    return TestCollector(seams);
  }
  // Moves all scripts on together. Collect does not do this itself, so a test that runs several
  // cycles calls it after each one.
  void next() {
    for (auto& s : scripts) ++s->cycle;
  }
};

// Each source emits a gauge before failing, which shows that those gauges are dropped once all
// nine have failed.
TEST_F(Frame, AllFailingGivesOneLinePerSourceAndNoMetrics) {
  auto t = make(9, true);
  for (size_t i = 0; i < 9; ++i) scripts[i]->errors = {"broken " + std::to_string(i + 1)};
  auto got = t.c->Collect(base::Context::Background());
  ASSERT_FALSE(got);
  std::string want;
  for (int i = 1; i <= 9; ++i) {
    if (i > 1) want += "\n";
    // The returned error carries the source name as a prefix, as in "s1: broken 1", with a line
    // break between sources but none at the end.
    want += "s" + std::to_string(i) + ": broken " + std::to_string(i);
  }
  EXPECT_EQ(got.error().Text(), want);
  auto warns = t.sink->WithMsg(kWarnMsg);
  ASSERT_EQ(warns.size(), 9u);
  EXPECT_EQ(warns[0]["source"], "s1");
  // The logged text has no such prefix, since the source name is a field of its own in the log
  // entry.
  EXPECT_EQ(warns[0]["error"], "broken 1");
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[8]["source"], "s9");
}

TEST_F(Frame, PartialFailureKeepsWhatFailingSourcesEmitted) {
  auto t = make(9, true);
  // Only index 4, which is s5, succeeds. That single success turns the whole cycle into a success.
  for (size_t i = 0; i < 9; ++i) scripts[i]->errors = {i == 4 ? "" : "down"};
  auto got = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  // All nine gauges are expected, eight of them from sources that failed after emitting.
  ASSERT_EQ(got->size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ((*got)[i].Name, "opnsense_fake_s" + std::to_string(i + 1));
    EXPECT_EQ((*got)[i].Timestamp, now);
    EXPECT_EQ((*got)[i].Type, metrics::kGauge);
    // The source passes only the label n; host is added on the way through the metrics builder.
    EXPECT_EQ((*got)[i].Labels,
              (metrics::Labels{{"host", "fw01"}, {"n", "s" + std::to_string(i + 1)}}));
  }
  EXPECT_EQ(t.sink->WithMsg(kWarnMsg).size(), 8u);
}

// Here the failing source emits nothing, so the one metric comes from s2 and the error of s1 shows
// up only in the log.
TEST_F(Frame, NoGaugesAndOneSourceWorkingIsNoError) {
  auto t = make(2, false);
  scripts[0]->errors = {"down"};
  scripts[1]->errors = {""};
  auto got = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(Frame, WarnOnceRemembersTheLastTextPerSource) {
  auto t = make(2, false);
  // s1: same text twice, a new text, recovery, the new text again, the first text again.
  scripts[0]->errors = {"a", "a", "b", "", "b", "a"};
  // s2 succeeds in all six cycles, so Collect never fails as a whole and the ASSERT_TRUE below can
  // hold while s1 is failing.
  scripts[1]->errors = {"", "", "", "", "", ""};
  std::vector<std::string> warned;
  for (size_t cycle = 0; cycle < 6; ++cycle) {
    // Clearing the sink before each cycle ties a captured warning to that cycle; "-" stands for a
    // cycle without one.
    t.sink->Clear();
    ASSERT_TRUE(t.c->Collect(base::Context::Background()));
    auto w = t.sink->WithMsg(kWarnMsg);
    warned.push_back(w.empty() ? "-" : w[0]["error"].get<std::string>());
    next();
  }
  // The success in the fourth cycle leaves "b" remembered, so the "b" in the fifth is silent. The
  // "a" in the sixth differs from "b" and is logged again, although it had been logged in the
  // first.
  EXPECT_EQ(warned, (std::vector<std::string>{"a", "-", "b", "-", "-", "a"}));
}

// Enabled looks at the files on each call, so one collector can be taken through the states:
// neither file, the marker alone, both files, and the marker removed again.
TEST(Collector, NameCloseAndEnabled) {
  testing::TempDir root;
  TestSeams seams;
  seams.root = root.path();
  TestCollector t(seams);
  EXPECT_EQ(t.c->Name(), "opnsense");
  EXPECT_TRUE(t.c->Close());
  EXPECT_FALSE(t.c->Enabled());
  root.WriteFile("usr/local/opnsense/version/core", "{}");
  EXPECT_FALSE(t.c->Enabled()) << "config.xml is still missing";
  root.WriteFile("conf/config.xml", "<opnsense/>");
  EXPECT_TRUE(t.c->Enabled());
  std::filesystem::remove(root.Path("usr/local/opnsense/version/core"));
  EXPECT_FALSE(t.c->Enabled());
  // A symbolic link counts by what it points to.
  root.WriteFile("real-core", "{}");
  std::filesystem::create_symlink(root.Path("real-core"),
                                  root.Path("usr/local/opnsense/version/core"));
  EXPECT_TRUE(t.c->Enabled());
}

// Without a test root the paths must come out exactly as written in the constructor. The last
// check expects that the machine running the test lacks at least one of the two files.
TEST(Collector, ProductionPathsAreTheFirewalls) {
  auto c = NewCollector("fw01");
  EXPECT_EQ(CollectorTestPeer::configXML(*c), "/conf/config.xml");
  EXPECT_EQ(CollectorTestPeer::versionMarker(*c), "/usr/local/opnsense/version/core");
  EXPECT_FALSE(c->Enabled());
}

// Runs all nine real sources over a complete file tree and compares the full output, including its
// order. Two cycles are needed: the first sets the starting point in the logs, and the second
// reports what was added since.
TEST(Collector, CollectOverTheFullFixture) {
  if (!runningAsRoot()) GTEST_SKIP() << "the version and firmware files must be owned by root";
  // The daily log files are named by date, so the zone is fixed to make 20241209 the current day
  // wherever the test runs.
  ZoneScope zone("Asia/Kathmandu");
  testing::TempDir root;
  copyFixture("full", root.path());
  FakeTools tools(root.path());
  tools.use("full");
  const std::string firmware = root.WriteFile(
      "tmp/pkg_upgrade.json",
      R"({"connection":"ok","repository":"ok","needs_reboot":"0","product_version":"25.7.9",)"
      R"("upgrade_packages":[{"name":"openssl"}],"upgrade_major_version":""})",
      0644);
  testing::ManualClock clock(base::FromUnixSeconds(1733740621));  // 2024-12-09 16:22 in Kathmandu
  // The file is dated 600 seconds before the first cycle. The clock then moves on by 60, which
  // gives the firmware check age of 660 expected below.
  const timespec mtime[2] = {{1733740021, 0}, {1733740021, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, firmware.c_str(), mtime, 0), 0);
  // The test writes its own process id, which is certain to belong to a running process, so
  // opnsense_ids_running is expected to be 1.
  root.WriteFile("var/run/suricata.pid", std::to_string(::getpid()));
  TestSeams seams;
  seams.root = root.path();
  seams.clock = clock;
  TestCollector t(seams);
  ASSERT_TRUE(t.c->Enabled());

  // The first cycle primes the three logs.
  auto first = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(first) << first.error().Text();
  clock.advance(1min);
  // Rewrites a log as its old content plus the new text, so that the added line is the only news
  // for the second cycle.
  const auto append = [&](const std::string& rel, const std::string& text) {
    std::string old = testing::ReadFileOrEmpty(root.Path(rel));
    root.WriteFile(rel, old + text, 0644);
  };
  // One allowed alert of severity 2: it raises the alert count and the severity=2 gauge to 1 and
  // leaves the blocked count at 0.
  append("var/log/suricata/eve.json",
         R"({"event_type":"alert","src_ip":"192.0.2.7","alert":{"action":"allowed",)"
         R"("signature_id":7,"signature":"x","severity":2}})"
         "\n");
  // One passed packet on igb0, which gives 1 passed and 0 blocked for that interface and for the
  // totals.
  append("var/log/filter/filter_20241209.log",
         "<134>1 2024-12-09T16:23:00+05:45 fw1 filterlog 1 - - 5,,,0,igb0,match,pass,out,4\n");
  // A line that is no login must leave all the login counts at 0.
  append("var/log/audit/audit_20241209.log", "<38>1 - fw1 audit 1 - - not a login\n");

  auto got = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  // The host label and the timestamp are checked here because the rendered strings below show
  // neither. The timestamp has to be that of the second cycle, after the clock moved.
  for (const auto& m : *got) {
    EXPECT_EQ(m.Labels.at("host"), "fw01") << m.Name;
    EXPECT_EQ(m.Timestamp, clock.Now()) << m.Name;
  }
  // The change age is 1733740681 - 1733740521 = 160 seconds, and the state usage is 2500 of
  // 100000, or 2.5 percent. As vectors are compared, a changed order of sources or gauges fails
  // the test too.
  EXPECT_EQ(
      render(*got),
      (std::vector<std::string>{
          "opnsense_config_last_change_age_seconds{} 160",
          ("opnsense_config_last_change_timestamp{description=/firewall_rules_edit.php made "
           "changes,"
           "user=root@192.168.1.10} 1733740521"),
          "opnsense_config_backups{} 3",
          "opnsense_info{product_id=opnsense,product_name=OPNsense,product_version=25.7.9\n} 1",
          "opnsense_firmware_check_present{} 1",
          "opnsense_firmware_check_ok{connection=ok,repository=ok} 1",
          "opnsense_firmware_check_age_seconds{} 660",
          "opnsense_firmware_upgrade_packages{} 1",
          "opnsense_firmware_new_packages{} 0",
          "opnsense_firmware_remove_packages{} 0",
          "opnsense_firmware_reinstall_packages{} 0",
          "opnsense_firmware_downgrade_packages{} 0",
          "opnsense_firmware_major_upgrade_available{version=} 0",
          "opnsense_reboot_required{} 0",
          "opnsense_ids_enabled{} 1",
          "opnsense_ids_ips_mode{} 1",
          "opnsense_ids_running{} 1",
          "opnsense_ids_alerts{} 1",
          "opnsense_ids_blocked{} 0",
          "opnsense_ids_alerts_by_severity{severity=1} 0",
          "opnsense_ids_alerts_by_severity{severity=2} 1",
          "opnsense_ids_alerts_by_severity{severity=3} 0",
          "opnsense_ids_unique_sources{} 1",
          "opnsense_ids_top_sources{count_1=1,ip_1=192.0.2.7} 1",
          "opnsense_ids_top_signature{signature=x,signature_id=7} 1",
          "opnsense_filter_blocked{interface=igb0} 0",
          "opnsense_filter_passed{interface=igb0} 1",
          "opnsense_filter_blocked_total_interval{} 0",
          "opnsense_filter_passed_total_interval{} 1",
          "opnsense_filter_blocked_unique_sources{} 0",
          "security_failed_logins{} 0",
          "security_failed_logins_unique_users{} 0",
          "security_failed_logins_unique_ips{} 0",
          "opnsense_login_failures{service=gui} 0",
          "opnsense_login_failures{service=ssh} 0",
          "opnsense_login_successes{service=gui} 0",
          "opnsense_login_successes{service=ssh} 0",
          "opnsense_gateway_up{address=100.64.0.1,gateway=LTE_BACKUP} 0",
          "opnsense_gateway_latency_ms{address=100.64.0.1,gateway=LTE_BACKUP} 0",
          "opnsense_gateway_jitter_ms{address=100.64.0.1,gateway=LTE_BACKUP} 0",
          "opnsense_gateway_loss_percent{address=100.64.0.1,gateway=LTE_BACKUP} 100",
          "opnsense_gateway_up{address=10.8.0.1,gateway=VPN_GW} 0",
          "opnsense_gateway_forced_down{address=10.8.0.1,gateway=VPN_GW} 1",
          "opnsense_gateway_up{address=198.51.100.1,gateway=WAN2_PPPOE} 1",
          "opnsense_gateway_degraded{address=198.51.100.1,gateway=WAN2_PPPOE} 1",
          "opnsense_gateway_latency_ms{address=198.51.100.1,gateway=WAN2_PPPOE} 312.5",
          "opnsense_gateway_jitter_ms{address=198.51.100.1,gateway=WAN2_PPPOE} 48.1",
          "opnsense_gateway_loss_percent{address=198.51.100.1,gateway=WAN2_PPPOE} 22",
          "opnsense_gateway_up{address=203.0.113.254,gateway=WAN_DHCP} 1",
          "opnsense_gateway_degraded{address=203.0.113.254,gateway=WAN_DHCP} 0",
          "opnsense_gateway_latency_ms{address=203.0.113.254,gateway=WAN_DHCP} 1.2",
          "opnsense_gateway_jitter_ms{address=203.0.113.254,gateway=WAN_DHCP} 0.3",
          "opnsense_gateway_loss_percent{address=203.0.113.254,gateway=WAN_DHCP} 0",
          "opnsense_pf_enabled{} 1",
          "opnsense_pf_states{} 2500",
          "opnsense_pf_state_searches_total{} 987654321",
          "opnsense_pf_state_inserts_total{} 1234567",
          "opnsense_pf_state_removals_total{} 1232067",
          "opnsense_pf_counter_total{counter=bad_offset} 0",
          "opnsense_pf_counter_total{counter=bad_timestamp} 0",
          "opnsense_pf_counter_total{counter=congestion} 0",
          "opnsense_pf_counter_total{counter=fragment} 12",
          "opnsense_pf_counter_total{counter=ip_option} 45",
          "opnsense_pf_counter_total{counter=map_failed} 0",
          "opnsense_pf_counter_total{counter=match} 2345678",
          "opnsense_pf_counter_total{counter=memory} 0",
          "opnsense_pf_counter_total{counter=normalize} 0",
          "opnsense_pf_counter_total{counter=proto_cksum} 0",
          "opnsense_pf_counter_total{counter=short} 3",
          "opnsense_pf_counter_total{counter=src_limit} 0",
          "opnsense_pf_counter_total{counter=state_insert} 0",
          "opnsense_pf_counter_total{counter=state_limit} 0",
          "opnsense_pf_counter_total{counter=state_mismatch} 120",
          "opnsense_pf_counter_total{counter=synproxy} 0",
          "opnsense_pf_states_limit{} 100000",
          "opnsense_pf_state_usage_percent{} 2.5",
          "opnsense_carp_vhids{state=master} 2",
          "opnsense_carp_vhids{state=backup} 1",
          "opnsense_carp_vhids{state=init} 0",
          "opnsense_carp_demotion{} 0",
      }));
  EXPECT_TRUE(t.sink->WithMsg(kWarnMsg).empty());
}

// With no files at all seven of the nine sources fail, which still leaves the cycle a success
// because filterlog and auth do not.
TEST(Collector, AnEmptyRootWarnsEachFailingSourceOnceInOrder) {
  testing::TempDir root;
  TestSeams seams;
  seams.root = root.path();
  seams.clock = testing::ManualClock(base::FromUnixSeconds(1733740621));
  TestCollector t(seams);
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto got = t.c->Collect(base::Context::Background());
    // The missing logs are no error, so the collection itself does not fail.
    ASSERT_TRUE(got) << got.error().Text();
    // The only gauge comes from the firmware source, which is also in the list of warnings: it
    // emits the 0 and then fails.
    EXPECT_EQ(render(*got), (std::vector<std::string>{"opnsense_firmware_check_present{} 0"}));
  }
  std::vector<std::string> sources;
  for (const auto& w : t.sink->WithMsg(kWarnMsg)) sources.push_back(w["source"]);
  // Each name appears once although two cycles ran, because the second cycle fails with the same
  // texts and warnOnce keeps quiet.
  EXPECT_EQ(sources, (std::vector<std::string>{"config", "version", "firmware", "ids", "gateways",
                                               "pf", "carp"}));
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
