/*
 * Checks the grouping of authentication events and the cutting of their titles. Most tests build
 * events with login(), pass them through groupAuthEvents and compare titles, labels and counts;
 * expectValid then encodes the records and parses them back, so a record the spool reader would
 * refuse fails the test. The callback for earlier failures is a stub, which keeps the tests
 * independent of any brute-force state.
 */
#include "collectors/security/auth_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "collectors/security/test_util.h"
#include "spool/event.h"

namespace stelvarin::collectors::security {
namespace {

using namespace std::chrono_literals;

// Read in the test zone, which is set only once the tests run.
base::Time at0() { return testutil::localTime(2026, 12, 15, 19, 7, 10); }

// The default time is evaluated at each call, not at start-up, so it is read after the test zone
// is set.
authEvent login(std::string user, std::string ip, std::string method, std::string fp,
                std::string key, base::Time at = at0()) {
  authEvent e;
  e.Type = "ssh.login";
  e.User = std::move(user);
  e.SourceIP = std::move(ip);
  e.Method = std::move(method);
  e.KeyFP = std::move(fp);
  e.Key = std::move(key);
  e.At = at;
  return e;
}

// Stands in for an address without earlier failures; logins still get the label, with the value
// "0".
int64_t noPrior(const authEvent&) { return 0; }

// Every event must pass the reader's checks once written.
void expectValid(const std::vector<spool::Event>& events) {
  for (const auto& e : events) {
    auto back = spool::ParseEvent(spool::EncodeEvent(e));
    EXPECT_TRUE(back) << (back ? "" : back.error().Text()) << " " << spool::EncodeEvent(e);
  }
}

TEST(AuthEvents, EqualLoginsBecomeOneEventWithACount) {
  // Only the times and keys differ, and neither is part of the grouping key, so all three fall
  // into one group.
  std::vector<authEvent> in = {
      login("root", "127.0.0.1", "publickey", "SHA256:abc", "auth:first", at0()),
      login("root", "127.0.0.1", "publickey", "SHA256:abc", "auth:second", at0() + 5s),
      login("root", "127.0.0.1", "publickey", "SHA256:abc", "auth:third", at0() + 9s),
  };
  // Answers 4 for the first login's key and 99 for the others, so the label checked below shows
  // which event of the group was passed on.
  auto g = groupAuthEvents(in, [](const authEvent& e) { return e.Key == "auth:first" ? 4 : 99; });
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(g.dropped, 0);
  const auto& e = g.events[0];
  EXPECT_EQ(e.V, 1);
  EXPECT_EQ(e.Type, "ssh.login");
  EXPECT_EQ(e.Severity, "info");
  EXPECT_EQ(e.Title, "root logged in over SSH from 127.0.0.1 (3 times)");
  EXPECT_EQ(e.Detail, "");
  EXPECT_EQ(e.DedupeKey, "auth:first");
  // 19:07:10 at +05:45 is 13:22:10 UTC.
  EXPECT_EQ(e.OccurredAt, "2026-12-15T13:22:10Z");
  // Comparing the whole map also catches a label that should not be there, such as an empty group
  // or by.
  EXPECT_EQ(e.Labels, (std::map<std::string, std::string>{{"count", "3"},
                                                          {"user", "root"},
                                                          {"source_ip", "127.0.0.1"},
                                                          {"method", "publickey"},
                                                          {"key_fp", "SHA256:abc"},
                                                          {"prior_failures", "4"}}));
  expectValid(g.events);

  // A line that stands for several (a repeated message) counts as that many.
  in[1].Repeats = 5;
  // The first and third logins count once each and the second five times: 1 + 5 + 1 = 7.
  g = groupAuthEvents(in, noPrior);
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(g.events[0].Labels.at("count"), "7");
  EXPECT_EQ(g.events[0].Title, "root logged in over SSH from 127.0.0.1 (7 times)");
}

TEST(AuthEvents, GroupsByEveryFieldButTimeAndKey) {
  std::vector<authEvent> in = {
      login("root", "127.0.0.1", "publickey", "", "auth:1"),
      login("root", "127.0.0.1", "password", "", "auth:2"),
      login("root", "127.0.0.1", "publickey", "", "auth:3"),
  };
  // The password login sits between the two publickey ones, so this also shows that equal events
  // need not be adjacent to be grouped.
  auto g = groupAuthEvents(in, noPrior);
  ASSERT_EQ(g.events.size(), 2u);
  EXPECT_EQ(g.events[0].Labels.at("count"), "2");
  EXPECT_EQ(g.events[0].Title, "root logged in over SSH from 127.0.0.1 (2 times)");
  EXPECT_EQ(g.events[1].Labels.at("method"), "password");
  // A password login names no key, and prior failures are "0" for a clean address.
  EXPECT_FALSE(g.events[1].Labels.contains("key_fp"));
  EXPECT_EQ(g.events[1].Labels.at("prior_failures"), "0");
  EXPECT_EQ(g.events[1].Title, "root logged in over SSH from 127.0.0.1");
}

TEST(AuthEvents, AccountsAndGrants) {
  authEvent created;
  created.Type = "account.created";
  created.User = "decoyuser";
  created.Key = "auth:c";
  created.At = at0();
  authEvent grant;
  grant.Type = "account.admin_granted";
  grant.User = "carol";
  grant.Group = "wheel";
  grant.By = "root";
  grant.Key = "auth:g";
  grant.At = at0();
  auto g = groupAuthEvents({created, grant}, noPrior);
  ASSERT_EQ(g.events.size(), 2u);
  EXPECT_EQ(g.events[0].Title, "New account decoyuser");
  // No prior_failures here, although a callback was given: the type does not end in ".login".
  EXPECT_EQ(g.events[0].Labels,
            (std::map<std::string, std::string>{{"count", "1"}, {"user", "decoyuser"}}));
  EXPECT_EQ(g.events[1].Title, "carol added to wheel");
  EXPECT_EQ(g.events[1].Labels,
            (std::map<std::string, std::string>{
                {"count", "1"}, {"user", "carol"}, {"group", "wheel"}, {"by", "root"}}));
  expectValid(g.events);
}

TEST(AuthEvents, AtMostAHundredGroups) {
  std::vector<authEvent> in;
  // Each user name is different, so 150 events make 150 groups, 50 more than the default maximum.
  for (int i = 0; i < 150; ++i) {
    in.push_back(
        login("u" + std::to_string(i), "192.0.2.1", "password", "", "auth:" + std::to_string(i)));
  }
  auto g = groupAuthEvents(in, noPrior);
  EXPECT_EQ(g.events.size(), 100u);
  EXPECT_EQ(g.dropped, 50);
  // The kept groups are the first 100 to appear, u0 to u99, so the order of the input decides
  // which ones are dropped.
  EXPECT_EQ(g.events.front().Labels.at("user"), "u0");
  EXPECT_EQ(g.events.back().Labels.at("user"), "u99");
}

TEST(AuthEvents, LongTitlesAreCutOnACharacterBoundary) {
  // 200 characters are still allowed and come back unchanged; at 250 the result is 199 plus the
  // ellipsis, again 200.
  EXPECT_EQ(eventTitle(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(eventTitle(std::string(250, 'a')), std::string(199, 'a') + "\u2026");
  // Three-byte characters: 199 of them are kept whole.
  std::string wide;
  // 250 characters of three bytes make 750 bytes. A limit counted in bytes would cut far too
  // early, while the right result has 199 * 3 + 3 = 600 bytes.
  for (int i = 0; i < 250; ++i) wide += "\u20ac";
  std::string cut = eventTitle(wide);
  EXPECT_EQ(base::RuneCount(cut), 200u);
  EXPECT_TRUE(base::ValidUTF8(cut));
  EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");

  // A login name of invalid bytes and characters still gives an event the reader accepts,
  // however the cut falls.
  for (size_t pad = 0; pad < 4; ++pad) {
    // The padding shifts the cut along the mixed tail. With 170 x's the last character kept is a
    // replaced invalid byte, with 171 it is a whole three-byte one, and so on in turn.
    std::string user = std::string(170 + pad, 'x');
    for (int i = 0; i < 40; ++i) user += i % 2 == 0 ? "\xff" : "\xe2\x82\xac";
    user += "\xe2\x82";  // a character cut short at the end
    auto g = groupAuthEvents({login(user, "192.0.2.1", "password", "", "auth:k")}, noPrior);
    ASSERT_EQ(g.events.size(), 1u);
    EXPECT_LE(base::RuneCount(g.events[0].Title), 200u);
    EXPECT_TRUE(base::ValidUTF8(g.events[0].Title));
    // The user label still holds the raw bytes, since only the title goes through eventTitle, so
    // this covers invalid bytes in a label as well.
    expectValid(g.events);
  }
}

}  // namespace
}  // namespace stelvarin::collectors::security
