// The collector over a counting fake client: readings, the statistics workers and the image
// snapshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "collectors/container/container.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::container {
namespace {

using namespace std::chrono_literals;

// Answers from the test's lists; counts statistics calls and the most in flight at once.
class FakeClient final : public RuntimeClient {
 public:
  // Copied out on each listing, so a test can edit the list between collections and the next one
  // sees the change.
  std::vector<Container> containers;
  // When set, a listing fails with this error, though the call is still counted.
  std::optional<base::Error> listError;
  // Keyed by container ID and looked up before stats, so an ID present in both maps fails.
  std::map<std::string, base::Error> statsErrors;
  // An ID without an entry still succeeds, with an answer that carries nothing but its ID. The
  // workers read this map without a lock, so a test must change it only while no collection runs.
  std::map<std::string, ContainerStats> stats;
  std::atomic<bool> available{true};
  // How long a statistics call takes; with wait_for_ctx it lasts until its context ends.
  std::chrono::milliseconds delay{0};
  // Ends a call only through its context, so a test that sets this must pass a context with a
  // deadline or sit out the collector's own call timeout.
  bool wait_for_ctx = false;
  // Set while a statistics call runs, for a test that acts during a collection.
  base::Event inStats;
  // With hold set, a statistics call blocks here until the test sets the event, whatever happens
  // to the context in the meantime.
  base::Event release;
  bool hold = false;

  // Atomic because up to five workers bump them at once. maxInFlight is a high-water mark: it
  // never falls by itself, so a test that measures one collection has to reset it first.
  std::atomic<int> listCalls{0}, statsCalls{0}, closes{0}, inFlight{0}, maxInFlight{0};
  // Guards statsOrder, a plain vector that several workers append to.
  std::mutex mu;
  std::vector<std::string> statsOrder;

  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  bool IsAvailable() override { return available; }
  std::string Name() override { return "fakert"; }
  base::Result<std::vector<Container>> ListContainers(const base::Context&) override {
    ++listCalls;
    if (listError) return base::Fail(*listError);
    return containers;
  }
  // Counts the call, announces it, then blocks as the test asked, and only afterwards picks the
  // answer: context error first, then a configured error, then configured statistics, then a bare
  // default.
  base::Result<ContainerStats> GetContainerStats(const base::Context& ctx,
                                                 const std::string& id) override {
    ++statsCalls;
    {
      std::lock_guard lock(mu);
      statsOrder.push_back(id);
    }
    // The increment returns the new total, so this call counts itself.
    int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 4 and seen 2, if
    // another thread has stored 3 meanwhile, the loop tries again against 3; if it has stored 5,
    // the loop ends and the higher value stays.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Set before any of the waits below, so a test that waits for it knows the call is still under
    // way.
    inStats.Set();
    if (hold) release.Wait();
    if (wait_for_ctx) ctx.Wait();
    if (delay.count() > 0) ctx.Sleep(delay);
    // Falls before the answer is chosen, so failing calls leave the count balanced too.
    --inFlight;
    // Comes before the lookups: a call whose context ended reports that error even where
    // statistics are configured for the ID.
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (auto it = statsErrors.find(id); it != statsErrors.end()) return base::Fail(it->second);
    if (auto it = stats.find(id); it != stats.end()) return it->second;
    ContainerStats s;
    s.ContainerID = id;
    return s;
  }
};

// A running container with no health, exit code or restart count, which therefore yields just the
// status and state gauges. The default image and digest are shared, so several of these fall under
// one image in a snapshot.
Container running(std::string id, std::string name, std::string image = "nginx:1.25",
                  std::string image_id = "sha256:n") {
  return Container{std::move(id),       std::move(name), std::move(image),
                   std::move(image_id), "running",       "",
                   std::nullopt,        std::nullopt};
}

class ContainerTest : public ::testing::Test {
 protected:
  // Builds a collector on the fixture's client, clock and log sink. The given client takes the
  // place of detection, so "auto" never probes the machine. Collectors made in one test share that
  // client and its counters.
  std::shared_ptr<Collector> make(bool enabled = true) {
    ContainerConfig cfg;
    cfg.EnableContainers = enabled;
    cfg.ContainerRuntime = "auto";
    return NewCollector(cfg, "node-1",
                        {WithLogger(log::Logger(sink_, log::Level::kDebug)), WithClient(client_),
                         WithClock(clock_)});
  }
  // A failed collection marks the test failed but returns an empty list, so the caller carries on.
  // The error text is evaluated only when the expectation fails, because a successful result has
  // no error to read.
  std::vector<metrics::Metric> collect(Collector& c,
                                       const base::Context& ctx = base::Context::Background()) {
    auto r = c.Collect(ctx);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<metrics::Metric>{};
  }
  static std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Name);
    return out;
  }
  void advance(base::Duration d) { clock_.advance(d); }

  // Shared with the collectors under test, so the test can change answers and read counters after
  // handing the client over.
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  testing::ManualClock clock_ = testing::ManualClock::after(10h);
};

TEST_F(ContainerTest, StateAndStatisticsReadings) {
  // Longer than the twelve characters used in metric names: the names end in twelve a's, while the
  // container_id label keeps all 64.
  const std::string id64(64, 'a');
  Container web = running(id64, "web");
  web.Health = "healthy";
  // The capital in "Exited" checks that state codes ignore case: it must read 4. The last two
  // fields are exit code 137 and 2 restarts.
  Container job{"b1b2b3b4b5b6b7", "job", "busybox", "", "Exited", "", 137, 2};
  // An ID shorter than twelve characters is used whole, an unknown state reads -1, and "starting"
  // reads 2. As it is not running, it gets no statistics.
  Container odd{"c1", "odd", "x", "sha256:x", "weird", "starting", std::nullopt, std::nullopt};
  Container sick = running("d1d2d3d4d5d6d7d8", "sick", "redis:7", "sha256:r");
  sick.Health = "unhealthy";
  client_->containers = {web, job, odd, sick};
  ContainerStats full;
  full.CPUTime = 4000000000;
  full.CPUTimeKnown = true;
  full.MemoryUsage = 50;
  full.MemoryLimit = 200;
  full.MemoryKnown = true;
  full.NetworkRxBytes = 7;
  full.NetworkTxBytes = 8;
  full.NetworkKnown = true;
  full.DiskReadBytes = 9;
  full.DiskWriteBytes = 10;
  full.DiskKnown = true;
  // The limit stays 0, so usage is reported but neither the limit nor a percentage, which would
  // divide by zero.
  ContainerStats no_limit;
  no_limit.MemoryUsage = 5;
  no_limit.MemoryKnown = true;
  client_->stats = {{id64, full}, {sick.ID, no_limit}};

  auto c = make();
  EXPECT_EQ(c->Name(), "container");
  EXPECT_TRUE(c->Enabled());
  // The CPU share comes from two samples: 1.25 s of CPU time in 10 s.
  collect(*c);
  advance(10s);
  client_->stats[id64].CPUTime += 1250000000;
  auto ms = collect(*c);
  // State gauges of the whole list come first, in list order, then the statistics of the running
  // containers, then the count. job has no health gauge because its health is empty, and sick adds
  // a single statistic, its memory usage.
  EXPECT_EQ(names(ms), (std::vector<std::string>{"container_status_aaaaaaaaaaaa",
                                                 "container_state_aaaaaaaaaaaa",
                                                 "container_health_aaaaaaaaaaaa",
                                                 "container_status_b1b2b3b4b5b6",
                                                 "container_state_b1b2b3b4b5b6",
                                                 "container_exit_code_b1b2b3b4b5b6",
                                                 "container_restarts_b1b2b3b4b5b6",
                                                 "container_status_c1",
                                                 "container_state_c1",
                                                 "container_health_c1",
                                                 "container_status_d1d2d3d4d5d6",
                                                 "container_state_d1d2d3d4d5d6",
                                                 "container_health_d1d2d3d4d5d6",
                                                 "container_cpu_usage_percent",
                                                 "container_memory_usage_bytes",
                                                 "container_memory_limit_bytes",
                                                 "container_memory_usage_percent",
                                                 "container_network_rx_bytes",
                                                 "container_network_tx_bytes",
                                                 "container_disk_read_bytes",
                                                 "container_disk_write_bytes",
                                                 "container_memory_usage_bytes",
                                                 "container_running_count"}));
  std::vector<double> values;
  for (const auto& m : ms) values.push_back(m.Value);
  // By container: web 1, 1, 1; job 0, 4, 137, 2; odd 0, -1, 2; sick 1, 1, 0. Then come web's
  // statistics, with 12.5 from 1.25 s in 10 s and 25 from 50 of 200 bytes, sick's 5 bytes, and 2
  // running containers.
  EXPECT_EQ(values, (std::vector<double>{1, 1,    1,  0,   4,  137, 2, 0, -1, 2, 1, 1,
                                         0, 12.5, 50, 200, 25, 7,   8, 9, 10, 5, 2}));
  EXPECT_EQ(ms[0].Labels, (metrics::Labels{{"container", "web"},
                                           {"container_id", id64},
                                           {"image", "nginx:1.25"},
                                           {"runtime", "fakert"},
                                           {"host", "node-1"}}));
  // Index 13 is web's first statistic and 21 is sick's only one: statistics carry the same labels
  // as the state gauges of their container.
  EXPECT_EQ(ms[13].Labels, ms[0].Labels);
  EXPECT_EQ(ms[21].Labels.at("container"), "sick");
  // The count is passed no labels; the host is added by the builder.
  EXPECT_EQ(ms.back().Labels, (metrics::Labels{{"host", "node-1"}}));
  // One timestamp is set at the start of a collection, so readings made by different workers agree
  // on it.
  for (const auto& m : ms) {
    EXPECT_EQ(m.Type, metrics::kGauge);
    EXPECT_EQ(m.Timestamp, ms[0].Timestamp);
  }
}

TEST_F(ContainerTest, TwelveRunningContainersAtMostFiveAtOnce) {
  for (int i = 0; i < 12; ++i) {
    client_->containers.push_back(running("id" + std::to_string(100 + i), "c" + std::to_string(i)));
  }
  // ID id105 belongs to index 5, the container named c5. It fails in both collections below.
  client_->statsErrors["id105"] = base::MakeError("stats API returned status 500");
  // Long enough for calls to overlap; with instant answers one worker might drain the list alone.
  client_->delay = 30ms;
  // Gives container i a CPU time of i times the rate, so each share shows which container it came
  // from.
  auto sample = [&](uint64_t ns_per_index) {
    for (int i = 0; i < 12; ++i) {
      ContainerStats s;
      s.CPUTime = static_cast<uint64_t>(i) * ns_per_index;
      s.CPUTimeKnown = true;
      client_->stats["id" + std::to_string(100 + i)] = s;
    }
  };
  // The first collection only records a zero baseline, as a share needs two samples.
  sample(0);
  auto c = make();
  collect(*c);
  // 10 ms more CPU time per index in 1 s: container i reads i %.
  advance(1s);
  // Container 7, for instance, goes from 0 to 70,000,000 ns within 1,000,000,000 ns, which is 7 %.
  sample(10000000);
  // The baseline collection made calls and logged a warning as well; clearing these leaves the
  // second collection to be measured alone.
  client_->statsCalls = 0;
  client_->maxInFlight = 0;
  sink_->Clear();
  auto ms = collect(*c);
  EXPECT_EQ(client_->statsCalls, 12);
  // Five is the hard limit. The lower bound shows that calls do overlap, and stays at 2 because
  // how many really coincide depends on scheduling.
  EXPECT_LE(client_->maxInFlight, 5);
  EXPECT_GE(client_->maxInFlight, 2);
  // Results come in the order of the running containers, the failed one left out.
  std::vector<double> cpu;
  for (const auto& m : ms) {
    if (m.Name == "container_cpu_usage_percent") cpu.push_back(m.Value);
  }
  // The 5 is missing and the order holds although the calls finish in no fixed order.
  EXPECT_EQ(cpu, (std::vector<double>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}));
  auto warns = sink_->WithMsg("failed to get container stats");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["container"], "c5");
  EXPECT_EQ(warns[0]["error"], "stats API returned status 500");
  // The count comes from the listing, so the container whose statistics failed is still in it.
  EXPECT_EQ(ms.back().Value, 12);
}

// The CPU share of a container is the change of its CPU time between two collections; the first
// sample of a container, a restarted one (its time went back) and one whose statistics failed
// give none, and the samples of containers that stopped or went are dropped.
TEST_F(ContainerTest, CPUShareBetweenTwoCollections) {
  client_->containers = {running("a1", "a"), running("b1", "b"), running("c1", "c")};
  // Replaces the whole entry, leaving CPU time as the one known statistic.
  auto cpu_time = [&](const std::string& id, uint64_t ns) {
    ContainerStats s;
    s.CPUTime = ns;
    s.CPUTimeKnown = true;
    client_->stats[id] = s;
  };
  // Maps container name to share. A container without a share is absent, which the checks keep
  // apart from a share of 0.
  auto shares = [&](const std::vector<metrics::Metric>& ms) {
    std::map<std::string, double> out;
    for (const auto& m : ms) {
      if (m.Name == "container_cpu_usage_percent") {
        out[std::string(m.Labels.at("container"))] = m.Value;
      }
    }
    return out;
  };
  cpu_time("a1", 1000000000);
  cpu_time("b1", 5000000000);
  cpu_time("c1", 7000000000);
  auto c = make();
  EXPECT_TRUE(shares(collect(*c)).empty());
  EXPECT_EQ(c->cpu().ids(), (std::vector<std::string>{"a1", "b1", "c1"}));

  advance(4s);
  cpu_time("a1", 3000000000);  // 2 s in 4 s
  cpu_time("b1", 4000000000);  // restarted
  cpu_time("c1", 7000000000);  // idle
  // a reads 2 s of 4 s, or 50 %. An idle container reports 0, while b, whose time fell from 5 s to
  // 4 s, reports nothing.
  EXPECT_EQ(shares(collect(*c)), (std::map<std::string, double>{{"a", 50}, {"c", 0}}));

  // c's statistics fail once: its sample stays, and the next share spans both intervals.
  advance(4s);
  client_->statsErrors["c1"] = base::MakeError("stats API returned status 500");
  // b is measured from the 4 s stored at its restart: 2 s more in 4 s gives 50 %.
  cpu_time("b1", 6000000000);
  EXPECT_EQ(shares(collect(*c)), (std::map<std::string, double>{{"a", 0}, {"b", 50}}));
  advance(4s);
  client_->statsErrors.clear();
  // c was last sampled at 7 s of CPU time, eight seconds ago: 2 s in 8 s gives 25 %.
  cpu_time("c1", 9000000000);
  EXPECT_EQ(shares(collect(*c)), (std::map<std::string, double>{{"a", 0}, {"b", 0}, {"c", 25}}));

  // b is gone and a has stopped; back and running again, a starts over.
  advance(4s);
  client_->containers = {client_->containers[0], client_->containers[2]};
  client_->containers[0].Status = "exited";
  collect(*c);
  // Only c is still running, so its sample is the only one kept.
  EXPECT_EQ(c->cpu().ids(), (std::vector<std::string>{"c1"}));
  advance(4s);
  client_->containers[0].Status = "running";
  // Above a's old 3 s on purpose: had that sample survived, a would show 5 s in 8 s, 62.5 %. Its
  // absence proves the sample was dropped.
  cpu_time("a1", 8000000000);
  EXPECT_EQ(shares(collect(*c)), (std::map<std::string, double>{{"c", 0}}));
  // No time elapsed: no share.
  EXPECT_TRUE(shares(collect(*c)).empty());
}

TEST_F(ContainerTest, WaitingStatisticsGiveUpWhenTheCollectionEnds) {
  for (int i = 0; i < 12; ++i) {
    client_->containers.push_back(running("id" + std::to_string(i), "c" + std::to_string(i)));
  }
  // With every call blocked, the first five containers occupy all workers and seven are left
  // waiting.
  client_->wait_for_ctx = true;
  auto c = make();
  // Every call waits for the deadline, so its length only has to let the first five start, also
  // on a busy machine under ThreadSanitizer.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  auto ms = collect(*c, ctx);
  cancel();
  // The five calls in flight fail with the context's error and are warned; the rest never ran.
  EXPECT_EQ(client_->statsCalls, 5);
  // A worker whose call fails takes one more index, sees the ended context and stops without a
  // call or a warning.
  auto warns = sink_->WithMsg("failed to get container stats");
  EXPECT_EQ(warns.size(), 5u);
  // The collection's one second runs out before the five seconds allowed per call, and the inner
  // context ends with the outer one.
  for (const auto& w : warns) EXPECT_EQ(w["error"], "context deadline exceeded");
  // Lost statistics do not fail the collection: the state gauges and the count are still returned.
  EXPECT_EQ(ms.back().Name, "container_running_count");
  EXPECT_EQ(ms.back().Value, 12);
}

TEST_F(ContainerTest, ListingFailureDisabledAndUnavailable) {
  client_->containers = {running("aa", "web")};
  auto c = make();
  collect(*c);
  // Taking the snapshot here also empties the slot, so anything found later must have been staged
  // anew.
  ASSERT_EQ(c->Snapshots().size(), 1u);
  // Past the hour after which an unchanged list is staged again, so an empty result below is due
  // to the failed listing and not to the interval.
  advance(2h);
  client_->listError = base::MakeError("request failed: connection refused");
  auto r = c->Collect(base::Context::Background());
  ASSERT_FALSE(r);
  // The listing's error is passed on with a prefix that names the step.
  EXPECT_EQ(r.error().Text(), "listing containers: request failed: connection refused");
  EXPECT_TRUE(c->Snapshots().empty());

  // Switched off, or the runtime away: nothing is listed.
  const int calls = client_->listCalls;
  // The client is still available here, so the switch alone has to stop the collection.
  auto off = make(false);
  EXPECT_FALSE(off->Enabled());
  EXPECT_TRUE(collect(*off).empty());
  // Seen by all collectors of this test, since they share the client.
  client_->available = false;
  auto away = make();
  EXPECT_FALSE(away->Enabled());
  EXPECT_TRUE(collect(*away).empty());
  EXPECT_EQ(client_->listCalls, calls);

  // Closing the collector has to reach the client.
  ASSERT_TRUE(away->Close());
  EXPECT_GE(client_->closes, 1);
}

TEST_F(ContainerTest, ImageSnapshotStaging) {
  // Two containers share one image and a stopped one uses another, so three containers make two
  // image entries.
  client_->containers = {running("a1", "web"), running("a2", "web2"),
                         Container{"a3", "cache", "redis:7", "", "exited", "", 0, std::nullopt}};
  auto c = make();
  collect(*c);
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Type, "container_images");
  // The nginx entry counts both containers. The redis one has no digest key, as its image ID is
  // empty, and counts 0 running of 1. The final count is of images, not containers.
  EXPECT_EQ(base::Dump(snaps[0].Payload),
            R"({"runtime":"fakert","images":[)"
            R"({"reference":"nginx:1.25","digest":"sha256:n","running_count":2,"total_count":2},)"
            R"({"reference":"redis:7","running_count":0,"total_count":1}],"count":2})");
  EXPECT_TRUE(c->Snapshots().empty());  // handed out once

  // Unchanged ten minutes later: nothing; an hour after the staging: again.
  advance(10min);
  collect(*c);
  EXPECT_TRUE(c->Snapshots().empty());
  // Exactly sixty minutes after the first staging, so the limit itself already counts as due.
  advance(50min);
  collect(*c);
  EXPECT_EQ(c->Snapshots().size(), 1u);

  // A change stages at once.
  advance(1min);
  // One more running redis container changes the payload, which stages it a minute after the last
  // snapshot.
  client_->containers[2].Status = "running";
  collect(*c);
  snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Payload["images"][0]["reference"], "nginx:1.25");
  EXPECT_EQ(snaps[0].Payload["images"][1]["running_count"], 1);

  // A pending snapshot is dropped when every container is gone.
  client_->containers.push_back(running("a4", "new", "alpine:3", "sha256:z"));
  // Stages a snapshot for the new image that is deliberately not taken.
  collect(*c);
  client_->containers.clear();
  auto ms = collect(*c);
  EXPECT_TRUE(c->Snapshots().empty());
  // An empty list is a success that still reports the running count, as 0.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Name, "container_running_count");
  EXPECT_EQ(ms[0].Value, 0);
}

TEST_F(ContainerTest, SnapshotsDuringACollection) {
  client_->containers = {running("a1", "web")};
  // Set before the thread starts, so its statistics call cannot slip past the block.
  client_->hold = true;
  auto c = make();
  std::thread t([&] { collect(*c); });
  // Once the statistics call has begun, the images are already staged, because a collection stages
  // them before it starts its workers.
  ASSERT_TRUE(client_->inStats.WaitFor(10s));
  // The collection is inside its statistics call; the snapshot it staged can be taken.
  auto snaps = c->Snapshots();
  // Released only after the snapshot was taken; the join then ends the use of the collector by the
  // other thread.
  client_->release.Set();
  t.join();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Payload["count"], 1);
  // Finishing the collection does not stage the same images a second time.
  EXPECT_TRUE(c->Snapshots().empty());
}

TEST(Detect, UnsupportedAndConfiguredRuntimes) {
  auto sink = std::make_shared<log::MemorySink>();
  RuntimeOptions opts;
  // Paths that do not exist keep the outcome independent of any engine installed on the test
  // machine.
  opts.sockets = {{"/nonexistent/stv/docker.sock", "docker"}};
  opts.podmanBinary = "/nonexistent/stv/podman";
  RuntimeDetector d(log::Logger(sink, log::Level::kDebug), opts);

  ContainerConfig cfg;
  cfg.ContainerRuntime = "containerd";
  auto none = d.DetectRuntime(cfg);
  // A runtime name that is not supported gives a usable client that reports itself unavailable,
  // plus one warning, and not a null pointer.
  EXPECT_EQ(none->Name(), "none");
  EXPECT_FALSE(none->IsAvailable());
  auto w = sink->WithMsg("unsupported container runtime");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["runtime"], "containerd");

  // An explicit engine runtime keeps its client even when it is not there.
  cfg.ContainerRuntime = "docker";
  cfg.ContainerSocket = "/nonexistent/stv/engine.sock";
  auto engine = d.DetectRuntime(cfg);
  // The cast tells the engine client from the no-op one, which would also be unavailable.
  auto* dc = dynamic_cast<DockerCompatibleClient*>(engine.get());
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->socketPath(), "/nonexistent/stv/engine.sock");
  EXPECT_EQ(engine->Name(), "unknown");
  EXPECT_EQ(sink->WithMsg("container runtime not available").size(), 1u);

  // Automatic mode with nothing there: the no-op client.
  cfg.ContainerRuntime = "auto";
  // The config is reused, so the socket from the step before has to be cleared.
  cfg.ContainerSocket.clear();
  auto nothing = d.DetectRuntime(cfg);
  EXPECT_EQ(nothing->Name(), "none");
  EXPECT_EQ(sink->WithMsg("no container runtime detected").size(), 1u);
  auto tried = sink->WithMsg("trying runtime");
  // The engine sockets are tried before the Podman command line.
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0]["runtime"], "docker/podman");
  EXPECT_EQ(tried[1]["runtime"], "podman-cli");

  // Without any existing candidate the engine client takes the first one.
  auto first = NewDockerCompatibleClient("", opts);
  EXPECT_EQ(first->socketPath(), "/nonexistent/stv/docker.sock");
  EXPECT_EQ(first->Name(), "docker");
  auto defaults = DefaultSocketCandidates();
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0].path, "/var/run/docker.sock");
  EXPECT_EQ(defaults[1].path, "/run/podman/podman.sock");
  // The per-user socket path contains the user ID, so the expected value is built at run time.
  EXPECT_EQ(defaults[2].path, "/run/user/" + std::to_string(::getuid()) + "/podman/podman.sock");
}

}  // namespace
}  // namespace stelvarin::collectors::container
