/*
 * Checks what the edge classifier gives for whole records, how it normalises paths and which
 * crawler claims it finds in user agents. The class tests build a record with request, pass it
 * through Classify by way of names and compare the complete ordered list, so an extra class fails
 * just as a missing one does. The claim tests use the built-in catalog and also small ones given
 * to loadCrawlers, where claims can overlap.
 */
#include "collectors/k8s/edge/classify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stelvarin::collectors::k8s {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The user agent carries no claim of the built-in catalog, so crawler_claim stays out of a result
// unless a test replaces it.
accessRecord request(std::string path, int status = 200, std::string method = "GET") {
  accessRecord r;
  r.Path = std::move(path);
  r.Status = status;
  r.Method = std::move(method);
  r.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/140.0";
  return r;
}

std::vector<std::string_view> names(const accessRecord& r, bool blind = false,
                                    const std::vector<std::string>& hosts = {}) {
  return Classify(r, hosts, blind).Names();
}

// Every row is a GET without own hosts, so only the path and the status decide. Paths are given as
// logged: "/a/../../.env" is first cleaned to "/.env" and then found to be a secret file. The
// status matters for a .php path: "/index.php/x" is an exploit path at 404 and nothing at 200,
// while "/cgi-bin/test" is one either way.
TEST(Classify, PathTable) {
  using V = std::vector<std::string_view>;
  const V secret = {"secret_file"};
  const V none = {};
  struct {
    const char* path;
    int status;
    V want;
  } cases[] = {
      // Secret files.
      {"/.git/config", 200, secret},
      {"/.GIT/CONFIG", 200, secret},
      {"/%2Egit/config", 200, secret},
      {"/.G%C4%B0T/config", 200, secret},  // U+0130 lower-cases to "i"
      {"/%zz/.git/config", 200, secret},   // malformed escape: used undecoded
      {"/a/../../.env", 200, secret},
      {"//.git//", 200, secret},
      {"/.gitignore", 200, none},
      {"/backup.sql", 200, secret},
      {"/site.bak", 200, secret},
      {"/.env", 200, secret},
      {"/.env.production", 200, secret},
      {"/.environment", 200, secret},
      {"/app.env", 200, none},
      {"/deploy/.docker/config.json", 200, secret},
      {"/.docker/daemon.json", 200, none},
      {"/docker-compose.yml", 200, secret},
      {"/docker-compose.prod.yaml", 200, secret},
      {"/docker-compose.json", 200, none},
      {"/secrets.json", 200, secret},
      {"/secrets.yaml", 200, secret},
      {"/secrets.txt", 200, none},
      {"/secrets", 200, none},
      {"/credentials.txt", 200, secret},
      {"/credentials", 200, none},
      {"/wp-config.php.bak", 200, secret},
      {"/home/.ssh/id_rsa.pub", 200, secret},
      {"/x/values.yaml", 200, secret},
      {"/%2e%2e/%2e%2e/.aws/credentials", 200, secret},
      // Admin probes.
      {"/jenkins/login", 200, {"admin_probe"}},
      {"/ci/jenkins", 200, none},
      {"/blog/wp-admin/", 200, {"admin_probe"}},
      {"/manager/html", 200, {"admin_probe"}},
      {"/manager", 200, none},
      {"/Actuator/env", 200, {"admin_probe"}},
      // Exploit paths.
      {"/wp-login.php", 404, {"admin_probe", "exploit_path"}},
      {"/wp-login.php", 200, {"admin_probe"}},
      {"/index.php/x", 404, {"exploit_path"}},
      {"/index.php/x", 200, none},
      {"/cgi-bin/test", 200, {"exploit_path"}},
      {"/cgi-bin/test", 404, {"exploit_path"}},
      {"/static/..%2F..%2Fetc%2Fpasswd", 200, {"exploit_path"}},
      {"/proc/self/environ", 200, {"exploit_path"}},
      {"/c/WIN.INI", 200, {"exploit_path"}},
      {"/etc%2Bpasswd", 200, none},  // an escaped "+" is a plus, not a slash
      // Several at once, in class order.
      {"/.git/wp-admin/x.php", 404, {"secret_file", "admin_probe", "exploit_path"}},
      // The root gets nothing from the path tests.
      {"/", 404, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    EXPECT_EQ(names(request(c.path, c.status)), c.want);
  }
}

// Escapes are decoded before the path is cleaned: "/%41%2f%2E" gives "/A/.", which lower-cased and
// cleaned is "/a". One malformed escape leaves the whole path undecoded, so in "/%zz%41" the good
// "%41" stays as it is. A ".." at the root is dropped.
TEST(NormalizePath, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"a/b", "/a/b"},
      {"/A/./B/", "/a/b"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"//x//y//", "/x/y"},
      {"/%41%2f%2E", "/a"},
      {"/%zz%41", "/%zz%41"},
      {"/%4", "/%4"},
      {"/a+b", "/a+b"},
      {"/\xE2\x84\xAA"
       "ey",
       "/key"},  // U+212A lower-cases to "k"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePath(c.in), c.out);
  }
}

// The class needs a POST, a 404 and the whole path: "/v2/graphql" ends in the right segment but
// does not count. Case and a trailing slash make no difference, as normalisation removes them.
TEST(Classify, GraphqlProbe) {
  EXPECT_THAT(names(request("/graphql/", 404, "POST")), ElementsAre("graphql_probe"));
  EXPECT_THAT(names(request("/API/graphql", 404, "POST")), ElementsAre("graphql_probe"));
  EXPECT_THAT(names(request("/graphql", 404, "GET")), IsEmpty());
  EXPECT_THAT(names(request("/graphql", 200, "POST")), IsEmpty());
  EXPECT_THAT(names(request("/graphql", 405, "POST")), IsEmpty());
  EXPECT_THAT(names(request("/v2/graphql", 404, "POST")), IsEmpty());
}

TEST(Classify, ServerAction) {
  // edit runs last, so it can also replace the POST method, as the GET case below does. The path
  // and the 200 status add no class of their own.
  auto full = [](auto edit) {
    accessRecord r = request("/checkout", 200, "POST");
    r.Full = true;
    edit(r);
    return r;
  };
  auto with_action = full([](accessRecord& r) { r.NextAction = "7f3a"; });
  EXPECT_THAT(names(with_action), ElementsAre("server_action"));
  EXPECT_THAT(names(with_action, /*blind=*/true), IsEmpty());
  EXPECT_THAT(names(full([](accessRecord& r) { r.RSC = "1"; })), ElementsAre("server_action"));
  EXPECT_THAT(
      names(full([](accessRecord& r) { r.ContentType = "Text/X-Component; charset=utf-8"; })),
      ElementsAre("server_action"));
  EXPECT_THAT(names(full([](accessRecord&) {})), IsEmpty());
  EXPECT_THAT(names(full([](accessRecord& r) {
                r.NextAction = "x";
                r.Method = "GET";
              })),
              IsEmpty());
  // Differs from the record that gave server_action above only in Full, so that flag alone
  // explains the empty result.
  auto not_full = with_action;
  not_full.Full = false;
  EXPECT_THAT(names(not_full), IsEmpty());
}

// Only a full POST record is a candidate for a server action; for every other record the blind
// flag cannot change the classes, so the followers need not ask whether the ingress is blind.
TEST(Classify, BlindMattersOnlyForServerActionCandidates) {
  // candidate is wider than the class: the fourth row has none of the three signals and is still a
  // candidate, as serverActionCandidate looks only at Full and Method.
  struct testCase {
    std::string path;
    std::string method;
    bool full;
    std::string next_action, rsc, content_type;
    bool candidate;
  };
  // The host makes the last row a targeted_path, and the 404 below makes the "/graphql" row a
  // graphql_probe, so lists that are not empty are compared too.
  const std::vector<std::string> hosts = {"shop.example.com"};
  const testCase cases[] = {
      {"/checkout", "POST", true, "7f3a", "", "", true},
      {"/checkout", "POST", true, "", "1", "", true},
      {"/checkout", "POST", true, "", "", "text/x-component", true},
      {"/checkout", "POST", true, "", "", "", true},
      {"/checkout", "post", true, "7f3a", "", "", false},  // methods are compared as logged
      {"/checkout", "GET", true, "7f3a", "1", "text/x-component", false},
      {"/checkout", "POST", false, "7f3a", "1", "text/x-component", false},
      {"/.env", "POST", false, "7f3a", "", "", false},
      {"/graphql", "POST", false, "", "", "", false},
      {"/shop.example.com.zip", "PUT", true, "7f3a", "", "", false},
  };
  for (const auto& c : cases) {
    accessRecord r = request(c.path, 404, c.method);
    r.Full = c.full;
    r.NextAction = c.next_action;
    r.RSC = c.rsc;
    r.ContentType = c.content_type;
    SCOPED_TRACE(c.method + " " + c.path + (c.full ? " full" : ""));
    EXPECT_EQ(serverActionCandidate(r), c.candidate);
    // For a candidate blind may change the answer: the first row is a server_action only while
    // detection is on.
    if (!c.candidate) {
      EXPECT_EQ(names(r, true, hosts), names(r, false, hosts));
    }
  }
}

TEST(Classify, TargetedPath) {
  // Hosts are searched as plain text inside the normalised path. "api.io" is therefore found in
  // "/xapi.iox" though no segment equals it, while "abc" is too short to count and a wildcard name
  // does not match by its suffix.
  const std::vector<std::string> hosts = {"abc", "*.example.org", "shop.example.com", "api.io"};
  EXPECT_THAT(names(request("/abc/x"), false, hosts), IsEmpty());  // 3 bytes never count
  EXPECT_THAT(names(request("/.example.org/x"), false, hosts), IsEmpty());
  EXPECT_THAT(names(request("/backup/shop.example.com.tar"), false, hosts),
              ElementsAre("targeted_path"));
  EXPECT_THAT(names(request("/SHOP.Example.COM"), false, hosts), ElementsAre("targeted_path"));
  EXPECT_THAT(names(request("/xapi.iox"), false, hosts), ElementsAre("targeted_path"));
  EXPECT_THAT(names(request("/shop.example.com.sql"), false, hosts),
              ElementsAre("secret_file", "targeted_path"));
}

// Pins the catalog's text as well as its decoded form, so an edit that changes its length, version
// or number of entries has to be matched here.
TEST(CrawlerClaims, BuiltInCatalog) {
  const auto& cat = builtinCrawlers();
  EXPECT_EQ(cat.list.Version, "2026-10-23.1");
  EXPECT_EQ(cat.list.Crawlers.size(), 19u);
  EXPECT_EQ(cat.crawlerClaims.size(), 26u);
  EXPECT_EQ(cat.crawlerClaims.front(), "Googlebot");
  EXPECT_EQ(cat.crawlerClaimsByLength.front(), "Google-Site-Verification");
  EXPECT_EQ(kCrawlersJSON.size(), 2016u);
  EXPECT_EQ(kCrawlersJSON.back(), '\n');
  EXPECT_EQ(kCrawlersJSON.substr(0, 31), "{\n  \"version\": \"2026-10-23.1\",\n");
}

TEST(CrawlerClaims, MixedCaseAndCatalogOrder) {
  EXPECT_THAT(CrawlerClaims("Mozilla/5.0 (compatible; gOoGlEbOt/2.1)"), ElementsAre("Googlebot"));
  EXPECT_THAT(CrawlerClaims("ChatGPT-User/1.0 and GPTBot/1.1"),
              ElementsAre("GPTBot", "ChatGPT-User"));
  // U+0130 takes two bytes here and lower-cases to "i", so the match works only on text that was
  // lowered first.
  EXPECT_THAT(CrawlerClaims("B\xC4\xB0NGBOT/2.0"), ElementsAre("bingbot"));
  EXPECT_THAT(CrawlerClaims(""), IsEmpty());
  EXPECT_THAT(CrawlerClaims("Mozilla/5.0 (X11; Linux x86_64) Firefox/140.0"), IsEmpty());
  // "Googlebot" inside "Googlebot-Image" still counts: no longer claim covers it.
  EXPECT_THAT(CrawlerClaims("Googlebot-Image/1.0"), ElementsAre("Googlebot"));
  accessRecord r = request("/");
  r.UserAgent = "Mozilla/5.0 (compatible; ClaudeBot/1.0)";
  EXPECT_THAT(names(r), ElementsAre("crawler_claim"));
}

TEST(CrawlerClaims, LongerClaimsBlankShorterOnes) {
  // The shorter claims sit inside longer ones: "Bot" and "Robo" in "RoboBot", and all three in
  // "SuperRoboBot". Their lengths of 12, 7, 4 and 3 bytes give the order in which they are tried.
  auto cat = loadCrawlers(R"({"version":"t","crawlers":[
      {"operator":"a","claims":["Bot"]},
      {"operator":"b","claims":["RoboBot","Robo"]},
      {"operator":"c","claims":["SuperRoboBot"]}]})");
  ASSERT_TRUE(cat.has_value()) << cat.error().Text();
  EXPECT_THAT(cat->crawlerClaims, ElementsAre("Bot", "RoboBot", "Robo", "SuperRoboBot"));
  EXPECT_THAT(cat->crawlerClaimsByLength, ElementsAre("SuperRoboBot", "RoboBot", "Robo", "Bot"));
  // Only the longest claim: the shorter ones sit inside its text.
  EXPECT_THAT(cat->CrawlerClaims("x superrobobot y"), ElementsAre("SuperRoboBot"));
  // A second, separate occurrence of a shorter claim still counts.
  EXPECT_THAT(cat->CrawlerClaims("SuperRoboBot and Robo"), ElementsAre("Robo", "SuperRoboBot"));
  // "RoboBot" is tried before the two shorter claims and its seven bytes are blanked, which
  // removes "Robo" and the first "Bot". The separate "bot" at the end remains, so Bot counts, and
  // it is listed first because the catalog has it first.
  EXPECT_THAT(cat->CrawlerClaims("robobot bot"), ElementsAre("Bot", "RoboBot"));
  EXPECT_THAT(cat->CrawlerClaims("nothing"), IsEmpty());
  EXPECT_TRUE(cat->ClaimsAny("ROBO"));
}

TEST(CrawlerClaims, CatalogErrors) {
  // The texts fail in different ways: one is cut off, three have a value of the wrong type at
  // different depths, and the last has an array in place of the top-level object.
  for (const char* text :
       {"{", R"({"crawlers":{}})", R"({"version":1})", R"({"crawlers":[{"claims":[1]}]})", "[]"}) {
    SCOPED_TRACE(text);
    auto cat = loadCrawlers(text);
    ASSERT_FALSE(cat.has_value());
    EXPECT_EQ(cat.error().Text().rfind("crawlers.json: ", 0), 0u) << cat.error().Text();
  }
  // Member names match without regard to case; unknown members are ignored.
  auto cat = loadCrawlers(R"({"Version":"v","CRAWLERS":[{"Operator":"o","Claims":["X1"]}],"x":1})");
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->list.Version, "v");
  EXPECT_THAT(cat->crawlerClaims, ElementsAre("X1"));
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
