/*
 * Feeds sample audit output to the parsers and compares the findings, the line count and the
 * reading labels with fixed expectations. Two of the JSON tests build their input with auditWith,
 * which wraps an issue list in a document holding a single package, so their finding is at index
 * 0. Hand-written strings supply the shapes that helper cannot make, such as null or mistyped
 * members. The tests share no state.
 */
#include "collectors/system/pkg_audit.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"

namespace stelvarin::collectors::system {
namespace {

std::string auditWith(const base::Json& issues, const std::string& version = "1.0") {
  base::Json doc = {{"packages", {{"pkg", {{"version", version}, {"issues", issues}}}}}};
  return base::Dump(doc);
}

TEST(PkgAudit, FirstTenDistinctCVEsInIssueOrder) {
  base::Json issues = base::Json::array();
  issues.push_back({{"description", "first"},
                    {"url", "u1"},
                    {"cve", {"CVE-1", "CVE-2", "CVE-3", "CVE-4", "CVE-5"}},
                    {"cves", {"CVE-6", " CVE-1 ", "   "}}});
  issues.push_back({{"description", "second"},
                    {"url", "u2"},
                    {"cve", {"CVE-7", "CVE-8"}},
                    {"cves", {"CVE-9", "CVE-10", "CVE-11", "CVE-12", "CVE-3"}}});
  // The first issue yields CVE-1 to CVE-6, since " CVE-1 " is a duplicate once trimmed and the
  // blank entry is dropped. The second adds CVE-7 to CVE-10, which fills the ten places before
  // CVE-11 is reached.
  auto v = parsePkgAuditJSON(auditWith(issues));
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].CVEs, (std::vector<std::string>{"CVE-1", "CVE-2", "CVE-3", "CVE-4", "CVE-5",
                                                    "CVE-6", "CVE-7", "CVE-8", "CVE-9", "CVE-10"}));
  // The text and the URL come from the first issue; the other one appears just as a number in the
  // suffix.
  EXPECT_EQ((*v)[0].Issue, "first (and 1 more)");
  EXPECT_EQ((*v)[0].URL, "u1");
}

TEST(PkgAudit, LongDescriptionIsCut) {
  base::Json issues = base::Json::array();
  issues.push_back({{"description", std::string(300, 'a')}, {"url", "u"}});
  auto v = parsePkgAuditJSON(auditWith(issues));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].Issue, std::string(239, 'a') + "\u2026");
  // The ellipsis takes three bytes in UTF-8, so 239 + 3 = 242.
  EXPECT_EQ((*v)[0].Issue.size(), 242u);

  // The "more" suffix counts towards the length.
  issues.push_back({{"description", "b"}});
  auto w = parsePkgAuditJSON(auditWith(issues));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)[0].Issue, std::string(239, 'a') + "\u2026");

  // A text of exactly 240 bytes is still kept whole.
  base::Json exact = base::Json::array();
  exact.push_back({{"description", std::string(240, 'c')}});
  EXPECT_EQ((*parsePkgAuditJSON(auditWith(exact)))[0].Issue, std::string(240, 'c'));

  // The cut never splits a character: byte 239 falls inside the 100th "é" (2 bytes each, after a
  // 40-byte prefix), so the cut ends after the 99th.
  base::Json wide = base::Json::array();
  std::string e_acute = "\xc3\xa9";
  std::string descr = std::string(40, 'x');
  for (int i = 0; i < 150; ++i) descr += e_acute;
  wide.push_back({{"description", descr}});
  auto c = parsePkgAuditJSON(auditWith(wide));
  ASSERT_TRUE(c);
  // What survives is 40 + 99 * 2 = 238 bytes, one fewer than the plain 239-byte cut would give.
  std::string want = std::string(40, 'x');
  for (int i = 0; i < 99; ++i) want += e_acute;
  EXPECT_EQ((*c)[0].Issue, want + "\u2026");
  EXPECT_TRUE(base::ValidUTF8((*c)[0].Issue));
}

TEST(PkgAudit, JsonShapes) {
  // An absent or null "packages" is a successful audit with no findings, not an error.
  auto none = parsePkgAuditJSON("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto null_packages = parsePkgAuditJSON("{\"packages\":null}");
  ASSERT_TRUE(null_packages);
  EXPECT_TRUE(null_packages->empty());
  auto no_issues = parsePkgAuditJSON("{\"packages\":{\"b\":{\"version\":\"2\"},\"a\":{}}}");
  ASSERT_TRUE(no_issues);
  ASSERT_EQ(no_issues->size(), 2u);
  EXPECT_EQ((*no_issues)[0], (VulnerablePackage{"a", "", "", {}, ""}));
  EXPECT_EQ((*no_issues)[1], (VulnerablePackage{"b", "2", "", {}, ""}));

  // One wrongly typed member fails the whole parse instead of being skipped, down to a single
  // number inside a "cve" list.
  for (const char* bad :
       {"", "not json", "[]", "{\"packages\":[]}", "{\"packages\":{\"a\":{\"version\":3}}}",
        "{\"packages\":{\"a\":{\"issues\":[{\"cve\":\"CVE-1\"}]}}}",
        "{\"packages\":{\"a\":{\"issues\":[{\"cve\":[7]}]}}}"}) {
    auto r = parsePkgAuditJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("pkg audit json: ")) << r.error().Text();
  }
}

TEST(PkgAudit, QuietLines) {
  // The version starts after the last hyphen, so php82-pecl-redis-6.0.2 keeps two hyphens in its
  // name. A hyphen in first place does not split, which leaves "-x" whole, and it sorts ahead of
  // the letters.
  auto v =
      parsePkgAuditQuiet("  zlib-1.2.13 \r\n\nopenssl-3.0.8_1\nfoo\n-x\nphp82-pecl-redis-6.0.2\n");
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].Name, "-x");
  EXPECT_EQ(v[0].Version, "");
  EXPECT_EQ(v[1].Name, "foo");
  EXPECT_EQ(v[2].Name, "openssl");
  EXPECT_EQ(v[2].Version, "3.0.8_1");
  EXPECT_EQ(v[3].Name, "php82-pecl-redis");
  EXPECT_EQ(v[3].Version, "6.0.2");
  EXPECT_EQ(v[4].Name, "zlib");
  EXPECT_TRUE(parsePkgAuditQuiet("").empty());
}

TEST(PkgAudit, CountLinesAndLabels) {
  EXPECT_EQ(countLines("a\nb\nc\n"), 3);
  EXPECT_EQ(countLines(""), 0);
  // The middle line holds just a space and is not counted.
  EXPECT_EQ(countLines("a\n \n\tb"), 2);
  EXPECT_EQ(vulnerablePackageLabels("curl", "8.4.0", "bad", {}, "u"),
            (metrics::Labels{{"package", "curl"},
                             {"version", "8.4.0"},
                             {"issue", "bad"},
                             {"cves", ""},
                             {"url", "u"}}));
  EXPECT_EQ(vulnerablePackageLabels("a", "", "", {"CVE-1", "CVE-2"}, "").at("cves"), "CVE-1,CVE-2");
}

}  // namespace
}  // namespace stelvarin::collectors::system
