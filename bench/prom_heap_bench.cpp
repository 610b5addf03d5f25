// The heap that reading an exporter answer holds, for the answers that keep the most label text
// per byte: wanted lines of many small label pairs, and wanted lines of one large label each.
// Each benchmark reads the answer from memory and reports the peak heap the read held beyond
// what was in use before it ("peak_heap_bytes"), the heap still held by its result
// ("kept_heap_bytes"), the answer's size ("input_bytes") and the samples kept ("samples"; 0
// when the read failed).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "bench/alloc_counter.h"
#include "collectors/k8s/exporters/promtext.h"

namespace stelvarin {
namespace {

namespace k8s = collectors::k8s;

const k8s::wantedSet kWant = {{"nginx_ingress_controller_requests", true}};

// lines wanted lines, each with pairs label pairs l0="" to l<pairs-1>="".
std::string manyPairs(int lines, int pairs) {
  std::string line = "nginx_ingress_controller_requests{";
  for (int i = 0; i < pairs; ++i) line.append("l").append(std::to_string(i)).append("=\"\",");
  line += "} 1\n";
  std::string out;
  out.reserve(line.size() * static_cast<size_t>(lines));
  for (int i = 0; i < lines; ++i) out += line;
  return out;
}

// lines wanted lines, each with one label of value_bytes bytes.
std::string largeValues(int lines, size_t value_bytes) {
  const std::string line =
      "nginx_ingress_controller_requests{path=\"" + std::string(value_bytes, 'p') + "\"} 1\n";
  std::string out;
  out.reserve(line.size() * static_cast<size_t>(lines));
  for (int i = 0; i < lines; ++i) out += line;
  return out;
}

void measure(benchmark::State& state, const std::string& body) {
  size_t samples = 0;
  for (auto _ : state) {
    const int64_t before = bench::heap::Live();
    bench::heap::ResetPeak();
    http::memorySource src(body);
    auto got = k8s::parsePromText(src, kWant);
    state.counters["kept_heap_bytes"] = static_cast<double>(bench::heap::Live() - before);
    state.counters["peak_heap_bytes"] = static_cast<double>(bench::heap::Peak() - before);
    samples = got ? got->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  state.counters["input_bytes"] = static_cast<double>(body.size());
  state.counters["samples"] = static_cast<double>(samples);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// 16 lines of 100,000 label pairs each: about 15 MiB.
void BM_SixteenLinesOf100000Labels(benchmark::State& state) {
  static const std::string body = manyPairs(16, 100000);
  measure(state, body);
}
BENCHMARK(BM_SixteenLinesOf100000Labels)->Unit(benchmark::kMillisecond);

// 16 lines of 64 label pairs each, the most a kept sample holds.
void BM_SixteenLinesOf64Labels(benchmark::State& state) {
  static const std::string body = manyPairs(16, 64);
  measure(state, body);
}
BENCHMARK(BM_SixteenLinesOf64Labels)->Unit(benchmark::kMillisecond);

// 63 lines of one label of 1,048,500 bytes each: about 63 MiB of label text.
void BM_SixtyThreeLinesOfOneMebibyteLabel(benchmark::State& state) {
  static const std::string body = largeValues(63, 1048500);
  measure(state, body);
}
BENCHMARK(BM_SixtyThreeLinesOfOneMebibyteLabel)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stelvarin

BENCHMARK_MAIN();
