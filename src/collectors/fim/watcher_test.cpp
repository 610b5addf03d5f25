#include "collectors/fim/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>

#include "collectors/fim/test_util.h"
#include "tests/support/heap_peak.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::fim {
namespace {

using namespace std::chrono_literals;
using stelvarin::testing::TempDir;

using testutil::ev;
using testutil::FakeNotifier;

class WatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<watcher> make(const std::vector<std::string>& roots, WatcherOptions o = {}) {
    o.clock = clock_;
    o.notifier = [this]() -> base::Result<std::unique_ptr<platform::FileNotifier>> {
      return std::unique_ptr<platform::FileNotifier>(std::make_unique<FakeNotifier>(fake_));
    };
    return watcher::newWatcher(roots, log::Logger(sink_, log::Level::kDebug), o);
  }
  void advance(std::chrono::nanoseconds d) { clock_.advance(d); }
  // Pushes an event and waits until the watcher's task has handled it and waits for more.
  void push(base::Result<platform::FileEvent> ev) {
    std::unique_lock lock(fake_->mu);
    const size_t want = fake_->delivered + 1;
    fake_->queue.push_back(std::move(ev));
    fake_->cv.notify_all();
    fake_->cv.wait(lock, [&] { return fake_->delivered >= want && fake_->waiting; });
  }
  std::vector<std::string> watched() {
    std::lock_guard lock(fake_->mu);
    return fake_->watched;
  }
  bool logged(const std::string& msg) {
    for (const auto& l : sink_->Lines()) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) return true;
    }
    return false;
  }

  TempDir tmp_;
  std::shared_ptr<FakeNotifier::Shared> fake_ = std::make_shared<FakeNotifier::Shared>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  stelvarin::testing::ManualClock clock_ =
      stelvarin::testing::ManualClock::after(std::chrono::hours(1000));
};

TEST_F(WatcherTest, APathIsTakenOnceAfterItHasBeenQuiet) {
  const std::string dir = tmp_.Path("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto w = make({dir});
  ASSERT_TRUE(w);
  EXPECT_EQ(watched(), std::vector<std::string>{dir});
  EXPECT_EQ(w->watchCount(), 1);

  const std::string f = dir + "/f";
  push(ev(f));
  advance(200ms);
  push(ev(f));
  advance(200ms);
  push(ev(f));
  advance(749ms);
  EXPECT_TRUE(w->drainDirty().empty());
  advance(1ms);
  EXPECT_EQ(w->drainDirty(), std::vector<std::string>{f});
  EXPECT_TRUE(w->drainDirty().empty());

  // Put back, a path is taken at once; one that had a new event meanwhile keeps its time.
  const std::string g = dir + "/g";
  push(ev(g));
  w->requeue({f, g});
  auto got = w->drainDirty();
  EXPECT_EQ(got, std::vector<std::string>{f});
  advance(750ms);
  EXPECT_EQ(w->drainDirty(), std::vector<std::string>{g});
  w->close();
  w->close();
}

TEST_F(WatcherTest, AnOverflowIsReportedOnceAndANewDirectoryIsWatchedAlone) {
  const std::string dir = tmp_.Path("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto w = make({dir});
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->takeOverflow());
  push(base::Fail(platform::kEventsLost, "file-change events were lost"));
  EXPECT_TRUE(w->takeOverflow());
  EXPECT_FALSE(w->takeOverflow());
  EXPECT_TRUE(logged("FIM real-time events overflowed; a full walk will reconcile"));

  const std::string sub = dir + "/sub";
  std::filesystem::create_directories(sub + "/inner");
  push(ev(sub, true));
  EXPECT_EQ(watched(), (std::vector<std::string>{dir, sub}));
  // One unit for dir, then 1 + its one entry for sub.
  EXPECT_EQ(w->watchCount(), 1 + 2);
  // A created file is dirty, never watched.
  std::ofstream(dir + "/file") << "x";
  push(ev(dir + "/file", true));
  EXPECT_EQ(watched().size(), 2u);
}

TEST_F(WatcherTest, TheBudgetIsChargedPerAdditionAndReachingItIsFinal) {
  const std::string small = tmp_.Path("small");
  const std::string big = tmp_.Path("big");
  std::filesystem::create_directories(small + "/child");
  tmp_.WriteFile("small/passwd", "x");
  tmp_.WriteFile("small/group", "x");
  std::filesystem::create_directories(big);
  for (int i = 0; i < kWatchLimit; ++i) tmp_.WriteFile("big/f" + std::to_string(i), "");
  // Two file roots in one directory charge it twice; the child directory is added too.
  auto w = make({small + "/group", small + "/passwd", small, big, small + "/child"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->watchCount(), kWatchLimit);
  // small (4 units) twice for the file roots, small again and its child (1), then big does not
  // fit and nothing after it is added.
  EXPECT_EQ(watched(), (std::vector<std::string>{small, small, small, small + "/child"}));
  EXPECT_TRUE(logged("FIM watch limit reached; some paths are periodic-only"));
}

// The dirty set holds no more paths than its bound and no more bytes than its budget; further
// paths are counted and left out, and room made by a drain is taken again.
TEST_F(WatcherTest, TheDirtySetIsBoundedInPathsAndBytes) {
  const std::string dir = tmp_.Path("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string a = dir + "/a", b = dir + "/b", c = dir + "/c",
                    longer = dir + "/" + std::string(200, 'l');
  struct Case {
    std::string name;
    size_t maxDirty, maxDirtyBytes;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"two paths", 2, size_t{16} << 20, {a, b}},
      // Room for a, b and c, but not for the long one as well.
      {"bytes", 100, 3 * (a.size() + 96) + 150, {a, b, c}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_ = std::make_shared<FakeNotifier::Shared>();
    auto w = make({dir}, {.maxDirty = k.maxDirty, .maxDirtyBytes = k.maxDirtyBytes});
    ASSERT_TRUE(w);
    for (const auto& p : {a, b, c, longer, a}) push(ev(p));
    EXPECT_EQ(w->takeDropped(), 4 - k.kept.size());
    EXPECT_EQ(w->takeDropped(), 0u);
    advance(1s);
    auto got = w->drainDirty();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, k.kept);
    // Drained, the room is free; put back beyond it, paths are counted as well.
    push(ev(longer));
    w->requeue({a, b, c});
    EXPECT_EQ(w->takeDropped(), 2u);
    w->close();
  }
}

// A watched directory holding 5,000 subdirectories with names of 200 bytes is past the budget
// at once: none of its subdirectories can be added, and none of their names are kept.
TEST_F(WatcherTest, SubdirectoriesPastTheBudgetAreNotListed) {
  if (!stelvarin::testing::HeapPeakAvailable()) GTEST_SKIP() << stelvarin::testing::kNoHeapPeak;
  const std::string wide = tmp_.Path("wide");
  ASSERT_EQ(::mkdir(wide.c_str(), 0700), 0);
  testutil::makeEntries(wide, 5000, "d", 200, true);
  stelvarin::testing::HeapPeak heap;
  auto w = make({wide});
  const int64_t growth = heap.Growth();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->watchCount(), kWatchLimit);
  EXPECT_TRUE(watched().empty());
  EXPECT_LT(growth, int64_t{512} << 10);
  w->close();
}

TEST(WatcherCreateTest, WithoutANotifierTheWatcherIsNone) {
  auto sink = std::make_shared<log::MemorySink>();
  WatcherOptions o;
  o.notifier = []() -> base::Result<std::unique_ptr<platform::FileNotifier>> {
    return base::Fail("inotify_init1: Too many open files");
  };
  EXPECT_EQ(watcher::newWatcher({"/etc"}, log::Logger(sink, log::Level::kInfo), o), nullptr);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("periodic-only"), std::string::npos);
  EXPECT_NE(sink->Lines()[0].find("Too many open files"), std::string::npos);
}

}  // namespace
}  // namespace stelvarin::collectors::fim
