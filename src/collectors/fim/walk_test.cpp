#include "collectors/fim/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "collectors/fim/test_util.h"
#include "tests/support/heap_peak.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::fim {
namespace {

namespace fs = std::filesystem;
using stelvarin::testing::TempDir;

struct stat lstatOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
  return st;
}

std::vector<std::string> keys(const EntryMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

class WalkTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp_.Path("root"); }
  std::string file(const std::string& rel, const std::string& content = "x", int mode = 0644) {
    return tmp_.WriteFile("root/" + rel, content, mode);
  }
  void mkdirs(const std::string& rel) { fs::create_directories(tmp_.Path("root/" + rel)); }
  walkResult walk(const std::vector<std::string>& roots, WalkLimits limits = {}) {
    return buildEntries(base::Context::Background(), roots, limits);
  }

  TempDir tmp_;
};

TEST(NormalizeRootsTest, CleansDropsAndSorts) {
  EXPECT_EQ(normalizeRoots({"  /etc/passwd ", "/etc//passwd", "etc/group", "", "\t"}),
            std::vector<std::string>{"/etc/passwd"});
  EXPECT_EQ(normalizeRoots({"/var/cron/tabs/", "/etc/./pam.d", "/etc/x/../group", "/etc/group"}),
            (std::vector<std::string>{"/etc/group", "/etc/pam.d", "/var/cron/tabs"}));
  EXPECT_EQ(credentialRoots().size(), 13u);
  EXPECT_EQ(fullRoots().size(), 20u);
  EXPECT_EQ(fullRoots().back(), "/conf/config.xml");
  EXPECT_EQ(&scopeRoots("full"), &fullRoots());
  EXPECT_EQ(&scopeRoots("Full"), &credentialRoots());
  EXPECT_EQ(&scopeRoots(""), &credentialRoots());
}

TEST_F(WalkTest, RecordsFilesOfDirectoryAndFileRoots) {
  const std::string a = file("etc/a", "alpha\n", 0640);
  file("etc/sub/b", "bravo");
  file("etc/sub/deeper/c", "");
  fs::create_symlink(a, root() + "/etc/link");
  const std::string single = file("single", "one", 0600);

  auto r = walk(normalizeRoots({root() + "/etc", single}));
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(keys(r.entries),
            (std::vector<std::string>{a, root() + "/etc/link", root() + "/etc/sub/b",
                                      root() + "/etc/sub/deeper/c", single}));
  // The link is a record of its own: the digest of its target text, never followed.
  const Entry& l = r.entries.at(root() + "/etc/link");
  EXPECT_TRUE(l.Link);
  EXPECT_EQ(HashText(l), testutil::oracle("printf '%s' " + testutil::quoted(a)));
  EXPECT_EQ(l.Size, static_cast<int64_t>(a.size()));
  EXPECT_FALSE(l.Unreadable);
  EXPECT_FALSE(r.entries.at(a).Link);
  const Entry& e = r.entries.at(a);
  EXPECT_EQ(HashText(e), testutil::oracle("cat " + a));
  EXPECT_EQ(ModeText(e), "0640");
  EXPECT_EQ(e.Size, 6);
  EXPECT_FALSE(e.Unreadable);
  EXPECT_FALSE(e.HashTruncated);
  struct stat st = lstatOf(a);
  EXPECT_EQ(e.MTime, st.st_mtim.tv_sec);
  EXPECT_TRUE(e.hasUID && e.hasGID);
  EXPECT_EQ(e.UID, st.st_uid);
  EXPECT_EQ(e.GID, st.st_gid);
  // The roots and every directory walked are examined; files inside directories are not.
  for (const auto& p : {root() + "/etc", root() + "/etc/sub", root() + "/etc/sub/deeper", single}) {
    EXPECT_TRUE(r.examined.contains(p)) << p;
  }
  EXPECT_FALSE(r.examined.contains(a));
  EXPECT_EQ(r.rootDev.size(), 2u);
  EXPECT_EQ(r.rootDev.at(single), st.st_dev);
}

TEST_F(WalkTest, SpecialFilesAreNotRecordedAndNothingHangs) {
  mkdirs("d");
  file("d/plain");
  ASSERT_EQ(::mkfifo((root() + "/d/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root() + "/fifo-root").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sp = root() + "/d/sock";
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sp.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const bool have_dev = ::mknod((root() + "/d/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  auto r = walk({root() + "/d", root() + "/fifo-root"});
  ::close(sock);
  EXPECT_EQ(keys(r.entries), std::vector<std::string>{root() + "/d/plain"});
  EXPECT_TRUE(r.examined.contains(root() + "/d"));
  // A root that is neither a file nor a directory is not examined.
  EXPECT_FALSE(r.examined.contains(root() + "/fifo-root"));
  if (!have_dev) GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
}

TEST_F(WalkTest, FileSwappedAfterItsStatusWasRead) {
  const std::string p = file("f", "original content");
  const struct stat before = lstatOf(p);
  const auto ctx = base::Context::Background();

  // A FIFO in its place gives no record and does not block the open.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_FALSE(recordFile(ctx, p, before).has_value());
  auto h = hashFile(ctx, p, &before);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::Is(h.error(), kNotRegularFile)) << h.error().Text();

  // Another regular file gives an unreadable record built from the status read before. It is
  // made before the FIFO goes, so it cannot reuse the original's inode number.
  file("f.new", "other", 0600);
  ASSERT_EQ(::rename((root() + "/f.new").c_str(), p.c_str()), 0);
  h = hashFile(ctx, p, &before);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::Is(h.error(), kFileReplaced));
  EXPECT_NE(h.error().Text().find("file replaced while being opened"), std::string::npos);
  auto e = recordFile(ctx, p, before);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Unreadable);
  EXPECT_FALSE(e->hasHash);
  EXPECT_EQ(e->Size, before.st_size);
  EXPECT_EQ(ModeText(*e), "0644");

  // A missing file gives no record; a symbolic link swapped in is recorded as the link.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  EXPECT_FALSE(recordFile(ctx, p, before).has_value());
  fs::create_symlink(root(), p);
  e = recordFile(ctx, p, before);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Link);
  EXPECT_EQ(e->Hash, base::Sha256(root()));
  h = hashFile(ctx, p, nullptr);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::Is(h.error(), kNotRegularFile));
  EXPECT_TRUE(base::Is(openNoFollow(p).error(), kNotRegularFile));

  // A path whose parent is a file cannot be opened (ENOTDIR): an ordinary failure.
  const std::string plain = file("plain");
  e = recordFile(ctx, plain + "/child", lstatOf(plain));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Unreadable);
}

TEST_F(WalkTest, LargeFileIsHashedToItsCapAndGrowthIsAModification) {
  const std::string p = file("big", "");
  {
    base::UniqueFd fd(::open(p.c_str(), O_WRONLY));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::ftruncate(fd.get(), int64_t{200} << 20), 0);
  }
  const auto ctx = base::Context::Background();
  auto first = recordFile(ctx, p, lstatOf(p));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->HashTruncated);
  EXPECT_EQ(first->Size, int64_t{200} << 20);
  EXPECT_EQ(HashText(*first), testutil::oracle("head -c 134217728 " + testutil::quoted(p)));

  {
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << "appended";
  }
  auto second = recordFile(ctx, p, lstatOf(p));
  ASSERT_TRUE(second.has_value());
  auto c = compareEntry(p, *second, kDetectedWalk, &*first);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Kind, ChangeKind::kModified);
  EXPECT_EQ(c->Hash, c->WasHash);
  EXPECT_TRUE(c->HashTruncated);
  EXPECT_EQ(*c->Size, *c->WasSize + 8);
}

TEST_F(WalkTest, ADoneContextEndsHashingAndTheWalk) {
  file("d/a", "a");
  file("d/b", "b");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto h = hashFile(ctx, root() + "/d/a", nullptr);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(base::Is(h.error(), base::kCanceled));
  auto r = buildEntries(ctx, {root() + "/d"});
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(r.examined.empty());
}

// Two walks, the second compared with the first as the walk's caller does.
std::vector<Change> rewalk(const walkResult& before, const std::vector<std::string>& roots,
                           walkResult* after_out = nullptr) {
  auto after = buildEntries(base::Context::Background(), roots);
  auto changes =
      diff(before.entries, after.entries, [&](const std::string& p) { return after.covers(p); });
  if (after_out != nullptr) *after_out = std::move(after);
  return changes;
}

std::vector<std::pair<std::string, ChangeKind>> kinds(const std::vector<Change>& cs) {
  std::vector<std::pair<std::string, ChangeKind>> out;
  for (const auto& c : cs) out.emplace_back(c.Path, c.Kind);
  return out;
}

// A root that is a symbolic link is recorded as a link, never followed, and the walk is
// authoritative below it: what the baseline holds there is gone from the tree it sees.
TEST_F(WalkTest, ARootThatIsALinkIsRecordedAndMissingRootReportsDeletions) {
  file("real/f", "f");
  file("gone/g", "g");
  file("alias/old", "old");
  file("sudoers", "root ALL=(ALL) ALL");
  const std::vector<std::string> roots = {root() + "/alias", root() + "/gone", root() + "/real",
                                          root() + "/sudoers"};
  auto first = walk(roots);
  ASSERT_EQ(first.entries.size(), 4u);

  // A directory root and a file root replaced by links, and a root that no longer exists.
  fs::remove_all(root() + "/alias");
  fs::create_symlink(root() + "/real", root() + "/alias");
  fs::remove(root() + "/sudoers");
  fs::create_symlink(root() + "/real/f", root() + "/sudoers");
  fs::remove_all(root() + "/gone");
  walkResult after;
  auto changes = rewalk(first, roots, &after);
  EXPECT_TRUE(after.examined.contains(root() + "/alias"));
  EXPECT_TRUE(after.examined.contains(root() + "/gone"));
  EXPECT_EQ(kinds(changes), (std::vector<std::pair<std::string, ChangeKind>>{
                                {root() + "/alias", ChangeKind::kCreated},
                                {root() + "/alias/old", ChangeKind::kDeleted},
                                {root() + "/gone/g", ChangeKind::kDeleted},
                                {root() + "/sudoers", ChangeKind::kModified}}));
  EXPECT_TRUE(changes[0].Link);
  EXPECT_TRUE(changes[3].Link);
  EXPECT_FALSE(changes[3].WasLink);
  // The link was not followed: the files it points at are recorded once, under their own path.
  EXPECT_EQ(keys(after.entries),
            (std::vector<std::string>{root() + "/alias", root() + "/real/f", root() + "/sudoers"}));
}

TEST_F(WalkTest, AChmodIsAnAttributeChangeAndATouchIsNothing) {
  file("d/chmod", "chmod");
  file("d/touch", "touch");
  const std::vector<std::string> roots = {root() + "/d"};
  auto first = walk(roots);
  ASSERT_EQ(first.entries.size(), 2u);

  ASSERT_EQ(::chmod((root() + "/d/chmod").c_str(), 0600), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() + "/d/touch").c_str(), times, 0), 0);

  auto changes = rewalk(first, roots);
  ASSERT_EQ(
      kinds(changes),
      (std::vector<std::pair<std::string, ChangeKind>>{{root() + "/d/chmod", ChangeKind::kAttr}}));
  EXPECT_EQ(changes[0].Mode, "0600");
  EXPECT_FALSE(changes[0].Size.has_value());
}

// What an intruder leaves behind: set-id bits, and links repointed or swapped for files.
TEST_F(WalkTest, SetIdBitsAndLinksAreReportedWithTheirKind) {
  mkdirs("d");
  const auto table = testutil::treeChanges();
  for (const auto& t : table) {
    if (t.before) t.before(root() + "/d/" + t.name);
  }
  const std::vector<std::string> roots = {root() + "/d"};
  auto first = walk(roots);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ModeText(first.entries.at(root() + "/d/setuid-removed")), "4755");
  for (const auto& t : table) {
    if (t.change) t.change(root() + "/d/" + t.name);
  }
  ASSERT_FALSE(HasFatalFailure());
  auto changes = rewalk(first, roots);
  std::map<std::string, const Change*> by_path;
  for (const auto& c : changes) by_path[c.Path] = &c;
  for (const auto& t : table) {
    SCOPED_TRACE(t.name);
    auto it = by_path.find(root() + "/d/" + t.name);
    ASSERT_EQ(it != by_path.end(), t.kind.has_value());
    if (!t.kind) continue;
    const Change& c = *it->second;
    EXPECT_EQ(c.Kind, *t.kind);
    if (!t.mode.empty()) {
      EXPECT_EQ(c.Mode, t.mode);
    }
    EXPECT_EQ(c.Link, t.link);
    EXPECT_EQ(c.WasLink, t.wasLink);
  }
  EXPECT_EQ(by_path.size(), changes.size());
}

// Links are recorded within the same bounds as files: the walk that stops at its second record
// has recorded a file and a link.
TEST_F(WalkTest, LinksCountAgainstTheFileBound) {
  file("d/a", "a");
  fs::create_symlink("/etc/a", root() + "/d/b");
  file("d/c", "c");
  auto r = walk({root() + "/d"}, WalkLimits{.maxFiles = 2});
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(keys(r.entries), (std::vector<std::string>{root() + "/d/a", root() + "/d/b"}));
  EXPECT_FALSE(r.examined.contains(root() + "/d"));
}

// A directory under the build tree, for file systems that keep security.* attributes where
// /tmp does not.
class BuildTreeDir {
 public:
  BuildTreeDir() {
    std::string tmpl = std::string(STELVARIN_BINARY_DIR) + "/fim-caps-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BuildTreeDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file capability value as setcap writes it: revision 2, effective, one permitted capability.
std::string capabilityValue(int cap) {
  const uint32_t words[5] = {0x02000001u, 1u << cap, 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

int setCapability(const std::string& path, const std::string& value) {
  return ::setxattr(path.c_str(), "security.capability", value.data(), value.size(), 0) == 0
             ? 0
             : errno;
}

// A file capability (security.capability, read on the open file) is an attribute: adding,
// changing and removing it are attribute changes, in the walk and in the recording the
// real-time pass uses.
TEST_F(WalkTest, AFileCapabilityIsAnAttribute) {
  BuildTreeDir build_tree;
  std::string dir;
  std::string refused;
  for (const std::string& candidate : {tmp_.Path("caps"), build_tree.path()}) {
    if (candidate.empty()) continue;
    fs::create_directories(candidate);
    const std::string probe = candidate + "/probe";
    testutil::makeFile(probe, "x", 0755);
    const int err = setCapability(probe, capabilityValue(7));
    fs::remove(probe);
    if (err == 0) {
      dir = candidate;
      break;
    }
    refused += candidate + ": setxattr security.capability: " + std::strerror(err) + "; ";
    if (err == EPERM) break;  // the privilege, not the file system, refuses it
  }
  if (dir.empty()) GTEST_SKIP() << refused;

  const std::string setuid = capabilityValue(7), bind = capabilityValue(10);
  for (const char* n : {"plain", "added", "changed", "removed"}) {
    testutil::makeFile(dir + "/" + n, "#!/bin/sh\n", 0755);
  }
  ASSERT_EQ(setCapability(dir + "/changed", setuid), 0);
  ASSERT_EQ(setCapability(dir + "/removed", setuid), 0);
  auto first = walk({dir});
  ASSERT_EQ(first.entries.size(), 4u);
  ASSERT_TRUE(first.entries.at(dir + "/changed").Capability);
  EXPECT_EQ(*first.entries.at(dir + "/changed").Capability, base::Sha256(setuid));
  EXPECT_FALSE(first.entries.at(dir + "/plain").Capability);

  ASSERT_EQ(setCapability(dir + "/added", setuid), 0);
  ASSERT_EQ(setCapability(dir + "/changed", bind), 0);
  ASSERT_EQ(::removexattr((dir + "/removed").c_str(), "security.capability"), 0);
  auto changes = rewalk(first, {dir});
  EXPECT_EQ(kinds(changes), (std::vector<std::pair<std::string, ChangeKind>>{
                                {dir + "/added", ChangeKind::kAttr},
                                {dir + "/changed", ChangeKind::kAttr},
                                {dir + "/removed", ChangeKind::kAttr}}));
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].Capability, "sha256:" + base::HexLower(base::Sha256(setuid)));
  EXPECT_EQ(changes[1].Capability, "sha256:" + base::HexLower(base::Sha256(bind)));
  EXPECT_EQ(changes[2].Capability, "");
  EXPECT_EQ(changes[0].Mode, "0755");

  // Recording one file, as the real-time pass does, reads it the same way.
  auto rec = recordFile(base::Context::Background(), dir + "/added", lstatOf(dir + "/added"));
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(rec->Capability);
  EXPECT_EQ(*rec->Capability, base::Sha256(setuid));
}

// An attribute is read into a small buffer first (64 bytes) and, when it is longer, once more
// into a large one: values on both sides of that size come back whole. A file capability cannot
// be made longer than 24 bytes, so an attribute anyone may set stands in for it.
TEST_F(WalkTest, AnAttributeIsReadWhateverItsLength) {
  const std::string path = file("attrs", "x");
  const char* name = "user.stelvarin-test";
  if (::setxattr(path.c_str(), name, "v", 1, 0) != 0) {
    GTEST_SKIP() << path << ": setxattr " << name << ": " << std::strerror(errno);
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd) << std::strerror(errno);
  for (size_t len : {size_t{0}, size_t{20}, size_t{64}, size_t{65}, size_t{3000}}) {
    SCOPED_TRACE(len);
    std::string value(len, '\0');
    for (size_t i = 0; i < len; ++i) value[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
        << std::strerror(errno);
    auto d = attributeDigest(fd.get(), name, path);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    ASSERT_TRUE(*d);
    EXPECT_EQ(**d, base::Sha256(value));
  }

  ASSERT_EQ(::removexattr(path.c_str(), name), 0);
  auto none = attributeDigest(fd.get(), name, path);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(*none);

  auto bad = attributeDigest(-1, name, path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "getxattr " + path + ": " + std::strerror(EBADF));
}

TEST_F(WalkTest, FileCapCarriesOverWhatTheWalkDidNotReach) {
  for (const char* d : {"a", "b", "c"}) {
    for (const char* f : {"1", "2"}) file(std::string(d) + "/" + f, std::string(d) + f);
  }
  const std::vector<std::string> roots = {root()};
  auto full = walk(roots);
  ASSERT_EQ(full.entries.size(), 6u);

  auto capped = walk(roots, WalkLimits{.maxFiles = 3});
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(keys(capped.entries),
            (std::vector<std::string>{root() + "/a/1", root() + "/a/2", root() + "/b/1"}));
  EXPECT_TRUE(capped.examined.contains(root() + "/a"));
  EXPECT_FALSE(capped.examined.contains(root() + "/b"));
  EXPECT_FALSE(capped.examined.contains(root()));
  EntryMap current = capped.entries;
  auto changes =
      diff(full.entries, current, [&](const std::string& p) { return capped.covers(p); });
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(current.size(), 6u);

  // The directory-entry limit stops the walk as well.
  auto entries_capped = walk(roots, WalkLimits{.maxDirEntries = 2});
  EXPECT_TRUE(entries_capped.truncated);
  EXPECT_EQ(keys(entries_capped.entries), std::vector<std::string>{root() + "/a/1"});
}

// A user-writable root holding one directory of 200,000 files with names of 100 bytes, 20 MB of
// names: the listing keeps only the names the walk can reach before it stops at its 50,000
// files, so the walk's heap is mostly its records.
TEST_F(WalkTest, AFlatDirectoryOfManyFilesKeepsOnlyWhatTheWalkReaches) {
  if (!stelvarin::testing::HeapPeakAvailable()) GTEST_SKIP() << stelvarin::testing::kNoHeapPeak;
  mkdirs("flat");
  testutil::makeEntries(root() + "/flat", 200000, "f", 100, false);
  stelvarin::testing::HeapPeak heap;
  auto r = walk({root() + "/flat"});
  const int64_t growth = heap.Growth();
  EXPECT_TRUE(r.truncated);
  ASSERT_EQ(r.entries.size(), 50000u);
  // The first files in name order, as with the whole listing sorted.
  EXPECT_EQ(r.entries.begin()->first, root() + "/flat/f000000" + std::string(93, 'x'));
  EXPECT_EQ(r.entries.rbegin()->first, root() + "/flat/f049999" + std::string(93, 'x'));
  EXPECT_FALSE(r.examined.contains(root() + "/flat"));
  EXPECT_LT(growth, int64_t{24} << 20);
}

// A listing cut by the budget of names is not examined, so the baseline records of the names it
// let go are carried over, not reported deleted; the rest of the walk goes on.
TEST_F(WalkTest, AListingPastTheBudgetOfNamesIsNotExamined) {
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "wide/%03d", i);
    file(name + std::string(250, 'x'), "w");
  }
  file("next/f", "n");
  const std::vector<std::string> roots = {root() + "/next", root() + "/wide"};
  auto full = walk(roots);
  ASSERT_EQ(full.entries.size(), 301u);
  ASSERT_FALSE(full.truncated);

  // One block of names and its index hold about 250 names of this length.
  auto cut = walk(roots, WalkLimits{.maxNameBytes = (size_t{64} << 10) + 4096});
  EXPECT_TRUE(cut.truncated);
  EXPECT_GT(cut.entries.size(), 200u);
  EXPECT_LT(cut.entries.size(), 300u);
  EXPECT_TRUE(cut.entries.contains(root() + "/next/f"));
  EXPECT_TRUE(cut.entries.contains(root() + "/wide/000" + std::string(250, 'x')));
  EXPECT_FALSE(cut.examined.contains(root() + "/wide"));
  EntryMap current = cut.entries;
  auto changes = diff(full.entries, current, [&](const std::string& p) { return cut.covers(p); });
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(current.size(), 301u);
}

// A root of many empty directories, as anyone who may write a root can make it: the directories
// entered and examined are kept within their bytes, the walk stops there truncated, and the
// files of the directories it did not finish are carried over, not reported deleted.
TEST_F(WalkTest, ManyDirectoriesStopTheWalkAtTheirBytes) {
  for (int i = 0; i < 400; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "many/%03d", i);
    mkdirs(name);
  }
  file("many/399/late", "l");
  file("zz/last", "z");
  const std::vector<std::string> roots = {root()};
  auto full = walk(roots);
  ASSERT_FALSE(full.truncated);
  ASSERT_EQ(full.entries.size(), 2u);
  ASSERT_EQ(full.examined.size(), 403u);

  // Room for about a hundred of them, each counted in both sets.
  const size_t one = 2 * (root().size() + std::strlen("/many/000") + 96);
  auto cut = walk(roots, WalkLimits{.maxDirBytes = 100 * one});
  EXPECT_TRUE(cut.truncated);
  EXPECT_GT(cut.examined.size(), 90u);
  EXPECT_LE(cut.examined.size(), 100u);
  EXPECT_FALSE(cut.examined.contains(root()));
  EXPECT_FALSE(cut.examined.contains(root() + "/many"));
  EXPECT_TRUE(cut.entries.empty());
  EntryMap current = cut.entries;
  auto changes = diff(full.entries, current, [&](const std::string& p) { return cut.covers(p); });
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(keys(current), keys(full.entries));
}

TEST_F(WalkTest, DirectoriesBelowDepthTwelveAreNotEntered) {
  std::string rel;
  for (int depth = 1; depth <= 13; ++depth) {
    rel += "/l" + std::to_string(depth);
    file(rel.substr(1) + "/f", std::to_string(depth));
  }
  auto r = walk({root()});
  // Depth 12 is entered; its subdirectory at depth 13 is not, and its file is not recorded.
  EXPECT_EQ(r.entries.size(), 12u);
  const std::string deepest = root() + rel + "/f";
  EXPECT_FALSE(r.entries.contains(deepest));
  EXPECT_FALSE(r.covers(deepest));
  EXPECT_TRUE(r.covers(root() + rel.substr(0, rel.rfind('/')) + "/f"));
}

TEST_F(WalkTest, ASharedDirectoryIsWalkedOnce) {
  file("real/f1", "1");
  file("real/sub/f2", "2");
  fs::create_symlink(root(), root() + "/parent-link");
  auto r = walk(normalizeRoots({root() + "/real", root() + "/parent-link/real"}));
  EXPECT_EQ(r.entries.size(), 2u);
}

TEST_F(WalkTest, AnotherDeviceIsNotEntered) {
  file("d/here", "here");
  mkdirs("d/mnt");
  const std::string mnt = root() + "/d/mnt";
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  tmp_.WriteFile("root/d/mnt/there", "there");
  auto r = walk({root() + "/d"});
  auto r_inner = walk({mnt});
  ::umount(mnt.c_str());
  EXPECT_EQ(keys(r.entries), std::vector<std::string>{root() + "/d/here"});
  EXPECT_FALSE(r.examined.contains(mnt));
  EXPECT_FALSE(r.covers(mnt + "/there"));
  // Given as a root of its own, the mounted tree is walked.
  EXPECT_EQ(keys(r_inner.entries), std::vector<std::string>{mnt + "/there"});
}

TEST_F(WalkTest, PseudoFileSystemsAreNeverEntered) {
  auto r = walk({"/proc/self", "/sys", "/dev/null"});
  EXPECT_TRUE(r.entries.empty());
  EXPECT_TRUE(r.examined.empty());
  EXPECT_TRUE(isPseudoFS("/proc"));
  EXPECT_TRUE(isPseudoFS("/dev/shm/x"));
  EXPECT_FALSE(isPseudoFS("/device"));
  EXPECT_FALSE(isPseudoFS("/"));
}

TEST_F(WalkTest, CoversWalksUpThroughDirectoriesThatAreGone) {
  file("d/sub/f", "f");
  auto r = walk({root() + "/d"});
  EXPECT_TRUE(r.covers(root() + "/d/sub/f"));
  EXPECT_TRUE(r.covers(root() + "/d/gone/deeper/f"));
  EXPECT_TRUE(r.covers(root() + "/d"));
  // Outside the roots nothing is covered.
  EXPECT_FALSE(r.covers(root() + "/other/f"));
  EXPECT_FALSE(r.covers("/etc/passwd"));
}

TEST_F(WalkTest, PermissionDeniedAsAnotherUser) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  file("d/secret", "secret", 0600);
  file("d/open", "open", 0644);
  file("d/closed/inner", "inner", 0644);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() + "/d/closed").c_str(), 0700), 0);
  const std::string d = root() + "/d";
  const auto base = walk({d});
  ASSERT_EQ(base.entries.size(), 3u);

  auto ok = testutil::asNobody([&] {
    auto r = buildEntries(base::Context::Background(), {d});
    // The unreadable file is recorded as such, with its status; the closed directory is not
    // examined, so its file is carried over.
    auto it = r.entries.find(d + "/secret");
    if (it == r.entries.end() || !it->second.Unreadable || it->second.hasHash) return false;
    if (it->second.Size != 6 || ModeText(it->second) != "0600") return false;
    if (r.entries.contains(d + "/closed/inner") || r.examined.contains(d + "/closed")) return false;
    EntryMap current = r.entries;
    auto changes = diff(base.entries, current, [&](const std::string& p) { return r.covers(p); });
    return changes.empty() && current.size() == 3 &&
           HashText(current.at(d + "/secret")) == HashText(base.entries.at(d + "/secret")) &&
           current.at(d + "/secret").Unreadable;
  });
  if (!ok) GTEST_SKIP() << "needs root to run a check as another user";
  EXPECT_TRUE(*ok);
}

}  // namespace
}  // namespace stelvarin::collectors::fim
