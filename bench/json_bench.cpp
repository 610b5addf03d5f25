// Reading the largest settings reply the agent accepts (1 MiB) in the shapes that cost the most
// memory per byte of text: many tiny values, and containers nested to the depth limit. Each
// benchmark reports the peak heap the parse holds beyond what was in use before it
// ("peak_heap_bytes") and that figure per byte of input ("heap_per_input_byte").
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "bench/alloc_counter.h"
#include "transmit/reply.h"

namespace stelvarin {
namespace {

// A settings reply whose "x" member is an array filled with copies of item up to the cap.
std::string filled(const std::string& item) {
  const std::string head = R"({"success":true,"data":{"reporting_interval":60,"x":[)";
  const std::string tail = "]}}";
  std::string out = head;
  while (out.size() + item.size() + 1 + tail.size() <= transmit::kMaxSettingsBytes) {
    if (out.size() > head.size()) out += ',';
    out += item;
  }
  return out + tail;
}

// An object of distinct short keys, as many as fit.
std::string manyKeys() {
  std::string out = R"({"success":true,"data":{"reporting_interval":60,"x":{)";
  for (int i = 0;; ++i) {
    std::string member = (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":0";
    if (out.size() + member.size() + 3 > transmit::kMaxSettingsBytes) break;
    out += member;
  }
  return out + "}}}";
}

void measure(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    int64_t before = bench::heap::Live();
    bench::heap::ResetPeak();
    auto s = transmit::DecodeRemoteSettings(text);
    benchmark::DoNotOptimize(s);
    state.counters["peak_heap_bytes"] = static_cast<double>(bench::heap::Peak() - before);
  }
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["heap_per_input_byte"] =
      state.counters["peak_heap_bytes"] / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SettingsEmptyArrays(benchmark::State& state) { measure(state, filled("[]")); }
void BM_SettingsEmptyObjects(benchmark::State& state) { measure(state, filled("{}")); }
void BM_SettingsEmptyStrings(benchmark::State& state) { measure(state, filled("\"\"")); }
void BM_SettingsZeros(benchmark::State& state) { measure(state, filled("0")); }
void BM_SettingsDistinctKeys(benchmark::State& state) { measure(state, manyKeys()); }
void BM_SettingsNestedToTheLimit(benchmark::State& state) {
  // Three levels are the reply's own; the rest is one chain of arrays to the limit, repeated.
  size_t depth = base::kMaxJsonDepth - 3;
  measure(state, filled(std::string(depth, '[') + std::string(depth, ']')));
}
void BM_SettingsTypical(benchmark::State& state) {
  measure(state, R"({"success":true,"data":{"reporting_interval":120,"tenant_id":"abcde12345",)"
                 R"("plan_id":"pro","cis_profile":null,"accepts_gzip":true,"k8s_config":)"
                 R"({"excluded_namespaces":["kube-system"],"sustained_for_seconds":300}}})");
}

BENCHMARK(BM_SettingsEmptyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsEmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsEmptyStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsZeros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsDistinctKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsNestedToTheLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsTypical)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace stelvarin

BENCHMARK_MAIN();
