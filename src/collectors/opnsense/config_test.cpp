/*
 * Runs the parser over small documents written in the tests and over a stored fixture, then runs
 * the whole config source on top of it. Most parser tests are tables: each case's text goes
 * through parseConfig, and the filled configInfo or the error text is compared with the case. The
 * ConfigSource fixture instead writes files under a temporary root, builds a collector on that
 * root, and calls collectConfig through the test peer with an emitter of its own. Those tests
 * check both the metrics in the emitter and the configuration left in the collector.
 */
#include "collectors/opnsense/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/time.h"
#include "collectors/opnsense/frame.h"
#include "collectors/opnsense/opnsense.h"
#include "collectors/opnsense/test_util.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

using namespace std::chrono_literals;

// A document whose root holds body.
std::string doc(const std::string& body) {
  // The XML declaration must be the first bytes of a document, so body can hold only children of
  // the root. Tests that need a DOCTYPE or another root write their whole text.
  return "<?xml version=\"1.0\"?>\n<opnsense>" + body + "</opnsense>\n";
}

// A parse failure is recorded but does not stop the test. The result is then empty by
// parseConfig's contract, so the caller's own expectations are still evaluated against it.
configInfo parseOK(const std::string& text) {
  configInfo info;
  auto st = parseConfig(text, info);
  EXPECT_TRUE(st) << st.error().Text();
  return info;
}

// What a case expects. Fields a case does not name stay false or empty, so a bare {} asserts that
// nothing was switched on. Designated initializers must follow the order of declaration here.
struct Want {
  bool IDSEnabled = false, IPSMode = false, VPN = false, DHCP = false, DNS = false;
  std::map<std::string, std::string> Interfaces = {};
};

// Covers which element paths count and how their text is read. The flags differ in their rules:
// "yes" does not enable IDS but does enable dhcpd, and the last IDS element wins while a VPN flag
// once set stays set.
TEST(ParseConfig, PathsAndPatterns) {
  struct Case {
    const char* name;
    std::string body;
    Want want;
  };
  // Some cases hold two rules at once. In "interfaces", " igb1 " is trimmed and the empty opt1
  // yields no entry at all. In the legacy OpenVPN cases an entry counts as on unless it is
  // disabled, so one disabled server of two still gives VPN. Names are matched without their
  // namespace prefix, and a wanted element that has a child loses its text, even the part before
  // the child.
  const std::vector<Case> cases = {
      {"empty root", "", {}},
      {"ids and ips",
       "<OPNsense><IDS><general><enabled>1</enabled><ips>1</ips></general></IDS></OPNsense>",
       {.IDSEnabled = true, .IPSMode = true}},
      {"ids takes the last element",
       "<OPNsense><IDS><general><enabled>1</enabled></general><general><enabled>0</enabled></"
       "general></IDS></OPNsense>",
       {}},
      {"ids needs exactly 1",
       "<OPNsense><IDS><general><enabled>yes</enabled></general></IDS></OPNsense>",
       {}},
      {"wireguard",
       "<OPNsense><wireguard><general><enabled>1</enabled></general></wireguard></OPNsense>",
       {.VPN = true}},
      {"ipsec",
       "<OPNsense><IPsec><general><enabled>1</enabled></general></IPsec></OPNsense>",
       {.VPN = true}},
      {"openvpn instance",
       "<OPNsense><OpenVPN><Instances><Instance><enabled>1</enabled></Instance></Instances></"
       "OpenVPN></OPNsense>",
       {.VPN = true}},
      {"vpn is never cleared",
       "<OPNsense><wireguard><general><enabled>1</enabled></general></wireguard>"
       "<IPsec><general><enabled>0</enabled></general></IPsec></OPNsense>",
       {.VPN = true}},
      {"kea dhcp4",
       "<OPNsense><Kea><dhcp4><general><enabled>1</enabled></general></dhcp4></Kea></OPNsense>",
       {.DHCP = true}},
      {"kea dhcp6",
       "<OPNsense><Kea><dhcp6><general><enabled>1</enabled></general></dhcp6></Kea></OPNsense>",
       {.DHCP = true}},
      {"unboundplus",
       "<OPNsense><unboundplus><general><enabled>1</enabled></general></unboundplus></OPNsense>",
       {.DNS = true}},
      {"legacy unbound", "<unbound><enable>1</enable></unbound>", {.DNS = true}},
      {"dnsmasq", "<OPNsense><dnsmasq><enable>1</enable></dnsmasq></OPNsense>", {.DNS = true}},
      {"legacy dnsmasq", "<dnsmasq><enable>1</enable></dnsmasq>", {.DNS = true}},
      {"enabled with white space", "<unbound><enable>\n   1\n</enable></unbound>", {.DNS = true}},
      {"dhcpd yes", "<dhcpd><lan><enable>yes</enable></lan></dhcpd>", {.DHCP = true}},
      {"dhcpd empty", "<dhcpd><lan><enable/></lan><opt1><enable>0</enable></opt1></dhcpd>", {}},
      {"interfaces",
       "<interfaces><wan><if>igb0</if></wan><lan><if> igb1 "
       "</if></lan><opt1><if></if></opt1></interfaces>",
       {.Interfaces = {{"wan", "igb0"}, {"lan", "igb1"}}}},
      {"two legacy servers, one disabled",
       "<openvpn><openvpn-server><disable>1</disable></openvpn-server><openvpn-server/></openvpn>",
       {.VPN = true}},
      {"legacy servers all disabled",
       "<openvpn><openvpn-server><disable>1</disable></openvpn-server>"
       "<openvpn-client><disable>on</disable></openvpn-client></openvpn>",
       {}},
      {"legacy disable 0 keeps it on",
       "<openvpn><openvpn-client><disable>0</disable></openvpn-client></openvpn>",
       {.VPN = true}},
      {"prefixes are dropped",
       "<x:OPNsense "
       "xmlns:x=\"urn:x\"><y:IDS><general><enabled>1</enabled></general></y:IDS></x:OPNsense>",
       {.IDSEnabled = true}},
      {"wanted element with a child is ignored",
       "<unbound><enable>1<sub/></enable></unbound><interfaces><wan><if>igb0<b>x</b></if></wan></"
       "interfaces>",
       {}},
      {"cdata is text", "<unbound><enable><![CDATA[1]]></enable></unbound>", {.DNS = true}},
      {"comments and processing instructions pass",
       "<!-- note --><?php echo 1; ?><unbound><enable>1<!-- x --></enable></unbound>",
       {.DNS = true}},
      {"predefined and character references",
       "<interfaces><a-b><if>em&#48;&amp;x</if></a-b></interfaces>",
       {.Interfaces = {{"a-b", "em0&x"}}}},
      {"wrong depth is not wanted",
       "<x><unbound><enable>1</enable></unbound></x><OPNsense><IDS><enabled>1</enabled></IDS></"
       "OPNsense>",
       {}},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure message, as all cases share the same expectation lines.
    SCOPED_TRACE(c.name);
    configInfo got = parseOK(doc(c.body));
    EXPECT_EQ(got.IDSEnabled, c.want.IDSEnabled);
    EXPECT_EQ(got.IPSMode, c.want.IPSMode);
    EXPECT_EQ(got.VPN, c.want.VPN);
    EXPECT_EQ(got.DHCP, c.want.DHCP);
    EXPECT_EQ(got.DNS, c.want.DNS);
    EXPECT_EQ(got.Interfaces, c.want.Interfaces);
  }
}

// The same child path that sets DNS under opnsense has no effect under another root.
TEST(ParseConfig, RootNameIsPartOfThePath) {
  configInfo got = parseOK("<pfsense><unbound><enable>1</enable></unbound></pfsense>");
  EXPECT_FALSE(got.DNS);
}

// A revision exists only for a time that is a plain decimal number, at least one second after the
// epoch and no later than the year 9999. Anything else leaves HasRevision false without failing
// the parse.
TEST(ParseConfig, RevisionTimes) {
  struct Case {
    std::string text;
    bool has;
    // Compared only when has is true; the zeros in the other rows are fillers.
    int64_t seconds;
  };
  // Fractions are cut, so 500.75 gives 500. The two large numbers sit on either side of the limit:
  // 253402300799 is the last second of the year 9999 and is kept, one more is refused. Inf, NaN,
  // 1e300 and 0x10 are forms a general floating-point parser may accept, and they must not pass as
  // times.
  const std::vector<Case> cases = {
      {"1733740521", true, 1733740521},
      {"500.75", true, 500},
      {" 42 ", true, 42},
      {"+7", true, 7},
      {"0", false, 0},
      {"-5", false, 0},
      {"1e300", false, 0},
      {"Inf", false, 0},
      {"inf", false, 0},
      {"NaN", false, 0},
      {"253402300799", true, 253402300799},
      {"253402300800", false, 0},
      {"", false, 0},
      {"12abc", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    configInfo got = parseOK(doc("<revision><time>" + c.text +
                                 "</time><username>u</username>"
                                 "<description>d</description></revision>"));
    EXPECT_EQ(got.HasRevision, c.has);
    if (c.has) {
      EXPECT_EQ(got.RevisionTime.time_since_epoch().count(), c.seconds);
    }
    // User and description are kept even when the time is refused; it is the consumer that must
    // look at HasRevision.
    EXPECT_EQ(got.RevisionUser, "u");
    EXPECT_EQ(got.RevisionDesc, "d");
  }
}

// Every failure must carry the common prefix, name its reason and leave no partial result behind.
TEST(ParseConfig, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantContains;
  };
  // Each entity from b to f repeats the one before it 16 times, so one &f; stands for 16^5 =
  // 1048576 copies of a. The declarations alone are harmless to parse; the cases differ in where
  // they refer to an entity.
  const std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE opnsense [\n"
      " <!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n"
      " <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
      " <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
      " <!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
      " <!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
      " <!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n"
      "]>\n";
  // The root counts as a level: 256 nested elements inside it make 257, one more than
  // kConfigMaxDepth.
  std::string deep = "<opnsense>";
  for (int i = 0; i < 256; ++i) deep += "<a>";
  for (int i = 0; i < 256; ++i) deep += "</a>";
  deep += "</opnsense>";
  // The case with "&amp;&a;" must name entity "a" in its error, which shows that the predefined
  // reference before it was let through. The 70000 bytes of description exceed kConfigMaxText,
  // which is 65536.
  const std::vector<Case> cases = {
      {"empty file", "", "no element found"},
      {"only a comment", "<!-- nothing -->\n", "no element found"},
      {"malformed", "<opnsense><revision></opnsense>", "mismatched tag"},
      {"trailing junk", "<opnsense/><opnsense/>", "junk after document element"},
      {"undefined entity", "<opnsense><unbound><enable>&one;</enable></unbound></opnsense>",
       "undefined entity"},
      {"entity bomb in text",
       bomb + "<opnsense><revision><username>&f;</username></revision></opnsense>",
       "reference to entity \"f\" is not allowed"},
      // Stopped by expat's amplification limit before the start tag is seen.
      {"entity bomb in an attribute", bomb + "<opnsense x=\"&f;\"/>", "amplification"},
      {"declared entity in an attribute", bomb + "<opnsense><a y=\"1\" x=\"&amp;&a;\"/></opnsense>",
       "reference to entity \"a\" is not allowed"},
      {"declared entity in text", bomb + "<opnsense>&a;</opnsense>",
       "reference to entity \"a\" is not allowed"},
      {"external entity",
       "<!DOCTYPE opnsense [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><opnsense>&x;</opnsense>",
       "external entity \"x\" is not allowed"},
      {"external dtd", "<!DOCTYPE opnsense SYSTEM \"http://example.invalid/x.dtd\"><opnsense/>",
       "external document type is not allowed"},
      {"latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><opnsense/>",
       "encoding \"ISO-8859-1\" is not supported"},
      {"invalid utf-8", "<opnsense><revision><username>\xFF</username></revision></opnsense>",
       "not well-formed"},
      {"too deep", deep, "nested deeper than 256 levels"},
      {"wanted text too long",
       "<opnsense><revision><description>" + std::string(70000, 'x') +
           "</description></revision></opnsense>",
       "exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configInfo info;
    // Set beforehand so that the comparison with an empty configInfo below proves the parser
    // cleared the result, not merely left it alone.
    info.DNS = true;
    auto st = parseConfig(c.text, info);
    // Fatal, since the lines below read the error, which a successful status does not have.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("config.xml is not valid XML: "))
        << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.wantContains), std::string::npos) << st.error().Text();
    EXPECT_EQ(info, configInfo{});
  }
}

// The counterpart of Failures: documents close to a refusal that must still parse. Each one also
// enables unbound, so DNS shows that values were really read and not just that no error came back.
TEST(ParseConfig, Accepted) {
  struct Case {
    const char* name;
    std::string text;
  };
  // With the root, 255 nested elements make exactly 256 levels, the deepest that is allowed.
  std::string deep = "<opnsense>";
  for (int i = 0; i < 255; ++i) deep += "<a>";
  for (int i = 0; i < 255; ++i) deep += "</a>";
  deep += "</opnsense>";
  // substr(10) drops the "<opnsense>" of deep, whose length is 10, so that the unbound element can
  // be put in after a new root tag. The certificate text is 1 MiB, 16 times kConfigMaxText, and
  // passes because that bound applies only to elements whose text is wanted.
  const std::vector<Case> cases = {
      {"declared but unused entity",
       "<!DOCTYPE opnsense [<!ENTITY unused \"x\"><!ELEMENT opnsense "
       "ANY>]><opnsense><unbound><enable>1</enable></unbound></opnsense>"},
      {"utf-8 in any case",
       "<?xml version=\"1.0\" "
       "encoding=\"utf-8\"?><opnsense><unbound><enable>1</enable></unbound></opnsense>"},
      {"declared entities and plain attributes",
       "<!DOCTYPE opnsense [<!ENTITY e \"x\">]><opnsense "
       "a=\"&amp;&#65;\"><unbound><enable>1</enable></unbound></opnsense>"},
      {"256 levels", "<opnsense><unbound><enable>1</enable></unbound>" + deep.substr(10)},
      {"unwanted text of any length",
       "<opnsense><cert><crt>" + std::string(1 << 20, 'Q') +
           "</crt></cert><unbound><enable>1</enable></unbound></opnsense>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configInfo got = parseOK(c.text);
    EXPECT_TRUE(got.DNS);
  }
}

// Feeds the fixture in pieces through the reader form and expects the same result as from memory.
// A step of 1 splits every tag, name and text, so state that is lost between chunks would show
// here.
TEST(ParseConfig, ChunkBoundariesDoNotMatter) {
  const std::string text =
      testing::ReadFileOrEmpty(testing::SourcePath("tests/fixtures/opnsense/full/conf/config.xml"));
  // Reports an empty read here, rather than as a puzzling parse error further down.
  ASSERT_FALSE(text.empty());
  configInfo whole = parseOK(text);
  for (size_t step : {1u, 7u, 4096u}) {
    std::string_view rest = text;
    configInfo got;
    auto st = parseConfig(
        [&](char* buf, size_t cap) -> base::Result<size_t> {
          // Never more than cap, as buf holds no more. Once rest is used up this is 0, which is
          // how a reader signals the end of the input.
          size_t n = std::min({cap, step, rest.size()});
          if (n > 0) std::memcpy(buf, rest.data(), n);
          rest.remove_prefix(n);
          return n;
        },
        got);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(got, whole);
  }
}

// Pins the facts of the shared fixture. GaugesOfTheFullFixture expects the same revision, so a
// change to that file has to be followed in both tests.
TEST(ParseConfig, FullDocument) {
  configInfo got = parseOK(testing::ReadFileOrEmpty(
      testing::SourcePath("tests/fixtures/opnsense/full/conf/config.xml")));
  EXPECT_TRUE(got.HasRevision);
  EXPECT_EQ(got.RevisionTime.time_since_epoch().count(), 1733740521);
  EXPECT_EQ(got.RevisionUser, "root@192.168.1.10");
  EXPECT_EQ(got.RevisionDesc, "/firewall_rules_edit.php made changes");
  EXPECT_TRUE(got.IDSEnabled);
  EXPECT_TRUE(got.IPSMode);
  EXPECT_TRUE(got.VPN);
  EXPECT_FALSE(got.DHCP);
  EXPECT_TRUE(got.DNS);
  EXPECT_EQ(got.Interfaces, (std::map<std::string, std::string>{{"wan", "igb0"},
                                                                {"lan", "igb1"},
                                                                {"opt1", "wg0"},
                                                                {"opt2", "em2"},
                                                                {"opt3", "ovpns1"},
                                                                {"lo0", "lo0"}}));
}

// Comparing the whole text, not a part, shows that the XML prefix is not put before a read error.
TEST(ParseConfig, ReadErrorIsReturnedUnchanged) {
  configInfo got;
  auto st = parseConfig(
      [](char*, size_t) -> base::Result<size_t> { return base::Fail("disk gone"); }, got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk gone");
}

// Paths start with the root and must match in full: a parent such as opnsense/revision is refused,
// and so is anything below a wanted element. The interface key may be any name.
TEST(WantedConfigPath, FixedPathsAndPatterns) {
  EXPECT_TRUE(wantedConfigPath({"opnsense", "revision", "time"}));
  EXPECT_TRUE(wantedConfigPath({"opnsense", "interfaces", "anything", "if"}));
  EXPECT_TRUE(wantedConfigPath({"opnsense", "openvpn", "openvpn-server", "disable"}));
  EXPECT_FALSE(wantedConfigPath({"opnsense", "interfaces", "wan", "if", "x"}));
  EXPECT_FALSE(wantedConfigPath({"opnsense", "revision"}));
  EXPECT_FALSE(wantedConfigPath({"other", "revision", "time"}));
  configInfo r;
  // The caller owns this count. One disabled entry cannot decide VPN by itself, since another
  // server may still be on.
  int disabled = 0;
  applyConfigValue(r, {"opnsense", "openvpn", "openvpn-client", "disable"}, "1", disabled);
  applyConfigValue(r, {"opnsense", "dnsmasq", "enable"}, "1", disabled);
  EXPECT_EQ(disabled, 1);
  EXPECT_TRUE(r.DNS);
}

// The "config" source over a copied root with a fixed clock.
struct ConfigSource : ::testing::Test {
  testing::TempDir root;
  // 90.25 seconds after the revision of the full fixture. The quarter second checks that the age
  // keeps its fraction.
  base::Time now = base::FromUnixSeconds(1733740521) + 90s + 250ms;

  std::shared_ptr<Collector> collector() {
    TestSeams seams;
    seams.root = root.path();
    seams.clock = testing::ManualClock(now);
    // An explicitly empty list, as these tests call the config source directly.
    seams.sources = std::vector<source>{};
    return NewCollectorForTest("fw01", seams, {WithLogger(log::Logger::Discard())});
  }
  // Without st_out a failure is reported here. With it the status is handed to the caller
  // unjudged, and the metrics are returned either way, so a test can check that a failed run
  // emitted none.
  std::vector<metrics::Metric> run(Collector& c, base::Status* st_out = nullptr) {
    // The age is measured against the emitter's time, so now is passed here as well as to the
    // clock.
    emitter em{&c, now, {}};
    auto st = CollectorTestPeer::collectConfig(c, base::Context::Background(), em);
    if (st_out)
      *st_out = st;
    else
      EXPECT_TRUE(st) << st.error().Text();
    return em.out;
  }
};

TEST_F(ConfigSource, GaugesOfTheFullFixture) {
  copyFixture("full", root.path());
  auto c = collector();
  auto ms = run(*c);
  // Fatal, because the lines below index the metrics in the order collectConfig emits them.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].Name, "opnsense_config_last_change_age_seconds");
  EXPECT_DOUBLE_EQ(ms[0].Value, 90.25);
  EXPECT_EQ(ms[0].Labels, (metrics::Labels{{"host", "fw01"}}));
  EXPECT_EQ(ms[1].Name, "opnsense_config_last_change_timestamp");
  EXPECT_EQ(ms[1].Value, 1733740521);
  EXPECT_EQ(ms[1].Labels,
            (metrics::Labels{{"host", "fw01"},
                             {"user", "root@192.168.1.10"},
                             {"description", "/firewall_rules_edit.php made changes"}}));
  EXPECT_EQ(ms[2].Name, "opnsense_config_backups");
  EXPECT_EQ(ms[2].Value, 3);  // notes.xml does not count
  for (const auto& m : ms) {
    EXPECT_EQ(m.Type, metrics::kGauge);
    EXPECT_EQ(m.Timestamp, now);
  }
  ASSERT_TRUE(CollectorTestPeer::cfg(*c).has_value());
  EXPECT_TRUE(CollectorTestPeer::cfg(*c)->IDSEnabled);
}

// A revision later than now gives a negative age instead of being clamped: 1733740611.25 -
// 1733740700 = -88.75. Labels are cut at 64 and 160 bytes, and the ellipsis comes on top of that.
// The missing backup folder counts as 0 and is not an error.
TEST_F(ConfigSource, FutureRevisionCutLabelsAndNoBackupFolder) {
  const std::string user(100, 'u');
  const std::string desc(200, 'd');
  root.WriteFile("conf/config.xml",
                 doc("<revision><time>1733740700</time><username>" + user +
                     "</username><description>" + desc + "</description></revision>"));
  auto c = collector();
  auto ms = run(*c);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_DOUBLE_EQ(ms[0].Value, -88.75);
  EXPECT_EQ(ms[1].Labels.at("user"), std::string(64, 'u') + "\xE2\x80\xA6");
  EXPECT_EQ(ms[1].Labels.at("description"), std::string(160, 'd') + "\xE2\x80\xA6");
  EXPECT_EQ(ms[2].Name, "opnsense_config_backups");
  EXPECT_EQ(ms[2].Value, 0);
}

// A refused time drops both revision gauges, though a user and description are present, while the
// backup count is still emitted.
TEST_F(ConfigSource, WithoutRevisionTimeOnlyBackups) {
  root.WriteFile("conf/config.xml", doc("<revision><time>-5</time><username>u</"
                                        "username><description>d</description></revision>"));
  root.WriteFile("conf/backup/config-1.xml", "");
  // Backups are counted by name alone, so this directory counts like the empty file beside it. It
  // must be made after that file, since create_directory does not create missing parents.
  std::filesystem::create_directory(root.Path("conf/backup/config-dir.xml"));
  auto ms = run(*collector());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Name, "opnsense_config_backups");
  EXPECT_EQ(ms[0].Value, 2);
}

// Both failures return before collectConfig stores the configuration or emits a gauge, so cfg
// stays unset and the output empty.
TEST_F(ConfigSource, MissingAndMalformedFail) {
  auto c = collector();
  base::Status st;
  EXPECT_TRUE(run(*c, &st).empty());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kNotExist));
  EXPECT_FALSE(CollectorTestPeer::cfg(*c).has_value());

  root.WriteFile("conf/config.xml", "<opnsense><revision>");
  EXPECT_TRUE(run(*c, &st).empty());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("config.xml is not valid XML: ")) << st.error().Text();
  EXPECT_FALSE(CollectorTestPeer::cfg(*c).has_value());
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
