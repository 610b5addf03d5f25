// The watch cache against the fake API server of the tests:
//   - listing a 32 MiB PodList into the store: the store's heap afterwards as a multiple of the
//     JSON size of its objects, and the peak of a re-list over the full store;
//   - listing 20,000 pods (96 MB) in 40 pages of 500 over HTTPS, plain and gzip-compressed as a
//     real server sends them: the same two heap figures, and the JSON of the objects taken per
//     second of the listing thread's CPU and of the wall clock;
//   - applying 10,000 MODIFIED events of about 7 KB each through one watch stream;
//   - one `list` (what a reader takes) of 5,000 pods while the reflector writes;
//   - the cluster of the cycle benchmark (5,000 pods, 500 nodes and the other kinds) listed
//     again by one reflector per kind, all at once over one client as after a restart of the
//     API server: the peak heap of the re-list as a multiple of the stores' own heap, and the
//     stores' estimate of their memory (what the cache budget counts) as a multiple of it.
// Heap counters count only what the reflector's and the reader's threads allocate, not the
// fake server's.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#define STELVARIN_HEAP_MARKED_THREADS
#include "bench/alloc_counter.h"
#include "bench/k8s_cluster.h"
#include "bench/k8s_pods.h"
#include "collectors/k8s/api/watch_cache.h"
#include "tests/support/fake_kube_api.h"

namespace {

namespace k8s = stelvarin::collectors::k8s;
namespace base = stelvarin::base;
namespace heap = stelvarin::bench::heap;
using stelvarin::testing::FakeKubeAPI;
using stelvarin::testing::KubeReply;
using stelvarin::testing::KubeTestEnv;

std::shared_ptr<const k8s::Client> client() {
  const KubeTestEnv& env = KubeTestEnv::Get();
  auto c = k8s::NewClient(env.api->URL(), env.token_path, env.ca_path, "");
  if (!c) std::abort();
  return std::make_shared<const k8s::Client>(*c);
}

std::shared_ptr<k8s::reflector<k8s::Pod>> newPods(const std::string& path) {
  return k8s::newReflector<k8s::Pod>(
      client(), path, [](const k8s::Pod& p) { return p.key(); }, stelvarin::log::Logger::Discard());
}

// A 32 MiB list answer of pods, and the JSON size of its items.
const std::pair<std::string, size_t>& bigList() {
  static const std::pair<std::string, size_t> list = [] {
    std::string s =
        R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)";
    size_t items = 0;
    for (int i = 0; s.size() < (size_t{32} << 20) - 16384; ++i) {
      std::string pod = stelvarin::bench::podJSON(i);
      if (i > 0) s += ',';
      s += pod;
      items += pod.size();
    }
    s += "]}";
    return std::make_pair(s, items);
  }();
  return list;
}

void BM_ListIntoStore(benchmark::State& state) {
  KubeTestEnv& env = KubeTestEnv::Get();
  if (!env.api) return state.SkipWithError(env.error.c_str());
  const std::string path = "/apis/bench/v1/pods-list";
  env.api->DefineCollection(path, "Pod", "v1");
  auto r = newPods(path);
  const auto& [body, items_bytes] = bigList();
  double after = 0, peak = 0;
  size_t pods = 0;
  for (auto _ : state) {
    env.api->EnqueueList(path, KubeReply{.Body = body});
    heap::CountThisThread counting;
    auto ctx = base::Context::Background();
    auto rv = r->listAll(ctx);
    if (!rv) return state.SkipWithError(rv.error().Text().c_str());
    pods = r->store().size();
    after = static_cast<double>(heap::Live());
    // A re-list over the full store.
    state.PauseTiming();
    heap::ResetPeak();
    env.api->EnqueueList(path, KubeReply{.Body = body});
    if (!r->listAll(ctx)) return state.SkipWithError("relist failed");
    peak = static_cast<double>(heap::Peak());
    state.ResumeTiming();
  }
  state.counters["pods"] = static_cast<double>(pods);
  state.counters["items_MiB"] = static_cast<double>(items_bytes) / (1 << 20);
  state.counters["store_heap_x_json"] = after / static_cast<double>(items_bytes);
  state.counters["relist_peak_x_json"] = peak / static_cast<double>(items_bytes);
}
BENCHMARK(BM_ListIntoStore)->Unit(benchmark::kMillisecond)->Iterations(3);

// 20,000 pods as a server pages them, 500 a page, and the JSON size of their items.
struct PagedPods {
  std::vector<std::string> pages;
  size_t items_bytes = 0;
};

const PagedPods& pagedPods() {
  static const PagedPods list = [] {
    constexpr int kPods = 20000;
    constexpr int kPage = 500;
    PagedPods out;
    for (int first = 0; first < kPods; first += kPage) {
      std::string s =
          R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"48213377")";
      if (first + kPage < kPods) {
        s += R"(,"continue":"eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6NDgyMTMzNzcsInN0YXJ0Ijoi)" +
             std::to_string(first + kPage) + R"(","remainingItemCount":)" +
             std::to_string(kPods - first - kPage);
      }
      s += R"(},"items":[)";
      for (int i = first; i < first + kPage; ++i) {
        std::string pod = stelvarin::bench::podJSON(i);
        if (i > first) s += ',';
        s += pod;
        out.items_bytes += pod.size();
      }
      s += "]}";
      out.pages.push_back(std::move(s));
    }
    return out;
  }();
  return list;
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Arg: 1 when the server gzips its pages.
void BM_PagedListIntoStore(benchmark::State& state) {
  KubeTestEnv& env = KubeTestEnv::Get();
  if (!env.api) return state.SkipWithError(env.error.c_str());
  const bool gzip = state.range(0) != 0;
  const std::string path = std::string("/apis/bench/v1/pods-paged-") + (gzip ? "gzip" : "plain");
  env.api->DefineCollection(path, "Pod", "v1");
  env.api->SetGzip(gzip);
  const PagedPods& list = pagedPods();
  // The copies of the pages go to the server before the counting starts.
  auto enqueue = [&] {
    for (const std::string& p : list.pages) env.api->EnqueueList(path, KubeReply{.Body = p});
  };
  auto r = newPods(path);
  auto ctx = base::Context::Background();
  double after = 0, peak = 0, cpu = 0, wall = 0;
  size_t pods = 0;
  for (auto _ : state) {
    state.PauseTiming();
    enqueue();
    state.ResumeTiming();
    double cpu0 = threadCPUSeconds();
    auto t0 = std::chrono::steady_clock::now();
    {
      heap::CountThisThread counting;
      auto rv = r->listAll(ctx);
      if (!rv) return state.SkipWithError(rv.error().Text().c_str());
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += threadCPUSeconds() - cpu0;
    pods = r->store().size();
    after = static_cast<double>(heap::Live());
    // A re-list over the full store.
    state.PauseTiming();
    enqueue();
    heap::ResetPeak();
    {
      heap::CountThisThread counting;
      if (!r->listAll(ctx)) return state.SkipWithError("relist failed");
    }
    peak = static_cast<double>(heap::Peak());
    state.ResumeTiming();
  }
  env.api->SetGzip(true);
  const double items = static_cast<double>(list.items_bytes);
  const double n = static_cast<double>(state.iterations());
  state.counters["pods"] = static_cast<double>(pods);
  state.counters["items_MB"] = items / 1e6;
  state.counters["store_heap_x_json"] = after / items;
  state.counters["relist_peak_x_json"] = peak / items;
  state.counters["cpu_MBps"] = items * n / cpu / 1e6;
  state.counters["wall_MBps"] = items * n / wall / 1e6;
}
BENCHMARK(BM_PagedListIntoStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyModifiedEvents(benchmark::State& state) {
  KubeTestEnv& env = KubeTestEnv::Get();
  if (!env.api) return state.SkipWithError(env.error.c_str());
  const std::string path = "/apis/bench/v1/pods-events";
  env.api->DefineCollection(path, "Pod", "v1");
  constexpr int kEvents = 10000;
  // 100 pods modified over and over, each event about 7 KB.
  std::vector<std::string> events;
  size_t bytes = 0;
  for (int i = 0; i < kEvents; ++i) {
    std::string pod = stelvarin::bench::podJSON(i % 100, 2200);
    auto rv = pod.find(R"("resourceVersion":")") + 19;
    pod.replace(rv, pod.find('"', rv) - rv, std::to_string(2000 + i));
    events.push_back(R"({"type":"MODIFIED","object":{"kind":"Pod","apiVersion":"v1",)" +
                     pod.substr(1) + "}\n");
    bytes += events.back().size();
  }
  auto r = newPods(path);
  for (auto _ : state) {
    state.PauseTiming();
    auto stream = env.api->ScriptWatch(path);
    for (const auto& e : events) stream->Chunk(e);
    stream->End();
    state.ResumeTiming();
    auto w = r->watch(base::Context::Background(), "1999");
    if (w.events != kEvents) return state.SkipWithError(w.err.Text().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvents);
  state.counters["event_KB"] = static_cast<double>(bytes) / kEvents / 1000;
  state.counters["pods"] = static_cast<double>(r->store().size());
}
BENCHMARK(BM_ApplyModifiedEvents)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ListWhileWriting(benchmark::State& state) {
  KubeTestEnv& env = KubeTestEnv::Get();
  if (!env.api) return state.SkipWithError(env.error.c_str());
  const std::string path = "/apis/bench/v1/pods-read";
  env.api->DefineCollection(path, "Pod", "v1");
  std::string list =
      R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) list += ',';
    list += stelvarin::bench::podJSON(i);
  }
  list += "]}";
  env.api->EnqueueList(path, KubeReply{.Body = list});
  auto r = newPods(path);
  if (!r->listAll(base::Context::Background())) return state.SkipWithError("list failed");
  // The reflector keeps applying events of its pods while the reader lists them.
  auto stream = env.api->ScriptWatch(path);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int i = 0; !stop; ++i) {
      std::string pod = stelvarin::bench::podJSON(i % 5000);
      stream->Chunk(R"({"type":"MODIFIED","object":)" + pod + "}\n");
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stream->End();
  });
  std::thread writer([&] { r->watch(base::Context::Background(), "1"); });
  size_t n = 0;
  for (auto _ : state) {
    auto pods = r->store().list();
    n = pods.size();
    benchmark::DoNotOptimize(pods);
  }
  stop = true;
  feeder.join();
  writer.join();
  state.counters["pods"] = static_cast<double>(n);
}
BENCHMARK(BM_ListWhileWriting)->Unit(benchmark::kMillisecond)->MinTime(2);

// One kind of the cluster: its reflector's list and store.
struct clusterKind {
  std::function<bool(const base::Context&)> list;
  std::function<size_t()> objects;
  std::function<size_t()> estimate;  // the store's own estimate of its memory
};

template <class T>
clusterKind kindAt(const std::shared_ptr<const k8s::Client>& c, const std::string& path) {
  auto r = k8s::newReflector<T>(
      c, path, [](const T& o) { return o.key(); }, stelvarin::log::Logger::Discard());
  return {[r](const base::Context& ctx) { return static_cast<bool>(r->listAll(ctx)); },
          [r] { return r->store().size(); }, [r] { return r->store().bytes(); }};
}

// Lists every kind at once, each on its own counted thread; false when a list failed.
bool listAllKinds(const std::vector<clusterKind>& kinds) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (const clusterKind& k : kinds) {
    threads.emplace_back([&] {
      heap::CountThisThread counting;
      if (!k.list(base::Context::Background())) ok = false;
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

void BM_RelistCluster(benchmark::State& state) {
  KubeTestEnv& env = KubeTestEnv::Get();
  if (!env.api) return state.SkipWithError(env.error.c_str());
  stelvarin::bench::cluster::fill(*env.api);
  // One client for all kinds, as the agent has.
  auto c = client();
  const std::vector<clusterKind> kinds = {
      kindAt<k8s::Pod>(c, "/api/v1/pods"),
      kindAt<k8s::Node>(c, "/api/v1/nodes"),
      kindAt<k8s::ReplicaSet>(c, "/apis/apps/v1/replicasets"),
      kindAt<k8s::Job>(c, "/apis/batch/v1/jobs"),
      kindAt<k8s::CronJob>(c, "/apis/batch/v1/cronjobs"),
      kindAt<k8s::Deployment>(c, "/apis/apps/v1/deployments"),
      kindAt<k8s::StatefulSet>(c, "/apis/apps/v1/statefulsets"),
      kindAt<k8s::DaemonSet>(c, "/apis/apps/v1/daemonsets"),
      kindAt<k8s::PodDisruptionBudget>(c, "/apis/policy/v1/poddisruptionbudgets"),
      kindAt<k8s::EndpointSlice>(c, "/apis/discovery.k8s.io/v1/endpointslices")};
  const double before = static_cast<double>(heap::Live());
  if (!listAllKinds(kinds)) return state.SkipWithError("list failed");
  const double stores = static_cast<double>(heap::Live()) - before;
  double peak = 0;
  for (auto _ : state) {
    heap::ResetPeak();
    if (!listAllKinds(kinds)) return state.SkipWithError("relist failed");
    peak = std::max(peak, static_cast<double>(heap::Peak()) - before);
  }
  size_t objects = 0, estimate = 0;
  for (const clusterKind& k : kinds) {
    objects += k.objects();
    estimate += k.estimate();
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["estimate_x_stores"] = static_cast<double>(estimate) / stores;
  state.counters["stores_MiB"] = stores / (1 << 20);
  state.counters["relist_peak_MiB"] = peak / (1 << 20);
  state.counters["relist_peak_x_stores"] = peak / stores;
}
BENCHMARK(BM_RelistCluster)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
