// One collection of the process collector on a host with 20,000 processes and 1, 10 or 30
// watched entries.
//
// A host with that many processes is not made here: the process table is a tree of 20,000
// process directories (pids 1 to 20,000, each with its cmdline and stat files) in a scratch
// directory of /dev/shm (or the temporary directory), read by the real Linux host statistics
// pointed at it, so every command line costs an open, a read and a close as on /proc. The tree
// is written newest pid first, so that it lists in ascending order as /proc does. Half of the
// entries name a process (their pids spread evenly over the table), half name none and so have
// to look at every process; the single entry names none. The list is fetched once from the fake
// service before timing.
//   BM_ProcessCollection/N: time and CPU time of one Collect with N entries; found: the
//             entries reported as running.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collectors/process/process.h"
#include "platform/linux/host_linux.h"
#include "tests/support/fake_service.h"

namespace {

namespace st = stelvarin;
namespace fs = std::filesystem;

constexpr int kProcesses = 20000;

std::string g_root;

bool writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

std::string presentName(int pid) { return "/opt/app/bin/service-" + std::to_string(pid); }

// The cmdline and stat files of one process: "<argv0>\0--config\0/etc/<n>.conf\0".
bool writeProcess(int pid) {
  const std::string dir = g_root + "/" + std::to_string(pid);
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  std::string cmdline = presentName(pid);
  cmdline.push_back('\0');
  cmdline += "--config";
  cmdline.push_back('\0');
  cmdline += "/etc/service-" + std::to_string(pid % 97) + ".conf";
  cmdline.push_back('\0');
  char stat[256];
  std::snprintf(stat, sizeof stat,
                "%d (service-%d) S 1 %d %d 0 -1 4194560 120 0 0 0 %d %d 0 0 20 0 1 0 %d "
                "12582912 %d 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
                pid, pid, pid, pid, pid % 500, pid % 70, 1000 + pid, 200 + pid % 300);
  return writeFile(dir + "/cmdline", cmdline) && writeFile(dir + "/stat", stat);
}

bool makeTable() {
  std::error_code ec;
  fs::path base = fs::exists("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "stv-proctable-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  g_root = tmpl;
  for (int pid = kProcesses; pid >= 1; --pid) {
    if (!writeProcess(pid)) return false;
  }
  return true;
}

// Entry k of n: odd places name the process at an even spread over the table, even places (and
// a single entry) a name no process has.
std::vector<std::string> entryNames(int n) {
  std::vector<std::string> names;
  const int present = n / 2;
  int next_present = 0;
  for (int k = 0; k < n; ++k) {
    if (k % 2 == 1) {
      ++next_present;
      names.push_back(presentName(kProcesses * next_present / (present + 1)) + " ");
    } else {
      names.push_back("absent-service-" + std::to_string(k));
    }
  }
  return names;
}

struct Rig {
  std::unique_ptr<st::testing::FakeService> service;
  std::shared_ptr<st::collectors::process::Collector> collector;
};

std::map<int, Rig> g_rigs;

Rig& rigFor(int n) {
  auto it = g_rigs.find(n);
  if (it != g_rigs.end()) return it->second;
  std::string list = "[";
  const auto names = entryNames(n);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ",";
    list += R"({"app_name":"bench","display_name":"Bench","process_name":")" + names[i] +
            R"(","enabled":true})";
  }
  list += "]";
  Rig rig;
  rig.service = st::testing::FakeService::Start();
  rig.service->SetReply(
      "/agent/processes",
      st::testing::FakeReply::Of(200, R"({"success":true,"data":{"processes":)" + list + "}}"));
  auto host = std::make_shared<st::platform::linux_impl::LinuxHost>(
      st::platform::linux_impl::Roots{.Proc = g_root});
  rig.collector = st::collectors::process::NewCollector(
      {true, std::chrono::hours(24), "/agent/processes"}, "bench", st::base::Secret("stvag_b"),
      rig.service->URL(),
      {st::collectors::process::WithLogger(st::log::Logger::Discard()),
       st::collectors::process::WithHost(host)});
  (void)rig.collector->Collect(st::base::Context::Background());  // fetches the list once
  return g_rigs.emplace(n, std::move(rig)).first->second;
}

void BM_ProcessCollection(benchmark::State& state) {
  Rig& rig = rigFor(static_cast<int>(state.range(0)));
  size_t up = 0;
  for (auto _ : state) {
    auto r = rig.collector->Collect(st::base::Context::Background());
    up = 0;
    if (r) {
      for (const auto& m : *r) up += m.Name.starts_with("process_up_") && m.Value == 1;
    }
  }
  state.counters["found"] = static_cast<double>(up);
}
BENCHMARK(BM_ProcessCollection)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!makeTable()) {
    std::perror("cannot write the process table");
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  g_rigs.clear();
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  return 0;
}
