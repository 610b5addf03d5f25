// Encoding one report batch: 500 readings with 6 labels each plus 16 snapshots, then gzip at
// the fastest level. Counters: readings/s encoded, and the peak memory of one batch (the heap
// bytes the encoding and compression hold at once) as a multiple of the JSON size.
// BM_EncodeAndDeflateAlone is the floor for BM_EncodeAndGzipBatch: the same encoding, then the
// same bytes compressed by libdeflate directly into an output buffer made before the loop, with a
// compressor of its own.

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstdint>
#include <memory>

#include "bench/alloc_counter.h"
#include "http/gzip.h"
#include "transmit/wire.h"

namespace {

using stelvarin::metrics::Metric;
using stelvarin::metrics::Snapshot;
using stelvarin::transmit::EncodePayload;
using stelvarin::transmit::PayloadHeader;

std::vector<Metric> makeReadings() {
  std::vector<Metric> out;
  auto now = stelvarin::base::Now();
  for (int i = 0; i < 500; ++i) {
    Metric m;
    m.Timestamp = now;
    m.Type = "gauge";
    m.Name = "disk_used_percent_" + std::to_string(i % 40);
    m.Value = 12.5 + i * 0.37;
    m.Labels = {{"host", "web-01.example.net"},
                {"device", "/dev/sda" + std::to_string(i % 4)},
                {"mountpoint", "/var/lib/data" + std::to_string(i % 7)},
                {"fstype", "zfs"},
                {"pool", "tank"},
                {"state", "ONLINE"}};
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Snapshot> makeSnapshots() {
  std::vector<Snapshot> out;
  for (int i = 0; i < 16; ++i) {
    stelvarin::base::Json items = stelvarin::base::Json::array();
    for (int j = 0; j < 20; ++j) {
      items.push_back({{"port", 1000 + j}, {"proto", "tcp"}, {"process", "sshd"}, {"pid", j}});
    }
    out.push_back({"listening_ports", {{"count", 20}, {"items", items}}});
  }
  return out;
}

PayloadHeader header() {
  return {.Version = "1.4.0",
          .Hostname = "web-01.example.net",
          .AgentUID = "4f6c2a9e-3b1d-4c8e-9a7f-0d2e5b6c7a81",
          .TenantID = "tenant-0042",
          .LatencyMs = 87,
          .SelfUpdate = "enabled"};
}

void BM_EncodeBatch(benchmark::State& state) {
  auto readings = makeReadings();
  auto snaps = makeSnapshots();
  auto h = header();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    EncodePayload(h, readings, snaps, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["readings_per_s"] = benchmark::Counter(
      static_cast<double>(readings.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBatch)->Unit(benchmark::kMicrosecond);

void BM_EncodeAndGzipBatch(benchmark::State& state) {
  auto readings = makeReadings();
  auto snaps = makeSnapshots();
  auto h = header();
  size_t json_bytes = 0, gz_bytes = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = stelvarin::bench::heap::Live();
    stelvarin::bench::heap::ResetPeak();
    std::string out;
    EncodePayload(h, readings, snaps, out);
    auto gz = stelvarin::http::Gzip(out, 1);
    peak = stelvarin::bench::heap::Peak() - before;
    json_bytes = out.size();
    gz_bytes = gz ? gz->size() : 0;
    benchmark::DoNotOptimize(gz);
  }
  state.counters["readings_per_s"] = benchmark::Counter(
      static_cast<double>(readings.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  state.counters["gzip_bytes"] = static_cast<double>(gz_bytes);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_over_json"] =
      json_bytes == 0 ? 0 : static_cast<double>(peak) / static_cast<double>(json_bytes);
}
BENCHMARK(BM_EncodeAndGzipBatch)->Unit(benchmark::kMicrosecond);

void BM_EncodeAndDeflateAlone(benchmark::State& state) {
  auto readings = makeReadings();
  auto snaps = makeSnapshots();
  auto h = header();
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
  if (!c) {
    state.SkipWithError("cannot make a compressor");
    return;
  }
  std::string first;
  EncodePayload(h, readings, snaps, first);
  std::string gz(libdeflate_gzip_compress_bound(c.get(), first.size() * 2), '\0');
  size_t gz_bytes = 0;
  for (auto _ : state) {
    std::string out;
    EncodePayload(h, readings, snaps, out);
    gz_bytes = libdeflate_gzip_compress(c.get(), out.data(), out.size(), gz.data(), gz.size());
    benchmark::DoNotOptimize(gz.data());
  }
  state.counters["readings_per_s"] = benchmark::Counter(
      static_cast<double>(readings.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["gzip_bytes"] = static_cast<double>(gz_bytes);
}
BENCHMARK(BM_EncodeAndDeflateAlone)->Unit(benchmark::kMicrosecond);

// The first batch's room for spool data: the size of the readings as the service's documents
// would dump, by building those documents (BM_MetricsDumpViaDocuments) and by working the size
// out from the readings (BM_MetricsDumpSize). Both give the same figure; the counters are that
// size and the allocations of one call.
template <class SizeOf>
void dumpSizeBench(benchmark::State& state, SizeOf size_of) {
  const auto readings = makeReadings();
  const std::string host = "web-01.example.net";
  int64_t size = 0;
  int64_t allocs = 0;
  for (auto _ : state) {
    const int64_t before = stelvarin::bench::heap::Allocations();
    size = size_of(readings, host);
    allocs = stelvarin::bench::heap::Allocations() - before;
    benchmark::DoNotOptimize(size);
  }
  state.counters["size"] = static_cast<double>(size);
  state.counters["allocations"] = static_cast<double>(allocs);
}

void BM_MetricsDumpViaDocuments(benchmark::State& state) {
  dumpSizeBench(state, [](const std::vector<Metric>& readings, const std::string& host) {
    stelvarin::base::Json wire = stelvarin::base::Json::array();
    for (const auto& m : readings) wire.push_back(stelvarin::transmit::ToPayloadMetric(m, host));
    return static_cast<int64_t>(stelvarin::base::Dump(wire).size());
  });
}
BENCHMARK(BM_MetricsDumpViaDocuments)->Unit(benchmark::kMicrosecond);

void BM_MetricsDumpSize(benchmark::State& state) {
  dumpSizeBench(state, stelvarin::transmit::PayloadMetricsDumpSize);
}
BENCHMARK(BM_MetricsDumpSize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
