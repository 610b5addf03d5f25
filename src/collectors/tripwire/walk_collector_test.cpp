// The folder walks as the collector schedules and reports them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "collectors/tripwire/test_util.h"
#include "collectors/tripwire/tripwire.h"
#include "collectors/tripwire/walk.h"
#include "log/logger.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::tripwire {
namespace {

using stelvarin::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using namespace testutil;
using namespace std::chrono_literals;

// Waits until no walk task runs any more.
void waitForWalks() {
  // The limit runs on the steady clock because the manual clock stands still unless a test moves
  // it. A failed ASSERT returns from this helper only, so the calling test goes on with the
  // failure recorded.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (runningWalksForTest() > 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the walk does not end";
    std::this_thread::sleep_for(1ms);
  }
}

// A gate that a walk hook waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    // Arrival is recorded under the mutex, so waitArrived sees it even when it is called after the
    // walk got here. Both directions share one condition variable, hence notify_all.
    arrived_ = true;
    cv_.notify_all();
    // The gate never closes again: once open_ is set, later hook calls pass straight through and
    // the rest of the walk runs unhindered.
    cv_.wait(lock, [this] { return open_; });
  }
  bool waitArrived() {
    std::unique_lock lock(mu_);
    // Gives false after 30 seconds, so a walk that never reaches the hook fails the test instead
    // of hanging it.
    return cv_.wait_for(lock, 30s, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

// Keeps order and duplicates, so the tests can check the exact sequence of metrics, including
// repeated names.
std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// Runs a real collector on a temporary directory with a manual clock, so a test decides when a
// folder is due. Walks run on their own thread, and every test must let them end before the
// fixture's members go away.
class FolderCollectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The wait comes first: the hook may only be cleared once no walk runs, and a running walk may
    // still use the gate or the counter.
    waitForWalks();
    setWalkHookForTest(nullptr);
  }
  std::shared_ptr<Collector> make(std::vector<std::string> folders,
                                  std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithLogger(logger_), WithFolders(std::move(folders)),
                             WithStatePath(statePath()), WithClock(clock_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewCollector("test-host", opts);
  }
  std::vector<metrics::Metric> collect(Collector& c) {
    auto r = c.Collect(base::Context::Background());
    EXPECT_TRUE(r);
    // A failed collection is recorded and gives an empty list, so the checks that follow fail on
    // missing metrics instead of reading an error as a value.
    return r ? *r : std::vector<metrics::Metric>{};
  }
  // One collection to schedule the walk, and one after it ended to report it.
  std::vector<metrics::Metric> collectWalked(Collector& c) {
    // The first collection's metrics are dropped because they cannot be relied on to include the
    // walk it has just scheduled.
    collect(c);
    waitForWalks();
    return collect(c);
  }
  std::string statePath() const { return dir_.Path("state/tripwire.json"); }
  base::Json stateDoc() const {
    // A state file that is missing or does not parse gives a null document.
    auto j = base::ParseJson(stelvarin::testing::ReadFileOrEmpty(statePath()));
    return j ? *j : base::Json();
  }

  TempDir dir_;
  // What walk hooks use lives here, so that it outlives every walk (TearDown waits for them).
  Gate gate_;
  // Atomic because the hook counts on the walk's thread while the test reads on its own.
  std::atomic<int> entries_{0};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Built from sink_, so it must stay declared after it.
  log::Logger logger_{sink_, log::Level::kDebug};
  testing::ManualClock clock_{base::Time{}};
};

TEST_F(FolderCollectorTest, FirstWalkReportsOnlyTheCountAndAddsNothingToTheTotals) {
  const std::string docs = dir_.Path("docs");
  const std::string a = dir_.WriteFile("docs/a.txt", "a");
  dir_.WriteFile("docs/sub/b.docx.locked", "b");
  clock_.set(ctimeOf(a) + 1h);
  // The trailing slash is dropped: metrics and state name the folder without it.
  auto c = make({docs + "/"});
  auto ms = collectWalked(*c);
  EXPECT_THAT(names(ms),
              ElementsAreArray({"tripwire_folder_readable", "tripwire_walk_complete",
                                "tripwire_files_total", "tripwire_folders_change_spike",
                                "tripwire_suspicious_files_total", "tripwire_folders_unreadable"}));
  EXPECT_EQ(value(ms, "tripwire_folder_readable", {{"folder", docs}}), 1);
  EXPECT_EQ(value(ms, "tripwire_walk_complete", {{"folder", docs}}), 1);
  // The .locked file counts towards the total, yet the suspicious total stays 0 because a first
  // walk judges nothing.
  EXPECT_EQ(value(ms, "tripwire_files_total", {{"folder", docs}}), 2);
  EXPECT_EQ(value(ms, "tripwire_folders_change_spike"), 0);
  EXPECT_EQ(value(ms, "tripwire_suspicious_files_total"), 0);
  EXPECT_EQ(value(ms, "tripwire_folders_unreadable"), 0);
  for (const auto& m : ms) EXPECT_EQ(m.Labels.at("host"), "test-host");

  base::Json doc = stateDoc();
  const base::Json& folder = doc["folders"][docs];
  // The baseline holds the time the walk was scheduled at, not when it ended, so changes made
  // during a walk count in the next one.
  EXPECT_EQ(folder["last_walk_start"], formatStateTime(clock_.Now()));
  EXPECT_EQ(folder["total"], 2);
  EXPECT_EQ(folder["errors"], 0);
  EXPECT_TRUE(folder["history"].is_null());
}

TEST_F(FolderCollectorTest, LaterWalksReportChangesSuspectsAndUnreadableFolders) {
  const std::string docs = dir_.Path("docs");
  const std::string gone = dir_.Path("gone");
  const std::string a = dir_.WriteFile("docs/a.txt", "a");
  // A file changed exactly at the walk's start would count as changed next time; one nanosecond
  // later keeps a.txt out of the 8 expected below.
  clock_.set(ctimeOf(a) + 1ns);
  auto c = make({docs, gone});
  auto first = collectWalked(*c);
  EXPECT_EQ(value(first, "tripwire_folder_readable", {{"folder", gone}}), 0);
  EXPECT_EQ(value(first, "tripwire_folders_unreadable"), 1);

  const base::Time since = clock_.Now();
  for (int i = 1; i <= 7; ++i) {
    changeAfter(dir_.WriteFile("docs/q" + std::to_string(i) + ".xlsx.locked", "xyz"), since);
  }
  changeAfter(dir_.WriteFile("docs/plain.txt", "hello"), since);
  clock_.advance(15min);
  auto ms = collectWalked(*c);
  // The expected order is all of docs, its suspects, the single metric of the unreadable folder,
  // then the totals over all folders.
  std::vector<std::string> want{"tripwire_folder_readable", "tripwire_walk_complete",
                                "tripwire_files_total",     "tripwire_files_changed",
                                "tripwire_bytes_changed",   "tripwire_change_spike",
                                "tripwire_suspicious_files"};
  // Seven files are suspicious, but only kMaxSuspects (5) are named; the count metric still says
  // 7.
  for (int i = 0; i < 5; ++i) want.emplace_back("tripwire_suspicious_file");
  for (const char* n : {"tripwire_folder_readable", "tripwire_folders_change_spike",
                        "tripwire_suspicious_files_total", "tripwire_folders_unreadable"}) {
    want.emplace_back(n);
  }
  EXPECT_THAT(names(ms), ElementsAreArray(want));
  EXPECT_EQ(value(ms, "tripwire_files_total", {{"folder", docs}}), 9);
  EXPECT_EQ(value(ms, "tripwire_files_changed", {{"folder", docs}}), 8);
  // Seven files of 3 bytes and one of 5 make 26.
  EXPECT_EQ(value(ms, "tripwire_bytes_changed", {{"folder", docs}}), 7 * 3 + 5);
  // No spike: 8 changes are far below the 200 needed, and no earlier count is recorded.
  EXPECT_EQ(value(ms, "tripwire_change_spike", {{"folder", docs}}), 0);
  EXPECT_EQ(value(ms, "tripwire_suspicious_files", {{"folder", docs}}), 7);
  EXPECT_EQ(value(ms, "tripwire_suspicious_file",
                  {{"folder", docs},
                   {"file", "q1.xlsx.locked"},
                   {"reason", "ransomware extension .locked"}}),
            1);
  EXPECT_EQ(value(ms, "tripwire_suspicious_file", {{"file", "q5.xlsx.locked"}}), 1);
  // A metric that does not exist reads as NaN, so this shows that the sixth suspect is not named.
  EXPECT_TRUE(std::isnan(value(ms, "tripwire_suspicious_file", {{"file", "q6.xlsx.locked"}})));
  EXPECT_EQ(value(ms, "tripwire_folder_readable", {{"folder", gone}}), 0);
  EXPECT_EQ(value(ms, "tripwire_suspicious_files_total"), 7);
  EXPECT_EQ(value(ms, "tripwire_folders_unreadable"), 1);
  // Only the second walk adds a count; the first one took the baseline alone.
  EXPECT_EQ(stateDoc()["folders"][docs]["history"], base::Json::parse("[8]"));

  // Not walked again before the interval has passed; the result is reported meanwhile.
  setWalkHookForTest([this](std::string_view point, const std::string&) {
    // Head reads call the hook too, so only the "entry" point is counted.
    if (point == "entry") ++entries_;
  });
  clock_.advance(14min);
  EXPECT_EQ(value(collectWalked(*c), "tripwire_files_changed", {{"folder", docs}}), 8);
  EXPECT_EQ(entries_.load(), 0);
  // Now 15 minutes have passed since the last walk was scheduled. The new walk looks at 9 entries
  // and finds 0 changed, since the earlier changes lie before that walk's start.
  clock_.advance(1min);
  EXPECT_EQ(value(collectWalked(*c), "tripwire_files_changed", {{"folder", docs}}), 0);
  EXPECT_EQ(entries_.load(), 9);
}

TEST_F(FolderCollectorTest, AfterARestartEveryFolderIsWalkedAtOnceAgainstItsBaseline) {
  const std::string docs = dir_.Path("docs");
  const std::string a = dir_.WriteFile("docs/a.txt", "a");
  clock_.set(ctimeOf(a) + 1ns);
  // This collector is gone when the statement ends, so the next one can know the baseline only
  // from the state file.
  collectWalked(*make({docs}));
  changeAfter(a, clock_.Now());
  auto ms = collectWalked(*make({docs}));  // the same time: attempts are not kept
  EXPECT_EQ(value(ms, "tripwire_files_total", {{"folder", docs}}), 1);
  // Having this metric at all proves the baseline was loaded, as a first walk would report only
  // the total.
  EXPECT_EQ(value(ms, "tripwire_files_changed", {{"folder", docs}}), 1);
}

TEST_F(FolderCollectorTest, WalkPastItsDeadlineReportsOnlyThatItIsIncomplete) {
  const std::string docs = dir_.Path("docs");
  dir_.WriteFile("docs/a.txt", "a");
  clock_.set(base::Now());
  // One nanosecond has run out before the walk can finish.
  auto c = make({docs}, {WithWalkDeadline(1ns)});
  auto ms = collectWalked(*c);
  EXPECT_THAT(names(ms),
              ElementsAreArray({"tripwire_folder_readable", "tripwire_walk_complete",
                                "tripwire_folders_change_spike", "tripwire_suspicious_files_total",
                                "tripwire_folders_unreadable"}));
  EXPECT_EQ(value(ms, "tripwire_walk_complete", {{"folder", docs}}), 0);
  // An incomplete walk stores no baseline, so the folder's next walk is still its first.
  EXPECT_FALSE(stateDoc()["folders"].contains(docs));
}

TEST_F(FolderCollectorTest, CollectNeverWaitsForAWalk) {
  const std::string docs = dir_.Path("docs");
  dir_.WriteFile("docs/a.txt", "a");
  clock_.set(base::Now());
  setWalkHookForTest([this](std::string_view, const std::string&) { gate_.wait(); });
  auto c = make({docs});
  auto first = collect(*c);
  // Without this wait the walk might not have reached the hook yet, and the checks below would not
  // test a held walk.
  ASSERT_TRUE(gate_.waitArrived());
  EXPECT_THAT(stelvarin::testing::ThreadNames(), Contains("stv-tw-walk"));
  // The walk is held: collections go on without its result and start no second walk.
  clock_.advance(1h);
  // An hour is well past the 15-minute interval, so only the running walk keeps a second one from
  // starting.
  auto held = collect(*c);
  EXPECT_TRUE(named(held, "tripwire_folder_readable").empty());
  EXPECT_EQ(runningWalksForTest(), 1);
  gate_.open();
  waitForWalks();
  EXPECT_EQ(value(collect(*c), "tripwire_files_total", {{"folder", docs}}), 1);
}

TEST_F(FolderCollectorTest, CollectorCanBeDestroyedDuringAWalk) {
  const std::string docs = dir_.Path("docs");
  dir_.WriteFile("docs/a.txt", "a");
  dir_.WriteFile("docs/b.txt", "b");
  clock_.set(base::Now());
  setWalkHookForTest([this](std::string_view, const std::string&) { gate_.wait(); });
  // With two files in docs, the walk still has an entry to look at after the gate opens.
  auto c = make({docs, dir_.Path("other")});
  collect(*c);
  ASSERT_TRUE(gate_.waitArrived());
  ASSERT_TRUE(c->Close());
  c.reset();
  // The walk goes on only now, after the collector was closed and released. The test passes if the
  // walk ends without needing it.
  gate_.open();
  waitForWalks();
}

}  // namespace
}  // namespace stelvarin::collectors::tripwire
