// The agent's real collection path in-process: the host collectors reading this machine's /proc,
// the agent's own readings, the device identity, the change filter, batching and the encoding of
// every post (JSON, then gzip as the service allows it), with a transmitter that accepts every
// post. Nothing sleeps between cycles.
//   BM_Cycle: CPU time of the whole process (every thread) per cycle, in steady state.
//   BM_CycleDatabasesVisible: the same over the host's own process table, without and with
//             processes named as database servers that the agent cannot reach.
//   BM_Soak:  20,000 cycles; the heap in use (mallinfo2) after a warm-up of 1,000 cycles and at
//             the end, and the growth per 1,000 cycles in between and over the second half.
//             mallinfo2 counts chunks parked in the threads' malloc caches as in use; run with
//             GLIBC_TUNABLES=glibc.malloc.tcache_count=0 to take those out.
//   BM_Footprint: what a user sees after 1,000 cycles: the process's Pss_Anon and its heap part
//             (anonymous memory outside the program's and libraries' own pages), and how much
//             the heap part grew over the second half. The heap is the whole process's, so run
//             each on its own: --benchmark_filter=BM_Footprint/1000/1/ (the cycle as the agent
//             runs it: free() hands the heap's free top back past its fixed trim threshold, and
//             ReleaseFreeMemory trims what an unusual cycle leaves free below it),
//             BM_Footprint/1000/0/ (no ReleaseFreeMemory) and BM_Footprint/1000/2/ (malloc_trim
//             after every cycle). trim_us_per_cycle is the time the hand-back (or the look at
//             the free memory) takes, on the thread's CPU clock, beside the whole cycle's process
//             CPU time; trims counts the cycles after which memory went back, free_kib and
//             free_top_kib are the heap's free memory and free top at the end.
// The malloc arenas and thresholds are set as the agent sets them at start-up; MALLOC_ARENA_MAX,
// MALLOC_TRIM_THRESHOLD_ and the like in the environment still choose others.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "bench/resident.h"
#include "http/gzip.h"
#include "log/logger.h"
#include "platform/heap.h"
#include "transmit/transmitter.h"
#include "transmit/wire.h"

namespace {

using namespace stelvarin;

// Formats every line as the agent does and throws it away.
class DiscardSink final : public log::Sink {
 public:
  void Write(std::string_view line) override { bytes_ += line.size(); }

 private:
  std::atomic<size_t> bytes_{0};
};

// Encodes and compresses every post as the HTTP transmitter does once the service allows gzip,
// then reports it delivered.
class AcceptingTransmitter final : public transmit::MetricTransmitter {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Send(const base::Context&, const std::vector<metrics::Metric>& readings,
                    const std::vector<metrics::Snapshot>& snapshots) override {
    if (readings.empty() && snapshots.empty()) return base::Ok();
    transmit::PayloadHeader header{.Version = "1.4.0",
                                   .Hostname = "soak-host",
                                   .AgentUID = "4f6c2a9e-3b1d-4c8e-9a7f-0d2e5b6c7a81",
                                   .TenantID = "tenant0042",
                                   .LatencyMs = 42,
                                   .SelfUpdate = "enabled"};
    std::string body;
    transmit::EncodePayload(header, readings, snapshots, body);
    if (body.size() >= 1024) {
      auto gz = http::Gzip(body, 1);
      benchmark::DoNotOptimize(gz);
    }
    ++posts;
    sentReadings += readings.size();
    for (const auto& m : readings) {
      if (m.Value == 1 && m.Name.ends_with("_connection_failed")) failedCollectors.insert(m.Name);
    }
    return base::Ok();
  }

  size_t posts = 0;
  size_t sentReadings = 0;
  std::set<std::string> failedCollectors;
};

// A temporary directory for the agent's files, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "stv-soak-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

struct Rig {
  ScratchDir dir;
  std::shared_ptr<AcceptingTransmitter> tx = std::make_shared<AcceptingTransmitter>();
  std::shared_ptr<agent::Agent> agent;
};

// An agent with the host collectors on and every other collector off (the database collectors,
// always registered, find no server unless hostProcesses lets them look at the host's process
// table), its files in a scratch directory, logging at info level as it runs by default.
std::unique_ptr<Rig> makeRig(benchmark::State& state, bool hostProcesses = false) {
  auto rig = std::make_unique<Rig>();
  if (!rig->dir.ok()) {
    state.SkipWithError("cannot create a scratch directory");
    return nullptr;
  }
  config::Config cfg;
  cfg.TenantID = "tenant0042";
  cfg.ServerURL = "http://127.0.0.1:1";
  cfg.SpoolDir = rig->dir.Path("spool");
  cfg.AgentIDFile = rig->dir.Path("agent_id");
  cfg.TripwireStatePath = rig->dir.Path("tripwire.json");
  cfg.FIMManifestPath = rig->dir.Path("fim-manifest.json");
  auto& t = cfg.Collectors;
  for (bool* off : {&t.Container, &t.VM, &t.SecurityAuth, &t.SecuritySSHConfig, &t.SecurityPorts,
                    &t.SecurityPackages, &t.OPNsense, &t.Synology, &t.SecurityLangPackages, &t.CIS,
                    &t.FIM, &t.K8sJobs, &t.K8sAvailability, &t.K8sResources, &t.K8sCNPG,
                    &t.K8sIngress, &t.K8sIngressLogs, &t.Kubernetes}) {
    *off = false;
  }
  t.CPU = t.Memory = t.System = t.Disk = t.Network = true;
  agent::Options opts;
  opts.transmitter = rig->tx;
  // The database collectors are always registered and look for their servers' processes: a
  // server that runs on this machine (another test's, say) would make them log in every cycle.
  // The check is pinned, so that the cycle measured is the agent's, whatever the host runs.
  if (!hostProcesses) {
    opts.catalog.mysqlProbes.processRunning = [] { return false; };
    opts.catalog.postgresqlProbes.processRunning = [] { return false; };
  }
  log::Logger logger(std::make_shared<DiscardSink>(), log::Level::kInfo);
  auto a = agent::Agent::New(&cfg, logger, "1.4.0", std::move(opts));
  if (!a) {
    state.SkipWithError(("cannot build the agent: " + a.error().Text()).c_str());
    return nullptr;
  }
  rig->agent = *a;
  return rig;
}

void shutdown(Rig& rig) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::CancelOnDestroy release(cancel);
  (void)rig.agent->Shutdown(ctx);
}

bool cycle(Rig& rig, benchmark::State& state) {
  if (auto st = rig.agent->collectAndTransmit(base::Context::Background()); !st) {
    state.SkipWithError(("cycle failed: " + st.error().Text()).c_str());
    return false;
  }
  return true;
}

// The heap in use: chunks handed out from every arena plus those mapped on their own.
double heapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Cycle(benchmark::State& state) {
  auto rig = makeRig(state);
  if (!rig) return;
  // The first cycles send everything; from then on the change filter is in steady state.
  for (int i = 0; i < 20; ++i) {
    if (!cycle(*rig, state)) return;
  }
  size_t posts = rig->tx->posts, readings = rig->tx->sentReadings;
  for (auto _ : state) {
    if (!cycle(*rig, state)) break;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["posts_per_cycle"] = static_cast<double>(rig->tx->posts - posts) / n;
  state.counters["sent_per_cycle"] = static_cast<double>(rig->tx->sentReadings - readings) / n;
  shutdown(*rig);
}
BENCHMARK(BM_Cycle)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Soak(benchmark::State& state) {
  const int warmup = static_cast<int>(state.range(0));
  const int total = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto rig = makeRig(state);
    if (!rig) return;
    double cpu_start = processCPUSeconds();
    const int half = warmup + (total - warmup) / 2;
    double after_warmup = 0;
    double at_half = 0;
    double peak = 0;
    for (int i = 1; i <= total; ++i) {
      if (!cycle(*rig, state)) return;
      if (i == warmup) after_warmup = heapInUse();
      if (i == half) at_half = heapInUse();
      if (i >= warmup && i % 1000 == 0) peak = std::max(peak, heapInUse());
    }
    const double end = heapInUse();
    const double cpu = processCPUSeconds() - cpu_start;
    state.counters["heap_after_warmup"] = after_warmup;
    state.counters["heap_end"] = end;
    state.counters["heap_peak_after_warmup"] = peak;
    state.counters["growth_per_1000_cycles"] =
        (end - after_warmup) / (static_cast<double>(total - warmup) / 1000.0);
    // A leak grows as fast in the second half; memory that settles (caches filling up) does not.
    state.counters["growth_per_1000_cycles_2nd_half"] =
        (end - at_half) / (static_cast<double>(total - half) / 1000.0);
    state.counters["cpu_us_per_cycle"] = cpu * 1e6 / total;
    state.counters["cycles"] = total;
    shutdown(*rig);
  }
}
BENCHMARK(BM_Soak)->Args({1000, 20000})->Iterations(1)->Unit(benchmark::kSecond);

double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Footprint(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);  // 0 never, 1 as the agent does, 2 after every cycle
  const bool trim = mode != 0;
  for (auto _ : state) {
    auto rig = makeRig(state);
    if (!rig) return;
    bench::AnonFootprint half;
    double trim_seconds = 0;
    int trims = 0;
    const double cpu_start = processCPUSeconds();
    for (int i = 1; i <= total; ++i) {
      // collectAndTransmit's two steps, so that the hand-back can be timed on its own.
      if (auto st = rig->agent->collectAndSend(base::Context::Background()); !st) {
        state.SkipWithError(("cycle failed: " + st.error().Text()).c_str());
        return;
      }
      if (trim) {
        const double t0 = threadCPUSeconds();
        if (mode == 2) {
          ::malloc_trim(0);
          ++trims;
        } else {
          trims += platform::ReleaseFreeMemory();
        }
        trim_seconds += threadCPUSeconds() - t0;
      }
      if (i == total / 2) half = bench::anonFootprintKiB();
    }
    const double cpu = processCPUSeconds() - cpu_start;
    const bench::AnonFootprint end = bench::anonFootprintKiB();
    if (end.total < 0) {
      state.SkipWithError("cannot read /proc/self/smaps_rollup");
      return;
    }
    state.counters["pss_anon_kib"] = static_cast<double>(end.total);
    state.counters["heap_kib"] = static_cast<double>(end.heap);
    state.counters["libraries_kib"] = static_cast<double>(end.libraries);
    state.counters["heap_growth_2nd_half_kib"] = static_cast<double>(end.heap - half.heap);
    state.counters["pss_anon_growth_2nd_half_kib"] = static_cast<double>(end.total - half.total);
    state.counters["cpu_us_per_cycle"] = cpu * 1e6 / total;
    if (trim) state.counters["trim_us_per_cycle"] = trim_seconds * 1e6 / total;
    state.counters["trims"] = trims;
    const struct mallinfo2 mi = ::mallinfo2();
    state.counters["free_kib"] = static_cast<double>(mi.fordblks) / 1024.0;
    state.counters["free_top_kib"] = static_cast<double>(mi.keepcost) / 1024.0;
    shutdown(*rig);
  }
}
BENCHMARK(BM_Footprint)
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({1000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Processes named as database servers that listen nowhere this host can reach (a server in a
// container without a published port): a sleep run through links named "postgres" and
// "mariadbd", gone when this ends.
class VisibleDatabases {
 public:
  VisibleDatabases() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "stv-dbnames-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    for (const char* name : {"postgres", "mariadbd"}) {
      const std::string link = dir_ + "/" + name;
      if (::symlink("/bin/sleep", link.c_str()) != 0) return;
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(link.c_str(), name, "3600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid < 0) return;
      pids_.push_back(pid);
    }
  }
  ~VisibleDatabases() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return pids_.size() == 2; }

 private:
  std::string dir_;
  std::vector<pid_t> pids_;
};

// CPU time of the children waited for so far.
double childrenCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The host-only cycle over the host's real process table, with no database process visible
// (/0) and with an unreachable "postgres" and "mariadbd" visible (/1): what a host costs whose
// database runs in a container without a published port. failed_collectors counts the
// collectors that reported a failed login: the PostgreSQL one switches on for its process
// alone, the MySQL one also wants its socket at a usual place, so /1 shows 1. Run it where no
// database server of the host's own runs, or /0 measures that server's logins.
void BM_CycleDatabasesVisible(benchmark::State& state) {
  std::optional<VisibleDatabases> visible;
  if (state.range(0) == 1) {
    visible.emplace();
    if (!visible->ok()) {
      state.SkipWithError("cannot start the processes named as database servers");
      return;
    }
  }
  auto rig = makeRig(state, /*hostProcesses=*/true);
  if (!rig) return;
  for (int i = 0; i < 20; ++i) {
    if (!cycle(*rig, state)) return;
  }
  const double children_start = childrenCPUSeconds();
  for (auto _ : state) {
    if (!cycle(*rig, state)) break;
  }
  // The programs the cycle ran, which the process's own CPU clock leaves out.
  state.counters["child_cpu_us_per_cycle"] =
      (childrenCPUSeconds() - children_start) * 1e6 / static_cast<double>(state.iterations());
  state.counters["failed_collectors"] = static_cast<double>(rig->tx->failedCollectors.size());
  shutdown(*rig);
}
BENCHMARK(BM_CycleDatabasesVisible)
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Before Google Benchmark or the agent start a thread, as the agent's main does.
  stelvarin::platform::TuneHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
