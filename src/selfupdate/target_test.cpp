#include "selfupdate/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stelvarin::selfupdate {
namespace {

TEST(CompareVersions, OrdersTheTableAndIsAntisymmetric) {
  struct Row {
    std::string a, b;
    int want;
  };
  const std::vector<Row> rows = {
      {"1.2", "1.2.0", 0},
      {"v1.2", "1.2", 0},
      {" 1.2\t", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"2", "1.99.99", 1},
      {"1.2.3-rc1", "1.2.3", -1},
      {"1.2.3-rc10", "1.2.3-rc9", -1},
      {"1.2.3-beta", "1.2.3-rc1", -1},
      {"1.2.3~rc1", "1.2.3-rc1", 0},
      {"1.2.3-", "1.2.3", 0},
      {"1.2.3-rc", "1.2.3-rc1", -1},  // a prefix ranks lower
      {"V1.2", "9.9", 0},
      {"1..2", "0.1", 0},
      {"1.2.", "1.2", 0},
      {"abc", "1.0", 0},
      {"-rc1", "1.0", 0},
      {"", "1.0", 0},
      {"v", "1.0", 0},
      {"vv1.2", "1.0", 0},
      {"+1.02", "1.2", 0},  // a "+" and leading zeros read as the integer parser does
      {"1.+", "1.0", 0},    // a bare "+" is not a number
      {"1.a", "1.0", 0},
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "1", 0},  // does not fit 64 bits: not parsed
      {"3.9.0", "3.8.12", 1},
      {"3.9.0-rc.1", "3.9.0-rc.2", -1},
      {"1.2.3-\xc3\xa9", "1.2.3-z", 1},  // suffix bytes compare unsigned
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CompareVersions(r.a, r.b), r.want) << r.a << " vs " << r.b;
  }
  for (const auto& x : rows) {
    for (const auto& y : rows) {
      for (const auto& a : {x.a, x.b}) {
        for (const auto& b : {y.a, y.b}) {
          EXPECT_EQ(CompareVersions(a, b), -CompareVersions(b, a)) << a << " vs " << b;
        }
      }
    }
  }
}

TEST(ParseVersion, SplitsNumbersAndSuffix) {
  ParsedVersion v = parseVersion(" v1.02.+3~rc-1 ");
  ASSERT_TRUE(v.Parsed);
  EXPECT_EQ(v.Numbers, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(v.Suffix, "rc-1");
  EXPECT_FALSE(parseVersion("1.-2").Parsed);
  EXPECT_FALSE(parseVersion(".1").Parsed);
}

TEST(SafeVersion, Table) {
  struct Row {
    std::string v;
    bool want;
  };
  const std::vector<Row> rows = {
      {"3.9.0", true},
      {"v3.9.0-rc.1", true},
      {"1~beta", true},
      {"7", true},
      {"latest", false},
      {"3.9.0+build5", false},
      {"../3.9", false},
      {"3.9..0", false},
      {"", false},
      {std::string(32, '1'), true},
      {std::string(33, '1'), false},
      {"3.9 0", false},
      {"3.9/0", false},
      {"3.9.0\n", false},
      {"\xc3\xa9"
       "1",
       false},
  };
  for (const auto& r : rows) EXPECT_EQ(safeVersion(r.v), r.want) << r.v;
}

TEST(ExpandTemplate, OnePassLeftToRight) {
  struct Row {
    std::string tmpl, version, want;
  };
  const std::vector<Row> rows = {
      {"https://m.example/stelvarin-{version}-{os}-{arch}.pkg", "3.9.0",
       "https://m.example/stelvarin-3.9.0-freebsd-amd64.pkg"},
      {"https://m/{version}/{version}", "1", "https://m/1/1"},
      {"https://m/{os}", "{arch}", "https://m/freebsd"},
      {"https://m/{version}", "{os}", "https://m/{os}"},  // inserted text is not scanned again
      {"https://m/{{version}}{Version}{arch", "2", "https://m/{2}{Version}{arch"},
      {"", "1", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(expandTemplate(r.tmpl, r.version), r.want) << r.tmpl;
}

TEST(ValidateDownloadURL, Table) {
  struct Row {
    std::string url, err;
  };
  const std::vector<Row> rows = {
      {"https://dl.example.com/a.pkg", ""},
      {"HTTPS://dl.example.com/a.pkg", ""},
      {"https://user:pa%20ss@dl.example.com:8443/p%2Fq?x=%zz#frag", ""},
      {"https://[::1]:443/x", ""},
      {"https://dl.example.com:/x", ""},
      {"http://dl.example.com/a.pkg", "download URL must be https, got \"http\""},
      {"ftp://x/y", "download URL must be https, got \"ftp\""},
      {"dl.example.com/a.pkg", "download URL must be https, got \"\""},
      {"//dl.example.com/a.pkg", "download URL must be https, got \"\""},
      {"https:///x", "download URL has no host"},
      {"https:dl.example.com", "download URL has no host"},
      {"https://", "download URL has no host"},
      {"https://u@/x", "download URL has no host"},
      {"https://dl.example.com/a\nb",
       "download URL is not parseable: invalid control character in URL"},
      {"https://dl.example.com/a\x7f",
       "download URL is not parseable: invalid control character in URL"},
      {"https://dl.example.com/%zz", "download URL is not parseable: invalid URL escape \"%zz\""},
      {"https://dl.example.com/%4", "download URL is not parseable: invalid URL escape \"%4\""},
      {"https://dl.example.com/#%g1", "download URL is not parseable: invalid URL escape \"%g1\""},
      {"https://dl.example.com:44x/",
       "download URL is not parseable: invalid port \":44x\" after host"},
      {"https://[::1/x", "download URL is not parseable: missing ']' in host"},
      {"://x", "download URL is not parseable: missing protocol scheme"},
  };
  for (const auto& r : rows) {
    auto st = validateDownloadURL(r.url);
    EXPECT_EQ(st ? std::string() : st.error().Text(), r.err) << r.url;
  }
}

TEST(ResolveTarget, Table) {
  const std::string digest(64, 'a');
  struct Row {
    std::string name, version, url, sha, tmpl;
    std::string err;
    std::string want_url = {}, want_sha = {};
  };
  const std::vector<Row> rows = {
      {"offered url and digest", "3.9.0", "https://d.example/a.pkg", digest, "", "",
       "https://d.example/a.pkg", digest},
      {"digest upper case with blanks", "3.9.0", "https://d.example/a.pkg",
       " " + std::string(64, 'A') + "\n", "", "", "https://d.example/a.pkg", digest},
      {"no digest", "3.9.0", "https://d.example/a.pkg", "  ", "", "", "https://d.example/a.pkg",
       ""},
      {"63 hex characters", "3.9.0", "https://d.example/a.pkg", std::string(63, 'a'), "",
       "offered sha256 is not a 64-character hex digest"},
      {"not hex", "3.9.0", "https://d.example/a.pkg", std::string(63, 'a') + "g", "",
       "offered sha256 is not a 64-character hex digest"},
      // The template names where the same signed release lies: the digest holds for it too.
      {"template wins over the url and keeps the digest", "3.9.0", "https://other.example/x",
       digest, "https://m.example/stelvarin-{version}-{os}-{arch}.pkg", "",
       "https://m.example/stelvarin-3.9.0-freebsd-amd64.pkg", digest},
      {"template with a bad digest", "3.9.0", "", "nonsense", "https://m.example/{version}",
       "offered sha256 is not a 64-character hex digest"},
      {"unsafe version first", "../3.9", "http://x", "bad", "",
       "refusing unsafe version string \"../3.9\""},
      {"unsafe version quoted", "3.9\n", "", "", "", "refusing unsafe version string \"3.9\\n\""},
      {"no url", "3.9.0", "", digest, "", "no download URL offered and none configured locally"},
      {"http offered", "3.9.0", "http://d.example/a.pkg", "bad", "",
       "download URL must be https, got \"http\""},
      {"http template", "3.9.0", "https://d.example/a.pkg", "", "http://m/{version}",
       "download URL must be https, got \"http\""},
  };
  for (const auto& r : rows) {
    auto t = resolveTarget(r.version, r.url, r.sha, "SIG", "CERT", "3.8.0", r.tmpl);
    if (!r.err.empty()) {
      ASSERT_FALSE(t) << r.name;
      EXPECT_EQ(t.error().Text(), r.err) << r.name;
      continue;
    }
    ASSERT_TRUE(t) << r.name << ": " << t.error().Text();
    EXPECT_EQ(*t, (Target{r.version, "3.8.0", r.want_url, r.want_sha, "SIG", "CERT"})) << r.name;
  }
}

}  // namespace
}  // namespace stelvarin::selfupdate
