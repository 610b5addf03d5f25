// The exporter scrape of the Kubernetes collector.
#include "collectors/k8s/exporters/exporter.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/thread.h"

namespace stelvarin::collectors::k8s {

namespace {

http::Client newScraper() {
  http::TransportOptions t;
  t.MaxIdleConnsPerHost = 6;
  t.IdleConnTimeout = std::chrono::seconds(90);
  auto c = http::BuildClientWithTLS(std::nullopt, t);
  http::Client client = c ? *c : http::Client();
  return client.WithTimeout(std::chrono::seconds(4));
}

}  // namespace

exporterScraper::exporterScraper(exporterOptions options)
    : client_(newScraper()), options_(options) {}

std::string exporterURL(const std::string& ip, int port) {
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return "http://" + host + ":" + std::to_string(port) + "/metrics";
}

std::vector<exporterResult> readExporters(const base::Context& ctx, size_t n,
                                          const std::function<exporterResult(size_t)>& read) {
  std::vector<exporterResult> results(n, base::Fail("exporter not read"));
  std::atomic<size_t> next{0};
  // A worker holds one read slot while it reads, the retry and its wait included.
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      if (auto err = ctx.Err()) {
        results[i] = base::Fail(*err);
        continue;
      }
      results[i] = read(i);
    }
  };
  std::vector<std::thread> workers;
  const size_t slots = std::min(kExporterReadSlots, n);
  for (size_t w = 0; w < slots; ++w) {
    try {
      workers.emplace_back([&work] {
        base::SetThreadName("stv-k8s-scrape");
        work();
      });
    } catch (const std::system_error&) {
      break;  // the workers that did start read everything
    }
  }
  if (workers.empty()) work();
  for (std::thread& t : workers) t.join();
  return results;
}

base::Result<std::vector<promSample>> exporterScraper::scrapeExporter(const base::Context& ctx,
                                                                      const std::string& ip,
                                                                      int port,
                                                                      const wantedSet& want) const {
  if (ip.empty()) return base::Fail("no pod IP");
  auto [sctx, cancel] = base::WithTimeout(ctx, options_.Timeout);
  base::CancelOnDestroy end_deadline(cancel);
  const std::string url = exporterURL(ip, port);

  http::Request req;
  req.Method = "GET";
  req.URL = url;
  // An empty value keeps the transfer library from adding its default "Accept: */*".
  req.Headers = {{"Accept", ""}};
  // The stream stops one byte past the cap, counted on what a compressed answer inflates to,
  // so that nothing beyond it is inflated at all.
  req.MaxResponseBytes = static_cast<size_t>(options_.MaxBody) + 1;
  auto resp = client_.DoStream(sctx, req);
  if (!resp) return base::Fail(resp.error());
  // The answer is closed when it goes out of scope, on every path.
  std::unique_ptr<http::StreamedResponse> body = std::move(*resp);
  if (body->Status() != 200) {
    return base::Fail("exporter " + url + ": status " + std::to_string(body->Status()));
  }

  http::responseSource source(*body);
  http::countingReader counted(source);
  auto samples = parsePromText(counted, want);
  if (!samples) return base::Fail(base::Wrap(samples.error(), "exporter " + url));
  // Tested only after the parse, so that a parse error of the cut body wins.
  if (counted.n > options_.MaxBody) {
    return base::Fail("exporter " + url + ": response larger than " +
                      std::to_string(options_.MaxBody >> 20) + " MiB");
  }
  return samples;
}

}  // namespace stelvarin::collectors::k8s
