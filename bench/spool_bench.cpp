// Packing spool events into report snapshots: 100,000 valid events from 100 files, delivered
// post by post with the largest budget a report leaves; and the reads of a steady cycle.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "log/logger.h"
#include "spool/event.h"
#include "spool/reader.h"

namespace stelvarin::spool {
namespace {

constexpr int kFiles = 100;
constexpr int kEventsPerFile = 1000;
constexpr int64_t kBudget = 1040384;

Event sampleEvent(int file, int i) {
  Event e;
  e.V = 1;
  e.Type = "ssh.login_failed";
  e.Severity = "warning";
  e.Title = "Failed password for invalid user admin from 203.0.113." + std::to_string(i % 250);
  e.Detail = "sshd[" + std::to_string(1000 + i) +
             "]: Failed password for invalid user admin from 203.0.113.7 port 52144 ssh2";
  e.OccurredAt = "2026-03-04T05:06:07Z";
  e.DedupeKey = "ssh-fail-" + std::to_string(file) + "-" + std::to_string(i);
  e.Labels = {
      {"user", "admin"}, {"source_ip", "203.0.113.7"}, {"service", "sshd"}, {"host", "fw-01"}};
  return e;
}

class SpoolDir {
 public:
  SpoolDir() {
    std::string tmpl = "/tmp/stelvarin-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    spool_ = root_ + "/spool";
  }
  ~SpoolDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Writes the files one at a time, so the benchmark itself holds one file's text at most.
  void Fill() {
    ::mkdir(spool_.c_str(), 0700);
    ::mkdir((spool_ + "/events").c_str(), 0700);
    bytes_ = 0;
    for (int f = 0; f < kFiles; ++f) {
      std::string content;
      for (int i = 0; i < kEventsPerFile; ++i) content += EncodeEvent(sampleEvent(f, i)) + "\n";
      char name[64];
      std::snprintf(name, sizeof name, "/events/bench-%03d.jsonl", f);
      if (!base::WriteFileAtomic(spool_ + name, content)) std::abort();
      bytes_ += content.size();
    }
  }
  const std::string& root() const { return root_; }
  const std::string& spool() const { return spool_; }
  size_t bytes() const { return bytes_; }

 private:
  std::string root_, spool_;
  size_t bytes_ = 0;
};

long maxRssKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_PackSpoolEvents(benchmark::State& state) {
  SpoolDir dir;
  // The temporary directory is this process's own: trust its user, as with a spool volume.
  auto reader = New(dir.spool(), {WithLogger(log::Logger::Discard()), WithOwnVolume(dir.root())});
  int64_t events = 0, posts = 0, largest = 0;
  long rss_before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dir.Fill();
    if (rss_before == 0) rss_before = maxRssKiB();
    state.ResumeTiming();
    while (true) {
      NextResult res = reader->Next(16, kBudget);
      if (res.snapshots.empty()) break;
      for (const auto& s : res.snapshots) {
        int64_t n = static_cast<int64_t>(s.Payload["events"].size());
        events += n;
        largest = std::max(largest, n);
      }
      ++posts;
      res.commit();
    }
  }
  if (events != static_cast<int64_t>(state.iterations()) * kFiles * kEventsPerFile) {
    state.SkipWithError("not every event was delivered");
  }
  state.SetItemsProcessed(events);
  state.counters["posts_per_pass"] = static_cast<double>(posts) / state.iterations();
  state.counters["max_events_per_post"] = static_cast<double>(largest);
  state.counters["spool_MiB"] = static_cast<double>(dir.bytes()) / (1 << 20);
  // Peak resident size of the whole process, against the spool's size on disk.
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRssKiB()) / 1024;
  state.counters["rss_growth_KiB"] = static_cast<double>(maxRssKiB() - rss_before);
}
BENCHMARK(BM_PackSpoolEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// A steady cycle's reads of a spool that holds identity facts and no events: the identity, the
// first batch's data and the pending count after the post. Arg 0 checks the spool at every read
// (as outside a cycle), arg 1 once for the cycle.
void BM_CycleReads(benchmark::State& state) {
  SpoolDir dir;
  ::mkdir(dir.spool().c_str(), 0700);
  ::mkdir((dir.spool() + "/events").c_str(), 0700);
  if (!base::WriteFileAtomic(dir.spool() + "/identity.json", R"({"korvalis_version":"2.4.1"})")) {
    std::abort();
  }
  auto reader = New(dir.spool(), {WithLogger(log::Logger::Discard()), WithOwnVolume(dir.root())});
  const bool once = state.range(0) == 1;
  for (auto _ : state) {
    auto cycle = once ? reader->BeginCycle() : Reader::Cycle();
    auto id = reader->Identity();
    if (!id) state.SkipWithError("no identity facts");
    auto res = reader->Next(15, kBudget);
    benchmark::DoNotOptimize(res);
    benchmark::DoNotOptimize(reader->Pending());
  }
}
BENCHMARK(BM_CycleReads)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ParseEvent(benchmark::State& state) {
  std::string line = EncodeEvent(sampleEvent(1, 1));
  for (auto _ : state) {
    auto ev = ParseEvent(line);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseEvent);

}  // namespace
}  // namespace stelvarin::spool

BENCHMARK_MAIN();
