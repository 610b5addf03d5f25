/*
 * Checks the command line's texts, exit statuses and start-up log lines by calling the program's
 * functions directly, with string streams for the two outputs and an in-memory sink for the log.
 * The supervision tests hand superviseAgent a FakeAgent, whose two callbacks record what happened
 * in a state block shared with the test, and they end by waiting for the run callback to finish.
 * The tests that go through Run use one-shot actions or a configuration path that does not exist,
 * so they return before logging or an agent is started.
 */
#include "cmd/stelvarin/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/build_info.h"
#include "base/file.h"
#include "cmd/stelvarin/hooks.h"
#include "cmd/stelvarin/usage.h"
#include "config/config.h"
#include "log/logger.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::cmd {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int status;
  std::string out, err;
};

// Puts a program name in front because Run skips the first word, and passes no ProcessSignals, so
// the test process keeps its own signal mask.
Outcome run(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/bin/stelvarin");
  std::ostringstream out, err;
  int status = Run(words, out, err);
  return {status, out.str(), err.str()};
}

// The whole text is compared, so any change to a help line has to be made here too. Run also
// accepts --plant-canaries, which the help text does not list.
TEST(Usage, ExactText) {
  std::ostringstream out;
  WriteUsage(out, "/opt/bin/stelvarin");
  EXPECT_EQ(out.str(),
            "Stelvarin Agent - infrastructure and security monitoring\n"
            "\n"
            "Usage: /opt/bin/stelvarin [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  --config PATH, -c PATH\n"
            "        Path to configuration file (default: "
            "/usr/local/etc/stelvarin/stelvarin.conf)\n"
            "  --version\n"
            "        Show version information and exit\n"
            "  --create-config\n"
            "        Create example configuration file and exit\n"
            "  --service-debug\n"
            "        Run in Windows service debug mode (Windows only)\n"
            "  --help, -h\n"
            "        Show this help message\n");
}

// The tool-chain and platform lines this build must print, spelled out from the compiler's own
// macros rather than from the code under test.
std::string expectedToolchainLine() {
  // With the macros at 12, 2 and 0 this gives "Toolchain:  gcc 12.2.0"; the two spaces pad the
  // ten-character label to twelve.
  return "Toolchain:  gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) +
         "." + std::to_string(__GNUC_PATCHLEVEL__) + "\n";
}
// A platform without a branch here stops the build, so a port has to state its expected line
// before the tests compile.
std::string expectedPlatformLine() {
#if defined(__linux__) && defined(__x86_64__)
  return "Platform:   linux/amd64\n";
#elif defined(__linux__) && defined(__aarch64__)
  return "Platform:   linux/arm64\n";
#elif defined(__FreeBSD__) && defined(__x86_64__)
  return "Platform:   freebsd/amd64\n";
#else
#error "no expected platform line for this build"
#endif
}

TEST(Version, BlockWithTwelveCharacterLabels) {
  std::ostringstream out;
  WriteVersion(out);
  EXPECT_EQ(out.str(), std::string("Stelvarin Agent\n") + "Version:    " + base::BuildVersion() +
                           "\nBuild Date: " + base::BuildDate() +
                           "\nGit Commit: " + base::BuildCommit() + "\n" + expectedToolchainLine() +
                           expectedPlatformLine());
}

// Each case sets only the fields that differ from a plain start, then compares the log line by
// line, so the order of messages and attributes counts as well.
TEST(Startup, StartMessageCarriesOnlyTheAttributesThatApply) {
  struct Case {
    const char* name;
    std::string server_url;
    bool skip_verify;
    std::string ca_cert;
    std::vector<std::string> lines;  // the messages and attributes, in order
  };
  const std::string def = base::DefaultServerURL();
  // Left without its closing brace: a case appends either "}" or its attributes followed by "}".
  // The brace in the match is what proves that no further attribute was logged; the warning text
  // below works the same way.
  const std::string start = R"("msg":"starting Stelvarin agent","version":")" +
                            std::string(base::BuildVersion()) + R"(","config_file":"/etc/s.conf")";
  const std::string warn =
      R"("level":"WARN","msg":"TLS certificate verification is disabled; connections are not )"
      R"(secure")";
  const Case cases[] = {
      {"defaults", def, false, "", {start + "}"}},
      {"own server",
       "https://ingest.example.net",
       false,
       "",
       {start + R"(,"server_url":"https://ingest.example.net"})"}},
      {"no verification", def, true, "", {warn + "}", start + R"(,"tls_skip_verify":true})"}},
      {"private CA", def, false, "/etc/ca.pem", {start + R"(,"tls_ca_cert":"/etc/ca.pem"})"}},
      {"all three",
       "http://127.0.0.1:9",
       true,
       "/etc/ca.pem",
       {warn + "}", start + R"(,"server_url":"http://127.0.0.1:9","tls_skip_verify":true,)"
                            R"("tls_ca_cert":"/etc/ca.pem"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.ServerURL = c.server_url;
    cfg.TLSSkipVerify = c.skip_verify;
    cfg.TLSCACert = c.ca_cert;
    cfg.Warnings = {"config file is group-readable"};
    auto sink = std::make_shared<log::MemorySink>();
    logStartup(cfg, "/etc/s.conf", log::Logger(sink, log::Level::kInfo));
    auto lines = sink->Lines();
    // The extra line is the configuration's own warning, which comes first and shifts the expected
    // lines by one.
    ASSERT_EQ(lines.size(), c.lines.size() + 1);
    EXPECT_THAT(lines[0], HasSubstr(R"("level":"WARN","msg":"config file is group-readable"})"));
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_THAT(lines[i + 1], HasSubstr(c.lines[i]));
  }
}

// An agent whose run ends as the test says, or when its context ends.
struct FakeAgent {
  // Both callbacks hold this block through a shared_ptr, so it stays valid for a run task that is
  // still going when the FakeAgent is destroyed. The mutex guards it between that task and the
  // test.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> end;  // the run returns this at once when set
    bool ran = false, run_done = false, shutdown = false;
    bool shutdown_had_deadline = false;
    base::Status shutdown_result;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  AgentRun ops() const {
    return AgentRun{[s = state](const base::Context& ctx) -> base::Status {
                      std::optional<base::Status> end;
                      {
                        std::lock_guard lock(s->mu);
                        s->ran = true;
                        // Copied so that the lock is released before the sleep below; the shutdown
                        // callback takes the same mutex and would otherwise be stuck behind a
                        // sleeping run.
                        end = s->end;
                      }
                      base::Status st;
                      if (end) {
                        st = *end;
                      } else {
                        // Stands for an agent that works until it is cancelled. Cancellation ends
                        // the sleep early and the context's error is returned; "woke up" appears
                        // only if the hour passes with the context still live.
                        ctx.Sleep(std::chrono::hours(1));
                        st = base::Fail(ctx.Err().value_or(base::MakeError("woke up")));
                      }
                      std::lock_guard lock(s->mu);
                      s->run_done = true;
                      s->cv.notify_all();
                      return st;
                    },
                    [s = state](const base::Context& ctx) {
                      std::lock_guard lock(s->mu);
                      s->shutdown = true;
                      s->shutdown_had_deadline = ctx.Deadline().has_value();
                      return s->shutdown_result;
                    }};
  }
  // Waits until the run task has returned, so that nothing outlives the test.
  void waitForRunEnd() const {
    // The predicate covers a run that finished before this call. There is no time limit, so a run
    // that is never cancelled holds the test for its full hour.
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->run_done; });
  }
};

// Cancellation counts as an orderly end with status 0, like no error at all, while an exceeded
// deadline is a failure with status 1. The shutdown callback must stay unused when the run ends by
// itself.
TEST(Supervise, RunEndingDecidesTheExitStatus) {
  struct Case {
    const char* name;
    base::Status end;
    int status;
    const char* msg;
  };
  const Case cases[] = {
      {"no error", base::Ok(), 0, "agent exited"},
      {"cancelled", base::Fail(base::MakeError(base::kCanceled)), 0, "agent exited"},
      {"failed", base::Fail("collector registry broke"), 1, "agent failed"},
      {"deadline", base::Fail(base::MakeError(base::kDeadlineExceeded)), 1, "agent failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent;
    agent.state->end = c.end;
    auto sink = std::make_shared<log::MemorySink>();
    // Nothing is posted to this queue, so only the end of the run can finish the supervision.
    int status = superviseAgent(agent.ops(), log::Logger(sink, log::Level::kInfo),
                                std::make_shared<SignalQueue>());
    EXPECT_EQ(status, c.status);
    auto recs = sink->WithMsg(c.msg);
    ASSERT_EQ(recs.size(), 1u);
    if (c.status == 1) {
      EXPECT_EQ(recs[0]["level"], "ERROR");
      EXPECT_EQ(recs[0]["error"], c.end.error().Text());
    }
    EXPECT_FALSE(agent.state->shutdown);
    agent.waitForRunEnd();
  }
}

TEST(Supervise, SignalCancelsTheRunAndShutsDown) {
  for (bool shutdown_fails : {false, true}) {
    SCOPED_TRACE(shutdown_fails);
    FakeAgent agent;
    if (shutdown_fails) agent.state->shutdown_result = base::Fail("transmitter stuck");
    auto signals = std::make_shared<SignalQueue>();
    // Posted before supervision starts: the queue keeps the signal until someone waits, which
    // spares the test any timing. The run has no preset end and therefore sleeps until it is
    // cancelled.
    signals->Post(SIGTERM);
    auto sink = std::make_shared<log::MemorySink>();
    int status = superviseAgent(agent.ops(), log::Logger(sink, log::Level::kInfo), signals);
    EXPECT_EQ(status, shutdown_fails ? 1 : 0);
    auto got = sink->WithMsg("received shutdown signal");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["signal"], "terminated");
    EXPECT_TRUE(agent.state->shutdown);
    EXPECT_TRUE(agent.state->shutdown_had_deadline);
    EXPECT_EQ(sink->WithMsg("error during graceful shutdown").size(), shutdown_fails ? 1u : 0u);
    // The run's context was cancelled: the run task ends.
    agent.waitForRunEnd();
  }
}

TEST(Run, OneShotOrderVersionPlantCreate) {
  testing::TempDir dir;
  const std::string conf = dir.Path("agent.conf");
  // The options are given in the reverse of their priority, so a Run that followed the order of
  // the words would create the file. Its absence afterwards shows that the later actions were
  // skipped.
  Outcome o =
      run({"--create-config", "--plant-canaries", dir.Path("decoys"), "--version", "-c", conf});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, ::testing::StartsWith("Stelvarin Agent\nVersion:"));
  EXPECT_FALSE(base::PathExists(conf));

  o = run({"--create-config", "--plant-canaries", dir.Path("decoys"), "-c", conf});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("Planted decoy files."));
  EXPECT_TRUE(base::PathExists(dir.Path("decoys/Passwords.txt")));
  EXPECT_FALSE(base::PathExists(conf));

  // Planting again fails on the first decoy, which exists now; nothing else runs.
  o = run({"--create-config", "--plant-canaries", dir.Path("decoys"), "-c", conf});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, ::testing::StartsWith(
                         "Could not plant canaries: " + dir.Path("decoys/Passwords.txt") + ": "));
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(base::PathExists(conf));

  // An empty folder name counts as no planting request, so control falls through to creating the
  // file, which the earlier runs left absent.
  o = run({"--create-config", "--plant-canaries=", "-c", conf});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Created configuration file: " + conf +
                       "\nPlease edit the file with your credentials and restart the agent:\n"
                       "  1. Set your tenant_id (10-character string)\n"
                       "  2. Set your api_key (" +
                       base::ApiKeyPrefix() +
                       "...)\n"
                       "  3. Start the agent: stelvarin\n");
  EXPECT_TRUE(base::PathExists(conf));

  o = run({"--create-config", "-c", conf});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Failed to create configuration file: " + conf +
                       " already exists; refusing to overwrite it (remove it first to "
                       "regenerate)\n");
}

// A missing configuration file makes both runs stop at the same early point with status 1, so
// their complete output can be compared.
TEST(Run, ServiceDebugChangesNothing) {
  testing::TempDir dir;
  const std::string missing = dir.Path("missing.conf");
  Outcome plain = run({"-c", missing});
  Outcome debug = run({"--service-debug", "-c", missing});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(debug.status, plain.status);
  EXPECT_EQ(debug.out, plain.out);
  EXPECT_EQ(debug.err, plain.err);
}

}  // namespace
}  // namespace stelvarin::cmd
