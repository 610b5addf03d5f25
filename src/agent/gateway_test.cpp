// The firewall collector in the agent: its registration, the "gateway" role and the firewall's
// facts in the device identity.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_test_util.h"

namespace stelvarin::agent {
namespace {

using namespace agenttest;

// Must equal the text that buildIdentity logs: the tests find the warning by its message, and the
// checks for zero warnings would pass unnoticed if the two drifted apart.
constexpr const char* kIdentityWarn =
    "opnsense identity incomplete; omitting what could not be verified";

class GatewayTest : public AgentFixture {
 protected:
  // Each test works on its own copy of the fixture tree, so writeConfig can damage the
  // configuration without touching the source files.
  GatewayTest() {
    cfg_.Collectors.OPNsense = true;
    std::filesystem::copy(testing::SourcePath("tests/fixtures/opnsense/full"), root_.path(),
                          std::filesystem::copy_options::recursive);
  }
  // Returns null after recording the failure, so a caller has to assert on the result before using
  // it.
  std::shared_ptr<Agent> makeGateway() {
    Options o = options();
    o.catalog.opnsenseRoot = root_.path();
    // A fixed list replaces the host's real interfaces, which keeps the expected JSON the same on
    // every machine. em9 is the one that gets no role.
    o.interfaces = [] {
      std::vector<identity::NetIface> out;
      for (const char* name : {"igb0", "igb1", "wg0", "em9"}) {
        identity::NetIface i;
        i.Name = name;
        i.MAC = "00:11:22:33:44:55";
        i.Flags.Up = true;
        out.push_back(i);
      }
      return out;
    };
    auto a = Agent::New(&cfg_, logger_, "1.2.3-test", o);
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    return a ? *a : nullptr;
  }
  void writeConfig(const std::string& text) { root_.WriteFile("conf/config.xml", text); }

  testing::TempDir root_;
};

TEST_F(GatewayTest, IdentityCarriesTheFirewallsFacts) {
  auto a = makeGateway();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->delivery().deviceRole(), "gateway");
  auto snap = a->delivery().buildIdentity();
  EXPECT_EQ(snap.Type, "device_identity");
  // Comparing the dumped text also fixes the order of the members and proves absences: em9 has no
  // "role" member, and no interface has an address.
  EXPECT_EQ(
      base::Dump(snap.Payload),
      R"({"role":"gateway","platform":"opnsense","platform_version":"25.7.9",)"
      R"("vendor":"Deciso","capabilities":["firewall","nat","ids","vpn","dns","crowdsec"],)"
      R"("interfaces":[{"name":"igb0","addresses":[],"mac":"00:11:22:33:44:55","role":"wan"},)"
      R"({"name":"igb1","addresses":[],"mac":"00:11:22:33:44:55","role":"lan"},)"
      R"({"name":"wg0","addresses":[],"mac":"00:11:22:33:44:55","role":"vpn"},)"
      R"({"name":"em9","addresses":[],"mac":"00:11:22:33:44:55"}]})");
  EXPECT_EQ(count(kIdentityWarn), 0u);
  auto registered = sink_->WithMsg("registered security collector");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["name"], "opnsense");
}

TEST_F(GatewayTest, IdentityErrorIsWarnedOncePerDistinctText) {
  // An unclosed root element makes the file unparsable. The version below still comes out right,
  // so it does not depend on this file, while the capabilities shrink to firewall and nat and the
  // interface roles vanish.
  writeConfig("<opnsense>");
  auto a = makeGateway();
  ASSERT_TRUE(a);
  auto snap = a->delivery().buildIdentity();
  EXPECT_EQ(snap.Payload["role"], "gateway");
  EXPECT_EQ(snap.Payload["platform_version"], "25.7.9");
  EXPECT_EQ(snap.Payload["capabilities"], (base::Json{"firewall", "nat"}));
  EXPECT_FALSE(snap.Payload["interfaces"][0].contains("role"));
  // Same error text as the call before, so the count has to stay at one.
  a->delivery().buildIdentity();
  auto warns = sink_->WithMsg(kIdentityWarn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_TRUE(warns[0]["error"].get<std::string>().starts_with("config.xml is not valid XML: "));

  // Another text is warned again.
  writeConfig("<opnsense></other>");
  a->delivery().buildIdentity();
  EXPECT_EQ(count(kIdentityWarn), 2u);
  // A call without error clears what was warned, so the first text is warned once more.
  writeConfig("<opnsense/>");
  a->delivery().buildIdentity();
  EXPECT_EQ(count(kIdentityWarn), 2u);
  writeConfig("<opnsense>");
  // Two calls with the same text add just one warning, taking the total from 2 to 3.
  a->delivery().buildIdentity();
  a->delivery().buildIdentity();
  EXPECT_EQ(count(kIdentityWarn), 3u);
}

// Built with make(), which knows nothing of root_, so the collector is registered but not enabled,
// and roleOf passes over it.
TEST_F(GatewayTest, WithoutTheFirewallsFilesTheDeviceStaysAServer) {
  cfg_.Collectors.SecurityPackages = true;
  auto a = make();
  ASSERT_TRUE(a);
  auto names = a->registry().ListCollectors();
  // Gives a name's position in the list. A missing name yields names.size(), which is why the
  // first check below proves presence before the order is compared.
  auto at = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  ASSERT_LT(at("opnsense"), static_cast<long>(names.size()));
  EXPECT_LT(at("opnsense"), at("security_packages"));
  bool logged = false;
  // Other collectors may log the same message, so the line is picked by its name attribute.
  for (const auto& r :
       sink_->WithMsg("security collector registered but inactive on this platform")) {
    if (r["name"] == "opnsense") {
      logged = true;
      EXPECT_EQ(r["level"], "DEBUG");
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(a->delivery().deviceRole(), "server");
  EXPECT_EQ(a->delivery().buildIdentity().Payload["role"], "server");
  EXPECT_EQ(count(kIdentityWarn), 0u);
}

// The firewall's files are in place here, unlike in the test above; the toggle alone keeps the
// collector out of the registry.
TEST_F(GatewayTest, ToggleOffBuildsNoFirewallCollector) {
  cfg_.Collectors.OPNsense = false;
  auto a = makeGateway();
  ASSERT_TRUE(a);
  auto names = a->registry().ListCollectors();
  EXPECT_EQ(std::find(names.begin(), names.end(), "opnsense"), names.end());
  EXPECT_EQ(a->delivery().deviceRole(), "server");
}

}  // namespace
}  // namespace stelvarin::agent
