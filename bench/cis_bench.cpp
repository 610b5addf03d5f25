// Building the check catalog, which every start of the agent does before anything else:
// decoding the compiled-in data and registering its groups into a fresh catalog.

#include <benchmark/benchmark.h>

#include "collectors/cis/catalog.h"

namespace cis = stelvarin::collectors::cis;

static void BM_DecodeCatalog(benchmark::State& state) {
  for (auto _ : state) {
    auto groups = cis::DecodeCatalog(cis::kCatalogData);
    if (!groups) state.SkipWithError(groups.error().Text().c_str());
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_DecodeCatalog)->Unit(benchmark::kMicrosecond);

static void BM_BuildCatalog(benchmark::State& state) {
  for (auto _ : state) {
    cis::Catalog catalog;
    auto st = cis::BuildCatalog(catalog, cis::kCatalogData);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_BuildCatalog)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
