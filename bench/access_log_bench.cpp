// Hot path of the ingress log analysis: every line a controller logs is parsed and classified.
// Single thread, one reused record so that its strings keep their capacity.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "collectors/k8s/edge/access_log.h"
#include "collectors/k8s/edge/classify.h"

using namespace stelvarin::collectors::k8s;

namespace {

// Both line builders start with this 31-byte stamp, trailing space included, so the two shapes
// carry the same prefix. 06:00 UTC is the same instant as the 08:00 at +0200 written inside the
// lines.
const std::string kPrefix = "2026-10-23T06:00:00.123456789Z ";

// About 350 bytes: kubelet prefix, a query, a browser user agent.
std::vector<std::string> defaultLines() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    out.push_back(
        kPrefix + "203.0.113." + std::to_string(i) +
        " - - [23/Oct/2026:08:00:00 +0200] \"GET /shop/products/item-" + std::to_string(1000 + i) +
        "?utm_source=newsletter&ref=home HTTP/1.1\" 200 5123 \"https://shop.example.com/\" "
        "\"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/141.0.0.0 Safari/537.36\" 512 0.003 [default-shop-80] [] 10.0.0.5:8080 5123 "
        "0.003 200 0123456789abcdef0123456789abcdef");
  }
  return out;
}

// About 450 bytes: the JSON shape with all seventeen members.
std::vector<std::string> jsonLines() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    out.push_back(
        kPrefix + "{\"time\":\"2026-10-23T08:00:00+02:00\",\"ip\":\"203.0.113." +
        std::to_string(i) +
        "\",\"method\":\"GET\",\"host\":\"shop.example.com\",\"path\":\"/shop/products/item-" +
        std::to_string(1000 + i) +
        "?ref=home\",\"protocol\":\"HTTP/2.0\",\"status\":\"200\",\"bytes\":\"5123\","
        "\"user_agent\":\"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36\",\"content_type\":\"\","
        "\"response_type\":\"text/html; charset=utf-8\",\"next_action\":\"\",\"rsc\":\"\","
        "\"namespace\":\"default\",\"ingress\":\"shop\",\"upstream\":\"default-shop-80\","
        "\"request_id\":\"0123456789abcdef0123456789abcdef\"}");
  }
  return out;
}

void BM_ParseDefault(benchmark::State& state) {
  auto lines = defaultLines();
  accessRecord rec;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ & 63];
    bool ok = ParseAccessLine(l, rec);
    benchmark::DoNotOptimize(ok);
    // Summed per line because lengths differ: the address ends in one digit for the first ten
    // lines and in two for the rest.
    bytes += l.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseDefault);

// Goes through the same ParseAccessLine as the default format, so telling the two shapes apart is
// part of the measured cost.
void BM_ParseJSON(benchmark::State& state) {
  auto lines = jsonLines();
  accessRecord rec;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ & 63];
    bool ok = ParseAccessLine(l, rec);
    benchmark::DoNotOptimize(ok);
    bytes += l.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseJSON);

// Classify, crawler claims included, over parsed records; one in eight is a crawler or a probe.
void BM_Classify(benchmark::State& state) {
  auto lines = defaultLines();
  std::vector<accessRecord> recs(64);
  // Parsed before the timed loop, so that only Classify is measured.
  for (size_t i = 0; i < 64; ++i) ParseAccessLine(lines[i], recs[i]);
  // i takes 0, 8, up to 56, so eight records get the crawler agent and the eight after them the
  // probe path. The highest index written is 57, and 48 records stay as parsed.
  for (size_t i = 0; i < 64; i += 8) {
    recs[i].UserAgent = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
    recs[i + 1].Path = "/.git/config";
  }
  const std::vector<std::string> hosts = {"shop.example.com", "api.example.com", "*.example.org"};
  size_t i = 0;
  for (auto _ : state) {
    ClassSet c = Classify(recs[i++ & 63], hosts, false);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Classify);

void BM_CrawlerClaimsHit(benchmark::State& state) {
  std::string ua =
      "Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; GPTBot/1.1; "
      "+https://openai.com/gptbot)";
  for (auto _ : state) {
    // The result is created and destroyed within the iteration, so releasing it is timed too.
    auto c = CrawlerClaims(ua);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CrawlerClaimsHit);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
