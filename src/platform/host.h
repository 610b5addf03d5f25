#pragma once

// The seam between the agent and the operating system for host statistics. Collectors read the
// host only through Host; DefaultHost() gives the implementation for the machine the agent runs
// on, and tests hand collectors a fake or an implementation that reads a fixture tree.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace stelvarin::platform {

// Cumulative CPU times in seconds. Categories the platform does not count are 0.
struct CPUTimesStat {
  std::string CPU;  // "cpu-total" for the combined record, "cpu0", "cpu1", ... per CPU
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
};

// Physical memory in bytes. UsedPercent is Used / Total * 100, and 0 when Total is 0.
struct VirtualMemoryStat {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  double UsedPercent = 0;
};

// Swap in bytes. UsedPercent is Used / Total * 100, and 0 when Total is 0 (a host without swap).
struct SwapMemoryStat {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  double UsedPercent = 0;
};

// One mounted filesystem.
struct PartitionStat {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
  std::vector<std::string> Opts;
};

// What tells the filesystem mounted at a mount point from whatever the path shows once it is
// unmounted: on Linux the device id of the mount point, on FreeBSD the mounted-from name and
// type that statfs gives for the path (Dev 0).
struct MountID {
  uint64_t Dev = 0;
  std::string From;
  std::string Fstype;
  bool operator==(const MountID&) const = default;
};

// Usage of one filesystem. Total = block size x blocks, Free = block size x blocks available
// to unprivileged users, Used = block size x (blocks - free blocks).
struct UsageStat {
  std::string Path;
  std::string Fstype;
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;  // Used / Total * 100, 0 when Total is 0
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
};

struct InterfaceFlags {
  bool Up = false;
  bool Broadcast = false;
  bool Loopback = false;
  bool PointToPoint = false;
  bool Multicast = false;
  bool Running = false;

  // The set flags as words, in this order: "up", "broadcast", "loopback", "pointtopoint",
  // "multicast", "running".
  std::vector<std::string> Words() const;
  bool operator==(const InterfaceFlags&) const = default;
};

// One address of an interface: an IP address with the prefix length of its network mask, or
// another kind of address (Family 0) that carries no IP network.
struct InterfaceAddr {
  int Family = 0;                   // AF_INET, AF_INET6 or 0
  std::array<uint8_t, 16> Bytes{};  // network byte order; the first 4 for IPv4
  int PrefixLen = 0;

  // "192.0.2.10" or "2001:db8::5"; empty for Family 0.
  std::string IP() const;
  // "192.0.2.10/24": the interface's own address and the prefix length; empty for Family 0.
  std::string CIDR() const;
  bool operator==(const InterfaceAddr&) const = default;
};

// One network interface in the system's order (by interface index).
struct InterfaceStat {
  int Index = 0;
  std::string Name;
  std::string HardwareAddr;  // lower-case hex pairs joined by ":", empty when there is none
  InterfaceFlags Flags;
  std::vector<InterfaceAddr> Addrs;
};

// Cumulative traffic counters of one interface.
struct IOCountersStat {
  std::string Name;
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  uint64_t PacketsSent = 0;
  uint64_t PacketsRecv = 0;
  uint64_t Errin = 0;
  uint64_t Errout = 0;
  uint64_t Dropin = 0;
  uint64_t Dropout = 0;
};

// CPU time a process has used, in seconds.
struct ProcessTimes {
  double User = 0;
  double System = 0;
};

// Memory of a process in bytes.
struct ProcessMemory {
  uint64_t RSS = 0;  // resident set size
  uint64_t VMS = 0;  // virtual size
};

// One process of the process list.
struct ProcessStat {
  int32_t Pid = 0;
  int32_t PPid = 0;
  std::string Name;     // the short command name the kernel keeps
  std::string Cmdline;  // the argument vector joined by single spaces, empty arguments dropped
  ProcessTimes Times;
  ProcessMemory Memory;
};

// Host information as the host statistics facility reports it.
struct HostInfoStat {
  std::string Hostname;
  uint64_t Uptime = 0;    // seconds since boot
  uint64_t BootTime = 0;  // seconds since the Unix epoch
  uint64_t Procs = 0;     // number of processes
  std::string OS;         // "linux", "freebsd"
  std::string Platform;   // "debian", "freebsd", ...
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;  // the kernel's release ("6.1.0-18-amd64", "14.0-RELEASE-p6")
  std::string KernelArch;     // the machine ("x86_64", "amd64")
};

// One logged-in user session.
struct UserStat {
  std::string User;
  std::string Terminal;
  std::string Host;
  int64_t Started = 0;  // seconds since the Unix epoch
};

struct LoadAvgStat {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

// Reads the command lines of many processes in a row, for one scan of the process table. The
// Linux reader keeps the /proc directory open and reuses one buffer, so a read costs about what
// a bare open/read/close does. One reader serves one task.
class CmdlineReader {
 public:
  virtual ~CmdlineReader() = default;
  // The command line of pid, as ProcessCmdline gives it (the argument vector joined by single
  // spaces, empty arguments dropped). The view stays valid until the next Read. A process that
  // does not exist (or no longer does, or cannot be read) gives an error.
  virtual base::Result<std::string_view> Read(int32_t pid) = 0;
};

// Host statistics. Every operation may be called from any task at the same time. Reads that
// walk many entries (the process list) stop early with the context's error when it ends.
class Host {
 public:
  virtual ~Host() = default;

  // CPU times: one combined record ("cpu-total") when percpu is false, else one per CPU.
  virtual base::Result<std::vector<CPUTimesStat>> CPUTimes(const base::Context& ctx,
                                                           bool percpu) = 0;
  virtual base::Result<VirtualMemoryStat> VirtualMemory(const base::Context& ctx) = 0;
  virtual base::Result<SwapMemoryStat> SwapMemory(const base::Context& ctx) = 0;

  // Every mounted filesystem the kernel reports, in mount order.
  virtual base::Result<std::vector<PartitionStat>> Partitions(const base::Context& ctx) = 0;
  // Usage of the filesystem mounted at path.
  virtual base::Result<UsageStat> Usage(const base::Context& ctx, const std::string& path) = 0;
  // The identity of the filesystem mounted at part's mount point, or none when the path holds no
  // mount of its own: on Linux its device is that of its parent directory (the root directory
  // excepted), on FreeBSD statfs names another mount point, source or type than part. Neither
  // path is followed through a symbolic link. An error when the path cannot be examined.
  virtual base::Result<std::optional<MountID>> MountIdentity(const base::Context& ctx,
                                                             const PartitionStat& part);
  // Whether part's mount point still holds the mount that MountIdentity found there as
  // recorded. A path that held a mount of its own shows another identity once it no longer does
  // (the filesystem below it, or another one mounted there), so on Linux this compares the
  // path's device alone. The default asks MountIdentity again.
  virtual base::Result<bool> StillMounted(const base::Context& ctx, const PartitionStat& part,
                                          const MountID& recorded);

  // Network interfaces with flags, hardware address and addresses, in the system's order.
  virtual base::Result<std::vector<InterfaceStat>> Interfaces(const base::Context& ctx) = 0;
  // Traffic counters, one record per interface.
  virtual base::Result<std::vector<IOCountersStat>> IOCounters(const base::Context& ctx) = 0;
  // IPv4 gateway addresses of the default routes of the kernel routing table, in table order.
  // No default route at all is an error.
  virtual base::Result<std::vector<std::string>> DefaultGateways(const base::Context& ctx) = 0;

  // The ids of every process on the host.
  virtual base::Result<std::vector<int32_t>> Pids(const base::Context& ctx) = 0;
  // One process. A process that does not exist (or no longer does) gives an error of kind
  // kNotExist.
  virtual base::Result<std::string> ProcessCmdline(const base::Context& ctx, int32_t pid) = 0;
  virtual base::Result<ProcessTimes> ProcessCPUTimes(const base::Context& ctx, int32_t pid) = 0;
  virtual base::Result<ProcessMemory> ProcessMemoryInfo(const base::Context& ctx, int32_t pid) = 0;
  // A reader for one scan of many command lines. The default reads each one through
  // ProcessCmdline.
  virtual base::Result<std::unique_ptr<CmdlineReader>> CmdlineScan(const base::Context& ctx);
  // The whole process list with command lines, CPU times and memory in one pass. Processes that
  // end while the list is read are left out.
  virtual base::Result<std::vector<ProcessStat>> Processes(const base::Context& ctx) = 0;

  virtual base::Result<HostInfoStat> Info(const base::Context& ctx) = 0;
  virtual base::Result<uint64_t> Uptime(const base::Context& ctx) = 0;
  virtual base::Result<uint64_t> BootTime(const base::Context& ctx) = 0;
  // Logged-in users. A host that keeps no login record file gives an error of kind kNotExist.
  virtual base::Result<std::vector<UserStat>> Users(const base::Context& ctx) = 0;
  virtual base::Result<LoadAvgStat> LoadAverage(const base::Context& ctx) = 0;
  // The running kernel's release name ("6.1.0-18-amd64", "14.0-RELEASE-p6").
  virtual base::Result<std::string> KernelRelease(const base::Context& ctx) = 0;
};

// The host statistics of this machine, one shared instance.
std::shared_ptr<Host> DefaultHost();

// The number of logical CPUs the process may run on, counted once at process start.
int NumCPU();

// The processor architecture the agent was built for, in the spelling the service expects
// ("amd64", "arm64", "386", "arm").
const char* BuildArch();
// The operating system the program was built for, in lower case ("freebsd", "linux").
const char* BuildOS();

}  // namespace stelvarin::platform
