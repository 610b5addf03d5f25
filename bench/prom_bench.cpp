// The Prometheus text reader and the exporter scrape:
//   - the reader over a generated 10 MiB ingress-controller exposition (12-bucket histograms
//     over 10-label sets, HELP and TYPE lines, 15,000 wanted samples), from memory through the
//     streaming entry point;
//   - a scrape of a 64 MiB body generated while the fake service sends it: the growth of the
//     process's peak resident memory during the scrape.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/resident.h"
#include "collectors/k8s/exporters/exporter.h"
#include "collectors/k8s/exporters/promtext.h"
#include "tests/support/fake_service.h"

namespace k8s = stelvarin::collectors::k8s;

namespace {

std::string labelSet(int i) {
  const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  const char* statuses[] = {"200", "201", "301", "404", "500"};
  return "controller_class=\"k8s.io/ingress-nginx\",controller_namespace=\"ingress-nginx\","
         "controller_pod=\"ingress-nginx-controller-7d9c5b8f6-x" +
         std::to_string(i % 3) + "\",host=\"shop" + std::to_string(i % 40) +
         ".example.com\",ingress=\"shop-" + std::to_string(i % 40) + "\",method=\"" +
         methods[i % 4] + "\",namespace=\"shop\",path=\"/api/v" + std::to_string(i % 7) +
         "/items\",service=\"shop-" + std::to_string(i % 40) + "\",status=\"" + statuses[i % 5] +
         "\"";
}

// 15,000 wanted request counters, then unwanted 12-bucket histograms up to 10 MiB.
const std::string& exposition() {
  // Built once, on the first call, and kept until the process exits, so the returned reference
  // stays valid for sources that read from it.
  static const std::string text = [] {
    std::string t;
    // The loop below stops at the first histogram that reaches 10 MiB, so 11 MiB leaves room for
    // the overshoot without growing the string.
    t.reserve(11 << 20);
    t += "# HELP nginx_ingress_controller_requests The total number of client requests\n";
    t += "# TYPE nginx_ingress_controller_requests counter\n";
    for (int i = 0; i < 15000; ++i) {
      t += "nginx_ingress_controller_requests{" + labelSet(i) + "} " + std::to_string(i * 7) + "\n";
    }
    t += "# HELP nginx_ingress_controller_request_duration_seconds The request processing time\n";
    t += "# TYPE nginx_ingress_controller_request_duration_seconds histogram\n";
    const char* les[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                         "0.5",   "1",    "2.5",   "5",    "10",  "+Inf"};
    // The size is tested between histograms only, so the last one is always complete and the text
    // ends slightly above 10 MiB.
    for (int i = 0; t.size() < (size_t{10} << 20); ++i) {
      const std::string l = labelSet(i + 15000);
      for (int b = 0; b < 12; ++b) {
        t += "nginx_ingress_controller_request_duration_seconds_bucket{" + l + ",le=\"" + les[b] +
             "\"} " + std::to_string(i + b) + "\n";
      }
      t += "nginx_ingress_controller_request_duration_seconds_sum{" + l + "} 12.5\n";
      t += "nginx_ingress_controller_request_duration_seconds_count{" + l + "} " +
           std::to_string(i + 12) + "\n";
    }
    return t;
  }();
  return text;
}

// Only the first name occurs in the generated text; the histogram names are not in the set, so
// their lines are input to be read past.
const k8s::wantedSet kWant = {{"nginx_ingress_controller_requests", true},
                              {"nginx_ingress_controller_bytes_sent", true},
                              {"nginx_ingress_controller_nginx_process_connections", true}};

void BM_ReadIngressExposition(benchmark::State& state) {
  const std::string& text = exposition();
  size_t kept = 0;
  for (auto _ : state) {
    // A new source for each pass, so that every parse starts at the first byte of the same text.
    stelvarin::http::memorySource src(text);
    auto samples = k8s::parsePromText(src, kWant);
    if (!samples) {
      state.SkipWithError(samples.error().Text().c_str());
      return;
    }
    kept = samples->size();
    benchmark::DoNotOptimize(samples);
  }
  // Counts the whole text, unwanted histogram lines included, so the rate is input read and not
  // samples kept.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["body_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["samples"] = static_cast<double>(kept);
}
BENCHMARK(BM_ReadIngressExposition)->Unit(benchmark::kMillisecond);

void BM_Scrape64MiB(benchmark::State& state) {
  auto fake = stelvarin::testing::FakeService::Start();
  if (!fake) {
    state.SkipWithError("no fake service");
    return;
  }
  constexpr uint64_t kSize = uint64_t{64} << 20;
  const std::string line = "filler_metric{a=\"bbbbbbbbbbbb\"} 1\n";
  // The body is computed from the offset alone, so chunks of any size join up and 64 MiB are never
  // stored. With the 34-byte line, offset 100 gives index 32, the "1". 64 MiB is no multiple of
  // 34, so the body ends in the partial line "fill".
  fake->SetReply("/metrics", stelvarin::testing::FakeReply::Stream(
                                 kSize, [line](uint64_t off, char* out, size_t n) {
                                   for (size_t k = 0; k < n; ++k) {
                                     out[k] = line[(off + k) % line.size()];
                                   }
                                 }));
  k8s::exporterOptions ex;
  ex.Timeout = std::chrono::seconds(60);
  const k8s::exporterScraper scraper(ex);
  // No line of the body has this name, so kept samples do not add to the measured growth.
  const k8s::wantedSet want = {{"up", true}};
  long growth = 0;
  for (auto _ : state) {
    // The peak must be reset before each scrape, or VmHWM would still show an earlier high, such
    // as that of the parsing benchmark's text.
    stelvarin::bench::ResetResidentPeak();
    const long before = stelvarin::bench::StatusKiB("VmRSS:");
    auto got = scraper.scrapeExporter(stelvarin::base::Context::Background(), "127.0.0.1",
                                      fake->Port(), want);
    const long peak = stelvarin::bench::StatusKiB("VmHWM:");
    if (!got) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    // Keeps the largest growth of all iterations: 3000, 1200 and 900 KiB would be reported as 3000
    // / 1024, about 2.93 MiB.
    growth = std::max(growth, peak - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024;
}
BENCHMARK(BM_Scrape64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
