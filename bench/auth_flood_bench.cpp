// The authentication log under a flood of failed logins from 10,000 addresses, as any local user
// can write it through the syslog daemon, each line stamped to the microsecond: every cycle
// scans what the follower's budget reads (16 MiB, about 150,000 such lines), its failures join
// the brute-force state, the gauges are taken and the state is pruned, as the collector does.
// Reported: the heap the state holds after 15 and after 60 cycles of a minute, and its peak
// over the hour, beside the time of the hour's cycles.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "collectors/security/auth_scan.h"
#include "collectors/security/bruteforce.h"

namespace stelvarin::collectors::security {
namespace {

using namespace std::chrono_literals;

constexpr int kAddresses = 10000;
constexpr int kPerCycle = 150000;
constexpr int kCycles = 60;
const base::Time kStart = base::FromUnixSeconds(1797361200);

// The lines of one cycle ending at now: kPerCycle failures at distinct times of its minute, the
// addresses in turn.
std::string cycleLines(base::Time now, int cycle) {
  std::string out;
  out.reserve(static_cast<size_t>(kPerCycle) * 110);
  const base::Time first = now - 60s;
  char line[160];
  for (int i = 0; i < kPerCycle; ++i) {
    const int64_t us = base::UnixNanos(first + (i + 1) * 399us) / 1000;
    const int a = (cycle * kPerCycle + i) % kAddresses;
    const int n = std::snprintf(
        line, sizeof line,
        "%lld.%06lld vm sshd[4242]: Failed password for root from 10.%d.%d.%d port 22 ssh2\n",
        static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000), a / 65536,
        a / 256 % 256, a % 256);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

void BM_FailureFloodHour(benchmark::State& state) {
  int64_t at15 = 0, at60 = 0, peak = 0;
  for (auto _ : state) {
    const int64_t before = bench::heap::Live();
    bench::heap::ResetPeak();
    {
      bruteForceState bf(kStart - 2h);
      for (int c = 1; c <= kCycles; ++c) {
        const base::Time now = kStart + c * 1min;
        state.PauseTiming();
        const std::string text = cycleLines(now, c);
        state.ResumeTiming();
        {
          authStats stats;
          authScanner scanner(StampFormat::kJournal, now - 1h, now, stats);
          LineSplitter lines(kMaxAuthLine, [&](std::string_view l) { scanner.Line(l); });
          lines.Feed(text);
          lines.Finish();
          bf.recordFailures(stats);
          std::vector<metrics::Metric> out;
          metrics::Builder b("h", now);
          bf.appendMetrics(now, b, out);
          bf.failures().prune(now);
          benchmark::DoNotOptimize(out);
        }
        state.PauseTiming();
        const int64_t held = bench::heap::Live() - before - static_cast<int64_t>(text.capacity());
        if (c == 15) at15 = held;
        if (c == kCycles) at60 = held;
        state.ResumeTiming();
      }
    }
    peak = std::max(peak, bench::heap::Peak() - before);
  }
  state.counters["state_MiB_15min"] = static_cast<double>(at15) / (1 << 20);
  state.counters["state_MiB_60min"] = static_cast<double>(at60) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * kCycles * kPerCycle);
}
BENCHMARK(BM_FailureFloodHour)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace stelvarin::collectors::security

BENCHMARK_MAIN();
