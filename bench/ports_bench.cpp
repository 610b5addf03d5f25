// The listening-ports collector on this machine's socket tables (Linux), per collection:
//   BM_LinuxPorts/<sock_diag>/<walk>: sock_diag netlink (1) or /proc/net (0); the holders kept
//   from the collection before and checked by one look each (walk 0, a steady host), or the
//   processes walked for them every time (walk 1, a host whose listeners all changed).
// Counter: the sockets counted.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "collectors/security/ports.h"
#include "log/logger.h"

namespace {

namespace security = stelvarin::collectors::security;

void BM_LinuxPorts(benchmark::State& state) {
  security::kernelTables tables;
  tables.sockDiag = state.range(0) == 1;
  const bool walk = state.range(1) == 1;
  auto make = [&] {
    return security::NewPortsCollector(
        "bench-host", {security::WithPortsLogger(stelvarin::log::Logger::Discard()),
                       security::WithKernelTables(tables)});
  };
  auto c = make();
  (void)c->Collect(stelvarin::base::Context::Background());
  double sockets = 0;
  for (auto _ : state) {
    if (walk) {
      state.PauseTiming();
      c = make();
      state.ResumeTiming();
    }
    auto ms = c->Collect(stelvarin::base::Context::Background());
    if (!ms || ms->empty()) {
      state.SkipWithError("no listening sockets read");
      break;
    }
    sockets = ms->front().Value;
    benchmark::DoNotOptimize(c->Snapshots());
  }
  state.counters["sockets"] = sockets;
}
BENCHMARK(BM_LinuxPorts)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"sock_diag", "walk"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
