#pragma once

// Parsers for the text and binary files of procfs, sysfs and /etc that the Linux host
// statistics read. Pure functions over the file contents, so tests can feed them fixtures.

#include <ifaddrs.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/host.h"
#include "platform/owners.h"

namespace stelvarin::platform::linux_impl {

// /proc/stat: the combined "cpu" line (percpu false) or the "cpuN" lines. ticks_per_second is
// the USER_HZ of the counters.
base::Result<std::vector<CPUTimesStat>> ParseCPUTimes(std::string_view stat, bool percpu,
                                                      double ticks_per_second);
// The "btime" line of /proc/stat.
base::Result<uint64_t> ParseBootTime(std::string_view stat);

// /proc/meminfo as key -> bytes (the "kB" unit applied).
std::map<std::string, uint64_t, std::less<>> ParseMeminfo(std::string_view meminfo);
base::Result<VirtualMemoryStat> VirtualMemoryFromMeminfo(std::string_view meminfo);
base::Result<SwapMemoryStat> SwapMemoryFromMeminfo(std::string_view meminfo);

// /proc/self/mounts; octal escapes (\040 and the like) in the fields are decoded.
std::vector<PartitionStat> ParseMounts(std::string_view mounts);

// /proc/net/dev.
base::Result<std::vector<IOCountersStat>> ParseNetDev(std::string_view netdev);
// /proc/net/route: gateways of the routes to 0.0.0.0/0 that are up and go through a gateway.
std::vector<std::string> ParseDefaultGateways(std::string_view route);

// /proc/<pid>/stat: the fields after the command name in parentheses.
struct PidStat {
  std::string Comm;
  int32_t PPid = 0;
  uint64_t Utime = 0;  // ticks
  uint64_t Stime = 0;  // ticks
  uint64_t Vsize = 0;  // bytes
  int64_t Rss = 0;     // pages
  bool KernelThread = false;
};
base::Result<PidStat> ParsePidStat(std::string_view stat);
// /proc/<pid>/cmdline: NUL-separated arguments joined by single spaces, empty ones dropped.
std::string ParseCmdline(std::string_view cmdline);
// The same in place: buf becomes the joined command line.
void ParseCmdlineInPlace(std::string& buf);

base::Result<LoadAvgStat> ParseLoadavg(std::string_view loadavg);
// /proc/uptime: whole seconds since boot.
base::Result<uint64_t> ParseUptime(std::string_view uptime);

// /etc/os-release as key -> unquoted value.
std::map<std::string, std::string> ParseOsRelease(std::string_view text);
// Platform, family and version from os-release (and /etc/debian_version on Debian, which
// carries the point release; empty when absent).
struct PlatformInfo {
  std::string Platform;
  std::string Family;
  std::string Version;
};
PlatformInfo PlatformFromOsRelease(std::string_view os_release, std::string_view debian_version);

// The login records (utmp) of users that are logged in.
std::vector<UserStat> ParseUtmp(std::string_view data);

// Interfaces from a getifaddrs list, ordered by interface index. An all-zero hardware address
// (the loopback's) counts as none.
std::vector<InterfaceStat> InterfacesFromIfaddrs(const struct ifaddrs* list);

// One row of /proc/net/tcp (family AF_INET) or /proc/net/tcp6 (AF_INET6) for a socket in state
// LISTEN, with the uid column as its owner and its inode; none for the header, another state or
// a row that does not parse. The kernel prints each 32-bit word of an address in the host's byte
// order.
std::optional<TCPListener> ParseProcNetTCPRow(std::string_view line, int family);

// One row of /proc/net/tcp, tcp6, udp or udp6 (family AF_INET or AF_INET6) whose state column
// is state ("0A" for a listening TCP socket, "07" for a UDP socket without a peer), with the
// uid and inode columns; none for the header, another state or a row that does not parse.
struct ProcNetInetRow {
  TCPAddress Local;
  uint32_t Uid = 0;
  uint64_t Inode = 0;
  bool operator==(const ProcNetInetRow&) const = default;
};
std::optional<ProcNetInetRow> ParseProcNetInetRow(std::string_view line, int family,
                                                  std::string_view state);

// One row of /proc/net/unix: whether the socket listens, its inode and the path it is bound to
// ("" for none; an abstract name starts with "@"). None for the header or a row that does not
// parse.
struct ProcNetUnixRow {
  bool Listening = false;
  uint64_t Inode = 0;
  std::string Path;
  bool operator==(const ProcNetUnixRow&) const = default;
};
std::optional<ProcNetUnixRow> ParseProcNetUnixRow(std::string_view line);

// The "Uid:" and "Gid:" lines of /proc/<pid>/status: real, effective, saved, filesystem.
struct StatusIds {
  std::array<uint32_t, 4> Uid{};
  std::array<uint32_t, 4> Gid{};
};
base::Result<StatusIds> ParseStatusIds(std::string_view status);

}  // namespace stelvarin::platform::linux_impl
