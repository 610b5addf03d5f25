#pragma once

// Fake Prometheus exporters at pod addresses for the exporter and CloudNativePG tests. All of
// 127/8 is loopback, so each test case takes addresses of its own (127.38.<case>.<n>) and cases
// running side by side cannot collide.

#include <memory>
#include <string>
#include <vector>

#include "collectors/k8s/collector.h"
#include "http/client.h"
#include "tests/support/fake_service.h"

namespace stelvarin::collectors::k8s {

inline std::string podIP(int testCase, int n) {
  return "127.38." + std::to_string(testCase) + "." + std::to_string(n);
}

// Fake exporters on the given addresses, all on one port: the wanted one when it is free on
// every address (an exporter of the machine may hold it on all addresses), else another that
// the system hands out.
struct fakeExporters {
  int port = 0;
  std::vector<std::unique_ptr<testing::FakeService>> at;  // in the order of the addresses
  testing::FakeService& operator[](size_t i) { return *at[i]; }
};

inline fakeExporters startExporters(const std::vector<std::string>& ips, int wanted) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    fakeExporters f;
    int port = attempt == 0 ? wanted : 0;
    bool ok = true;
    for (const std::string& ip : ips) {
      auto svc = testing::FakeService::StartOn(ip, port);
      if (!svc) {
        ok = false;
        break;
      }
      port = svc->Port();
      f.at.push_back(std::move(svc));
    }
    if (ok) {
      f.port = port;
      // cpp-httplib sets up function-local statics at its first request, out of the thread
      // sanitizer's sight; one request answered before the tests' own orders that set-up
      // before them (through the server's worker-pool lock).
      http::Client client;
      for (auto& svc : f.at) {
        http::Request req;
        req.URL = svc->URL() + "/ready";
        (void)client.Do(base::Context::Background(), req);
        svc->ClearRequests();
      }
      return f;
    }
  }
  ADD_FAILURE() << "no common port for the fake exporters";
  return {};
}

// A collector outside any cluster: it reads exporters, it watches nothing.
inline std::shared_ptr<Collector> exporterCollector(exporterOptions ex,
                                                    std::vector<Option> more = {}) {
  InClusterOptions outside;
  outside.getenv = [](const std::string&) { return std::nullopt; };
  std::vector<Option> opts = {WithInClusterOptions(outside), WithExporterOptions(ex)};
  for (auto& o : more) opts.push_back(std::move(o));
  return NewCollector("node-1", std::move(opts));
}

}  // namespace stelvarin::collectors::k8s
