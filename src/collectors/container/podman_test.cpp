// Both runtime clients, detection and the monitor against a real podman in a private sandbox,
// set up once per test program on first use.
#include "tests/support/podman.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/strings.h"
#include "collectors/container/container.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::container {
namespace {

using namespace std::chrono_literals;
using testing::PodmanSandbox;

// The slot is a function-local static, so it exists whenever sandbox() or the environment's
// TearDown asks for it, whatever the order of static initialization.
std::unique_ptr<PodmanSandbox>& sandboxSlot() {
  static std::unique_ptr<PodmanSandbox> s;
  return s;
}

// Starting is tried once per program. After a failed start later calls return null with the same
// stored reason, so the tests are skipped without paying for another attempt.
PodmanSandbox* sandbox(std::string* why) {
  static bool tried = false;
  static std::string reason;
  if (!tried) {
    tried = true;
    sandboxSlot() = PodmanSandbox::Start(&reason);
  }
  *why = reason;
  return sandboxSlot().get();
}

// GoogleTest calls this TearDown after the last test, so the sandbox goes away while the program
// is still fully alive and not during static destruction. If no test started it, the slot is empty
// and the reset does nothing.
class SandboxEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { sandboxSlot().reset(); }
};
// Registration happens during static initialization, before the tests run. GoogleTest takes
// ownership of the environment, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// NOLINTBEGIN(bugprone-macro-parentheses): the argument names the variable the macro declares
#define SANDBOX(s)                   \
  std::string why_;                  \
  PodmanSandbox* s = sandbox(&why_); \
  if (s == nullptr) GTEST_SKIP() << "no private podman here: " << why_
// NOLINTEND(bugprone-macro-parentheses)

#define NEEDS_RUN(s) \
  if (!(s)->CanRun()) GTEST_SKIP() << "containers cannot run here: " << (s)->RunError()

// The result points into the list, so it is valid only while that list lives unchanged. Null means
// no container has this name.
const Container* byName(const std::vector<Container>& list, const std::string& name) {
  for (const auto& c : list) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

TEST(Engine, VersionListingStatisticsAndOddIds) {
  SANDBOX(s);
  auto client = NewDockerCompatibleClient(s->Socket());
  // The client learns which runtime it talks to from the first answer, so the name changes only
  // after IsAvailable below has succeeded.
  EXPECT_EQ(client->Name(), "unknown");
  ASSERT_TRUE(client->IsAvailable());
  EXPECT_EQ(client->Name(), "podman");

  auto list = client->ListContainers(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Text();
  const Container* created = byName(*list, "stv-created");
  ASSERT_NE(created, nullptr);
  // Only the created container is looked at before NEEDS_RUN, since it exists even where
  // containers cannot be started.
  EXPECT_EQ(created->ID, s->created);
  EXPECT_EQ(created->Status, "created");
  EXPECT_EQ(created->Image, PodmanSandbox::kImage);
  EXPECT_EQ(created->ImageID, s->ImageID());
  EXPECT_EQ(created->ExitCode, std::nullopt);
  EXPECT_EQ(created->Restarts, std::nullopt);

  // A created container's statistics are an empty answer.
  auto none = client->GetContainerStats(base::Context::Background(), s->created);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("failed to decode stats: ")) << none.error().Text();

  // Odd ids stay one path segment: the engine finds no such container.
  for (const char* odd : {"a/b", "x?y", "x#y", "..", ".", " ", "../../version"}) {
    // An unescaped "../../version" could reach another endpoint of the engine and return something
    // other than 404. The status shows that each id was looked up as a container name.
    auto r = client->GetContainerStats(base::Context::Background(), odd);
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().Text(), "podman stats API returned status 404") << odd;
  }

  // The skip stands here and not at the top, so the checks above still run on a machine that can
  // create containers but not run them.
  NEEDS_RUN(s);
  const Container* sleeper = byName(*list, "stv-sleeper");
  const Container* exited = byName(*list, "stv-exited");
  const Container* healthy = byName(*list, "stv-healthy");
  ASSERT_NE(sleeper, nullptr);
  ASSERT_NE(exited, nullptr);
  ASSERT_NE(healthy, nullptr);
  EXPECT_EQ(sleeper->Status, "running");
  EXPECT_EQ(sleeper->ExitCode, std::nullopt);
  EXPECT_EQ(exited->Status, "exited");
  EXPECT_EQ(exited->ExitCode, 3);
  EXPECT_EQ(healthy->Status, "running");

  auto st = client->GetContainerStats(base::Context::Background(), s->sleeper);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->ContainerID, s->sleeper);
  EXPECT_FALSE(st->CPUKnown);  // made by the collector from two samples
  EXPECT_TRUE(st->CPUTimeKnown);
  ASSERT_TRUE(st->MemoryKnown);
  EXPECT_GT(st->MemoryUsage, 0u);
  // The engine's limit is passed on, unlike the podman program's, which the other client leaves at
  // 0.
  EXPECT_GT(st->MemoryLimit, 0u);
  EXPECT_TRUE(st->NetworkKnown);
  EXPECT_TRUE(st->DiskKnown);
}

// One collection through the whole path: configuration, detection of the runtime on the given
// socket, listing, statistics, metrics and finally the image snapshot.
TEST(Engine, TheCollectorOverBothClients) {
  SANDBOX(s);
  NEEDS_RUN(s);
  ContainerConfig cfg;
  cfg.EnableContainers = true;
  cfg.ContainerRuntime = "podman";
  cfg.ContainerSocket = s->Socket();
  auto c = NewCollector(cfg, "pod-host", {WithLogger(log::Logger::Discard())});
  ASSERT_TRUE(c->Enabled());
  auto ms = c->Collect(base::Context::Background());
  ASSERT_TRUE(ms) << ms.error().Text();
  // The map holds pointers into *ms, which must outlive it. Several metrics may share a name, such
  // as the memory usage of different containers, hence a list for each name.
  std::map<std::string, std::vector<const metrics::Metric*>> by_name;
  for (const auto& m : *ms) by_name[m.Name].push_back(&m);
  // Names of metrics about a single container end in the first twelve characters of its id.
  const std::string sleeper12 = s->sleeper.substr(0, 12);
  // Looking up a missing name with [] creates an empty list, so the size is asserted before the
  // first element is used. The lookups below use at(0), which throws instead.
  ASSERT_EQ(by_name["container_status_" + sleeper12].size(), 1u);
  EXPECT_EQ(by_name["container_status_" + sleeper12][0]->Value, 1);
  EXPECT_EQ(by_name["container_status_" + sleeper12][0]->Labels.at("runtime"), "podman");
  EXPECT_EQ(by_name["container_exit_code_" + s->exited.substr(0, 12)].at(0)->Value, 3);
  // 0 is the state code of a created container and 1 that of a running one, as stateCode gives
  // them.
  EXPECT_EQ(by_name["container_state_" + s->created.substr(0, 12)].at(0)->Value, 0);
  // The two running containers have memory figures; the created and the exited one add none.
  EXPECT_EQ(by_name["container_memory_usage_bytes"].size(), 2u);
  EXPECT_EQ(by_name["container_running_count"].at(0)->Value, 2);

  // The snapshot is read after Collect, which is what gathers the images.
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  // All four containers of the sandbox come from one image, so there is a single entry with 2
  // running of 4. "count" is the number of entries, not of containers.
  EXPECT_EQ(base::Dump(snaps[0].Payload),
            R"({"runtime":"podman","images":[{"reference":"localhost/stv-test:1","digest":")" +
                s->ImageID() + R"(","running_count":2,"total_count":4}],"count":1})");

  // The program client sees the same containers and so the same inventory.
  auto engine = NewDockerCompatibleClient(s->Socket());
  PodmanCLIClient program;
  auto a = engine->ListContainers(base::Context::Background());
  auto b = program.ListContainers(base::Context::Background());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b) << b.error().Text();
  // The inventories are compared, not the raw lists, because the two decoders fill some fields
  // differently, such as the name of a nameless container.
  EXPECT_EQ(buildImageInventory(*a), buildImageInventory(*b));
}

// A container that burns a CPU and then idles: over either client its CPU share follows it from
// one collection to the next. Podman's engine API sends no previous sample of its own, and the
// program's percentage is the average since the container started.
TEST(Engine, TheCPUShareOfEachWindowOverBothClients) {
  SANDBOX(s);
  NEEDS_RUN(s);
  struct Case {
    const char* name;
    // A factory and not a client, so nothing is created until its row runs.
    std::function<std::shared_ptr<RuntimeClient>()> client;
  } cases[] = {
      {"engine API", [&] { return NewDockerCompatibleClient(s->Socket()); }},
      {"podman program", [] { return std::make_shared<PodmanCLIClient>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell starts the busy loop in the background, notes its process id and then becomes
    // "sleep". The container therefore stays up after the burner is killed, and its CPU use falls
    // to almost nothing.
    auto run = s->Podman({"run", "-d", PodmanSandbox::kImage, "sh", "-c",
                          "busybox yes >/dev/null & echo $! >/burner.pid; exec sleep 600"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The program prints the new id followed by a line end, which would break the comparison with
    // the metric's label.
    const std::string id(base::TrimSpace(run.out));
    struct Remove {
      PodmanSandbox* s;
      std::string id;
      // Being a destructor, this also runs when a failed ASSERT leaves the test early, so no
      // container is left to disturb the counts of other tests. A wait of 0 seconds kills it at
      // once.
      ~Remove() { s->Podman({"rm", "-f", "-t", "0", id}); }
    } remove{s, id};

    ContainerConfig cfg;
    cfg.EnableContainers = true;
    cfg.ContainerRuntime = "podman";
    // A new collector for each row has no earlier sample, which the first expectation below relies
    // on.
    auto col =
        NewCollector(cfg, "pod-host", {WithLogger(log::Logger::Discard()), WithClient(c.client())});
    // Each call is one collection and so closes one window and opens the next. EXPECT is used
    // because ASSERT returns without a value, which does not compile in a lambda that returns one.
    auto share = [&]() -> std::optional<double> {
      auto ms = col->Collect(base::Context::Background());
      EXPECT_TRUE(ms) << ms.error().Text();
      if (!ms) return std::nullopt;
      for (const auto& m : *ms) {
        if (m.Name == "container_cpu_usage_percent" && m.Labels.at("container_id") == id) {
          return m.Value;
        }
      }
      return std::nullopt;
    };
    EXPECT_EQ(share(), std::nullopt);  // the first sample
    // This is the burning window: it began with the sample just taken and ends with the next
    // collection.
    std::this_thread::sleep_for(2s);
    // The burner is stopped before the second collection. The window up to that sample still holds
    // about two seconds of burning, while the one after it is idle from its start.
    auto kill = s->Podman({"exec", id, "sh", "-c", "kill $(cat /burner.pid)"});
    ASSERT_EQ(kill.exit_code, 0) << kill.err;
    auto burning = share();
    std::this_thread::sleep_for(2s);
    // An average since the container started would still be high here; a share of just the last
    // window is close to 0.
    auto idle = share();
    ASSERT_TRUE(burning);
    ASSERT_TRUE(idle);
    // One CPU busy, as a share of one CPU; a machine busy with other work may give it less.
    EXPECT_GT(*burning, 30);
    // One busy process cannot use more than one CPU, so about 100 is the most to expect. The bound
    // leaves room for timing and would catch a share multiplied by the number of the host's CPUs.
    EXPECT_LT(*burning, 150);
    EXPECT_LT(*idle, 5) << "after " << *burning;
  }
}

// A good answer is kept for 300 s and a bad one for 60 s. The test steps to one second before each
// limit and then onto it: 299 + 1 and 59 + 1.
TEST(Engine, AvailabilityCacheAcrossAStop) {
  SANDBOX(s);
  testing::ManualClock clock = testing::ManualClock::after(1h);
  RuntimeOptions opts;
  // The client's clock moves with the local one, so the advances below age its cached answer
  // without any real waiting.
  opts.clock = clock;
  auto client = NewDockerCompatibleClient(s->Socket(), opts);
  ASSERT_TRUE(client->IsAvailable());
  ASSERT_TRUE(s->StopService());
  clock.advance(299s);
  EXPECT_TRUE(client->IsAvailable());  // still the cached answer
  clock.advance(1s);
  // At exactly 300 s the cached answer has expired, the client asks again and finds the service
  // stopped.
  EXPECT_FALSE(client->IsAvailable());
  std::string why;
  // The sandbox is shared by the whole program, so the service must be up again for the tests that
  // follow.
  ASSERT_TRUE(s->StartService(&why)) << why;
  clock.advance(59s);
  // The service is already back, but the failure is still cached. The price of not asking a dead
  // socket all the time is a recovery noticed up to a minute late.
  EXPECT_FALSE(client->IsAvailable());
  clock.advance(1s);
  EXPECT_TRUE(client->IsAvailable());
}

TEST(Engine, ASilentListenerCountsAsUnavailableAfterTwoSeconds) {
  testing::TempDir dir;
  const std::string path = dir.Path("silent.sock");
  // The raw socket is bound and listening, so the kernel completes a connection without an accept.
  // The client therefore gets past connecting and must give up while waiting for an answer.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // never accepted, never answered
  auto client = NewDockerCompatibleClient(path);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->IsAvailable());
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound sits a little under two seconds to allow for timer differences. It shows that
  // the client really waited and was not refused at once.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 8s);  // the availability limit, not the client's 10 s
  ::close(fd);
}

// The same containers as in the engine's test, this time through the program, so differences
// between the two clients show up here.
TEST(Program, ListingHealthAndStatistics) {
  SANDBOX(s);
  PodmanCLIClient program;
  EXPECT_EQ(program.Name(), "podman");
  ASSERT_TRUE(program.IsAvailable());
  auto list = program.ListContainers(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Text();
  const Container* created = byName(*list, "stv-created");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->ImageID, s->ImageID());
  EXPECT_EQ(created->Restarts, std::nullopt);  // this podman reports none

  // An id that looks like an option. Without the "--" before it, podman could obey it as one; the
  // failed run shows that it was taken as a container name.
  auto odd = program.GetContainerStats(base::Context::Background(), "--version");
  ASSERT_FALSE(odd);
  // Only the start is compared, up to the words "exit status", since the number belongs to the
  // podman that is installed.
  EXPECT_TRUE(
      odd.error().Text().starts_with("podman stats --no-stream --format json -- "
                                     "--version: exit status "))
      << odd.error().Text();

  NEEDS_RUN(s);
  const Container* healthy = byName(*list, "stv-healthy");
  const Container* exited = byName(*list, "stv-exited");
  ASSERT_NE(healthy, nullptr);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(healthy->Health, "healthy");
  EXPECT_EQ(healthy->Status, "running");
  EXPECT_EQ(exited->ExitCode, 3);
  // The collector reports states as numbers, so the word this podman prints for an ended container
  // must be one that stateCode knows.
  EXPECT_EQ(stateCode(exited->Status), 4);

  auto st = program.GetContainerStats(base::Context::Background(), s->sleeper);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->CPUKnown);
  EXPECT_TRUE(st->CPUTimeKnown);
  ASSERT_TRUE(st->MemoryKnown);
  EXPECT_GT(st->MemoryUsage, 0u);
  EXPECT_EQ(st->MemoryLimit, 0u);  // the program never gives a limit
  EXPECT_TRUE(st->NetworkKnown);
  EXPECT_TRUE(st->DiskKnown);
}

// Small shell scripts stand in for podman. They ignore their arguments, so one script gives the
// same answer to "ps", "stats" and "info".
TEST(Program, FailuresOfTheProgram) {
  testing::TempDir dir;
  // The script needs the execute permission, and the returned path is given to the client as its
  // program.
  auto script = [&](const std::string& name, const std::string& body) {
    return dir.WriteFile(name, "#!/bin/sh\n" + body + "\n", 0755);
  };
  PodmanCLIClient bad_json(script("bad-json", "echo 'not json'"));
  auto l = bad_json.ListContainers(base::Context::Background());
  ASSERT_FALSE(l);
  // The first byte, "n", could begin null, so the error is at byte 2. The prefix names the command
  // whose output was read.
  EXPECT_EQ(l.error().Text(), "parse podman ps output: invalid JSON: syntax error at byte 2");

  PodmanCLIClient empty(script("empty", "echo '[]'"));
  auto e = empty.GetContainerStats(base::Context::Background(), "abc");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "no stats returned for container abc");
  // The same "[]" is an error for statistics and a valid, empty listing here.
  EXPECT_TRUE(empty.ListContainers(base::Context::Background())->empty());
  // The listing just before succeeded and set the flag, so this returns true without running the
  // script again.
  EXPECT_TRUE(empty.IsAvailable());

  PodmanCLIClient failing(script("failing", "echo 'Error: no such thing' >&2; exit 2"));
  auto f = failing.ListContainers(base::Context::Background());
  ASSERT_FALSE(f);
  // The message holds the command line and the exit status; the script's own text on its error
  // output is not part of it.
  EXPECT_EQ(f.error().Text(), "podman ps --all --format json: exit status 2");
  // The failed listing left the flag false, so "podman info" is asked, and this script fails that
  // too.
  EXPECT_FALSE(failing.IsAvailable());

  // Not on the search path.
  const char* old = std::getenv("PATH");
  // The value is copied because the pointer from getenv may not survive the setenv that follows.
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir.Path("nothing-here").c_str(), 1);
  // The search path names a directory that does not exist, so the lookup fails before any process
  // is started. EXPECT lets the test go on after a failure and restore the path, which later tests
  // need to find podman.
  EXPECT_FALSE(PodmanCLIClient().IsAvailable());
  ::setenv("PATH", saved.c_str(), 1);
}

// The podman program is asked `podman info` only when its last run failed (and the monitor
// checks, at most every 30 s): while its listings work, the monitor's checks run nothing.
TEST(Program, AvailabilityIsAskedAgainOnlyAfterAFailedRun) {
  testing::TempDir dir;
  const std::string log = dir.Path("calls");
  struct Env {
    // The fake podman gets its directory of scenario files and its log through the environment,
    // which the started program inherits.
    Env(const std::string& scenario, const std::string& log) {
      ::setenv("FAKE_PODMAN_DIR", scenario.c_str(), 1);
      ::setenv("FAKE_PODMAN_LOG", log.c_str(), 1);
    }
    // The variables are removed on any exit from the test, so they cannot leak into later ones.
    ~Env() {
      ::unsetenv("FAKE_PODMAN_DIR");
      ::unsetenv("FAKE_PODMAN_LOG");
    }
  } env(dir.path(), log);
  // Counts the logged runs of one subcommand. The space after the name keeps one subcommand from
  // matching another that merely begins with it.
  auto calls = [&](const std::string& sub) {
    size_t n = 0;
    for (const auto& line : base::Split(testing::ReadFileOrEmpty(log), "\n")) {
      // The comparison is a bool and adds 0 or 1.
      n += line.starts_with(sub + " ");
    }
    return n;
  };
  // A file named after the subcommand, such as "ps.rc", makes the fake fail it; removing the file
  // makes it work again. Subcommands can so be broken independently of each other.
  auto failing = [&](const std::string& sub, bool fail) {
    if (fail) {
      dir.WriteFile(sub + ".rc", "125\n");
    } else {
      ::unlink(dir.Path(sub + ".rc").c_str());
    }
  };

  testing::ManualClock clock = testing::ManualClock::after(1h);
  RuntimeOptions opts;
  opts.clock = clock;
  auto sink = std::make_shared<log::MemorySink>();
  const log::Logger logger(sink, log::Level::kDebug);
  ContainerConfig cfg;
  cfg.ContainerRuntime = "podman";
  auto client = std::make_shared<PodmanCLIClient>(testing::SourcePath("tests/fakebin/podman"));
  RuntimeMonitor monitor(client, std::make_shared<RuntimeDetector>(logger, opts), logger, cfg);
  // The monitor checks its client while it is being constructed, and the client has no successful
  // run to rely on yet.
  EXPECT_EQ(calls("info"), 1u);  // nothing has run yet: asked once

  // Ten collections 30 s apart: the monitor checks before each, and only the listings run.
  for (int i = 0; i < 10; ++i) {
    clock.advance(30s);
    ASSERT_TRUE(monitor.IsAvailable());
    // The successful listing sets the client's flag, so the monitor's check in the next round is
    // answered without starting a process.
    ASSERT_TRUE(monitor.GetClient()->ListContainers(base::Context::Background()));
  }
  EXPECT_EQ(calls("ps"), 10u);
  EXPECT_EQ(calls("info"), 1u);
  // A statistics run that fails (a container that stopped) says nothing about podman.
  failing("stats", true);
  // GetContainerStats does not touch the flag, so the check 30 s later still returns true and the
  // count of "info" stays at 1.
  EXPECT_FALSE(client->GetContainerStats(base::Context::Background(), "gone"));
  clock.advance(30s);
  EXPECT_TRUE(monitor.IsAvailable());
  EXPECT_EQ(calls("info"), 1u);

  // A listing fails: the next check, no sooner than 30 s after the last, asks podman info.
  failing("ps", true);
  EXPECT_FALSE(client->ListContainers(base::Context::Background()));
  clock.advance(10s);
  // Only 10 s have passed since the last check, so the monitor repeats its old answer although the
  // listing has just failed.
  EXPECT_TRUE(monitor.IsAvailable());
  EXPECT_EQ(calls("info"), 1u);
  clock.advance(20s);
  // "info" is broken before the check that asks it. 10 + 20 = 30 s have now passed, so that check
  // is really made.
  failing("info", true);
  EXPECT_FALSE(monitor.IsAvailable());
  EXPECT_EQ(calls("info"), 2u);
  EXPECT_EQ(sink->WithMsg("container runtime became unavailable").size(), 1u);
  // Unavailable, it is asked at every check, and once it answers the listings take over again.
  clock.advance(30s);
  EXPECT_FALSE(monitor.IsAvailable());
  EXPECT_EQ(calls("info"), 3u);
  failing("info", false);
  failing("ps", false);
  clock.advance(30s);
  EXPECT_TRUE(monitor.IsAvailable());
  // The four runs are the one at construction, two that failed and the one that has just
  // succeeded.
  EXPECT_EQ(calls("info"), 4u);
  EXPECT_EQ(sink->WithMsg("container runtime became available").size(), 1u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->ListContainers(base::Context::Background()));
    clock.advance(30s);
    EXPECT_TRUE(monitor.IsAvailable());
  }
  // Three more rounds of listing and checking added none: the successful answer and the listings
  // keep the flag set.
  EXPECT_EQ(calls("info"), 4u);
}

TEST(Detection, CandidateSocketsThenTheProgram) {
  SANDBOX(s);
  testing::TempDir dir;
  auto sink = std::make_shared<log::MemorySink>();
  ContainerConfig cfg;
  cfg.ContainerRuntime = "auto";

  RuntimeOptions opts;
  // Nothing exists at the first path in the fresh directory, so the detector must pass over it and
  // take the second candidate.
  opts.sockets = {{dir.Path("docker.sock"), "docker"}, {s->Socket(), "podman"}};
  auto found = RuntimeDetector(log::Logger(sink, log::Level::kDebug), opts).DetectRuntime(cfg);
  // The runtime's name would be "podman" for either client, so the type is what tells the socket
  // client from the program.
  auto* engine = dynamic_cast<DockerCompatibleClient*>(found.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->socketPath(), s->Socket());
  auto detected = sink->WithMsg("detected container runtime");
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0]["runtime"], "podman");

  // No socket there: the program.
  sink->Clear();
  opts.sockets = {{dir.Path("docker.sock"), "docker"}, {dir.Path("podman.sock"), "podman"}};
  auto program = RuntimeDetector(log::Logger(sink, log::Level::kDebug), opts).DetectRuntime(cfg);
  EXPECT_NE(dynamic_cast<PodmanCLIClient*>(program.get()), nullptr);
  EXPECT_EQ(sink->WithMsg("detected container runtime").at(0)["runtime"], "podman");
}

// Two monitors share a detector and a clock and differ in their configuration, so stopping the
// service shows what automatic mode adds.
TEST(Monitor, SwitchesToTheProgramInAutomaticModeOnly) {
  SANDBOX(s);
  testing::ManualClock clock = testing::ManualClock::after(1h);
  RuntimeOptions opts;
  opts.sockets = {{s->Socket(), "podman"}};
  opts.clock = clock;
  auto sink = std::make_shared<log::MemorySink>();
  const log::Logger logger(sink, log::Level::kDebug);

  ContainerConfig autocfg;
  autocfg.ContainerRuntime = "auto";
  auto detector = std::make_shared<RuntimeDetector>(logger, opts);
  RuntimeMonitor automatic(detector->DetectRuntime(autocfg), detector, logger, autocfg);
  ContainerConfig fixed;
  fixed.ContainerRuntime = "podman";
  fixed.ContainerSocket = s->Socket();
  // The configured runtime is found on the same socket as the automatic one, so both monitors lose
  // it at the same moment.
  RuntimeMonitor specific(detector->DetectRuntime(fixed), detector, logger, fixed);
  ASSERT_TRUE(automatic.IsAvailable());
  ASSERT_TRUE(specific.IsAvailable());
  ASSERT_NE(dynamic_cast<DockerCompatibleClient*>(automatic.GetClient().get()), nullptr);

  ASSERT_TRUE(s->StopService());
  clock.advance(10s);
  EXPECT_TRUE(automatic.IsAvailable());  // checked at most every 30 s
  // This passes both limits at once: the monitor's 30 s between checks and the 300 s for which the
  // client keeps a good answer.
  clock.advance(300s);
  EXPECT_TRUE(automatic.IsAvailable());  // the runtime went away: another one is found
  EXPECT_NE(dynamic_cast<PodmanCLIClient*>(automatic.GetClient().get()), nullptr);
  auto switched = sink->WithMsg("switched to alternative runtime");
  ASSERT_EQ(switched.size(), 1u);
  // Both names are "podman", because the switch is from its socket to its program; the cast above
  // is what proves the change.
  EXPECT_EQ(switched[0]["old_runtime"], "podman");
  EXPECT_EQ(switched[0]["new_runtime"], "podman");
  EXPECT_EQ(sink->WithMsg("attempting to detect alternative runtime").size(), 1u);

  EXPECT_FALSE(specific.IsAvailable());  // a configured runtime is not replaced
  EXPECT_NE(dynamic_cast<DockerCompatibleClient*>(specific.GetClient().get()), nullptr);
  // One message from each monitor: the automatic one also reports the loss before it finds a
  // replacement.
  EXPECT_EQ(sink->WithMsg("container runtime became unavailable").size(), 2u);

  std::string why;
  ASSERT_TRUE(s->StartService(&why)) << why;
  // 61 s is past the 60 s for which the client keeps a failed answer, and past the monitor's own
  // 30 s.
  clock.advance(61s);
  EXPECT_TRUE(specific.IsAvailable());
  // The single message comes from the monitor with the fixed runtime; the automatic one logged its
  // recovery as a switch.
  EXPECT_EQ(sink->WithMsg("container runtime became available").size(), 1u);
}

}  // namespace
}  // namespace stelvarin::collectors::container
