// Downloading a release of 256 MiB less one byte from a TLS release server over loopback into
// the release file, and hashing it, as the updater does before checking the signature. The body
// streams into the file; the process's peak memory must grow by far less than the release.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/context.h"
#include "selfupdate/install.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::selfupdate {
namespace {

constexpr uint64_t kRelease = 268435456 - 1;

long maxRssKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void releaseBytes(uint64_t offset, char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((offset + i) * 131) >> 3);
}

void BM_DownloadAndHashRelease(benchmark::State& state) {
  testing::TempDir dir;
  auto certs = testing::MakeTestCerts(dir.path());
  if (!certs) {
    state.SkipWithError(certs.error().Text().c_str());
    return;
  }
  auto svc = testing::FakeService::StartTLS(certs->ServerCert, certs->ServerKey);
  svc->SetReply("/release.pkg", testing::FakeReply::Stream(kRelease, releaseBytes));
  InstallOptions opts;
  opts.TLS = http::TLSOptions{false, certs->CACert};
  std::string file = dir.Path("stelvarin-agent-9.9.9.pkg");
  long rss_before = maxRssKiB();
  for (auto _ : state) {
    ::unlink(file.c_str());
    if (auto st = downloadTo(base::Context::Background(), svc->URL() + "/release.pkg", file, opts);
        !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    auto digest = fileSHA256(file);
    if (!digest) {
      state.SkipWithError(digest.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(digest->data());
  }
  ::unlink(file.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelease));
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRssKiB()) / 1024;
  state.counters["rss_growth_MiB"] = static_cast<double>(maxRssKiB() - rss_before) / 1024;
}
BENCHMARK(BM_DownloadAndHashRelease)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace stelvarin::selfupdate

BENCHMARK_MAIN();
