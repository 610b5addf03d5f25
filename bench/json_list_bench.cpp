// Reading the largest container lists (the engine's 16 MiB answer and 8 MiB of `podman ps`
// output) and the largest process list of the service (8 MiB) in the shapes that cost the most
// memory per byte of text: many tiny elements, empty arrays, empty objects and nulls, and a list
// of realistic entries. Each benchmark reports the peak heap the read holds beyond what was in
// use before it ("peak_heap_bytes"), that figure per byte of input ("heap_per_input_byte") and
// the records read ("records"; 0 when the list was refused).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>

#include "bench/alloc_counter.h"
#include "collectors/container/client.h"
#include "collectors/process/process.h"

namespace stelvarin {
namespace {

namespace container = collectors::container;
namespace process = collectors::process;

constexpr size_t kEngineList = size_t{16} << 20;
constexpr size_t kPodmanList = size_t{8} << 20;
constexpr size_t kProcessList = size_t{8} << 20;

// head, then items made by item(i) separated by commas, then tail, all within limit bytes.
std::string filled(const std::string& head, const std::function<std::string(int)>& item,
                   const std::string& tail, size_t limit) {
  // Adds items until the next one, with its comma and the tail, would pass the limit, so the
  // closed text is never longer than limit once head and tail fit. With "[", "]" and "{}", n items
  // take 3n + 1 bytes: 5,592,405 of them fill 16 MiB exactly. If not even the first item fits, the
  // result is head and tail alone.
  std::string out = head;
  for (int i = 0;; ++i) {
    // The comma goes before each item but the first, so the list has no trailing comma, which JSON
    // forbids.
    std::string next = i > 0 ? std::string(",").append(item(i)) : item(i);
    if (out.size() + next.size() + tail.size() > limit) break;
    out += next;
  }
  out += tail;
  // Asks to give back the spare capacity left by the repeated appends.
  out.shrink_to_fit();
  return out;
}

// One entry in the shape of the engine's list answer, with nested ports, labels, networks and
// mounts. The number goes into the id and the name, so entries differ.
std::string engineContainer(int i) {
  const std::string n = std::to_string(i);
  // Pads the number on the left to 64 characters: i = 42 gives 62 times 'a', then "42".
  const std::string id = std::string(64 - n.size(), 'a') + n;
  // The raw strings need the delimiter j because the text holds a parenthesis followed by a quote,
  // in "(healthy)", which would end a plain raw string early.
  return R"j({"Id":")j" + id + R"j(","Names":["/web-)j" + n +
         R"j("],"Image":"registry.example.com/team/web:1.2.3","ImageID":"sha256:)j" +
         std::string(64, 'b') +
         R"j(","Command":"/docker-entrypoint.sh nginx -g 'daemon off;'","Created":1765900000,)j"
         R"j("Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}],)j"
         R"j("Labels":{"com.docker.compose.project":"shop","com.docker.compose.service":"web"},)j"
         R"j("State":"running","Status":"Up 3 hours (healthy)","HostConfig":{"NetworkMode":"bridge"},)j"
         R"j("NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2","Gateway":"172.17.0.1",)j"
         R"j("MacAddress":"02:42:ac:11:00:02"}}},"Mounts":[{"Type":"volume","Name":"data",)j"
         R"j("Destination":"/data","Mode":"z","RW":true}]})j";
}

// The podman counterpart, with its own layout: Command is an array here and a string in
// engineContainer, and the ports use other member names. The id is padded to 64 characters in the
// same way.
std::string podmanContainer(int i) {
  const std::string n = std::to_string(i);
  return R"j({"AutoRemove":false,"Command":["nginx","-g","daemon off;"],"CreatedAt":"3 hours ago",)j"
         R"j("Exited":false,"ExitedAt":-62135596800,"ExitCode":0,"Id":")j" +
         std::string(64 - n.size(), 'c') + n +
         R"j(","Image":"docker.io/library/nginx:latest","ImageID":")j" + std::string(64, 'd') +
         R"j(","IsInfra":false,"Labels":{"maintainer":"NGINX"},"Mounts":[],"Names":["web-)j" + n +
         R"j("],"Namespaces":{},"Networks":["podman"],"Pid":4242,"Pod":"","PodName":"",)j"
         R"j("Ports":[{"host_ip":"","container_port":80,"host_port":8080,"range":1,)j"
         R"j("protocol":"tcp"}],"Restarts":0,"Size":null,"StartedAt":1765900000,"State":"running",)j"
         R"j("Status":"Up 3 hours (healthy)","Created":1765890000})j";
}

// For i = 7 this gives id 7, "Shop 7", "Shop web server 7" and a process name ending in
// /etc/nginx/7.conf.
std::string processEntry(int i) {
  const std::string n = std::to_string(i);
  return R"j({"id":)j" + n + R"j(,"app_name":"Shop )j" + n +
         R"j(","display_name":"Shop web server )j" + n +
         R"j(","process_name":"nginx: master process /etc/nginx/)j" + n +
         R"j(.conf","enabled":true,"created_at":"2026-12-01T10:00:00Z"})j";
}

// Opens an object, the data object and the array. kProcessTail must close these three in reverse
// order. The container lists are bare arrays and need only brackets.
const std::string kProcessHead = R"j({"success":true,"data":{"processes":[)j";
const std::string kProcessTail = "]}}";

// The same item every time.
std::function<std::string(int)> repeated(const char* text) {
  // Captures the pointer and not the characters, so text must outlive the returned function; the
  // callers pass string literals. The index is ignored.
  return [text](int) { return std::string(text); };
}

// read must return something that tests false when the text is refused and otherwise points to a
// container with size(). body already exists when the baseline is taken, so its own bytes are not
// in the peak.
template <class Read>
void measure(benchmark::State& state, const std::string& body, Read read) {
  size_t records = 0;
  for (auto _ : state) {
    // Taken afresh on each pass, after the previous pass's list has been destroyed. Resetting the
    // peak next keeps an earlier pass from showing in this one.
    int64_t before = bench::heap::Live();
    bench::heap::ResetPeak();
    auto list = read(body);
    records = list ? list->size() : 0;
    benchmark::DoNotOptimize(list);
    // Overwritten on each pass, so the value reported, and the ratio computed from it below, come
    // from the last one.
    state.counters["peak_heap_bytes"] = static_cast<double>(bench::heap::Peak() - before);
  }
  state.counters["input_bytes"] = static_cast<double>(body.size());
  state.counters["heap_per_input_byte"] =
      state.counters["peak_heap_bytes"] / static_cast<double>(body.size());
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The largest list of head, items and tail that the reader accepts, through read.
template <class Read>
void list(benchmark::State& state, const std::string& head, const std::string& tail, size_t limit,
          const std::function<std::string(int)>& item, Read read) {
  // Built once, before the timed loop, so making the text is not part of the measured time.
  const std::string body = filled(head, item, tail, limit);
  measure(state, body, read);
}
// Binds the brackets, the size limit and the reader together, so each benchmark below only chooses
// its items. podman and processes do the same for their lists.
void engine(benchmark::State& state, const std::function<std::string(int)>& item) {
  list(state, "[", "]", kEngineList, item, container::parseAPIContainers);
}
void podman(benchmark::State& state, const std::function<std::string(int)>& item) {
  list(state, "[", "]", kPodmanList, item, container::parsePodmanPS);
}
void processes(benchmark::State& state, const std::function<std::string(int)>& item) {
  list(state, kProcessHead, kProcessTail, kProcessList, item, process::parseProcessList);
}

// The densest case: a zero and its comma take two bytes, so 8,388,607 elements fit in 16 MiB.
void BM_EngineListZeros(benchmark::State& s) { engine(s, repeated("0")); }
void BM_EngineListEmptyArrays(benchmark::State& s) { engine(s, repeated("[]")); }
void BM_EngineListNulls(benchmark::State& s) { engine(s, repeated("null")); }
void BM_EngineListEmptyObjects(benchmark::State& s) { engine(s, repeated("{}")); }
void BM_EngineListRealistic(benchmark::State& s) { engine(s, engineContainer); }
void BM_PodmanListZeros(benchmark::State& s) { podman(s, repeated("0")); }
void BM_PodmanListEmptyArrays(benchmark::State& s) { podman(s, repeated("[]")); }
void BM_PodmanListRealistic(benchmark::State& s) { podman(s, podmanContainer); }
// Head and tail take 40 bytes here, which leaves room for 4,194,284 zeros in 8 MiB.
void BM_ProcessListZeros(benchmark::State& s) { processes(s, repeated("0")); }
void BM_ProcessListEmptyArrays(benchmark::State& s) { processes(s, repeated("[]")); }
void BM_ProcessListNulls(benchmark::State& s) { processes(s, repeated("null")); }
void BM_ProcessListEmptyObjects(benchmark::State& s) { processes(s, repeated("{}")); }
void BM_ProcessListRealistic(benchmark::State& s) { processes(s, processEntry); }

// Registered under the function's name, so a single list can be measured with
// --benchmark_filter=BM_EngineListZeros.
BENCHMARK(BM_EngineListZeros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineListEmptyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineListNulls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineListEmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineListRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PodmanListZeros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PodmanListEmptyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PodmanListRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessListZeros)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessListEmptyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessListNulls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessListEmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessListRealistic)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stelvarin

BENCHMARK_MAIN();
