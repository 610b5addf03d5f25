// The snapshots of a cycle's first post: merging undelivered ones, the cut to what one post
// carries, the collectors' acknowledgement, and the identity and spool extras.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(SnapNames(a->delivery().undelivered()),
            (std::vector<std::string>{"listening_ports:1", "ssh_config:1"}));
  EXPECT_EQ(collector_->Acks(), 0);

  tx_->ClearPosts();
  collector_->Queue({Snap("listening_ports", 2)});
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(firstPostSnapshots(),
            (std::vector<std::string>{"device_identity", "ssh_config:1", "listening_ports:2"}));
  EXPECT_TRUE(a->delivery().undelivered().empty());
  EXPECT_EQ(collector_->Acks(), 1);
}

TEST_F(SnapshotsTest, OneRejectedFirstPostLosesNoSnapshot) {
  auto a = make();
  ASSERT_TRUE(a);
  collector_->Queue({Snap("listening_ports", 1)});
  std::string file = spoolEvents(2);
  tx_->Script({Rejected()});
  ASSERT_FALSE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(SnapNames(a->delivery().undelivered()), std::vector<std::string>{"listening_ports:1"});
  EXPECT_EQ(collector_->Acks(), 0);
  EXPECT_TRUE(exists(file));

  // The next first post carries them again and is accepted.
  tx_->ClearPosts();
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(firstPostSnapshots(),
            (std::vector<std::string>{"device_identity", "listening_ports:1", "events"}));
  EXPECT_TRUE(a->delivery().undelivered().empty());
  EXPECT_EQ(collector_->Acks(), 1);
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(stateDoc()["events_sent_total"], 2);
  EXPECT_EQ(count("snapshots refused by the service again; dropped"), 0u);
  EXPECT_EQ(count("spool data refused by the service again; given up"), 0u);
}

// The service refuses every post that carries a certain spool event. The first post carrying it
// is retried once with its snapshots; refused again, the event is given up (its file deleted
// as delivered) and so are the collector snapshots refused twice, and the next cycle's post,
// readings and all, is accepted.
TEST_F(SnapshotsTest, DataRefusedTwiceIsGivenUpSoLaterPostsGoThrough) {
  auto a = make();
  ASSERT_TRUE(a);
  std::string file = spoolEvents(3);
  tx_->decide = [](const ScriptedTransmitter::Post& p) -> std::optional<Outcome> {
    for (const auto& s : p.snapshots) {
      if (s.Type == "events") return Rejected();
    }
    return std::nullopt;
  };
  collector_->Queue({Snap("ssh_config", 1), Snap("fim", 1)});
  ASSERT_FALSE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(SnapNames(a->delivery().undelivered()),
            (std::vector<std::string>{"ssh_config:1", "fim:1"}));
  EXPECT_TRUE(exists(file));

  // The collector hands a newer "fim" out: it takes the place of the refused one, whose type
  // the service has refused once already.
  collector_->Queue({Snap("fim", 2)});
  ASSERT_FALSE(a->collectAndTransmit(ctx_));
  auto posts = tx_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(SnapNames(posts[1].snapshots),
            (std::vector<std::string>{"device_identity", "ssh_config:1", "fim:2", "events"}));
  EXPECT_TRUE(a->delivery().undelivered().empty());
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(stateDoc()["events_pending"], 0);
  EXPECT_EQ(stateDoc()["events_sent_total"], 0);
  auto dropped = sink_->WithMsg("snapshots refused by the service again; dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "ERROR");
  EXPECT_EQ(dropped[0]["types"], "ssh_config,fim");
  EXPECT_EQ(dropped[0]["count"], 2);
  auto given_up = sink_->WithMsg("spool data refused by the service again; given up");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(base::Dump(given_up[0]["files"]), R"({"events/auth-1.jsonl":3})");
  EXPECT_EQ(given_up[0]["events"], 3);

  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  posts = tx_->Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(SnapNames(posts[2].snapshots), std::vector<std::string>{"device_identity"});
  EXPECT_FALSE(posts[2].readings.empty());
  // What was given up is never acknowledged.
  EXPECT_EQ(collector_->Acks(), 0);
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
  for (auto s : {"listening_ports:1", "k8s_health_delta:99", "fim:1"}) want.emplace_back(s);
  EXPECT_EQ(firstPostSnapshots(), want);
}

// Of two collectors, the one whose snapshots all went out is told so; the one with snapshots
// cut from the post is not, and its cut ones stay undelivered.
TEST_F(SnapshotsTest, PostCutToSixteenAcknowledgesOnlyCollectorsWithNothingCut) {
  auto big = std::make_shared<SnapshotCollector>("big");
  extra_.push_back(big);
  auto a = make();
  ASSERT_TRUE(a);
  collector_->Queue({Snap("ssh_config", 1)});
  std::vector<metrics::Snapshot> many;
  for (int i = 0; i < 20; ++i) many.push_back(Snap("s" + std::to_string(i), i));
  big->Queue(many);
  ASSERT_TRUE(a->collectAndTransmit(ctx_));

  // The agent sends the identity and the first 15 itself; the 6 cut stay undelivered.
  auto sent = firstPostSnapshots();
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent[0], "device_identity");
  EXPECT_EQ(sent[1], "ssh_config:1");
  EXPECT_EQ(sent[15], "s13:13");
  EXPECT_EQ(SnapNames(a->delivery().undelivered()),
            (std::vector<std::string>{"s14:14", "s15:15", "s16:16", "s17:17", "s18:18", "s19:19"}));
  EXPECT_EQ(collector_->Acks(), 1);
  EXPECT_EQ(big->Acks(), 0);

  // The next cycle carries the cut ones; nothing was cut then, so both are told.
  tx_->ClearPosts();
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(firstPostSnapshots(),
            (std::vector<std::string>{"device_identity", "s14:14", "s15:15", "s16:16", "s17:17",
                                      "s18:18", "s19:19"}));
  EXPECT_TRUE(a->delivery().undelivered().empty());
  EXPECT_EQ(collector_->Acks(), 2);
  EXPECT_EQ(big->Acks(), 1);

  // Snapshots whose collector is not known withhold every acknowledgement when cut.
  std::vector<metrics::Snapshot> unknown;
  for (int i = 0; i < 20; ++i) unknown.push_back(Snap("u" + std::to_string(i), i));
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, {}, unknown));
  EXPECT_EQ(collector_->Acks(), 2);
  EXPECT_EQ(big->Acks(), 1);
}

TEST_F(SnapshotsTest, OnlyIdentityAndSpoolSnapshotsAcknowledgeNoCollector) {
  auto a = make();
  ASSERT_TRUE(a);
  std::string file = spoolEvents(3);
  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 5), {}));
  EXPECT_EQ(firstPostSnapshots(), (std::vector<std::string>{"device_identity", "events"}));
  EXPECT_EQ(collector_->Acks(), 0);
  EXPECT_FALSE(exists(file));  // the spool committed: the file read to its end is gone
}

TEST_F(SnapshotsTest, LaterBatchRefusedAfterFirstAccepted) {
  auto a = make();
  ASSERT_TRUE(a);
  // An earlier failed cycle left snapshots undelivered.
  tx_->Script({ServerError()});
  ASSERT_FALSE(a->delivery().transmitMetrics(ctx_, {}, {Snap("ssh_config", 1)}));
  ASSERT_EQ(a->delivery().undelivered().size(), 1u);
  std::string file = spoolEvents(2);

  tx_->ClearPosts();
  tx_->Script({Accepted(), ServerError()});
  auto st = a->delivery().transmitMetrics(ctx_, Readings("f", 0, 600), {Snap("ssh_config", 2)});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("failed to send batch 2 of 2 (100 metrics): "));
  EXPECT_EQ(firstPostSnapshots(),
            (std::vector<std::string>{"device_identity", "ssh_config:2", "events"}));
  // Batch 1 settled its snapshots: acknowledged, nothing undelivered, the spool committed.
  EXPECT_EQ(collector_->Acks(), 1);
  EXPECT_TRUE(a->delivery().undelivered().empty());
  EXPECT_FALSE(exists(file));
}

TEST_F(SnapshotsTest, SpoolCommittedOnlyAfterTheFirstBatchIsAccepted) {
  auto a = make();
  ASSERT_TRUE(a);
  std::string file = spoolEvents(3);

  tx_->Script({ServerError()});
  ASSERT_FALSE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 5), {Snap("fim", 1)}));
  auto posts = tx_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(SnapNames(posts[0].snapshots),
            (std::vector<std::string>{"device_identity", "fim:1", "events"}));
  EXPECT_EQ(posts[0].snapshots[2].Payload["events"].size(), 3u);
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(stateDoc()["events_pending"], 3);
  EXPECT_EQ(stateDoc()["events_sent_total"], 0);
  // Only the collectors' snapshots are kept; the spool hands its events out again.
  EXPECT_EQ(SnapNames(a->delivery().undelivered()), std::vector<std::string>{"fim:1"});

  tx_->ClearPosts();
  ASSERT_TRUE(
      a->delivery().transmitMetrics(ctx_, Readings("f", 0, 5), a->delivery().undelivered()));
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

  ASSERT_TRUE(a->delivery().transmitMetrics(ctx_, Readings("f", 0, 3), given));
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
  EXPECT_TRUE(a->delivery().undelivered().empty());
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

  auto extras = a->delivery().withExtras({Snap("fim", 1)}, readings);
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
  auto extras = a->delivery().withExtras({Snap("fim", 1)}, {});
  ASSERT_EQ(extras.snapshots.size(), 2u);
  EXPECT_EQ(base::Dump(extras.snapshots[0].Payload),
            R"({"role":"server","platform":"debian","platform_version":"12.5",)"
            R"("interfaces":[{"name":"em0","addresses":["192.0.2.10/24"],)"
            R"("mac":"00:11:22:33:44:55"}]})");
  // An empty spool hands out nothing but still gives its commit.
  EXPECT_TRUE(extras.commit);
}

// One cycle checks the spool once: a spool directory made writable by others while the cycle's
// post is out does not stop that cycle's commit (the delivered file is deleted through the
// handle checked before the post) nor its pending count, and the next cycle refuses it.
TEST_F(SnapshotsTest, TheSpoolIsCheckedOncePerCycle) {
  if (::geteuid() != 0) GTEST_SKIP() << "the spool must be root's; run as root";
  auto a = make();
  ASSERT_TRUE(a);
  std::string file = spoolEvents(2);
  tx_->onSend = [&](int post) {
    if (post == 1) {
      ASSERT_EQ(::chmod(cfg_.SpoolDir.c_str(), 0777), 0);
    }
  };
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(firstPostSnapshots(), (std::vector<std::string>{"device_identity", "events"}));
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(stateDoc()["events_sent_total"], 2);
  EXPECT_EQ(count("spool directory is not trusted; spool ignored"), 0u);

  collector_->Queue({Snap("ssh_config", 1)});
  ASSERT_TRUE(a->collectAndTransmit(ctx_));
  EXPECT_EQ(count("spool directory is not trusted; spool ignored"), 1u);
  ASSERT_EQ(::chmod(cfg_.SpoolDir.c_str(), 0700), 0);
}

}  // namespace
}  // namespace stelvarin::agent
