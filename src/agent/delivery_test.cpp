// Delivery: report batches and the backlog, driven through the agent's cycle with a scripted
// transmitter and the real change filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "agent/agent_test_util.h"

namespace stelvarin::agent {
namespace {

using namespace std::chrono_literals;
using namespace agenttest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class BatchesTest : public AgentFixture {
 protected:
  // The change filter's debug line per reading would only slow these tests down.
  BatchesTest() { logger_ = log::Logger(sink_, log::Level::kInfo); }

  // Fills the backlog with count readings k0, k1, ... through one cycle whose post fails.
  void keep(Agent& a, size_t count, base::Time t = base::Now(), const std::string& prefix = "k") {
    if (count == 0) return;
    tx_->Script({ServerError()});
    ASSERT_FALSE(a.delivery().transmitMetrics(ctx_, Readings(prefix, 0, count, t), {}));
    tx_->ClearPosts();
  }

  std::vector<size_t> postSizes() const {
    std::vector<size_t> out;
    for (const auto& p : tx_->Posts()) out.push_back(p.readings.size());
    return out;
  }
  std::vector<std::string> allPosted() const {
    std::vector<std::string> out;
    for (const auto& p : tx_->Posts()) {
      auto n = Names(p.readings);
      out.insert(out.end(), n.begin(), n.end());
    }
    return out;
  }
};

TEST_F(BatchesTest, BatchArithmeticAfterAGoodCycle) {
  struct Case {
    size_t fresh;
    size_t kept;
    std::vector<size_t> posts;  // readings per post
    size_t still_kept;
  } cases[] = {
      {0, 0, {0}, 0},
      {0, 1, {1}, 0},
      {0, 10000, {500}, 9500},
      {1, 0, {1}, 0},
      {1, 1, {2}, 0},
      {1, 10000, {500}, 9501},
      {499, 0, {499}, 0},
      {499, 1, {500}, 0},
      {499, 10000, {500}, 9999},
      {500, 0, {500}, 0},
      {500, 1, {500, 1}, 0},
      {500, 10000, {500, 500}, 9500},
      {501, 0, {500, 1}, 0},
      {501, 1, {500, 2}, 0},
      {501, 10000, {500, 500}, 9501},
      {1000, 0, {500, 500}, 0},
      {1000, 1, {500, 500, 1}, 0},
      {1000, 10000, {500, 500, 500}, 9500},
      {1001, 0, {500, 500, 1}, 0},
      {1001, 1, {500, 500, 2}, 0},
      {1001, 10000, {500, 500, 500}, 9501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fresh " << c.fresh << ", kept " << c.kept);
    sink_->Clear();
    auto a = make();
    ASSERT_TRUE(a);
    keep(*a, c.kept);
    ASSERT_EQ(a->delivery().backlog().len(), c.kept);

    ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, c.fresh), {}));
    EXPECT_EQ(postSizes(), c.posts);
    size_t taken = c.kept - c.still_kept;
    // The fresh readings go first, then the oldest kept ones, in their order.
    EXPECT_EQ(allPosted(), Concat({Range("f", 0, c.fresh), Range("k", 0, taken)}));
    auto posts = tx_->Posts();
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(SnapNames(posts[0].snapshots), std::vector<std::string>{"device_identity"});
    for (size_t i = 1; i < posts.size(); ++i) EXPECT_TRUE(posts[i].snapshots.empty());
    EXPECT_EQ(a->delivery().backlog().len(), c.still_kept);

    auto delivered = sink_->WithMsg("delivered readings kept from failed posts");
    if (taken == 0) {
      EXPECT_TRUE(delivered.empty());
    } else {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0]["delivered"], taken);
      EXPECT_EQ(delivered[0]["still_kept"], c.still_kept);
    }
    tx_->ClearPosts();
  }
}

TEST_F(BatchesTest, AfterFailuresNoTopUpThenOnePostOfKeptReadings) {
  auto a = make();
  ASSERT_TRUE(a);
  keep(*a, 700);
  AgentTestPeer::SetConsecutiveFailures(*a, 2);

  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 800), {}));
  // Only the cycle's own readings, then one post of the 500 oldest kept readings without
  // snapshots.
  EXPECT_EQ(postSizes(), (std::vector<size_t>{500, 300, 500}));
  auto posts = tx_->Posts();
  EXPECT_EQ(Names(posts[2].readings), Range("k", 0, 500));
  EXPECT_TRUE(posts[2].snapshots.empty());
  EXPECT_EQ(BacklogNames(*a), Range("k", 500, 700));
  auto delivered = sink_->WithMsg("delivered readings kept from failed posts");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["delivered"], 500);
  EXPECT_EQ(delivered[0]["still_kept"], 200);

  // Good again: the next cycle tops its last batch up with what is left.
  tx_->ClearPosts();
  AgentTestPeer::SetConsecutiveFailures(*a, 0);
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("g", 0, 800), {}));
  EXPECT_EQ(postSizes(), (std::vector<size_t>{500, 500}));
  EXPECT_EQ(allPosted(), Concat({Range("g", 0, 800), Range("k", 500, 700)}));
  EXPECT_EQ(a->delivery().backlog().len(), 0u);
}

TEST_F(BatchesTest, FailedPostOfKeptReadingsReturnsThemAndIsNotRecorded) {
  auto a = make();
  ASSERT_TRUE(a);
  keep(*a, 700);
  AgentTestPeer::SetConsecutiveFailures(*a, 1);

  tx_->Script({Accepted(), ServerError("kept post refused")});
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 10), {}));
  EXPECT_EQ(postSizes(), (std::vector<size_t>{10, 500}));
  EXPECT_EQ(BacklogNames(*a), Range("k", 0, 700));
  auto warn =
      sink_->WithMsg("could not deliver readings kept from failed posts; the next cycle retries");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["readings"], 500);
  EXPECT_EQ(warn[0]["error"], "kept post refused");
  // The state file holds the cycle's own post, not the failed post of kept readings.
  auto doc = stateDoc();
  EXPECT_TRUE(doc["last_error"].is_null());
  EXPECT_EQ(doc["last_post_status"], 200);

  // A rejected post of kept readings drops them.
  tx_->ClearPosts();
  tx_->Script({Accepted(), Rejected()});
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("h", 0, 10), {}));
  EXPECT_EQ(postSizes(), (std::vector<size_t>{10, 500}));
  EXPECT_EQ(BacklogNames(*a), Range("k", 500, 700));

  // Nothing kept: no extra post.
  auto b = make();
  ASSERT_TRUE(b);
  AgentTestPeer::SetConsecutiveFailures(*b, 3);
  tx_->ClearPosts();
  ASSERT_TRUE(b->delivery().transmitMetrics(ctx_, Readings("f", 0, 10), {}));
  EXPECT_EQ(postSizes(), (std::vector<size_t>{10}));
}

// 1200 fresh readings f0.. and 1000 kept k0..: the top-up takes k0..k299, so the batches are
// f0..f499, f500..f999 and f1000..f1199 + k0..k299. A failed batch and the batches after it are
// kept; a rejected batch's readings, which the service saw and refused, are dropped, and only
// those.
TEST_F(BatchesTest, FailureAtBatchPutsTheRestBackInOrder) {
  const std::string rejected = "server returned HTTP 400: payload rejected";
  const std::string failed = "server returned HTTP 500";
  struct Case {
    size_t fresh;
    size_t kept;
    int fail_at;  // 1-based
    Outcome outcome;
    std::string error;
    std::vector<std::string> backlog;
    std::vector<std::string> forgotten;  // fresh readings the change filter lets through again
  } cases[] = {
      {1200, 1000, 1, ServerError(), "failed to send batch 1 of 3 (500 metrics): " + failed,
       Concat({Range("k", 0, 1000), Range("f", 0, 1200)}), Range("f", 0, 1200)},
      {1200, 1000, 2, ServerError(), "failed to send batch 2 of 3 (500 metrics): " + failed,
       Concat({Range("k", 0, 1000), Range("f", 500, 1200)}), Range("f", 500, 1200)},
      {1200, 1000, 3, ServerError(), "failed to send batch 3 of 3 (500 metrics): " + failed,
       Concat({Range("k", 0, 1000), Range("f", 1000, 1200)}), Range("f", 1000, 1200)},
      // The failed batch holds kept readings only: they return to the front, nothing is forgotten.
      {500,
       1000,
       2,
       ServerError(),
       "failed to send batch 2 of 2 (500 metrics): " + failed,
       Range("k", 0, 1000),
       {}},
      // A full backlog: kept readings go back to the front, then the fresh ones push the oldest
      // out.
      {1200, 10000, 3, ServerError(), "failed to send batch 3 of 3 (500 metrics): " + failed,
       Concat({Range("k", 200, 10000), Range("f", 1000, 1200)}), Range("f", 1000, 1200)},
      // Rejected: the later batches' fresh readings are appended and their kept ones return to
      // the front as for any failure; the change filter forgets the rejected batch's too.
      {1200, 1000, 1, Rejected(), "failed to send batch 1 of 3 (500 metrics): " + rejected,
       Concat({Range("k", 0, 1000), Range("f", 500, 1200)}), Range("f", 0, 1200)},
      {1200, 1000, 2, Rejected(), "failed to send batch 2 of 3 (500 metrics): " + rejected,
       Concat({Range("k", 0, 1000), Range("f", 1000, 1200)}), Range("f", 500, 1200)},
      // The rejected last batch held fresh and kept readings: both are dropped.
      {1200, 1000, 3, Rejected(), "failed to send batch 3 of 3 (500 metrics): " + rejected,
       Range("k", 300, 1000), Range("f", 1000, 1200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fresh " << c.fresh << ", kept " << c.kept
                                      << ", failing batch " << c.fail_at << ": " << c.error);
    auto a = make();
    ASSERT_TRUE(a);
    keep(*a, c.kept);
    std::vector<Outcome> script(static_cast<size_t>(c.fail_at - 1), Accepted());
    script.push_back(c.outcome);
    tx_->Script(script);

    auto st = a->delivery().transmitMetrics(ctx_, Readings("f", 0, c.fresh), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(tx_->Posts().size(), static_cast<size_t>(c.fail_at));  // later batches not sent
    EXPECT_EQ(BacklogNames(*a), c.backlog);

    // The same readings again after the failure: only the forgotten ones count as new. The
    // cycle's posts are followed by one post of kept readings (the backlog is never empty here).
    tx_->ClearPosts();
    AgentTestPeer::SetConsecutiveFailures(*a, 1);
    ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, c.fresh), {}));
    auto posts = tx_->Posts();
    ASSERT_GE(posts.size(), 2u);
    EXPECT_EQ(Names(posts.back().readings),
              std::vector<std::string>(c.backlog.begin(), c.backlog.begin() + 500));
    std::vector<std::string> resent;
    for (size_t i = 0; i + 1 < posts.size(); ++i) {
      auto n = Names(posts[i].readings);
      resent.insert(resent.end(), n.begin(), n.end());
    }
    EXPECT_EQ(resent, c.forgotten);
    tx_->ClearPosts();
  }
}

// A value that is not a finite number never reaches the change filter, so it cannot make the
// filter skip the values after it.
TEST_F(BatchesTest, NonFiniteReadingsAreLeftOutBeforeTheChangeFilter) {
  auto a = make();
  ASSERT_TRUE(a);
  auto reading = [](const std::string& name, double v) {
    return metrics::Metric{base::Now(), metrics::kGauge, name, v, {{"host", "test-host"}}};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // first: NaN before any finite value; second: a finite value sent, then NaN, then a change.
  ASSERT_TRUE(
      a->delivery().transmitMetrics(ctx_, {reading("first", nan), reading("second", 50)}, {}));
  ASSERT_TRUE(
      a->delivery().transmitMetrics(ctx_, {reading("first", inf), reading("second", nan)}, {}));
  ASSERT_TRUE(
      a->delivery().transmitMetrics(ctx_, {reading("first", 10), reading("second", 90)}, {}));
  // An unchanged value is still judged against the last value sent.
  ASSERT_TRUE(
      a->delivery().transmitMetrics(ctx_, {reading("first", 10), reading("second", nan)}, {}));
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, {reading("second", 90.1)}, {}));
  auto posts = tx_->Posts();
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(Names(posts[0].readings), std::vector<std::string>{"second"});
  EXPECT_TRUE(posts[1].readings.empty());
  EXPECT_EQ(Names(posts[2].readings), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(posts[3].readings.empty());
  EXPECT_TRUE(posts[4].readings.empty());
  auto warned = sink_->WithMsg("left out a reading whose value is not a finite number");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["metric"], "first");
  EXPECT_EQ(warned[1]["metric"], "second");
}

TEST_F(BatchesTest, BacklogLimitDropsTheOldest) {
  auto a = make();
  ASSERT_TRUE(a);
  keep(*a, 10000);
  AgentTestPeer::SetConsecutiveFailures(*a, 1);
  tx_->Script({ServerError()});
  ASSERT_FALSE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 800), {}));
  EXPECT_EQ(BacklogNames(*a), Concat({Range("k", 800, 10000), Range("f", 0, 800)}));
}

TEST_F(BatchesTest, TopUpDropsOnlyLeadingExpiredReadings) {
  auto a = make();
  ASSERT_TRUE(a);
  auto now = clock_.Now();
  // Failing cycles after failures take nothing from the backlog, so it keeps what they add.
  AgentTestPeer::SetConsecutiveFailures(*a, 1);
  keep(*a, 10, now - 3h, "old");
  keep(*a, 10, now - 1h, "young");
  keep(*a, 5, now - 3h, "late");
  ASSERT_EQ(a->delivery().backlog().len(), 25u);

  AgentTestPeer::SetConsecutiveFailures(*a, 0);
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, {}, {}));
  // One post with the identity and the kept readings behind the expired front; the expired ones
  // behind a younger reading are not examined.
  auto posts = tx_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Names(posts[0].readings), Concat({Range("young", 0, 10), Range("late", 0, 5)}));
  EXPECT_EQ(SnapNames(posts[0].snapshots), std::vector<std::string>{"device_identity"});
  EXPECT_EQ(a->delivery().backlog().len(), 0u);
}

}  // namespace
}  // namespace stelvarin::agent
