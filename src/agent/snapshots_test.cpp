// The snapshots of a cycle's first post: merging undelivered ones, the cut to what one post
// carries, the collectors' acknowledgement, and the identity and spool extras.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/agent_test_util.h"
#include "spool/event.h"
#include "spool/test_helpers.h"

namespace stelvarin::agent {
namespace {

using namespace agenttest;
using ::testing::ElementsAre;
using ::testing::Gt;
using ::testing::Lt;
using ::testing::StartsWith;

class SnapshotsTest : public AgentFixture {
 protected:
  SnapshotsTest() { extra_.push_back(collector_); }

  std::vector<std::string> firstPostSnapshots() const {
    auto posts = tx_->Posts();
    if (posts.empty()) return {"<no post>"};
    return SnapNames(posts[0].snapshots);
  }

  // Leaves n events in the spool's events directory as one file.
  std::string spoolEvents(int n) {
    std::vector<spool::Event> events;
    for (int i = 0; i < n; ++i) events.push_back(spool::testing::MakeEvent(i));
    EXPECT_TRUE(spool::WriteEvents(cfg_.SpoolDir, "auth-1", events));
    return cfg_.SpoolDir + "/events/auth-1.jsonl";
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::shared_ptr<SnapshotCollector> collector_ = std::make_shared<SnapshotCollector>();
};

TEST_F(SnapshotsTest, UndeliveredSupersededByFreshOfTheSameType) {
  auto a = make();
  ASSERT_TRUE(a);
  collector_->Queue({Snap("listening_ports", 1), Snap("ssh_config", 1)});
  tx_->Script({ServerError()});
  ASSERT_FALSE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(SnapNames(a->undelivered()),
            (std::vector<std::string>{"listening_ports:1", "ssh_config:1"}));
  EXPECT_EQ(collector_->Acks(), 0);

  tx_->ClearPosts();
  collector_->Queue({Snap("listening_ports", 2)});
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(firstPostSnapshots(),
            (std::vector<std::string>{"device_identity", "ssh_config:1", "listening_ports:2"}));
  EXPECT_TRUE(a->undelivered().empty());
  EXPECT_EQ(collector_->Acks(), 1);
}

TEST_F(SnapshotsTest, RejectedFirstPostDropsItsSnapshots) {
  auto a = make();
  ASSERT_TRUE(a);
  collector_->Queue({Snap("listening_ports", 1)});
  tx_->Script({ServerError()});
  ASSERT_FALSE(a->collectAndTransmit(ctx_));
  ASSERT_EQ(a->undelivered().size(), 1u);
  // A refused payload is not sent again, snapshots included, so it cannot block later posts.
  collector_->Queue({Snap("ssh_config", 1)});
  tx_->Script({Rejected()});
  ASSERT_FALSE(a->collectAndTransmit(ctx_));
  EXPECT_TRUE(a->undelivered().empty());
  EXPECT_EQ(collector_->Acks(), 0);
  tx_->ClearPosts();
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(firstPostSnapshots(), std::vector<std::string>{"device_identity"});
}

TEST_F(SnapshotsTest, NewestEightHealthDeltasKept) {
  auto a = make();
  ASSERT_TRUE(a);
  std::vector<metrics::Snapshot> deltas;
  for (int i = 0; i < 12; ++i) deltas.push_back(Snap("k8s_health_delta", i));
  collector_->Queue(deltas);
  tx_->Script({ServerError()});
  ASSERT_FALSE(a->collectAndTransmit(ctx_));

  tx_->ClearPosts();
  collector_->Queue({Snap("listening_ports", 1), Snap("k8s_health_delta", 99), Snap("fim", 1)});
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  std::vector<std::string> want = {"device_identity"};
  for (int i = 4; i < 12; ++i) want.push_back("k8s_health_delta:" + std::to_string(i));
  for (auto s : {"listening_ports:1", "k8s_health_delta:99", "fim:1"}) want.push_back(s);
  EXPECT_EQ(firstPostSnapshots(), want);
}

TEST_F(SnapshotsTest, PostCutToSixteenKeepsTheRestUndeliveredWithoutAck) {
  auto a = make();
  ASSERT_TRUE(a);
  std::vector<metrics::Snapshot> many;
  for (int i = 0; i < 20; ++i) many.push_back(Snap("s" + std::to_string(i), i));
  collector_->Queue(many);
  ASSERT_TRUE(a->collectAndTransmit(ctx_));

  // The agent sends the identity and the first 15 itself; the 5 cut stay undelivered and no
  // collector is told its snapshots arrived.
  auto sent = firstPostSnapshots();
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[0], "device_identity");
  EXPECT_EQ(sent[15], "s14:14");
  EXPECT_EQ(SnapNames(a->undelivered()),
            (std::vector<std::string>{"s15:15", "s16:16", "s17:17", "s18:18", "s19:19"}));
  EXPECT_EQ(collector_->Acks(), 0);

  // The next cycle carries the cut ones; nothing was cut then, so the collectors are told.
  tx_->ClearPosts();
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(firstPostSnapshots(), (std::vector<std::string>{"device_identity", "s15:15", "s16:16",
                                                            "s17:17", "s18:18", "s19:19"}));
  EXPECT_TRUE(a->undelivered().empty());
  EXPECT_EQ(collector_->Acks(), 1);
}

TEST_F(SnapshotsTest, OnlyIdentityAndSpoolSnapshotsAcknowledgeNoCollector) {
  auto a = make();
  ASSERT_TRUE(a);
  std::string file = spoolEvents(3);
  ASSERT_TRUE(a->transmitMetrics(ctx_, Readings("f", 0, 5), {}));
  EXPECT_EQ(firstPostSnapshots(), (std::vector<std::string>{"device_identity", "events"}));
  EXPECT_EQ(collector_->Acks(), 0);
  EXPECT_FALSE(exists(file));  // the spool committed: the file read to its end is gone
}

TEST_F(SnapshotsTest, LaterBatchRefusedAfterFirstAccepted) {
  auto a = make();
  ASSERT_TRUE(a);
  // An earlier failed cycle left snapshots undelivered.
  tx_->Script({ServerError()});
  ASSERT_FALSE(a->transmitMetrics(ctx_, {}, {Snap("ssh_config", 1)}));
  ASSERT_EQ(a->undelivered().size(), 1u);
  std::string file = spoolEvents(2);

  tx_->ClearPosts();
  tx_->Script({Accepted(), ServerError()});
  auto st = a->transmitMetrics(ctx_, Readings("f", 0, 600), {Snap("ssh_config", 2)});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("failed to send batch 2 of 2 (100 metrics): "));
  EXPECT_EQ(firstPostSnapshots(),
            (std::vector<std::string>{"device_identity", "ssh_config:2", "events"}));
  // Batch 1 settled its snapshots: acknowledged, nothing undelivered, the spool committed.
  EXPECT_EQ(collector_->Acks(), 1);
  EXPECT_TRUE(a->undelivered().empty());
  EXPECT_FALSE(exists(file));
}

TEST_F(SnapshotsTest, SpoolCommittedOnlyAfterTheFirstBatchIsAccepted) {
  auto a = make();
  ASSERT_TRUE(a);
  std::string file = spoolEvents(3);

  tx_->Script({ServerError()});
  ASSERT_FALSE(a->transmitMetrics(ctx_, Readings("f", 0, 5), {Snap("fim", 1)}));
  auto posts = tx_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(SnapNames(posts[0].snapshots),
            (std::vector<std::string>{"device_identity", "fim:1", "events"}));
  EXPECT_EQ(posts[0].snapshots[2].Payload["events"].size(), 3u);
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(stateDoc()["events_pending"], 3);
  EXPECT_EQ(stateDoc()["events_sent_total"], 0);
  // Only the collectors' snapshots are kept; the spool hands its events out again.
  EXPECT_EQ(SnapNames(a->undelivered()), std::vector<std::string>{"fim:1"});

  tx_->ClearPosts();
  ASSERT_TRUE(a->transmitMetrics(ctx_, Readings("f", 0, 5), a->undelivered()));
  posts = tx_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(SnapNames(posts[0].snapshots),
            (std::vector<std::string>{"device_identity", "fim:1", "events"}));
  EXPECT_EQ(posts[0].snapshots[2].Payload["events"].size(), 3u);
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(stateDoc()["events_pending"], 0);
  EXPECT_EQ(stateDoc()["events_sent_total"], 3);
}

TEST_F(SnapshotsTest, FifteenCollectorSnapshotsFillThePost) {
  auto a = make();
  ASSERT_TRUE(a);
  std::string file = spoolEvents(2);
  std::vector<metrics::Snapshot> given;
  for (int i = 0; i < 15; ++i) given.push_back(Snap("s" + std::to_string(i), i));

  ASSERT_TRUE(a->transmitMetrics(ctx_, Readings("f", 0, 3), given));
  auto sent = firstPostSnapshots();
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[0], "device_identity");
  EXPECT_EQ(sent[15], "s14:14");
  auto warn = sink_->WithMsg("post is full; spool data deferred to a later cycle");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["snapshots"], 16);
  EXPECT_THAT(warn[0]["budget_bytes"].get<int64_t>(), Gt(0));
  // Nothing was cut, so the collectors are told; the spool was not asked and keeps its events.
  EXPECT_EQ(collector_->Acks(), 1);
  EXPECT_TRUE(a->undelivered().empty());
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(stateDoc()["events_pending"], 2);
}

TEST_F(SnapshotsTest, ReadingsOverTheBudgetDeferTheSpool) {
  auto a = make();
  ASSERT_TRUE(a);
  spoolEvents(2);
  // 400 readings of about 3 KB each: more than one post's budget.
  auto readings = Readings("f", 0, 400);
  for (auto& m : readings) m.Labels["blob"] = std::string(3000, 'x');

  auto extras = a->withExtras({Snap("fim", 1)}, readings);
  EXPECT_EQ(SnapNames(extras.snapshots), (std::vector<std::string>{"device_identity", "fim:1"}));
  EXPECT_FALSE(extras.commit);
  auto warn = sink_->WithMsg("post is full; spool data deferred to a later cycle");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["snapshots"], 2);
  EXPECT_THAT(warn[0]["budget_bytes"].get<int64_t>(), Lt(0));
}

TEST_F(SnapshotsTest, IdentityComesFirstWithTheHostsFacts) {
  auto a = make();
  ASSERT_TRUE(a);
  auto extras = a->withExtras({Snap("fim", 1)}, {});
  ASSERT_EQ(extras.snapshots.size(), 2u);
  EXPECT_EQ(base::Dump(extras.snapshots[0].Payload),
            R"({"role":"server","platform":"debian","platform_version":"12.5",)"
            R"("interfaces":[{"name":"em0","addresses":["192.0.2.10/24"],)"
            R"("mac":"00:11:22:33:44:55"}]})");
  // An empty spool hands out nothing but still gives its commit.
  EXPECT_TRUE(extras.commit);
}

}  // namespace
}  // namespace stelvarin::agent
