#pragma once

#include <ifaddrs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/host.h"

namespace stelvarin::platform::linux_impl {

// Where the Linux host statistics read from. The defaults are the live system; tests point them
// at a fixture tree.
struct Roots {
  std::string Proc = "/proc";
  std::string Etc = "/etc";  // os-release, debian_version
  std::string Utmp = "/var/run/utmp";
};

// Files of procfs and /etc are read whole up to this size; procfs does not report their sizes.
inline constexpr size_t kMaxHostFileBytes = 16u << 20;

// ReadFileAt reads rel (relative to dirfd) to its end or to cap bytes, whichever comes first;
// shown names the file in errors. ESRCH (a process that ended between the open and the read)
// counts as a file that does not exist. Exposed for its tests.
base::Result<std::string> ReadFileAt(int dirfd, const char* rel, std::string_view shown,
                                     size_t cap = kMaxHostFileBytes);

// The pid a directory entry of procfs names: a whole positive decimal number, else none.
std::optional<int32_t> ParsePid(std::string_view name);

// The command name in <procfd>/<pid_dir>/comm without its line feed, none when it cannot be
// read (the process ended, or is not ours to look at). The file is opened without following a
// link or blocking, and at most 64 bytes are read (the kernel writes 16).
std::optional<std::string> CommAt(int procfd, std::string_view pid_dir);

// Hands each line of the procfs table at path (without its line feed) to row, reading through
// a buffer of buffer_bytes, so that a table of many sockets costs no more memory than that; a
// line longer than the buffer is skipped. row returns false to stop; the context is looked at
// every 256 lines, and its end is the result.
base::Status ForEachTableRow(const base::Context& ctx, const std::string& path, size_t buffer_bytes,
                             const std::function<bool(std::string_view)>& row);

// Host statistics from procfs, /etc, utmp, getifaddrs and statvfs.
class LinuxHost final : public Host {
 public:
  explicit LinuxHost(Roots roots = {});

  base::Result<std::vector<CPUTimesStat>> CPUTimes(const base::Context& ctx, bool percpu) override;
  base::Result<VirtualMemoryStat> VirtualMemory(const base::Context& ctx) override;
  base::Result<SwapMemoryStat> SwapMemory(const base::Context& ctx) override;
  base::Result<std::vector<PartitionStat>> Partitions(const base::Context& ctx) override;
  base::Result<UsageStat> Usage(const base::Context& ctx, const std::string& path) override;
  base::Result<bool> StillMounted(const base::Context& ctx, const PartitionStat& part,
                                  const MountID& recorded) override;
  base::Result<std::vector<InterfaceStat>> Interfaces(const base::Context& ctx) override;
  base::Result<std::vector<IOCountersStat>> IOCounters(const base::Context& ctx) override;
  base::Result<std::vector<std::string>> DefaultGateways(const base::Context& ctx) override;
  base::Result<std::vector<int32_t>> Pids(const base::Context& ctx) override;
  base::Result<std::string> ProcessCmdline(const base::Context& ctx, int32_t pid) override;
  base::Result<ProcessTimes> ProcessCPUTimes(const base::Context& ctx, int32_t pid) override;
  base::Result<ProcessMemory> ProcessMemoryInfo(const base::Context& ctx, int32_t pid) override;
  base::Result<std::unique_ptr<CmdlineReader>> CmdlineScan(const base::Context& ctx) override;
  base::Result<std::vector<ProcessStat>> Processes(const base::Context& ctx) override;
  base::Result<HostInfoStat> Info(const base::Context& ctx) override;
  base::Result<uint64_t> Uptime(const base::Context& ctx) override;
  base::Result<uint64_t> BootTime(const base::Context& ctx) override;
  base::Result<std::vector<UserStat>> Users(const base::Context& ctx) override;
  base::Result<LoadAvgStat> LoadAverage(const base::Context& ctx) override;
  base::Result<std::string> KernelRelease(const base::Context& ctx) override;

  // Replaces getifaddrs, for tests: fills *list and returns 0, or returns -1 with errno set.
  // The list is released with free_list.
  struct IfaddrsSource {
    std::function<int(struct ifaddrs**)> get;
    std::function<void(struct ifaddrs*)> free_list;
  };
  void SetIfaddrsSource(IfaddrsSource src) { ifaddrs_ = std::move(src); }

 private:
  base::Result<std::string> read(const std::string& rel) const;

  Roots roots_;
  double ticks_;
  uint64_t page_size_;
  IfaddrsSource ifaddrs_;
};

}  // namespace stelvarin::platform::linux_impl
