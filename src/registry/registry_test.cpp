#include "registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/sync.h"
#include "tests/support/process.h"

namespace stelvarin::registry {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;

// Shared by the fake collectors of one test: how many collections run, and tokens that let
// blocked collections finish one at a time.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int maxRunning = 0;
  int started = 0;
  int finished = 0;
  int tokens = 0;
  int alive = 0;  // fake collectors not yet destroyed

  void Update(const std::function<void()>& f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
  void WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    cv.wait(lock, pred);
  }
  void GiveToken() {
    Update([&] { tokens++; });
  }
};

// A collector whose duration and result the test controls.
class Fake : public metrics::Collector {
 public:
  enum class Block {
    kNone,
    kToken,    // waits for a token of the probe, ignoring its context
    kGate,     // waits for its own gate, ignoring its context
    kContext,  // waits until its context ends and returns the context's error
  };

  Fake(std::string name, std::shared_ptr<Probe> probe, Block block = Block::kNone)
      : name_(std::move(name)), probe_(std::move(probe)), block_(block) {
    probe_->Update([&] { probe_->alive++; });
  }
  ~Fake() override {
    auto probe = probe_;
    probe->Update([&] { probe->alive--; });
  }

  base::Status Close() override {
    closed = true;
    if (closeErr) return base::Fail(*closeErr);
    return base::Ok();
  }

  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override {
    probe_->Update([&] {
      tids.push_back(::gettid());
      probe_->running++;
      probe_->started++;
      probe_->maxRunning = std::max(probe_->maxRunning, probe_->running);
    });
    switch (block_) {
      case Block::kNone:
        break;
      case Block::kToken: {
        std::unique_lock lock(probe_->mu);
        probe_->cv.wait(lock, [&] { return probe_->tokens > 0; });
        probe_->tokens--;
        break;
      }
      case Block::kGate:
        gate.Wait();
        break;
      case Block::kContext:
        ctx.Wait();
        break;
    }
    probe_->Update([&] {
      probe_->running--;
      probe_->finished++;
    });
    returned.Set();
    if (block_ == Block::kContext) return base::Fail(*ctx.Err());
    if (fail) return base::Fail(*fail);
    return std::vector<metrics::Metric>{metrics::QuickGaugeWithLabels("h", name_ + "_up", 1)};
  }

  bool Enabled() override { return enabled; }
  std::string Name() const override { return name_; }

  std::atomic<bool> enabled{true};
  std::optional<base::Error> fail;
  std::optional<base::Error> closeErr;
  std::atomic<bool> closed{false};
  base::Event gate;
  base::Event returned;
  std::vector<pid_t> tids;  // the thread of each collection, under the probe's lock

 private:
  std::string name_;
  std::shared_ptr<Probe> probe_;
  Block block_;
};

class RegistryTest : public ::testing::Test {
 protected:
  void Make(const Options& options = {}) {
    registry = std::make_unique<Registry>(log::Logger(sink, log::Level::kDebug), options);
  }
  std::shared_ptr<Fake> Add(std::string name, Fake::Block block = Fake::Block::kNone) {
    auto f = std::make_shared<Fake>(std::move(name), probe, block);
    EXPECT_TRUE(registry->Register(f));
    fakes.push_back(f);
    return f;
  }

  // Lets every blocked collection finish and waits until every task has let go of its
  // collector, so no task outlives the test.
  void TearDown() override {
    for (auto& f : fakes) f->gate.Set();
    probe->Update([&] { probe->tokens += 1000; });
    registry.reset();
    fakes.clear();
    probe->WaitUntil([&] { return probe->alive == 0; });
  }

  // Runs cycles until the named collector collects again after an overrun.
  metrics::CollectResult CollectUntilOK(const std::string& name) {
    for (int i = 0; i < 5000; ++i) {
      auto r = registry->CollectAll(base::Context::Background());
      for (const auto& s : registry->LastCycle()) {
        if (s.Name == name && s.OK) return r;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    ADD_FAILURE() << name << " never collected again";
    return {};
  }

  std::vector<std::string> Names(const std::vector<metrics::Metric>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Name);
    return out;
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::unique_ptr<Registry> registry;
  std::vector<std::shared_ptr<Fake>> fakes;
};

TEST_F(RegistryTest, RunsAtMostThreeCollectionsAtOnce) {
  Make();
  for (int i = 0; i < 6; ++i) Add("c" + std::to_string(i), Fake::Block::kToken);
  auto cycle = std::async(std::launch::async,
                          [&] { return registry->CollectAll(base::Context::Background()); });

  probe->WaitUntil([&] { return probe->started == 3; });
  for (int k = 1; k <= 6; ++k) {
    probe->GiveToken();
    probe->WaitUntil([&] { return probe->finished == k && probe->started == std::min(3 + k, 6); });
  }
  auto r = cycle.get();
  EXPECT_EQ(probe->maxRunning, 3);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(Names(r.Metrics), ElementsAre("c0_up", "c1_up", "c2_up", "c3_up", "c4_up", "c5_up"));
  auto statuses = registry->LastCycle();
  ASSERT_EQ(statuses.size(), 6u);
  for (const auto& s : statuses) {
    EXPECT_TRUE(s.OK) << s.Name;
    EXPECT_GT(s.Duration, base::Duration::zero()) << s.Name;
  }
}

TEST_F(RegistryTest, KeepsRegistrationOrderAndReportsFailures) {
  Make({.maxConcurrent = 10});
  auto a = Add("a", Fake::Block::kGate);
  Add("bad")->fail = base::MakeError("x");
  auto b = Add("b", Fake::Block::kGate);
  Add("off")->enabled = false;
  Add("worse")->fail = base::MakeError("y");
  auto c = Add("c", Fake::Block::kGate);
  auto cycle = std::async(std::launch::async,
                          [&] { return registry->CollectAll(base::Context::Background()); });

  // Finish in reverse order of registration.
  probe->WaitUntil([&] { return probe->started == 5; });
  for (auto& f : {c, b, a}) {
    f->gate.Set();
    f->returned.Wait();
  }
  auto r = cycle.get();
  EXPECT_THAT(Names(r.Metrics), ElementsAre("a_up", "b_up", "c_up"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "partial collection failure (2 collectors failed): [bad: x worse: y]");

  auto warned = sink->WithMsg("collector failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["collector"], "bad");
  EXPECT_EQ(warned[0]["error"], "x");
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_TRUE(warned[0]["duration"].is_string());
  EXPECT_EQ(warned[1]["collector"], "worse");

  auto statuses = registry->LastCycle();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& s : statuses) got.emplace_back(s.Name, s.OK);
  EXPECT_THAT(got, ElementsAre(std::pair{"a", true}, std::pair{"bad", false}, std::pair{"b", true},
                               std::pair{"worse", false}, std::pair{"c", true}));

  // No enabled collector: nothing, no error, the last cycle's statuses stay.
  for (auto& f : fakes) f->enabled = false;
  auto empty = registry->CollectAll(base::Context::Background());
  EXPECT_TRUE(empty.Metrics.empty());
  EXPECT_FALSE(empty.Err);
  EXPECT_EQ(registry->LastCycle().size(), 5u);
}

TEST_F(RegistryTest, CollectorPastItsLimitFailsWithItsDuration) {
  Make({.collectorTimeout = milliseconds(20)});
  Add("slow", Fake::Block::kContext);
  Add("a");
  auto r = registry->CollectAll(base::Context::Background());
  EXPECT_THAT(Names(r.Metrics), ElementsAre("a_up"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(),
            "partial collection failure (1 collectors failed): [slow: context deadline exceeded]");
  auto statuses = registry->LastCycle();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_FALSE(statuses[0].OK);
  EXPECT_GT(statuses[0].Duration, base::Duration::zero());  // a recorded result, not 0
}

TEST_F(RegistryTest, OverrunningCollectorIsSkippedUntilItReturns) {
  Make({.cycleTimeout = milliseconds(300)});
  Add("a");
  auto hung = Add("hung", Fake::Block::kGate);
  Add("z");

  auto first = registry->CollectAll(base::Context::Background());
  EXPECT_THAT(Names(first.Metrics), ElementsAre("a_up", "z_up"));
  EXPECT_FALSE(first.Err);  // still running at the limit: not counted as a failure
  auto timed_out = sink->WithMsg("collection cycle timed out; shipping partial results");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0]["level"], "ERROR");
  EXPECT_EQ(timed_out[0]["timeout"], "300ms");
  auto statuses = registry->LastCycle();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[1].Name, "hung");
  EXPECT_FALSE(statuses[1].OK);
  EXPECT_EQ(statuses[1].Duration, base::Duration::zero());

  for (int cycle = 0; cycle < 3; ++cycle) {
    auto r = registry->CollectAll(base::Context::Background());
    EXPECT_THAT(Names(r.Metrics), ElementsAre("a_up", "z_up"));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Text(),
              "partial collection failure (1 collectors failed): [hung: still running from an "
              "earlier cycle; skipped]");
    auto s = registry->LastCycle();
    EXPECT_FALSE(s[1].OK);
    EXPECT_EQ(s[1].Duration, base::Duration::zero());
  }
  EXPECT_EQ(probe->started, 1 + 2 * 4);  // never started a second time
  auto warned =
      sink->WithMsg("collector still running from an earlier cycle; skipping it until it returns");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["collector"], "hung");
  EXPECT_EQ(sink->WithMsg("collection cycle timed out; shipping partial results").size(), 1u);

  hung->gate.Set();
  hung->returned.Wait();
  auto back = CollectUntilOK("hung");
  EXPECT_THAT(Names(back.Metrics), ElementsAre("a_up", "hung_up", "z_up"));
  EXPECT_FALSE(back.Err);
  registry->CollectAll(base::Context::Background());
  auto again = sink->WithMsg("collector returned and is collecting again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["collector"], "hung");
  EXPECT_EQ(again[0]["level"], "INFO");
  EXPECT_EQ(sink->WithMsg("collector still running from an earlier cycle; skipping it until it "
                          "returns")
                .size(),
            1u);
}

// A collection that overran its cycle keeps its worker: the later cycles run the others on the
// remaining workers and one made in its place, never on the held one, and reuse those workers
// from cycle to cycle. Once the collection returns, the spare worker ends.
TEST_F(RegistryTest, AHungCollectorsWorkerIsNotReusedAndTheOthersStillRun) {
  Make({.cycleTimeout = milliseconds(300)});
  std::vector<std::shared_ptr<Fake>> quick = {Add("a")};
  auto hung = Add("hung", Fake::Block::kGate);
  quick.push_back(Add("b"));
  quick.push_back(Add("c"));
  constexpr size_t kCycles = 5;
  for (size_t cycle = 0; cycle < kCycles; ++cycle) {
    auto r = registry->CollectAll(base::Context::Background());
    EXPECT_THAT(Names(r.Metrics), ElementsAre("a_up", "b_up", "c_up"));
  }
  pid_t held = 0;
  std::set<pid_t> used;
  {
    std::lock_guard lock(probe->mu);
    ASSERT_EQ(hung->tids.size(), 1u);
    held = hung->tids[0];
    // In the first cycle a quick collection may run on a worker before the hung one takes it;
    // from the second cycle on the held worker must get nothing.
    for (const auto& f : quick) {
      ASSERT_EQ(f->tids.size(), kCycles);
      used.insert(f->tids.begin() + 1, f->tids.end());
    }
  }
  EXPECT_FALSE(used.contains(held));
  EXPECT_LE(used.size(), 3u) << "12 quick collections after the first cycle, 3 workers";

  auto workers = [] {
    size_t n = 0;
    for (const auto& name : stelvarin::testing::ThreadNames()) n += name.starts_with("stv-c-");
    return n;
  };
  // At most three workers and the held one (workers of earlier tests' registries may take a
  // moment to end).
  for (int i = 0; i < 2000 && workers() > 4; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_LE(workers(), 4u);
  hung->gate.Set();
  hung->returned.Wait();
  CollectUntilOK("hung");
  for (int i = 0; i < 2000 && workers() > 3; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_LE(workers(), 3u);
}

TEST_F(RegistryTest, CancelledCycleReturnsPromptly) {
  Make({.cycleTimeout = std::chrono::hours(1), .maxConcurrent = 1});
  auto a = Add("a");
  auto x = Add("x", Fake::Block::kGate);
  auto y = Add("y", Fake::Block::kGate);
  x->enabled = false;
  y->enabled = false;
  ASSERT_FALSE(registry->CollectAll(base::Context::Background()).Err);
  const auto before = registry->LastCycle();
  ASSERT_EQ(before.size(), 1u);

  // One of x and y takes the only slot and blocks; the other waits for the slot.
  a->enabled = false;
  x->enabled = true;
  y->enabled = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cycle = std::async(std::launch::async, [&, ctx = ctx] { return registry->CollectAll(ctx); });
  probe->WaitUntil([&] { return probe->running == 1; });
  cancel();
  auto r = cycle.get();  // only the cancellation can end this wait
  EXPECT_TRUE(r.Metrics.empty());
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(base::Is(*r.Err, base::kCanceled));
  auto after = registry->LastCycle();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Name, "a");
  EXPECT_EQ(after[0].Duration, before[0].Duration);

  // The task that waited for the slot gave up at the cancellation and let go of its claim;
  // with the one-hour cycle limit nothing else could have released it.
  x->gate.Set();
  y->gate.Set();
  probe->WaitUntil([&] { return probe->running == 0; });
  CollectUntilOK("x");
  CollectUntilOK("y");
  for (const auto& s : registry->LastCycle()) EXPECT_TRUE(s.OK) << s.Name;
}

TEST_F(RegistryTest, OverrunningTaskOutlivesCloseAndTheRegistry) {
  Make({.cycleTimeout = milliseconds(500)});
  auto hung = Add("hung", Fake::Block::kGate);
  // The cycle ends at its limit while the collection is known to be running.
  auto cycle = std::async(std::launch::async,
                          [&] { return registry->CollectAll(base::Context::Background()); });
  probe->WaitUntil([&] { return probe->running == 1; });
  EXPECT_TRUE(cycle.get().Metrics.empty());
  EXPECT_TRUE(registry->Close());
  EXPECT_TRUE(hung->closed);
  registry.reset();
  std::weak_ptr<Fake> weak = hung;
  fakes.clear();
  hung.reset();
  ASSERT_FALSE(weak.expired());  // held by its task alone
  if (auto f = weak.lock()) f->gate.Set();
  probe->WaitUntil([&] { return probe->alive == 0; });
}

TEST_F(RegistryTest, RegisterListGetAndClose) {
  Make();
  EXPECT_EQ(registry->Register(nullptr).error().Text(), "collector cannot be nil");
  auto first = Add("cpu");
  auto dup = std::make_shared<Fake>("cpu", probe);
  EXPECT_EQ(registry->Register(dup).error().Text(), "collector cpu already registered");
  EXPECT_EQ(registry->GetCollector("cpu"), first);
  EXPECT_EQ(registry->GetCollector("disk"), nullptr);
  Add("disk")->closeErr = base::MakeError("disk busy");
  Add("net");
  Add("zfs")->closeErr = base::MakeError("pool gone");
  EXPECT_THAT(registry->ListCollectors(), ElementsAre("cpu", "disk", "net", "zfs"));
  auto registered = sink->WithMsg("registered collector");
  ASSERT_EQ(registered.size(), 4u);
  EXPECT_EQ(registered[0]["name"], "cpu");

  auto st = registry->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "pool gone");
  for (auto& f : fakes) EXPECT_TRUE(f->closed) << f->Name();
  auto errors = sink->WithMsg("error closing collector");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["name"], "disk");
  EXPECT_EQ(errors[0]["error"], "disk busy");
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_TRUE(registry->ListCollectors().empty());
  EXPECT_EQ(registry->GetCollector("cpu"), nullptr);
}

class SnapshotFake final : public Fake, public metrics::SnapshotProvider {
 public:
  using Fake::Fake;
  std::vector<metrics::Snapshot> Snapshots() override {
    calls++;
    return pending;
  }
  std::vector<metrics::Snapshot> pending;
  std::atomic<int> calls{0};
};

TEST_F(RegistryTest, SnapshotsKeepWellFormedOnesOfEnabledCollectors) {
  Make();
  auto on = std::make_shared<SnapshotFake>("on", probe);
  on->pending = {{"empty_ok", base::Json::object()},
                 {"", base::Json::object({{"k", 1}})},
                 {"absent", base::Json()},
                 {"full", base::Json::object({{"k", 1}})}};
  auto off = std::make_shared<SnapshotFake>("off", probe);
  off->enabled = false;
  off->pending = {{"hidden", base::Json::object()}};
  ASSERT_TRUE(registry->Register(on));
  Add("plain");
  ASSERT_TRUE(registry->Register(off));

  auto got = registry->Snapshots();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "empty_ok");
  EXPECT_EQ(got[1].Type, "full");
  EXPECT_EQ(off->calls, 0);
  auto dropped = sink->WithMsg("collector returned malformed snapshot, dropping");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0]["collector"], "on");
  EXPECT_EQ(dropped[0]["type"], "");
  EXPECT_EQ(dropped[1]["type"], "absent");
}

class CheckedFake final : public Fake, public metrics::HealthChecker {
 public:
  CheckedFake(std::string name, std::shared_ptr<Probe> probe, std::function<base::Status()> check)
      : Fake(std::move(name), std::move(probe)), check_(std::move(check)) {}
  base::Status HealthCheck(const base::Context&) override { return check_(); }

 private:
  std::function<base::Status()> check_;
};

TEST_F(RegistryTest, HealthCheckCoversEveryCheckerUnderTheCollectorLimit) {
  // Room for a quick check to start and return on a loaded machine; only the hung one waits it
  // out.
  Make({.collectorTimeout = milliseconds(500)});
  auto hung_gate = std::make_shared<base::Event>();
  std::vector<std::shared_ptr<CheckedFake>> checked = {
      std::make_shared<CheckedFake>("ok", probe, [] { return base::Ok(); }),
      std::make_shared<CheckedFake>("bad", probe, [] { return base::Fail("no socket"); }),
      std::make_shared<CheckedFake>("off", probe, [] { return base::Ok(); }),
      // Ignores its context: the wait for it still ends at the limit.
      std::make_shared<CheckedFake>("hung", probe, [hung_gate] {
        hung_gate->Wait();
        return base::Ok();
      })};
  checked[2]->enabled = false;
  for (auto& c : checked) ASSERT_TRUE(registry->Register(c));
  Add("plain");

  auto results = registry->HealthCheck(base::Context::Background());
  hung_gate->Set();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results.at("ok"));
  EXPECT_TRUE(results.at("off"));
  ASSERT_FALSE(results.at("bad"));
  EXPECT_EQ(results.at("bad").error().Text(), "no socket");
  ASSERT_FALSE(results.at("hung"));
  EXPECT_TRUE(base::Is(results.at("hung").error(), base::kDeadlineExceeded));
  EXPECT_EQ(results.count("plain"), 0u);
}

// Throws from each operation that the registry calls on a task of its own.
class ThrowingFake final : public metrics::Collector, public metrics::HealthChecker {
 public:
  base::Status Close() override { throw std::runtime_error("close exploded"); }
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context&) override {
    throw std::runtime_error("collect exploded");
  }
  base::Status HealthCheck(const base::Context&) override { throw 42; }
  bool Enabled() override { return true; }
  std::string Name() const override { return "thrower"; }
};

// An exception out of a collector is that collector's error, logged and counted like any
// other, and the rest of the cycle, check or shutdown goes on.
TEST_F(RegistryTest, ThrowingCollectorFailsInsteadOfEndingTheProcess) {
  Make();
  ASSERT_TRUE(registry->Register(std::make_shared<ThrowingFake>()));
  auto plain = Add("plain");

  auto r = registry->CollectAll(base::Context::Background());
  EXPECT_THAT(Names(r.Metrics), ElementsAre("plain_up"));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(),
            "partial collection failure (1 collectors failed): [thrower: collect threw an "
            "exception: collect exploded]");
  auto failed = sink->WithMsg("collector failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["collector"], "thrower");
  EXPECT_EQ(failed[0]["error"], "collect threw an exception: collect exploded");
  auto cycle = registry->LastCycle();
  ASSERT_EQ(cycle.size(), 2u);
  EXPECT_FALSE(cycle[0].OK);
  EXPECT_TRUE(cycle[1].OK);
  // The collector is not left claimed: the next cycle calls it again.
  r = registry->CollectAll(base::Context::Background());
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->Text(), ::testing::HasSubstr("collect exploded"));

  auto checks = registry->HealthCheck(base::Context::Background());
  ASSERT_EQ(checks.count("thrower"), 1u);
  ASSERT_FALSE(checks.at("thrower"));
  EXPECT_EQ(checks.at("thrower").error().Text(), "health check threw an exception of unknown type");

  auto st = registry->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "close threw an exception: close exploded");
  EXPECT_TRUE(plain->closed);
  auto close_err = sink->WithMsg("error closing collector");
  ASSERT_EQ(close_err.size(), 1u);
  EXPECT_EQ(close_err[0]["name"], "thrower");
  EXPECT_EQ(close_err[0]["error"], "close threw an exception: close exploded");
}

// An operator tells the tasks apart in top -H: each carries its collector's name, cut to the
// 15 characters the system keeps.
TEST_F(RegistryTest, TasksAreNamedAfterTheirCollector) {
  Make();
  auto cpu = Add("cpu", Fake::Block::kGate);
  auto longer = Add("security_sshconfig", Fake::Block::kGate);
  auto cycle = std::async(std::launch::async,
                          [&] { return registry->CollectAll(base::Context::Background()); });
  probe->WaitUntil([&] { return probe->running == 2; });
  auto names = stelvarin::testing::ThreadNames();
  EXPECT_THAT(names, Contains("stv-c-cpu"));
  EXPECT_THAT(names, Contains("stv-c-security_"));
  cpu->gate.Set();
  longer->gate.Set();
  cycle.get();

  auto checked_gate = std::make_shared<base::Event>();
  auto in_check = std::make_shared<base::Event>();
  auto checked = std::make_shared<CheckedFake>("memory", probe, [checked_gate, in_check] {
    in_check->Set();
    checked_gate->Wait();
    return base::Ok();
  });
  ASSERT_TRUE(registry->Register(checked));
  auto check = std::async(std::launch::async,
                          [&] { return registry->HealthCheck(base::Context::Background()); });
  ASSERT_TRUE(in_check->WaitFor(std::chrono::seconds(10)));
  EXPECT_THAT(stelvarin::testing::ThreadNames(), Contains("stv-hc-memory"));
  checked_gate->Set();
  EXPECT_TRUE(check.get().at("memory"));
}

}  // namespace
}  // namespace stelvarin::registry
