/*
 * Runs the gateway, packet filter and CARP sources against fake command-line tools and checks the
 * gauges and errors they give. The fixture tests script what a tool prints, its exit code or a
 * sleep, then call a source through the test peer and compare the rendered gauges, in order, with
 * the expected ones. The recorded tool calls show which commands ran and in what sequence.
 * Scripted values stay in force until they are changed or removed, so later steps of a test build
 * on earlier ones. The last test runs a whole collection against a short deadline and checks that
 * no process is left behind.
 */
#include "collectors/opnsense/live.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "collectors/opnsense/frame.h"
#include "collectors/opnsense/opnsense.h"
#include "collectors/opnsense/test_util.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

using namespace std::chrono_literals;
using S = std::vector<std::string>;

// Member order matters here: members are built from top to bottom, and both tools and t read root,
// while t also reads now. Moving t above either of them would make its initializer use a member
// that does not exist yet.
struct Live : ::testing::Test {
  testing::TempDir root;
  FakeTools tools{root.path()};
  base::Time now = base::FromUnixSeconds(1760000000);
  // The lambda runs at once and hands its seams to the constructor, which allows the fields to be
  // set by name. The clock is fixed at now, the same time that run() gives its emitter.
  TestCollector t{[this] {
    TestSeams seams;
    seams.root = root.path();
    seams.clock = testing::ManualClock(now);
    return seams;
  }()};

  using SourceFn = base::Status (*)(Collector&, const base::Context&, emitter&);
  // Calls one source directly, without the rest of a collection, and gives back the rendered
  // gauges with the error text, "" on success. Gauges emitted before a failure are kept in the
  // result, so a test can check partial output and an error together.
  std::pair<S, std::string> run(SourceFn fn) {
    emitter em{t.c.get(), now, {}};
    auto st = fn(*t.c, base::Context::Background(), em);
    return {render(em.out), st ? "" : st.error().Text()};
  }
  // The program as the runner names it in error texts, which is its path below the temporary root.
  std::string path(std::string_view program) const { return underRoot(root.path(), program); }
};

// The texts cover the edges of the first-word rule: " 1.2ms" has no space before its unit, so the
// word is not a number, while "+4.5 x" gives 4.5. "1e999" is too large for a double and counts as
// an infinity, and hexadecimal or a doubled sign is turned down.
TEST(Number, Texts) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"12.5 ms", 12.5},
      {"0.0 %", 0},
      {" 1.2ms", std::nullopt},
      {"1.2", 1.2},
      {"~", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-3", -3},
      {"+4.5 x", 4.5},
      {"1e3", 1000},
      {"ms 12", std::nullopt},
      {"nan", std::nullopt},
      {"NaN ms", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"1e999", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(number(text), want) << text;
  EXPECT_EQ(number("1.2ms"), std::nullopt);
  // Surrounding white space, such as the newline a command ends its output with, is trimmed, but a
  // second word makes the whole text invalid, unlike with number().
  EXPECT_EQ(decimalNumber(" 3\n"), 3);
  EXPECT_EQ(decimalNumber("3 4"), std::nullopt);
  EXPECT_EQ(decimalNumber("nan"), std::nullopt);
}

// The expected list pins the order too: gateways by name in byte order, with '2' before '_', so
// WAN2_PPPOE comes ahead of WAN_DHCP. A down gateway has no degraded gauge, and a forced one gets
// forced_down in its place.
TEST_F(Live, GatewaysFromTheStatusObject) {
  tools.use("full");
  EXPECT_EQ(run(CollectorTestPeer::collectGateways),
            (std::pair<S, std::string>{
                {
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
                    // WAN_DHCP6: status none with "~" everywhere gives nothing.
                },
                ""}));
  EXPECT_EQ(tools.calls(), (S{"configctl interface gateways status"}));
}

// Pairs raw command output with the gauges or the error it must give. An empty object and a JSON
// null both mean no gateways and no error, whereas another type at the top, or a member of the
// wrong type, fails the source and emits nothing.
TEST_F(Live, GatewayOutputs) {
  const std::string invalid = "gateway status is not valid JSON: ";
  struct Case {
    std::string out;
    S gauges;
    std::string err;  // a prefix of the error, "" for none
  };
  const std::vector<Case> cases = {
      {"[]", {}, invalid + "value of type array is not an object"},
      {"5", {}, invalid + "value of type number is not an object"},
      {"", {}, invalid},
      {"{", {}, invalid},
      {"{}", {}, ""},
      {"null", {}, ""},
      {R"({"x":"up"})", {}, invalid + "gateway \"x\" has type string, want object"},
      {R"({"x":{"delay":5}})", {}, invalid + "member \"delay\" has type number, want string"},
      // Named by key when there is no name, sorted in byte order.
      {R"({"WAN_GW":{"status":"down"},"LAN_GW":{"status":"down","address":"10.0.0.1"}})",
       {"opnsense_gateway_up{address=10.0.0.1,gateway=LAN_GW} 0",
        "opnsense_gateway_up{address=,gateway=WAN_GW} 0"},
       ""},
      {R"({"k1":{"name":"b","status":"down"},"k2":{"name":"B","status":"down"},)"
       R"("k3":{"name":"_","status":"down"},"a":{"name":"","status":"down"}})",
       {"opnsense_gateway_up{address=,gateway=B} 0", "opnsense_gateway_up{address=,gateway=_} 0",
        "opnsense_gateway_up{address=,gateway=a} 0", "opnsense_gateway_up{address=,gateway=b} 0"},
       ""},
      // Letter case of member names, "~" as address, "nan" as a delay, loss alone.
      {R"({"gw":{"NAME":"g","Address":"~","STATUS":"none","delay":"nan","loss":"0.5 %"}})",
       {"opnsense_gateway_up{address=~,gateway=g} 1",
        "opnsense_gateway_degraded{address=~,gateway=g} 0",
        "opnsense_gateway_loss_percent{address=~,gateway=g} 0.5"},
       ""},
      {R"({"gw":{"status":"loss","delay":"~","loss":"~"}})",
       {"opnsense_gateway_up{address=,gateway=gw} 1",
        "opnsense_gateway_degraded{address=,gateway=gw} 1"},
       ""},
      {R"({"gw":{"status":"pending","delay":"3 ms"}})",
       {"opnsense_gateway_latency_ms{address=,gateway=gw} 3"},
       ""},
  };
  for (const auto& c : cases) {
    // Replaces the output set by the previous round, so each case sees its own text alone.
    tools.set("configctl-gateways", "stdout", c.out);
    auto [gauges, err] = run(CollectorTestPeer::collectGateways);
    EXPECT_EQ(gauges, c.gauges) << c.out;
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << c.out;
    } else {
      // A prefix is enough because for "" and "{" the words after it come from the JSON parser,
      // and the test should not depend on them.
      EXPECT_TRUE(err.starts_with(c.err)) << c.out << " -> " << err;
    }
  }
}

// Standard output holds "{}", which would be a valid answer with no gateways, so the error can
// come from the exit status alone. The text carries the program path, the arguments, the status
// and standard error with its newline.
TEST_F(Live, AFailingCommandGivesTheRunnersText) {
  tools.set("configctl-gateways", "stdout", "{}");
  tools.set("configctl-gateways", "stderr", "Execute error\n");
  tools.set("configctl-gateways", "rc", "1");
  auto [gauges, err] = run(CollectorTestPeer::collectGateways);
  EXPECT_TRUE(gauges.empty());
  EXPECT_EQ(err, path(kConfigctl) + " [interface gateways status]: exit status 1: Execute error\n");
}

// Usage is derived from two commands: 2500 states from -si against a limit of 100000 from -sm give
// 2.5 percent. Counter names swap the hyphens of the tool for underscores, as in bad_offset, and
// come in alphabetical order.
TEST_F(Live, PacketFilter) {
  tools.use("full");
  EXPECT_EQ(run(CollectorTestPeer::collectPF),
            (std::pair<S, std::string>{{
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
                                       },
                                       ""}));
  // The limit is read after the statistics, and both commands run once for one collection.
  EXPECT_EQ(tools.calls(), (S{"pfctl -si", "pfctl -sm"}));
}

// Shows which gaps in the output are fatal. A missing Status line or state table fails the source
// without a gauge; missing searches, inserts and removals are reported as 0; a counter that is not
// printed gets no gauge; and a missing or zero limit drops the limit and usage gauges without an
// error.
TEST_F(Live, PacketFilterOutputs) {
  struct Case {
    std::string si, sm;
    S gauges;
    std::string err;
  };
  // The smallest state table that is accepted, shared by the cases. With its 10 entries, the limit
  // of 40 in the last case gives 25 percent.
  const std::string states =
      "State Table                          Total             Rate\n"
      "  current entries                       10               \n";
  const std::vector<Case> cases = {
      {"Status: Disabled for 0 days 00:00:05           Debug: Urgent\n\n" + states,
       "",
       {"opnsense_pf_enabled{} 0", "opnsense_pf_states{} 10",
        "opnsense_pf_state_searches_total{} 0", "opnsense_pf_state_inserts_total{} 0",
        "opnsense_pf_state_removals_total{} 0"},
       ""},
      {states, "", {}, "pfctl -si output has no Status line"},
      {" Status: Enabled\n" + states, "", {}, "pfctl -si output has no Status line"},
      {"Status: Enabled for 1 days 00:00:00\nCounters\n  match 5\n",
       "",
       {},
       "pfctl -si output has no state table counters"},
      // A name given twice keeps the later number; an unlisted name and a line without
      // indentation are not counters.
      {"Status: Enabled\n" + states +
           "  current entries 20\nCounters\n  match 1\n  match 2\n"
           "  widgets 3\nmemory 4\n",
       "states        hard limit   0\n",
       {"opnsense_pf_enabled{} 1", "opnsense_pf_states{} 20",
        "opnsense_pf_state_searches_total{} 0", "opnsense_pf_state_inserts_total{} 0",
        "opnsense_pf_state_removals_total{} 0", "opnsense_pf_counter_total{counter=match} 2"},
       ""},
      {"Status: Enabled\n" + states,
       "src-nodes     hard limit   100000\n",
       {"opnsense_pf_enabled{} 1", "opnsense_pf_states{} 10",
        "opnsense_pf_state_searches_total{} 0", "opnsense_pf_state_inserts_total{} 0",
        "opnsense_pf_state_removals_total{} 0"},
       ""},
      {"Status: Enabled\n" + states,
       "states hard limit 40\n",
       {"opnsense_pf_enabled{} 1", "opnsense_pf_states{} 10",
        "opnsense_pf_state_searches_total{} 0", "opnsense_pf_state_inserts_total{} 0",
        "opnsense_pf_state_removals_total{} 0", "opnsense_pf_states_limit{} 40",
        "opnsense_pf_state_usage_percent{} 25"},
       ""},
  };
  for (const auto& c : cases) {
    tools.set("pfctl-si", "stdout", c.si);
    tools.set("pfctl-sm", "stdout", c.sm);
    // The error is compared in full here, not by prefix, since these texts are written by the code
    // under test and hold no parser message.
    EXPECT_EQ(run(CollectorTestPeer::collectPF), (std::pair<S, std::string>{c.gauges, c.err}))
        << c.si;
  }
}

// The limit is optional to the source: when its command fails, the gauges from -si still go out
// and the failure shows up as a log warning, not as the error of the source.
TEST_F(Live, AFailingLimitReadIsWarnedOnceAndTheSourceStillWorks) {
  tools.use("full");
  tools.set("pfctl-sm", "rc", "1");
  tools.set("pfctl-sm", "stderr", "pfctl: /dev/pf: Permission denied\n");
  // Both rounds use the same collector, so a warning repeated in the second round would show in
  // the count below.
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto [gauges, err] = run(CollectorTestPeer::collectPF);
    EXPECT_EQ(err, "");
    // The full output gives 23 gauges; without the limit and the usage percentage 21 remain. The
    // assertion ends the test on a mismatch, which also keeps back() from being called on an empty
    // list.
    ASSERT_EQ(gauges.size(), 21u);
    EXPECT_FALSE(gauges.back().starts_with("opnsense_pf_state_usage_percent"));
  }
  auto warns = t.sink->WithMsg(kWarnMsg);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["source"], "pf-limit");
  EXPECT_EQ(warns[0]["error"],
            path(kPfctl) + " [-sm]: exit status 1: pfctl: /dev/pf: Permission denied\n");
}

// Walks one fixture through several states of the two commands. The vhid counts come from
// ifconfig, the demotion value from a sysctl that runs after it.
TEST_F(Live, CARP) {
  tools.use("full");
  EXPECT_EQ(run(CollectorTestPeer::collectCARP),
            (std::pair<S, std::string>{
                {"opnsense_carp_vhids{state=master} 2", "opnsense_carp_vhids{state=backup} 1",
                 "opnsense_carp_vhids{state=init} 0", "opnsense_carp_demotion{} 0"},
                ""}));
  EXPECT_EQ(tools.calls(), (S{"ifconfig -a", "sysctl -n net.inet.carp.demotion"}));

  // The counts that must survive whatever happens to the demotion value, in the fixed order
  // master, backup, init.
  const S three = {"opnsense_carp_vhids{state=master} 2", "opnsense_carp_vhids{state=backup} 1",
                   "opnsense_carp_vhids{state=init} 0"};
  // Output that is not a number drops the demotion gauge without an error.
  tools.set("sysctl-carp-demotion", "stdout", "not a number\n");
  EXPECT_EQ(run(CollectorTestPeer::collectCARP), (std::pair<S, std::string>{three, ""}));
  tools.set("sysctl-carp-demotion", "stdout", "240\n");
  // With a failing exit status the printed 240 is ignored and the source reports an error, yet the
  // three counts are still emitted. The error text ends after the colon, as standard error is
  // empty.
  tools.set("sysctl-carp-demotion", "rc", "1");
  EXPECT_EQ(run(CollectorTestPeer::collectCARP),
            (std::pair<S, std::string>{
                three, path(kSysctl) + " [-n net.inet.carp.demotion]: exit status 1: "}));

  // Without CARP lines: no gauges and no sysctl run.
  tools.clearCalls();
  // The carp line here starts in the first column. Without indentation it is not taken for a line
  // of an interface, so this output counts as having no CARP at all.
  tools.set("ifconfig-a", "stdout",
            "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> metric 0 mtu 16384\n"
            "\tinet 127.0.0.1 netmask 0xff000000\ncarp: MASTER vhid 1 advbase 1\n");
  EXPECT_EQ(run(CollectorTestPeer::collectCARP), (std::pair<S, std::string>{{}, ""}));
  EXPECT_EQ(tools.calls(), (S{"ifconfig -a"}));

  // One vhid in any state is enough to bring back all three count gauges, with 0 for the states
  // that do not occur.
  tools.set("ifconfig-a", "stdout", "em0: flags=0\n\tcarp: INIT vhid 9 advbase 1 advskew 0\n");
  // The exit status set earlier is still in force and would fail the command again, so it has to
  // go before a good value can be read.
  tools.remove("sysctl-carp-demotion", "rc");
  tools.set("sysctl-carp-demotion", "stdout", "-1.5\n");
  EXPECT_EQ(run(CollectorTestPeer::collectCARP),
            (std::pair<S, std::string>{
                {"opnsense_carp_vhids{state=master} 0", "opnsense_carp_vhids{state=backup} 0",
                 "opnsense_carp_vhids{state=init} 1", "opnsense_carp_demotion{} -1.5"},
                ""}));
}

// Signal 0 delivers nothing and merely asks whether the pid exists. A killed child that nobody has
// waited for still exists as a zombie, so ESRCH proves that it was reaped as well. Any other
// errno, such as EPERM, means that the process is there.
bool processGone(const std::string& pid) {
  return ::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH;
}

// The deadline is shared by the whole collection: the first command uses it up, and the sources
// after it must fail at once without starting a process.
TEST_F(Live, NoCommandOutlivesTheCollectionDeadline) {
  tools.use("full");
  for (const char* key : {"configctl-gateways", "pfctl-si", "pfctl-sm", "ifconfig-a"}) {
    tools.set(key, "sleep", "30");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::CancelOnDestroy guard(cancel);
  // A steady clock is used because a change of the system time must not alter the measured span.
  const auto start = std::chrono::steady_clock::now();
  // Collect succeeds although three sources fail; what went wrong with them is read from the
  // warnings further down.
  auto got = t.c->Collect(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);  // the log sources do not fail over an empty root
  // The bound leaves ample room above the 300 ms deadline for a slow machine, yet is far shorter
  // than the commands would take if they were waited for.
  EXPECT_LT(took, 2500ms);
  // Only the first command started; it was killed at the deadline and reaped.
  EXPECT_EQ(tools.calls(), (S{"configctl interface gateways status"}));
  const auto pids = tools.pidList();
  // Stops the test unless there is exactly one pid, as pids[0] is read next.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(processGone(pids[0]));
  // Keyed by source, so the checks do not depend on the order of the warnings. Looking up a source
  // that did not warn gives "", which fails the comparison.
  std::map<std::string, std::string> errors;
  for (const auto& w : t.sink->WithMsg(kWarnMsg)) {
    errors[w["source"].get<std::string>()] = w["error"].get<std::string>();
  }
  // This command was running when time ran out, so its text names the kill signal before the
  // deadline. The two below were not started, and theirs name the deadline alone.
  EXPECT_EQ(errors["gateways"], path(kConfigctl) +
                                    " [interface gateways status]: signal: killed: context "
                                    "deadline exceeded: ");
  EXPECT_EQ(errors["pf"], path(kPfctl) + " [-si]: context deadline exceeded: ");
  EXPECT_EQ(errors["carp"], path(kIfconfig) + " [-a]: context deadline exceeded: ");
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
