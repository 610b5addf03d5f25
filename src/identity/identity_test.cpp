/*
 * Checks which of a host's network interfaces and addresses end up in the device identity and how
 * the snapshot's JSON comes out. Most cases build NetIface or Device values by hand, pass them to
 * cidrs, BuildInterfaces or Build, and compare the dumped text, so key order counts as well as
 * content. The last case reads real interfaces instead: a forked child sets up a private network
 * namespace, sends its findings back as JSON through a pipe, and the parent judges them. Where the
 * child may not create that namespace, the case is skipped and not failed.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host.h"
#include "tests/support/child.h"

namespace stelvarin::identity {
namespace {

// An empty mac means the interface has none. Addresses go through ParseNetAddr, so a text that is
// no IP address is still added, with family 0.
NetIface iface(std::string name, std::string mac,
               const std::vector<std::pair<std::string, int>>& addrs, bool loopback = false) {
  NetIface i;
  i.Name = std::move(name);
  i.MAC = std::move(mac);
  i.Flags.Up = true;
  i.Flags.Loopback = loopback;
  for (auto& [ip, prefix] : addrs) i.Addrs.push_back(ParseNetAddr(ip, prefix));
  return i;
}

TEST(Identity, CidrsDropsAddressesThatDoNotIdentifyTheHost) {
  struct Case {
    const char* ip;
    int prefix;
    const char* want;  // nullptr when dropped
  } cases[] = {
      {"192.0.2.10", 24, "192.0.2.10/24"},
      {"10.1.2.3", 8, "10.1.2.3/8"},
      {"2001:db8::5", 64, "2001:db8::5/64"},
      {"127.0.0.1", 8, nullptr},
      {"::1", 128, nullptr},
      {"169.254.3.4", 16, nullptr},
      {"fe80::1", 64, nullptr},
      {"febf::1", 64, nullptr},
      {"fec0::1", 64, "fec0::1/64"},
      {"224.0.0.251", 32, nullptr},
      {"224.0.1.1", 32, "224.0.1.1/32"},
      {"ff02::1", 128, nullptr},
      {"ff05::1", 128, "ff05::1/128"},
      {"0.0.0.0", 0, nullptr},
      {"::", 0, nullptr},
      {"::ffff:127.0.0.1", 128, nullptr},
      {"not-an-ip", 0, nullptr},
  };
  for (const auto& c : cases) {
    // One address per call, so an empty result can only mean that this address was dropped.
    auto got = cidrs({ParseNetAddr(c.ip, c.prefix)});
    if (c.want == nullptr) {
      EXPECT_TRUE(got.empty()) << c.ip;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.ip;
      EXPECT_EQ(got[0], c.want);
    }
  }
}

TEST(Identity, InterfaceFilters) {
  std::vector<NetIface> list = {
      iface("lo0", "", {{"127.0.0.1", 8}}, /*loopback=*/true),
      iface("em0", "00:11:22:33:44:55", {{"fe80::1", 64}}),  // MAC, only link-local: kept, empty
      iface("tun0", "", {{"fe80::2", 64}}),                  // no MAC, only link-local: left out
      iface("em1", "", {{"192.0.2.10", 24}, {"2001:db8::5", 64}}),
  };
  // The empty role given for em0 must not show up as a "role" key, while em1 gets "wan".
  auto out = BuildInterfaces(list, {{"em1", "wan"}, {"em0", ""}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(base::Dump(out[0]), R"({"name":"em0","addresses":[],"mac":"00:11:22:33:44:55"})");
  EXPECT_EQ(base::Dump(out[1]),
            R"({"name":"em1","addresses":["192.0.2.10/24","2001:db8::5/64"],"role":"wan"})");

  // With everything filtered out the result must still be an empty array, not null, so that it is
  // written as [].
  EXPECT_TRUE(BuildInterfaces({list[0]}, {}).is_array());
  EXPECT_TRUE(BuildInterfaces({list[0]}, {}).empty());
}

TEST(Identity, AtMost64Interfaces) {
  std::vector<NetIface> list;
  for (int i = 0; i < 70; ++i) {
    list.push_back(iface("if" + std::to_string(i), "", {{"192.0.2." + std::to_string(i + 1), 24}}));
  }
  auto out = BuildInterfaces(list, {});
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out[63]["name"], "if63");
}

TEST(Identity, BuildPayload) {
  Device d;
  d.Role = "server";
  d.Platform = "debian";
  d.Extra = {{"role", "edge"}, {"site", "fra1"}};
  auto s = Build(d);
  EXPECT_EQ(s.Type, "device_identity");
  // Spool facts are copied last and replace a built-in key of the same name.
  EXPECT_EQ(base::Dump(s.Payload),
            R"({"role":"edge","platform":"debian","interfaces":[],"site":"fra1"})");

  // Extra stays null here and Platform empty: the empty platform gives no key, whereas
  // "interfaces" is written even without any interface.
  Device g;
  g.Role = "gateway";
  g.Vendor = "Deciso";
  g.Capabilities = {"firewall"};
  EXPECT_EQ(base::Dump(Build(g).Payload),
            R"({"role":"gateway","vendor":"Deciso","capabilities":["firewall"],"interfaces":[]})");
}

// Runs in a forked child inside a network namespace of its own: two veth ends, one with
// addresses, read through the machine's own host layer. The child writes its findings as JSON
// to the pipe, or is refused when namespaces or `ip` are not allowed.
[[noreturn]] void readInPrivateNamespace(int out) {
  auto finish = [out](int code, const std::string& text) { testing::ExitChild(out, code, text); };
  // Has to come before the ip commands, which would otherwise change the machine's own interfaces.
  // A new network namespace holds just a loopback that is down.
  if (::unshare(CLONE_NEWNET) != 0) {
    finish(testing::kChildRefused, std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  }
  // The system directories go after the caller's PATH, because ip often lives in an sbin directory
  // that an ordinary user's PATH lacks.
  std::string path = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* p = std::getenv("PATH")) path = std::string(p) + ":" + path;
  ::setenv("PATH", path.c_str(), 1);
  // The order matters: stv0 and stv1 must exist before they get addresses or are set up. nodad
  // skips duplicate address detection, so the IPv6 addresses are usable at once and not tentative.
  for (const char* cmd : {
           "ip link set lo up",
           "ip link add stv0 type veth peer name stv1",
           "ip addr add 192.0.2.10/24 dev stv0",
           "ip -6 addr add 2001:db8::5/64 dev stv0 nodad",
           "ip -6 addr add fe80::5/64 dev stv0 nodad",
           "ip link set stv0 up",
           "ip link set stv1 up",
       }) {
    if (std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) != 0) {
      finish(testing::kChildRefused, std::string("`") + cmd + "` failed");
    }
  }
  auto ifaces = ReadInterfaces(*platform::DefaultHost());
  base::Json raw = base::Json::object();
  for (const auto& i : ifaces) {
    base::Json addrs = base::Json::array();
    for (const auto& a : i.Addrs) addrs.push_back(a.CIDR());
    // Keyed by name and unfiltered, so the parent can tell an address that was never read from one
    // that the identity left out.
    raw[i.Name] = {{"loopback", i.Flags.Loopback}, {"addrs", addrs}};
  }
  base::Json doc = {{"raw", raw}, {"built", BuildInterfaces(ifaces, {})}};
  testing::ExitChild(out, 0, base::Dump(doc));
}

TEST(Identity, ReadsInterfacesInAPrivateNetworkNamespace) {
  auto run = testing::RunInChild(readInPrivateNamespace);
  const std::string& text = run.out;
  // The exit code means something only when the child exited by itself, so this is checked before
  // run.code.
  ASSERT_TRUE(run.exited) << "child ended by signal";
  if (run.code == testing::kChildRefused) {
    GTEST_SKIP() << "no private network namespace here: " << text;
  }
  ASSERT_EQ(run.code, 0) << text;

  auto doc = base::ParseJson(text);
  ASSERT_TRUE(doc) << text;
  const auto& raw = (*doc)["raw"];
  // The host layer saw the loopback and the link-local address, which the identity leaves out.
  ASSERT_TRUE(raw.contains("lo")) << text;
  EXPECT_TRUE(raw["lo"]["loopback"].get<bool>());
  ASSERT_TRUE(raw.contains("stv0")) << text;
  bool link_local = false;
  for (const auto& a : raw["stv0"]["addrs"])
    link_local |= a.get<std::string>().starts_with("fe80:");
  EXPECT_TRUE(link_local) << text;

  const auto& built = (*doc)["built"];
  // Both point into doc, which has to outlive them; null means the interface was not listed.
  const base::Json* stv0 = nullptr;
  const base::Json* stv1 = nullptr;
  for (const auto& obj : built) {
    EXPECT_NE(obj["name"], "lo");
    if (obj["name"] == "stv0") stv0 = &obj;
    if (obj["name"] == "stv1") stv1 = &obj;
  }
  EXPECT_EQ(built.size(), 2u) << text;
  ASSERT_NE(stv0, nullptr) << text;
  // Exact equality also shows that fe80::5, seen in the raw list, was dropped.
  EXPECT_EQ((*stv0)["addresses"], base::Json::array({"192.0.2.10/24", "2001:db8::5/64"}));
  ASSERT_TRUE((*stv0).contains("mac"));
  std::string mac = (*stv0)["mac"].get<std::string>();
  // Six pairs of hex digits and five colons: 12 + 5 = 17.
  EXPECT_EQ(mac.size(), 17u) << mac;
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef:"), std::string::npos) << mac;
  // The peer has a MAC and only its link-local address: listed without addresses.
  ASSERT_NE(stv1, nullptr) << text;
  EXPECT_EQ((*stv1)["addresses"], base::Json::array());
}

}  // namespace
}  // namespace stelvarin::identity
