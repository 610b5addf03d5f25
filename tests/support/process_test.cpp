/*
 * Exercises the process helpers against real programs, mostly small shell scripts. The RunProcess
 * tests check a finished result; the ChildProcess tests check calls made while the child runs and
 * after it has been reaped.
 */
#include "tests/support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/temp_dir.h"

namespace stelvarin::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesOutputStatusAndEnvironment) {
  TempDir dir;
  ProcessOptions opts;
  opts.env["GREETING"] = "hello there";
  opts.stdin_data = "from stdin\n";
  opts.cwd = dir.path();
  // cat returns only because standard input is closed after the data; otherwise the script would
  // hang until the timeout.
  auto r = RunProcess({"sh", "-c", "echo \"$GREETING\"; cat; pwd; echo oops >&2; exit 3"}, opts);
  ASSERT_EQ(r.start_error, "");
  EXPECT_TRUE(r.Exited());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hello there\nfrom stdin\n" + dir.path() + "\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, ClearedEnvironmentAndUnset) {
  ::setenv("STELVARIN_PROCESS_TEST", "inherited", 1);
  auto r = RunProcess({"/bin/sh", "-c", "echo \"[$STELVARIN_PROCESS_TEST]\""});
  EXPECT_EQ(r.out, "[inherited]\n");
  // An unset variable expands to nothing, which leaves "[]".
  r = RunProcess({"/bin/sh", "-c", "echo \"[$STELVARIN_PROCESS_TEST]\""},
                 {.unset_env = {"STELVARIN_PROCESS_TEST"}});
  EXPECT_EQ(r.out, "[]\n");
  r = RunProcess({"/bin/sh", "-c", "echo \"[$STELVARIN_PROCESS_TEST][$ONLY]\""},
                 {.env = {{"ONLY", "1"}}, .clear_env = true});
  EXPECT_EQ(r.out, "[][1]\n");
  ::unsetenv("STELVARIN_PROCESS_TEST");
}

TEST(RunProcess, TimeoutKillsTheChild) {
  auto r = RunProcess({"sleep", "60"}, {.timeout = 100ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.Exited());
}

TEST(RunProcess, MissingProgram) {
  auto r = RunProcess({"/nonexistent/program"});
  // The program name is there because Start puts argv[0] in front of the system's error text.
  EXPECT_THAT(r.start_error, ::testing::HasSubstr("/nonexistent/program"));
}

TEST(ChildProcess, ReadsOutputSoFarAndTakesSignals) {
  ChildProcess child({"sh", "-c",
                      "trap 'echo got-term; exit 7' TERM; echo ready; "
                      "while :; do sleep 0.05; done"});
  ASSERT_TRUE(child.Start());
  // The trap is set before "ready" is printed, so a SIGTERM sent after this point meets the
  // handler.
  ASSERT_TRUE(child.WaitForOutput("ready", 30s));
  EXPECT_TRUE(child.Running());
  EXPECT_FALSE(child.Wait(10ms).has_value());
  EXPECT_TRUE(child.Signal(SIGTERM));
  auto r = child.Wait(30s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->out, "ready\ngot-term\n");
  EXPECT_FALSE(child.Signal(SIGTERM));
  // Returns without using the 30 seconds, because both streams are already closed.
  EXPECT_FALSE(child.WaitForOutput("never", 30s));
}

TEST(ChildProcess, DestructorKillsARunningChild) {
  pid_t pid;
  {
    ChildProcess child({"sleep", "60"});
    ASSERT_TRUE(child.Start());
    pid = child.pid();
  }
  // Signal 0 merely tests for existence. An unreaped zombie would still count as existing, so this
  // also shows that the destructor reaped the child.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace stelvarin::testing
