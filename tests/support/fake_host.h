#pragma once

// A Host whose answers the test sets. Every answer starts as the error "fake: not set".
// CPU samples can be queued: each CPUTimes call takes the next one (the last one repeats).
// Usage answers can be set per path (usage_by_path, else usage); a mount point not in mount_ids
// holds a mount whose identity never changes. Partitions, Interfaces, IOCounters and
// DefaultGateways count their calls, and partitions_hook runs inside every
// Partitions call before it answers (to hold a caller there). Pids answers pids; the command
// lines, CPU times and memory of single processes come from processes, and every command line
// read through CmdlineScan is recorded in cmdline_reads. cpu_times_errors and memory_errors make
// those reads fail for a pid.

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/host.h"

namespace stelvarin::testing {

class FakeHost final : public platform::Host {
 public:
  template <class T>
  using R = base::Result<T>;

  static base::Error NotSet() { return base::MakeError("fake: not set"); }

  std::deque<R<std::vector<platform::CPUTimesStat>>> cpu_samples;
  R<platform::VirtualMemoryStat> virtual_memory = std::unexpected(NotSet());
  R<platform::SwapMemoryStat> swap_memory = std::unexpected(NotSet());
  R<std::vector<platform::PartitionStat>> partitions = std::unexpected(NotSet());
  R<platform::UsageStat> usage = std::unexpected(NotSet());
  std::map<std::string, R<platform::UsageStat>> usage_by_path;
  std::map<std::string, R<std::optional<platform::MountID>>> mount_ids;
  R<std::vector<platform::InterfaceStat>> interfaces = std::unexpected(NotSet());
  R<std::vector<platform::IOCountersStat>> io_counters = std::unexpected(NotSet());
  R<std::vector<std::string>> gateways = std::unexpected(NotSet());
  R<std::vector<int32_t>> pids = std::unexpected(NotSet());
  R<std::vector<platform::ProcessStat>> processes = std::unexpected(NotSet());
  R<platform::HostInfoStat> info = std::unexpected(NotSet());
  R<uint64_t> uptime = std::unexpected(NotSet());
  R<uint64_t> boot_time = std::unexpected(NotSet());
  R<std::vector<platform::UserStat>> users = std::unexpected(NotSet());
  R<platform::LoadAvgStat> load = std::unexpected(NotSet());
  R<std::string> kernel_release = std::unexpected(NotSet());

  std::function<void()> partitions_hook;
  std::map<int32_t, base::Error> cpu_times_errors;
  std::map<int32_t, base::Error> memory_errors;

  int cpu_calls = 0;
  int info_calls = 0;
  int partitions_calls = 0;
  int interfaces_calls = 0;
  int io_counters_calls = 0;
  int gateways_calls = 0;
  std::vector<int32_t> cmdline_reads;

  // The counters read under the fake's lock, for tests whose callers run on other threads.
  int Calls(const int& counter) {
    std::lock_guard lock(mu_);
    return counter;
  }

  R<std::vector<platform::CPUTimesStat>> CPUTimes(const base::Context&, bool) override {
    std::lock_guard lock(mu_);
    ++cpu_calls;
    if (cpu_samples.empty()) return std::unexpected(NotSet());
    auto r = cpu_samples.front();
    if (cpu_samples.size() > 1) cpu_samples.pop_front();
    return r;
  }
  R<platform::VirtualMemoryStat> VirtualMemory(const base::Context&) override {
    return virtual_memory;
  }
  R<platform::SwapMemoryStat> SwapMemory(const base::Context&) override { return swap_memory; }
  R<std::vector<platform::PartitionStat>> Partitions(const base::Context&) override {
    {
      std::lock_guard lock(mu_);
      ++partitions_calls;
    }
    if (partitions_hook) partitions_hook();
    return partitions;
  }
  R<platform::UsageStat> Usage(const base::Context&, const std::string& path) override {
    auto it = usage_by_path.find(path);
    if (it == usage_by_path.end()) return usage;
    return it->second;
  }
  R<std::optional<platform::MountID>> MountIdentity(const base::Context&,
                                                    const platform::PartitionStat& part) override {
    std::lock_guard lock(mu_);
    auto it = mount_ids.find(part.Mountpoint);
    if (it == mount_ids.end()) return std::optional<platform::MountID>(platform::MountID{});
    return it->second;
  }
  R<std::vector<platform::InterfaceStat>> Interfaces(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++interfaces_calls;
    return interfaces;
  }
  R<std::vector<platform::IOCountersStat>> IOCounters(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++io_counters_calls;
    return io_counters;
  }
  R<std::vector<std::string>> DefaultGateways(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++gateways_calls;
    return gateways;
  }
  R<std::vector<int32_t>> Pids(const base::Context&) override { return pids; }
  R<std::string> ProcessCmdline(const base::Context&, int32_t pid) override {
    if (!processes) return std::unexpected(processes.error());
    for (const auto& p : *processes) {
      if (p.Pid == pid) return p.Cmdline;
    }
    return std::unexpected(base::MakeError(base::kNotExist, "process not found"));
  }
  R<platform::ProcessTimes> ProcessCPUTimes(const base::Context&, int32_t pid) override {
    if (!processes) return std::unexpected(processes.error());
    if (auto it = cpu_times_errors.find(pid); it != cpu_times_errors.end()) {
      return std::unexpected(it->second);
    }
    for (const auto& p : *processes) {
      if (p.Pid == pid) return p.Times;
    }
    return std::unexpected(base::MakeError(base::kNotExist, "process not found"));
  }
  R<platform::ProcessMemory> ProcessMemoryInfo(const base::Context&, int32_t pid) override {
    if (!processes) return std::unexpected(processes.error());
    if (auto it = memory_errors.find(pid); it != memory_errors.end()) {
      return std::unexpected(it->second);
    }
    for (const auto& p : *processes) {
      if (p.Pid == pid) return p.Memory;
    }
    return std::unexpected(base::MakeError(base::kNotExist, "process not found"));
  }
  R<std::unique_ptr<platform::CmdlineReader>> CmdlineScan(const base::Context&) override {
    struct Reader final : platform::CmdlineReader {
      FakeHost& host;
      std::string last;
      explicit Reader(FakeHost& h) : host(h) {}
      R<std::string_view> Read(int32_t pid) override {
        std::lock_guard lock(host.mu_);
        host.cmdline_reads.push_back(pid);
        if (!host.processes) return std::unexpected(host.processes.error());
        for (const auto& p : *host.processes) {
          if (p.Pid == pid) {
            last = p.Cmdline;
            return std::string_view(last);
          }
        }
        return std::unexpected(base::MakeError(base::kNotExist, "process not found"));
      }
    };
    return std::unique_ptr<platform::CmdlineReader>(new Reader(*this));
  }
  R<std::vector<platform::ProcessStat>> Processes(const base::Context&) override {
    return processes;
  }
  R<platform::HostInfoStat> Info(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++info_calls;
    return info;
  }
  R<uint64_t> Uptime(const base::Context&) override { return uptime; }
  R<uint64_t> BootTime(const base::Context&) override { return boot_time; }
  R<std::vector<platform::UserStat>> Users(const base::Context&) override { return users; }
  R<platform::LoadAvgStat> LoadAverage(const base::Context&) override { return load; }
  R<std::string> KernelRelease(const base::Context&) override { return kernel_release; }

 private:
  std::mutex mu_;
};

}  // namespace stelvarin::testing
