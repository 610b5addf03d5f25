/*
 * Exercises the log file's life on a real file system: opening or refusing a path, appending,
 * reopening after a hang-up, and falling back to standard error when set-up cannot open the file.
 * Files live in a temporary directory for each test, and log lines are read back and decoded as
 * JSON records. Reopening runs on another thread or in another process, so those tests post or
 * send the hang-up and then poll until a record appears. The rotation test spawns the helper
 * program, renames its log and sends it a real SIGHUP.
 */
#include "log/log_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "log/setup.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the helper inherits
// the test's environment.
extern char** environ;

namespace stelvarin::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Waits until cond holds, for at most 20 s (a bound for a broken build, not a timing assertion).
bool pollUntil(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check, in case the condition came true during the final sleep.
  return cond();
}

// The complete lines of a log file, decoded.
std::vector<base::Json> fileRecords(const std::string& path) {
  std::vector<base::Json> out;
  auto lines = base::Split(testing::ReadFileOrEmpty(path), "\n");
  // "a\nb\n" splits into "a", "b" and "", and the empty tail goes; "a\nb" loses the half-written
  // "b". This relies on Split returning at least one element even for an empty text, since
  // pop_back needs one.
  lines.pop_back();  // an unfinished last line is not a record yet
  for (const auto& line : lines) {
    auto j = base::ParseJson(line);
    // A line that does not decode becomes null instead of being skipped, so the number of records
    // still equals the number of lines.
    out.push_back(j ? *j : base::Json());
  }
  return out;
}

// Uses lstat, so a symbolic link reports its own mode, not its target's. 0 means the path could
// not be examined.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(LogFileTest, AppendsAndCreatesWithMode0640) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("agent.log", "earlier line\n", 0644);
  auto f = openLogFile(path);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  ASSERT_EQ(*(*f)->WriteBytes("new line\n"), 9u);
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "earlier line\nnew line\n");

  ::umask(022);
  // The umask 022 takes away write permission for group and others, which 0640 does not grant, so
  // the mode arrives unchanged.
  std::string fresh = dir.Path("fresh.log");
  ASSERT_TRUE(openLogFile(fresh).has_value());
  EXPECT_EQ(fileMode(fresh), 0640u);
}

TEST(LogFileTest, RefusesSymbolicLinkAtPath) {
  testing::TempDir dir;
  std::string target = dir.WriteFile("target", "");
  std::string link = dir.Path("agent.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto f = openLogFile(link);
  ASSERT_FALSE(f.has_value());
  // The text is that of ELOOP, which an open with O_NOFOLLOW gives when the last path component is
  // a link.
  EXPECT_EQ(f.error().Text(), "open " + link + ": Too many levels of symbolic links");
}

// A log file that another user put in place, or a second name of a file elsewhere, is never
// appended to; Reopen judges the file at the path the same way.
TEST(LogFileTest, RefusesAFileOfAnotherUserOrWithASecondName) {
  testing::TempDir dir;
  std::string kept = dir.WriteFile("kept", "precious\n", 0644);
  std::string linked = dir.Path("linked.log");
  // Both names now lead to one file with a link count of 2. Appending through either would change
  // the other, so the content of kept is checked afterwards.
  ASSERT_EQ(::link(kept.c_str(), linked.c_str()), 0);
  auto f = openLogFile(linked);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "log file " + linked + " has 2 hard links");
  EXPECT_EQ(testing::ReadFileOrEmpty(kept), "precious\n");

  // The hard-link checks above have already run by now; only the ownership part needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  std::string path = dir.WriteFile("agent.log", "theirs\n", 0666);
  ASSERT_EQ(::chown(path.c_str(), 1001, 1001), 0);
  // Root could write to this file whatever its mode, so the refusal comes from the owner check:
  // uid 1001 is neither 0 nor the effective user.
  f = openLogFile(path);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "log file " + path + " is owned by uid 1001");
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "theirs\n");

  // Rotated away and replaced by another user's file before the hang-up.
  std::string own = dir.Path("own.log");
  auto opened = openLogFile(own);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // The open descriptor follows the renamed file. The link and unlink below then move the other
  // user's file to the vacated path and leave it with a single link, so its owner is the only
  // thing wrong with it.
  ASSERT_EQ(::rename(own.c_str(), dir.Path("own.log.1").c_str()), 0);
  ASSERT_EQ(::link(path.c_str(), own.c_str()), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto st = (*opened)->Reopen();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "log file " + own + " is owned by uid 1001");
  // Reopen swaps the descriptor only after the new file has been opened and accepted, so writes
  // still reach the rotated file.
  ASSERT_TRUE((*opened)->WriteBytes("still here\n").has_value());
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.Path("own.log.1")), "still here\n");
  EXPECT_EQ(testing::ReadFileOrEmpty(own), "theirs\n");
}

TEST(LogFileTest, ReopenFailureKeepsOldFile) {
  testing::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Path("logs"), 0755).has_value());
  std::string path = dir.Path("logs/agent.log");
  auto f = openLogFile(path);
  ASSERT_TRUE(f.has_value());
  std::string moved = dir.Path("agent.log.1");
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  // rmdir needs an empty directory, hence the rename first. With the directory gone, opening the
  // existing file and creating a new one both fail with ENOENT.
  ASSERT_EQ(::rmdir(dir.Path("logs").c_str()), 0);

  auto hangups = std::make_shared<HangupQueue>();
  // The task's logger writes to the same logFile that the task reopens. The jthread is destroyed
  // before the queue pointer and the file, and its destructor requests stop and joins, which ends
  // the wait on the queue.
  auto task = watchLogReopen(*f, Logger(*f, Level::kInfo), hangups);
  ASSERT_TRUE(hangups->Post());
  // The error line goes to the file still in use, which now lives at its moved name.
  ASSERT_TRUE(pollUntil([&] { return !fileRecords(moved).empty(); }));
  auto records = fileRecords(moved);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "could not reopen log file after SIGHUP");
  EXPECT_EQ(records[0]["path"], path);
  EXPECT_EQ(records[0]["error"], "open " + path + ": No such file or directory");
  EXPECT_FALSE(base::PathExists(path));
}

TEST(LogFileTest, HangupWithoutFileOnlyLogsDebug) {
  auto sink = std::make_shared<MemorySink>();
  auto hangups = std::make_shared<HangupQueue>();
  // The level has to be kDebug: the line is logged at debug, and a higher threshold would drop it
  // and leave the poll to run out.
  auto task = watchLogReopen(nullptr, Logger(sink, Level::kDebug), hangups);
  ASSERT_TRUE(hangups->Post());
  ASSERT_TRUE(pollUntil([&] { return !sink->Lines().empty(); }));
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "DEBUG");
  EXPECT_EQ(records[0]["msg"], "ignoring SIGHUP: logging to stderr, nothing to reopen");
}

TEST(HangupQueueTest, HoldsOnePendingHangup) {
  HangupQueue q;
  EXPECT_TRUE(q.Post());
  EXPECT_FALSE(q.Post());  // dropped while one is pending
  std::stop_source stop;
  // Returns at once because a hang-up is pending, and consumes it.
  EXPECT_TRUE(q.Wait(stop.get_token()));
  EXPECT_FALSE(q.Pending());
  stop.request_stop();
  // Nothing is pending and stop is requested, so Wait gives up instead of blocking.
  EXPECT_FALSE(q.Wait(stop.get_token()));
  EXPECT_TRUE(q.Post());
}

TEST(SetupLoggingTest, DefaultPathCreatesDirectoryAndFile) {
  testing::TempDir dir;
  ::umask(022);
  LogSetupOptions opts;
  // None of these nested directories exists yet, so set-up has to create them all.
  opts.default_dir = dir.Path("var/log/stelvarin");
  Logger logger = setupLoggingWithFile("warn", "json", "", nullptr, opts);
  logger.Info("not written");
  logger.Warn("written", {{"k", "v"}});
  std::string path = opts.default_dir + "/stelvarin.log";
  EXPECT_EQ(fileMode(opts.default_dir), 0755u);
  EXPECT_EQ(fileMode(path), 0640u);
  auto records = fileRecords(path);
  // A single record shows that the info line fell below the "warn" threshold.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "written");
  EXPECT_EQ(records[0]["k"], "v");
}

TEST(SetupLoggingTest, ConfiguredPathGetsNoDirectory) {
  testing::TempDir dir;
  std::string err_path = dir.Path("stderr");
  // Receives what would go to standard error. O_APPEND keeps the warning and later log lines one
  // after another, and the descriptor must stay open as long as the logger writes to it.
  base::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(err);
  LogSetupOptions opts;
  opts.default_dir = dir.Path("unused");
  opts.stderr_fd = err.get();
  std::string path = dir.Path("missing/agent.log");
  setupLoggingWithFile("info", "json", path, nullptr, opts).Info("to stderr");
  // The configured path's parent is not created, and the default directory is not tried in its
  // place.
  EXPECT_FALSE(base::PathExists(dir.Path("missing")));
  EXPECT_FALSE(base::PathExists(opts.default_dir));
  EXPECT_THAT(testing::ReadFileOrEmpty(err_path),
              HasSubstr("Warning: Could not open log file " + path + ": open " + path +
                        ": No such file or directory. Logging to stderr.\n"));
}

TEST(SetupLoggingTest, SymbolicLinkFallsBackToStderr) {
  testing::TempDir dir;
  std::string target = dir.WriteFile("target", "untouched\n", 0644);
  std::string link = dir.Path("agent.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string err_path = dir.Path("stderr");
  base::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(err);
  LogSetupOptions opts;
  opts.stderr_fd = err.get();

  Logger logger = setupLoggingWithFile("info", "json", link, nullptr, opts);
  logger.Info("after fallback", {{"n", 1}});

  std::string err_text = testing::ReadFileOrEmpty(err_path);
  std::string warning = "Warning: Could not open log file " + link + ": open " + link +
                        ": Too many levels of symbolic links. Logging to stderr.\n";
  // The plain-text warning comes before any record, so it is checked and stripped before the rest
  // is parsed as JSON.
  ASSERT_EQ(err_text.substr(0, warning.size()), warning);
  auto line = base::ParseJson(base::TrimSpace(err_text.substr(warning.size())));
  ASSERT_TRUE(line.has_value()) << err_text;
  EXPECT_EQ((*line)["msg"], "after fallback");
  EXPECT_EQ(testing::ReadFileOrEmpty(target), "untouched\n");
}

// A separate process logs into a file; the file is renamed and the process sent SIGHUP, as log
// rotation does it.
TEST(SetupLoggingTest, SighupAfterRenameReopensAtPath) {
  testing::TempDir dir;
  std::string path = dir.Path("agent.log");
  std::string moved = dir.Path("agent.log.1");
  ::umask(022);
  // The build has to define LOG_REOPEN_HELPER as a string with the helper's path.
  const char* helper = LOG_REOPEN_HELPER;
  char* argv[] = {const_cast<char*>(helper), path.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, helper, nullptr, nullptr, argv, environ), 0);
  // The helper never ends by itself. The destructor kills and reaps it on every way out of the
  // test, including the early return of a failed ASSERT.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaper{pid};

  // The first record proves that the helper has already blocked SIGHUP; sent earlier, the signal
  // could end the process by its default action.
  ASSERT_TRUE(pollUntil([&] { return !fileRecords(path).empty(); }));
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  // After the rename nothing exists at path until the helper reopens it, so any record found here
  // was written to the new file.
  ASSERT_TRUE(pollUntil([&] { return !fileRecords(path).empty(); }));

  auto fresh = fileRecords(path);
  EXPECT_EQ(fresh[0]["msg"], "reopened log file");
  EXPECT_EQ(fresh[0]["level"], "INFO");
  EXPECT_EQ(fresh[0]["path"], path);
  EXPECT_EQ(fileMode(path), 0640u);
  auto old = fileRecords(moved);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0]["msg"], "helper started");
}

}  // namespace
}  // namespace stelvarin::log
