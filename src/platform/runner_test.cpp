/*
 * Runs real programs such as sh, head and sleep through platform::Run and compares the returned
 * Output with what each program is known to do. The cases cover captured output, program lookup,
 * environment, output caps, the stdout callback, and endings by exit status, signal, deadline or
 * cancellation. Two helpers look past Output at the process table: noChildrenLeft checks that Run
 * reaped its own child, and processEnded checks background processes this process cannot wait for.
 * Because noChildrenLeft asks about children of the whole test process, a child left by an earlier
 * test would fail a later one too.
 */
#include "platform/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "base/strings.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::platform {
namespace {

using namespace std::chrono_literals;

// True when no child of this process is left unreaped.
bool noChildrenLeft() {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid when it has just reaped one.
  // Only -1 with ECHILD means there was no child at all, so both a running child and a zombie make
  // this false.
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Whether pid is gone or only a zombie waiting for its new parent.
bool processEnded(pid_t pid) {
  // Polls for up to about 5 seconds (500 rounds of 10 ms), because a killed process may take a
  // moment to disappear.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A stat file that cannot be opened or read counts as a process that is gone.
    if (!std::getline(stat, line)) return true;
    // The line looks like "123 (sleep) S 1 ...", with the state letter two characters after the
    // closing parenthesis. The search goes from the right because the name in parentheses may
    // itself contain ")".
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Runner, CapturesStdoutStderrAndExitStatus) {
  auto out = platform::Run(base::Context::Background(), "sh",
                           {"-c", "echo to-out; echo to-err >&2; exit 3"});
  EXPECT_TRUE(out.Started);
  EXPECT_EQ(out.Stdout, "to-out\n");
  EXPECT_EQ(out.Stderr, "to-err\n");
  EXPECT_EQ(out.ExitCode, 3);
  ASSERT_TRUE(out.Err.has_value());
  // Is matches the kind whatever the number, while the text carries the actual status, here 3.
  EXPECT_TRUE(base::Is(*out.Err, kExitError));
  EXPECT_EQ(out.Err->Text(), "exit status 3");
  EXPECT_TRUE(noChildrenLeft());
}

TEST(Runner, CombinedOutputKeepsBothStreamsInOrder) {
  Command cmd;
  cmd.Name = "sh";
  cmd.Args = {"-c", "echo one; echo two >&2; echo three"};
  cmd.CombinedOutput = true;
  auto out = platform::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.Stdout, "one\ntwo\nthree\n");
  EXPECT_EQ(out.Stderr, "");
}

TEST(Runner, SuccessHasNoError) {
  auto out = platform::Run(base::Context::Background(), "sh", {"-c", "printf abc"});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.ExitCode, 0);
  EXPECT_EQ(out.Stdout, "abc");
}

TEST(Runner, ArgumentsReachTheProgramUnchanged) {
  // The first argument is printf's format, %s\n, which printf reuses for each remaining argument,
  // so each one comes back on its own line. A shell in between would expand $(id), `uname` and *,
  // and would lose the empty argument, which has to show up as an empty line.
  std::vector<std::string> args = {"%s\\n", "two words", "$(id)", "`uname`", ";|&<>",
                                   "*",     "'\"",       "",      "  lead"};
  auto out = platform::Run(base::Context::Background(), "printf", args);
  // The message after << is evaluated only when the check fails, which is exactly when Err holds a
  // value to dereference.
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  EXPECT_EQ(out.Stdout, "two words\n$(id)\n`uname`\n;|&<>\n*\n'\"\n\n  lead\n");
}

TEST(Runner, StdinIsClosed) {
  // read fails at once on end of file, so the else branch runs. If the program inherited a
  // terminal here, it would wait for input instead.
  auto out = platform::Run(base::Context::Background(), "sh",
                           {"-c", "if read x; then echo got; else echo eof; fi"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.Stdout, "eof\n");
}

TEST(Runner, MissingProgramGivesClearError) {
  auto out = platform::Run(base::Context::Background(), "stelvarin-no-such-program", {"x"});
  EXPECT_FALSE(out.Started);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(base::Is(*out.Err, kNotFound));
  EXPECT_EQ(out.Err->Text(),
            "exec: \"stelvarin-no-such-program\": executable file not found in $PATH");
}

TEST(Runner, SearchPathOverridesPath) {
  testing::TempDir dir;
  dir.WriteFile("hello", "#!/bin/sh\necho \"fake $1\"\n", 0755);
  dir.WriteFile("notexec", "#!/bin/sh\necho no\n", 0644);
  Command cmd;
  cmd.Name = "hello";
  cmd.Args = {"a b"};
  // The lookup sees only this directory. The script still runs because its first line names
  // /bin/sh by absolute path.
  cmd.SearchPath = dir.path();
  auto out = platform::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.Stdout, "fake a b\n");

  // The file exists but has mode 0644, so the lookup passes over it and reports the same kind as
  // for a missing file.
  Command other;
  other.Name = "notexec";
  other.SearchPath = dir.path();
  EXPECT_TRUE(base::Is(*platform::Run(base::Context::Background(), other).Err, kNotFound));
}

TEST(Runner, EmptyAndRelativeSearchPathElementsAreNotTheWorkingDirectory) {
  testing::TempDir dir;
  dir.WriteFile("hello", "#!/bin/sh\necho planted\n", 0755);
  dir.WriteFile("bin/hello", "#!/bin/sh\necho planted\n", 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Restores the working directory on every way out, including the early return of a failed
  // ASSERT. It is declared after dir and so destroyed first, which means the process has left the
  // temporary directory before dir goes away.
  struct Back {
    const char* to;
    ~Back() { EXPECT_EQ(::chdir(to), 0); }
  } back{cwd};

  // With the working directory at dir, an empty element or "." would reach dir/hello, and "bin" or
  // "./bin" would reach dir/bin/hello. Both files are executable, so a lookup that accepted such
  // an element would succeed here.
  for (const char* path : {"", ":", "/nonexistent:", "::/nonexistent", ".", "bin", "./bin"}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    auto found = LookPath("hello", std::string(path));
    ASSERT_FALSE(found) << *found;
    EXPECT_TRUE(base::Is(found.error(), kNotFound));
    // The same path goes through Run as well, to show that it starts nothing when the lookup
    // fails.
    Command cmd;
    cmd.Name = "hello";
    cmd.SearchPath = path;
    auto out = platform::Run(base::Context::Background(), cmd);
    EXPECT_FALSE(out.Started);
    EXPECT_EQ(out.Stdout, "");
  }
  // An absolute element after the skipped ones is still searched.
  EXPECT_EQ(LookPath("hello", std::string(":bin:") + dir.path()).value_or(""),
            dir.path() + "/hello");
}

TEST(Runner, HugeOutputIsCapped) {
  Command cmd;
  cmd.Name = "head";
  cmd.Args = {"-c", "20000000", "/dev/zero"};
  // The cap is 1048576 bytes against 20000000 written. Success also shows that the excess was
  // read: head would otherwise block on a full pipe or fail while writing.
  cmd.MaxOutput = 1 << 20;
  auto out = platform::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.Stdout.size(), size_t{1} << 20);
  EXPECT_TRUE(out.StdoutTruncated);
  EXPECT_FALSE(out.StderrTruncated);
}

TEST(Runner, ExactEnvironmentReplacesTheInheritedOne) {
  ::setenv("STELVARIN_RUNNER_INHERITED", "leak", 1);
  Command cmd;
  // The "/" in the name bypasses the lookup, so the PATH entry in Env plays no part in finding the
  // program.
  cmd.Name = "/usr/bin/env";
  cmd.Env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  auto out = platform::Run(base::Context::Background(), cmd);
  ::unsetenv("STELVARIN_RUNNER_INHERITED");
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  // Comparing the whole output proves that nothing inherited was added to the two entries.
  EXPECT_EQ(out.Stdout, "LC_ALL=C\nPATH=/usr/bin:/bin\n");

  // An empty list gives an empty environment.
  cmd.Env = std::vector<std::string>{};
  out = platform::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.Stdout, "");

  // Without one the program inherits this process's environment.
  ::setenv("STELVARIN_RUNNER_INHERITED", "kept", 1);
  // An absent list and an empty one differ: reset brings inheritance back, whereas the empty list
  // above cleared everything.
  cmd.Env.reset();
  out = platform::Run(base::Context::Background(), cmd);
  ::unsetenv("STELVARIN_RUNNER_INHERITED");
  EXPECT_NE(out.Stdout.find("STELVARIN_RUNNER_INHERITED=kept\n"), std::string::npos);
}

TEST(Runner, StdoutCallbackReceivesEveryByteBeyondTheCap) {
  Command cmd;
  cmd.Name = "sh";
  // 20 MB of output in many writes, and a line on standard error.
  cmd.Args = {"-c", "head -c 20000000 /dev/zero | tr '\\0' x; echo done >&2"};
  // Far below the 20000000 bytes expected, so a cap applied to the callback would show up in
  // total.
  cmd.MaxOutput = 1024;
  size_t total = 0;
  size_t pieces = 0;
  bool only_x = true;
  // The counters need no lock, because the callback runs on the thread that is inside Run.
  cmd.OnStdout = [&](std::string_view piece) {
    total += piece.size();
    ++pieces;
    if (piece.find_first_not_of('x') != std::string_view::npos) only_x = false;
  };
  auto out = platform::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  EXPECT_EQ(total, 20000000u);
  // More than one piece shows that output is handed on as it arrives and not collected first.
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(only_x);
  EXPECT_EQ(out.Stdout, "");
  EXPECT_FALSE(out.StdoutTruncated);
  EXPECT_EQ(out.Stderr, "done\n");
}

TEST(Runner, StderrHasACapOfItsOwn) {
  Command cmd;
  cmd.Name = "sh";
  cmd.Args = {"-c",
              "head -c 10000 /dev/zero | tr '\\0' o; head -c 10000 /dev/zero | tr '\\0' e >&2"};
  // Standard output keeps the 8 MiB default, so its 10000 bytes fit, while the same amount on
  // standard error is cut to 4096.
  cmd.MaxStderr = 4096;
  auto out = platform::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  EXPECT_EQ(out.Stdout.size(), 10000u);
  EXPECT_FALSE(out.StdoutTruncated);
  EXPECT_EQ(out.Stderr, std::string(4096, 'e'));
  EXPECT_TRUE(out.StderrTruncated);
}

TEST(Runner, ProgramOutlivingItsDeadlineIsKilledAndReaped) {
  testing::TempDir dir;
  std::string pidfile = dir.Path("bg.pid");
  // The deadline has to leave the shell time to write the pid file and print "started", yet end
  // long before the 60 second sleeps.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  // The background sleep holds the output pipe too; the whole group has to go.
  auto out = platform::Run(ctx, "sh",
                           {"-c", "sleep 60 & echo $! > " + pidfile + "; echo started; sleep 60"});
  cancel();
  EXPECT_TRUE(out.Started);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(base::Is(*out.Err, base::kDeadlineExceeded)) << out.Err->Text();
  EXPECT_EQ(out.Err->Text(), "signal: killed: context deadline exceeded");
  // Output captured before the kill is kept even though the run ends in an error.
  EXPECT_EQ(out.Stdout, "started\n");
  EXPECT_EQ(out.Signal, SIGKILL);
  EXPECT_TRUE(noChildrenLeft());
  std::string bg = base::Split(testing::ReadFileOrEmpty(pidfile), "\n")[0];
  // Stops here if the shell never wrote its pid, since std::stoi throws on an empty string.
  ASSERT_FALSE(bg.empty());
  // The background sleep is the shell's child, not this process's, so noChildrenLeft says nothing
  // about it and its pid is checked directly.
  EXPECT_TRUE(processEnded(std::stoi(bg)));
}

TEST(Runner, ProgramsLeftHoldingTheOutputAreEndedAfterTheProgramExits) {
  testing::TempDir dir;
  std::string pidfile = dir.Path("bg.pid");
  // No deadline: the run must still end once the program itself has exited.
  auto out = platform::Run(base::Context::Background(), "sh",
                           {"-c", "sleep 60 & echo $! > " + pidfile + "; echo done"});
  // Ending the leftover sleep does not count against the program: the shell exited with 0, and
  // that is the result reported.
  EXPECT_TRUE(out.ok()) << out.Err->Text();
  EXPECT_EQ(out.ExitCode, 0);
  EXPECT_EQ(out.Stdout, "done\n");
  EXPECT_TRUE(noChildrenLeft());
  std::string bg = base::Split(testing::ReadFileOrEmpty(pidfile), "\n")[0];
  ASSERT_FALSE(bg.empty());
  EXPECT_TRUE(processEnded(std::stoi(bg)));
}

TEST(Runner, CancellationKillsTheProgram) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from a second thread because Run blocks this one. The jthread joins when the test
  // returns.
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto out = platform::Run(ctx, "sleep", {"60"});
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(base::Is(*out.Err, base::kCanceled)) << out.Err->Text();
  EXPECT_TRUE(noChildrenLeft());
}

TEST(Runner, EndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Run is called, so the context's error comes back with Started false, although
  // the command itself would have succeeded.
  cancel();
  auto out = platform::Run(ctx, "sh", {"-c", "exit 0"});
  EXPECT_FALSE(out.Started);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(base::Is(*out.Err, base::kCanceled));
}

TEST(Runner, SignalledProgramReportsTheSignal) {
  // $$ is the shell's own pid, so the program ends itself by SIGTERM while the context is still
  // live. The error is therefore kExitError with no context error wrapped in it.
  auto out = platform::Run(base::Context::Background(), "sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(out.ExitCode, -1);
  EXPECT_EQ(out.Signal, SIGTERM);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(base::Is(*out.Err, kExitError));
  EXPECT_EQ(out.Err->Text(), "signal: terminated");
}

}  // namespace
}  // namespace stelvarin::platform
