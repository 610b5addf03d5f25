/*
 * Checks the snapshot name parser against a table, and the share listing and path lookup against
 * real directory trees below a temporary directory. The fixture makes the tree and the pattern
 * that matches its volumes; since each call reads the directories afresh, a test can add to the
 * tree between two calls. The last test can start this program a second time under another user
 * and judge the listing by what that run prints.
 */
#include "sharesnap/sharesnap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::sharesnap {
namespace {

using stelvarin::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Needs a parsed name: an empty t must be ruled out first, as the ASSERT_TRUE in the table loop
// does.
int64_t unixOf(const std::optional<base::Time>& t) { return base::UnixSeconds(*t); }

TEST(ParseName, Table) {
  struct Case {
    const char* name;
    // Every negative value means refusal, so this table cannot hold an instant before 1970.
    int64_t unix_seconds;  // -1: not a snapshot name
  };
  // The sign covers the offset minutes too: local midnight at -05-30 is 05:30 UTC, where minutes
  // counted the other way would give 04:30. Year 0001 has the right form and a valid date and is
  // refused only for its range. Second 60 is refused even though leap seconds exist.
  const Case cases[] = {
      {"GMT+01-2025.06.30-02.00.00", 1751245200},     // 2025-06-30T01:00:00Z
      {"GMT-05-30-2025.01.01-00.00.00", 1735709400},  // 2025-01-01T05:30:00Z
      {"GMT+00-1970.01.01-00.00.00", 0},
      {"GMT+05-45-2024.02.29-05.45.00", 1709164800},  // a leap day: 2024-02-29T00:00:00Z
      {"GMT+01-2025.02.29-02.00.00", -1},             // 2025 is no leap year
      {"GMT+01-1900.02.29-00.00.00", -1},             // nor is 1900
      {"GMT+01-2000.02.29-00.00.00", 951778800},      // but 2000 is
      {"GMT+1-2025.06.30-02.00.00", -1},
      {"GMT+01-2025.6.30-02.00.00", -1},
      {"GMT+01-2025.02.30-02.00.00", -1},
      {"GMT+01-2025.13.01-02.00.00", -1},
      {"GMT+01-2025.00.01-02.00.00", -1},
      {"GMT+01-2025.01.00-02.00.00", -1},
      {"GMT+01-2025.01.01-24.00.00", -1},
      {"GMT+01-2025.01.01-23.60.00", -1},
      {"GMT+01-2025.01.01-23.59.60", -1},
      {"GMT+01-2025.01.01-23.59.61", -1},
      {"GMT+01-2025.01.01-23.59.59", 1735772399},
      {"GMT01-2025.01.01-00.00.00", -1},
      {"GMT+01-2025.01.01-00.00.00 ", -1},
      {"xGMT+01-2025.01.01-00.00.00", -1},
      {"GMT+01-2025-01-01-00.00.00", -1},
      {"GMT+01-0001.01.01-00.00.00", -1},  // outside the clock's range
      {"", -1},
      {"#recycle", -1},
  };
  for (const auto& c : cases) {
    auto t = ParseName(c.name);
    if (c.unix_seconds < 0) {
      EXPECT_FALSE(t) << c.name;
    } else {
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(unixOf(t), c.unix_seconds) << c.name;
    }
  }
}

// A volume tree under a temporary directory: <root>/volumeN/@sharesnap/<share>/<snapshot>.
class SharesTest : public ::testing::Test {
 protected:
  // Creates missing parents as well, so one call makes a volume, its snapshot root, a share and a
  // snapshot. Returns the full path.
  std::string mkdir(const std::string& rel) {
    std::filesystem::create_directories(dir_.Path(rel));
    return dir_.Path(rel);
  }
  // Leaves out directories with other names, which lets a test put link targets beside the volumes
  // without having them listed.
  std::string pattern() const { return dir_.Path("volume*"); }

  TempDir dir_;
};

// Keeps the order of the listing, so that ElementsAre checks the sorting too.
std::vector<std::string> names(const std::vector<Share>& shares) {
  std::vector<std::string> out;
  for (const auto& s : shares) out.push_back(s.Name);
  return out;
}

std::vector<std::string> snapshotNames(const Share& s) {
  std::vector<std::string> out;
  for (const auto& snap : s.Snapshots) out.push_back(snap.Name);
  return out;
}

TEST_F(SharesTest, ListsSharesByNameWithSnapshotsNewestFirst) {
  // The share on volume2 has to end up between two from volume1, which shows that the order
  // follows the share name and not the volume.
  mkdir("volume2/@sharesnap/docs/GMT+00-2025.01.01-00.00.00");
  mkdir("volume1/@sharesnap/photos/GMT+00-2025.03.01-00.00.00");
  mkdir("volume1/@sharesnap/photos/GMT+00-2025.05.01-00.00.00");
  // Local 2025.04.30-23.00.00 at -05 is 2025-05-01T04:00:00Z, the newest one.
  mkdir("volume1/@sharesnap/photos/GMT-05-2025.04.30-23.00.00");
  mkdir("volume1/@sharesnap/photos/not-a-snapshot");
  // The name parses and is the latest of all, so it would head the list if files were not left
  // out.
  dir_.WriteFile("volume1/@sharesnap/photos/GMT+00-2026.01.01-00.00.00", "a file, not a dir");
  mkdir("volume1/@sharesnap/empty/#recycle");  // no parsable snapshot: not listed
  mkdir("volume1/@sharesnap/Music/GMT+00-2025.01.01-00.00.00");

  auto shares = Shares(pattern());
  ASSERT_TRUE(shares) << shares.error().Text();
  EXPECT_THAT(names(*shares), ElementsAre("Music", "docs", "photos"));  // byte order
  const Share& photos = (*shares)[2];
  EXPECT_EQ(photos.Volume, dir_.Path("volume1"));
  EXPECT_EQ(photos.Dir, dir_.Path("volume1/@sharesnap/photos"));
  EXPECT_THAT(snapshotNames(photos),
              ElementsAre("GMT-05-2025.04.30-23.00.00", "GMT+00-2025.05.01-00.00.00",
                          "GMT+00-2025.03.01-00.00.00"));
  EXPECT_EQ((*shares)[1].Volume, dir_.Path("volume2"));
}

TEST_F(SharesTest, LinkedSharesAndSnapshotsAreSkipped) {
  // This directory would make a valid share if it stood under a snapshot root. Only the link keeps
  // it out below, and likewise the linked snapshot, whose name parses.
  const std::string real = mkdir("elsewhere/GMT+00-2025.01.01-00.00.00");
  mkdir("volume1/@sharesnap/docs/GMT+00-2025.02.01-00.00.00");
  std::filesystem::create_directory_symlink(dir_.Path("elsewhere"),
                                            dir_.Path("volume1/@sharesnap/linked"));
  std::filesystem::create_directory_symlink(
      real, dir_.Path("volume1/@sharesnap/docs/GMT+00-2026.01.01-00.00.00"));
  auto shares = Shares(pattern());
  ASSERT_TRUE(shares);
  ASSERT_THAT(names(*shares), ElementsAre("docs"));
  EXPECT_THAT(snapshotNames((*shares)[0]), ElementsAre("GMT+00-2025.02.01-00.00.00"));
}

TEST_F(SharesTest, NothingMatchingIsNoError) {
  auto shares = Shares(pattern());
  ASSERT_TRUE(shares);
  EXPECT_THAT(*shares, IsEmpty());
  // A volume without a snapshot root, and one whose snapshot root is a file.
  mkdir("volume1/docs");
  // Opening a plain file as a directory fails, and that counts as having no subdirectories.
  dir_.WriteFile("volume2/@sharesnap", "x");
  shares = Shares(pattern());
  ASSERT_TRUE(shares);
  EXPECT_THAT(*shares, IsEmpty());
}

TEST_F(SharesTest, MalformedPatternIsTheOnlyError) {
  // The first pattern never closes its character class; the second ends in a single backslash with
  // nothing left to escape.
  for (const std::string& bad : {dir_.Path("volume[1"), dir_.Path("volume\\")}) {
    EXPECT_FALSE(Shares(bad)) << bad;
    EXPECT_FALSE(Locate(bad + "/docs/x", bad)) << bad;
  }
  EXPECT_TRUE(Shares(dir_.Path("volume[12]")));
  // A ] right after the opening bracket is a member of the class, which ends at the second one.
  // Neither valid pattern matches anything here, and that is still a success.
  EXPECT_TRUE(Shares(dir_.Path("volume[]1]")));
}

TEST_F(SharesTest, Locate) {
  mkdir("volume1/@sharesnap/docs/GMT+00-2025.01.01-00.00.00");
  // One share name is the beginning of the other. Locate compares with a slash after the name, so
  // docs/x is not taken for a path in doc.
  mkdir("volume1/@sharesnap/doc/GMT+00-2025.01.01-00.00.00");
  const std::string v1 = dir_.Path("volume1");
  struct Case {
    std::string path;
    std::string share;  // empty: not found
    std::string relative;
  };
  // The live directories are never created, because the paths are compared as text only. The
  // second path is cleaned to docs/b.txt below the volume. A trailing slash is cleaned away, so
  // docs/ equals the share directory itself and has no relative part to return.
  const Case cases[] = {
      {v1 + "/docs/a/b.txt", "docs", "a/b.txt"},
      {v1 + "//docs/./a/../b.txt", "docs", "b.txt"},
      {v1 + "/doc/x", "doc", "x"},
      {v1 + "/docs", "", ""},
      {v1 + "/docs/", "", ""},
      {v1 + "/docsx/y", "", ""},
      {dir_.Path("volume10/docs/x"), "", ""},
      {"/elsewhere/docs/x", "", ""},
  };
  for (const auto& c : cases) {
    auto loc = Locate(c.path, pattern());
    if (c.share.empty()) {
      EXPECT_FALSE(loc) << c.path;
      continue;
    }
    ASSERT_TRUE(loc) << c.path;
    EXPECT_EQ(loc->share.Name, c.share) << c.path;
    EXPECT_EQ(loc->relative, c.relative) << c.path;
  }
}

// Root reads every directory whatever its mode, so the unreadable case runs this program again
// as nobody, which lists the shares and prints their names.
TEST_F(SharesTest, UnreadableVolumeIsSkipped) {
  // Set only for the second run, which lists, prints and returns before it builds a tree. The
  // pattern has to come from outside, as this run's fixture has a temporary directory of its own.
  if (const char* pat = std::getenv("STV_SHARESNAP_CHILD_PATTERN")) {
    auto shares = Shares(pat);
    if (!shares) {
      std::cout << "error\n";
    } else {
      for (const auto& s : *shares) std::cout << "share " << s.Name << "\n";
    }
    return;
  }
  mkdir("volume1/@sharesnap/docs/GMT+00-2025.01.01-00.00.00");
  mkdir("volume2/@sharesnap/hidden/GMT+00-2025.01.01-00.00.00");
  // Opens every directory on the way whatever the umask, so that the snapshot root of volume2, set
  // to 0700 afterwards, is the one obstacle for the other user.
  for (const std::string& p : {dir_.path(), dir_.Path("volume1"), dir_.Path("volume1/@sharesnap"),
                               dir_.Path("volume1/@sharesnap/docs"), dir_.Path("volume2"),
                               dir_.Path("volume2/@sharesnap/hidden")}) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(dir_.Path("volume2/@sharesnap").c_str(), 0700);
  if (::geteuid() != 0) {
    auto shares = Shares(pattern());
    ASSERT_TRUE(shares);
    EXPECT_THAT(names(*shares), ElementsAre("docs"));
    return;
  }
  // Drops user, group and supplementary groups, so nothing of root's access remains.
  // /proc/self/exe leads to this test program, and the filter limits the second run to this one
  // test.
  auto r =
      stelvarin::testing::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      std::filesystem::read_symlink("/proc/self/exe").string(),
                                      "--gtest_filter=SharesTest.UnreadableVolumeIsSkipped"},
                                     {.env = {{"STV_SHARESNAP_CHILD_PATTERN", pattern()}}});
  // Skips where setpriv is missing or the second run fails, for instance because the other user
  // cannot reach the program.
  if (!r.start_error.empty() || r.exit_code != 0) {
    GTEST_SKIP() << "cannot run as nobody through setpriv: " << r.start_error << r.err;
  }
  // The output also holds the test framework's own lines, so it is searched and not compared as a
  // whole.
  EXPECT_THAT(r.out, ::testing::HasSubstr("share docs\n"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("hidden")));
}

}  // namespace
}  // namespace stelvarin::sharesnap
