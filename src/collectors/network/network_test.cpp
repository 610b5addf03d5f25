/*
 * Checks the name filters directly and the collector through a fake host, a manual clock and a log
 * sink that keeps its records. Tests load the host with interfaces, matching traffic records and a
 * gateway, then compare what a collection reports. Because the collector shares the host and
 * follows the clock, a test can change either between collections to expire a cache or make a read
 * fail. Call counters on the fake host and counted log messages show which path was taken.
 */
#include "collectors/network/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/support/fake_host.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::network {
namespace {

using namespace std::chrono_literals;

// The defaults describe an ordinary running interface, so a test names only what differs, as in
// {.up = false}.
struct Flag {
  bool up = true;
  bool loopback = false;
};

// The prefix is stored unchecked, which lets a test build an invalid one such as /33.
platform::InterfaceAddr v4(const char* ip, int prefix) {
  platform::InterfaceAddr a;
  a.Family = AF_INET;
  ::inet_pton(AF_INET, ip, a.Bytes.data());
  a.PrefixLen = prefix;
  return a;
}

// Fills all sixteen address bytes, where v4 fills four.
platform::InterfaceAddr v6(const char* ip, int prefix) {
  platform::InterfaceAddr a;
  a.Family = AF_INET6;
  ::inet_pton(AF_INET6, ip, a.Bytes.data());
  a.PrefixLen = prefix;
  return a;
}

platform::InterfaceStat iface(std::string name, Flag f = {},
                              std::vector<platform::InterfaceAddr> addrs = {}) {
  platform::InterfaceStat i;
  // Shared by all tests in the process, so an interface's index and hardware address depend on
  // what was built before it. Tests must not expect fixed values for them.
  static int index = 0;
  i.Index = ++index;
  // 10 + index % 90 stays within 10 to 99, so the last group always has two digits. Index 1 gives
  // 11 and index 90 gives 10; addresses repeat after 90 interfaces.
  i.HardwareAddr = f.loopback ? "" : "02:00:00:00:00:" + std::to_string(10 + index % 90);
  i.Name = std::move(name);
  i.Flags.Up = f.up;
  i.Flags.Loopback = f.loopback;
  i.Flags.Multicast = true;
  i.Addrs = std::move(addrs);
  return i;
}

// Each value encodes the interface's position and the field: the second interface gets 2001 for
// bytes sent through 2008 for outgoing drops. A swapped field or a record joined to the wrong
// interface therefore shows up as a wrong number.
std::vector<platform::IOCountersStat> countersFor(const std::vector<platform::InterfaceStat>& l) {
  std::vector<platform::IOCountersStat> out;
  uint64_t n = 1;
  for (const auto& i : l) {
    platform::IOCountersStat c;
    c.Name = i.Name;
    c.BytesSent = n * 1000 + 1;
    c.BytesRecv = n * 1000 + 2;
    c.PacketsSent = n * 1000 + 3;
    c.PacketsRecv = n * 1000 + 4;
    c.Errin = n * 1000 + 5;
    c.Errout = n * 1000 + 6;
    c.Dropin = n * 1000 + 7;
    c.Dropout = n * 1000 + 8;
    ++n;
    out.push_back(c);
  }
  return out;
}

class NetworkTest : public ::testing::Test {
 protected:
  std::shared_ptr<Collector> make(NetworkConfig cfg = {true, {}, {}}) {
    // The debug level is needed because several tests count debug messages. Collectors made in one
    // test share the host, sink and clock, so call and message counts add up across them.
    return NewCollector(
        std::move(cfg), "gw-1",
        {WithLogger(log::Logger(sink_, log::Level::kDebug)), WithHost(host_), WithClock(clock_)});
  }
  // The host's interfaces, traffic for each, and a default route through gateway.
  void setHost(std::vector<platform::InterfaceStat> list,
               const std::string& gateway = "198.51.100.1") {
    // The counters are derived before list is moved from; the other order would read a moved-from
    // vector.
    host_->io_counters = countersFor(list);
    host_->interfaces = std::move(list);
    if (gateway.empty()) {
      // An empty gateway text stands for a failed lookup, not for an empty gateway list.
      host_->gateways = std::unexpected(base::MakeError("no default gateway found"));
    } else {
      host_->gateways = std::vector<std::string>{gateway};
    }
  }
  // The interfaces reported, in order, each with its "is_default" label ("name" or "name*").
  std::vector<std::string> reported(const std::shared_ptr<Collector>& c) {
    auto r = c->Collect(base::Context::Background());
    // EXPECT is used because gtest's ASSERT macros need a function returning void; the early
    // return below does the stopping.
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    if (!r) return out;
    EXPECT_EQ(r->size() % 9, 0u);
    // Relies on each interface giving nine consecutive metrics with identical labels, so the first
    // of each group is enough.
    for (size_t i = 0; i < r->size(); i += 9) {
      const auto& l = (*r)[i].Labels;
      out.push_back(std::string(l.at("interface")) + (l.at("is_default") == "true" ? "*" : ""));
    }
    return out;
  }
  // Counts since the start of the test, since gtest builds a new fixture, and with it a new sink,
  // for each one.
  size_t count(std::string_view msg) const { return sink_->WithMsg(msg).size(); }

  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  testing::ManualClock clock_ = testing::ManualClock::after(1h);
};

// "igb" matches "igb*" because the star may stand for nothing. In "a*b*" only the last star is a
// wildcard; the first is an ordinary character, so "a*bc" matches.
TEST(Patterns, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    bool want;
  } cases[] = {
      {"em0", "em0", true},         {"em01", "em0", false},
      {"Em0", "em0", false},        {"igb0", "igb*", true},
      {"igb", "igb*", true},        {"xigb0", "igb*", false},
      {"vlan0.100", "*.100", true}, {"vlan0.1000", "*.100", false},
      {"em0", "*", true},           {"", "*", true},
      {"em0", "", false},           {"", "", false},
      {"axb", "a*b", false},        {"a*b", "a*b", true},
      {"a*bc", "a*b*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesPattern(c.name, c.pattern), c.want) << c.name << " ~ " << c.pattern;
  }
}

TEST(Filters, VirtualNames) {
  for (const char* name :
       {"docker0", "tap0", "br-1a2b", "vEthernet (WSL)", "veth12ab", "cni-podman0", "virbr0",
        "vnet3", "vmbr0", "fwbr100i0", "fwpr100p0", "fwln100i0", "wg0", "tun0", "utun2", "myWSL"}) {
    EXPECT_TRUE(isVirtualInterface(iface(name))) << name;
  }
  // Near misses: "docker1" differs from the one exact name, "Tap0" in case, "bridge0" lacks the
  // dash of "br-", and "vtnet0" does not start with "vnet".
  for (const char* name : {"docker1", "em0", "Tap0", "bridge0", "vtnet0", "igb0", "lagg0"}) {
    EXPECT_FALSE(isVirtualInterface(iface(name))) << name;
  }
}

// Each refused interface fails for one reason: down, loopback, virtual name, exact exclusion or
// wildcard exclusion. The last line repeats "vlan10" without exclusions to show that the pattern
// alone refused it.
TEST(Filters, ShouldMonitor) {
  const std::vector<std::string> ex = {"em2", "vlan*"};
  EXPECT_TRUE(shouldMonitorInterface(ex, iface("em0")));
  EXPECT_FALSE(shouldMonitorInterface(ex, iface("em1", {.up = false})));
  EXPECT_FALSE(shouldMonitorInterface(ex, iface("lo0", {.loopback = true})));
  EXPECT_FALSE(shouldMonitorInterface(ex, iface("tap0")));
  EXPECT_FALSE(shouldMonitorInterface(ex, iface("em2")));
  EXPECT_FALSE(shouldMonitorInterface(ex, iface("vlan10")));
  EXPECT_TRUE(shouldMonitorInterface({}, iface("vlan10")));
}

TEST_F(NetworkTest, TheNineReadingsOfAnInterface) {
  setHost({iface("lo0", {.loopback = true}, {v4("127.0.0.1", 8)}),
           iface("em0", {}, {v4("198.51.100.7", 24)})});
  auto r = make()->Collect(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 9u);
  const char* names[] = {
      "network_interface_info",     "network_bytes_sent_total",   "network_bytes_recv_total",
      "network_packets_sent_total", "network_packets_recv_total", "network_errors_in_total",
      "network_errors_out_total",   "network_drop_in_total",      "network_drop_out_total"};
  // Read back from the host because the generated address depends on how many interfaces were
  // built earlier.
  const std::string mac = host_->interfaces->at(1).HardwareAddr;
  for (size_t k = 0; k < 9; ++k) {
    const auto& m = (*r)[k];
    EXPECT_EQ(m.Name, names[k]);
    EXPECT_EQ(m.Type, k == 0 ? metrics::kGauge : metrics::kCounter) << m.Name;
    // em0 is second in the list, so its counters are 2001 to 2008 and line up with k; the
    // information gauge at k = 0 is 1.
    EXPECT_EQ(m.Value, k == 0 ? 1.0 : 2000.0 + k) << m.Name;
    EXPECT_EQ(m.Labels,
              (metrics::Labels{
                  {"interface", "em0"}, {"mac", mac}, {"is_default", "true"}, {"host", "gw-1"}}));
    EXPECT_EQ(m.Timestamp, (*r)[0].Timestamp);
  }
  // A loopback without hardware address, taken by a pattern: "mac" is empty.
  auto c = make({true, {"lo*"}, {}});
  auto lo = c->Collect(base::Context::Background());
  ASSERT_TRUE(lo);
  ASSERT_EQ(lo->size(), 9u);
  EXPECT_EQ((*lo)[0].Labels.at("mac"), "");
  // em0 still carries the default route, but the pattern does not select it, so nothing reported
  // is marked.
  EXPECT_EQ((*lo)[0].Labels.at("is_default"), "false");
}

TEST_F(NetworkTest, ConfiguredModeTakesEveryMatchAndNothingElse) {
  setHost({iface("lo0", {.loopback = true}), iface("em0", {.up = false}),
           iface("em1", {}, {v4("198.51.100.2", 24)}), iface("igb0"), iface("igb1"),
           iface("vlan0.100"), iface("tap0"), iface("vlan0.200")});
  // The exclusions name igb1 and em0, yet both are expected, because configured mode ignores them.
  // em0 is also down and tap0 virtual. The expected order is the host's: lo0 comes first although
  // its pattern is fourth. "vlan0.200" fails "*.100", and the empty pattern adds nothing.
  auto c = make({true, {"em0", "igb*", "*.100", "lo0", "tap*", ""}, {"igb1", "em0"}});
  // em1 carries the default route but matches no pattern: it is not added.
  EXPECT_EQ(reported(c),
            (std::vector<std::string>{"lo0", "em0", "igb0", "igb1", "vlan0.100", "tap0"}));

  auto all = make({true, {"*"}, {}});
  // All eight, including the loopback, the down and the virtual interface.
  EXPECT_EQ(reported(all).size(), 8u);
  // A list holding one empty pattern is not an empty list, so the collector stays in configured
  // mode and selects nothing instead of choosing automatically.
  auto none = make({true, {""}, {}});
  EXPECT_TRUE(reported(none).empty());
  EXPECT_EQ(count("no network interfaces to monitor"), 1u);
}

// The default interface em9 is accepted without a limit test, so its place in the list decides
// whether ten or eleven interfaces are reported.
TEST_F(NetworkTest, AutomaticModeLimit) {
  auto eligible = [](int from, int to) {
    std::vector<platform::InterfaceStat> l;
    for (int i = from; i < to; ++i) l.push_back(iface("eth" + std::to_string(i)));
    return l;
  };
  auto names = [](int from, int to) {
    std::vector<std::string> l;
    for (int i = from; i < to; ++i) l.push_back("eth" + std::to_string(i));
    return l;
  };
  auto withDefault = [](std::vector<platform::InterfaceStat> l) {
    l.push_back(iface("em9", {}, {v4("198.51.100.9", 24)}));
    return l;
  };
  // Twelve before the default: ten are taken and the walk stops before the default.
  setHost(withDefault(eligible(0, 12)));
  // No name carries a star, because em9 was not reached.
  EXPECT_EQ(reported(make()), names(0, 10));

  // Nine, the default, one more: eleven.
  auto l = withDefault(eligible(0, 9));
  l.push_back(iface("eth9"));
  l.push_back(iface("eth10"));
  setHost(l);
  // eth0 to eth8 make nine and em9 makes ten without stopping the walk. eth9 is then the eleventh
  // and stops it, leaving eth10 out.
  auto want = names(0, 9);
  want.emplace_back("em9*");
  want.emplace_back("eth9");
  EXPECT_EQ(reported(make()), want);
}

// Each case gives the default route to an interface the filter would refuse, and expects it to be
// reported and marked all the same.
TEST_F(NetworkTest, TheDefaultInterfaceIsTakenUntested) {
  struct Case {
    const char* name;
    platform::InterfaceStat def;
  } cases[] = {
      {"virtual", iface("wg0", {}, {v4("198.51.100.9", 24)})},
      {"down", iface("em5", {.up = false}, {v4("198.51.100.9", 24)})},
      {"excluded", iface("em7", {}, {v4("198.51.100.9", 24)})},
  };
  for (const auto& c : cases) {
    // em0 comes first and is eligible, so it would be the fallback if the gateway's holder were
    // tested for eligibility. tap1 and em7x are refused, as virtual and as down.
    setHost({iface("lo0", {.loopback = true}, {v4("127.0.0.1", 8)}), iface("em0"), c.def,
             iface("tap1"), iface("em7x", {.up = false})});
    // The exclusion "em7" applies in every case but concerns only the third.
    EXPECT_EQ(reported(make({true, {}, {"em7"}})),
              (std::vector<std::string>{"em0", std::string(c.def.Name) + "*"}))
        << c.name;
  }
}

TEST_F(NetworkTest, ExclusionsAndVirtualNamesInAutomaticMode) {
  // Only em0 and docker1 survive: the others are loopback, virtual, excluded or down.
  setHost({iface("lo0", {.loopback = true}), iface("em0"), iface("docker0"), iface("docker1"),
           iface("br-1a2b"), iface("vEthernet (WSL)"), iface("em1"), iface("vlan10"),
           iface("em2", {.up = false})},
          "203.0.113.1");
  // The gateway lies in no network: the first eligible interface is the default.
  EXPECT_EQ(reported(make({true, {}, {"em1", "vlan*"}})),
            (std::vector<std::string>{"em0*", "docker1"}));
}

// Calls the uncached search directly, with a new collector for each case. Only the prefix
// arithmetic and the fallback decide the result. In the two /25 cases the last byte's top bit
// settles it: 126 has it clear like the address's 2, 128 has it set. The /33 address is not a
// valid network, so that case falls back to em0.
TEST_F(NetworkTest, DefaultInterfaceDiscovery) {
  struct Case {
    const char* name;
    std::vector<platform::InterfaceStat> list;
    std::string gateway;
    std::string want;
  } cases[] = {
      {"in a network",
       {iface("em0", {}, {v6("2001:db8::1", 64), v4("192.0.2.1", 24)}),
        iface("em1", {}, {v4("10.0.0.1", 8), v4("198.51.100.2", 25)})},
       "198.51.100.126",
       "em1"},
      {"just outside a /25",
       {iface("em0"), iface("em1", {}, {v4("198.51.100.2", 25)})},
       "198.51.100.128",
       "em0"},
      {"the interface's own address",
       {iface("em0"), iface("em1", {}, {v4("198.51.100.1", 32)})},
       "198.51.100.1",
       "em1"},
      {"an IPv6 gateway",
       {iface("em0"), iface("em1", {}, {v6("2001:db8::2", 64)})},
       "2001:db8::1",
       "em1"},
      {"a bad prefix",
       {iface("em0"), iface("em1", {}, {v4("198.51.100.2", 33)})},
       "198.51.100.1",
       "em0"},
      {"in no network: the first eligible",
       {iface("lo0", {.loopback = true}, {v4("127.0.0.1", 8)}), iface("em0", {.up = false}),
        iface("tun0"), iface("em1"), iface("em2")},
       "203.0.113.1",
       "em1"},
      {"nothing eligible", {iface("lo0", {.loopback = true}), iface("tap0")}, "203.0.113.1", ""},
      {"an unparsable gateway",
       {iface("em0", {}, {v4("198.51.100.2", 24)}), iface("em1")},
       "gateway",
       "em0"},
  };
  for (const auto& c : cases) {
    setHost(c.list, c.gateway);
    auto got = make()->getDefaultInterface();
    ASSERT_TRUE(got) << c.name;
    // "Nothing eligible" is a success with an empty name, unlike the missing gateway below, which
    // is an error.
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The fallback is not tried when the gateways cannot be read: em0 is eligible, yet the search
  // fails.
  setHost({iface("em0")}, "");
  auto none = make()->getDefaultInterface();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no default gateway found");
}

TEST_F(NetworkTest, Caches) {
  setHost({iface("em0", {}, {v4("198.51.100.2", 24)}), iface("em1")});
  auto c = make();
  // Fills both caches.
  EXPECT_EQ(reported(c), (std::vector<std::string>{"em0*", "em1"}));
  // The default-route search reads the list itself, beside the cached read.
  EXPECT_EQ(host_->interfaces_calls, 2);
  EXPECT_EQ(host_->gateways_calls, 1);
  // Four minutes is inside the five-minute lifetime, so the second collection adds no interface or
  // gateway call.
  clock_.advance(4min);
  EXPECT_EQ(reported(c), (std::vector<std::string>{"em0*", "em1"}));
  EXPECT_EQ(host_->interfaces_calls, 2);
  EXPECT_EQ(host_->gateways_calls, 1);
  // Traffic is never cached: two collections, two reads.
  EXPECT_EQ(host_->io_counters_calls, 2);
  // Only the second collection was served from the cache.
  EXPECT_EQ(count("using cached network interfaces"), 1u);

  // Expired, and both refreshes fail: the cached values serve, and the next collection tries
  // again.
  clock_.advance(2min);
  // Six minutes have now passed. The gateway read still succeeds, but the interface read fails in
  // the default search and again in the list refresh, which accounts for one warning from each and
  // two more interface calls.
  host_->interfaces = std::unexpected(base::MakeError("netlink: permission denied"));
  EXPECT_EQ(reported(c), (std::vector<std::string>{"em0*", "em1"}));
  auto w = sink_->WithMsg("failed to refresh default interface, using cached");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["error"], "netlink: permission denied");
  w = sink_->WithMsg("failed to refresh network interfaces, using cached");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["error"], "netlink: permission denied");
  EXPECT_EQ(host_->interfaces_calls, 4);
  EXPECT_EQ(host_->gateways_calls, 2);
  // A failed refresh does not renew the expiry, so this collection again makes two interface calls
  // and one gateway call.
  reported(c);
  EXPECT_EQ(host_->interfaces_calls, 6);
  EXPECT_EQ(host_->gateways_calls, 3);

  // An empty list and an empty default name are stored but not served.
  setHost({}, "203.0.113.1");
  // A new collector starts with empty caches, while the host's counters continue from 6 and 3.
  auto e = make();
  EXPECT_TRUE(reported(e).empty());
  EXPECT_TRUE(reported(e).empty());
  // Each of the two collections searched again: 3 + 2 gateway calls, and 6 + 4 interface calls.
  EXPECT_EQ(host_->gateways_calls, 5);
  EXPECT_EQ(host_->interfaces_calls, 10);
  EXPECT_EQ(count("no network interfaces to monitor"), 2u);
  // With that empty list cached, a failure is an error, not an empty cache served.
  host_->interfaces = std::unexpected(base::MakeError("netlink: permission denied"));
  // The default lookup fails first but is only warned about; the error returned comes from the
  // list read that follows.
  auto r = e->Collect(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to get interfaces: netlink: permission denied");
}

TEST_F(NetworkTest, Failures) {
  // No default route: warned, nothing is the default.
  setHost({iface("em0"), iface("em1")}, "");
  auto c = make();
  // Both interfaces are still reported, neither with a star.
  EXPECT_EQ(reported(c), (std::vector<std::string>{"em0", "em1"}));
  auto w = sink_->WithMsg("failed to get default interface");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["level"], "WARN");
  EXPECT_EQ(w[0]["error"], "no default gateway found");

  // An interface without a traffic record is skipped.
  host_->io_counters->erase(host_->io_counters->begin());
  // The first traffic record belonged to em0, so only em1 can be joined.
  EXPECT_EQ(reported(c), (std::vector<std::string>{"em1"}));
  auto d = sink_->WithMsg("no IO stats for interface");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["interface"], "em0");

  // A later traffic record of the same name replaces the earlier.
  auto dup = *host_->io_counters;
  // em1's record is the only one left. Its copy, placed after it with 7 bytes sent, must win.
  dup.push_back(dup[0]);
  dup.back().BytesSent = 7;
  host_->io_counters = dup;
  auto r = c->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  // Index 1 is the bytes-sent counter, right after the information gauge.
  EXPECT_EQ((*r)[1].Value, 7.0);

  // Unreadable traffic fails the whole collection.
  host_->io_counters = std::unexpected(base::MakeError("open /proc/net/dev: EACCES"));
  r = c->Collect(base::Context::Background());
  // The interface list is still cached, but without traffic records there is no partial result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to get network IO counters: open /proc/net/dev: EACCES");

  // Interfaces unreadable with nothing cached.
  host_->interfaces = std::unexpected(base::MakeError("netlink: EPERM"));
  // A new collector is needed because c would serve its cached list.
  auto fresh = make();
  r = fresh->Collect(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to get interfaces: netlink: EPERM");
  // The same host failure gets a different prefix here than in a collection.
  auto hc = fresh->HealthCheck(base::Context::Background());
  ASSERT_FALSE(hc);
  EXPECT_EQ(hc.error().Text(), "network collector health check failed: netlink: EPERM");

  // Switched off: nothing is read.
  const int calls = host_->interfaces_calls;
  auto off = make({false, {}, {}});
  EXPECT_FALSE(off->Enabled());
  // Disabled collection is a success with no metrics, not an error.
  r = off->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(host_->interfaces_calls, calls);
}

TEST_F(NetworkTest, HealthCheckBypassesTheCache) {
  setHost({iface("em0")});
  auto c = make();
  // Fills the cache, so that a health check using it would leave the call count unchanged.
  reported(c);
  const int calls = host_->interfaces_calls;
  ASSERT_TRUE(c->HealthCheck(base::Context::Background()));
  // Exactly one more read, although the cached list has not expired.
  EXPECT_EQ(host_->interfaces_calls, calls + 1);
  EXPECT_EQ(c->Name(), "network");
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(count("network collector closed"), 1u);
}

}  // namespace
}  // namespace stelvarin::collectors::network
