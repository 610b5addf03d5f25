// The storage forecast and the kubelet summaries it is fed from. Counters: CPU time of one
// forecast cycle over 2,048 full histories (289 samples each); bytes/s of decoding a 4 MiB
// stats summary, and of the bare JSON parser over the same body (the ceiling of any decoder
// built on it); the peak heap of four summaries decoded on four threads at once, bodies
// included, as a multiple of their bodies' size.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/empty_sax.h"
#include "collectors/k8s/storage.h"

namespace {

namespace k8s = stelvarin::collectors::k8s;
namespace heap = stelvarin::bench::heap;
using namespace std::chrono_literals;

const stelvarin::base::Time kT0 = stelvarin::base::FromUnixSeconds(1740830400);

// 2,048 filesystems, each with 72 h of falling free space behind it.
void BM_UpdateStorageForecast(benchmark::State& state) {
  k8s::storageHistoryMap history;
  std::map<std::string, k8s::filesystemStats> fs;
  stelvarin::base::Time now = kT0;
  auto readings = [&](int step) {
    for (int i = 0; i < 2048; ++i) {
      std::string key = i < 64 ? "node:worker-" + std::to_string(i)
                               : "pvc:ns-" + std::to_string(i % 50) + "/data-" + std::to_string(i);
      fs[key] = {1e11, 9e10 - step * 1e7 - i * 1e5};
    }
  };
  for (int step = 0; step < 289; ++step) {
    readings(step);
    now = kT0 + step * 15min;
    k8s::updateStorageForecast(history, fs, now);
  }
  int step = 289;
  for (auto _ : state) {
    state.PauseTiming();
    readings(step);
    now = kT0 + step * 15min;
    ++step;
    state.ResumeTiming();
    auto r = k8s::updateStorageForecast(history, fs, now);
    benchmark::DoNotOptimize(r);
  }
  state.counters["filesystems"] = static_cast<double>(history.size());
  state.counters["samples"] = static_cast<double>(history.begin()->second.size());
}
BENCHMARK(BM_UpdateStorageForecast)->Unit(benchmark::kMillisecond);

// A summary of a busy node grown to 4 MiB: pods with containers' figures and volumes.
const std::string& bigSummary() {
  static const std::string body = [] {
    std::string s =
        R"({"node":{"nodeName":"worker-1","cpu":{"time":"2026-03-01T12:00:05Z","usageNanoCores":706808951},)"
        R"("fs":{"time":"2026-03-01T12:00:05Z","availableBytes":21017852313,"capacityBytes":105089261568,"usedBytes":84071409255}},"pods":[)";
    for (int i = 0; s.size() < (size_t{4} << 20) - 4096; ++i) {
      if (i > 0) s += ',';
      std::string n = std::to_string(i);
      s += R"({"podRef":{"name":"pod-)";
      s += n;
      s += R"(","namespace":"ns-)";
      s += std::to_string(i % 40);
      s +=
          R"(","uid":"3f1b8e0e-4a47-4c1e-9b0f-7e2d9d1c2a11"},"startTime":"2026-03-01T08:01:02Z",)"
          R"("containers":[{"name":"app","cpu":{"time":"2026-03-01T12:00:03Z","usageNanoCores":10402211,"usageCoreNanoSeconds":97012230000},)"
          R"("memory":{"time":"2026-03-01T12:00:03Z","usageBytes":805306368,"workingSetBytes":536870912,"rssBytes":268435456,"pageFaults":402190,"majorPageFaults":12}}],)"
          R"("volume":[{"time":"2026-03-01T12:00:01Z","availableBytes":2684354560,"capacityBytes":10737418240,"usedBytes":8053063680,"inodesFree":654000,"inodes":655360,"inodesUsed":1360,"name":"data","pvcRef":{"name":"data-)";
      s += n;
      s +=
          R"(","namespace":"db"}},{"time":"2026-03-01T12:00:01Z","availableBytes":1000,"capacityBytes":100000,"name":"kube-api-access"}]})";
    }
    s += "]}";
    return s;
  }();
  return body;
}

void BM_DecodeKubeletSummary(benchmark::State& state) {
  const std::string& body = bigSummary();
  for (auto _ : state) {
    k8s::nodeSummary s;
    if (!k8s::decode::Decode(body, s)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeKubeletSummary)->Unit(benchmark::kMillisecond);

// The same body through the JSON parser alone, the most a decoder built on it can reach.
void BM_SummaryParserFloor(benchmark::State& state) {
  const std::string& body = bigSummary();
  for (auto _ : state) {
    stelvarin::bench::EmptySax h;
    if (!nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &h)) {
      state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SummaryParserFloor)->Unit(benchmark::kMillisecond);

// Four summaries arriving at once: each thread holds its body and its records.
void BM_FourSummariesAtOnce(benchmark::State& state) {
  const std::string& proto = bigSummary();
  double ratio = 0;
  for (auto _ : state) {
    heap::ResetPeak();
    const int64_t base = heap::Live();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&proto] {
        std::string body;
        body.reserve(proto.size());
        body.append(proto);
        k8s::nodeSummary s;
        (void)k8s::decode::Decode(body, s);
        std::string().swap(body);
        benchmark::DoNotOptimize(s);
      });
    }
    for (auto& t : ts) t.join();
    ratio = static_cast<double>(heap::Peak() - base) / (4.0 * static_cast<double>(proto.size()));
  }
  state.counters["peak_heap_x_bodies"] = ratio;
}
BENCHMARK(BM_FourSummariesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
