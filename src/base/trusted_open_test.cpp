/*
 * Exercises the opening functions on real files, links, FIFOs and directories, which the fixture
 * tests create in a temporary directory of their own. The tests move from opening one entry below
 * a handle to whole paths, and then to reading and writing through them. The path tests are driven
 * by tables that pair a path with the exact error text, so a change of wording in the code shows
 * up here. Cases that need an entry owned by another user run only as root, and two tests judge
 * hand-filled statuses instead of files.
 */
#include "base/trusted_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "base/path.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::base {
namespace {

class TrustedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_TRUE in SetUp stops the test body from running when the directory could not be
    // opened, so the tests can use dir_ without checking it.
    dir_ = UniqueFd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  testing::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first: the handle is closed before the temporary
  // directory object goes away.
  UniqueFd dir_;
};

TEST_F(TrustedOpenTest, OpensRegularFileAndClearsNonBlocking) {
  tmp_.WriteFile("f", "data", 0600);
  auto f = OpenVerifiedAt(dir_.get(), "f", FileKind::kRegular);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  // The open itself sets O_NONBLOCK, so a zero here shows that the later fcntl step took it off
  // again.
  EXPECT_EQ((::fcntl(f->fd.get(), F_GETFL) & O_NONBLOCK), 0);
  EXPECT_TRUE(S_ISREG(f->st.st_mode));
  EXPECT_EQ(ReadAll(f->fd.get()).value(), "data");
}

TEST_F(TrustedOpenTest, RefusesLinksFifosAndTheWrongKindWithoutHanging) {
  tmp_.WriteFile("target", "x", 0600);
  ASSERT_EQ(::symlink(tmp_.Path("target").c_str(), tmp_.Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp_.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(tmp_.Path("sub").c_str(), 0700), 0);

  // All three are refused by the status taken before the open. "link" points to a regular file and
  // is still refused, which shows that the link itself is judged and not its target.
  for (const char* name : {"link", "fifo", "sub"}) {
    auto f = OpenVerifiedAt(dir_.get(), name, FileKind::kRegular);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_TRUE(Is(f.error(), kWrongFileType)) << name << ": " << f.error().Text();
  }
  // The reverse mismatch: a regular file where a directory is asked for.
  EXPECT_TRUE(
      Is(OpenVerifiedAt(dir_.get(), "target", FileKind::kDirectory).error(), kWrongFileType));
  EXPECT_TRUE(OpenVerifiedAt(dir_.get(), "sub", FileKind::kDirectory).has_value());
  EXPECT_TRUE(Is(OpenVerifiedAt(dir_.get(), "missing", FileKind::kRegular).error(), kNotExist));

  // The raw open never follows the link and never blocks on a FIFO without a writer.
  auto link = OpenNoFollowAt(dir_.get(), "link");
  ASSERT_FALSE(link.has_value());
  // The words come from the system's text for ELOOP, "Too many levels of symbolic links", so this
  // also shows that the error keeps the reason given by the system.
  EXPECT_NE(link.error().Text().find("symbolic links"), std::string::npos) << link.error().Text();
  EXPECT_TRUE(Is(link.error(), kWrongFileType));
  // OpenNoFollowAt does not judge the type, so the FIFO opens. Without O_NONBLOCK this call would
  // wait for a writer, and the test would hang rather than fail.
  auto fifo = OpenNoFollowAt(dir_.get(), "fifo");
  ASSERT_TRUE(fifo.has_value()) << fifo.error().Text();
  EXPECT_EQ((::fcntl(fifo->get(), F_GETFL) & O_NONBLOCK), 0);
}

TEST_F(TrustedOpenTest, OpenRegularFileFollowsLinksAndRefusesSpecialFiles) {
  tmp_.WriteFile("target", "x", 0600);
  ASSERT_EQ(::symlink(tmp_.Path("target").c_str(), tmp_.Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp_.Path("fifo").c_str(), 0600), 0);
  // A link to a FIFO checks that following a link does not get round the type test, which sees the
  // FIFO at the far end.
  ASSERT_EQ(::symlink(tmp_.Path("fifo").c_str(), tmp_.Path("fifo-link").c_str()), 0);

  auto f = OpenRegularFile(tmp_.Path("link"));
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ((::fcntl(f->get(), F_GETFL) & O_NONBLOCK), 0);
  EXPECT_EQ(ReadAll(f->get()).value(), "x");

  // A FIFO without a writer would block a plain open for ever; a device would never end.
  for (const std::string& path :
       {tmp_.Path("fifo"), tmp_.Path("fifo-link"), std::string("/dev/urandom"),
        std::string("/dev/null"), tmp_.path()}) {
    // The list also holds the temporary directory itself, since open with O_RDONLY succeeds on a
    // directory and only the check on the descriptor refuses it.
    auto r = OpenRegularFile(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(Is(r.error(), kWrongFileType)) << r.error().Text();
    // The text names the path as the caller gave it, so "fifo-link" is reported and not the FIFO
    // behind it.
    EXPECT_EQ(r.error().Text(), path + " is not a regular file");
  }
  auto missing = OpenRegularFile(tmp_.Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kNotExist));
}

TEST_F(TrustedOpenTest, ChecksOwnerAndWriteBits) {
  // The status is filled in by hand because the check reads nothing but st_uid and st_mode; this
  // lets foreign owners be tried without root.
  struct stat st {};
  st.st_uid = 0;
  st.st_mode = S_IFREG | 0644;
  EXPECT_TRUE(CheckOwnerMode(st, {0}).has_value());
  st.st_uid = 65534;
  EXPECT_EQ(CheckOwnerMode(st, {0}).error().Text(), "owned by uid 65534, want 0");
  // With several owners the message joins them with " or " in the order of the list.
  EXPECT_EQ(CheckOwnerMode(st, {0, 1000}).error().Text(), "owned by uid 65534, want 0 or 1000");
  EXPECT_TRUE(CheckOwnerMode(st, {0, 65534}).has_value());
  // 0664 has the group-write bit 0020 set and 0644 has neither write bit, so the owner passes here
  // and the mode alone is refused.
  st.st_mode = S_IFREG | 0664;
  EXPECT_EQ(CheckOwnerMode(st, {65534}).error().Text(), "group/world writable (0664)");
  // Only the others-write bit is set here. The sticky bit earns no exception in CheckOwnerMode,
  // and the message masks it away, so 01702 reads 0702.
  st.st_mode = S_IFDIR | 01702;
  auto err = CheckOwnerMode(st, {65534});
  EXPECT_EQ(err.error().Text(), "group/world writable (0702)");
  EXPECT_TRUE(Is(err.error(), kUntrusted));
}

TEST_F(TrustedOpenTest, OpenTrustedAtAppliesTheOwnerRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  tmp_.WriteFile("f", "x", 0600);
  // The same file is opened before and after the change of owner, so the second result can only
  // come from the owner rule.
  ASSERT_TRUE(OpenTrustedAt(dir_.get(), "f", FileKind::kRegular, {0}).has_value());
  ASSERT_EQ(::chown(tmp_.Path("f").c_str(), 65534, 65534), 0);
  auto f = OpenTrustedAt(dir_.get(), "f", FileKind::kRegular, {0});
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), kUntrusted));
  EXPECT_TRUE(OpenTrustedAt(dir_.get(), "f", FileKind::kRegular, {0, 65534}).has_value());
}

// The walk to a directory for the agent's own files: the test directory lies in /tmp, a sticky
// directory of root's, which the walk passes through.
TEST_F(TrustedOpenTest, OpenTrustedDirPathRefusesLinksAndDirectoriesOthersMayWrite) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::mkdir(tmp_.Path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.Path("real").c_str(), tmp_.Path("link").c_str()), 0);
  tmp_.WriteFile("file", "");
  ASSERT_EQ(::mkdir(tmp_.Path("group").c_str(), 0700), 0);
  // The umask can strip write bits from the mode given to mkdir but does not affect chmod, so the
  // wide modes are set in a second step.
  ASSERT_EQ(::chmod(tmp_.Path("group").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir(tmp_.Path("world").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp_.Path("world").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(tmp_.Path("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(tmp_.Path("shared").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(tmp_.Path("shared/mine").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.Path("real").c_str(), tmp_.Path("shared/planted").c_str()), 0);
  if (root) {
    ASSERT_EQ(::mkdir(tmp_.Path("theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown(tmp_.Path("theirs").c_str(), 1001, 1001), 0);
    ASSERT_EQ(::mkdir(tmp_.Path("theirs-sticky").c_str(), 0700), 0);
    // Sticky and writable like "shared", but given to uid 1001 below: the sticky exception holds
    // for root's directories only, and the owner test refuses this one first.
    ASSERT_EQ(::chmod(tmp_.Path("theirs-sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chown(tmp_.Path("theirs-sticky").c_str(), 1001, 1001), 0);
    ASSERT_EQ(::mkdir(tmp_.Path("shared/foreign").c_str(), 0755), 0);
    ASSERT_EQ(::chown(tmp_.Path("shared/foreign").c_str(), 1001, 1001), 0);
  }

  struct Row {
    std::string dir;
    std::string want;  // empty: opened
    bool needs_root = false;
  };
  // Each expected text names the directory at which the walk stops, not the one asked for:
  // "link/x" stops at "link", and "group/x" stops at "group" before x is made. "a/b" has two
  // missing levels, so both must be created.
  const std::vector<Row> rows = {
      {"a/b", ""},
      {"real", ""},
      {"link", tmp_.Path("link") + " is a symbolic link"},
      {"link/x", tmp_.Path("link") + " is a symbolic link"},
      {"file/x", tmp_.Path("file") + " is not a directory"},
      {"group/x", tmp_.Path("group") + " is group/world writable (0770)"},
      {"world", tmp_.Path("world") + " is group/world writable (0777)"},
      {"world/x", tmp_.Path("world") + " is group/world writable (0777)"},
      // A sticky directory of root's is passed through, never written into.
      {"shared/mine", ""},
      {"shared/made", ""},
      {"shared", tmp_.Path("shared") + " is group/world writable (0777)"},
      {"shared/planted/x", tmp_.Path("shared/planted") + " is a symbolic link"},
      {"theirs/x", tmp_.Path("theirs") + " is owned by uid 1001", true},
      {"theirs-sticky/x", tmp_.Path("theirs-sticky") + " is owned by uid 1001", true},
      {"shared/foreign/x", tmp_.Path("shared/foreign") + " is owned by uid 1001", true},
  };
  for (const auto& r : rows) {
    if (r.needs_root && !root) continue;
    SCOPED_TRACE(r.dir);
    // The mode 0750 matters only for directories that the walk has to create; those already there
    // keep their own.
    auto fd = OpenTrustedDirPath(tmp_.Path(r.dir), 0750);
    if (r.want.empty()) {
      ASSERT_TRUE(fd.has_value()) << fd.error().Text();
      struct stat by_path {};
      // The handle is compared by device and inode with what the path names, so a handle on some
      // other directory of the walk would fail.
      ASSERT_EQ(::stat(tmp_.Path(r.dir).c_str(), &by_path), 0);
      EXPECT_TRUE(SameFile(StatFd(fd->get()).value(), by_path));
    } else {
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error().Text(), r.want);
    }
  }
  // What was missing was made with the mode, less the umask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat made {};
  ASSERT_EQ(::stat(tmp_.Path("a").c_str(), &made), 0);
  // The mode is worked out from the umask in force: with 022, 0750 loses nothing, while with 077
  // it becomes 0700.
  EXPECT_EQ(made.st_mode & 07777, 0750u & ~mask);
  // Nothing was made behind a refused step.
  for (const char* p : {"real/x", "group/x", "world/x"}) {
    // "real/x" is where the "link/x" row would have created a directory had the link been
    // followed.
    EXPECT_FALSE(PathExists(tmp_.Path(p))) << p;
  }
  // The skip comes last so that the rows above have been checked by then; a failure among them
  // still counts as a failure.
  if (!root) GTEST_SKIP() << "the cases of directories owned by another user need root";
}

TEST_F(TrustedOpenTest, OpenTrustedDirPathTakesRelativePathsFromTheWorkingDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  auto fd = OpenTrustedDirPath("rel/./x/../y", 0700);
  // The working directory belongs to the whole process, so it is put back before the result is
  // asserted: a failing ASSERT returns from the test at once and would leave later tests in the
  // wrong place.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  EXPECT_TRUE(PathExists(tmp_.Path("rel/y")));
  // The path is cleaned to "rel/y" before the walk, so x is never created, though the text names
  // it.
  EXPECT_FALSE(PathExists(tmp_.Path("rel/x")));
  // "/" has no names below it: the walk judges the root directory itself and returns its handle.
  EXPECT_TRUE(OpenTrustedDirPath("/", 0700).has_value());
}

TEST_F(TrustedOpenTest, WriteFileAtomicTrustedWritesOnlyThroughTrustedDirectories) {
  // Directory "d" does not exist yet, so this covers creating the directory and writing the file
  // in one call.
  ASSERT_TRUE(WriteFileAtomicTrusted(tmp_.Path("d/f"), "data", {.mode = 0640}, 0700));
  EXPECT_EQ(ReadFile(tmp_.Path("d/f")).value(), "data");
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.Path("d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(::mkdir(tmp_.Path("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.Path("elsewhere").c_str(), tmp_.Path("link").c_str()), 0);
  auto st2 = WriteFileAtomicTrusted(tmp_.Path("link/f"), "data", {}, 0700);
  ASSERT_FALSE(st2.has_value());
  EXPECT_TRUE(Is(st2.error(), kWrongFileType)) << st2.error().Text();
  // Looks at the link's target, where the file would have appeared had the link been followed.
  EXPECT_FALSE(PathExists(tmp_.Path("elsewhere/f")));
}

// Reading the agent's own files goes the way writing them does, creating nothing: whatever a
// write would refuse, a read refuses too.
TEST_F(TrustedOpenTest, ReadTrustedFileReadsOnlyWhereAWriteWould) {
  const bool root = ::geteuid() == 0;
  tmp_.WriteFile("d/f", "data", 0600);
  tmp_.WriteFile("d/readable", "data", 0644);
  // 0620 lets the group write. The file is the only thing wrong here, since its directory is the
  // one that serves the passing rows.
  tmp_.WriteFile("d/changeable", "data", 0620);
  ASSERT_EQ(::symlink(tmp_.Path("d/f").c_str(), tmp_.Path("d/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp_.Path("d/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp_.Path("d").c_str(), tmp_.Path("dlink").c_str()), 0);
  tmp_.WriteFile("world/f", "data");
  tmp_.WriteFile("world/sub/f", "data");
  // The mode is widened after the files are in place, so the directory's mode is the only thing
  // that makes these reads fail.
  ASSERT_EQ(::chmod(tmp_.Path("world").c_str(), 0777), 0);
  tmp_.WriteFile("shared/f", "data");
  tmp_.WriteFile("shared/mine/f", "data");
  ASSERT_EQ(::chmod(tmp_.Path("shared").c_str(), 01777), 0);
  if (root) {
    tmp_.WriteFile("d/theirs", "data");
    ASSERT_EQ(::chown(tmp_.Path("d/theirs").c_str(), 1001, 1001), 0);
    tmp_.WriteFile("theirs/f", "data");
    ASSERT_EQ(::chown(tmp_.Path("theirs").c_str(), 1001, 1001), 0);
  }
  struct Row {
    std::string path;
    std::string want;  // empty: read
    // Rows that expect a read leave kind null; it is dereferenced only on the path for an expected
    // error.
    const ErrorKind* kind = nullptr;
    bool needs_root = false;
  };
  // The two missing cases fail at different steps: "d/missing" at the status of the file, hence
  // "lstat", and "none/f" during the walk, hence "open" with the directory's name. "world/f" and
  // "world/sub/f" share a text but not a route: CheckOwnFile refuses the file's own directory, the
  // walk refuses one above it.
  const std::vector<Row> rows = {
      {"d/f", ""},
      {"d/readable", ""},
      {"shared/mine/f", ""},
      {"d/missing", "lstat " + tmp_.Path("d/missing") + ": No such file or directory", &kNotExist},
      {"none/f", "open " + tmp_.Path("none") + ": No such file or directory", &kNotExist},
      {"d/link", tmp_.Path("d/link") + " is a symbolic link", &kWrongFileType},
      {"d/fifo", tmp_.Path("d/fifo") + " is not a regular file", &kWrongFileType},
      {"d", tmp_.Path("d") + " is not a regular file", &kWrongFileType},
      {"dlink/f", tmp_.Path("dlink") + " is a symbolic link", &kWrongFileType},
      {"d/changeable", tmp_.Path("d/changeable") + " is group/world writable (0620)", &kUntrusted},
      {"world/f", tmp_.Path("world") + " is group/world writable (0777)", &kUntrusted},
      {"world/sub/f", tmp_.Path("world") + " is group/world writable (0777)", &kUntrusted},
      {"shared/f", tmp_.Path("shared") + " is group/world writable (0777)", &kUntrusted},
      {"d/theirs", tmp_.Path("d/theirs") + " is owned by uid 1001", &kUntrusted, true},
      {"theirs/f", tmp_.Path("theirs") + " is owned by uid 1001", &kUntrusted, true},
  };
  for (const auto& r : rows) {
    if (r.needs_root && !root) continue;
    SCOPED_TRACE(r.path);
    auto data = ReadTrustedFile(tmp_.Path(r.path), 1 << 20);
    if (r.want.empty()) {
      ASSERT_TRUE(data.has_value()) << data.error().Text();
      // Comparing the content shows that the handle was opened on the file the row names and that
      // reading starts at its beginning.
      EXPECT_EQ(*data, "data");
      continue;
    }
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().Text(), r.want);
    EXPECT_TRUE(Is(data.error(), *r.kind));
  }
  // A read passes no creation mode to the walk, so the missing directory must still be missing.
  EXPECT_FALSE(PathExists(tmp_.Path("none")));
  // OpenTrustedFile leaves the file and its own directory to the caller's judgement, and hands
  // back the statuses of what it opened.
  auto f = OpenTrustedFile(tmp_.Path("world/f"));
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  // A 0777 directory comes back as a success with its status, because the walk does not judge the
  // last directory when reading.
  EXPECT_EQ(f->dir.st.st_mode & 07777, 0777u);
  EXPECT_TRUE(S_ISREG(f->file.st.st_mode));
  // The rule is applied only here, and it refuses what the open just accepted.
  EXPECT_FALSE(CheckOwnFile(tmp_.Path("world/f"), *f));
  if (!root) GTEST_SKIP() << "the cases of files owned by another user need root";
}

TEST(CheckDirOnPath, StickyDirectoriesOfRootPassOnlyWhereAllowed) {
  struct stat st {};
  // 01777 is the usual mode of /tmp: writable by everyone, with the sticky bit set.
  st.st_mode = S_IFDIR | 01777;
  st.st_uid = 0;
  EXPECT_TRUE(CheckDirOnPath("/tmp", st, 1000, true));
  EXPECT_EQ(CheckDirOnPath("/tmp", st, 1000, false).error().Text(),
            "/tmp is group/world writable (0777)");
  st.st_uid = 1000;  // the owner of a sticky directory may remove what others put in it
  // The mode is still 01777 and the owner is the accepted one, so the refusal comes from the
  // sticky exception being limited to root.
  EXPECT_FALSE(CheckDirOnPath("/t", st, 1000, true));
  st.st_mode = S_IFDIR | 0755;
  EXPECT_TRUE(CheckDirOnPath("/t", st, 1000, false));
  // Uid 1000 passed just above as the accepted owner; with owner 0 the same status fails, although
  // 0755 grants no write to others.
  EXPECT_EQ(CheckDirOnPath("/t", st, 0, false).error().Text(), "/t is owned by uid 1000");
}

}  // namespace
}  // namespace stelvarin::base
