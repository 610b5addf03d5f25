/*
 * Checks how kubelet storage figures become percentages, node addresses become kubelet hosts, and
 * readings become warnings about disks and volumes filling up. The forecast tests keep their own
 * history map and pass it cycle after cycle to updateStorageForecast, which both changes the map
 * and returns the risks it finds. Time is an argument, so days of readings run at once, and the
 * order and spacing of the calls decide whether a history grows, restarts or is dropped. Further
 * tests call the trend and risk functions directly with hand-made samples, and the last one turns
 * risk keys into gauge labels.
 */
#include "collectors/k8s/storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;

// Sample times are offsets from this fixed start, so results don't depend on the clock of the
// machine.
const base::Time kT0 = base::FromUnixSeconds(1740830400);
constexpr double kGB = 1e9;

using FS = std::map<std::string, filesystemStats>;

// Takes capacity first, while storagePoint lists available before capacity; swapping them turns a
// valid reading into one with more free than total space. Sets both figures, so tests of a missing
// one build filesystemStats themselves.
filesystemStats fs(double capacity, double available) { return {capacity, available}; }

// Runs one cycle in which key is the sole filesystem read. Other keys already in h count as
// unreported in that cycle and age towards removal.
forecastResult feed(storageHistoryMap& h, const std::string& key, double cap, double avail,
                    base::Time at) {
  return updateStorageForecast(h, FS{{key, fs(cap, avail)}}, at);
}

TEST(StorageStats, UsableStatisticsAndPercentages) {
  EXPECT_DOUBLE_EQ(*filesystemUsedPercent(fs(200, 50)), 75);
  EXPECT_DOUBLE_EQ(*filesystemUsedPercent(fs(200, 200)), 0);
  EXPECT_DOUBLE_EQ(*filesystemUsedPercent(fs(200, 0)), 100);
  EXPECT_FALSE(filesystemUsedPercent(fs(0, 0)));
  // More free than total would give -1 % used and a negative free figure 101 %, so both are
  // refused instead of clamped.
  EXPECT_FALSE(filesystemUsedPercent(fs(100, 101)));
  EXPECT_FALSE(filesystemUsedPercent(fs(100, -1)));
  EXPECT_FALSE(filesystemUsedPercent({std::nullopt, 5.0}));
  EXPECT_FALSE(filesystemUsedPercent({100.0, std::nullopt}));
  EXPECT_NEAR(*filesystemUsedPercent(fs(1e300, 5e299)), 50, 1e-9);
}

TEST(StorageSummary, DecodesAKubeletSummaryAndSummarizesIt) {
  // The path starts from a build-time macro, so the test doesn't depend on the working directory.
  std::ifstream in(std::string(STELVARIN_SOURCE_DIR) + "/tests/fixtures/k8s/stats-summary.json");
  std::stringstream ss;
  ss << in.rdbuf();
  nodeSummary s;
  ASSERT_TRUE(decode::Decode(ss.str(), s));
  ASSERT_TRUE(s.Node.FS.CapacityBytes);
  EXPECT_EQ(*s.Node.FS.CapacityBytes, 105089261568.0);
  EXPECT_EQ(*s.Node.FS.AvailableBytes, 21017852313.0);
  ASSERT_EQ(s.Pods.size(), 3u);
  EXPECT_EQ(s.Pods[0].PodRef.Name, "pg-main-1");
  ASSERT_EQ(s.Pods[0].Volumes.size(), 2u);
  ASSERT_TRUE(s.Pods[0].Volumes[0].PVCRef);
  EXPECT_EQ(s.Pods[0].Volumes[0].PVCRef->Namespace, "db");
  EXPECT_EQ(s.Pods[0].Volumes[0].PVCRef->Name, "pg-main-1");
  EXPECT_FALSE(s.Pods[0].Volumes[1].PVCRef);

  storageUsage u = summarizeStorage(s.Node.FS, s.Pods);
  // 105089261568 bytes with 21017852313 free leaves 84071409255 used, which is 80 %.
  EXPECT_NEAR(*u.NodePercent, 80, 0.01);
  EXPECT_NEAR(*u.PVCPercent, 75, 0.01);  // the fullest claimed volume; unclaimed ones ignored
  EXPECT_TRUE(u.Filesystems.empty());
  // Without figures the percentages stay unset; 0 would read as an empty disk.
  EXPECT_FALSE(summarizeStorage({}, {}).NodePercent);
  EXPECT_FALSE(summarizeStorage({}, {}).PVCPercent);
}

TEST(StorageSummary, RefusesNumbersOfTheWrongKind) {
  nodeSummary s;
  // A quoted number is refused, and so is 1e999, which is beyond the range of a double. A null is
  // accepted and leaves the member unset.
  EXPECT_FALSE(decode::Decode(R"({"node":{"fs":{"capacityBytes":"100"}}})", s));
  EXPECT_FALSE(decode::Decode(R"({"node":{"fs":{"capacityBytes":1e999}}})", s));
  ASSERT_TRUE(decode::Decode(R"({"node":{"fs":{"capacityBytes":null,"availableBytes":1.5}}})", s));
  EXPECT_FALSE(s.Node.FS.CapacityBytes);
  EXPECT_EQ(*s.Node.FS.AvailableBytes, 1.5);
  // This value is 2^64 - 1, too large for a signed 64-bit integer. As a double it rounds to 2^64,
  // and the expected literal rounds the same way.
  ASSERT_TRUE(decode::Decode(R"({"node":{"fs":{"capacityBytes":18446744073709551615}}})", s));
  EXPECT_EQ(*s.Node.FS.CapacityBytes, 18446744073709551615.0);
}

// Keeps the given order of the addresses, which matters because the first usable one wins.
Node nodeWith(const std::vector<std::pair<std::string, std::string>>& addrs) {
  Node n;
  n.Metadata.Name = "n";
  for (const auto& [t, a] : addrs) n.Status.Addresses.push_back({t, a});
  return n;
}

TEST(KubeletHost, TakesTheFirstUsableInternalAddress) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> addrs;
    std::optional<std::string> want;
  } cases[] = {
      {{{"Hostname", "10.0.0.9"}, {"InternalIP", "127.0.0.1"}, {"InternalIP", "10.0.0.5"}},
       "10.0.0.5"},
      {{{"InternalIP", "fd00::5"}}, "[fd00::5]"},
      {{{"InternalIP", "::ffff:127.0.0.1"}}, std::nullopt},
      {{{"InternalIP", "::ffff:0.0.0.0"}}, std::nullopt},
      {{{"InternalIP", "::ffff:10.0.0.5"}}, "[::ffff:10.0.0.5]"},
      {{{"InternalIP", "0.0.0.0"}}, std::nullopt},
      {{{"InternalIP", "::"}}, std::nullopt},
      {{{"InternalIP", "::1"}}, std::nullopt},
      {{{"InternalIP", "127.3.2.1"}}, std::nullopt},
      {{{"InternalIP", "node-a.example"}, {"InternalIP", "10.0.0.6"}}, "10.0.0.6"},
      {{{"InternalIP", "10.0.0.5:80"}}, std::nullopt},
      {{{"InternalIP", "fe80::1%eth0"}}, std::nullopt},
      {{{"internalip", "10.0.0.5"}, {"ExternalIP", "10.0.0.7"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kubeletHost(nodeWith(c.addrs)), c.want)
        << (c.addrs.empty() ? "none" : c.addrs.back().second);
  }
}

TEST(StorageForecast, TakesOneSampleEveryFifteenMinutes) {
  storageHistoryMap h;
  // One reading a minute makes 61 readings, of which those at 0, 15, 30, 45 and 60 minutes are
  // stored.
  for (int m = 0; m <= 60; ++m) feed(h, "node:a", 100, 50, kT0 + std::chrono::minutes(m));
  ASSERT_EQ(h["node:a"].size(), 5u);
  EXPECT_EQ(h["node:a"][1].At, kT0 + 15min);
  EXPECT_EQ(h["node:a"][4].At, kT0 + 60min);
}

TEST(StorageForecast, RestartsAfterAPauseACapacityChangeOrAClockGoingBack) {
  storageHistoryMap h;
  feed(h, "node:a", 100, 50, kT0);
  feed(h, "node:a", 100, 50, kT0 + 15min);
  feed(h, "node:a", 100, 50, kT0 + 45min);  // 30 min: still the same history
  EXPECT_EQ(h["node:a"].size(), 3u);
  // The last sample is from minute 45, so this is one minute past the allowed gap and the old
  // samples are discarded.
  feed(h, "node:a", 100, 50, kT0 + 76min);  // 31 min
  ASSERT_EQ(h["node:a"].size(), 1u);
  EXPECT_EQ(h["node:a"][0].At, kT0 + 76min);
  feed(h, "node:a", 100, 50, kT0 + 91min);
  EXPECT_EQ(h["node:a"].size(), 2u);
  // The new capacity restarts the history at once, without waiting for the next 15-minute step,
  // since free space before and after a resize doesn't form one trend.
  feed(h, "node:a", 200, 50, kT0 + 92min);  // resized
  ASSERT_EQ(h["node:a"].size(), 1u);
  EXPECT_EQ(h["node:a"][0].Capacity, 200);
  // Minute 80 lies before the stored sample of minute 92; keeping both would put the samples out
  // of time order.
  feed(h, "node:a", 200, 50, kT0 + 80min);  // the clock went back
  ASSERT_EQ(h["node:a"].size(), 1u);
  EXPECT_EQ(h["node:a"][0].At, kT0 + 80min);
}

TEST(StorageForecast, KeepsTheNewest289SamplesWithin72Hours) {
  storageHistoryMap h;
  // 401 readings span 100 h. The window covers 288 steps of 15 min, which is 72 h, and counting
  // both ends gives 289 samples; the first 112 are gone and the sample exactly 72 h old stays.
  for (int i = 0; i <= 400; ++i) feed(h, "node:a", 100, 50, kT0 + i * 15min);
  const auto& s = h["node:a"];
  ASSERT_EQ(s.size(), 289u);
  EXPECT_EQ(s.back().At, kT0 + 400 * 15min);
  EXPECT_EQ(s.front().At, kT0 + 400 * 15min - 72h);
}

TEST(StorageForecast, KeepsAnUnreportedFilesystemThirtyMinutes) {
  storageHistoryMap h;
  feed(h, "pvc:db/a", 100, 50, kT0);
  updateStorageForecast(h, {}, kT0 + 30min);
  EXPECT_TRUE(h.contains("pvc:db/a"));
  updateStorageForecast(h, {}, kT0 + 31min);
  EXPECT_FALSE(h.contains("pvc:db/a"));
  // An entry without samples has no last time to measure silence from, so it is removed straight
  // away.
  h["pvc:db/empty"] = {};
  updateStorageForecast(h, {}, kT0);
  EXPECT_TRUE(h.empty());
}

// A reading kept from an earlier cycle is judged with its own figures but adds no sample: the
// history holds each reading once, at the time it was read.
TEST(StorageForecast, AKeptReadingIsJudgedButAddsNoSample) {
  storageHistoryMap h;
  feed(h, "node:a", 100, 9, kT0);
  const FS none;
  // At 99 % used the untracked node would count as pressure if it were judged, so its absence from
  // the risks shows that a history is required.
  const FS kept{{"node:a", fs(100, 9)}, {"node:untracked", fs(100, 1)}};
  forecastResult r = updateStorageForecast(h, none, kept, kT0 + 20min);
  EXPECT_EQ(r.ForecastReady, 1);  // a filesystem without a history is not judged
  ASSERT_EQ(r.AtRisk.size(), 1u);
  EXPECT_EQ(r.AtRisk[0].Key, "node:a");
  EXPECT_EQ(r.AtRisk[0].Reason, "pressure");
  EXPECT_DOUBLE_EQ(r.AtRisk[0].HistoryHours, 20.0 / 60);
  ASSERT_EQ(h["node:a"].size(), 1u);
  EXPECT_FALSE(h.contains("node:untracked"));
  // Kept, its history outlives the 30 minutes of silence; read again, it gains a sample.
  updateStorageForecast(h, none, kept, kT0 + 40min);
  ASSERT_TRUE(h.contains("node:a"));
  r = updateStorageForecast(h, FS{{"node:a", fs(100, 50)}}, FS{{"node:a", fs(100, 50)}},
                            kT0 + 41min);
  EXPECT_TRUE(r.AtRisk.empty());
  EXPECT_EQ(h["node:a"].size(), 1u) << "41 min after the last sample: the history starts over";
}

TEST(StorageForecast, DropsUnusableFilesystemsAndIgnoresNewOnesBeyondTheLimit) {
  storageHistoryMap h;
  feed(h, "pvc:db/a", 100, 50, kT0);
  for (const filesystemStats& bad :
       {fs(0, 0), fs(100, 101), filesystemStats{std::nullopt, 5.0}, filesystemStats{}}) {
    // Each pass needs a fresh history, because the bad reading before it removed the entry. The
    // last pass leaves the map empty, which the count of 2048 below relies on.
    feed(h, "pvc:db/a", 100, 50, kT0);
    auto r = updateStorageForecast(h, FS{{"pvc:db/a", bad}}, kT0 + 1min);
    EXPECT_FALSE(h.contains("pvc:db/a"));
    EXPECT_EQ(r.ForecastReady, 0);
  }

  FS many;
  for (int i = 0; i < 2048; ++i) many["node:n" + std::to_string(10000 + i)] = fs(100, 5);
  auto r = updateStorageForecast(h, many, kT0);
  EXPECT_EQ(h.size(), 2048u);
  EXPECT_EQ(r.ForecastReady, 2048);
  // At 95 % used every node is at risk, and the forecast returns the full list; it doesn't cut it
  // to kStorageRiskSeries.
  EXPECT_EQ(r.AtRisk.size(), 2048u);
  // The map is already full, so the newcomer is neither stored nor judged, although its 95 % would
  // be pressure. The filesystems already tracked keep their places.
  many["node:zzz"] = fs(100, 5);
  r = updateStorageForecast(h, many, kT0 + 1min);
  EXPECT_EQ(h.size(), 2048u);
  EXPECT_FALSE(h.contains("node:zzz"));
  EXPECT_EQ(r.ForecastReady, 2048);
  EXPECT_EQ(r.AtRisk.size(), 2048u);
}

TEST(StorageForecast, NodePressureNowOrSustainedForThirtyMinutes) {
  {
    storageHistoryMap h;
    auto r = feed(h, "node:a", 100, 9, kT0);  // 91 %, first reading
    EXPECT_EQ(r.ForecastReady, 1);
    ASSERT_EQ(r.AtRisk.size(), 1u);
    EXPECT_EQ(r.AtRisk[0].Reason, "pressure");
    EXPECT_EQ(r.AtRisk[0].ChangePerHour, 0);
    EXPECT_EQ(r.AtRisk[0].Available, 9);
  }
  {
    storageHistoryMap h;
    EXPECT_TRUE(feed(h, "node:a", 100, 13, kT0).AtRisk.empty());          // 87 %
    EXPECT_TRUE(feed(h, "node:a", 100, 14, kT0 + 15min).AtRisk.empty());  // 86 %
    // The samples of 87, 86 and 87 % reach back exactly 30 minutes, which is enough; none of them
    // reaches the 90 % that counts at once.
    auto r = feed(h, "node:a", 100, 13, kT0 + 30min);                     // 30 min at >= 85 %
    ASSERT_EQ(r.AtRisk.size(), 1u);
    EXPECT_DOUBLE_EQ(r.AtRisk[0].HistoryHours, 0.5);
  }
  {
    storageHistoryMap h;
    // This sample still falls in the 30 minutes judged at the end, and its 80 % breaks the
    // sustained run.
    feed(h, "node:a", 100, 20, kT0);  // 80 % 30 min ago
    feed(h, "node:a", 100, 13, kT0 + 15min);
    EXPECT_TRUE(feed(h, "node:a", 100, 13, kT0 + 30min).AtRisk.empty());
  }
  EXPECT_FALSE(nodeDiskRisk({}, kT0, 89));
  // The sample stands for 90 % used, yet the current figure must reach 85 % too: 84.9 fails and 85
  // passes.
  EXPECT_FALSE(nodeDiskRisk({{kT0, 10, 100}}, kT0 + 1h, 84.9));
  EXPECT_TRUE(nodeDiskRisk({{kT0, 10, 100}}, kT0 + 1h, 85));
}

// Readings every 15 min over hours, free space from `from` to `to` (bytes, a straight line).
forecastResult falling(storageHistoryMap& h, const std::string& key, double cap, double from,
                       double to, int hours) {
  forecastResult r;
  const int steps = hours * 4;
  for (int i = 0; i <= steps; ++i) {
    // Multiplying before dividing keeps the arithmetic in double; i / steps on its own would be
    // integer division and stay 0 until the last step. Hours must be above 0, or this becomes 0 /
    // 0. With 48 hours there are 193 readings, and the last one is exactly `to`.
    double avail = from + (to - from) * i / steps;
    r = feed(h, key, cap, avail, kT0 + i * 15min);
  }
  return r;
}

TEST(StorageForecast, WarnsOfAVolumeFullWithinAWeek) {
  storageHistoryMap h;
  // 60 % used, about -0.42 GB/h: about 192 h to full, beyond the week.
  auto r = falling(h, "pvc:db/slow", 200 * kGB, 100 * kGB, 80 * kGB, 48);
  // Ready means judged with enough history, not at risk, so a volume that fills too slowly still
  // counts.
  EXPECT_EQ(r.ForecastReady, 1);
  EXPECT_TRUE(r.AtRisk.empty());
  auto slow = trend(h["pvc:db/slow"]);
  ASSERT_TRUE(slow);
  EXPECT_NEAR(*slow / kGB, -0.4167, 0.001);

  storageHistoryMap h2;
  // 80 GB lost in 48 h is 1.6667 GB/h, so the remaining 20 GB last 12 h, and the volume is 90 %
  // used.
  r = falling(h2, "pvc:db/fast", 200 * kGB, 100 * kGB, 20 * kGB, 48);
  ASSERT_EQ(r.AtRisk.size(), 1u);
  const storageRisk& risk = r.AtRisk[0];
  EXPECT_EQ(risk.Reason, "filling");
  EXPECT_EQ(risk.Key, "pvc:db/fast");
  EXPECT_NEAR(risk.ChangePerHour / kGB, -1.6667, 0.001);
  EXPECT_NEAR(risk.hoursLeft(), 12, 0.01);
  EXPECT_DOUBLE_EQ(risk.HistoryHours, 48);
  EXPECT_DOUBLE_EQ(risk.Capacity, 200 * kGB);
  EXPECT_DOUBLE_EQ(risk.Available, 20 * kGB);
}

TEST(StorageForecast, AVolumeCountsOnlyWithADayOfHistory) {
  storageHistoryMap h;
  // At 4 GB/h the last 20 GB would be gone in 5 h, so the short history is what holds the warning
  // back.
  auto r = falling(h, "pvc:db/young", 200 * kGB, 100 * kGB, 20 * kGB, 20);
  EXPECT_EQ(r.ForecastReady, 0);
  EXPECT_TRUE(r.AtRisk.empty());
  r = feed(h, "node:a", 200 * kGB, 100 * kGB, kT0 + 20h);  // a node counts at once
  EXPECT_EQ(r.ForecastReady, 1);
}

TEST(StorageForecast, OrdersPressureFirstThenByHoursToFullThenByKey) {
  storageHistoryMap h;
  forecastResult r;
  for (int i = 0; i <= 48 * 4; ++i) {
    const double f = double(i) / (48 * 4);
    r = updateStorageForecast(h,
                              FS{
                                  // 330 to 150 GB in 48 h: 40 h left at the end.
                                  {"pvc:a/forty", fs(1000 * kGB, 330 * kGB - 180 * kGB * f)},
                                  // 100 to 20 GB in 48 h: 12 h left.
                                  {"pvc:b/twelve", fs(200 * kGB, 100 * kGB - 80 * kGB * f)},
                                  {"node:z", fs(100, 5)},
                                  {"node:b", fs(100, 5)},
                              },
                              kT0 + i * 15min);
  }
  // The expected order isn't the key order of the input map, which has pvc:a/forty before
  // pvc:b/twelve. Pressure risks carry a change of 0 and so kNoFallHoursLeft; sorting by hours
  // alone would put them last.
  std::vector<std::string> order;
  for (const auto& risk : r.AtRisk) order.push_back(risk.Key + " " + risk.Reason);
  EXPECT_EQ(order, (std::vector<std::string>{"node:b pressure", "node:z pressure",
                                             "pvc:b/twelve filling", "pvc:a/forty filling"}));
  EXPECT_NEAR(r.AtRisk[2].hoursLeft(), 12, 0.01);
  EXPECT_NEAR(r.AtRisk[3].hoursLeft(), 40, 0.01);
}

TEST(StorageForecast, ArithmeticStaysFinite) {
  EXPECT_FALSE(trend({}));
  EXPECT_FALSE(trend({{kT0, 5, 10}}));
  // Samples taken at the same moment have no spread in time, and the slope would divide by zero.
  EXPECT_FALSE(trend({{kT0, 5, 10}, {kT0, 4, 10}}));  // no time between them
  EXPECT_DOUBLE_EQ(*trend({{kT0, 5, 10}, {kT0 + 1h, 3, 10}}), -2);
  std::vector<storagePoint> flat, rising, huge;
  // 200 samples span 49 h 45 min, past the 24 h and 8 samples a volume needs, so flat and rising
  // are turned down for their slope and not for a short history.
  for (int i = 0; i < 200; ++i) {
    flat.push_back({kT0 + i * 15min, 50, 100});
    rising.push_back({kT0 + i * 15min, 10.0 + i, 1000});
    huge.push_back({kT0 + i * 15min, 1e300 - i * 1e297, 1.5e300});
  }
  EXPECT_DOUBLE_EQ(*trend(flat), 0);
  EXPECT_FALSE(volumeFillRisk(flat, 50));
  EXPECT_FALSE(volumeFillRisk(rising, 99));
  // Either no slope or a finite one is accepted for figures this large; infinity and NaN are not.
  auto t = trend(huge);
  EXPECT_TRUE(!t || std::isfinite(*t));
  auto v = volumeFillRisk(huge, 60);
  EXPECT_TRUE(!v || std::isfinite(*v));

  // Through the whole forecast: no value a gauge would carry is NaN or infinite.
  storageHistoryMap h;
  forecastResult r;
  for (int i = 0; i <= 200; ++i) {
    // The huge volume is close to the largest double, about 1.8e308, so merely adding two of its
    // samples would overflow to infinity.
    r = updateStorageForecast(h,
                              FS{{"pvc:x/huge", fs(1.7e308, 1.6e308 - i * 1e305)},
                                 {"pvc:x/zero", fs(0, 0)},
                                 {"pvc:x/over", fs(10, 20)},
                                 {"pvc:x/absent", {}},
                                 {"pvc:x/flat", fs(100, 10)},
                                 {"pvc:x/up", fs(100, 10 + i * 0.1)},
                                 {"node:full", fs(1e300, 0)}},
                              kT0 + i * 15min);
    for (const auto& risk : r.AtRisk) {
      EXPECT_TRUE(std::isfinite(risk.Capacity) && std::isfinite(risk.Available) &&
                  std::isfinite(risk.ChangePerHour) && std::isfinite(risk.HistoryHours))
          << risk.Key;
    }
  }
  // After 50 h the three usable volumes have their day of history. The zero, over and absent ones
  // have unusable figures and don't count.
  EXPECT_EQ(r.ForecastReady, 4);  // huge, flat, up and the node
}

TEST(StorageRiskLabels, NamesNodesAndVolumes) {
  std::map<std::string, std::string> pods = {{"pvc:db/data", "pg-1"}, {"pvc:db/blank", ""}};
  // Labels depend on the key, the reason and the pod map, so the figures of the risk stay at 0.
  auto l = [&](const char* key, const char* reason = "filling") {
    return storageRiskLabels(storageRisk{key, reason}, pods);
  };
  EXPECT_EQ(l("node:n1", "pressure"),
            (metrics::Labels{{"reason", "pressure"}, {"kind", "node"}, {"name", "n1"}}));
  EXPECT_EQ(l("pvc:db/data"), (metrics::Labels{{"reason", "filling"},
                                               {"kind", "volume"},
                                               {"namespace", "db"},
                                               {"name", "data"},
                                               {"pod", "pg-1"}}));
  // The namespace ends at the first slash and the rest, slashes included, is the name. A key
  // without a slash gets no namespace label.
  EXPECT_EQ(
      l("pvc:db/other/x"),
      (metrics::Labels{
          {"reason", "filling"}, {"kind", "volume"}, {"namespace", "db"}, {"name", "other/x"}}));
  EXPECT_EQ(l("pvc:lonely"),
            (metrics::Labels{{"reason", "filling"}, {"kind", "volume"}, {"name", "lonely"}}));
  // An empty pod name is treated like an unknown pod: the label is left out, not sent blank.
  EXPECT_EQ(
      l("pvc:db/blank"),
      (metrics::Labels{
          {"reason", "filling"}, {"kind", "volume"}, {"namespace", "db"}, {"name", "blank"}}));
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
