/*
 * Exercises the installation id from its default path through validation and generation to loading
 * and storing. The file tests work on real files in a temporary directory: they plant content,
 * links, modes or owners, call Load or store, then compare the returned id or the exact error text
 * and what is left on disk. Two small helpers read back modes and directory listings, so that a
 * changed permission or a forgotten temporary file shows up as a failed comparison. Changing the
 * wording of an error in the agentid code means changing it here too.
 */
#include "agentid/agentid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::agentid {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps the setuid, setgid and sticky bits. A path that cannot be examined gives
// 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The iterator skips "." and ".." but promises no order, so comparing the result directly is sound
// only while one name is expected, as in the tests here.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// The rows also fix which input wins. FreeBSD keeps its path even with both flags set; on Linux a
// pod gives "" even on a Synology host with a configuration path; and a Synology host without a
// configuration path gives "" instead of falling back to /var/lib.
TEST(PathTest, DefaultsPerPlatform) {
  struct Case {
    const char* os;
    const char* program_data;
    const char* config;
    bool synology;
    bool in_pod;
    const char* want;
  };
  for (const Case& c : {
           Case{"freebsd", "", "", false, false, "/var/db/stelvarin/agent-id"},
           Case{"freebsd", "", "/etc/x.conf", true, true, "/var/db/stelvarin/agent-id"},
           Case{"darwin", "", "", false, false, "/var/lib/stelvarin/agent-id"},
           Case{"windows", "", "", false, false, "C:\\ProgramData\\Stelvarin\\agent-id"},
           Case{"windows", "D:\\Data", "", false, false, "D:\\Data\\Stelvarin\\agent-id"},
           Case{"linux", "", "", false, false, "/var/lib/stelvarin/agent-id"},
           Case{"linux", "", "", false, true, ""},
           Case{"linux", "", "/volume1/stelvarin/stelvarin.conf", true, false,
                "/volume1/stelvarin/agent-id"},
           Case{"linux", "", "", true, false, ""},
           Case{"linux", "", "/volume1/x.conf", true, true, ""},
           Case{"plan9", "", "", false, false, ""},
       }) {
    EXPECT_EQ(Path(c.os, c.program_data, c.config, c.synology, c.in_pod), c.want)
        << c.os << " synology=" << c.synology << " pod=" << c.in_pod;
  }
}

// The strings with "_" and "g" keep the right length of 36 characters, so they are refused only if
// the separators and the digits are checked one by one. The upper-case and blank-led ones show
// that Valid itself does no normalizing; Load does that.
TEST(ValidTest, LowerCaseUuidOnly) {
  EXPECT_TRUE(Valid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  for (const char* bad :
       {"", "0F8FAD5B-D9CB-469F-A165-70867728950E", " 0f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950e0", "0f8fad5bd9cb469fa16570867728950e",
        "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g",
        "{0f8fad5b-d9cb-469f-a165-70867728950}"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
}

// The dots in the pattern match any character, so Valid has to vouch for the digits, while the
// pattern pins the two fixed places: the version digit 4, and the variant digit, whose top two
// bits are 10 and which is therefore 8, 9, a or b.
TEST(GenerateTest, RandomVersion4Ids) {
  auto a = generate();
  auto b = generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const std::string& id : {*a, *b}) {
    EXPECT_TRUE(Valid(id)) << id;
    EXPECT_THAT(id, MatchesRegex("........-....-4...-[89ab]...-............")) << id;
  }
}

// The umask is set because the directory mode is compared exactly: 0750 loses nothing to 022,
// whereas a plain mkdir under 077 would give 0700. It applies to the whole process and is not put
// back.
TEST(LoadTest, MissingFileGetsNewIdKeptAcrossStarts) {
  testing::TempDir dir;
  ::umask(022);
  std::string path = dir.Path("db/stelvarin/agent-id");
  auto first = Load(path);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(Valid(*first));
  EXPECT_EQ(testing::ReadFileOrEmpty(path), *first + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Path("db/stelvarin")), 0750u);
  // A sole entry proves that the temporary file was renamed onto the target and not copied and
  // left behind.
  EXPECT_EQ(entries(dir.Path("db/stelvarin")), std::vector<std::string>{"agent-id"});

  auto second = Load(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

// Mode 0644 lets others read the file but not change it, so the id is accepted; 0666 is refused
// further down. The unchanged bytes and mode show that Load normalizes only the value it returns.
TEST(LoadTest, UpperCaseIdWithBlanksIsAcceptedAndLeftOnDisk) {
  testing::TempDir dir;
  std::string stored = "  0F8FAD5B-D9CB-469F-A165-70867728950E\r\n\n";
  std::string path = dir.WriteFile("agent-id", stored, 0644);
  auto id = Load(path);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(testing::ReadFileOrEmpty(path), stored);
  EXPECT_EQ(modeOf(path), 0644u);
}

// The last content is 36 + 4061 + 4 = 4101 bytes long. Its first 4096 bytes are the id and 4060
// spaces, so a reader that silently stopped at the limit would take it for valid. The files start
// at 0644, so finding 0600 shows that the replacement does not inherit the old mode.
TEST(LoadTest, InvalidContentIsReplaced) {
  for (const std::string& content :
       {std::string(""), std::string("not an id\n"), std::string("0f8fad5b-d9cb-469f-a165\n"),
        std::string("0f8fad5b-d9cb-469f-a165-70867728950e extra\n"), std::string(10000, 'a'),
        // Over 4096 bytes, although the first 4096 trim to a valid id.
        "0f8fad5b-d9cb-469f-a165-70867728950e" + std::string(4061, ' ') + "tail"}) {
    // A fresh directory for each content keeps the id made in one round from satisfying the next.
    testing::TempDir dir;
    std::string path = dir.WriteFile("agent-id", content, 0644);
    auto id = Load(path);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_TRUE(Valid(*id));
    EXPECT_EQ(testing::ReadFileOrEmpty(path), *id + "\n");
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

// The other side of the size limit: 36 + 4060 = 4096 bytes is still accepted, and the padding
// stays on disk.
TEST(LoadTest, AnIdPaddedToExactly4096BytesIsKept) {
  testing::TempDir dir;
  std::string stored = "0f8fad5b-d9cb-469f-a165-70867728950e" + std::string(4060, '\n');
  ASSERT_EQ(stored.size(), 4096u);
  std::string path = dir.WriteFile("agent-id", stored);
  EXPECT_EQ(Load(path).value(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(testing::ReadFileOrEmpty(path), stored);
}

TEST(LoadTest, AnythingButARegularFileIsAnErrorAndLeftAlone) {
  testing::TempDir dir;
  // A directory, and a FIFO without a writer, which a plain open would wait on for ever.
  std::string subdir = dir.Path("agent-id");
  ASSERT_TRUE(base::MkdirAll(subdir, 0755).has_value());
  std::string fifo = dir.Path("agent-id-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {subdir, fifo}) {
    auto id = Load(path);
    ASSERT_FALSE(id.has_value()) << path;
    EXPECT_EQ(id.error().Text(), "read agent id: " + path + " is not a regular file");
  }
  // Checked after both loads, since a replacement by rename could have put a regular file in place
  // of the FIFO.
  EXPECT_TRUE(std::filesystem::is_directory(subdir));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// An id is read only from where store would write it. One that another user could have put
// there (behind a link, in a directory others may write, in a file others may change) is not
// used, and the file is left alone: reports then carry no id rather than one someone chose.
TEST(LoadTest, AnIdStoreWouldNotWriteIsNotUsed) {
  // Well formed on purpose: with an invalid id Load would have a second reason not to return it,
  // and the test would no longer isolate the place and the permissions.
  const std::string planted = "0badc0de-0000-4000-8000-000000000000\n";
  testing::TempDir dir;
  const std::string elsewhere = dir.WriteFile("elsewhere/agent-id", planted);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.Path("agent-id").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), dir.Path("linked").c_str()), 0);
  dir.WriteFile("open/agent-id", planted);
  ASSERT_EQ(::chmod(dir.Path("open").c_str(), 0777), 0);
  // Here db and the file are not opened up, only the directory above them. Whoever can write there
  // could swap db for another directory, so the whole way down has to be checked.
  dir.WriteFile("open-above/db/agent-id", planted);
  ASSERT_EQ(::chmod(dir.Path("open-above").c_str(), 0777), 0);
  dir.WriteFile("shared/agent-id", planted);
  // The sticky bit, which stops users from removing each other's files in a shared directory, does
  // not make it acceptable. The reason expected below prints 0777, without that bit.
  ASSERT_EQ(::chmod(dir.Path("shared").c_str(), 01777), 0);
  dir.WriteFile("changeable/agent-id", planted, 0666);
  struct Row {
    std::string path, reason;  // reason after "read agent id: "
  };
  const std::vector<Row> rows = {
      {dir.Path("agent-id"), dir.Path("agent-id") + " is a symbolic link"},
      {dir.Path("linked/agent-id"), dir.Path("linked") + " is a symbolic link"},
      {dir.Path("open/agent-id"), dir.Path("open") + " is group/world writable (0777)"},
      {dir.Path("open-above/db/agent-id"),
       dir.Path("open-above") + " is group/world writable (0777)"},
      {dir.Path("shared/agent-id"), dir.Path("shared") + " is group/world writable (0777)"},
      {dir.Path("changeable/agent-id"),
       dir.Path("changeable/agent-id") + " is group/world writable (0666)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto id = Load(r.path);
    ASSERT_FALSE(id.has_value()) << *id;
    EXPECT_EQ(id.error().Text(), "read agent id: " + r.reason);
    // For the link rows this reads through the link, so it also shows that the link's target was
    // not rewritten.
    EXPECT_EQ(testing::ReadFileOrEmpty(r.path), planted);
  }
  EXPECT_EQ(entries(dir.Path("open")), std::vector<std::string>{"agent-id"});
}

// Covers the two owners separately: first a foreign file in our own directory, then our own file
// in a foreign directory. The error names whichever of the two is at fault.
TEST(LoadTest, AnIdOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const std::string planted = "0badc0de-0000-4000-8000-000000000000\n";
  testing::TempDir dir;
  const std::string theirs = dir.WriteFile("mine/agent-id", planted);
  ASSERT_EQ(::chown(theirs.c_str(), 1001, 1001), 0);
  const std::string in_theirs = dir.WriteFile("theirs/agent-id", planted);
  ASSERT_EQ(::chown(dir.Path("theirs").c_str(), 1001, 1001), 0);
  auto id = Load(theirs);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "read agent id: " + theirs + " is owned by uid 1001");
  id = Load(in_theirs);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "read agent id: " + dir.Path("theirs") + " is owned by uid 1001");
}

// An empty path is what Path returns where no id is kept, so the result of Path can be handed
// straight to Load. The message has no "read agent id: " prefix, unlike the refusals above.
TEST(LoadTest, EmptyPathHasNoStateDirectory) {
  auto id = Load("");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "no persistent state directory on this platform");
}

// Covers a failure before the temporary file can exist, where a regular file stands in for a
// parent directory, and one after it has been written, which is the case that needs a cleanup.
TEST(StoreTest, FailuresLeaveNoTemporaryFile) {
  testing::TempDir dir;
  std::string blocker = dir.WriteFile("file", "x");
  auto st = store(blocker + "/sub/agent-id", "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), blocker + " is not a directory");

  // A non-empty directory at the path makes the rename fail after the file was written.
  std::string target = dir.Path("ids/agent-id");
  dir.WriteFile("ids/agent-id/keep", "x");
  st = store(target, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), StartsWith("rename "));
  // The directory that blocked the rename is the only entry, so the written temporary file was
  // removed again.
  EXPECT_EQ(entries(dir.Path("ids")), std::vector<std::string>{"agent-id"});
}

}  // namespace
}  // namespace stelvarin::agentid
