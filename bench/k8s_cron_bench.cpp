// The next-run search of a cron schedule: one that never matches (30 February) searched through
// its whole four years in Europe/Berlin, and an everyday one, in a zone and in UTC; and parsing.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "collectors/k8s/cron.h"

namespace {

namespace k8s = stelvarin::collectors::k8s;
namespace base = stelvarin::base;

const base::Time kStart = base::FromUnixSeconds(1740830400);  // 2025-03-01T12:00:00Z

void BM_NextNeverMatchesBerlin(benchmark::State& state) {
  auto s = k8s::parseCron("0 0 30 2 *");
  const auto* zone = k8s::lookupZone("Europe/Berlin");
  if (!s || !zone) return state.SkipWithError("no schedule or zone");
  for (auto _ : state) benchmark::DoNotOptimize(s->next(kStart, zone));
}
BENCHMARK(BM_NextNeverMatchesBerlin)->Unit(benchmark::kMicrosecond);

void BM_NextDailyBerlin(benchmark::State& state) {
  auto s = k8s::parseCron("0 3 * * *");
  const auto* zone = k8s::lookupZone("Europe/Berlin");
  if (!s || !zone) return state.SkipWithError("no schedule or zone");
  for (auto _ : state) benchmark::DoNotOptimize(s->next(kStart, zone));
}
BENCHMARK(BM_NextDailyBerlin)->Unit(benchmark::kMicrosecond);

void BM_NextNeverMatchesUTC(benchmark::State& state) {
  auto s = k8s::parseCron("0 0 30 2 *");
  if (!s) return state.SkipWithError("no schedule");
  for (auto _ : state) benchmark::DoNotOptimize(s->next(kStart));
}
BENCHMARK(BM_NextNeverMatchesUTC)->Unit(benchmark::kMicrosecond);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(k8s::parseCron("*/15 0-6 1,15 jan-mar MON-fri"));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
