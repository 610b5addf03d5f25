// The file-integrity collector's real-time pass, with a fake notifier for the timing and with
// the machine's own notifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "collectors/fim/collector.h"
#include "collectors/fim/collector_test_util.h"

namespace stelvarin::collectors::fim {
namespace {

using namespace std::chrono_literals;
using testutil::changeSummary;
using testutil::CollectorFixture;
using testutil::ev;
using testutil::eventually;
using testutil::writeText;
namespace fs = std::filesystem;

class RealtimeTest : public CollectorFixture {
 protected:
  // A collector with real-time on whose first walk is done and acknowledged.
  std::shared_ptr<Collector> started(std::vector<Option> extra = {}) {
    extra.push_back(WithRealtime(true));
    auto c = make(std::move(extra));
    collect(*c);
    EXPECT_EQ(logged("FIM walk complete"), 1u);
    snapshot(*c);
    c->AckSnapshots();
    return c;
  }
};

TEST_F(RealtimeTest, APathIsExaminedOnceAfterItsQuietPeriod) {
  auto c = started();
  {
    std::lock_guard l(fake_->mu);
    EXPECT_EQ(fake_->watched, std::vector<std::string>{root_});
  }
  const std::string a = root_ + "/a";
  writeText(a, "one");
  push(ev(a));
  advance(200ms);
  writeText(a, "two");
  push(ev(a));
  advance(200ms);
  writeText(a, "three");
  push(ev(a));
  advance(749ms);
  collect(*c);
  EXPECT_TRUE(c->Snapshots().empty());
  advance(1ms);
  auto ms = values(collect(*c));
  EXPECT_EQ(ms["fim_changes_detected"], 1);
  EXPECT_EQ(ms["fim_baseline_rebuilt"], 0);
  EXPECT_EQ(ms["fim_watched_files"], 2);
  base::Json p = snapshot(*c);
  EXPECT_EQ(changeSummary(p), std::vector<std::string>{"modified " + a});
  EXPECT_EQ(p["changes"][0]["detected"], "realtime");
  EXPECT_EQ(p["changes"][0]["size"], 5);
  auto info = sink_->WithMsg("FIM real-time changes");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["changes"], 1);
  EXPECT_EQ(info[0]["files"], 2);

  // The new record and the pending change were written to the manifest.
  LoadResult lr = loadManifest(manifest_);
  ASSERT_TRUE(lr.manifest);
  ASSERT_EQ(lr.manifest->unacked.changes.size(), 1u);
  EXPECT_EQ(lr.manifest->unacked.changes[0].Detected, "realtime");
  EXPECT_EQ(lr.manifest->entries->at(a).Hash, base::Sha256("three"));

  // Examined once: the next pass has nothing to look at, and the next walk finds no change.
  advance(10s);
  collect(*c);
  EXPECT_EQ(sink_->WithMsg("FIM real-time changes").size(), 1u);
  c->AckSnapshots();
  nextHour();
  EXPECT_EQ(values(collect(*c))["fim_changes_detected"], 0);
}

TEST_F(RealtimeTest, APassStoppedByItsDeadlineLeavesTheRestForTheNext) {
  auto c = started();
  writeText(root_ + "/a", "changed");
  writeText(root_ + "/b", "changed");
  push(ev(root_ + "/a"));
  push(ev(root_ + "/b"));
  advance(1s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ASSERT_TRUE(c->Collect(ctx));
  EXPECT_TRUE(c->Snapshots().empty());
  collect(*c);
  EXPECT_EQ(changeSummary(snapshot(*c)),
            (std::vector<std::string>{"modified " + root_ + "/a", "modified " + root_ + "/b"}));
}

TEST_F(RealtimeTest, LostEventsMakeTheNextCollectionWalk) {
  auto c = started();
  advance(5min);
  push(base::Fail(base::Error("inotify queue overflow", &platform::kEventsLost)));
  EXPECT_EQ(logged("FIM real-time events overflowed; a full walk will reconcile"), 1u);
  collect(*c);  // the pass notices the overflow
  EXPECT_EQ(logged("FIM walk complete"), 1u);
  collect(*c);
  EXPECT_EQ(logged("FIM walk complete"), 2u);
  // Other notifier errors are only logged at debug level.
  push(base::Fail(base::MakeError("read failed")));
  collect(*c);
  EXPECT_EQ(logged("FIM file-change notifier error"), 1u);
  EXPECT_EQ(logged("FIM walk complete"), 2u);
}

TEST_F(RealtimeTest, DirtyPathsWaitWhileAWalkRuns) {
  testutil::Gate gate;
  auto c = started({WithWalkHookForTest([&gate](const base::Context&) { gate.pass(); })});
  {
    std::lock_guard l(gate.mu);
    gate.armed = true;
  }
  nextHour();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ASSERT_TRUE(c->Collect(ctx));  // starts the walk, which is held after looking at the files
  gate.waitEntered();
  const std::string a = root_ + "/a";
  writeText(a, "changed");
  push(ev(a));
  advance(1s);
  collect(*c);  // the walk holds the work: the pass waits
  EXPECT_EQ(logged("FIM real-time changes"), 0u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return logged("FIM walk complete") == 2; }));
  // The walk logs its end a moment before it lets go of the work; until then a pass still waits.
  ASSERT_TRUE(eventually([&] {
    collect(*c);
    return logged("FIM real-time changes") > 0;
  }));
  EXPECT_EQ(logged("FIM real-time changes"), 1u);
  EXPECT_EQ(changeSummary(snapshot(*c)), std::vector<std::string>{"modified " + a});
}

// A path that is not in the baseline counts only when the walk would have reached it.
TEST_F(RealtimeTest, NewPathsCountWhenTheWalkWouldReachThem) {
  const std::string etc = dir_.Path("etc");
  ::mkdir(etc.c_str(), 0700);
  writeText(etc + "/passwd", "root:x:0:0");
  ::mkdir((root_ + "/sub").c_str(), 0700);
  ::mkdir(dir_.Path("elsewhere").c_str(), 0700);
  ASSERT_EQ(::symlink(dir_.Path("elsewhere").c_str(), (root_ + "/link").c_str()), 0);
  std::string deep = root_;
  for (int i = 0; i < 13; ++i) {
    deep += "/d";
    ::mkdir(deep.c_str(), 0700);
  }
  auto c = started({WithRoots({etc + "/passwd"})});

  const struct {
    std::string path;
    bool reported;
  } cases[] = {
      {root_ + "/new", true},
      {root_ + "/sub/new", true},
      {etc + "/shadow", false},           // beside a file root
      {dir_.Path("elsewhere/x"), false},  // reached only through a link
      {root_ + "/link/x", false},
      {deep + "/x", false},  // deeper than the walk descends
      {dir_.Path("outside"), false},
  };
  std::vector<std::string> want;
  for (const auto& k : cases) {
    writeText(k.path, "new");
    push(ev(k.path, true));
    if (k.reported) want.push_back("created " + k.path);
  }
  std::sort(want.begin(), want.end());
  advance(1s);
  collect(*c);
  EXPECT_EQ(changeSummary(snapshot(*c)), want);
}

TEST_F(RealtimeTest, ADeletedOrReplacedFileIsReported) {
  auto c = started();
  const std::string a = root_ + "/a", b = root_ + "/b";
  ASSERT_EQ(::unlink(a.c_str()), 0);
  ASSERT_EQ(::unlink(b.c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", b.c_str()), 0);
  push(ev(a));
  push(ev(b, true));
  push(ev(root_ + "/never-there"));
  advance(1s);
  EXPECT_EQ(values(collect(*c))["fim_watched_files"], 1);
  base::Json p = snapshot(*c);
  EXPECT_EQ(changeSummary(p), (std::vector<std::string>{"deleted " + a, "modified " + b}));
  EXPECT_EQ(p["changes"][0]["was_hash"], "sha256:" + base::Sha256Hex("alpha"));
  EXPECT_EQ(p["changes"][0]["was_size"], 5);
  EXPECT_EQ(p["changes"][1]["hash"], "sha256:" + base::Sha256Hex("/etc/hostname"));
  EXPECT_EQ(p["changes"][1]["link"], true);
}

// The real-time pass reports set-id bits and links as a walk does.
TEST_F(RealtimeTest, SetIdBitsAndLinksAreReportedAsAWalkReportsThem) {
  const auto table = testutil::treeChanges();
  for (const auto& t : table) {
    if (t.before) t.before(root_ + "/" + t.name);
  }
  ASSERT_FALSE(HasFatalFailure());
  auto c = started();
  for (const auto& t : table) {
    const std::string path = root_ + "/" + t.name;
    if (t.change) t.change(path);
    push(ev(path, !t.before));
  }
  ASSERT_FALSE(HasFatalFailure());
  advance(1s);
  collect(*c);
  base::Json p = snapshot(*c);
  ASSERT_TRUE(p.is_object());
  std::map<std::string, base::Json> by_path;
  for (const auto& ch : p["changes"]) by_path[ch["path"].get<std::string>()] = ch;
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    auto it = by_path.find(root_ + "/" + t.name);
    ASSERT_EQ(it != by_path.end(), t.kind.has_value());
    if (!t.kind) continue;
    const base::Json& ch = it->second;
    EXPECT_EQ(ch["change"], ChangeKindText(*t.kind));
    EXPECT_EQ(ch["detected"], "realtime");
    if (!t.mode.empty()) {
      EXPECT_EQ(ch["mode"], t.mode);
    }
    EXPECT_EQ(ch.value("link", false), t.link);
    EXPECT_EQ(ch.value("was_link", false), t.wasLink);
  }
  EXPECT_EQ(by_path.size(), p["changes"].size());
}

// Whoever may write in a watched tree can swap a directory on the way to a changed file for a
// link between the event and the pass. The file is looked up from its root's directory one name
// at a time, as the walk does, so a link swapped in is never followed: the file has left the
// watched tree.
TEST_F(RealtimeTest, ADirectorySwappedForALinkIsNeverFollowed) {
  const struct {
    std::string file;  // below the root, in the baseline with the content "original"
    std::string swap;  // the directory on its way that the case replaces, below the root
    std::string with;  // "copy": a link to a copy of it, "changed": a link to a changed copy,
                       // "file": a regular file, "": nothing replaced, the file is rewritten
    std::string change;
  } cases[] = {
      // Today's content elsewhere would hide a change made to the real file.
      {"hide/secret", "hide", "copy", "deleted"},
      {"swap/secret", "swap", "changed", "deleted"},
      {"deep/inner/secret", "deep/inner", "copy", "deleted"},
      {"file/secret", "file", "file", "deleted"},
      {"plain/secret", "", "", "modified"},
  };
  for (const auto& k : cases) {
    fs::create_directories(fs::path(root_ + "/" + k.file).parent_path());
    writeText(root_ + "/" + k.file, "original");
  }
  auto c = started();
  std::vector<std::string> want;
  for (const auto& k : cases) {
    const std::string file = root_ + "/" + k.file;
    if (k.with.empty()) {
      writeText(file, "rewritten");
    } else {
      const std::string dir = root_ + "/" + k.swap;
      const std::string elsewhere = dir_.Path("elsewhere/" + k.swap);
      fs::create_directories(fs::path(elsewhere).parent_path());
      fs::rename(dir, elsewhere);
      if (k.with == "file") {
        writeText(dir, "no directory");
      } else {
        const std::string copy = dir_.Path("copies/" + k.swap);
        fs::create_directories(copy);
        fs::copy(elsewhere, copy, fs::copy_options::recursive);
        if (k.with == "changed") writeText(dir_.Path("copies/" + k.file), "changed");
        fs::create_symlink(copy, dir);
      }
    }
    push(ev(file));
    want.push_back(k.change + " " + file);
  }
  // Changes come in path order.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ')) < b.substr(b.find(' '));
  });
  advance(1s);
  collect(*c);
  EXPECT_EQ(changeSummary(snapshot(*c)), want);
}

// Whoever may write in a watched directory can create files without end. A pass adds new files
// only while the baseline holds fewer than the walk's maxFiles, and the dirty set holds no more
// paths than the walk looks at entries; what is past either is left to the next walk, and the
// report says it is truncated, once with a warning.
TEST_F(RealtimeTest, FilesPastTheWalksBoundsWaitForTheNextWalk) {
  const struct {
    std::string name;
    WalkLimits limits;
    std::vector<std::string> written;  // below the root, an event each, in this order
    std::vector<std::string> changes;  // in path order
    double files;
    int64_t leftOut;
    bool full;  // the baseline stays full: later new files wait too
  } cases[] = {
      {"the file bound",
       {.maxFiles = 3},
       {"e", "c", "d", "a"},
       {"modified a", "created c"},
       3,
       2,
       true},
      // The fourth path has no room in the dirty set.
      {"the entry bound",
       {.maxDirEntries = 3},
       {"c", "a", "d", "e"},
       {"modified a", "created c", "created d"},
       4,
       1,
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    stelvarin::testing::TempDir tmp;
    root_ = tmp.Path("root");
    manifest_ = tmp.Path("state/fim-manifest");
    ::mkdir(root_.c_str(), 0700);
    writeText(root_ + "/a", "alpha");
    writeText(root_ + "/b", "bravo");
    fake_ = std::make_shared<testutil::FakeNotifier::Shared>();
    sink_->Clear();
    auto c = started({WithWalkLimits(k.limits)});
    for (const auto& f : k.written) {
      writeText(root_ + "/" + f, "new " + f);
      push(ev(root_ + "/" + f, f != "a"));
    }
    advance(1s);
    auto ms = values(collect(*c));
    EXPECT_EQ(ms["fim_watched_files"], k.files);
    EXPECT_EQ(ms["fim_walk_truncated"], 1);
    base::Json p = snapshot(*c);
    std::vector<std::string> want;
    for (const auto& w : k.changes) {
      want.push_back(w.substr(0, w.find(' ') + 1) + root_ + "/" + w.substr(w.find(' ') + 1));
    }
    EXPECT_EQ(changeSummary(p), want);
    EXPECT_EQ(p["walk_truncated"], true);
    LoadResult lr = loadManifest(manifest_);
    ASSERT_TRUE(lr.manifest);
    EXPECT_EQ(lr.manifest->entries->size(), static_cast<size_t>(k.files));
    auto warned =
        sink_->WithMsg("FIM real-time pass hit its size cap; files past it wait for the next walk");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["left_out"], k.leftOut);
    c->AckSnapshots();
    if (!k.full) {
      EXPECT_TRUE(c->Close());
      continue;
    }

    // Still past the bound: the next new file waits too, without another warning.
    writeText(root_ + "/f", "new f");
    push(ev(root_ + "/f", true));
    advance(1s);
    ms = values(collect(*c));
    EXPECT_EQ(ms["fim_watched_files"], k.files);
    EXPECT_EQ(sink_->WithMsg("FIM real-time changes").size(), 1u);
    EXPECT_EQ(sink_
                  ->WithMsg("FIM real-time pass hit its size cap; files past it wait for the "
                            "next walk")
                  .size(),
              1u);
    EXPECT_TRUE(c->Close());
  }
}

// A pass writes the manifest at most once per real-time save interval (five minutes); what a
// later pass changed within it is written by the first pass after it, or when the collector
// closes.
TEST_F(RealtimeTest, PassesWriteTheManifestAtMostOncePerInterval) {
  auto c = started();
  const std::string a = root_ + "/a", b = root_ + "/b";
  auto stored = [&](const std::string& path) {
    LoadResult lr = loadManifest(manifest_);
    return lr.manifest ? lr.manifest->entries->at(path).Hash : base::Sha256Digest{};
  };
  writeText(a, "one");
  push(ev(a));
  advance(1s);
  collect(*c);
  EXPECT_EQ(stored(a), base::Sha256("one"));

  advance(1min);
  writeText(b, "two");
  push(ev(b));
  advance(1s);
  collect(*c);
  EXPECT_EQ(changeSummary(snapshot(*c)),
            (std::vector<std::string>{"modified " + a, "modified " + b}));
  EXPECT_EQ(stored(b), base::Sha256("bravo"));  // not yet
  advance(3min);
  collect(*c);
  EXPECT_EQ(stored(b), base::Sha256("bravo"));
  advance(1min);
  collect(*c);  // five minutes after the last write: the pass writes what waits
  EXPECT_EQ(stored(b), base::Sha256("two"));

  writeText(a, "three");
  push(ev(a));
  advance(1s);
  collect(*c);
  EXPECT_EQ(stored(a), base::Sha256("one"));
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(stored(a), base::Sha256("three"));
}

// Without a notifier the collector works with walks alone and does not try again.
TEST_F(RealtimeTest, WithoutANotifierTheCollectorRunsPeriodicOnly) {
  int tries = 0;
  auto c = make({WithRealtime(true),
                 WithNotifier([&tries]() -> base::Result<std::unique_ptr<platform::FileNotifier>> {
                   ++tries;
                   return base::Fail(base::MakeError("too many open files"));
                 })});
  collect(*c);
  advance(2h);
  collect(*c);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(logged("file-change notifier unavailable; FIM runs periodic-only"), 1u);
  EXPECT_EQ(logged("FIM walk complete"), 2u);
  EXPECT_EQ(c->watchCountForTest(), -1);
}

// The machine's own notifier.
class InotifyTest : public RealtimeTest {
 protected:
  void SetUp() override {
    auto n = platform::NewFileNotifier();
    if (!n) GTEST_SKIP() << "no file-change notifier: " << n.error().Text();
    clock_->real = true;
  }
  std::shared_ptr<Collector> startedReal() {
    return started({WithNotifier(platform::NewFileNotifier), WithQuietPeriod(100ms)});
  }
  // Collects until the snapshot lists at least n changes.
  base::Json waitForChanges(Collector& c, size_t n) {
    base::Json p;
    eventually([&] {
      collect(c);
      p = snapshot(c);
      return p.is_object() && p["changes"].size() >= n;
    });
    return p;
  }
};

TEST_F(InotifyTest, WritesCreationsAndDeletionsAreReportedInRealTime) {
  const std::string etc = dir_.Path("etc");
  ::mkdir(etc.c_str(), 0700);
  writeText(etc + "/passwd", "root:x:0:0");
  auto c = started({WithNotifier(platform::NewFileNotifier), WithQuietPeriod(100ms),
                    WithRoots({etc + "/passwd"})});
  const std::string a = root_ + "/a";
  for (const char* v : {"one", "two", "three"}) writeText(a, v);
  base::Json p = waitForChanges(*c, 1);
  EXPECT_EQ(changeSummary(p), std::vector<std::string>{"modified " + a});
  EXPECT_EQ(p["changes"][0]["detected"], "realtime");
  c->AckSnapshots();

  writeText(etc + "/shadow", "beside a file root");
  writeText(root_ + "/new", "in a directory root");
  p = waitForChanges(*c, 1);
  EXPECT_EQ(changeSummary(p), std::vector<std::string>{"created " + root_ + "/new"});
  c->AckSnapshots();

  const std::string b = root_ + "/b";
  ASSERT_EQ(::unlink(a.c_str()), 0);
  ASSERT_EQ(::rename(b.c_str(), dir_.Path("b-moved").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", b.c_str()), 0);
  p = waitForChanges(*c, 2);
  EXPECT_EQ(changeSummary(p), (std::vector<std::string>{"deleted " + a, "modified " + b}));
  c->AckSnapshots();

  // A set-uid bit added and a link repointed, as ln -sfn does it.
  ASSERT_EQ(::chmod((root_ + "/new").c_str(), 04755), 0);
  testutil::pointLink("/etc/shadow", b);
  p = waitForChanges(*c, 2);
  // The two may be found by one pass or by two.
  EXPECT_THAT(changeSummary(p),
              ::testing::UnorderedElementsAre("modified " + b, "attr " + root_ + "/new"));
  for (const auto& ch : p["changes"]) {
    if (ch["change"] == "attr") {
      EXPECT_EQ(ch["mode"], "4755");
    }
  }
}

TEST_F(InotifyTest, ANewDirectoryIsWatchedAloneWhenItAppears) {
  auto c = startedReal();
  const int before = c->watchCountForTest();
  ASSERT_GT(before, 0);
  const std::string staging = dir_.Path("staging/sub");
  ASSERT_EQ(::mkdir(dir_.Path("staging").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  writeText(staging + "/early", "was there before");
  ASSERT_EQ(::mkdir((staging + "/inner").c_str(), 0700), 0);
  const std::string sub = root_ + "/sub";
  ASSERT_EQ(::rename(staging.c_str(), sub.c_str()), 0);
  // The directory with its two entries: three units; its subdirectory is not added.
  ASSERT_TRUE(eventually([&] { return c->watchCountForTest() == before + 3; }));
  writeText(sub + "/late", "made afterwards");
  writeText(sub + "/inner/deeper", "in a directory that is not watched");
  base::Json p = waitForChanges(*c, 1);
  EXPECT_EQ(changeSummary(p), std::vector<std::string>{"created " + sub + "/late"});
}

}  // namespace
}  // namespace stelvarin::collectors::fim
