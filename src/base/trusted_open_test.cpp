#include "base/trusted_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace stelvarin::base {
namespace {

class TrustedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = UniqueFd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  testing::TempDir tmp_;
  UniqueFd dir_;
};

TEST_F(TrustedOpenTest, OpensRegularFileAndClearsNonBlocking) {
  tmp_.WriteFile("f", "data", 0600);
  auto f = OpenVerifiedAt(dir_.get(), "f", FileKind::kRegular);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ((::fcntl(f->fd.get(), F_GETFL) & O_NONBLOCK), 0);
  EXPECT_TRUE(S_ISREG(f->st.st_mode));
  EXPECT_EQ(ReadAll(f->fd.get()).value(), "data");
}

TEST_F(TrustedOpenTest, RefusesLinksFifosAndTheWrongKindWithoutHanging) {
  tmp_.WriteFile("target", "x", 0600);
  ASSERT_EQ(::symlink(tmp_.Path("target").c_str(), tmp_.Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp_.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(tmp_.Path("sub").c_str(), 0700), 0);

  for (const char* name : {"link", "fifo", "sub"}) {
    auto f = OpenVerifiedAt(dir_.get(), name, FileKind::kRegular);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_TRUE(Is(f.error(), kWrongFileType)) << name << ": " << f.error().Text();
  }
  EXPECT_TRUE(
      Is(OpenVerifiedAt(dir_.get(), "target", FileKind::kDirectory).error(), kWrongFileType));
  EXPECT_TRUE(OpenVerifiedAt(dir_.get(), "sub", FileKind::kDirectory).has_value());
  EXPECT_TRUE(Is(OpenVerifiedAt(dir_.get(), "missing", FileKind::kRegular).error(), kNotExist));

  // The raw open never follows the link and never blocks on a FIFO without a writer.
  auto link = OpenNoFollowAt(dir_.get(), "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().Text().find("symbolic links"), std::string::npos) << link.error().Text();
  EXPECT_TRUE(Is(link.error(), kWrongFileType));
  auto fifo = OpenNoFollowAt(dir_.get(), "fifo");
  ASSERT_TRUE(fifo.has_value()) << fifo.error().Text();
  EXPECT_EQ((::fcntl(fifo->get(), F_GETFL) & O_NONBLOCK), 0);
}

TEST_F(TrustedOpenTest, OpenRegularFileFollowsLinksAndRefusesSpecialFiles) {
  tmp_.WriteFile("target", "x", 0600);
  ASSERT_EQ(::symlink(tmp_.Path("target").c_str(), tmp_.Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp_.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp_.Path("fifo").c_str(), tmp_.Path("fifo-link").c_str()), 0);

  auto f = OpenRegularFile(tmp_.Path("link"));
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ((::fcntl(f->get(), F_GETFL) & O_NONBLOCK), 0);
  EXPECT_EQ(ReadAll(f->get()).value(), "x");

  // A FIFO without a writer would block a plain open for ever; a device would never end.
  for (std::string path : {tmp_.Path("fifo"), tmp_.Path("fifo-link"), std::string("/dev/urandom"),
                           std::string("/dev/null"), tmp_.path()}) {
    auto r = OpenRegularFile(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(Is(r.error(), kWrongFileType)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), path + " is not a regular file");
  }
  auto missing = OpenRegularFile(tmp_.Path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kNotExist));
}

TEST_F(TrustedOpenTest, ChecksOwnerAndWriteBits) {
  struct stat st {};
  st.st_uid = 0;
  st.st_mode = S_IFREG | 0644;
  EXPECT_TRUE(CheckOwnerMode(st, {0}).has_value());
  st.st_uid = 65534;
  EXPECT_EQ(CheckOwnerMode(st, {0}).error().Text(), "owned by uid 65534, want 0");
  EXPECT_EQ(CheckOwnerMode(st, {0, 1000}).error().Text(), "owned by uid 65534, want 0 or 1000");
  EXPECT_TRUE(CheckOwnerMode(st, {0, 65534}).has_value());
  st.st_mode = S_IFREG | 0664;
  EXPECT_EQ(CheckOwnerMode(st, {65534}).error().Text(), "group/world writable (0664)");
  st.st_mode = S_IFDIR | 01702;
  auto err = CheckOwnerMode(st, {65534});
  EXPECT_EQ(err.error().Text(), "group/world writable (0702)");
  EXPECT_TRUE(Is(err.error(), kUntrusted));
}

TEST_F(TrustedOpenTest, OpenTrustedAtAppliesTheOwnerRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  tmp_.WriteFile("f", "x", 0600);
  ASSERT_TRUE(OpenTrustedAt(dir_.get(), "f", FileKind::kRegular, {0}).has_value());
  ASSERT_EQ(::chown(tmp_.Path("f").c_str(), 65534, 65534), 0);
  auto f = OpenTrustedAt(dir_.get(), "f", FileKind::kRegular, {0});
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(Is(f.error(), kUntrusted));
  EXPECT_TRUE(OpenTrustedAt(dir_.get(), "f", FileKind::kRegular, {0, 65534}).has_value());
}

}  // namespace
}  // namespace stelvarin::base
