// Fetching and applying the service's remote settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_harness_test.h"
#include "agent/reply.h"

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
  void SetUp() override {
    h_.opts.timings.intervalUnit = 1s;
    h_.Build();
  }
  base::Status fetch(FakeReply reply) {
    h_.svc->Enqueue(kConfigPath, std::move(reply));
    return h_.agent->FetchRemoteConfig(base::Context::Background());
  }
  base::Status fetch(const std::string& body) { return fetch(FakeReply::Of(200, body)); }

  AgentHarness h_;
};

TEST_F(RemoteConfigTest, AppliesTheIntervalAndLogsTheChange) {
  auto st = fetch(settingsReply(120, true));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h_.agent->currentInterval(), 120s);
  EXPECT_EQ(h_.tx->gzipAllowed.load(), 1);
  auto updated = h_.sink->WithMsg("reporting interval updated");
  ASSERT_EQ(updated.size(), 1u);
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

TEST_F(RemoteConfigTest, IntervalBounds) {
  struct Case {
    int seconds;
    bool accepted;
  };
  for (const auto& c : {Case{10, true}, Case{3600, true}, Case{3601, false}, Case{9, false},
                        Case{5, false}, Case{0, false}, Case{-30, false}}) {
    SCOPED_TRACE(c.seconds);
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
  EXPECT_EQ(h_.agent->currentInterval(), 60s);

  st = fetch(R"({"success":true,"data":{"accepts_gzip":true}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid reporting interval from server: 0 seconds");
  EXPECT_EQ(h_.tx->gzipAllowed.load(), 2);
}

// The body followed by blanks up to size bytes.
std::string padded(std::string body, size_t size) {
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
  auto st = fetch(padded(settingsReply(300, true), kMaxSettingsBytes + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "decoding config: reply larger than the limit");
  EXPECT_EQ(h.agent->currentInterval(), 60s);
  EXPECT_EQ(h.tx->gzipAllowed.load(), 0);

  st = fetch(padded(settingsReply(300, true), kMaxSettingsBytes));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(h.agent->currentInterval(), 300s);
}

TEST_F(RemoteConfigTest, FailuresChangeNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;  // the error text, or its start when it ends with ": "
  };
  const std::string good_data = R"("data":{"reporting_interval":300,"accepts_gzip":true})";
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
                          R"("x":)" + std::string(300, '[') + std::string(300, ']') + "}}"),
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

TEST(RemoteConfig, ServerThatDoesNotAnswerInTime) {
  AgentHarness h;
  h.opts.timings.intervalUnit = 1s;
  h.opts.timings.configFetch = 200ms;
  h.Build();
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
  EXPECT_THAT(st.error().Text(), StartsWith("fetching config: "));
}

}  // namespace
}  // namespace stelvarin::agent
