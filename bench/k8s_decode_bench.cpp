// Decoding a 32 MiB PodList of realistic pods (managed fields, annotations, one or two
// containers with statuses) into Pod records, as a relist of a large cluster does. Counters:
// bytes/s decoded, and the peak heap during the decode (the body included) as a multiple of the
// body's size.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "collectors/k8s/objects.h"

// The replaced operators pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void noteAlloc(size_t n) {
  int64_t live = g_live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace k8s = stelvarin::collectors::k8s;

// One pod as the API server lists it.
std::string podJSON(int i) {
  std::string n = std::to_string(i);
  std::string hash = "5d9f7c6b" + std::to_string(i % 7);
  bool two = i % 3 != 0;
  std::string s;
  s += R"({"metadata":{"name":"api-)" + hash + "-" + n + R"(","generateName":"api-)" + hash +
       R"(-","namespace":"team-)" + std::to_string(i % 40) +
       R"(","uid":"3f0c1c2e-8a41-4b8e-9a57-)" + std::to_string(100000000000 + i) +
       R"(","resourceVersion":")" + std::to_string(48000000 + i) +
       R"(","creationTimestamp":"2025-03-01T09:58:12Z",)"
       R"("labels":{"app.kubernetes.io/name":"api","app.kubernetes.io/instance":"api-)" +
       n + R"(","pod-template-hash":")" + hash + R"("},)"
       R"("annotations":{"kubectl.kubernetes.io/restartedAt":"2025-02-28T17:00:03Z",)"
       R"("prometheus.io/scrape":"true","prometheus.io/port":"9090",)"
       R"("checksum/config":"9f2c8a7e3b1d4f6a0c5e8b2d7a1f3c6e9b0d4a7f2c5e8b1d3a6f9c0e2b5d8a1f"},)"
       R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"api-)" + hash +
       R"(","uid":"b1e2d3c4-0000-4a5b-8c9d-112233445566","controller":true,"blockOwnerDeletion":true}],)"
       R"("managedFields":[{"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1",)"
       R"("time":"2025-03-01T09:58:12Z","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:generateName":{},)"
       R"("f:labels":{".":{},"f:app.kubernetes.io/name":{},"f:pod-template-hash":{}},"f:ownerReferences":{".":{},)"
       R"("k:{\"uid\":\"b1e2d3c4-0000-4a5b-8c9d-112233445566\"}":{}}},"f:spec":{"f:containers":{)"
       R"("k:{\"name\":\"api\"}":{".":{},"f:env":{".":{},"k:{\"name\":\"LOG_LEVEL\"}":{".":{},"f:name":{},"f:value":{}}},)"
       R"("f:image":{},"f:imagePullPolicy":{},"f:name":{},"f:ports":{".":{},"k:{\"containerPort\":8080,\"protocol\":\"TCP\"}":{)"
       R"(".":{},"f:containerPort":{},"f:name":{},"f:protocol":{}}},"f:resources":{".":{},"f:limits":{".":{},"f:cpu":{},)"
       R"("f:memory":{}},"f:requests":{".":{},"f:cpu":{},"f:memory":{}}}}},"f:dnsPolicy":{},"f:restartPolicy":{},)"
       R"("f:schedulerName":{},"f:securityContext":{},"f:terminationGracePeriodSeconds":{}}}},)"
       R"({"manager":"kubelet","operation":"Update","apiVersion":"v1","time":"2025-03-01T10:02:40Z","fieldsType":"FieldsV1",)"
       R"("fieldsV1":{"f:status":{"f:conditions":{"k:{\"type\":\"ContainersReady\"}":{".":{},"f:lastProbeTime":{},)"
       R"("f:lastTransitionTime":{},"f:status":{},"f:type":{}},"k:{\"type\":\"Ready\"}":{".":{},"f:lastProbeTime":{},)"
       R"("f:lastTransitionTime":{},"f:status":{},"f:type":{}}},"f:containerStatuses":{},"f:hostIP":{},"f:phase":{},)"
       R"("f:podIP":{},"f:podIPs":{".":{},"k:{\"ip\":\"10.244.1.17\"}":{".":{},"f:ip":{}}},"f:startTime":{}}},)"
       R"("subresource":"status"}]},)";
  s += R"("spec":{"volumes":[{"name":"kube-api-access-7bq9z","projected":{"sources":[{"serviceAccountToken":)"
       R"({"expirationSeconds":3607,"path":"token"}},{"configMap":{"name":"kube-root-ca.crt","items":[{"key":"ca.crt",)"
       R"("path":"ca.crt"}]}}],"defaultMode":420}}],"containers":[{"name":"api","image":"registry.example.com/web/api:1.14.2",)"
       R"("ports":[{"name":"http","containerPort":8080,"protocol":"TCP"}],"env":[{"name":"LOG_LEVEL","value":"info"}],)"
       R"("resources":{"limits":{"cpu":"500m","memory":"512Mi"},"requests":{"cpu":"100m","memory":"256Mi"}},)"
       R"("volumeMounts":[{"name":"kube-api-access-7bq9z","readOnly":true,"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount"}],)"
       R"("terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","imagePullPolicy":"IfNotPresent"})";
  if (two) {
    s += R"(,{"name":"envoy","image":"docker.io/envoyproxy/envoy:v1.29.1","resources":{"limits":{"memory":"128Mi"}},)"
         R"("terminationMessagePath":"/dev/termination-log","imagePullPolicy":"IfNotPresent"})";
  }
  s += R"(],"restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst",)"
       R"("serviceAccountName":"api","serviceAccount":"api","nodeName":"worker-)" +
       std::to_string(i % 25) +
       R"(","securityContext":{},"schedulerName":"default-scheduler","tolerations":[{"key":"node.kubernetes.io/not-ready",)"
       R"("operator":"Exists","effect":"NoExecute","tolerationSeconds":300},{"key":"node.kubernetes.io/unreachable",)"
       R"("operator":"Exists","effect":"NoExecute","tolerationSeconds":300}],"priority":0,"enableServiceLinks":true,)"
       R"("preemptionPolicy":"PreemptLowerPriority"},)";
  s += R"("status":{"phase":"Running","conditions":[{"type":"Initialized","status":"True","lastProbeTime":null,)"
       R"("lastTransitionTime":"2025-03-01T09:58:12Z"},{"type":"Ready","status":"True","lastProbeTime":null,)"
       R"("lastTransitionTime":"2025-03-01T09:58:30Z"},{"type":"ContainersReady","status":"True","lastProbeTime":null,)"
       R"("lastTransitionTime":"2025-03-01T09:58:30Z"},{"type":"PodScheduled","status":"True","lastProbeTime":null,)"
       R"("lastTransitionTime":"2025-03-01T09:58:12Z"}],"hostIP":"10.0.1.11","podIP":"10.244.1.)" +
       std::to_string(i % 250) + R"(","podIPs":[{"ip":"10.244.1.17"}],"startTime":"2025-03-01T09:58:12Z",)"
       R"("containerStatuses":[{"name":"api","state":{"running":{"startedAt":"2025-03-01T09:58:20Z"}},)"
       R"("lastState":{"terminated":{"exitCode":137,"reason":"OOMKilled","startedAt":"2025-03-01T09:50:02Z",)"
       R"("finishedAt":"2025-03-01T09:58:19Z","containerID":"containerd://bb22"}},"ready":true,"restartCount":)" +
       std::to_string(i % 5) +
       R"(,"image":"registry.example.com/web/api:1.14.2","imageID":"registry.example.com/web/api@sha256:0a1b2c3d4e5f",)"
       R"("containerID":"containerd://aa11bb22cc33","started":true})";
  if (two) {
    s += R"(,{"name":"envoy","state":{"running":{"startedAt":"2025-03-01T09:58:21Z"}},"lastState":{},"ready":true,)"
         R"("restartCount":0,"image":"docker.io/envoyproxy/envoy:v1.29.1","imageID":"docker.io/envoyproxy/envoy@sha256:9f8e",)"
         R"("containerID":"containerd://dd44","started":true})";
  }
  s += R"(],"qosClass":"Burstable"}})";
  return s;
}

const std::string& podList() {
  static const std::string body = [] {
    constexpr size_t kTarget = size_t{32} << 20;
    std::string s = R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"48213377"},"items":[)";
    for (int i = 0; s.size() < kTarget - 16384; ++i) {
      if (i > 0) s += ',';
      s += podJSON(i);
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
    int64_t before = g_live.load();
    g_peak.store(before);
    auto list = std::make_unique<k8s::genericList<k8s::Pod>>();
    auto st = k8s::decode::Decode(body, *list);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    items = list->Items.size();
    benchmark::DoNotOptimize(list);
    // The body is live all the time (it is a static here, the list answer's buffer in the agent).
    peak_ratio = static_cast<double>(g_peak.load() - before + static_cast<int64_t>(body.size())) /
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
struct EmptySax {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};
void BM_EmptySaxRawPointer(benchmark::State& state) {
  const std::string& body = podList();
  for (auto _ : state) {
    EmptySax h;
    nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EmptySaxRawPointer)->Unit(benchmark::kMillisecond)->MinTime(3);
}

BENCHMARK_MAIN();
