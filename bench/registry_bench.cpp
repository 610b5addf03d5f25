// What the registry itself costs per collection cycle: six collectors that each return one
// reading at once, so that a cycle is the registry's own work (handing each collector to a task
// under the limits, waiting for them, gathering the readings in order).
//   BM_RegistryCycle: CPU time of the whole process (every thread) and wall time per cycle;
//             threads: the process's threads after the last cycle.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/resident.h"
#include "log/logger.h"
#include "registry/registry.h"

namespace {

using namespace stelvarin;

class NoOpCollector final : public metrics::Collector {
 public:
  explicit NoOpCollector(std::string name) : name_(std::move(name)) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context&) override {
    return std::vector<metrics::Metric>{metrics::QuickGaugeWithLabels("bench", name_ + "_up", 1)};
  }
  bool Enabled() override { return true; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

void BM_RegistryCycle(benchmark::State& state) {
  registry::Registry reg(log::Logger::Discard());
  for (int i = 0; i < 6; ++i) {
    if (!reg.Register(std::make_shared<NoOpCollector>("noop" + std::to_string(i)))) {
      state.SkipWithError("cannot register a collector");
      return;
    }
  }
  size_t readings = 0;
  for (auto _ : state) {
    auto r = reg.CollectAll(base::Context::Background());
    if (r.Err) {
      state.SkipWithError(("cycle failed: " + r.Err->Text()).c_str());
      return;
    }
    readings = r.Metrics.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["readings"] = static_cast<double>(readings);
  state.counters["threads"] = static_cast<double>(bench::StatusKiB("Threads:"));
}
BENCHMARK(BM_RegistryCycle)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
