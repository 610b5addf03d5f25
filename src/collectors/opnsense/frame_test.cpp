/*
 * The tests run the shared helpers against real scripts, files and processes in place of mocks,
 * and the pure functions against literal results. Scripts, files and links live in a temporary
 * directory that each test makes for itself, so no test depends on another. For command timeouts a
 * script records its pid, which the test probes afterwards to see that the process is gone. Error
 * texts are mostly compared in full, so rewording one in the helpers breaks tests here. Cases that
 * change owner or drop privileges are skipped unless run as root.
 */
#include "collectors/opnsense/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/file.h"
#include "base/trusted_open.h"
#include "collectors/opnsense/test_util.h"
#include "platform/runner.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

using namespace std::chrono_literals;

// Puts body below the shebang line and makes the file executable, so that the returned path can be
// passed to runCommand as the program.
std::string writeScript(const testing::TempDir& dir, const std::string& name,
                        const std::string& body) {
  return dir.WriteFile(name, "#!/bin/sh\n" + body, 0755);
}

// The script writes 10240 bytes of standard error, twenty times what is kept. The "partial" on
// standard output must not turn up in the error text.
TEST(RunCommand, KeepsTheFirst512BytesOfStandardError) {
  testing::TempDir dir;
  auto prog =
      writeScript(dir, "noisy", "echo partial\nhead -c 10240 /dev/zero | tr '\\0' e >&2\nexit 1\n");
  auto out = runCommand(base::Context::Background(), prog, {"interface", "gateways", "status"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            prog + " [interface gateways status]: exit status 1: " + std::string(512, 'e'));
  EXPECT_TRUE(base::Is(out.error(), platform::kExitError));
}

TEST(RunCommand, ReturnsStandardOutputOnSuccess) {
  testing::TempDir dir;
  auto prog = writeScript(dir, "ok", "printf 'Status: Enabled\\n'\necho warning >&2\n");
  auto out = runCommand(base::Context::Background(), prog, {"-si"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "Status: Enabled\n");
}

// Bytes 377 and 376 form one invalid run and give one "?". Byte 303 opens a two-byte character but
// a blank follows, so it gives a "?" of its own. The last three bytes are a valid character and
// stay.
TEST(RunCommand, ReplacesInvalidUTF8RunsInStandardError) {
  testing::TempDir dir;
  auto prog =
      writeScript(dir, "bad", "printf 'bad \\377\\376 text \\303 \\342\\202\\254' >&2\nexit 2\n");
  auto out = runCommand(base::Context::Background(), prog, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), prog + " []: exit status 2: bad ? text ? \xE2\x82\xAC");
}

TEST(RunCommand, MissingProgramFailsWithTheStartError) {
  testing::TempDir dir;
  auto out = runCommand(base::Context::Background(), dir.Path("sbin/pfctl"), {"-si"});
  ASSERT_FALSE(out);
  // Only the prefix is compared; the cause after it comes from the failed start and is left open.
  EXPECT_TRUE(out.error().Text().starts_with(dir.Path("sbin/pfctl") + " [-si]: "))
      << out.error().Text();
}

// Signal 0 only probes. A killed child that was not waited for still has its pid, so ESRCH shows
// that it was reaped as well as killed.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t readPid(const std::string& path) {
  // std::stol throws on text without a number, so a script that never wrote its pid fails the test
  // here.
  return static_cast<pid_t>(std::stol(testing::ReadFileOrEmpty(path)));
}

TEST(RunCommand, SleeperIsKilledAtTheCallersDeadlineAndReaped) {
  testing::TempDir dir;
  // exec keeps the shell's pid, so the number written by "echo $$" is that of the sleep itself.
  auto prog = writeScript(dir, "sleeper", "echo $$ > " + dir.Path("pid") + "\nexec sleep 30\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto out = runCommand(ctx, prog, {"-sm"});
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::kDeadlineExceeded)) << out.error().Text();
  // The text ends in a colon and a blank because the script wrote nothing to standard error.
  EXPECT_EQ(out.error().Text(), prog + " [-sm]: signal: killed: context deadline exceeded: ");
  // The bound lies below the 3 s of kCommandTimeout, so passing it shows that the caller's 300 ms
  // ended the command.
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(processGone(readPid(dir.Path("pid"))));
}

// The background context has no deadline, which leaves kCommandTimeout as the only limit. The
// upper bound is loose for slow machines but still far below the 30 s sleep.
TEST(RunCommand, OwnDeadlineIsThreeSeconds) {
  testing::TempDir dir;
  auto prog = writeScript(dir, "sleeper", "echo $$ > " + dir.Path("pid") + "\nexec sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto out = runCommand(base::Context::Background(), prog, {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::kDeadlineExceeded)) << out.error().Text();
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(processGone(readPid(dir.Path("pid"))));
}

TEST(RunCommand, EndedContextFailsWithoutStarting) {
  testing::TempDir dir;
  // The script's only effect is the file "ran", so its absence at the end shows that the program
  // was not started.
  auto prog = writeScript(dir, "marker", "touch " + dir.Path("ran") + "\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto out = runCommand(ctx, prog, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::kCanceled));
  EXPECT_FALSE(base::PathExists(dir.Path("ran")));
}

TEST(ReadTrustedFile, Cases) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    // True where prepare changes the owner; such a case is then read with uid 0 as the wanted
    // owner.
    bool needsRoot;
    // Prepares the entry at path; returns the uid passed to readTrustedFile.
    std::function<void(const testing::TempDir&, const std::string&)> prepare;
    size_t max;
    std::string wantError;  // "%s" stands for the path; empty for success
    std::string wantBytes;
  };
  const std::vector<Case> cases = {
      {"exactly max", false,
       [](const testing::TempDir& d, const std::string&) { d.WriteFile("f", "12345", 0644); }, 5,
       "", "12345"},
      {"max + 1", false,
       [](const testing::TempDir& d, const std::string&) { d.WriteFile("f", "123456", 0644); }, 5,
       "%s is larger than 5 bytes", ""},
      {"0664", false,
       [](const testing::TempDir& d, const std::string& p) {
         // A mode given at creation is reduced by the umask, which commonly clears the group and
         // other write bits. The chmod that follows sets them regardless.
         d.WriteFile("f", "{}", 0644);
         ::chmod(p.c_str(), 0664);
       },
       100, "%s is writable by group or others", ""},
      {"other-writable", false,
       [](const testing::TempDir& d, const std::string& p) {
         d.WriteFile("f", "{}", 0644);
         ::chmod(p.c_str(), 0646);
       },
       100, "%s is writable by group or others", ""},
      {"directory", false,
       [](const testing::TempDir&, const std::string& p) { ::mkdir(p.c_str(), 0755); }, 100,
       "%s is not a regular file", ""},
      {"fifo", false,
       [](const testing::TempDir&, const std::string& p) { ::mkfifo(p.c_str(), 0644); }, 100,
       "%s is not a regular file", ""},
      {"other owner", true,
       [](const testing::TempDir& d, const std::string& p) {
         d.WriteFile("f", "{}", 0644);
         // The file now belongs to uid 65534 while the read asks for uid 0, so the owner check is
         // the one that fails.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       100, "%s is not owned by uid 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !runningAsRoot()) {
      std::cout << "skipping \"" << c.name << "\": changing a file's owner needs root\n";
      // Skips this case alone; GTEST_SKIP would leave the whole test and lose the others.
      continue;
    }
    testing::TempDir dir;
    const std::string path = dir.Path("f");
    c.prepare(dir, path);
    // Without needsRoot the wanted owner is the effective uid, which owns what the test has just
    // created, so the owner check passes and the case fails on its own point.
    auto got = readTrustedFile(path, c.needsRoot ? 0 : me, c.max);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->bytes, c.wantBytes);
      EXPECT_TRUE(S_ISREG(got->st.st_mode));
    } else {
      ASSERT_FALSE(got);
      std::string want = c.wantError;
      // Every error in the table holds "%s". One without it would make find return npos and
      // replace throw.
      want.replace(want.find("%s"), 2, path);
      EXPECT_EQ(got.error().Text(), want);
    }
  }
}

// The target would pass the checks on type, owner, mode and size, so the failure comes from the
// link itself.
TEST(ReadTrustedFile, SymbolicLinkFailsAtTheOpen) {
  testing::TempDir dir;
  dir.WriteFile("real", "{}", 0644);
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("link").c_str()), 0);
  auto got = readTrustedFile(dir.Path("link"), ::geteuid(), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "open " + dir.Path("link") + ": Too many levels of symbolic links");
}

TEST(ReadTrustedFile, MissingFileStaysRecognisable) {
  testing::TempDir dir;
  auto got = readTrustedFile(dir.Path("pkg_upgrade.json"), 0, 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kNotExist));
  // Wrapping adds context to the error but must keep its kind, since callers test for kNotExist
  // further up.
  EXPECT_TRUE(base::Is(got.error().Wrap("firmware"), base::kNotExist));
}

// The waitpid is what frees the pid: until then the exited child is a zombie and signal 0 would
// still reach it.
TEST(ProcessAlive, ReapedChildIsNotAlive) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  auto alive = processAlive(pid);
  ASSERT_TRUE(alive) << alive.error().Text();
  EXPECT_FALSE(*alive);
}

TEST(ProcessAlive, SelfIsAlive) {
  auto alive = processAlive(::getpid());
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);
}

// The probe runs in a forked child because the privileges given up cannot be regained. Its exit
// code names the step that failed: 3 for dropping privileges, 4 for the expected refusal, 5 for
// processAlive itself.
TEST(ProcessAlive, NotPermittedCountsAsAlive) {
  if (!runningAsRoot()) GTEST_SKIP() << "dropping to uid 65534 needs root";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, as a process that has left uid 0 may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // As nobody, probing init is refused with EPERM.
    if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(4);
    auto alive = processAlive(1);
    ::_exit(alive && *alive ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// For kill, 0 means the caller's own process group and -1 every process it may signal. 4294967295
// becomes -1 when narrowed to a 32-bit pid_t, so the range must be checked before the conversion.
// The expectation is an error, not the answer "not alive".
TEST(ProcessAlive, GroupAddressesAreRefused) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_FALSE(processAlive(4294967295LL));
}

TEST(TopN, HighestFirstTiesByKey) {
  // "a" and "c" tie at 2 for the second place, and "a" takes it by byte order.
  EXPECT_EQ(topN({{"a", 2}, {"b", 5}, {"c", 2}}, 2), (std::vector<ranked>{{"b", 5}, {"a", 2}}));
  EXPECT_EQ(topN({{"b", 1}, {"a", 1}}, 5), (std::vector<ranked>{{"a", 1}, {"b", 1}}));
  EXPECT_TRUE(topN({}, 3).empty());
  EXPECT_TRUE(topN({{"a", 1}}, 0).empty());
}

TEST(SnapshotLabels, NumbersEntriesFromOne) {
  EXPECT_EQ(snapshotLabels("ip", {{"10.0.0.9", 3}, {"10.0.0.1", 2}}),
            (metrics::Labels{
                {"ip_1", "10.0.0.9"}, {"count_1", "3"}, {"ip_2", "10.0.0.1"}, {"count_2", "2"}}));
  EXPECT_EQ(snapshotLabels("port", {{"22", 7}}),
            (metrics::Labels{{"port_1", "22"}, {"count_1", "7"}}));
  EXPECT_TRUE(snapshotLabels("ip", {}).empty());
}

TEST(Truncate, CutsOnACharacterBoundary) {
  // 63 ASCII bytes, then a two-byte character at bytes 64 and 65.
  const std::string name = std::string(63, 'u') + "\xC3\xA9" + "abcde";
  ASSERT_EQ(name.size(), 70u);
  // A cut at 64 would split the two-byte character, so it moves back to 63. The ellipsis comes on
  // top of n: 63 + 3 gives 66 bytes here.
  EXPECT_EQ(truncate(name, 64), std::string(63, 'u') + "\xE2\x80\xA6");
  EXPECT_EQ(truncate(name, 65), std::string(63, 'u') + "\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(truncate(name, 70), name);
  EXPECT_EQ(truncate("short", 64), "short");
  // Invalid bytes inside the kept part go too.
  EXPECT_EQ(truncate("a\xFF"
                     "bcdef",
                     4),
            "abc\xE2\x80\xA6");
}

TEST(UnderRoot, JoinsFixedPaths) {
  EXPECT_EQ(underRoot("/", "/conf/config.xml"), "/conf/config.xml");
  EXPECT_EQ(underRoot("/tmp/r", "/conf/config.xml"), "/tmp/r/conf/config.xml");
  // A trailing slash on the root must not lead to a double slash.
  EXPECT_EQ(underRoot("/tmp/r/", "/sbin/pfctl"), "/tmp/r/sbin/pfctl");
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
