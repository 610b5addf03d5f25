#pragma once

// Reading the Prometheus exporters of cluster pods: one GET of "/metrics" at the pod address,
// read as it streams in under a deadline and a size cap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/exporters/promtext.h"
#include "http/client.h"

namespace stelvarin::collectors::k8s {

// An exporter answer may hold at most this many bytes (counted after decompression).
inline constexpr int64_t kExporterMaxBody = int64_t{64} << 20;

// Where and how exporters are read. Tests move the ports, shorten the waits and lower the cap.
struct exporterOptions {
  base::Duration Timeout = std::chrono::seconds(4);  // one whole exchange, body included
  base::Duration RetryWait = kRetryWait;             // before the one retry of a failed read
  int InstancePort = 9187;                           // CloudNativePG instances
  int PoolerPort = 9127;                             // PgBouncer poolers
  int IngressPort = 10254;                           // ingress-nginx controllers
  int64_t MaxBody = kExporterMaxBody;                // whole mebibytes
};

// The hint logged with an exporter that could not be read.
inline constexpr const char* kUnreachableHint =
    "a NetworkPolicy may be blocking the agent from the pod network";

// At most this many exporter reads run at once.
inline constexpr size_t kExporterReadSlots = 6;

// "http://<ip>:<port>/metrics", an IPv6 address in brackets.
std::string exporterURL(const std::string& ip, int port);

using exporterResult = base::Result<std::vector<promSample>>;

// The exporter scraper: one HTTP client for every exporter read (4 s per request, at most 6 idle
// connections per host, no proxy, no TLS settings, redirects handed back as answers) and the
// options of the reads.
class exporterScraper {
 public:
  explicit exporterScraper(exporterOptions options = {});

  // One read of a pod's Prometheus exporter: the wanted samples, or an error and nothing.
  base::Result<std::vector<promSample>> scrapeExporter(const base::Context& ctx,
                                                       const std::string& ip, int port,
                                                       const wantedSet& want) const;

  const exporterOptions& options() const { return options_; }
  const http::Client& client() const { return client_; }

 private:
  http::Client client_;
  exporterOptions options_;
};

// Runs read(0) to read(n-1) on at most kExporterReadSlots threads of its own and returns the
// results by position. Reads still waiting when ctx ends fail at once with its error.
std::vector<exporterResult> readExporters(const base::Context& ctx, size_t n,
                                          const std::function<exporterResult(size_t)>& read);

}  // namespace stelvarin::collectors::k8s
