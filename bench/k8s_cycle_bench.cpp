// One collection cycle of the Kubernetes collector over synced caches of the cluster of
// bench/k8s_cluster.h (5,000 pods, 500 nodes, 2,000 other objects and 200 CronJobs with 1,000 of
// their Jobs), fed through the tests' fake API server. Resource usage, CloudNativePG and ingress
// are switched off, so a cycle reads only the caches.
//   - BM_SteadyCycle: nothing due but observations, transitions and metrics;
//   - BM_CycleWithEverySnapshotDue: the clock moves 15 min before each cycle, so the cluster
//     health, component and inventory snapshots are all built (the version check then also asks
//     the fake server once).
// CPU time is the calling thread's; "allocs" counts the allocations the cycle makes on it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "bench/alloc_counter.h"
#include "bench/k8s_cluster.h"
#include "collectors/k8s/collector.h"
#include "collectors/k8s/collector_test_peer.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/manual_clock.h"

namespace {

namespace k8s = stelvarin::collectors::k8s;
namespace base = stelvarin::base;
namespace heap = stelvarin::bench::heap;
using stelvarin::testing::KubeTestEnv;
using namespace std::chrono_literals;

using stelvarin::bench::cluster::fill;
using stelvarin::bench::cluster::meta;

struct World {
  // The wall clock and the steady clock the cycle measures its cadences on, moved together.
  stelvarin::testing::ManualClock clock;
  std::shared_ptr<k8s::Collector> collector;
  int ticks = 0;

  base::Time now() const { return clock.now(); }

  // Moves the clock and waits until a watch event has marked the caches synced at the new time.
  void advance(base::Duration d) {
    KubeTestEnv& env = KubeTestEnv::Get();
    clock.advance(d);
    base::Json m = meta("tick", "tick");
    m["labels"] = {{"n", std::to_string(++ticks)}};
    env.api->Put("/apis/discovery.k8s.io/v1/endpointslices", {{"metadata", m}});
    const int64_t want = base::UnixSeconds(now());
    while (collector->watches().lastSyncSeconds() != want) std::this_thread::sleep_for(1ms);
  }
};

World* g_world = nullptr;

World& world() {  // built on first use, never freed
  static World* w = [] {
    KubeTestEnv& env = KubeTestEnv::Get();
    if (!env.api) {
      std::fprintf(stderr, "fake API server: %s\n", env.error.c_str());
      std::abort();
    }
    fill(*env.api);
    auto* out = new World;
    out->collector = k8s::NewCollector(
        "bench",
        {k8s::WithLogger(stelvarin::log::Logger::Discard()),
         k8s::WithEndpointConfig(k8s::Config{env.api->URL(), env.token_path, env.ca_path, "x"}),
         k8s::WithCapabilities({.resources = false, .cnpg = false, .ingress = false}),
         k8s::WithClock(out->clock)});
    auto first = out->collector->Collect(base::Context::Background());
    if (!first) std::abort();
    // Every started stream open, so the caches stay current while the clock moves.
    while (out->collector->watches().openWatches().size() < 10) std::this_thread::sleep_for(5ms);
    if (!k8s::CollectorTestPeer::fresh(*out->collector, out->now()).core) std::abort();
    out->collector->Snapshots();
    return out;
  }();
  g_world = w;
  return *w;
}

void runCycle(benchmark::State& state, World& w, int64_t& allocs, size_t& metrics) {
  heap::ResetAllocations();
  auto m = w.collector->Collect(base::Context::Background());
  allocs += heap::Allocations();
  if (!m) state.SkipWithError("collect failed");
  metrics = m ? m->size() : 0;
  benchmark::DoNotOptimize(m);
}

void BM_SteadyCycle(benchmark::State& state) {
  World& w = world();
  w.advance(5min);
  (void)w.collector->Collect(base::Context::Background());  // whatever is due now is done
  w.collector->Snapshots();
  int64_t allocs = 0;
  size_t metrics = 0;
  for (auto _ : state) runCycle(state, w, allocs, metrics);
  size_t snaps = w.collector->Snapshots().size();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["metrics"] = static_cast<double>(metrics);
  state.counters["snapshots"] = static_cast<double>(snaps);
}
BENCHMARK(BM_SteadyCycle)->Unit(benchmark::kMillisecond);

void BM_CycleWithEverySnapshotDue(benchmark::State& state) {
  World& w = world();
  int64_t allocs = 0;
  size_t metrics = 0;
  size_t snaps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.advance(15min);
    state.ResumeTiming();
    runCycle(state, w, allocs, metrics);
    state.PauseTiming();
    snaps = w.collector->Snapshots().size();
    state.ResumeTiming();
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["metrics"] = static_cast<double>(metrics);
  state.counters["snapshots"] = static_cast<double>(snaps);
}
BENCHMARK(BM_CycleWithEverySnapshotDue)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The reflectors end before the fake server and its files go at exit.
  if (g_world) (void)g_world->collector->Close();
  return 0;
}
