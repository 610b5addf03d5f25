#include "collectors/security/auth_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::security {
namespace {

namespace fs = std::filesystem;

// The file operations of the rotating programs, on the files of one directory.
class logFiles {
 public:
  explicit logFiles(const testing::TempDir& dir) : dir_(dir) {}

  std::string path(const std::string& name = "auth.log") const { return dir_.Path(name); }
  // Appends lines "<tag>-0" ... "<tag>-<n-1>", each padded to a size like a real line's.
  void write(const std::string& tag, int n, const std::string& name = "auth.log") {
    std::ofstream out(path(name), std::ios::binary | std::ios::app);
    for (int i = 0; i < n; ++i) out << line(tag, i) << "\n";
  }
  static std::string line(const std::string& tag, int i) {
    return tag + "-" + std::to_string(i) + " " + std::string(40, 'x');
  }
  void mv(const std::string& from, const std::string& to) { fs::rename(path(from), path(to)); }
  void cp(const std::string& from, const std::string& to) {
    fs::copy_file(path(from), path(to), fs::copy_options::overwrite_existing);
  }
  void create(const std::string& name = "auth.log") { std::ofstream(path(name)).flush(); }
  void truncate(const std::string& name = "auth.log") { fs::resize_file(path(name), 0); }
  void rm(const std::string& name) { fs::remove(path(name)); }
  // Moves the numbered generations up by one, from `first` on, as logrotate and newsyslog do.
  void shift(int first) {
    for (int n = 9; n >= first; --n) {
      const std::string from = "auth.log." + std::to_string(n);
      if (fs::exists(path(from))) mv(from, "auth.log." + std::to_string(n + 1));
    }
  }
  // logrotate's "create": the file moved to auth.log.<first>, a new one in its place.
  void rotate(int first = 1) {
    shift(first);
    mv("auth.log", "auth.log." + std::to_string(first));
    create();
  }
  // logrotate's "copytruncate": the file copied to auth.log.1, then emptied in place.
  void copytruncate() {
    shift(1);
    cp("auth.log", "auth.log.1");
    truncate();
  }

 private:
  const testing::TempDir& dir_;
};

std::vector<std::string> lines(const std::vector<std::pair<std::string, int>>& batches) {
  std::vector<std::string> out;
  for (const auto& [tag, n] : batches) {
    for (int i = 0; i < n; ++i) out.push_back(logFiles::line(tag, i));
  }
  return out;
}

// Rotations between two reads, as the rotating programs make them while lines keep coming:
// every line that a file still holds, or that the descriptor kept from the last read still
// reads, is delivered exactly once, in the order written. Older generations and compressed
// ones are never read.
TEST(AuthLogRotation, EveryRotationIsReadToItsEnd) {
  struct Case {
    std::string name;
    std::function<void(logFiles&)> between;
    std::vector<std::pair<std::string, int>> want;
    int64_t skipped = 0;
  } cases[] = {
      {"create",
       [](logFiles& f) {
         f.write("a", 3);
         f.rotate();
         f.write("b", 3);
       },
       {{"a", 3}, {"b", 3}}},
      {"copytruncate in the middle of a burst, the file grown past the old offset again",
       [](logFiles& f) {
         f.write("a", 12);
         f.copytruncate();
         f.write("b", 28);
       },
       {{"a", 12}, {"b", 28}}},
      {"copytruncate, the file still shorter than before",
       [](logFiles& f) {
         f.write("a", 5);
         f.copytruncate();
         f.write("b", 1);
       },
       {{"a", 5}, {"b", 1}}},
      {"two create rotations",
       [](logFiles& f) {
         f.write("a", 3);
         f.rotate();
         f.write("b", 4);
         f.rotate();
         f.write("c", 5);
       },
       {{"a", 3}, {"b", 4}, {"c", 5}}},
      {"two rotations to dated names",
       [](logFiles& f) {
         f.write("a", 3);
         f.mv("auth.log", "auth.log-20261215");
         f.create();
         f.write("b", 4);
         f.mv("auth.log", "auth.log-20261216");
         f.create();
         f.write("c", 5);
       },
       {{"a", 3}, {"b", 4}, {"c", 5}}},
      {"three rotations, newsyslog's .0 newest",
       [](logFiles& f) {
         for (const char* tag : {"a", "b", "c"}) {
           f.write(tag, 2);
           f.rotate(0);
         }
         f.write("d", 2);
       },
       {{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}}},
      {"a rotation and a deletion",
       [](logFiles& f) {
         f.write("a", 3);
         f.rotate();
         f.rm("auth.log.1");
         f.write("b", 2);
       },
       {{"a", 3}, {"b", 2}}},
      {"a truncation with no copy",
       [](logFiles& f) {
         f.write("a", 3);
         f.truncate();
         f.write("b", 2);
       },
       {{"b", 2}}},
  };
  const auto now = base::FromUnixSeconds(1797361200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    logFiles files(dir);
    // Older generations, read long ago, and a compressed one.
    files.write("older", 2, "auth.log.1");
    files.write("oldest", 2, "auth.log-20261201");
    files.write("zipped", 2, "auth.log.2.gz");
    files.write("old", 3);

    authLogFollower follower(4096);
    std::vector<std::string> got;
    int64_t skipped = 0;
    auto read = [&] {
      auto r = follower.read(base::Context::Background(), files.path(), now,
                             [&](std::string_view l) { got.emplace_back(l); });
      ASSERT_TRUE(r) << r.error().Text();
      skipped += r->skipped;
      follower.commit(std::move(r->next));
    };
    read();
    EXPECT_EQ(got, lines({{"old", 3}}));
    got.clear();
    c.between(files);
    for (int i = 0; i < 3; ++i) read();
    EXPECT_EQ(got, lines(c.want));
    EXPECT_EQ(skipped, c.skipped);
  }
}

// A copy that was already compressed cannot be read: the lines written after the last read are
// lost, those the last read saw but had no budget for are counted as skipped.
TEST(AuthLogRotation, ATruncationWhoseCopyIsGoneCountsWhatWasNotRead) {
  testing::TempDir dir;
  logFiles files(dir);
  files.write("old", 20);
  authLogFollower follower(512);
  const auto now = base::FromUnixSeconds(1797361200);
  std::vector<std::string> got;
  auto r = follower.read(base::Context::Background(), files.path(), now,
                         [&](std::string_view l) { got.emplace_back(l); });
  ASSERT_TRUE(r);
  follower.commit(std::move(r->next));
  // The first read went back one budget; the next reads go on from there.
  files.write("a", 20);
  r = follower.read(base::Context::Background(), files.path(), now,
                    [&](std::string_view l) { got.emplace_back(l); });
  ASSERT_TRUE(r);
  follower.commit(std::move(r->next));
  const size_t read_before = got.size();
  files.cp("auth.log", "auth.log.1.gz");
  files.truncate();
  files.write("b", 2);
  got.clear();
  r = follower.read(base::Context::Background(), files.path(), now,
                    [&](std::string_view l) { got.emplace_back(l); });
  ASSERT_TRUE(r);
  EXPECT_EQ(got, lines({{"b", 2}}));
  // The file held 40 lines when last looked at; what had not been read of them is counted.
  const int64_t line_size = static_cast<int64_t>(logFiles::line("a", 10).size()) + 1;
  EXPECT_GT(r->skipped, 0);
  EXPECT_LE(r->skipped, 40 * line_size);
  (void)read_before;
}

TEST(AuthLogRotation, RotatedNames) {
  struct Case {
    std::string name;
    bool rotated;
    bool numbered;
  } cases[] = {
      {"auth.log.0", true, true},
      {"auth.log.1", true, true},
      {"auth.log.12", true, true},
      {"auth.log-20261215", true, false},
      {"auth.log-2026-12-15", true, false},
      {"auth.log.20261215T120000", true, false},
      {"auth.log-20261215-1765800000", true, false},
      {"auth.log", false, false},
      {"auth.log.", false, false},
      {"auth.log.1.gz", false, false},
      {"auth.log.0.bz2", false, false},
      {"auth.log-20261215.xz", false, false},
      {"auth.log.old", false, false},
      {"auth.logx.1", false, false},
      {"secure.1", false, false},
  };
  for (const auto& c : cases) {
    auto r = parseRotatedName("auth.log", c.name);
    EXPECT_EQ(r.has_value(), c.rotated) << c.name;
    if (r) {
      EXPECT_EQ(r->numbered, c.numbered) << c.name;
    }
  }
  auto gen = [](const char* n) { return *parseRotatedName("auth.log", n); };
  EXPECT_TRUE(newerGeneration(gen("auth.log.0"), gen("auth.log.1")));
  EXPECT_TRUE(newerGeneration(gen("auth.log.2"), gen("auth.log.10")));
  EXPECT_TRUE(newerGeneration(gen("auth.log-20261216"), gen("auth.log-20261215")));
  EXPECT_FALSE(newerGeneration(gen("auth.log.1"), gen("auth.log.1")));
}

}  // namespace
}  // namespace stelvarin::collectors::security
