/*
 * The tests check the naming rules for interfaces directly, and the device identity through a
 * collector whose root is a temporary directory. Each identity test writes the configuration,
 * version and CrowdSec files it needs below that root and calls Identity, which reads them anew,
 * so one collector can serve several file states in turn. Together they fix which failures are
 * reported in Err and which only leave a field empty.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "collectors/opnsense/opnsense.h"
#include "collectors/opnsense/test_util.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

TEST(InterfaceRole, FirstRuleWins) {
  struct Case {
    const char* key;
    const char* device;
    const char* want;
  };
  // Several rows satisfy two rules at once, such as wan on wg0 and lan on tun0, and so pin down
  // the order. "opt", "opt1a" and "OPT1" miss the numbered form and fall through to "other".
  const Case cases[] = {
      {"wan", "igb0", "wan"},  {"lan", "igb1", "lan"},    {"opt1", "wg0", "vpn"},
      {"opt2", "em2", "lan"},  {"opt3", "ovpns1", "vpn"}, {"wan", "wg0", "wan"},
      {"lan", "tun0", "vpn"},  {"opt", "em3", "other"},   {"opt1a", "em3", "other"},
      {"dmz", "em3", "other"}, {"opt12", "em3", "lan"},   {"dmz", "ipsec1", "vpn"},
      {"x", "enc0", "vpn"},    {"x", "gif0", "vpn"},      {"x", "gre1", "vpn"},
      {"x", "ovpnc2", "vpn"},  {"OPT1", "em0", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interfaceRole(c.key, c.device), c.want) << c.key << " " << c.device;
  }
  EXPECT_TRUE(isOptN("opt0"));
  EXPECT_FALSE(isOptN("opt"));
  EXPECT_FALSE(isOptN("opt-1"));
}

struct Identity : ::testing::Test {
  testing::TempDir root;
  std::shared_ptr<Collector> c;
  // Passing the temporary directory as root makes the collector look for its fixed paths there and
  // not on the host.
  void SetUp() override {
    TestSeams seams;
    seams.root = root.path();
    c = NewCollectorForTest("fw01", seams, {WithLogger(log::Logger::Discard())});
  }
  void writeConfig(const std::string& body) {
    // Wraps body in the root element, so writeConfig("") still gives a valid document with nothing
    // configured.
    root.WriteFile("conf/config.xml", "<opnsense>" + body + "</opnsense>");
  }
};

TEST_F(Identity, FullFixture) {
  copyFixture("full", root.path());
  auto id = c->Identity();
  EXPECT_FALSE(id.Err.has_value()) << id.Err->Text();
  EXPECT_EQ(id.Version, "25.7.9");
  EXPECT_EQ(id.Roles,
            (std::vector<std::string>{"firewall", "nat", "ids", "vpn", "dns", "crowdsec"}));
  ASSERT_TRUE(id.InterfaceRoles.has_value());
  // The map is keyed by device, not by configuration key, and holds the loopback device as "other"
  // too.
  EXPECT_EQ(*id.InterfaceRoles, (std::map<std::string, std::string>{{"igb0", "wan"},
                                                                    {"igb1", "lan"},
                                                                    {"wg0", "vpn"},
                                                                    {"em2", "lan"},
                                                                    {"ovpns1", "vpn"},
                                                                    {"lo0", "other"}}));
}

TEST_F(Identity, RolesInOrderWithoutCrowdSec) {
  writeConfig(
      "<OPNsense><IDS><general><enabled>1</enabled><ips>1</ips></general></IDS>"
      "<wireguard><general><enabled>1</enabled></general></wireguard>"
      "<Kea><dhcp4><general><enabled>1</enabled></general></dhcp4></Kea></OPNsense>");
  // The CrowdSec program is present without its configuration file, so the role must not appear.
  root.WriteFile("usr/local/bin/cscli", "", 0755);
  auto id = c->Identity();
  EXPECT_FALSE(id.Err.has_value());
  // Roles are compared as a list, so their order is part of the result.
  EXPECT_EQ(id.Roles, (std::vector<std::string>{"firewall", "nat", "ids", "vpn", "dhcp"}));
  // No version file was written; that leaves the version empty without setting Err.
  EXPECT_EQ(id.Version, "");
  ASSERT_TRUE(id.InterfaceRoles.has_value());
  // The configuration was read but names no interfaces, so the map is present and empty.
  EXPECT_TRUE(id.InterfaceRoles->empty());
}

TEST_F(Identity, MissingConfigGivesThePartialResultAndTheOpenError) {
  // The JSON escape puts a line break at the end of the value, which the expected "25.7" no longer
  // has.
  root.WriteFile("usr/local/opnsense/version/core", "{\"product_version\": \"25.7\\n\"}");
  auto id = c->Identity();
  ASSERT_TRUE(id.Err.has_value());
  EXPECT_TRUE(base::Is(*id.Err, base::kNotExist));
  EXPECT_EQ(id.Err->Text(), "open " + root.Path("conf/config.xml") + ": No such file or directory");
  EXPECT_EQ(id.Version, "25.7");
  EXPECT_EQ(id.Roles, (std::vector<std::string>{"firewall", "nat"}));
  // Unset, not empty, tells a reader of the identity that the interfaces are unknown.
  EXPECT_FALSE(id.InterfaceRoles.has_value());
}

TEST_F(Identity, MalformedConfigGivesTheParseError) {
  // The root element is never closed, so the file opens but does not parse.
  root.WriteFile("conf/config.xml", "<opnsense>");
  auto id = c->Identity();
  ASSERT_TRUE(id.Err.has_value());
  EXPECT_TRUE(id.Err->Text().starts_with("config.xml is not valid XML: "));
  EXPECT_FALSE(id.InterfaceRoles.has_value());
}

TEST_F(Identity, VersionFileCases) {
  writeConfig("");
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Apart from the first two, the rows give an empty version. The last is valid JSON with a usable
  // value and is refused for size alone: over 70000 bytes against a limit of 65536.
  const std::vector<Case> cases = {
      {"trailing line break", "{\"product_version\":\"25.7\\n\"}", "25.7"},
      {"other case", "{\"PRODUCT_VERSION\":\" 24.1.3 \"}", "24.1.3"},
      {"not an object", "[\"25.7\"]", ""},
      {"wrong type", "{\"product_version\":25.7}", ""},
      {"not json", "product_version=25.7", ""},
      {"too large", "{\"product_version\":\"1\",\"x\":\"" + std::string(70000, 'x') + "\"}", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    root.WriteFile("usr/local/opnsense/version/core", cs.content);
    auto id = c->Identity();
    // A bad version file is not an error of the identity.
    EXPECT_FALSE(id.Err.has_value());
    EXPECT_EQ(id.Version, cs.want);
  }
  // A link is followed: the plain read asks for no ownership or type.
  std::filesystem::remove(root.Path("usr/local/opnsense/version/core"));
  root.WriteFile("elsewhere", "{\"product_version\":\"25.1\"}");
  std::filesystem::create_symlink(root.Path("elsewhere"),
                                  root.Path("usr/local/opnsense/version/core"));
  EXPECT_EQ(c->Identity().Version, "25.1");
}

TEST_F(Identity, CrowdSecNeedsBothFiles) {
  writeConfig("");
  root.WriteFile("usr/local/etc/crowdsec/config.yaml", "common: {}\n");
  // With only the configuration file there the role is missing; adding the program next makes it
  // appear on the same collector.
  EXPECT_EQ(c->Identity().Roles, (std::vector<std::string>{"firewall", "nat"}));
  root.WriteFile("usr/local/bin/cscli", "", 0755);
  EXPECT_EQ(c->Identity().Roles, (std::vector<std::string>{"firewall", "nat", "crowdsec"}));
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
