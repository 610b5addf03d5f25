// One collection of the process collector against a bare C loop doing the same reads.
//
// The host is brought to at least 500 processes with sleeping children whose command lines read
// "worker marker-NNNN 600". The collector holds 20 entries: 10 match children spread over the
// pid range, 10 match nothing (and so read every command line). The list is fetched once from
// the fake service before timing. The bare loop does in one pass what the collector must:
// opendir/readdir of /proc, open/read/close of each /proc/PID/cmdline that some entry still
// needs (no match yet, or a match above it), NULs turned to blanks, a substring test per such
// entry, then each match's stat file. Goal: the median CPU time of one Collect at most 1.2 times
// the loop's.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "collectors/process/process.h"
#include "tests/support/fake_service.h"

namespace {

namespace st = stelvarin;

constexpr size_t kTargetProcesses = 500;
constexpr int kMatching = 10;
constexpr int kMissing = 10;

std::vector<pid_t> g_children;
std::vector<std::string> g_names;  // the 20 process names, matching ones first

std::string childName(size_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "worker marker-%04zu", i);
  return buf;
}

void spawnChildren() {
  size_t have = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) have += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    ::closedir(d);
  }
  const size_t want = std::max<size_t>(kTargetProcesses > have ? kTargetProcesses - have : 0, 100);
  const pid_t parent = ::getpid();
  for (size_t i = 0; i < want; ++i) {
    const std::string argv0 = childName(i);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(0);
      ::execlp("sleep", argv0.c_str(), "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    g_children.push_back(pid);
  }
  for (int k = 0; k < kMatching; ++k) {
    g_names.push_back(childName((g_children.size() - 1) * k / (kMatching - 1)));
  }
  for (int k = 0; k < kMissing; ++k) {
    g_names.push_back("no such process " + std::to_string(::getpid()) + "-" + std::to_string(k));
  }
}

void endChildren() {
  for (pid_t pid : g_children) ::kill(pid, SIGKILL);
  for (pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
}

double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads a whole small file into buf (grown as needed); the length, or -1.
ssize_t readAll(const char* path, std::vector<char>& buf) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(len);
}

// The bare loop: in one pass over /proc, the lowest pid whose command line holds each name, then
// the stat file of each match.
size_t bareLoop() {
  static std::vector<char> buf(4096);
  std::vector<long> match(g_names.size(), -1);
  char path[64];
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    bool wanted = false;
    for (long m : match) wanted |= m < 0 || pid < m;
    if (!wanted) continue;
    std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    ssize_t n = readAll(path, buf);
    if (n < 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[static_cast<size_t>(i)] == '\0') buf[static_cast<size_t>(i)] = ' ';
    }
    for (size_t k = 0; k < g_names.size(); ++k) {
      if ((match[k] < 0 || pid < match[k]) &&
          ::memmem(buf.data(), static_cast<size_t>(n), g_names[k].data(), g_names[k].size()) !=
              nullptr) {
        match[k] = pid;
      }
    }
  }
  ::closedir(d);
  size_t found = 0;
  for (long m : match) {
    if (m < 0) continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", m);
    if (readAll(path, buf) > 0) ++found;
  }
  return found;
}

std::unique_ptr<st::testing::FakeService> g_service;
std::shared_ptr<st::collectors::process::Collector> g_collector;

void setUpCollector() {
  std::string list = "[";
  for (size_t i = 0; i < g_names.size(); ++i) {
    if (i > 0) list += ",";
    list += R"({"app_name":"bench","display_name":"Bench","process_name":")" + g_names[i] +
            R"(","enabled":true})";
  }
  list += "]";
  g_service = st::testing::FakeService::Start();
  g_service->SetReply(
      "/agent/processes",
      st::testing::FakeReply::Of(200, R"({"success":true,"data":{"processes":)" + list + "}}"));
  g_collector = st::collectors::process::NewCollector(
      {true, std::chrono::hours(24), "/agent/processes"}, "bench", st::base::Secret("stvag_b"),
      g_service->URL(), {st::collectors::process::WithLogger(st::log::Logger::Discard())});
  (void)g_collector->Collect(st::base::Context::Background());  // fetches the list once
}

size_t collectOnce() {
  auto r = g_collector->Collect(st::base::Context::Background());
  size_t up = 0;
  if (r) {
    for (const auto& m : *r) up += m.Name.starts_with("process_up_") && m.Value == 1;
  }
  return up;
}

void BM_ProcessCollect(benchmark::State& state) {
  size_t up = 0;
  for (auto _ : state) up = collectOnce();
  state.counters["found"] = static_cast<double>(up);
}
BENCHMARK(BM_ProcessCollect)->Unit(benchmark::kMillisecond);

void BM_BareLoop(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) found = bareLoop();
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Interleaved runs, so that a busy machine slows both alike.
void compare() {
  constexpr int kRuns = 41;
  std::vector<double> collect, loop;
  for (int i = 0; i < kRuns; ++i) {
    double t0 = threadCPUSeconds();
    benchmark::DoNotOptimize(collectOnce());
    double t1 = threadCPUSeconds();
    benchmark::DoNotOptimize(bareLoop());
    double t2 = threadCPUSeconds();
    collect.push_back(t1 - t0);
    loop.push_back(t2 - t1);
  }
  const double c = median(collect), l = median(loop);
  std::printf("processes spawned: %zu, entries: %zu\n", g_children.size(), g_names.size());
  std::printf(
      "median CPU per collection: Collect %.3f ms, bare loop %.3f ms, ratio %.3f (goal <= 1.2)\n",
      c * 1e3, l * 1e3, c / l);
}

}  // namespace

int main(int argc, char** argv) {
  spawnChildren();
  setUpCollector();
  benchmark::Initialize(&argc, argv);
  if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  compare();
  g_collector.reset();
  g_service.reset();
  endChildren();
  return 0;
}
