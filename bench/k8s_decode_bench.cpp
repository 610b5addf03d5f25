// Decoding a 32 MiB PodList of realistic pods (managed fields, annotations, one or two
// containers with statuses) into Pod records, as a relist of a large cluster does. Counters:
// bytes/s decoded, and the peak heap during the decode (the body included) as a multiple of the
// body's size.

#include <benchmark/benchmark.h>

#include <memory>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/alloc_counter.h"
#include "bench/empty_sax.h"
#include "bench/k8s_pods.h"
#include "collectors/k8s/api/objects.h"

namespace {

namespace k8s = stelvarin::collectors::k8s;
namespace heap = stelvarin::bench::heap;

const std::string& podList() {
  static const std::string body = [] {
    constexpr size_t kTarget = size_t{32} << 20;
    std::string s = R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"48213377"},"items":[)";
    for (int i = 0; s.size() < kTarget - 16384; ++i) {
      if (i > 0) s += ',';
      s += stelvarin::bench::podJSON(i);
    }
    s += "]}";
    s.shrink_to_fit();
    return s;
  }();
  return body;
}

void BM_DecodePodList(benchmark::State& state) {
  const std::string& body = podList();
  size_t items = 0;
  double peak_ratio = 0;
  for (auto _ : state) {
    int64_t before = heap::Live();
    heap::ResetPeak();
    auto list = std::make_unique<k8s::genericList<k8s::Pod>>();
    auto st = k8s::decode::Decode(body, *list);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    items = list->Items.size();
    benchmark::DoNotOptimize(list);
    // The body is live all the time (it is a static here, the list answer's buffer in the agent).
    peak_ratio = static_cast<double>(heap::Peak() - before + static_cast<int64_t>(body.size())) /
                 static_cast<double>(body.size());
    // Freeing the records is not decoding.
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["pods"] = static_cast<double>(items);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["peak_heap_x_body"] = peak_ratio;
}
BENCHMARK(BM_DecodePodList)->Unit(benchmark::kMillisecond)->MinTime(3);

// The same body through a handler that only skips (the floor the parser sets).
struct Nothing {};
const k8s::decode::Type& decodeType(const Nothing*) {
  static const k8s::decode::RecordType<Nothing> t("Nothing", {});
  return t;
}

void BM_SkipPodList(benchmark::State& state) {
  const std::string& body = podList();
  for (auto _ : state) {
    Nothing n;
    auto st = k8s::decode::Decode(body, n);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SkipPodList)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

namespace {
void BM_EmptySaxRawPointer(benchmark::State& state) {
  const std::string& body = podList();
  for (auto _ : state) {
    stelvarin::bench::EmptySax h;
    nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EmptySaxRawPointer)->Unit(benchmark::kMillisecond)->MinTime(3);
}

BENCHMARK_MAIN();
