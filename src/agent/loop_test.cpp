// The run loop with its timings scaled down to milliseconds: one reporting-interval second is
// 10 ms here, so the service's minimum of 10 is 100 ms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "agent/agent_harness_test.h"
#include "collectors/system/system.h"
#include "tests/support/process.h"

namespace stelvarin::agent {
namespace {

using namespace std::chrono_literals;
using stelvarin::testing::FakeReply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testparts::AgentHarness;
using testparts::FakeCollector;
using testparts::kConfigPath;
using testparts::settingsReply;

// Three early-report requests made while a cycle runs give exactly one extra cycle.
TEST(Loop, EarlyReportRequestsDuringACycleGiveOneExtraCycle) {
  AgentHarness h;
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(50)));  // 500 ms
  h.tx->onSend = [&h](int n) {
    if (n == 1) {
      h.agent->requestReport();
      h.agent->requestReport();
      h.agent->requestReport();
    }
  };
  h.Start();
  ASSERT_TRUE(h.tx->WaitForPosts(3));
  auto posts = h.tx->Posts();
  // The collection ticker is armed after the first cycle, so a third cycle that comes from the
  // ticker starts a whole interval after the first one ended; a second pending request would
  // have started it right after the early cycle.
  EXPECT_GE(posts[2].start - posts[0].end, 500ms);
  EXPECT_EQ(h.LogCount("early collection and transmission failed"), 0u);
}

// A cycle slower than several intervals leaves at most one tick pending: after it one cycle
// follows at once and the next keeps to the ticker's phase, instead of the missed ticks running
// back to back.
TEST(Loop, TickerKeepsAtMostOnePendingTick) {
  AgentHarness h;
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(40)));  // 400 ms
  h.collector->onCollect = [](int n, const base::Context&) {
    // The loop's first cycle misses five ticks.
    if (n == 2) std::this_thread::sleep_until(base::SteadyClock::now() + 2s);
  };
  h.Start();
  ASSERT_TRUE(h.tx->WaitForPosts(5, 20s));
  auto posts = h.tx->Posts();
  const auto slow_end = posts[1].end;
  // Within one interval of the slow cycle's end come the one pending tick and at most one
  // regular tick; five kept ticks would come back to back.
  int soon_after = 0;
  for (const auto& p : posts) {
    if (p.start >= slow_end && p.start < slow_end + 400ms) ++soon_after;
  }
  EXPECT_GE(soon_after, 1);
  EXPECT_LE(soon_after, 2);
}

// A new interval from a settings fetch restarts the collection ticker: the next tick comes one
// new interval after the fetch, not at the old phase 36 s away.
TEST(Loop, IntervalChangeRestartsTheTickerPhase) {
  AgentHarness h;
  h.svc->Enqueue(kConfigPath, FakeReply::Of(200, settingsReply(3600)));  // connection test
  h.svc->Enqueue(kConfigPath, FakeReply::Of(200, settingsReply(3600)));  // start-up fetch
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(20)));   // later fetches
  h.tx->SetRevs({"r1", "r1", "r2"});
  h.Start();
  ASSERT_TRUE(h.tx->WaitForPosts(1));
  h.agent->requestReport();  // records r1
  ASSERT_TRUE(h.tx->WaitForPosts(2));
  h.agent->requestReport();  // sees r2 and fetches the new interval
  ASSERT_TRUE(h.tx->WaitForPosts(4)) << "no tick after the interval changed";
  EXPECT_EQ(h.agent->currentInterval(), 200ms);
  auto fetches = h.svc->RequestsTo(kConfigPath);
  ASSERT_EQ(fetches.size(), 3u);
  auto posts = h.tx->Posts();
  EXPECT_GE(posts[3].start - fetches[2].Time, 200ms);
  EXPECT_EQ(h.LogCount("applied settings changed on the server"), 1u);
  auto updated = h.sink->WithMsg("reporting interval updated");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0]["old_interval"], "600ms");
  EXPECT_EQ(updated[0]["new_interval"], "36s");
  EXPECT_EQ(updated[1]["new_interval"], "200ms");
}

// The periodic settings refresh fetches again and a changed interval resets the ticker.
TEST(Loop, SettingsRefreshAppliesANewInterval) {
  AgentHarness h;
  h.opts.timings.settingsRefresh = 300ms;
  h.opts.timings.settingsJitterMax = 200ms;
  h.opts.random = [] { return 0.5; };
  h.svc->Enqueue(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.svc->Enqueue(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(10)));  // 100 ms
  h.Start();
  ASSERT_TRUE(h.tx->WaitForPosts(3)) << "no ticks after the refresh";
  auto fetches = h.svc->RequestsTo(kConfigPath);
  ASSERT_GE(fetches.size(), 3u);
  auto posts = h.tx->Posts();
  // The refresh ticker (300 ms plus half of the 200 ms jitter) is armed after the first cycle.
  EXPECT_GE(fetches[2].Time - posts[0].end, 400ms);
  EXPECT_GE(posts[1].start - fetches[2].Time, 100ms);
  EXPECT_EQ(h.agent->currentInterval(), 100ms);
}

// The first revision seen after a successful fetch describes the settings already fetched; a
// later different revision fetches, and the same revision again does not.
TEST(Loop, FirstRevisionAfterAFetchIsOnlyRecorded) {
  AgentHarness h;
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.tx->SetRevs({"r1", "r1", "r2"});
  std::vector<size_t> fetches_at_post;
  h.tx->onSend = [&](int) { fetches_at_post.push_back(h.svc->Count(kConfigPath)); };
  h.Start();
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(h.tx->WaitForPosts(n));
    h.agent->requestReport();
  }
  ASSERT_TRUE(h.tx->WaitForPosts(5));
  // Connection test and start-up fetch; r1 recorded after post 2; r2 fetched after post 3.
  EXPECT_THAT(fetches_at_post, ElementsAre(2, 2, 2, 3, 3));
  EXPECT_EQ(h.LogCount("applied settings changed on the server"), 1u);
}

// A revision that changes less than the minimum gap after a fetch is neither fetched nor
// recorded; the first cycle after the gap fetches it.
TEST(Loop, RevisionIsNotFetchedSoonerThanTheGapAfterTheLastFetch) {
  AgentHarness h;
  h.opts.timings.revisionMinGap = 2s;
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.tx->SetRevs({"r1", "r1", "r2"});
  std::vector<size_t> fetches_at_post;
  h.tx->onSend = [&](int) { fetches_at_post.push_back(h.svc->Count(kConfigPath)); };
  h.Start();
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(h.tx->WaitForPosts(n));
    if (n < 4) h.agent->requestReport();
  }
  // The revision the service reports cannot be fetched before the gap has passed since the
  // start-up fetch.
  auto last_fetch = h.svc->RequestsTo(kConfigPath).back().Time;
  std::this_thread::sleep_until(last_fetch + 2s);
  h.agent->requestReport();
  ASSERT_TRUE(h.tx->WaitForPosts(5));
  ASSERT_TRUE(h.svc->WaitForRequests(3, 10s));
  // Posts 3 and 4 saw r2 within the gap: neither fetched, and r2 stayed unrecorded, so the
  // first cycle after the gap (post 5) fetched it.
  EXPECT_THAT(fetches_at_post, ElementsAre(2, 2, 2, 2, 2));
  EXPECT_TRUE(h.WaitForLog("applied settings changed on the server"));
  EXPECT_EQ(h.svc->Count(kConfigPath), 3u);
}

// The first cycle of Run is not followed by the revision check, and a failed start-up fetch
// leaves the default interval while the loop starts all the same.
TEST(Loop, FirstCycleIsNotFollowedByTheRevisionCheck) {
  AgentHarness h;
  h.svc->Enqueue(kConfigPath, FakeReply::Of(200));  // connection test
  h.svc->Enqueue(kConfigPath, FakeReply::Of(500));  // start-up fetch
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.tx->SetRevs({"r1"});
  std::vector<size_t> fetches_at_post;
  h.tx->onSend = [&](int) { fetches_at_post.push_back(h.svc->Count(kConfigPath)); };
  h.Start();
  ASSERT_TRUE(h.tx->WaitForPosts(1));
  EXPECT_EQ(h.agent->currentInterval(), 600ms);
  h.agent->requestReport();
  ASSERT_TRUE(h.tx->WaitForPosts(2));
  // Without a successful fetch the first revision is fetched at once, after the loop's first
  // cycle.
  ASSERT_TRUE(h.svc->WaitForRequests(3, 10s));
  EXPECT_THAT(fetches_at_post, ElementsAre(2, 2));
  auto failed = h.sink->WithMsg("failed to fetch remote config on startup; using default interval");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "config fetch failed: status 500");
  EXPECT_EQ(failed[0]["default_interval"], "600ms");
  EXPECT_EQ(failed[0]["tenant_id"], "abcdefghij");
  EXPECT_EQ(h.LogCount("starting collection loop"), 1u);
}

// A failed fetch counts as the last fetch as well: a revision seen within the gap after it is
// not fetched, and the first cycle after the gap fetches it.
TEST(Loop, FailedFetchStartsTheRevisionGapToo) {
  AgentHarness h;
  h.opts.timings.revisionMinGap = 3s;
  h.opts.timings.intervalUnit = 1s;  // no tick within the test: every cycle is requested
  h.svc->Enqueue(kConfigPath, FakeReply::Of(200));  // connection test
  h.svc->Enqueue(kConfigPath, FakeReply::Of(500));  // start-up fetch
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.tx->SetRevs({"r1"});
  std::vector<size_t> fetches_at_post;
  h.tx->onSend = [&](int) { fetches_at_post.push_back(h.svc->Count(kConfigPath)); };
  h.Start();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(h.tx->WaitForPosts(n));
    if (n < 3) h.agent->requestReport();
  }
  std::this_thread::sleep_until(h.svc->RequestsTo(kConfigPath).back().Time + 3s);
  h.agent->requestReport();
  ASSERT_TRUE(h.tx->WaitForPosts(4));
  ASSERT_TRUE(h.svc->WaitForRequests(3, 10s));
  EXPECT_THAT(fetches_at_post, ElementsAre(2, 2, 2, 2));
  EXPECT_TRUE(h.WaitForLog("applied settings changed on the server"));
}

// The health check runs once, before the first cycle, and its failures are logged.
TEST(Loop, HealthCheckRunsBeforeTheFirstCycle) {
  class Checked final : public metrics::Collector, public metrics::HealthChecker {
   public:
    base::Status Close() override { return base::Ok(); }
    base::Result<std::vector<metrics::Metric>> Collect(const base::Context&) override {
      collects++;
      return std::vector<metrics::Metric>{};
    }
    bool Enabled() override { return true; }
    std::string Name() const override { return "checked"; }
    base::Status HealthCheck(const base::Context&) override {
      checks++;
      collectsAtCheck = collects.load();
      return base::Fail("disk missing");
    }
    std::atomic<int> collects{0};
    std::atomic<int> checks{0};
    std::atomic<int> collectsAtCheck{-1};
  };
  AgentHarness h;
  auto checked = std::make_shared<Checked>();
  h.opts.extraCollectors.push_back(checked);
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.Start();
  ASSERT_TRUE(h.tx->WaitForPosts(1));
  h.agent->requestReport();
  ASSERT_TRUE(h.tx->WaitForPosts(2));
  EXPECT_EQ(checked->checks.load(), 1);
  EXPECT_EQ(checked->collectsAtCheck.load(), 0);
  EXPECT_GE(checked->collects.load(), 2);
  auto failed = h.sink->WithMsg("collector health check failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["collector"], "checked");
  EXPECT_EQ(failed[0]["error"], "disk missing");
  auto done = h.sink->WithMsg("health check completed");
  ASSERT_EQ(done.size(), 1u);
  // Other registered collectors with a check of their own count as healthy or not by theirs.
  EXPECT_EQ(done[0]["failed"], 1);
  EXPECT_EQ(done[0]["healthy"].get<int>(), done[0]["total"].get<int>() - 1);
  auto initial = h.sink->WithMsg("initial health check failed");
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0]["error"], "health check failures: [checked: disk missing]");
}

// Cycles that each take longer than the reporting interval keep the collection tick always
// ready; the settings refresh and the change filter's hourly clean-up are served all the same.
TEST(Loop, OverrunningCyclesDoNotStarveTheOtherTimers) {
  AgentHarness h;
  h.opts.timings.settingsRefresh = 300ms;
  h.opts.timings.cleanupPeriod = 300ms;
  h.opts.timings.deltaMaxAge = 1ms;  // every state is old enough to go
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(10)));  // 100 ms
  h.collector->onCollect = [](int, const base::Context&) { std::this_thread::sleep_for(150ms); };
  h.Start();
  EXPECT_TRUE(h.WaitForLog("delta tracker cleanup completed", 1, 5s)) << "no clean-up";
  EXPECT_TRUE(h.svc->WaitForRequests(3, 5s)) << "no settings refresh";
  auto cleaned = h.sink->WithMsg("delta tracker cleanup completed");
  ASSERT_FALSE(cleaned.empty());
  EXPECT_GT(cleaned[0]["removed_metrics"].get<int>(), 0);
  // Collection goes on between them.
  int posts = h.tx->Count();
  EXPECT_TRUE(h.tx->WaitForPosts(posts + 2));
}

TEST(Loop, CancellingDuringTheStartDelayReturnsBeforeAnyFetchOrCycle) {
  AgentHarness h;
  h.opts.timings.startDelayMax = 20s;
  h.opts.random = [] { return 0.5; };
  h.Start();
  ASSERT_TRUE(h.svc->WaitForRequests(1, 10s));  // the connection test
  ASSERT_TRUE(h.WaitForLog("connected to Stelvarin server"));
  h.Cancel();
  auto st = h.WaitForRun();
  ASSERT_TRUE(st) << "Run did not return";
  ASSERT_FALSE(*st);
  EXPECT_TRUE(base::Is(st->error(), base::kCanceled)) << st->error().Text();
  EXPECT_EQ(h.svc->Count(kConfigPath), 1u);
  EXPECT_EQ(h.tx->Count(), 0);
  EXPECT_EQ(h.collector->collects.load(), 0);
  EXPECT_EQ(h.LogCount("starting collection loop"), 0u);
}

TEST(Loop, ConnectionTestOutcomes) {
  struct Case {
    int status;
    const char* msg;
    const char* level;
  };
  const Case cases[] = {
      {204, "connected to Stelvarin server", "INFO"},
      {401, "server reachable but authentication failed", "ERROR"},
      {503, "server returned unexpected status", "WARN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    AgentHarness h;
    h.opts.timings.startDelayMax = 20s;
    h.svc->Enqueue(kConfigPath, FakeReply::Of(c.status));
    h.Start();
    ASSERT_TRUE(h.WaitForLog(c.msg));
    auto rec = h.sink->WithMsg(c.msg)[0];
    EXPECT_EQ(rec["level"], c.level);
    EXPECT_EQ(rec["server_url"], h.svc->URL());
    auto req = h.svc->RequestsTo(kConfigPath)[0];
    EXPECT_EQ(req.Method, "GET");
    EXPECT_EQ(req.Header("Authorization"), "Bearer stvag_testkey");
    EXPECT_EQ(req.Header("User-Agent"), "Stelvarin-Agent/9.8.7");
  }

  AgentHarness h;
  h.cfg.ServerURL = "http://127.0.0.1:" + std::to_string(stelvarin::testing::RefusedPort());
  h.opts.timings.startDelayMax = 20s;
  h.Start();
  ASSERT_TRUE(h.WaitForLog("server connection test failed"));
  EXPECT_EQ(h.sink->WithMsg("server connection test failed")[0]["hint"],
            "check server_url, network connectivity, and TLS settings");
}

TEST(Loop, RunReturnsNoErrorAfterStopAndShutdownTwiceIsHarmless) {
  AgentHarness h;
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.Start();
  ASSERT_TRUE(h.tx->WaitForPosts(1));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnDestroy release(cancel);
  auto first = h.agent->Shutdown(ctx);
  EXPECT_TRUE(first) << first.error().Text();
  auto st = h.WaitForRun();
  ASSERT_TRUE(st) << "Run did not return after Stop";
  EXPECT_TRUE(*st) << st->error().Text();
  EXPECT_EQ(h.LogCount("stop signal received, stopping agent"), 1u);

  auto second = h.agent->Shutdown(ctx);
  EXPECT_TRUE(second) << second.error().Text();
  EXPECT_EQ(h.collector->closes.load(), 1);
  EXPECT_EQ(h.LogCount("Stelvarin agent shutdown completed"), 2u);
}

// A collector whose Close never returns cannot hold shutdown past its deadline.
TEST(Loop, ShutdownEndsWithTheDeadlineErrorWhenACollectorHangsInClose) {
  AgentHarness h;
  auto closing = std::make_shared<base::Event>();
  auto closed = std::make_shared<base::Event>();
  auto release_close = std::make_shared<base::Event>();
  h.collector->onClose = [closing, closed, release_close] {
    closing->Set();
    release_close->Wait();
    closed->Set();
  };
  h.Build();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::CancelOnDestroy release(cancel);
  auto agent = h.agent;
  auto done = std::async(std::launch::async, [agent, ctx = ctx] { return agent->Shutdown(ctx); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "Shutdown ignored its deadline";
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  EXPECT_EQ(h.LogCount("shutting down Stelvarin agent"), 1u);
  EXPECT_EQ(h.LogCount("Stelvarin agent shutdown completed"), 0u);
  // The closing task and the cache clean-up it has not yet stopped carry their names.
  ASSERT_TRUE(closing->WaitFor(10s));
  auto names = stelvarin::testing::ThreadNames();
  EXPECT_THAT(names, Contains("stv-shutdown"));
  EXPECT_THAT(names, Contains("stv-cache"));

  // A context that has ended already ends the wait at once.
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  done = std::async(std::launch::async, [agent, ctx = ended] { return agent->Shutdown(ctx); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "Shutdown ignored its context";
  st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Text();

  release_close->Set();
  EXPECT_TRUE(closed->WaitFor(10s));
}

// The run context's deadline ends the loop like a cancellation.
TEST(Loop, RunReturnsTheDeadlineErrorWhenItsContextExpires) {
  AgentHarness h;
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  h.Build();
  // Long enough for the start-up under ThreadSanitizer on a busy machine; the 36 s interval
  // leaves one cycle.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  base::CancelOnDestroy release(cancel);
  auto agent = h.agent;
  auto done = std::async(std::launch::async, [agent, ctx = ctx] { return agent->Run(ctx); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "Run ignored its deadline";
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded)) << st.error().Text();
  EXPECT_EQ(h.tx->Count(), 1);
  EXPECT_EQ(h.LogCount("context cancelled, stopping agent"), 1u);
}

TEST(Loop, ShutdownJoinsCloseErrors) {
  class FailingClose final : public metrics::Collector {
   public:
    base::Status Close() override { return base::Fail("socket busy"); }
    base::Result<std::vector<metrics::Metric>> Collect(const base::Context&) override {
      return std::vector<metrics::Metric>{};
    }
    bool Enabled() override { return true; }
    std::string Name() const override { return "stuck"; }
  };
  AgentHarness h;
  h.opts.extraCollectors.push_back(std::make_shared<FailingClose>());
  h.Build();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::CancelOnDestroy release(cancel);
  auto st = h.agent->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "registry shutdown error: socket busy");
}

// The agent's own metrics come from the registry's last cycle.
TEST(Loop, SelfMetrics) {
  AgentHarness h;
  h.opts.extraCollectors.push_back(std::make_shared<FakeCollector>("broken", false));
  h.Build();
  EXPECT_TRUE(h.agent->selfMetrics(1s).empty());  // no cycle yet

  (void)h.agent->collectorRegistry().CollectAll(base::Context::Background());
  struct Case {
    base::Duration took;
    double seconds;
  };
  for (const auto& c : {Case{1250ms, 1.3}, Case{40ms, 0}, Case{2s, 2}}) {
    auto m = h.agent->selfMetrics(c.took);
    ASSERT_EQ(m.size(), 5u);
    std::vector<std::string> names;
    for (const auto& x : m) names.push_back(x.Name);
    EXPECT_THAT(names,
                ElementsAre("agent_collector_up", "agent_collector_up", "agent_collectors_failing",
                            "agent_collection_seconds", "agent_backlog_metrics"));
    EXPECT_EQ(m[0].Labels.at("collector"), "fake");
    EXPECT_EQ(m[0].Value, 1);
    EXPECT_EQ(m[1].Labels.at("collector"), "broken");
    EXPECT_EQ(m[1].Value, 0);
    EXPECT_EQ(m[2].Value, 1);
    EXPECT_DOUBLE_EQ(m[3].Value, c.seconds);
    EXPECT_EQ(m[4].Value, 0);
    for (const auto& x : m) {
      EXPECT_EQ(x.Type, metrics::kGauge);
      EXPECT_EQ(x.Labels.at("host"), h.cfg.Hostname);
    }
  }

  // A failed post fills the backlog, and the count says how much it holds.
  h.tx->Script({testsupport::ServerError()});
  std::vector<metrics::Metric> readings;
  for (int i = 0; i < 7; ++i) {
    readings.push_back(metrics::QuickGaugeWithLabels("h", "kept" + std::to_string(i), i));
  }
  ASSERT_FALSE(h.agent->delivery().transmitMetrics(base::Context::Background(), readings, {}));
  auto m = h.agent->selfMetrics(1s);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[4].Name, "agent_backlog_metrics");
  EXPECT_EQ(m[4].Value, 7);
}

// The update-count task with the system collector switched off: every check logs the warning
// and stores nothing, and the first check comes after the first cycle.
TEST(Loop, UpdateChecksWithoutTheSystemCollector) {
  AgentHarness h;
  h.opts.timings.updateCheckDelay = 50ms;
  h.opts.timings.updateCheckPeriod = 50ms;
  h.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
  size_t warned_at_first_post = 99;
  h.tx->onSend = [&](int n) {
    if (n == 1)
      warned_at_first_post = h.LogCount("system collector not available for update checks");
  };
  h.Start();
  ASSERT_TRUE(h.WaitForLog("system collector not available for update checks", 3));
  EXPECT_EQ(warned_at_first_post, 0u);
  EXPECT_FALSE(cache::DefaultManager().Get(collectors::system::UpdatesCacheKey(h.cfg.Hostname)));
  EXPECT_EQ(h.LogCount("background update check completed"), 0u);
}

// The update-count task with the system collector and the fake package tool.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (stelvarin::testing::SourcePath("tests/fakebin") + ":" + old_path_).c_str(), 1);
    setenv("FAKE_PKG_DIR", pkg_.path().c_str(), 1);
    h_.cfg.Collectors.System = true;
    h_.Build();
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_PKG_DIR");
  }
  void answer(const std::string& key, const std::string& out, int rc = 0,
              const std::string& err = "") {
    pkg_.WriteFile(key + ".stdout", out);
    pkg_.WriteFile(key + ".rc", std::to_string(rc));
    pkg_.WriteFile(key + ".stderr", err);
  }
  static std::string fixture(const std::string& name) {
    return stelvarin::testing::ReadFileOrEmpty(
        stelvarin::testing::SourcePath("tests/fixtures/pkg/" + name));
  }
  std::optional<collectors::system::UpdateCounts> stored() {
    return cache::DefaultManager().GetAs<collectors::system::UpdateCounts>(
        collectors::system::UpdatesCacheKey(h_.cfg.Hostname));
  }

  stelvarin::testing::TempDir pkg_;
  std::string old_path_;
  AgentHarness h_;
};

// The update checks of the running agent with a slow package tool.
class SlowUpdateCheckTest : public UpdateCheckTest {
 protected:
  void SetUp() override {
    auto& t = h_.opts.timings;
    t.updateCheckDelay = 0ms;
    t.updateCheckPeriod = 300ms;
    t.updateCheckTimeout = 2s;
    h_.svc->SetReply(kConfigPath, FakeReply::Of(200, settingsReply(3600)));
    UpdateCheckTest::SetUp();
  }
  void TearDown() override {
    h_.Cancel();
    EXPECT_TRUE(h_.WaitForRun());
    UpdateCheckTest::TearDown();
  }
};

// The record outlives the wait for the next check and that check's own run: the system
// collector never finds it missing between two checks.
TEST_F(SlowUpdateCheckTest, RecordLastsUntilTheNextCheckStoresItsOwn) {
  answer("version", fixture("version.txt"));
  answer("audit-json", fixture("audit.json"), 1);
  pkg_.WriteFile("version.sleep", "0.2");
  h_.Start();
  auto until = base::SteadyClock::now() + 10s;
  while (!stored() && base::SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  auto first = stored();
  ASSERT_TRUE(first) << "no update check stored its record";
  // Two more checks, each started 300 ms after the previous one finished and taking 200 ms
  // or more, come within the next 1.5 s; the record is there throughout.
  auto watch_until = base::SteadyClock::now() + 1500ms;
  int missing = 0;
  std::optional<collectors::system::UpdateCounts> last = first;
  while (base::SteadyClock::now() < watch_until) {
    auto now = stored();
    if (!now) {
      ++missing;
    } else {
      last = now;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(missing, 0);
  ASSERT_TRUE(last);
  EXPECT_GT(last->CheckedAt, first->CheckedAt);
  EXPECT_GE(h_.LogCount("background update check completed"), 2u);
}

TEST_F(UpdateCheckTest, StoresTheCountsAndTheVulnerablePackages) {
  answer("version", fixture("version.txt"));
  answer("audit-json", fixture("audit.json"), 1);
  auto before = base::Now();
  h_.agent->performUpdateCheck(base::Context::Background());
  auto counts = stored();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Available, 3);
  EXPECT_EQ(counts->Security, 2);
  EXPECT_FALSE(counts->SecurityUnknown);
  ASSERT_EQ(counts->Vulnerable.size(), 2u);
  EXPECT_EQ(counts->Vulnerable[0].Name, "curl");
  EXPECT_EQ(counts->Vulnerable[1].Name, "sudo");
  EXPECT_GE(counts->CheckedAt, before - 1s);
  EXPECT_LE(counts->CheckedAt, base::Now() + 1s);
  auto done = h_.sink->WithMsg("background update check completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["updates_available"], 3);
  EXPECT_EQ(done[0]["security_updates"], 2);
}

TEST_F(UpdateCheckTest, FailedSecurityCountStoresUnknownFigures) {
  answer("version", fixture("version.txt"));
  answer("audit-json", fixture("audit.json"), 1);
  h_.agent->performUpdateCheck(base::Context::Background());  // findings recorded

  answer("audit-json", "", 1, "pkg: cannot open vuln.xml\n");
  answer("audit-quiet", "", 1, "pkg: cannot open vuln.xml\n");
  h_.agent->performUpdateCheck(base::Context::Background());
  auto counts = stored();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Available, 3);
  EXPECT_EQ(counts->Security, 0);
  EXPECT_TRUE(counts->SecurityUnknown);
  EXPECT_TRUE(counts->Vulnerable.empty());
  auto warned = h_.sink->WithMsg("background security update check failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "pkg audit: exit status 1: pkg: cannot open vuln.xml");
}

TEST_F(UpdateCheckTest, FailedUpdateCountStoresNothing) {
  answer("version", "", 70, "pkg: cannot open the database\n");
  h_.agent->performUpdateCheck(base::Context::Background());
  EXPECT_FALSE(stored());
  auto warned = h_.sink->WithMsg("background update check failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "pkg version: exit status 70: pkg: cannot open the database");
}

}  // namespace
}  // namespace stelvarin::agent
