// Decoding a 32 MiB PodList of realistic pods (managed fields, annotations, one or two
// containers with statuses) into Pod records, as a relist of a large cluster does. Counters:
// bytes/s decoded, and the peak heap during the decode (the body included) as a multiple of the
// body's size. A second list has 5,000 pods of 50 labels each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/empty_sax.h"
#include "bench/k8s_pods.h"
#include "collectors/k8s/api/objects.h"

namespace {

namespace k8s = stelvarin::collectors::k8s;
namespace heap = stelvarin::bench::heap;

// A PodList body of pod(0), pod(1), ... for as long as more(number of pods, bytes so far).
template <class Pod, class More>
std::string podListOf(Pod pod, More more) {
  std::string s =
      R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"48213377"},"items":[)";
  for (int i = 0; more(i, s.size()); ++i) {
    if (i > 0) s += ',';
    s += pod(i);
  }
  s += "]}";
  s.shrink_to_fit();
  return s;
}

const std::string& podList() {
  static const std::string body =
      podListOf([](int i) { return stelvarin::bench::podJSON(i); },
                [](int, size_t bytes) { return bytes < (size_t{32} << 20) - 16384; });
  return body;
}

// What decoding a list once per iteration found: its pods, the labels they kept and the peak
// heap beyond what was live before.
struct listRun {
  size_t pods = 0;
  size_t labels = 0;
  int64_t peak = 0;
};

listRun decodeEachIteration(benchmark::State& state, const std::string& body) {
  listRun run;
  for (auto _ : state) {
    int64_t before = heap::Live();
    heap::ResetPeak();
    auto list = std::make_unique<k8s::genericList<k8s::Pod>>();
    auto st = k8s::decode::Decode(body, *list);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(list);
    run.peak = heap::Peak() - before;
    // Counting and freeing the records is not decoding.
    state.PauseTiming();
    run.pods = list->Items.size();
    run.labels = 0;
    for (const auto& p : list->Items) run.labels += p.Metadata.Labels.size();
    list.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  return run;
}

void BM_DecodePodList(benchmark::State& state) {
  const std::string& body = podList();
  listRun run = decodeEachIteration(state, body);
  state.counters["pods"] = static_cast<double>(run.pods);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  // The body is live all the time (it is a static here, the list answer's buffer in the agent).
  state.counters["peak_heap_x_body"] =
      static_cast<double>(run.peak + static_cast<int64_t>(body.size())) /
      static_cast<double>(body.size());
}
BENCHMARK(BM_DecodePodList)->Unit(benchmark::kMillisecond)->MinTime(3);

// 5,000 of those pods with 50 labels each (a few app.kubernetes.io ones, the rest a team's own),
// about 34 MB: decoded as one list, the speed and the peak heap beyond the body.
constexpr int kLabelledPods = 5000;
constexpr int kLabelsPerPod = 50;

std::string labelledPod(int i) {
  std::string pod = stelvarin::bench::podJSON(i);
  // The pod brings three labels; 47 more go in front of them.
  std::string more = R"("app.kubernetes.io/version":"1.14.2","app.kubernetes.io/component":"api",)"
                     R"("app.kubernetes.io/part-of":"shop","app.kubernetes.io/managed-by":"Helm",)"
                     R"("helm.sh/chart":"api-3.2.1",)";
  for (int l = 0; l < kLabelsPerPod - 8; ++l) {
    more += R"("team.example.com/label-)" + std::to_string(l) + R"(":"value-)" + std::to_string(l) +
            "-" + std::to_string(i % 97) + R"(",)";
  }
  const std::string at = R"("labels":{)";
  pod.insert(pod.find(at) + at.size(), more);
  return pod;
}

const std::string& labelledPodList() {
  static const std::string body =
      podListOf(labelledPod, [](int pods, size_t) { return pods < kLabelledPods; });
  return body;
}

void BM_DecodeLabelledPodList(benchmark::State& state) {
  const std::string& body = labelledPodList();
  listRun run = decodeEachIteration(state, body);
  state.counters["pods"] = static_cast<double>(run.pods);
  state.counters["labels_kept_per_pod"] =
      run.pods > 0 ? static_cast<double>(run.labels) / static_cast<double>(run.pods) : 0;
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_heap_MiB"] = static_cast<double>(run.peak) / (1 << 20);
}
BENCHMARK(BM_DecodeLabelledPodList)->Unit(benchmark::kMillisecond)->MinTime(3);

// A watch answer of 10,000 MODIFIED events of about 7 KB, read from memory through the stream
// decoder in 16 KiB reads and each object decoded as a pod, as the watch cache does.
void BM_ReadWatchEvents(benchmark::State& state) {
  static const std::string stream = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) {
      s += R"({"type":"MODIFIED","object":{"kind":"Pod","apiVersion":"v1",)" +
           stelvarin::bench::podJSON(i % 100, 2200).substr(1) + "}\n";
    }
    return s;
  }();
  for (auto _ : state) {
    size_t pos = 0;
    k8s::decode::ValueReader reader(
        [&](char* buf, size_t n) -> stelvarin::base::Result<size_t> {
          size_t take = std::min({n, size_t{16384}, stream.size() - pos});
          stream.copy(buf, take, pos);
          pos += take;
          return take;
        },
        size_t{32} << 20);
    int events = 0;
    while (true) {
      k8s::WatchEvent ev;
      if (!reader.Next(ev)) break;
      k8s::Pod pod;
      if (!k8s::decode::Decode(ev.Object, pod)) return state.SkipWithError("a pod did not decode");
      ++events;
    }
    if (events != 10000) return state.SkipWithError("events missing");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_ReadWatchEvents)->Unit(benchmark::kMillisecond)->MinTime(2);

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
}  // namespace

BENCHMARK_MAIN();
