// One full read of the host statistics on this machine: CPU, memory, filesystems, interfaces
// and the process list. The host is brought to at least 500 processes with sleeping children
// for the measurement; they are ended when the program ends.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/host.h"

namespace {

using stelvarin::base::Context;
using stelvarin::platform::DefaultHost;

constexpr size_t kTargetProcesses = 500;

// Filled by spawnChildren and emptied by endChildren, before and after the benchmarks run.
std::vector<pid_t> g_children;

// Forks only as many children as are missing: with 320 processes running it starts 180. If the
// list can't be read, have is 0 and all 500 are forked.
void spawnChildren() {
  auto pids = DefaultHost()->Pids(Context::Background());
  size_t have = pids ? pids->size() : 0;
  // Taken before the fork, so that a child can compare it with its current parent.
  pid_t parent = ::getpid();
  while (have + g_children.size() < kTargetProcesses) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl was called. If it died before,
      // the child already has another parent and leaves here. _exit skips the exit handlers and
      // stdio buffers copied from the parent.
      if (::getppid() != parent) _exit(0);
      // pause returns after a handled signal, hence the loop. The child never gets past it and so
      // never forks or runs benchmarks itself.
      for (;;) ::pause();
    }
    // Keeps the children made so far and goes on with a smaller process list.
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    g_children.push_back(pid);
  }
}

void endChildren() {
  // All are killed before the first wait, so they end side by side. The waits then reap them,
  // which would otherwise remain as zombies.
  for (pid_t pid : g_children) ::kill(pid, SIGKILL);
  for (pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
  g_children.clear();
}

void BM_FullHostRead(benchmark::State& state) {
  auto host = DefaultHost();
  const Context ctx = Context::Background();
  size_t processes = 0;
  for (auto _ : state) {
    auto cpu = host->CPUTimes(ctx, false);
    auto vm = host->VirtualMemory(ctx);
    auto sw = host->SwapMemory(ctx);
    auto parts = host->Partitions(ctx);
    size_t usages = 0;
    if (parts) {
      // Adds 1 for each filesystem whose usage could be read, which also puts the result to use.
      for (const auto& p : *parts) usages += host->Usage(ctx, p.Mountpoint).has_value();
    }
    auto ifs = host->Interfaces(ctx);
    auto io = host->IOCounters(ctx);
    auto procs = host->Processes(ctx);
    // Counts the children too, so the reported counter shows whether the intended number was
    // reached; it is 0 if the last read failed.
    processes = procs ? procs->size() : 0;
    benchmark::DoNotOptimize(cpu);
    benchmark::DoNotOptimize(vm);
    benchmark::DoNotOptimize(sw);
    benchmark::DoNotOptimize(usages);
    benchmark::DoNotOptimize(ifs);
    benchmark::DoNotOptimize(io);
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_FullHostRead)->Unit(benchmark::kMillisecond);

void BM_ProcessList(benchmark::State& state) {
  auto host = DefaultHost();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto procs = host->Processes(ctx);
    benchmark::DoNotOptimize(procs);
  }
}
BENCHMARK(BM_ProcessList)->Unit(benchmark::kMillisecond);

// What the process collector reads per entry: the ids, then every command line.
void BM_PidsAndCommandLines(benchmark::State& state) {
  auto host = DefaultHost();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto pids = host->Pids(ctx);
    if (pids) {
      // The ids are a snapshot: a process may end before its command line is read.
      for (int32_t pid : *pids) benchmark::DoNotOptimize(host->ProcessCmdline(ctx, pid));
    }
  }
}
BENCHMARK(BM_PidsAndCommandLines)->Unit(benchmark::kMillisecond);

void BM_FilesystemsAndUsage(benchmark::State& state) {
  auto host = DefaultHost();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto parts = host->Partitions(ctx);
    if (parts) {
      for (const auto& p : *parts) benchmark::DoNotOptimize(host->Usage(ctx, p.Mountpoint));
    }
  }
}
BENCHMARK(BM_FilesystemsAndUsage)->Unit(benchmark::kMicrosecond);

void BM_InterfacesAndCounters(benchmark::State& state) {
  auto host = DefaultHost();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(host->Interfaces(ctx));
    benchmark::DoNotOptimize(host->IOCounters(ctx));
  }
}
BENCHMARK(BM_InterfacesAndCounters)->Unit(benchmark::kMicrosecond);

void BM_CPUAndMemory(benchmark::State& state) {
  auto host = DefaultHost();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(host->CPUTimes(ctx, false));
    benchmark::DoNotOptimize(host->VirtualMemory(ctx));
    benchmark::DoNotOptimize(host->SwapMemory(ctx));
  }
}
BENCHMARK(BM_CPUAndMemory)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of using the library's macro because the children must exist before the
// first benchmark and be ended after the last. Unrecognized arguments skip the benchmarks but
// still reach endChildren. If the program exits earlier, the death signal set in each child ends
// it.
int main(int argc, char** argv) {
  spawnChildren();
  benchmark::Initialize(&argc, argv);
  if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  endChildren();
  return 0;
}
