/*
 * Checks canary parsing, file hashing and the collector's gauges, state file and warnings against
 * real files in temporary directories. The tests of fileHash stand alone, while the collector
 * tests share a fixture that holds one directory, one log sink and one clock moved by hand. A test
 * there changes the disk or the clock, runs a collection and reads back the metrics, the JSON
 * state or the log. Collectors built in the same test use the same state file, so building a
 * second one stands for a restart. The hash hook belongs to no collector, so a test that sets it
 * must clear it before its captured variables go away.
 */
#include "collectors/tripwire/tripwire.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/digest.h"
#include "base/file.h"
#include "base/json.h"
#include "collectors/tripwire/test_util.h"
#include "log/logger.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::tripwire {
namespace {

using stelvarin::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testutil;
namespace fs = std::filesystem;

// Has the 64 digits that parseCanary demands of a pin, yet is the hash of none of the contents
// used here, so a canary pinned to it reads as modified.
const std::string kHexA = std::string(64, 'a');

TEST(ParseCanary, Table) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    canarySpec want;
  };
  // Cleaning works on the text alone, so none of these paths has to exist. A pin needs exactly 64
  // digits: with 63 or 65 the suffix stays part of the path and the pin is empty. The first row
  // checks cleaning and lower-casing together.
  const Case cases[] = {
      {"/srv/docs/../docs/pw.txt@sha256:" + upper, {"/srv/docs/pw.txt", lower}},
      {"  /srv/a.txt@sha256:" + lower + "\t", {"/srv/a.txt", lower}},
      {"/srv/a.txt@sha256:" + lower.substr(1),  // 63 digits: all of it is the path
       {"/srv/a.txt@sha256:" + lower.substr(1), ""}},
      {"/srv/a.txt@sha256:" + lower + "0", {"/srv/a.txt@sha256:" + lower + "0", ""}},
      {"/srv//x/./y.txt", {"/srv/x/y.txt", ""}},
      {"/srv/Contract (signed).docx@sha256:" + lower, {"/srv/Contract (signed).docx", lower}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCanary(c.text), c.want) << c.text;
  }
  // The text tells whether a pin is set but leaves out the hash itself.
  EXPECT_EQ(parseCanary("/a@sha256:" + lower).Text(), "/a (pinned=true)");
  EXPECT_EQ(parseCanary("/a").Text(), "/a (pinned=false)");
}

TEST(FileHash, HashesTheFirst64MiB) {
  TempDir dir;
  auto small = fileHash(dir.WriteFile("a.txt", "hello"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->hex, base::Sha256Hex("hello"));
  EXPECT_EQ(small->size, 5);
  // An empty file is a success with the hash of zero bytes, not a failure, so it can serve as a
  // canary.
  auto empty = fileHash(dir.WriteFile("e.txt", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hex, base::Sha256Hex(""));

  // A sparse file past the limit: only its first 64 MiB (all zeros) count.
  const std::string big = dir.Path("big.bin");
  {
    // The inner block closes the descriptor before the file is hashed. ftruncate only sets the
    // length, 67108864 + 4096 = 67112960 bytes, so the file takes hardly any disk space.
    base::UniqueFd fd(::open(big.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), kMaxHashBytes + 4096), 0);
  }
  auto h = fileHash(big);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, kMaxHashBytes);
  // Zeros past the limit would still show: SHA-256 depends on the length too, so hashing even one
  // byte more gives another digest.
  EXPECT_EQ(h->hex, base::Sha256Hex(std::string(static_cast<size_t>(kMaxHashBytes), '\0')));
}

// What classify makes of every way fileHash fails, the swaps between the status and the open
// included.
TEST(FileHash, StatesOfFailures) {
  TempDir dir;
  const std::string real = dir.WriteFile("real.txt", "secret");
  // The target is a readable regular file, so only the refusal to follow links can make this path
  // fail.
  ASSERT_EQ(::symlink(real.c_str(), dir.Path("link.txt").c_str()), 0);
  fs::create_directory(dir.Path("dir"));
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
  // this case also shows that the hashing does not wait.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string_view want;
  };
  const Case cases[] = {
      {dir.Path("nothing.txt"), kMissing},
      {dir.Path("no/such/dir.txt"), kMissing},
      {dir.Path("link.txt"), kModified},  // a link, even to an identical file
      {dir.Path("dir"), kModified},
      {dir.Path("fifo"), kModified},
      {"/dev/null", kModified},
      {real + "/below", kUnreadable},  // ENOTDIR
  };
  for (const auto& c : cases) {
    auto h = fileHash(c.path);
    // Must stop the test on an unexpected success, because the next line reads the error, which
    // exists only after a failure.
    ASSERT_FALSE(h) << c.path;
    EXPECT_EQ(classify(h.error()), c.want) << c.path << ": " << h.error().Text();
  }
}

TEST(FileHash, SwapsBetweenStatusAndOpenAreModified) {
  TempDir dir;
  const std::string canary = dir.WriteFile("canary.txt", "secret");
  // Holds the same bytes as the canary, as does the replacement file below, so the contents cannot
  // give a swap away; only the identity or type of the opened file can.
  const std::string other = dir.WriteFile("other.txt", "secret");
  struct Case {
    const char* what;
    std::function<void()> swap;
    std::string_view want;
  };
  // The replacement is written under another name and renamed over the canary. Both files exist at
  // that moment, so their inode numbers differ; removing the canary and creating it again could
  // reuse the number.
  const Case cases[] = {
      {"fifo",
       [&] {
         fs::remove(canary);
         ASSERT_EQ(::mkfifo(canary.c_str(), 0600), 0);
       },
       kModified},
      {"link",
       [&] {
         fs::remove(canary);
         ASSERT_EQ(::symlink(other.c_str(), canary.c_str()), 0);
       },
       kModified},
      {"replaced", [&] { fs::rename(dir.WriteFile("new.txt", "secret"), canary); }, kModified},
      {"deleted", [&] { fs::remove(canary); }, kMissing},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. Writing through a leftover link could change other.txt,
    // and opening a leftover FIFO for writing could block. Removing a path that is already gone is
    // no error.
    fs::remove(canary);
    dir.WriteFile("canary.txt", "secret");
    // The status has been taken when the hook runs and the open is still to come, so the swap
    // lands exactly between the two.
    setHashHookForTest([&](const std::string& p) {
      if (p == canary) c.swap();
    });
    const auto start = std::chrono::steady_clock::now();
    auto h = fileHash(canary);
    // Cleared before any assertion can leave the function, since the hook refers to local
    // variables of this test.
    setHashHookForTest(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(classify(h.error()), c.want) << c.what << ": " << h.error().Text();
  }
}

// Root passes every permission check, so this runs the program again as nobody, which prints
// the state of the canary named in the environment.
TEST(FileHash, DirectoryWithoutSearchPermissionIsUnreadable) {
  // The child process runs this very test, and the variable alone tells the two roles apart. The
  // child must return here, or it would go on to set up a directory of its own. It reports by
  // printing, so its own test passes whatever the state is.
  if (const char* p = std::getenv("STV_TRIPWIRE_CHILD_CANARY")) {
    auto h = fileHash(p);
    std::cout << "state=" << (h ? std::string(kIntact) : std::string(classify(h.error()))) << "\n";
    return;
  }
  TempDir dir;
  // The file is readable by everyone and the temporary directory is opened to everyone, so the
  // missing search bit on "locked" is the only thing that can stop the child. Without the wider
  // mode on the parent, the failure could come from the wrong directory.
  const std::string canary = dir.WriteFile("locked/pw.txt", "secret", 0644);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(dir.Path("locked").c_str(), 0600);  // no search permission for anyone but root
  // An ordinary user lacks the search permission even as the owner, so the check can be made in
  // this process.
  if (::geteuid() != 0) {
    auto h = fileHash(canary);
    ASSERT_FALSE(h);
    EXPECT_EQ(classify(h.error()), kUnreadable);
    return;
  }
  auto r = runAsNobody("FileHash.DirectoryWithoutSearchPermissionIsUnreadable",
                       {{"STV_TRIPWIRE_CHILD_CANARY", canary}});
  if (!r) GTEST_SKIP() << "setpriv cannot run this program as nobody here";
  EXPECT_THAT(r->out, HasSubstr("state=unreadable\n")) << r->out << r->err;
}

// A collector over a temporary directory with a clock the test moves.
class CollectorTest : public ::testing::Test {
 protected:
  // Each call gives a new collector over the same state file, clock and log sink. The volume
  // pattern points into the temporary directory, so share volumes of the host running the tests
  // play no part.
  std::shared_ptr<Collector> make(std::vector<std::string> canaries) {
    return NewCollector("test-host", {WithLogger(logger_), WithCanaries(std::move(canaries)),
                                      WithStatePath(statePath()),
                                      WithVolumePattern(dir_.Path("volume*")), WithClock(clock_)});
  }
  // Uses EXPECT because ASSERT can only leave a function that returns void. After a failed
  // collection the caller gets an empty list.
  std::vector<metrics::Metric> collect(Collector& c) {
    auto r = c.Collect(base::Context::Background());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<metrics::Metric>{};
  }
  // The fixture does not create the "state" directory; the collector's first save does.
  std::string statePath() const { return dir_.Path("state/tripwire.json"); }
  base::Json stateDoc() const {
    auto j = base::ParseJson(stelvarin::testing::ReadFileOrEmpty(statePath()));
    return j ? *j : base::Json();
  }
  void advance(std::chrono::nanoseconds d) { clock_.advance(d); }

  TempDir dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Must stay below sink_: members are built in the order of their declaration, and this one takes
  // the sink pointer.
  log::Logger logger_{sink_, log::Level::kDebug};
  // A time with nanoseconds, so the state file must keep them.
  testing::ManualClock clock_{base::Time(std::chrono::nanoseconds(1765832645123456789))};
};

TEST_F(CollectorTest, LearnsAtFirstSightAndReportsChangesForGood) {
  const std::string canary = dir_.WriteFile("share/pw.txt", "hunter2");
  const std::string gone = dir_.WriteFile("share/gone.txt", "x");
  auto c = make({canary, gone});
  EXPECT_TRUE(c->Enabled());
  EXPECT_EQ(c->Name(), "tripwire");
  auto ms = collect(*c);
  EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "intact");
  EXPECT_EQ(value(ms, "tripwire_canary_intact", {{"canary", canary}}), 1);
  EXPECT_EQ(value(ms, "tripwire_canaries_watched"), 2);
  EXPECT_EQ(value(ms, "tripwire_canaries_tampered"), 0);
  EXPECT_EQ(value(ms, "tripwire_canaries_unreadable"), 0);
  // All metrics of a collection carry the clock's time, which stands still unless the test moves
  // it.
  for (const auto& m : ms) {
    EXPECT_EQ(m.Labels.at("host"), "test-host");
    EXPECT_EQ(m.Timestamp, clock_.Now());
    EXPECT_EQ(m.Type, metrics::kGauge);
  }
  // No shares: no snapshot metrics at all.
  EXPECT_TRUE(named(ms, "tripwire_canary_snapshots_bad").empty());

  auto doc = stateDoc();
  EXPECT_EQ(doc["canaries"][canary]["sha256"], base::Sha256Hex("hunter2"));
  EXPECT_EQ(doc["canaries"][canary]["size"], 7);
  auto first_seen = parseStateTime(doc["canaries"][canary]["first_seen"].get<std::string>());
  ASSERT_TRUE(first_seen);
  EXPECT_EQ(*first_seen, clock_.Now());

  // The new text has the same 7 bytes in length as the old one, so the size cannot reveal the
  // change; only the hash can.
  dir_.WriteFile("share/pw.txt", "hunter3");
  fs::remove(gone);
  // The second round matters: had the first one learned the changed file as its new baseline, this
  // one would report it as intact.
  for (int i = 0; i < 2; ++i) {
    advance(std::chrono::minutes(1));
    ms = collect(*c);
    EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "modified");
    EXPECT_EQ(value(ms, "tripwire_canary_intact", {{"canary", canary}}), 0);
    EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", gone), "missing");
    EXPECT_EQ(value(ms, "tripwire_canaries_tampered"), 2);
  }
  // After a restart the learned hash still holds.
  auto restarted = make({canary, gone});
  // The new collector knows only what the state file holds. Without the saved hash it would learn
  // "hunter3" at first sight and call it intact.
  ms = collect(*restarted);
  EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "modified");
  EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", gone), "missing");
  // The streamed part is evaluated only when the check fails, so indexing the first line is fine
  // while the log is empty. It also shows that a state file absent at the first start is not worth
  // a warning.
  EXPECT_TRUE(sink_->Records().empty()) << sink_->Lines()[0];
}

TEST_F(CollectorTest, APinAlwaysWinsAndKeepsFirstSeen) {
  const std::string canary = dir_.WriteFile("pw.txt", "hunter2");
  const std::string pin = base::Sha256Hex("hunter2");
  const base::Time learned_at = clock_.Now();
  // The collector is gone at the end of this statement, so the state file alone carries the
  // learned hash over to the next one.
  collect(*make({canary}));  // learned unpinned first

  advance(std::chrono::hours(1));
  // The file is unchanged, but the pin replaces the learned hash, so the canary now counts as
  // modified.
  auto ms = collect(*make({canary + "@sha256:" + kHexA}));
  EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "modified");
  auto doc = stateDoc();
  EXPECT_EQ(doc["canaries"][canary]["sha256"], kHexA);
  EXPECT_EQ(doc["canaries"][canary]["size"], -1);  // the file did not match the pin
  EXPECT_EQ(*parseStateTime(doc["canaries"][canary]["first_seen"].get<std::string>()), learned_at);

  advance(std::chrono::hours(1));
  // The correct pin replaces the wrong one. The file matches again, so the size goes from -1 back
  // to 7, while first_seen stays at the time two hours earlier.
  ms = collect(*make({canary + "@sha256:" + pin}));
  EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "intact");
  doc = stateDoc();
  EXPECT_EQ(doc["canaries"][canary]["sha256"], pin);
  EXPECT_EQ(doc["canaries"][canary]["size"], 7);
  EXPECT_EQ(*parseStateTime(doc["canaries"][canary]["first_seen"].get<std::string>()), learned_at);

  // A pinned canary that cannot be hashed at first sight still gets its baseline.
  const std::string missing = dir_.Path("missing.txt");
  ms = collect(*make({missing + "@sha256:" + kHexA}));
  EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", missing), "missing");
  EXPECT_EQ(stateDoc()["canaries"][missing]["size"], -1);
  // An unpinned one learns nothing.
  const std::string missing2 = dir_.Path("missing2.txt");
  collect(*make({missing2}));
  // A baseline for an unhashed, unpinned canary would hold no hash to compare with, so the file is
  // learned only once it can be read.
  EXPECT_FALSE(stateDoc()["canaries"].contains(missing2));
}

TEST_F(CollectorTest, TwentyGaugesAtMostButTotalsCountEveryCanary) {
  std::vector<std::string> canaries;
  for (int i = 0; i < 25; ++i) {
    canaries.push_back(dir_.Path("c" + std::to_string(i) + ".txt"));
    // Writes c0 to c21, so c22, c23 and c24 are missing.
    if (i < 22) dir_.WriteFile("c" + std::to_string(i) + ".txt", "x");  // the last 3 are missing
  }
  const std::string fifo = dir_.Path("c21.txt");
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // a FIFO in a canary's place
  auto ms = collect(*make(canaries));
  auto gauges = named(ms, "tripwire_canary_intact");
  ASSERT_EQ(gauges.size(), 20u);
  EXPECT_EQ(gauges.front().Labels.at("canary"), canaries[0]);
  EXPECT_EQ(gauges.back().Labels.at("canary"), canaries[19]);
  EXPECT_EQ(value(ms, "tripwire_canaries_watched"), 25);
  // Three missing files and the FIFO make 4. All of them come after the first 20 canaries, so the
  // total has to include canaries that get no gauge.
  EXPECT_EQ(value(ms, "tripwire_canaries_tampered"), 4);
  // The order of the totals.
  std::vector<std::string> tail;
  // With 20 gauges at indexes 0 to 19, index 20 is the first total. No share or folder is in use,
  // so nothing else follows the three totals.
  for (size_t i = 20; i < ms.size(); ++i) tail.push_back(ms[i].Name);
  EXPECT_THAT(tail, ElementsAre("tripwire_canaries_watched", "tripwire_canaries_tampered",
                                "tripwire_canaries_unreadable"));
}

TEST_F(CollectorTest, ASwappedInFIFODoesNotHoldTheCollection) {
  const std::string canary = dir_.WriteFile("pw.txt", "hunter2");
  auto c = make({canary});
  // Learns the hash first, so that the next collection has a baseline and the FIFO appears in the
  // place of a known file.
  collect(*c);
  setHashHookForTest([&](const std::string& p) {
    if (p != canary) return;
    fs::remove(canary);
    ASSERT_EQ(::mkfifo(canary.c_str(), 0600), 0);
  });
  const auto start = std::chrono::steady_clock::now();
  auto ms = collect(*c);
  setHashHookForTest(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "modified");
}

TEST_F(CollectorTest, CollectionsLeaveTheCanariesAlone) {
  const std::string a = dir_.WriteFile("a.txt", "alpha", 0444);
  const std::string b = dir_.WriteFile("b.txt", "beta", 0640);
  struct stat before_a {
  }, before_b{};
  ASSERT_EQ(::stat(a.c_str(), &before_a), 0);
  ASSERT_EQ(::stat(b.c_str(), &before_b), 0);
  // One canary is learned and the other pinned, so both ways of getting a baseline are run 50
  // times.
  auto c = make({a, b + "@sha256:" + base::Sha256Hex("beta")});
  for (int i = 0; i < 50; ++i) {
    advance(std::chrono::minutes(1));
    auto ms = collect(*c);
    ASSERT_EQ(value(ms, "tripwire_canaries_tampered"), 0);
  }
  struct stat after_a {
  }, after_b{};
  ASSERT_EQ(::stat(a.c_str(), &after_a), 0);
  ASSERT_EQ(::stat(b.c_str(), &after_b), 0);
  EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(a), "alpha");
  EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(b), "beta");
  EXPECT_EQ(after_a.st_mode, before_a.st_mode);
  EXPECT_EQ(after_b.st_mode, before_b.st_mode);
  // Modification times are compared down to the nanosecond. Access times are not, since merely
  // reading a file may update them.
  EXPECT_EQ(after_a.st_mtim.tv_nsec, before_a.st_mtim.tv_nsec);
  EXPECT_EQ(after_a.st_mtim.tv_sec, before_a.st_mtim.tv_sec);
}

// Shares live below <tmp>/volume1; snapshot names give UTC times ("GMT+00").
class SnapshotTest : public CollectorTest {
 protected:
  // Creates an empty snapshot directory of the share and returns its absolute path; the caller
  // adds the canary's copy.
  std::string snapshot(const std::string& name, base::Time t) {
    // Snapshot names hold whole seconds, so the fraction of the clock's time is dropped.
    const int64_t s = base::UnixSeconds(t);
    time_t tt = static_cast<time_t>(s);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. gmtime_r gives UTC, which
    // keeps the "GMT+00" prefix true in whatever time zone the test runs.
    std::snprintf(buf, sizeof buf, "GMT+00-%04d.%02d.%02d-%02d.%02d.%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    fs::create_directories(dir_.Path("volume1/@sharesnap/" + name + "/" + buf));
    return dir_.Path(std::string("volume1/@sharesnap/") + name + "/" + buf);
  }
};

TEST_F(SnapshotTest, TheNewestSnapshotIsCheckedOnlyWhenNotOlderThanFirstSeen) {
  const std::string canary = dir_.WriteFile("volume1/docs/Finance/pw.txt", "hunter2");
  // Lies below no volume, so it must never get a snapshot gauge, though it is watched like the
  // other one.
  const std::string outside = dir_.WriteFile("elsewhere/pw.txt", "x");
  const std::string older = snapshot("docs", clock_.Now() - std::chrono::hours(1));
  // WriteFile takes a path relative to the temporary directory, so that directory and the slash
  // after it are cut off. The copy sits at the same place below the snapshot as the canary does
  // below its share.
  dir_.WriteFile(older.substr(dir_.path().size() + 1) + "/Finance/pw.txt", "hunter2");
  auto c = make({canary, outside});
  auto ms = collect(*c);
  // The only snapshot predates the first sight: nothing to say about the copy, but shares are
  // in use, so the totals are there.
  EXPECT_TRUE(named(ms, "tripwire_canary_snapshot_intact").empty());
  EXPECT_EQ(value(ms, "tripwire_canary_snapshots_bad"), 0);
  EXPECT_EQ(value(ms, "tripwire_canary_snapshots_unreadable"), 0);

  // The canary was first seen at hour 0, this snapshot is from hour 1 and the next collection runs
  // at hour 2, so the snapshot is newer than the baseline and already in the past.
  const std::string newer = snapshot("docs", clock_.Now() + std::chrono::hours(1));
  dir_.WriteFile(newer.substr(dir_.path().size() + 1) + "/Finance/pw.txt", "hunter2");
  advance(std::chrono::hours(2));
  ms = collect(*c);
  auto snaps = named(ms, "tripwire_canary_snapshot_intact");
  // Two canaries and two snapshots still give one gauge: the older snapshot is passed over and the
  // other canary has no share.
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Value, 1);
  EXPECT_EQ(snaps[0].Labels, (metrics::Labels{{"canary", canary},
                                              {"share", "docs"},
                                              {"snapshot", fs::path(newer).filename().string()},
                                              {"state", "intact"},
                                              {"host", "test-host"}}));
  // The snapshot gauge follows the canary's own gauge.
  std::vector<std::string> order;
  for (const auto& m : ms) order.push_back(m.Name);
  EXPECT_THAT(order,
              ElementsAre("tripwire_canary_intact", "tripwire_canary_snapshot_intact",
                          "tripwire_canary_intact", "tripwire_canaries_watched",
                          "tripwire_canaries_tampered", "tripwire_canaries_unreadable",
                          "tripwire_canary_snapshots_bad", "tripwire_canary_snapshots_unreadable"));

  // An encrypted copy in the newest snapshot is bad, a deleted one too; the live canary is fine.
  dir_.WriteFile(newer.substr(dir_.path().size() + 1) + "/Finance/pw.txt", "encrypted!");
  ms = collect(*c);
  EXPECT_EQ(canaryState(ms, "tripwire_canary_snapshot_intact", canary), "modified");
  EXPECT_EQ(value(ms, "tripwire_canary_snapshots_bad"), 1);
  EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "intact");
  fs::remove(newer + "/Finance/pw.txt");
  ms = collect(*c);
  EXPECT_EQ(canaryState(ms, "tripwire_canary_snapshot_intact", canary), "missing");
  // Modified and missing copies count alike, and the total is made anew in each collection, so it
  // stays at 1 instead of growing to 2.
  EXPECT_EQ(value(ms, "tripwire_canary_snapshots_bad"), 1);
}

TEST_F(CollectorTest, StateProblemsMeanRelearningWithAWarning) {
  const std::string canary = dir_.WriteFile("pw.txt", "hunter2");
  struct Case {
    std::string content;  // empty: a directory in the state file's place
    const char* warning;  // nullptr: none
  };
  // The rows cover text that is no JSON, a field or container of the wrong type, a time that does
  // not parse and a document that is no object. "null" counts as an empty state. The directory
  // fails at reading, before any parsing, and so has its own message.
  const Case cases[] = {
      {"{not json", "tripwire baseline is corrupt; relearning"},
      {R"({"canaries": {")" + canary + R"(": {"sha256": 5}}})",
       "tripwire baseline is corrupt; relearning"},
      {R"({"canaries": [], "folders": {}})", "tripwire baseline is corrupt; relearning"},
      {R"({"canaries": {")" + canary + R"(": {"first_seen": "yesterday"}}})",
       "tripwire baseline is corrupt; relearning"},
      {"[1, 2]", "tripwire baseline is corrupt; relearning"},
      {"null", nullptr},
      {"", "tripwire baseline unreadable; relearning"},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    // Removes whatever the previous case left, be it a file or a directory, so that each case
    // starts from its own content.
    fs::remove_all(dir_.Path("state"));
    if (c.content.empty()) {
      fs::create_directories(statePath());
    } else {
      dir_.WriteFile("state/tripwire.json", c.content);
    }
    auto tw = make({canary});
    auto ms = collect(*tw);
    EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "intact") << c.content;
    auto warned = c.warning ? sink_->WithMsg(c.warning) : std::vector<base::Json>{};
    if (c.warning) {
      ASSERT_EQ(warned.size(), 1u) << c.content;
      EXPECT_EQ(warned[0]["path"], statePath());
      EXPECT_EQ(warned[0]["level"], "WARN");
      EXPECT_TRUE(warned[0].contains("error"));
    }
    // Skipped for the directory case, where no file stands at the path to be read back.
    if (!c.content.empty()) {
      // The relearned state was written over the bad file.
      EXPECT_EQ(stateDoc()["canaries"][canary]["sha256"], base::Sha256Hex("hunter2")) << c.content;
    }
  }
}

// The save fails in every collection here; each distinct error is logged once until a save
// succeeds. Root writes into read-only directories, so the failures come from what stands in
// the state file's place.
TEST_F(CollectorTest, SaveFailuresWarnOncePerDistinctError) {
  const std::string canary = dir_.WriteFile("pw.txt", "hunter2");
  const std::string msg = "tripwire baseline could not be saved; a restart would relearn it";
  // With a regular file named "state", nothing can be created below it.
  dir_.WriteFile("state", "a file where the state directory should be");
  auto c = make({canary});
  for (int i = 0; i < 3; ++i) {
    auto ms = collect(*c);
    // A failed save does not disturb the readings: the baseline in memory is still used.
    EXPECT_EQ(canaryState(ms, "tripwire_canary_intact", canary), "intact");
  }
  EXPECT_EQ(sink_->WithMsg(msg).size(), 1u);

  // Another error: a non-empty directory in the file's place.
  fs::remove(dir_.Path("state"));
  // The file inside keeps the directory from being empty, so it cannot simply be replaced.
  dir_.WriteFile("state/tripwire.json/keep", "x");
  for (int i = 0; i < 3; ++i) collect(*c);
  auto warned = sink_->WithMsg(msg);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1]["path"], statePath());
  EXPECT_NE(warned[0]["error"], warned[1]["error"]);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_.Path("state"))) {
    // With position 0, rfind can match only at the start of the name, so npos means the name lacks
    // this prefix.
    EXPECT_EQ(e.path().filename().string().rfind(".tripwire-", 0), std::string::npos) << e.path();
  }

  // A success clears the warning; the same error is then logged again.
  fs::remove_all(dir_.Path("state"));
  collect(*c);
  EXPECT_TRUE(fs::is_regular_file(statePath()));
  fs::remove_all(dir_.Path("state"));
  dir_.WriteFile("state/tripwire.json/keep", "x");
  collect(*c);
  // One warning for the first error, one for the second and one more for the second error's return
  // after the successful save.
  EXPECT_EQ(sink_->WithMsg(msg).size(), 3u);
}

TEST_F(CollectorTest, SaveWritesAPrivateFileInAPrivateDirectory) {
  // With the mask at 0 the modes on disk are exactly those asked for, so a usual mask cannot hide
  // a request for wider ones. The mask belongs to the whole process, so it is set again right
  // after the collection.
  const std::string canary = dir_.WriteFile("pw.txt", "hunter2");
  ::umask(0);
  collect(*make({canary}));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
  // Drops the file type bits and keeps the permissions together with the set-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.Path("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The folders map is written in full, though no folder is configured.
  EXPECT_EQ(stateDoc()["folders"], base::Json::object());
}

TEST(Options, ParseTrimAndKeepDefaults) {
  auto c = NewCollector(
      "h", {WithCanaries({"", "  ", " /a/../b.txt "}), WithFolders({" /srv/x/ ", "", " "}),
            WithStatePath(""), WithWalkInterval(std::chrono::minutes(0))});
  // Blank entries vanish, and " /a/../b.txt " is trimmed before it is cleaned to "/b.txt". The
  // count is asserted first because the next line indexes the list.
  ASSERT_EQ(c->canaries().size(), 1u);
  EXPECT_EQ(c->canaries()[0].path, "/b.txt");
  EXPECT_EQ(c->folders(), std::vector<std::string>{"/srv/x"});
  EXPECT_TRUE(c->Enabled());
  // A list of blanks alone leaves nothing to watch, so the collector is not enabled.
  EXPECT_FALSE(NewCollector("h", {WithCanaries({" "})})->Enabled());
  // Without a state file nothing is written and nothing is logged.
  auto r = c->Collect(base::Context::Background());
  // Neither the canary nor the folder has to exist: an absent one is part of the reading, not a
  // failure of the collection.
  ASSERT_TRUE(r);
  // Close does not wait for a folder walk that the collection may have started.
  EXPECT_TRUE(c->Close());
}

}  // namespace
}  // namespace stelvarin::collectors::tripwire
