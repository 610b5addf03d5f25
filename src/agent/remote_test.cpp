// Fetching and applying the service's remote settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_harness_test.h"
#include "transmit/reply.h"

namespace stelvarin::agent {
namespace {

using namespace std::chrono_literals;
using stelvarin::testing::FakeReply;
using ::testing::StartsWith;
using testparts::AgentHarness;
using testparts::kConfigPath;
using testparts::settingsReply;

// The agent as the command builds it: intervals in real seconds.
class RemoteConfigTest : public ::testing::Test {
 protected:
  // The unit is set before Build, which makes the agent from these options. With one second per
  // unit, a reporting_interval of 120 in a reply is expected back from currentInterval as 120s.
  void SetUp() override {
    h_.opts.timings.intervalUnit = 1s;
    h_.Build();
  }
  // Queues exactly one reply and then fetches synchronously, so each call pairs one reply with one
  // fetch and the caller can check the agent's state as soon as it returns.
  base::Status fetch(FakeReply reply) {
    h_.svc->Enqueue(kConfigPath, std::move(reply));
    return h_.agent->FetchRemoteConfig(base::Context::Background());
  }
  base::Status fetch(const std::string& body) { return fetch(FakeReply::Of(200, body)); }

  // GoogleTest constructs a new fixture for every test, so each one starts from a harness of its
  // own: interval 60s, gzipAllowed 0 and no log lines from other tests.
  AgentHarness h_;
};

TEST_F(RemoteConfigTest, AppliesTheIntervalAndLogsTheChange) {
  auto st = fetch(settingsReply(120, true));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful status.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h_.agent->currentInterval(), 120s);
  // gzipAllowed is a count, not a flag: each applied reply with accepts_gzip true adds one.
  EXPECT_EQ(h_.tx->gzipAllowed.load(), 1);
  auto updated = h_.sink->WithMsg("reporting interval updated");
  ASSERT_EQ(updated.size(), 1u);
  // The log writes durations in minutes and seconds: the starting 60s appears as "1m0s" and the
  // new 120s as "2m0s".
  EXPECT_EQ(updated[0]["old_interval"], "1m0s");
  EXPECT_EQ(updated[0]["new_interval"], "2m0s");
  EXPECT_EQ(updated[0]["plan_id"], "pro");

  auto req = h_.svc->RequestsTo(kConfigPath).at(0);
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Body, "");
  EXPECT_EQ(req.Header("Authorization"), "Bearer stvag_testkey");
  EXPECT_EQ(req.Header("User-Agent"), "Stelvarin-Agent/9.8.7");

  // The same interval again is accepted without a line; a false gzip flag takes nothing back.
  st = fetch(settingsReply(120, false));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h_.sink->WithMsg("reporting interval updated").size(), 1u);
  EXPECT_EQ(h_.tx->gzipAllowed.load(), 1);
}

// The plan id comes from the service: however long it is, the line that logs it stays bounded.
TEST_F(RemoteConfigTest, AHugePlanIDIsLoggedCut) {
  // 900 << 10 is 921600 bytes, the same number the shortened value must report at its end.
  const std::string plan(900 << 10, 'p');
  auto st =
      fetch(R"({"success":true,"data":{"reporting_interval":120,"plan_id":")" + plan + R"("}})");
  ASSERT_TRUE(st) << st.error().Text();
  std::string line;
  // The raw text is searched because the bound concerns the whole written line, not just the
  // parsed plan_id.
  for (const std::string& l : h_.sink->Lines()) {
    if (l.find("reporting interval updated") != std::string::npos) line = l;
  }
  ASSERT_FALSE(line.empty());
  // The plan id may take up one cap; the second cap leaves room for the other members and the
  // suffix. An uncut id would exceed this by far.
  EXPECT_LT(line.size(), 2 * log::kMaxValueBytes);
  auto updated = h_.sink->WithMsg("reporting interval updated");
  ASSERT_EQ(updated.size(), 1u);
  // The cut keeps the first kMaxValueBytes characters and appends an ellipsis with the original
  // length, so a reader of the log can tell that the value was shortened and by how much.
  EXPECT_EQ(updated[0]["plan_id"], std::string(log::kMaxValueBytes, 'p') + "\u2026[921600 bytes]");
}

// Both ends of the range are inclusive: 10 and 3600 seconds are taken, while 9 and 3601 are
// refused, as are zero and negative values.
TEST_F(RemoteConfigTest, IntervalBounds) {
  struct Case {
    int seconds;
    bool accepted;
  };
  for (const auto& c : {Case{10, true}, Case{3600, true}, Case{3601, false}, Case{9, false},
                        Case{5, false}, Case{0, false}, Case{-30, false}}) {
    SCOPED_TRACE(c.seconds);
    // Read anew in each round because accepted cases move the interval. After 10 and 3600 have
    // been applied, every refused value must leave it at 3600s, not at the initial 60s.
    auto before = h_.agent->currentInterval();
    auto st = fetch(settingsReply(c.seconds));
    if (c.accepted) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_EQ(h_.agent->currentInterval(), std::chrono::seconds(c.seconds));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "invalid reporting interval from server: " +
                                       std::to_string(c.seconds) + " seconds");
      EXPECT_EQ(h_.agent->currentInterval(), before);
    }
  }
}

// Compression is allowed before the interval is judged, so an invalid interval leaves it on.
TEST_F(RemoteConfigTest, InvalidIntervalStillAllowsCompression) {
  auto st = fetch(settingsReply(5, true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid reporting interval from server: 5 seconds");
  EXPECT_EQ(h_.tx->gzipAllowed.load(), 1);
  // Still the starting value: 5 is below the minimum of 10 and is not rounded up to it.
  EXPECT_EQ(h_.agent->currentInterval(), 60s);

  // A missing reporting_interval is not a decoding error. It arrives as 0 and is refused by the
  // same range check, which is why the message says "0 seconds".
  st = fetch(R"({"success":true,"data":{"accepts_gzip":true}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid reporting interval from server: 0 seconds");
  // The second refused reply also had accepts_gzip true, so the count goes from 1 to 2.
  EXPECT_EQ(h_.tx->gzipAllowed.load(), 2);
}

// The body followed by blanks up to size bytes.
std::string padded(std::string body, size_t size) {
  // JSON permits trailing whitespace, so padding alters only the size and not the meaning. The
  // size must be at least the body's length, since resize would otherwise cut the document.
  body.resize(size, ' ');
  return body;
}

// A settings document is small: a reply of the read cap is read, one byte more is refused whole.
TEST(RemoteConfig, ReplyBeyondTheReadCapIsRefused) {
  AgentHarness h;
  h.opts.timings.intervalUnit = 1s;
  h.opts.timings.configFetch = 60s;  // a megabyte through the fake service under sanitizers
  h.Build();
  auto fetch = [&](std::string body) {
    h.svc->Enqueue(kConfigPath, FakeReply::Of(200, std::move(body)));
    return h.agent->FetchRemoteConfig(base::Context::Background());
  };
  // The document itself is valid and would set 300s and allow gzip, so its size is the only reason
  // for a refusal. The oversized reply goes first, while the untouched 60s and 0 can still prove
  // that nothing was applied.
  auto st = fetch(padded(settingsReply(300, true), transmit::kMaxSettingsBytes + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "decoding config: reply larger than the limit");
  EXPECT_EQ(h.agent->currentInterval(), 60s);
  EXPECT_EQ(h.tx->gzipAllowed.load(), 0);

  st = fetch(padded(settingsReply(300, true), transmit::kMaxSettingsBytes));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h.agent->currentInterval(), 300s);
}

// All cases run against one agent, so a change made by any of them would also show up in the
// rounds after it.
TEST_F(RemoteConfigTest, FailuresChangeNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;  // the error text, or its start when it ends with ": "
  };
  // These values differ from the starting state on purpose: if a failing reply were applied even
  // in part, the interval would become 300s or gzipAllowed would rise above 0.
  const std::string good_data = R"("data":{"reporting_interval":300,"accepts_gzip":true})";
  // Two cases sit just past a limit. The 300 nested arrays are balanced, so only their depth
  // breaks the 256 level limit; 18446744073709551615 is 2^64 - 1, above the int64 maximum of
  // 9223372036854775807.
  const Case cases[] = {
      {"204", FakeReply::Of(204, ""), "config fetch failed: status 204"},
      {"500", FakeReply::Of(500, settingsReply(300, true)), "config fetch failed: status 500"},
      {"success false", FakeReply::Of(200, R"({"success":false,)" + good_data + "}"),
       "API returned success=false"},
      {"success missing", FakeReply::Of(200, "{" + good_data + "}"), "API returned success=false"},
      {"not JSON", FakeReply::Of(200, "<html>maintenance</html>").Type("text/html"),
       "decoding config: "},
      {"empty body", FakeReply::Of(200, ""), "decoding config: "},
      {"nested too deep",
       FakeReply::Of(200, R"({"success":true,"data":{"reporting_interval":300,"accepts_gzip":true,)"
                          R"("x":)" +
                              std::string(300, '[') + std::string(300, ']') + "}}"),
       "decoding config: invalid JSON: nested deeper than 256 levels"},
      {"interval beyond int64",
       FakeReply::Of(200, R"({"success":true,"data":{"reporting_interval":18446744073709551615,)"
                          R"("accepts_gzip":true}})"),
       "decoding config: member \"reporting_interval\" is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = fetch(c.reply);
    ASSERT_FALSE(st);
    // A wanted text ending in ": " is only a prefix, used where the rest is the JSON parser's own
    // wording.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(st.error().Text(), StartsWith(c.want));
    } else {
      EXPECT_EQ(st.error().Text(), c.want);
    }
    EXPECT_EQ(h_.agent->currentInterval(), 60s);
    EXPECT_EQ(h_.tx->gzipAllowed.load(), 0);
  }
  EXPECT_TRUE(h_.sink->WithMsg("reporting interval updated").empty());
}

// A settings reply carrying the given "cis_profile" text (a JSON value, or empty for none).
std::string profileReply(int interval, const std::string& profile, bool gzip = false) {
  // The data object is left open here so that the profile can be appended; the final "}}" closes
  // both it and the outer object. An empty profile omits the member, while "null" writes an
  // explicit null.
  std::string data = R"({"reporting_interval":)" + std::to_string(interval) +
                     R"(,"accepts_gzip":)" + (gzip ? "true" : "false") + R"(,"plan_id":"pro")";
  if (!profile.empty()) data += R"(,"cis_profile":)" + profile;
  return R"({"success":true,"data":)" + data + "}}";
}

const char* const kProfile =
    R"({"revision":12,"benchmark":"CIS RHEL 9 v2.0.0","levels":[1,2],)"
    R"("enabled_checks":["cis_rhel9_1_1_1_1","cis_rhel9_5_1_4","cis_rhel9_7_2_6"],)"
    R"("overrides":{"cis_rhel9_5_1_4":{"expected":"ops admin"}},"waivers":["cis_rhel9_6_2_3_1"]})";

TEST_F(RemoteConfigTest, HandsTheBenchmarkProfileToTheCollector) {
  // Without this collector the profile would be ignored, and the missing log lines below would
  // point to the wrong cause.
  ASSERT_TRUE(h_.agent->collectorRegistry().GetCollector("cis"));
  auto st = fetch(profileReply(60, kProfile));
  ASSERT_TRUE(st) << st.error().Text();
  auto updated = h_.sink->WithMsg("CIS profile updated");
  ASSERT_EQ(updated.size(), 1u);
  const auto& r = updated[0];
  EXPECT_EQ(r["level"], "INFO");
  EXPECT_EQ(r["component"], "collector");
  EXPECT_EQ(r["type"], "cis");
  EXPECT_EQ(r["revision"], 12);
  EXPECT_EQ(r["benchmark"], "CIS RHEL 9 v2.0.0");
  EXPECT_EQ(r["levels"], base::Json::parse("[1,2]"));
  // Levels are logged in full, but checks and waivers only as counts: kProfile lists three enabled
  // checks and one waiver.
  EXPECT_EQ(r["enabled_checks"], 3);
  EXPECT_EQ(r["waivers"], 1);

  // The same revision again is silent, however the rest differs.
  st = fetch(profileReply(60, R"({"revision":12,"benchmark":"other"})"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h_.sink->WithMsg("CIS profile updated").size(), 1u);

  // A null profile removes it; a missing one after that changes nothing.
  st = fetch(profileReply(60, "null"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h_.sink->WithMsg("CIS profile removed; evaluation disabled").size(), 1u);
  st = fetch(profileReply(60, ""));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h_.sink->WithMsg("CIS profile removed; evaluation disabled").size(), 1u);

  // A reply without a profile removes one that is in force.
  ASSERT_TRUE(fetch(profileReply(60, kProfile)));
  // The sink accumulates, so this is the second update in total. Revision 12 was silent when
  // repeated earlier, yet is logged again here because the removal in between cleared it.
  EXPECT_EQ(h_.sink->WithMsg("CIS profile updated").size(), 2u);
  ASSERT_TRUE(fetch(profileReply(60, "")));
  EXPECT_EQ(h_.sink->WithMsg("CIS profile removed; evaluation disabled").size(), 2u);
}

// The profile and the gzip flag take effect although the fetch reports an error, so a failed
// status does not mean that nothing changed.
TEST_F(RemoteConfigTest, InvalidIntervalStillAppliesTheProfile) {
  auto st = fetch(profileReply(5, R"({"revision":3})", true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid reporting interval from server: 5 seconds");
  auto updated = h_.sink->WithMsg("CIS profile updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["revision"], 3);
  // Members absent from the profile are logged as empty values: "", [] and 0.
  EXPECT_EQ(updated[0]["benchmark"], "");
  EXPECT_EQ(updated[0]["levels"], base::Json::array());
  EXPECT_EQ(updated[0]["enabled_checks"], 0);
  EXPECT_EQ(h_.tx->gzipAllowed.load(), 1);
}

TEST_F(RemoteConfigTest, ProfileOfTheWrongTypeFailsTheFetchBeforeAnythingIsApplied) {
  // Puts a profile in force first, so that wrongly dropping it on the bad reply would produce a
  // removal line. Clearing the sink then leaves only what the second fetch logs.
  ASSERT_TRUE(fetch(profileReply(60, R"({"revision":1})")));
  h_.sink->Clear();
  // Interval 120 and gzip true are both valid; only the revision, a string instead of a number, is
  // wrong. Decoding finishes before anything is applied, so neither takes effect.
  auto st = fetch(profileReply(120, R"({"revision":"2"})", true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            R"(decoding config: cis_profile: member "revision" has type string, want number)");
  EXPECT_EQ(h_.tx->gzipAllowed.load(), 0);
  EXPECT_EQ(h_.agent->currentInterval(), 60s);
  EXPECT_TRUE(h_.sink->WithMsg("CIS profile updated").empty());
  EXPECT_TRUE(h_.sink->WithMsg("CIS profile removed; evaluation disabled").empty());
}

TEST(RemoteConfig, WithoutTheBenchmarkCollectorTheProfileIsIgnored) {
  AgentHarness h;
  // Must precede Build, which registers the collectors.
  h.cfg.Collectors.CIS = false;
  h.opts.timings.intervalUnit = 1s;
  h.Build();
  EXPECT_EQ(h.agent->collectorRegistry().GetCollector("cis"), nullptr);
  h.svc->Enqueue(kConfigPath, FakeReply::Of(200, profileReply(60, kProfile)));
  auto st = h.agent->FetchRemoteConfig(base::Context::Background());
  // An unused profile is no error; the rest of the reply is still accepted.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h.LogCount("CIS profile updated"), 0u);
}

TEST(RemoteConfig, ServerThatDoesNotAnswerInTime) {
  AgentHarness h;
  h.opts.timings.intervalUnit = 1s;
  h.opts.timings.configFetch = 200ms;
  h.Build();
  // The reply comes after 5s, far beyond the 200ms limit, so a slow test machine cannot turn this
  // into a success.
  h.svc->Enqueue(kConfigPath, FakeReply::Of(200, settingsReply(300)).After(5s));
  auto st = h.agent->FetchRemoteConfig(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "config fetch timed out after 200ms");
  EXPECT_EQ(h.agent->currentInterval(), 60s);
}

TEST(RemoteConfig, UnreachableServer) {
  AgentHarness h;
  h.cfg.ServerURL = "http://127.0.0.1:" + std::to_string(stelvarin::testing::RefusedPort());
  h.Build();
  auto st = h.agent->FetchRemoteConfig(base::Context::Background());
  ASSERT_FALSE(st);
  // Only the prefix is compared, as the remainder describes the connection failure.
  EXPECT_THAT(st.error().Text(), StartsWith("fetching config: "));
}

}  // namespace
}  // namespace stelvarin::agent
