// The change filter on the hot path of every cycle.
//   steady: 20,000 known readings with 6 labels that have not changed, so all are skipped.
//   churn:  30,000 distinct keys cycling through the 10,000-entry limit, so every reading is
//           new and eviction runs once per 1,000 new keys.
//   build:  one reading with 6 labels made through the builder (5 given, "host" added) and freed.
//   shared: one reading made from a copy of a collector's label set, "host" added, and freed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "metrics/delta.h"

namespace stelvarin::metrics {
namespace {

std::vector<Metric> makeReadings(int n) {
  std::vector<Metric> out;
  out.reserve(static_cast<size_t>(n));
  const base::Time now = base::Now();
  for (int i = 0; i < n; ++i) {
    Labels labels{{"host", "web-frontend-01.example.net"},
                  {"collector", "disk"},
                  {"device", "ada" + std::to_string(i % 64)},
                  {"mountpoint", "/var/db/volume" + std::to_string(i)},
                  {"fstype", "zfs"},
                  {"mode", "rw"}};
    out.push_back(Metric{now, kGauge, "disk_used_bytes", 1e9 + i, std::move(labels)});
  }
  return out;
}

double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each iteration filters a fresh copy of the readings, as every cycle filters newly collected
// ones; only FilterMetrics is timed, including freeing the readings it leaves out.
void run(benchmark::State& state, int readings, int maxEntries, bool prime) {
  // An info-level logger, as the agent runs: the debug lines are not built.
  DeltaTracker tracker(1.0, std::chrono::minutes(5), maxEntries,
                       log::Logger(std::make_shared<log::MemorySink>(), log::Level::kInfo));
  const std::vector<Metric> input = makeReadings(readings);
  if (prime) tracker.FilterMetrics(input);
  size_t kept = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    std::vector<Metric> batch = input;
    const double cpu_start = threadCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto out = tracker.FilterMetrics(std::move(batch));
    const auto end = std::chrono::steady_clock::now();
    cpu_seconds += threadCPUSeconds() - cpu_start;
    const double elapsed = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    kept += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const double total = static_cast<double>(state.iterations()) * readings;
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["ns_per_reading"] = seconds * 1e9 / total;
  // The same on the thread's CPU clock, which a busy machine's preemption does not inflate.
  state.counters["cpu_ns_per_reading"] = cpu_seconds * 1e9 / total;
  state.counters["sent_fraction"] = static_cast<double>(kept) / total;
}

// The limit must hold all 20,000 keys for them to stay known.
void BM_FilterSteadyState(benchmark::State& state) { run(state, 20000, 25000, true); }
// The agent's limit (0 means 10,000).
void BM_FilterChurn(benchmark::State& state) { run(state, 30000, 0, false); }

// What a collector pays per reading: the label set built from a brace list of a disk reading's
// dimensions (with a mount point and host name of real lengths), "host" added by the builder,
// and the reading freed.
void BM_BuildAndFreeReading(benchmark::State& state) {
  Builder builder("web-frontend-01.example.net", base::Now());
  const std::string device = "ada3";
  const std::string mountpoint = "/var/db/volume17";
  const std::string fstype = "zfs";
  double value = 1e9;
  for (auto _ : state) {
    auto m = builder.GaugeWithLabels("disk_used_bytes", value,
                                     {{"collector", "disk"},
                                      {"device", device},
                                      {"mountpoint", mountpoint},
                                      {"fstype", fstype},
                                      {"mode", "rw"}});
    benchmark::DoNotOptimize(m);
    value += 1;
  }
}

// What a collector pays per reading when it hands one label set to several readings, as the
// disk collector does for the four figures of a filesystem: the set copied, "host" added to the
// copy, and the reading freed.
void BM_BuildFromSharedLabels(benchmark::State& state) {
  Builder builder("web-frontend-01.example.net", base::Now());
  const Labels labels{{"device", "ada3"}, {"mountpoint", "/var/db/volume17"}, {"fstype", "zfs"}};
  double value = 1e9;
  for (auto _ : state) {
    auto m = builder.GaugeWithLabels("disk_used_bytes", value, labels);
    benchmark::DoNotOptimize(m);
    value += 1;
  }
}

BENCHMARK(BM_FilterSteadyState)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterChurn)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndFreeReading);
BENCHMARK(BM_BuildFromSharedLabels);

}  // namespace
}  // namespace stelvarin::metrics

BENCHMARK_MAIN();
