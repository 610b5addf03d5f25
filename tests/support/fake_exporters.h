#pragma once

// Fake Prometheus exporters at pod addresses for the tests that read exporters, and real
// exporter programs for the tests that read one. All of 127/8 is loopback, so each test case
// takes addresses of its own (127.38.<case>.<n>) and cases running side by side cannot collide.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "http/client.h"
#include "tests/support/db_servers.h"
#include "tests/support/fake_service.h"
#include "tests/support/process.h"

namespace stelvarin::testing {

// The time the exporter tests read their answers at: 2025-03-01T12:00:00Z.
inline const base::Time kNow = base::FromUnixSeconds(1740830400);

inline std::string PodIP(int testCase, int n) {
  return "127.38." + std::to_string(testCase) + "." + std::to_string(n);
}

// Fake exporters on the given addresses, all on one port: the wanted one when it is free on
// every address (an exporter of the machine may hold it on all addresses), else another that
// the system hands out.
struct FakeExporters {
  int port = 0;
  std::vector<std::unique_ptr<FakeService>> at;  // in the order of the addresses
  FakeService& operator[](size_t i) { return *at[i]; }
};

inline FakeExporters StartExporters(const std::vector<std::string>& ips, int wanted) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    FakeExporters f;
    int port = attempt == 0 ? wanted : 0;
    bool ok = true;
    for (const std::string& ip : ips) {
      auto svc = FakeService::StartOn(ip, port);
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

// A real exporter program, stopped by its pid when the object goes.
struct ExporterProcess {
  std::unique_ptr<ChildProcess> child;
  int port = 0;
  ~ExporterProcess() {
    using namespace std::chrono_literals;
    if (child && child->Signal(SIGTERM)) child->Wait(5s);
  }
};

// Starts the exporter program whose arguments args(port) gives, on the wanted port unless that is
// taken, else on a free one; empty with the reason in why when it cannot run.
inline ExporterProcess StartExporterProgram(
    const std::string& program, int wanted,
    const std::function<std::vector<std::string>(int)>& args, const ProcessOptions& opts,
    std::string* why) {
  using namespace std::chrono_literals;
  for (int port : {wanted, FreeLoopbackPort()}) {
    std::vector<std::string> argv = {program};
    for (auto& a : args(port)) argv.push_back(std::move(a));
    auto child = std::make_unique<ChildProcess>(std::move(argv), opts);
    std::string err;
    if (!child->Start(&err)) {
      *why = program;
      why->append(" cannot run: ").append(err);
      return {};
    }
    if (child->WaitForOutput("Listening on", 15s)) return {std::move(child), port};
    std::string out = child->Stderr() + child->Stdout();
    if (out.find("address already in use") == std::string::npos) {
      *why = program + " did not start: " + out.substr(0, 2000);
      return {};
    }
  }
  *why = "no free port for " + program;
  return {};
}

}  // namespace stelvarin::testing
