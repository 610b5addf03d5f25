// The file-integrity collector: walks, gauges, the snapshot and its acknowledgement.
#include "collectors/fim/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/strings.h"
#include "collectors/fim/collector_test_util.h"
#include "collectors/fim/manifest.h"
#include "tests/support/json_keys.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::fim {
namespace {

using namespace std::chrono_literals;
using testutil::changeSummary;
using testutil::CollectorFixture;
using testutil::eventually;
using testutil::writeText;

class CollectorTest : public CollectorFixture {};

using stelvarin::testing::JsonKeys;

TEST_F(CollectorTest, ConstructionTouchesNothingAndBuildsTheRootList) {
  auto c = NewCollector("h", {WithManifestPath(dir_.Path("m/fim-manifest")),
                              WithRoots({" /srv/app/ ", "relative", "/etc/passwd"})});
  std::vector<std::string> want = credentialRoots();
  want.emplace_back("/srv/app");
  EXPECT_EQ(c->roots(), normalizeRoots(want));
  EXPECT_EQ(c->Name(), "fim");
  EXPECT_TRUE(c->Enabled());
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("m")));
  EXPECT_TRUE(c->Snapshots().empty());

  // Only exactly "full" selects the full list; an empty manifest path keeps the default.
  EXPECT_EQ(NewCollector("h", {WithScope("full")})->roots(), normalizeRoots(fullRoots()));
  EXPECT_EQ(NewCollector("h", {WithScope("Full")})->roots(), normalizeRoots(credentialRoots()));
  EXPECT_EQ(NewCollector("h", {WithManifestPath("")})->manifestPath(), kDefaultManifestPath);
  EXPECT_EQ(NewCollector("h", {WithScope("")})->scope(), "");

  // Without roots the collector is inactive and collects nothing.
  auto none = NewCollector("h", {WithBuiltinRootsForTest({})});
  EXPECT_FALSE(none->Enabled());
  auto r = none->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST_F(CollectorTest, TheFirstCycleRebuildsTheBaselineAndHandsItOutUntilAcknowledged) {
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  auto c = make();
  auto ms = collect(*c);
  unsetenv("TZ");
  tzset();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(values(ms), (std::map<std::string, double>{{"fim_watched_files", 2},
                                                       {"fim_changes_detected", 0},
                                                       {"fim_baseline_rebuilt", 1},
                                                       {"fim_walk_truncated", 0}}));
  for (const auto& m : ms) {
    EXPECT_EQ(m.Labels, (metrics::Labels{{"host", "host-1"}}));
    EXPECT_EQ(m.Type, metrics::kGauge);
    EXPECT_EQ(m.Timestamp, wall());
  }
  auto done = sink_->WithMsg("FIM walk complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["files"], 2);
  EXPECT_EQ(done[0]["baseline_rebuilt"], true);
  EXPECT_EQ(done[0]["rebuild_reason"], "");
  EXPECT_EQ(done[0]["roots"], 1);

  // The manifest was written, private to the agent.
  struct stat st {};
  ASSERT_EQ(::stat(manifest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  base::Json p = snapshot(*c);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(JsonKeys(p),
            (std::vector<std::string>{"manifest_id", "ruleset_rev", "entry_count", "digest",
                                      "roots", "changes", "baseline_rebuilt", "walk_truncated",
                                      "unreadable_files", "evaluated_at"}));
  EXPECT_EQ(p["manifest_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(p["ruleset_rev"], 1);
  EXPECT_EQ(p["entry_count"], 2);
  EXPECT_THAT(p["digest"].get<std::string>(), ::testing::StartsWith("sha256:"));
  EXPECT_EQ(p["roots"], base::Json(std::vector<std::string>{root_}));
  EXPECT_EQ(p["changes"], base::Json::array());
  EXPECT_EQ(p["baseline_rebuilt"], true);
  EXPECT_EQ(p["walk_truncated"], false);
  EXPECT_EQ(p["unreadable_files"], 0);
  EXPECT_EQ(p["evaluated_at"], base::FormatRFC3339UTC(wall()));

  // Cycles in the hour walk no more and re-stamp the same values.
  writeText(root_ + "/a", "changed");
  advance(59min);
  auto again = collect(*c);
  EXPECT_EQ(values(again), values(ms));
  for (const auto& m : again) EXPECT_EQ(m.Timestamp, wall());
  EXPECT_EQ(logged("FIM walk complete"), 1u);
  EXPECT_EQ(snapshot(*c), p);  // never acknowledged: handed out again, unchanged

  c->AckSnapshots();
  EXPECT_TRUE(c->Snapshots().empty());
  c->AckSnapshots();  // nothing handed out: nothing happens
  EXPECT_TRUE(c->Snapshots().empty());
}

TEST_F(CollectorTest, AWalkReportsChangesThatRepeatUntilAcknowledged) {
  auto c = make();
  collect(*c);
  snapshot(*c);
  c->AckSnapshots();

  writeText(root_ + "/a", "changed");
  ::unlink((root_ + "/b").c_str());
  writeText(root_ + "/c", "charlie");
  nextHour();
  auto ms = values(collect(*c));
  EXPECT_EQ(ms["fim_changes_detected"], 3);
  EXPECT_EQ(ms["fim_baseline_rebuilt"], 0);
  EXPECT_EQ(ms["fim_watched_files"], 2);
  base::Json p = snapshot(*c);
  EXPECT_EQ(changeSummary(p),
            (std::vector<std::string>{"modified " + root_ + "/a", "deleted " + root_ + "/b",
                                      "created " + root_ + "/c"}));
  EXPECT_EQ(p["changes"][0]["detected"], "periodic_walk");
  EXPECT_EQ(p["baseline_rebuilt"], false);
  EXPECT_FALSE(p.contains("rebuild_reason"));
  EXPECT_FALSE(p.contains("changes_dropped"));
  for (int i = 0; i < 3; ++i) {
    advance(1min);
    collect(*c);
    EXPECT_EQ(snapshot(*c), p);
  }
  c->AckSnapshots();
  EXPECT_TRUE(c->Snapshots().empty());
  // The acknowledgement was written: a new collector on the manifest has nothing pending, and
  // hands out only its own new report.
  auto d = make();
  collect(*d);
  p = snapshot(*d);
  EXPECT_EQ(p["changes"], base::Json::array());
  EXPECT_EQ(p["baseline_rebuilt"], false);
}

// Two detections that agree in path, kind, hash, previous hash and mode are held once; two
// different modifications of one file are two changes.
TEST_F(CollectorTest, DuplicateChangesAreHeldOnceAndNeverCountAsDropped) {
  auto c = make();
  collect(*c);
  snapshot(*c);
  c->AckSnapshots();
  for (const char* content : {"second", "alpha", "second"}) {
    writeText(root_ + "/a", content);
    nextHour();
    EXPECT_EQ(values(collect(*c))["fim_changes_detected"], 1);
  }
  base::Json p = snapshot(*c);
  ASSERT_EQ(p["changes"].size(), 2u);
  EXPECT_EQ(p["changes"][0]["hash"], p["changes"][1]["was_hash"]);
  EXPECT_EQ(p["changes"][1]["hash"], p["changes"][0]["was_hash"]);
  EXPECT_FALSE(p.contains("changes_dropped"));
}

TEST_F(CollectorTest, ChangesBeyondAThousandAreCountedAndAcknowledgedWithTheHandOut) {
  auto c = make();
  collect(*c);
  snapshot(*c);
  c->AckSnapshots();
  for (int i = 0; i < 1000; ++i) writeText(root_ + "/n" + std::to_string(i), "x");
  nextHour();
  collect(*c);
  for (int i = 0; i < 5; ++i) writeText(root_ + "/m" + std::to_string(i), "y");
  nextHour();
  EXPECT_EQ(values(collect(*c))["fim_changes_detected"], 5);
  base::Json p = snapshot(*c);
  EXPECT_EQ(p["changes"].size(), 1000u);
  EXPECT_EQ(p["changes_dropped"], 5);

  c->AckSnapshots();
  EXPECT_TRUE(c->Snapshots().empty());
}

TEST_F(CollectorTest, AChangeFoundAfterTheHandOutStaysBehindTheAcknowledgement) {
  auto c = make();
  collect(*c);
  snapshot(*c);
  c->AckSnapshots();
  writeText(root_ + "/a", "changed");
  nextHour();
  collect(*c);
  EXPECT_EQ(changeSummary(snapshot(*c)), std::vector<std::string>{"modified " + root_ + "/a"});
  writeText(root_ + "/b", "changed");
  nextHour();
  collect(*c);
  c->AckSnapshots();
  // The new report is not acknowledged, and its change is still pending.
  EXPECT_EQ(changeSummary(snapshot(*c)), std::vector<std::string>{"modified " + root_ + "/b"});
  c->AckSnapshots();
  EXPECT_TRUE(c->Snapshots().empty());
}

TEST_F(CollectorTest, ARebuildGoesOutAloneAndItsPendingChangesAfterIt) {
  auto c = make();
  collect(*c);
  writeText(root_ + "/a", "changed");
  nextHour();
  collect(*c);
  base::Json p = snapshot(*c);
  EXPECT_EQ(p["baseline_rebuilt"], true);
  EXPECT_EQ(p["changes"], base::Json::array());
  c->AckSnapshots();
  p = snapshot(*c);
  EXPECT_EQ(p["baseline_rebuilt"], false);
  EXPECT_EQ(changeSummary(p), std::vector<std::string>{"modified " + root_ + "/a"});
  c->AckSnapshots();
  EXPECT_TRUE(c->Snapshots().empty());
}

// A rebuild acknowledged after a newer rebuild replaced the manifest id stays pending.
TEST_F(CollectorTest, ARebuildIsAcknowledgedOnlyUnderItsManifestID) {
  auto c = make();
  collect(*c);
  base::Json first = snapshot(*c);
  // An unreadable manifest makes the next walk rebuild again under a new id.
  writeText(manifest_, "null");
  nextHour();
  collect(*c);
  c->AckSnapshots();
  base::Json p = snapshot(*c);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["baseline_rebuilt"], true);
  EXPECT_EQ(p["rebuild_reason"], "manifest_unreadable");
  EXPECT_NE(p["manifest_id"], first["manifest_id"]);
  c->AckSnapshots();
  EXPECT_TRUE(c->Snapshots().empty());
}

TEST_F(CollectorTest, PendingChangesComeBackFromTheManifestAfterARestart) {
  {
    auto c = make();
    collect(*c);
    snapshot(*c);
    c->AckSnapshots();
    writeText(root_ + "/a", "changed");
    nextHour();
    collect(*c);
    (void)c->Close();
  }
  auto d = make();
  EXPECT_EQ(values(collect(*d))["fim_baseline_rebuilt"], 0);
  base::Json p = snapshot(*d);
  EXPECT_EQ(changeSummary(p), std::vector<std::string>{"modified " + root_ + "/a"});

  // Also when a new root forces a rebuild: the rebuild first, then the old change.
  ::mkdir(dir_.Path("more").c_str(), 0700);
  auto e = make({WithRoots({dir_.Path("more")})});
  EXPECT_EQ(values(collect(*e))["fim_baseline_rebuilt"], 1);
  p = snapshot(*e);
  EXPECT_EQ(p["rebuild_reason"], "roots_changed");
  e->AckSnapshots();
  EXPECT_EQ(changeSummary(snapshot(*e)), std::vector<std::string>{"modified " + root_ + "/a"});
}

// An older agent knows nothing of "version" and uses a manifest only when its "ruleset_rev" is
// 1. The manifest written now carries 2, so an agent downgraded to such a version rebuilds its
// baseline rather than read records of a format it does not know (and report every link as
// deleted); this agent reads it as its own.
TEST_F(CollectorTest, TheManifestWrittenMakesAnOlderAgentRebuild) {
  {
    auto c = make();
    collect(*c);
    (void)c->Close();
  }
  auto text = base::ReadFile(manifest_);
  ASSERT_TRUE(text) << text.error().Text();
  auto doc = base::ParseJson(base::TrimSuffix(*text, "\n"));
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ((*doc)["version"], 2);
  const bool older_agent_uses_it = (*doc)["ruleset_rev"] == 1;
  EXPECT_FALSE(older_agent_uses_it);
  EXPECT_EQ((*doc)["ruleset_rev"], kManifestRulesetRev);
  auto d = make();
  EXPECT_EQ(values(collect(*d))["fim_baseline_rebuilt"], 0);
  EXPECT_EQ(snapshot(*d)["ruleset_rev"], 1);  // what the service is told stays as it was
}

// A manifest written by an earlier version, which recorded only the nine permission bits and no
// links: the first walk takes the set-uid bit and the link without reporting them, later walks
// compare them.
TEST_F(CollectorTest, AManifestOfTheEarlierFormatUpgradesSilently) {
  const std::string a = root_ + "/a", b = root_ + "/b", l = root_ + "/l";
  ASSERT_EQ(::chmod(a.c_str(), 04755), 0);
  ASSERT_EQ(::symlink("/lib/security/pam_unix.so", l.c_str()), 0);
  base::Json entries = base::Json::object();
  for (const auto& [path, content] : {std::pair{a, "alpha"}, std::pair{b, "bravo"}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    entries[path] = {{"path", path},
                     {"hash", "sha256:" + base::Sha256Hex(content)},
                     {"mode", FormatMode(static_cast<uint16_t>(st.st_mode & 0777))},
                     {"uid", st.st_uid},
                     {"gid", st.st_gid},
                     {"size", st.st_size},
                     {"mtime", st.st_mtim.tv_sec}};
  }
  const base::Json old = {{"id", "0123456789abcdef"},
                          {"ruleset_rev", 1},
                          {"roots", {root_}},
                          {"entries", entries},
                          {"unacked", base::Json::object()}};
  ASSERT_EQ(::mkdir(dir_.Path("state").c_str(), 0700), 0);
  dir_.WriteFile("state/fim-manifest", old.dump() + "\n", 0600);

  auto c = make();
  auto ms = values(collect(*c));
  EXPECT_EQ(ms["fim_baseline_rebuilt"], 0);
  EXPECT_EQ(ms["fim_changes_detected"], 0);
  EXPECT_EQ(ms["fim_watched_files"], 3);
  base::Json p = snapshot(*c);
  EXPECT_EQ(p["manifest_id"], "0123456789abcdef");
  EXPECT_EQ(changeSummary(p), std::vector<std::string>{});
  c->AckSnapshots();
  LoadResult lr = loadManifest(manifest_);
  ASSERT_TRUE(lr.manifest);
  EXPECT_EQ(lr.manifest->version, kManifestVersion);
  EXPECT_EQ(ModeText(lr.manifest->entries->at(a)), "4755");
  EXPECT_FALSE(lr.manifest->entries->at(a).legacy);
  EXPECT_TRUE(lr.manifest->entries->at(l).Link);

  ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
  testutil::pointLink("/tmp/pam_evil.so", l);
  nextHour();
  EXPECT_EQ(values(collect(*c))["fim_changes_detected"], 2);
  p = snapshot(*c);
  EXPECT_EQ(changeSummary(p), (std::vector<std::string>{"attr " + a, "modified " + l}));
  EXPECT_EQ(p["changes"][0]["mode"], "0755");
  EXPECT_EQ(p["changes"][1]["link"], true);
  EXPECT_EQ(p["changes"][1]["was_link"], true);
}

TEST_F(CollectorTest, AWalkPastItsBudgetIsDiscardedWhole) {
  {
    auto c = make();
    collect(*c);
  }
  const std::string before = testing::ReadFileOrEmpty(manifest_);
  writeText(root_ + "/a", "changed");
  auto c = make({WithWalkTimeout(1ns)});
  EXPECT_TRUE(collect(*c).empty());
  auto warn = sink_->WithMsg("FIM walk did not finish; result discarded");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["budget"], "1ns");
  EXPECT_TRUE(warn[0]["files_seen"].is_number_integer());
  EXPECT_EQ(warn[0]["error"], "context deadline exceeded");
  EXPECT_TRUE(c->Snapshots().empty());
  EXPECT_EQ(testing::ReadFileOrEmpty(manifest_), before);
  // The next walk is due an interval after this one started.
  advance(59min);
  collect(*c);
  EXPECT_EQ(sink_->WithMsg("FIM walk did not finish; result discarded").size(), 1u);
  advance(1min);
  collect(*c);
  EXPECT_EQ(sink_->WithMsg("FIM walk did not finish; result discarded").size(), 2u);
}

TEST_F(CollectorTest, ACollectionEndsAtItsDeadlineAndTheWalkFinishesBehindIt) {
  testutil::Gate gate;
  gate.armed = true;
  auto c = make({WithWalkHookForTest([&gate](const base::Context&) { gate.pass(); })});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = c->Collect(ctx);
  cancel();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  gate.waitEntered();
  gate.release();
  ASSERT_TRUE(eventually([&] { return logged("FIM walk complete") == 1; }));
  EXPECT_EQ(values(collect(*c))["fim_baseline_rebuilt"], 1);
  EXPECT_EQ(logged("FIM walk complete"), 1u);
}

TEST_F(CollectorTest, CloseDuringAWalkWaitsForItAndDiscardsIt) {
  testutil::Gate gate;
  gate.armed = true;
  auto c = make({WithWalkHookForTest([&gate](const base::Context& ctx) {
    gate.pass();
    ctx.Wait();
  })});
  gate.release();  // the hook waits for the walk's context instead
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(c->Collect(ctx)->empty());
  gate.waitEntered();
  ASSERT_TRUE(c->Close());
  auto warn = sink_->WithMsg("FIM walk did not finish; result discarded");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["budget"], "15m0s");
  EXPECT_EQ(warn[0]["files_seen"], 2);
  EXPECT_EQ(warn[0]["error"], "context canceled");
  EXPECT_FALSE(std::filesystem::exists(manifest_));
  EXPECT_TRUE(c->Snapshots().empty());
  // After Close no walk starts.
  EXPECT_TRUE(collect(*c).empty());
  EXPECT_EQ(logged("FIM walk complete"), 0u);
}

TEST_F(CollectorTest, AFailedManifestWriteKeepsTheStateInMemory) {
  writeText(dir_.Path("blocker"), "a file where the manifest's directory should be");
  manifest_ = dir_.Path("blocker/fim-manifest");
  auto c = make();
  EXPECT_EQ(values(collect(*c))["fim_watched_files"], 2);
  auto warn = sink_->WithMsg("failed to persist FIM manifest");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["path"], manifest_);
  EXPECT_THAT(warn[0]["error"].get<std::string>(),
              ::testing::StartsWith("creating manifest dir: "));
  snapshot(*c);
  c->AckSnapshots();
  EXPECT_TRUE(c->Snapshots().empty());
  EXPECT_EQ(sink_->WithMsg("failed to persist FIM manifest").size(), 2u);
}

// A root that fills with empty directories between two walks: the second walk stops at the
// bytes of its directories, says so, and reports nothing deleted for what it did not reach.
TEST_F(CollectorTest, AWalkPastTheBytesOfItsDirectoriesDeletesNothing) {
  ::mkdir((root_ + "/zz").c_str(), 0700);
  writeText(root_ + "/zz/late", "late");
  collect(*make());
  for (int i = 0; i < 300; ++i) ::mkdir((root_ + "/d" + std::to_string(1000 + i)).c_str(), 0700);
  WalkLimits limits;
  limits.maxDirBytes = 64 * 2 * (root_.size() + 6 + 96);
  auto c = make({WithWalkLimits(limits)});
  nextHour();
  auto ms = values(collect(*c));
  EXPECT_EQ(ms["fim_walk_truncated"], 1);
  EXPECT_EQ(ms["fim_changes_detected"], 0);
  EXPECT_EQ(ms["fim_watched_files"], 3);
  base::Json p = snapshot(*c);
  EXPECT_EQ(p["changes"], base::Json::array());
  EXPECT_EQ(p["walk_truncated"], true);
  auto warn =
      sink_->WithMsg("FIM walk hit its size cap; unreached files are carried over unverified");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["max_dir_bytes"], limits.maxDirBytes);
}

TEST_F(CollectorTest, ATruncatedWalkIsWarnedAboutAndReported) {
  WalkLimits limits;
  limits.maxFiles = 1;
  auto c = make({WithWalkLimits(limits)});
  EXPECT_EQ(values(collect(*c))["fim_walk_truncated"], 1);
  auto warn =
      sink_->WithMsg("FIM walk hit its size cap; unreached files are carried over unverified");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["max_files"], 1);
  EXPECT_EQ(warn[0]["max_dir_entries"], 500000);
  EXPECT_EQ(warn[0]["hint"], "narrow fim_roots");
  EXPECT_EQ(snapshot(*c)["walk_truncated"], true);
}

}  // namespace
}  // namespace stelvarin::collectors::fim
