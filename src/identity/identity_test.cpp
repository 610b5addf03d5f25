#include "identity/identity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace stelvarin::identity {
namespace {

NetIface iface(std::string name, std::string mac, std::vector<std::pair<std::string, int>> addrs,
               bool loopback = false) {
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
  auto out = BuildInterfaces(list, {{"em1", "wan"}, {"em0", ""}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(base::Dump(out[0]), R"({"name":"em0","addresses":[],"mac":"00:11:22:33:44:55"})");
  EXPECT_EQ(base::Dump(out[1]),
            R"({"name":"em1","addresses":["192.0.2.10/24","2001:db8::5/64"],"role":"wan"})");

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

  Device g;
  g.Role = "gateway";
  g.Vendor = "Deciso";
  g.Capabilities = {"firewall"};
  EXPECT_EQ(base::Dump(Build(g).Payload),
            R"({"role":"gateway","vendor":"Deciso","capabilities":["firewall"],"interfaces":[]})");
}

}  // namespace
}  // namespace stelvarin::identity
