/*
 * Checks how the collector reacts to profiles, a pending snapshot and repeated collection, reading
 * its log lines from a memory sink. Since the collector's own methods never store results,
 * CollectorTestPeer writes them directly and reads the fields back under the collector's mutex.
 * The profile tests typically seed a state, clear the sink so that only later lines count, call
 * SetProfile and compare log and fields. Each fixture test gets a new collector, because a stored
 * profile or an already logged platform message would change the outcome of the next.
 */
#include "collectors/cis/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/json_keys.h"

namespace stelvarin::collectors::cis {

// Reaches the state that only evaluation would change, which this platform never does.
struct CollectorTestPeer {
  explicit CollectorTestPeer(Collector& c) : c(c) {}
  Collector& c;
  std::shared_ptr<const Profile> profile() {
    std::lock_guard lock(c.mu_);
    return c.profile_;
  }
  base::Time lastCollected() {
    std::lock_guard lock(c.mu_);
    return c.lastCollected_;
  }
  int64_t lastRevision() {
    std::lock_guard lock(c.mu_);
    return c.lastRevision_;
  }
  size_t lastMetrics() {
    std::lock_guard lock(c.mu_);
    return c.lastMetrics_.size();
  }
  bool pending() {
    std::lock_guard lock(c.mu_);
    return c.pending_.has_value();
  }
  // Fakes the outcome of an evaluation: two default metrics and a pending snapshot, so that a
  // later clearing shows as a change. The revision is stored apart from the one in the profile,
  // and SetProfile does not touch it.
  void setEvaluated(base::Time at, int64_t revision) {
    std::lock_guard lock(c.mu_);
    c.lastCollected_ = at;
    c.lastRevision_ = revision;
    c.lastMetrics_.assign(2, metrics::Metric{});
    c.pending_ = metrics::Snapshot{"cis_results", base::Json{{"checks", 228}}};
  }
  // logger_ and interval_ are not among the fields mu_ guards, so no lock is taken.
  const log::Logger& logger() { return c.logger_; }
  base::Duration interval() { return c.interval_; }
};

namespace {

using ::testing::ElementsAre;

class CISCollector : public ::testing::Test {
 protected:
  // Members are initialised in this order: the sink must exist before the collector is given it,
  // and the peer keeps a reference to the collector.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<Collector> c_ = NewCollector(
      "web-1", {WithLogger(log::Logger(sink_, log::Level::kDebug).With("type", "cis"))});
  CollectorTestPeer peer_{*c_};
};

std::shared_ptr<const Profile> profile(int64_t revision, std::vector<int64_t> levels = {1},
                                       size_t checks = 0, size_t waivers = 0) {
  auto p = std::make_shared<Profile>();
  p->Revision = revision;
  p->Benchmark = "rhel9";
  p->Levels = std::move(levels);
  for (size_t i = 0; i < checks; ++i)
    p->EnabledChecks.push_back("cis_rhel9_1_1_1_" + std::to_string(i));
  for (size_t i = 0; i < waivers; ++i) p->Waivers.push_back("cis_rhel9_7_2_" + std::to_string(i));
  p->Overrides["cis_rhel9_5_1_4"] = Override{"alice bob"};
  return p;
}

using stelvarin::testing::JsonKeys;

TEST_F(CISCollector, IsInactiveAndProducesNothing) {
  EXPECT_EQ(c_->Name(), "cis");
  EXPECT_FALSE(c_->Enabled());
  EXPECT_TRUE(c_->Close());
  EXPECT_TRUE(c_->Snapshots().empty());
  EXPECT_EQ(peer_.profile(), nullptr);
  EXPECT_EQ(peer_.lastCollected(), base::Time{});
  EXPECT_EQ(peer_.lastRevision(), 0);
  EXPECT_EQ(peer_.interval(), std::chrono::hours(1));
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(CISCollector, LogsAFirstProfileWithItsSummary) {
  // Revision 0 equals the initial lastRevision_, yet it is logged, because what decides is that
  // there was no earlier profile.
  c_->SetProfile(profile(0, {1, 2}, 3, 2));
  auto lines = sink_->WithMsg("CIS profile updated");
  ASSERT_EQ(lines.size(), 1u);
  const auto& r = lines[0];
  EXPECT_EQ(r["level"], "INFO");
  EXPECT_THAT(JsonKeys(r), ElementsAre("time", "level", "msg", "type", "revision", "benchmark",
                                       "levels", "enabled_checks", "waivers"));
  EXPECT_EQ(r["type"], "cis");
  EXPECT_EQ(r["revision"], 0);
  EXPECT_EQ(r["benchmark"], "rhel9");
  EXPECT_EQ(r["levels"], base::Json::parse("[1,2]"));
  EXPECT_EQ(r["enabled_checks"], 3);
  EXPECT_EQ(r["waivers"], 2);
  EXPECT_EQ(sink_->Lines().size(), 1u) << "the overrides are not logged";
  EXPECT_EQ(*peer_.profile(), *profile(0, {1, 2}, 3, 2));
}

TEST_F(CISCollector, SameRevisionReplacesSilently) {
  c_->SetProfile(profile(7));
  const base::Time evaluated = base::Now();
  // A non-zero time makes an unwanted reset visible, as a reset would store base::Time{}.
  peer_.setEvaluated(evaluated, 7);
  sink_->Clear();

  auto same = profile(7, {2}, 5, 1);
  c_->SetProfile(same);
  EXPECT_TRUE(sink_->Lines().empty());
  // Pointers are compared: the new object itself must be held, though its revision 7 matches the
  // old one.
  EXPECT_EQ(peer_.profile(), same) << "the new profile is in force";
  EXPECT_EQ(peer_.lastCollected(), evaluated);
}

TEST_F(CISCollector, AnotherRevisionIsLoggedAndResetsTheEvaluationTime) {
  // 7 arrives with no profile before it, 9 is a rise and 3 a fall; all three must log. The time is
  // seeded anew in each round so that the reset has something to undo.
  for (int64_t rev : {7, 9, 3}) {
    peer_.setEvaluated(base::Now(), 1);
    sink_->Clear();
    c_->SetProfile(profile(rev));
    auto lines = sink_->WithMsg("CIS profile updated");
    ASSERT_EQ(lines.size(), 1u) << rev;
    EXPECT_EQ(lines[0]["revision"], rev);
    EXPECT_EQ(peer_.lastCollected(), base::Time{}) << rev;
  }
}

TEST_F(CISCollector, RemovalDropsResultsAndKeepsTheirTime) {
  c_->SetProfile(nullptr);
  EXPECT_TRUE(sink_->Lines().empty()) << "none after none is silent";

  c_->SetProfile(profile(4));
  const base::Time evaluated = base::Now();
  peer_.setEvaluated(evaluated, 4);
  sink_->Clear();

  c_->SetProfile(nullptr);
  auto records = sink_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "CIS profile removed; evaluation disabled");
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_THAT(JsonKeys(records[0]), ElementsAre("time", "level", "msg", "type"));
  EXPECT_EQ(peer_.profile(), nullptr);
  EXPECT_EQ(peer_.lastMetrics(), 0u);
  EXPECT_FALSE(peer_.pending());
  EXPECT_TRUE(c_->Snapshots().empty());
  // SetProfile returns from its removal branch before the time reset, so the evaluation time
  // survives while metrics and snapshot go.
  EXPECT_EQ(peer_.lastCollected(), evaluated);
  EXPECT_EQ(peer_.lastRevision(), 4);

  sink_->Clear();
  c_->SetProfile(nullptr);
  EXPECT_TRUE(sink_->Lines().empty());
  // The same revision 4 as before the removal: with no old profile to compare against, it is
  // logged again.
  c_->SetProfile(profile(4));
  EXPECT_EQ(sink_->WithMsg("CIS profile updated").size(), 1u)
      << "a profile after a removal is a first profile";
}

TEST_F(CISCollector, HandsOutAPendingSnapshotOnce) {
  peer_.setEvaluated(base::Now(), 1);
  auto first = c_->Snapshots();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Type, "cis_results");
  EXPECT_EQ(first[0].Payload, base::Json({{"checks", 228}}));
  EXPECT_TRUE(c_->Snapshots().empty());
}

TEST_F(CISCollector, CollectLogsThePlatformMessageOnceAcrossThreads) {
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto r = c_->Collect(base::Context::Background());
        if (!r || !r->empty()) ++failures;
      }
    });
  }
  // Destroying a std::jthread joins it, so clearing the vector waits for all 8 threads, 160 calls
  // in total, before the count is read.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  auto lines = sink_->WithMsg("CIS evaluation is only supported on Linux hosts");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(sink_->Lines().size(), 1u);

  // The message is per collector.
  auto other = NewCollector("web-1", {WithLogger(log::Logger(sink_, log::Level::kInfo))});
  ASSERT_TRUE(other->Collect(base::Context::Background()));
  EXPECT_EQ(sink_->WithMsg("CIS evaluation is only supported on Linux hosts").size(), 2u);
}

TEST(CISCollectorLogger, AbsentLoggerKeepsTheDefault) {
  auto plain = NewCollector("h", {WithLogger(std::nullopt)});
  CollectorTestPeer p(*plain);
  EXPECT_NE(dynamic_cast<log::FdSink*>(p.logger().sink().get()), nullptr);
  EXPECT_EQ(p.logger().level(), log::Level::kInfo);

  auto sink = std::make_shared<log::MemorySink>();
  // Options apply in order; the nullopt one comes last and must leave the logger set before it in
  // place.
  auto kept = NewCollector(
      "h", {WithLogger(log::Logger(sink, log::Level::kInfo)), WithLogger(std::nullopt)});
  kept->SetProfile(profile(1));
  EXPECT_EQ(sink->WithMsg("CIS profile updated").size(), 1u);
}

}  // namespace
}  // namespace stelvarin::collectors::cis
