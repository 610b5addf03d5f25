/*
 * Checks Backlog with readings whose names show which ones survive and in what order, and
 * mergeSnapshots with snapshots told apart by type and a number. Reading times are set relative to
 * the same now that is passed to take, so expiry does not depend on how long a test runs. Calls
 * build on the state that earlier calls left in the backlog, so their order matters.
 */
#include "transmit/backlog.h"

#include <gtest/gtest.h>

namespace stelvarin::transmit {
namespace {

using namespace std::chrono_literals;

metrics::Metric reading(std::string name, base::Time t) {
  return metrics::Metric{t, "gauge", std::move(name), 1, {}};
}

std::vector<std::string> names(const std::vector<metrics::Metric>& v) {
  std::vector<std::string> out;
  for (auto& m : v) out.push_back(m.Name);
  return out;
}

TEST(Backlog, TakeDropsOnlyLeadingExpiredReadings) {
  base::Time now = base::FromUnixSeconds(1'800'000'000);
  Backlog b;
  b.pushBack({reading("old", now - 3h), reading("fresh", now - 1h), reading("old2", now - 3h),
              reading("last", now - 1min)});
  // "old" goes as expired, the scan stops at "fresh", and "old2" is handed out although it is
  // three hours old, because it stands behind a reading that is still valid.
  EXPECT_EQ(names(b.take(2, now)), (std::vector<std::string>{"fresh", "old2"}));
  EXPECT_EQ(b.len(), 1u);
  // A count of 0 returns before the expiry step, so the backlog is left untouched.
  EXPECT_TRUE(b.take(0, now).empty());
  EXPECT_EQ(b.len(), 1u);
  // Exactly at the age limit a reading is still kept.
  Backlog edge;
  edge.pushBack({reading("edge", now - 2h)});
  EXPECT_EQ(edge.take(5, now).size(), 1u);
}

TEST(Backlog, LimitDropsOldestAndFrontKeepsOrder) {
  base::Time now = base::Now();
  Backlog b(3);
  b.pushBack({reading("a", now), reading("b", now), reading("c", now)});
  b.pushBack({reading("d", now)});
  EXPECT_EQ(names(b.take(10, now)), (std::vector<std::string>{"b", "c", "d"}));
  b.pushBack({reading("x", now)});
  b.pushFront({reading("p", now), reading("q", now)});
  EXPECT_EQ(names(b.take(10, now)), (std::vector<std::string>{"p", "q", "x"}));
  b.pushBack({reading("1", now), reading("2", now)});
  b.pushFront({reading("f1", now), reading("f2", now)});  // over the limit: the front goes
  EXPECT_EQ(names(b.take(10, now)), (std::vector<std::string>{"f2", "1", "2"}));
}

TEST(MergeSnapshots, SupersedeAndKeepNewestDeltas) {
  auto snap = [](std::string type, int n) {
    return metrics::Snapshot{std::move(type), base::Json{{"n", n}}};
  };
  std::vector<metrics::Snapshot> undelivered;
  undelivered.push_back(snap("listening_ports", 0));
  for (int i = 0; i < 12; ++i) undelivered.push_back(snap("k8s_health_delta", i));
  undelivered.push_back(snap("ssh_config", 1));
  std::vector<metrics::Snapshot> fresh = {snap("listening_ports", 9), snap("k8s_health_delta", 99)};

  auto out = mergeSnapshots(undelivered, fresh);
  std::vector<std::string> got;
  for (auto& s : out) got.push_back(s.Type + ":" + std::to_string(s.Payload["n"].get<int>()));
  std::vector<std::string> want = {"ssh_config:1"};
  // Of the deltas 0 to 11 the newest 8 are 4 to 11. The fresh delta 99 is not counted among them.
  for (int i = 4; i < 12; ++i) want.push_back("k8s_health_delta:" + std::to_string(i));
  want.emplace_back("listening_ports:9");
  want.emplace_back("k8s_health_delta:99");
  EXPECT_EQ(got, want);

  EXPECT_EQ(mergeSnapshots({}, fresh).size(), 2u);
}

}  // namespace
}  // namespace stelvarin::transmit
