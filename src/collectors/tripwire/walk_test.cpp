#include "collectors/tripwire/walk.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "collectors/tripwire/test_util.h"
#include "collectors/tripwire/tripwire.h"
#include "log/logger.h"
#include "tests/support/heap_peak.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::tripwire {
namespace {

using stelvarin::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Duration kNoLimit = 10min;

// The latest change time of the files given, plus a nanosecond: a walk scheduled then sees none
// of them as changed.
base::Time after(std::initializer_list<std::string> paths) {
  base::Time latest = kZeroTime;
  for (const auto& p : paths) latest = std::max(latest, ctimeOf(p));
  return latest + 1ns;
}

void setBaseline(walkShared& sh, const std::string& folder, folderBaseline b) {
  if (!sh.st) sh.st.emplace();
  sh.st->Folders[folder] = std::move(b);
}

folderBaseline baselineOf(walkShared& sh, const std::string& folder) {
  std::lock_guard lock(sh.mu);
  auto it = sh.st->Folders.find(folder);
  return it == sh.st->Folders.end() ? folderBaseline{} : it->second;
}

const base::Time kLongAgo = base::Time(std::chrono::seconds(1'000'000'000));  // 2001

class WalkTest : public ::testing::Test {
 protected:
  void TearDown() override { setWalkHookForTest(nullptr); }
  TempDir dir_;
};

TEST(Spike, ByTheMedianOfTheHistory) {
  const std::vector<int64_t> tens(8, 10);
  const std::vector<int64_t> median25{1, 2, 3, 25, 25, 90, 100, 400};  // upper middle: 25
  struct Case {
    int64_t changed;
    std::vector<int64_t> history;
    bool want;
  };
  const Case cases[] = {
      {200, tens, true},
      {199, tens, false},  // below 200
      {250, median25, false},
      {251, median25, true},
      {100000, std::vector<int64_t>(7, 0), false},  // fewer than 8 walks recorded
      {200, std::vector<int64_t>(8, 0), true},
      {5000, {1, 1, 1, 1, 500, 500, 500, 500, 500}, false},  // odd length: the middle, 500
      {5001, {1, 1, 1, 1, 500, 500, 500, 500, 500}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSpike(c.changed, c.history), c.want) << c.changed << " of " << c.history.size();
  }
}

TEST(Spike, ByVanishedFiles) {
  struct Case {
    int64_t lastTotal, lastErrors, total, errors;
    bool want;
  };
  const Case cases[] = {
      {1000, 0, 800, 0, false},  // a drop of 200 is not above max(200, 200)
      {1000, 0, 799, 0, true},
      {1000, 0, 799, 1, false},  // more errors than before: hidden, not gone
      {1000, 3, 799, 3, true},
      {2000, 0, 1600, 0, false},  // above 400 needed
      {2000, 0, 1599, 0, true},
      {100, 0, 0, 0, false},  // never above 200
      {0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    folderBaseline last;
    last.Total = c.lastTotal;
    last.Errors = c.lastErrors;
    EXPECT_EQ(isDrop(last, c.total, c.errors), c.want) << c.lastTotal << " -> " << c.total;
  }
}

TEST_F(WalkTest, FirstWalkTakesOnlyTheBaseline) {
  dir_.WriteFile("docs/a.txt", "a");
  dir_.WriteFile("docs/sub/b.txt", "bb");
  walkShared sh;
  sh.st.emplace();
  const base::Time t = base::Now();
  auto r = walkFolder(sh, dir_.Path("docs"), t, kNoLimit);
  EXPECT_TRUE(r.readable && r.complete && r.baselineOnly);
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.changed, 0);
  EXPECT_EQ(baselineOf(sh, dir_.Path("docs")), (folderBaseline{t, 2, 0, {}}));
}

TEST_F(WalkTest, CountsFilesChangedSinceTheLastCompleteWalk) {
  const std::string folder = dir_.Path("docs");
  const std::string a = dir_.WriteFile("docs/a.txt", "a");
  const std::string b = dir_.WriteFile("docs/sub/b.txt", "0123456789");
  const std::string c = dir_.WriteFile("docs/sub/deeper/c.txt", "c");
  const base::Time since = after({a, b, c});
  changeAfter(b, since);  // a status change alone counts
  walkShared sh;
  setBaseline(sh, folder, {since, 3, 0, {4, 5}});
  const base::Time t = since + 15min;
  auto r = walkFolder(sh, folder, t, kNoLimit);
  EXPECT_TRUE(r.readable && r.complete);
  EXPECT_FALSE(r.baselineOnly);
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.changedBytes, 10);
  EXPECT_FALSE(r.spike);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(baselineOf(sh, folder), (folderBaseline{t, 3, 0, {4, 5, 1}}));

  // A file changed exactly at the last start counts as changed.
  setBaseline(sh, folder, {ctimeOf(b), 3, 0, {}});
  EXPECT_EQ(walkFolder(sh, folder, t, kNoLimit).changed, 1);
  setBaseline(sh, folder, {ctimeOf(b) + 1ns, 3, 0, {}});
  EXPECT_EQ(walkFolder(sh, folder, t, kNoLimit).changed, 0);
}

TEST_F(WalkTest, HistoryKeepsTheLast96Walks) {
  dir_.WriteFile("docs/a.txt", "a");
  walkShared sh;
  std::vector<int64_t> history(96);
  for (size_t i = 0; i < history.size(); ++i) history[i] = static_cast<int64_t>(i);
  setBaseline(sh, dir_.Path("docs"), {kLongAgo, 1, 0, history});
  walkFolder(sh, dir_.Path("docs"), base::Now(), kNoLimit);
  const auto kept = baselineOf(sh, dir_.Path("docs")).History;
  ASSERT_EQ(kept.size(), 96u);
  EXPECT_EQ(kept.front(), 1);
  EXPECT_EQ(kept.back(), 1);  // this walk's one changed file
}

TEST_F(WalkTest, ManyVanishedFilesAreASpike) {
  dir_.WriteFile("docs/left.txt", "a");
  walkShared sh;
  setBaseline(sh, dir_.Path("docs"), {kLongAgo, 1000, 0, {}});
  auto r = walkFolder(sh, dir_.Path("docs"), base::Now(), kNoLimit);
  EXPECT_TRUE(r.spike);
  EXPECT_EQ(r.total, 1);
}

TEST_F(WalkTest, SkipsSkippedDirectoriesButNotTheWatchedFolder) {
  dir_.WriteFile("docs/a.txt", "a");
  dir_.WriteFile("docs/@eaDir/thumb.txt", "t");
  dir_.WriteFile("docs/.Spotlight-V100/store.db", "s");
  dir_.WriteFile("docs/x/.fseventsd/log", "l");
  dir_.WriteFile("docs/x/@EADIR/kept.txt", "k");  // compared exactly as named
  dir_.WriteFile("@eaDir/b.txt", "b");
  dir_.WriteFile("@eaDir/@eaDir/c.txt", "c");
  walkShared sh;
  setBaseline(sh, dir_.Path("docs"), {kLongAgo, 0, 0, {}});
  setBaseline(sh, dir_.Path("@eaDir"), {kLongAgo, 0, 0, {}});
  auto docs = walkFolder(sh, dir_.Path("docs"), base::Now(), kNoLimit);
  EXPECT_EQ(docs.total, 2);
  EXPECT_EQ(docs.changed, 2);
  auto root = walkFolder(sh, dir_.Path("@eaDir"), base::Now(), kNoLimit);
  EXPECT_TRUE(root.complete);
  EXPECT_EQ(root.total, 1);
}

TEST_F(WalkTest, FolderGivenAsALinkIsListableButNotDescended) {
  dir_.WriteFile("real/a.txt", "a");
  dir_.WriteFile("real/b.txt", "b");
  ASSERT_EQ(::symlink(dir_.Path("real").c_str(), dir_.Path("link").c_str()), 0);
  dir_.WriteFile("docs/c.txt", "c");
  ASSERT_EQ(::symlink(dir_.Path("real").c_str(), dir_.Path("docs/inner").c_str()), 0);
  walkShared sh;
  sh.st.emplace();
  auto r = walkFolder(sh, dir_.Path("link"), base::Now(), kNoLimit);
  EXPECT_TRUE(r.readable && r.complete);
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(walkFolder(sh, dir_.Path("docs"), base::Now(), kNoLimit).total,
            1);  // link not followed

  auto missing = walkFolder(sh, dir_.Path("nothing"), base::Now(), kNoLimit);
  EXPECT_FALSE(missing.readable);
  EXPECT_FALSE(missing.complete);
  auto file = walkFolder(sh, dir_.Path("docs/c.txt"), base::Now(), kNoLimit);
  EXPECT_FALSE(file.readable);
  EXPECT_FALSE(sh.st->Folders.contains(dir_.Path("nothing")));
}

TEST_F(WalkTest, VanishedEntriesAreErrors) {
  dir_.WriteFile("docs/a.txt", "a");
  dir_.WriteFile("docs/gone.txt", "g");
  dir_.WriteFile("docs/gonedir/x.txt", "x");
  dir_.WriteFile("docs/z.txt", "z");
  setWalkHookForTest([](std::string_view point, const std::string& path) {
    if (point != "entry") return;
    if (path.ends_with("/gone.txt") || path.ends_with("/gonedir")) fs::remove_all(path);
  });
  walkShared sh;
  setBaseline(sh, dir_.Path("docs"), {kLongAgo, 4, 0, {}});
  auto r = walkFolder(sh, dir_.Path("docs"), base::Now(), kNoLimit);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.errors, 2);
  EXPECT_EQ(baselineOf(sh, dir_.Path("docs")).Errors, 2);
}

// Root reads every directory, so this runs the program again as nobody, which prints what the
// walk of the folder named in the environment found.
TEST_F(WalkTest, UnreadableSubdirectoryIsOneError) {
  if (const char* folder = std::getenv("STV_TRIPWIRE_CHILD_WALK")) {
    walkShared sh;
    setBaseline(sh, folder, {kLongAgo, 0, 0, {}});
    auto r = walkFolder(sh, folder, base::Now(), kNoLimit);
    std::cout << "complete=" << r.complete << " total=" << r.total << " errors=" << r.errors
              << "\n";
    return;
  }
  ::chmod(dir_.path().c_str(), 0755);
  dir_.WriteFile("docs/a.txt", "a", 0644);
  dir_.WriteFile("docs/locked/b.txt", "b", 0644);
  dir_.WriteFile("docs/open/c.txt", "c", 0644);
  ::chmod(dir_.Path("docs").c_str(), 0755);
  ::chmod(dir_.Path("docs/open").c_str(), 0755);
  ::chmod(dir_.Path("docs/locked").c_str(), 0700);
  const std::string want = "complete=1 total=2 errors=1\n";
  if (::geteuid() != 0) {
    walkShared sh;
    setBaseline(sh, dir_.Path("docs"), {kLongAgo, 0, 0, {}});
    auto r = walkFolder(sh, dir_.Path("docs"), base::Now(), kNoLimit);
    EXPECT_EQ(r.total, 2);
    EXPECT_EQ(r.errors, 1);
    return;
  }
  auto r = runAsNobody("WalkTest.UnreadableSubdirectoryIsOneError",
                       {{"STV_TRIPWIRE_CHILD_WALK", dir_.Path("docs")}});
  if (!r) GTEST_SKIP() << "setpriv cannot run this program as nobody here";
  EXPECT_THAT(r->out, ::testing::HasSubstr(want)) << r->out << r->err;
}

TEST_F(WalkTest, JudgesAtMost2000HeadsAndHoldsFiveSuspects) {
  const std::string folder = dir_.Path("photos");
  fs::create_directories(folder);
  for (int i = 0; i < 2010; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/img%04d.png", i);
    std::FILE* f = std::fopen((folder + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a png at all", f);  // 16 bytes
    std::fclose(f);
  }
  walkShared sh;
  setBaseline(sh, folder, {kLongAgo, 2010, 0, {}});
  auto r = walkFolder(sh, folder, base::Now(), kNoLimit);
  EXPECT_EQ(r.total, 2010);
  EXPECT_EQ(r.changed, 2010);
  EXPECT_EQ(r.changedBytes, 2010 * 16);
  EXPECT_EQ(r.suspicious, 2000);
  const std::string why = "content does not match .png";
  EXPECT_THAT(r.suspects, ElementsAre(suspect{"img0000.png", why}, suspect{"img0001.png", why},
                                      suspect{"img0002.png", why}, suspect{"img0003.png", why},
                                      suspect{"img0004.png", why}));
}

TEST_F(WalkTest, FifosNeverHangTheWalk) {
  const std::string folder = dir_.Path("share");
  dir_.WriteFile("share/a.csv", "a,b\n");
  const std::string swapped = dir_.WriteFile("share/sub/swapped.csv", "1,2\n");
  ASSERT_EQ(::mkfifo(dir_.Path("share/pipe.csv").c_str(), 0666), 0);
  // Between the status of the changed file and the read of its head, a FIFO takes its place.
  setWalkHookForTest([&](std::string_view point, const std::string& path) {
    if (point != "head" || path != swapped) return;
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  });
  walkShared sh;
  setBaseline(sh, folder, {kLongAgo, 2, 0, {}});
  auto walk =
      std::async(std::launch::async, [&] { return walkFolder(sh, folder, base::Now(), kNoLimit); });
  if (walk.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the walk hangs on a FIFO";
    // Opening the write ends releases a reader blocked in its open.
    for (const auto& p : {swapped, dir_.Path("share/pipe.csv")}) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  auto r = walk.get();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.total, 2);  // the FIFO is not a file; the swapped one was when its status was read
  EXPECT_EQ(r.changed, 2);
  EXPECT_EQ(r.errors, 0);  // a head that cannot be read is passed over
  EXPECT_EQ(r.suspicious, 0);
}

TEST_F(WalkTest, WalkPastItsDeadlineKeepsTheBaseline) {
  const std::string folder = dir_.Path("docs");
  const std::string a = dir_.WriteFile("docs/a.txt", "a");
  const std::string b = dir_.WriteFile("docs/b.txt", "b");
  const base::Time since = after({a, b});
  walkShared sh;
  const folderBaseline before{since, 2, 0, {0}};
  setBaseline(sh, folder, before);
  changeAfter(a, since);

  auto stopped = walkFolder(sh, folder, since + 15min, 1ns);
  EXPECT_TRUE(stopped.readable);
  EXPECT_FALSE(stopped.complete);
  EXPECT_EQ(stopped.total, 0);
  EXPECT_EQ(stopped.changed, 0);
  EXPECT_EQ(baselineOf(sh, folder), before);

  // The next complete walk still counts the change since the last complete one.
  changeAfter(b, since);
  auto done = walkFolder(sh, folder, since + 30min, kNoLimit);
  EXPECT_TRUE(done.complete);
  EXPECT_EQ(done.changed, 2);
  EXPECT_EQ(baselineOf(sh, folder), (folderBaseline{since + 30min, 2, 0, {0, 2}}));
}

// Builds a tree below the directory dirfd with mkdirat and openat only, so that it may be
// deeper than a path can name.
class treeBuilder {
 public:
  explicit treeBuilder(const std::string& root)
      : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~treeBuilder() { ::close(fd_); }
  // A chain of levels directories named "a", with the file "f" in the top directory and in each
  // one of the chain.
  void chain(int levels) {
    int cur = ::dup(fd_);
    for (int i = 0;; ++i) {
      file(cur, "f");
      if (i == levels) break;
      ASSERT_EQ(::mkdirat(cur, "a", 0700), 0) << i;
      const int next = ::openat(cur, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(next, 0) << i;
      ::close(cur);
      cur = next;
    }
    ::close(cur);
  }
  // Removes a chain from the bottom up by moving each level's child up in place of it, so no
  // path longer than three names is needed however deep the chain is.
  void removeChain() {
    while (::renameat(fd_, "a/a", fd_, "up") == 0) {
      ::unlinkat(fd_, "a/f", 0);
      ASSERT_EQ(::unlinkat(fd_, "a", AT_REMOVEDIR), 0);
      ASSERT_EQ(::renameat(fd_, "up", fd_, "a"), 0);
    }
  }
  // n files named f00000 ... in the directory rel ("" for the top), which is made when missing;
  // with a length, each name is padded to it.
  void files(const std::string& rel, int n, size_t length = 0) {
    int dir = ::dup(fd_);
    if (!rel.empty()) {
      ::mkdirat(fd_, rel.c_str(), 0700);
      ::close(dir);
      dir = ::openat(fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir, 0) << rel;
    }
    for (int i = 0; i < n; ++i) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "f%05d", i);
      std::string name = digits;
      if (name.size() < length) name.resize(length, 'x');
      file(dir, name.c_str());
    }
    ::close(dir);
  }

 private:
  static void file(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  int fd_;
};

// A tree shaped by whoever writes into the share neither grows the walk's stack, open
// descriptors or memory with its depth, nor lets the walk look at more than its bound of
// entries; what was left out is counted and one warning names the bound.
TEST_F(WalkTest, DeepAndWideTreesStopAtTheWalksBounds) {
  struct Case {
    std::string name;
    std::function<void(treeBuilder&)> build;
    walkBounds bounds;
    int64_t total, leftOut;
    std::string limit;  // of the warning, empty for none
  } cases[] = {
      // Directories down to 12 levels below the folder are listed; the 13th is not entered.
      {"300 levels", [](treeBuilder& t) { t.chain(300); }, {}, 13, 1, "12 levels"},
      {"12 levels", [](treeBuilder& t) { t.chain(12); }, {}, 13, 0, ""},
      {"13 levels", [](treeBuilder& t) { t.chain(13); }, {}, 13, 1, "12 levels"},
      {"wide folder", [](treeBuilder& t) { t.files("", 250); }, {12, 100}, 100, 150, "100 entries"},
      {"exactly the bound", [](treeBuilder& t) { t.files("", 100); }, {12, 100}, 100, 0, ""},
      // The folder's three entries and 50 of d1 are listed, 47 of the 50 of d2, and d3 is no
      // longer entered.
      {"wide subdirectories",
       [](treeBuilder& t) {
         t.files("d1", 50);
         t.files("d2", 50);
         t.files("d3", 50);
       },
       {12, 100},
       97,
       4,
       "100 entries"},
      {"both bounds",
       [](treeBuilder& t) {
         t.chain(5);
         t.files("z", 40);
       },
       {3, 20},
       4 + 11,
       1 + 29,
       "3 levels, 20 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string folder = tmp.Path("share");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    treeBuilder t(folder);
    c.build(t);
    auto sink = std::make_shared<log::MemorySink>();
    walkShared sh;
    setBaseline(sh, folder, {kLongAgo, 0, 0, {}});
    auto r = walkFolder(sh, folder, base::Now(), kNoLimit, log::Logger(sink, log::Level::kDebug),
                        c.bounds);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.total, c.total);
    EXPECT_EQ(r.changed, c.total);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.leftOut, c.leftOut);
    auto warned = sink->WithMsg("tripwire folder walk hit its size cap");
    EXPECT_EQ(warned.size(), c.limit.empty() ? 0u : 1u);
    if (!c.limit.empty() && warned.size() == 1) {
      EXPECT_EQ(warned[0]["level"], "WARN");
      EXPECT_EQ(warned[0]["folder"], folder);
      EXPECT_EQ(warned[0]["limit"], c.limit);
      EXPECT_EQ(warned[0]["left_out"], c.leftOut);
    }
    t.removeChain();
  }
}

// One directory of a share holding 200,000 changed files with names of 200 bytes, 40 MB of
// names: the files are counted while the directory is read and only the 2,000 whose heads are
// judged wait by name, so the walk's heap stays a small part of that.
TEST_F(WalkTest, AFlatDirectoryOfManyFilesIsCountedWithoutItsListing) {
  if (!testing::HeapPeakAvailable()) GTEST_SKIP() << testing::kNoHeapPeak;
  const std::string folder = dir_.Path("share");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  treeBuilder(folder).files("", 200000, 200);
  walkShared sh;
  setBaseline(sh, folder, {kLongAgo, 200000, 0, {}});
  testing::HeapPeak heap;
  auto r = walkFolder(sh, folder, base::Now(), kNoLimit);
  const int64_t growth = heap.Growth();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.total, 200000);
  EXPECT_EQ(r.changed, 200000);
  EXPECT_EQ(r.leftOut, 0);
  EXPECT_LT(growth, int64_t{4} << 20);
}

// Subdirectory names wait within their budget of bytes: the first in byte order are walked,
// the rest are left out with the same warning as the other bounds; changed files whose names do
// not fit are counted but not judged.
TEST_F(WalkTest, SubdirectoryNamesPastTheirBudgetAreLeftOut) {
  const std::string folder = dir_.Path("share");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  treeBuilder t(folder);
  // 300 directories of one file each; one block of names and its index hold about 250 names
  // of this length.
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d", i);
    t.files(std::string(name) + std::string(250, 'x'), 1);
  }
  dir_.WriteFile("share/z.txt", "z");
  auto sink = std::make_shared<log::MemorySink>();
  walkShared sh;
  setBaseline(sh, folder, {kLongAgo, 0, 0, {}});
  const walkBounds bounds{.maxNameBytes = (size_t{64} << 10) + 4096};
  auto r =
      walkFolder(sh, folder, base::Now(), kNoLimit, log::Logger(sink, log::Level::kDebug), bounds);
  EXPECT_TRUE(r.complete);
  EXPECT_GT(r.leftOut, 0);
  EXPECT_EQ(r.total + r.leftOut, 300 + 1);
  EXPECT_EQ(r.changed, r.total);
  auto warned = sink->WithMsg("tripwire folder walk hit its size cap");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["limit"], std::to_string(bounds.maxNameBytes) + " bytes of names");
  EXPECT_EQ(warned[0]["left_out"], r.leftOut);
}

TEST_F(WalkTest, ReadHeadReadsAtMost4096BytesOfRegularFilesOnly) {
  dir_.WriteFile("big.bin", std::string(10000, 'x'));
  dir_.WriteFile("small.bin", "abc");
  dir_.WriteFile("empty.bin", "");
  ASSERT_EQ(::symlink(dir_.Path("big.bin").c_str(), dir_.Path("link.bin").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.Path("fifo.bin").c_str(), 0600), 0);
  EXPECT_EQ(readHead(AT_FDCWD, dir_.Path("big.bin")).value_or("?"), std::string(4096, 'x'));
  EXPECT_EQ(readHead(AT_FDCWD, dir_.Path("small.bin")).value_or("?"), "abc");
  EXPECT_EQ(readHead(AT_FDCWD, dir_.Path("empty.bin")).value_or("?"), "");
  EXPECT_FALSE(readHead(AT_FDCWD, dir_.Path("link.bin")));
  EXPECT_FALSE(readHead(AT_FDCWD, dir_.Path("fifo.bin")));
  EXPECT_FALSE(readHead(AT_FDCWD, dir_.path()));
  EXPECT_FALSE(readHead(AT_FDCWD, dir_.Path("none.bin")));
}

}  // namespace
}  // namespace stelvarin::collectors::tripwire
