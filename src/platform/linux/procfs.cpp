/*
 * Turns the text of procfs tables and os-release, utmp records and a getifaddrs list into the
 * platform's structs. The callers read the data first and pass it in; nothing here opens a file,
 * and the one question put to the system is the index of an interface that the list does not give.
 * Text is cut into lines, then into views of fields, and numbers must fill their whole field. Some
 * parsers refuse the entire input for one malformed line, others skip what they cannot read, so
 * look at each before relying on an error. No state is kept between calls.
 */
#include "platform/linux/procfs.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <utmp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/decimal.h"
#include "base/strings.h"
#include "base/time.h"

namespace stelvarin::platform::linux_impl {

namespace {

using base::Fail;

// Splits s into lines without copying.
template <class F>
void forEachLine(std::string_view s, F&& f) {
  // A final newline does not start another line: "a\n" gives one line, while "a\n\nb" gives three,
  // the middle one empty. The views point into s and must not outlive it.
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
}

// Splits at runs of blanks into views (at most max fields; the rest is dropped).
size_t splitFields(std::string_view s, std::string_view* out, size_t max) {
  // Slots past the returned count are not touched, so a freshly declared array keeps empty views
  // there; ParseProcNetUnixRow relies on that for its optional path.
  size_t n = 0;
  size_t i = 0;
  while (i < s.size() && n < max) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Blanks at the end of the line would otherwise add an empty last field.
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    out[n++] = s.substr(i, j - i);
    i = j;
  }
  return n;
}

// A decimal field; a signed one may carry its sign.
template <class T>
std::optional<T> parseNum(std::string_view s) {
  if constexpr (std::is_integral_v<T>) {
    return base::ParseDecimal<T>(s, {.sign = std::is_signed_v<T>});
  } else {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use; without the check of p, "0.5x" would
    // pass as 0.5.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  }
}

// Mount tables write blanks and the like inside a field as a backslash and three octal digits:
// \040 is 0*64 + 4*8 + 0 = 32, a space.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // An index past the end counts as no digit, so a backslash near the end of the text is kept as
  // it is and nothing is read beyond it.
  auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// A host without swap has a total of zero; it gets 0 percent instead of a division by zero.
double percent(uint64_t part, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<double>(part) / static_cast<double>(total) * 100.0;
}

// The values are unsigned, so 3 - 5 would wrap to a huge number; it becomes 0 here.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A utmp field that is filled to its full width has no NUL at the end, so the length must be
// bounded by n.
std::string fixedField(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

}  // namespace

// percpu chooses between the lines of the single processors and the one total line. The counters
// are ticks: at 100 ticks per second, 250 become 2.5 seconds, so ticks_per_second must be above
// zero. A text without cpu lines gives an empty list, not an error.
base::Result<std::vector<CPUTimesStat>> ParseCPUTimes(std::string_view stat, bool percpu,
                                                      double ticks_per_second) {
  std::vector<CPUTimesStat> out;
  // The callback cannot stop the walk over the lines, so after a bad line it ignores the rest and
  // the failure is returned at the end.
  bool bad = false;
  forEachLine(stat, [&](std::string_view line) {
    if (bad || !line.starts_with("cpu")) return;
    std::string_view f[12];
    size_t n = splitFields(line, f, 12);
    // The name and four counters are the least a line must have. This comes before the choice of
    // lines, so a short line of the kind not asked for fails the parse too.
    if (n < 5) {
      bad = true;
      return;
    }
    bool total = f[0] == "cpu";
    // Equal flags mean the wrong kind: the total line when single processors are wanted, or a
    // single one when the total is.
    if (total == percpu) return;
    double v[10] = {};
    // Kernels differ in how many columns they print: missing ones stay 0, and any after the tenth
    // are ignored.
    for (size_t i = 1; i < n && i <= 10; ++i) {
      auto x = parseNum<uint64_t>(f[i]);
      if (!x) {
        bad = true;
        return;
      }
      v[i - 1] = static_cast<double>(*x) / ticks_per_second;
    }
    CPUTimesStat c;
    c.CPU = total ? "cpu-total" : std::string(f[0]);
    c.User = v[0];
    c.Nice = v[1];
    c.System = v[2];
    c.Idle = v[3];
    c.Iowait = v[4];
    c.Irq = v[5];
    c.Softirq = v[6];
    c.Steal = v[7];
    c.Guest = v[8];
    c.GuestNice = v[9];
    out.push_back(std::move(c));
  });
  if (bad) return Fail("malformed cpu line in stat");
  return out;
}

base::Result<uint64_t> ParseBootTime(std::string_view stat) {
  std::optional<uint64_t> bt;
  forEachLine(stat, [&](std::string_view line) {
    // The first usable value wins. One that is refused leaves bt empty, so a later line could
    // still supply it.
    if (!bt && line.starts_with("btime ")) {
      bt = parseNum<uint64_t>(base::TrimSpace(line.substr(6)));
      // A boot time becomes a point in time; one that cannot be held is no boot time.
      if (bt && *bt > static_cast<uint64_t>(base::kMaxUnixSeconds)) bt = std::nullopt;
    }
  });
  if (!bt) return Fail("no btime in stat");
  return *bt;
}

std::map<std::string, uint64_t, std::less<>> ParseMeminfo(std::string_view meminfo) {
  std::map<std::string, uint64_t, std::less<>> m;
  forEachLine(meminfo, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view f[2];
    size_t n = splitFields(line.substr(colon + 1), f, 2);
    if (n == 0) return;
    auto v = parseNum<uint64_t>(f[0]);
    if (!v) return;
    uint64_t bytes = *v;
    // The unit is 1024 bytes in spite of its spelling: "16 kB" becomes 16384. Values without a
    // unit are kept as they are.
    if (n == 2 && f[1] == "kB") bytes *= 1024;
    // emplace keeps the first value if a key comes twice.
    m.emplace(std::string(line.substr(0, colon)), bytes);
  });
  return m;
}

base::Result<VirtualMemoryStat> VirtualMemoryFromMeminfo(std::string_view meminfo) {
  auto m = ParseMeminfo(meminfo);
  auto get = [&](std::string_view k) -> std::optional<uint64_t> {
    // The map's std::less<> allows a lookup by string_view without building a string for it.
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  auto total = get("MemTotal");
  auto free = get("MemFree");
  if (!total || !free) return Fail("meminfo lacks MemTotal or MemFree");
  VirtualMemoryStat v;
  v.Total = *total;
  v.Free = *free;
  v.Buffers = get("Buffers").value_or(0);
  // Reclaimable slab memory is cache as far as the user is concerned.
  v.Cached = get("Cached").value_or(0) + get("SReclaimable").value_or(0);
  // Kernels that do not report MemAvailable get an estimate: free memory plus what the caches
  // hold.
  v.Available = get("MemAvailable").value_or(v.Free + v.Buffers + v.Cached);
  // With 1000 in total, 200 free, 50 in buffers and 300 cached, 450 are used, or 45 percent. The
  // parts could add up to more than the total; the result is then 0.
  v.Used = minus(v.Total, v.Free + v.Buffers + v.Cached);
  v.UsedPercent = percent(v.Used, v.Total);
  return v;
}

base::Result<SwapMemoryStat> SwapMemoryFromMeminfo(std::string_view meminfo) {
  auto m = ParseMeminfo(meminfo);
  auto total = m.find("SwapTotal");
  auto free = m.find("SwapFree");
  // Both keys are required, but their values may be 0: a host without swap is no error.
  if (total == m.end() || free == m.end()) return Fail("meminfo lacks SwapTotal or SwapFree");
  SwapMemoryStat s;
  s.Total = total->second;
  s.Free = free->second;
  s.Used = minus(s.Total, s.Free);
  s.UsedPercent = percent(s.Used, s.Total);
  return s;
}

std::vector<PartitionStat> ParseMounts(std::string_view mounts) {
  std::vector<PartitionStat> out;
  forEachLine(mounts, [&](std::string_view line) {
    std::string_view f[4];
    // Splitting comes before unescaping, so an escaped blank stays inside its field:
    // "/mnt/my\040disk" is one mount point.
    if (splitFields(line, f, 4) < 4) return;
    PartitionStat p;
    p.Device = unescapeOctal(f[0]);
    p.Mountpoint = unescapeOctal(f[1]);
    p.Fstype = unescapeOctal(f[2]);
    // For the same reason the options are split at commas while still escaped.
    for (auto& o : base::Split(f[3], ",")) p.Opts.push_back(unescapeOctal(o));
    out.push_back(std::move(p));
  });
  return out;
}

base::Result<std::vector<IOCountersStat>> ParseNetDev(std::string_view netdev) {
  std::vector<IOCountersStat> out;
  bool bad = false;
  forEachLine(netdev, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (bad || colon == std::string_view::npos) return;  // the two header lines have none
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    std::string_view f[16];
    // The line is cut at the colon first because some kernels print the first counter right behind
    // it, without a blank.
    if (splitFields(line.substr(colon + 1), f, 16) < 16) {
      bad = true;
      return;
    }
    uint64_t v[16];
    for (int i = 0; i < 16; ++i) {
      auto x = parseNum<uint64_t>(f[i]);
      if (!x) {
        bad = true;
        return;
      }
      v[i] = *x;
    }
    IOCountersStat c;
    c.Name = std::string(name);
    c.BytesRecv = v[0];
    c.PacketsRecv = v[1];
    c.Errin = v[2];
    c.Dropin = v[3];
    // The sixteen columns are eight for receiving and then eight for sending in similar order, so
    // the sent bytes are at index 8.
    c.BytesSent = v[8];
    c.PacketsSent = v[9];
    c.Errout = v[10];
    c.Dropout = v[11];
    out.push_back(std::move(c));
  });
  if (bad) return Fail("malformed line in net/dev");
  return out;
}

std::vector<std::string> ParseDefaultGateways(std::string_view route) {
  constexpr unsigned kRouteUp = 0x1;
  constexpr unsigned kRouteGateway = 0x2;
  std::vector<std::string> out;
  // The first line is dropped whatever it says, so the text must start with the column names.
  bool header = true;
  forEachLine(route, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    std::string_view f[8];
    if (splitFields(line, f, 8) < 8) return;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask
    unsigned dest = 0, gw = 0, flags = 0, mask = 0;
    auto hex = [](std::string_view s, unsigned& v) {
      // Base 16 without a prefix; the whole field must be hex digits, or the caller skips the row.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
      return ec == std::errc() && p == s.data() + s.size();
    };
    if (!hex(f[1], dest) || !hex(f[2], gw) || !hex(f[3], flags) || !hex(f[7], mask)) return;
    // A default route has both destination and mask zero. It must also be up and lead through a
    // gateway, as otherwise the gateway column holds no address to report.
    if (dest != 0 || mask != 0 || (flags & kRouteUp) == 0 || (flags & kRouteGateway) == 0) return;
    // The kernel prints the 32-bit word that holds the address in network byte order as a
    // number in the machine's own byte order; read back as a number, it is that word again.
    char buf[INET_ADDRSTRLEN];
    // On a little-endian host the text 0101A8C0 is stored as C0 A8 01 01, which prints as
    // 192.168.1.1.
    in_addr a{};
    a.s_addr = gw;
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  });
  return out;
}

base::Result<PidStat> ParsePidStat(std::string_view stat) {
  // A command may itself hold blanks and parentheses, so it reaches from the first "(" to the last
  // ")": in "7 (a) b) S 1" it is "a) b". Splitting the whole line at blanks would shift the fields
  // after it.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail("malformed process stat");
  }
  PidStat ps;
  ps.Comm = std::string(stat.substr(open + 1, close - open - 1));
  // Fields from the state (field 3) on.
  std::string_view f[22];
  // Index k holds field k + 3 of the line: the parent is field 4, the flags 9, the two times 14
  // and 15, the sizes 23 and 24.
  size_t n = splitFields(base::TrimSpace(stat.substr(close + 1)), f, 22);
  if (n < 22) return Fail("malformed process stat");
  auto ppid = parseNum<int32_t>(f[1]);
  auto ut = parseNum<uint64_t>(f[11]);
  auto st = parseNum<uint64_t>(f[12]);
  auto vs = parseNum<uint64_t>(f[20]);
  auto rss = parseNum<int64_t>(f[21]);
  auto flags = parseNum<uint64_t>(f[6]);
  if (!ppid || !ut || !st || !vs || !rss || !flags) return Fail("malformed process stat");
  constexpr uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
  ps.KernelThread = (*flags & kKernelThreadFlag) != 0;
  ps.PPid = *ppid;
  // The times stay in clock ticks and Rss stays in pages; turning them into seconds and bytes is
  // left to the caller.
  ps.Utime = *ut;
  ps.Stime = *st;
  ps.Vsize = *vs;
  ps.Rss = *rss;
  return ps;
}

std::string ParseCmdline(std::string_view cmdline) {
  std::string out;
  out.reserve(cmdline.size());
  size_t i = 0;
  while (i < cmdline.size()) {
    size_t j = cmdline.find('\0', i);
    // The last argument may come without its NUL, as when a process rewrote its arguments.
    if (j == std::string_view::npos) j = cmdline.size();
    // Empty arguments leave no trace: "a\0\0b\0" becomes "a b".
    if (j > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(cmdline.substr(i, j - i));
    }
    i = j + 1;
  }
  return out;
}

void ParseCmdlineInPlace(std::string& buf) {
  // out never passes i: each argument is copied without its NUL, and the blank put before the next
  // one takes at most the room of that NUL. So no unread byte is overwritten, and no second buffer
  // is needed.
  size_t out = 0;
  size_t i = 0;
  const size_t n = buf.size();
  char* p = buf.data();
  while (i < n) {
    const char* nul = static_cast<const char*>(std::memchr(p + i, '\0', n - i));
    size_t j = nul == nullptr ? n : static_cast<size_t>(nul - p);
    if (j > i) {
      if (out > 0) p[out++] = ' ';
      // Source and target may overlap after skipped NULs, which memmove allows and memcpy does
      // not. In "\0ab\0c" the "ab" moves from 1 to 0, then the blank goes to 2 and "c" to 3.
      if (out != i) std::memmove(p + out, p + i, j - i);
      out += j - i;
    }
    i = j + 1;
  }
  buf.resize(out);
}

base::Result<LoadAvgStat> ParseLoadavg(std::string_view loadavg) {
  std::string_view f[3];
  // The limit of three drops the fields after the averages.
  if (splitFields(base::TrimSpace(loadavg), f, 3) < 3) return Fail("malformed loadavg");
  auto a = parseNum<double>(f[0]);
  auto b = parseNum<double>(f[1]);
  auto c = parseNum<double>(f[2]);
  if (!a || !b || !c) return Fail("malformed loadavg");
  return LoadAvgStat{*a, *b, *c};
}

base::Result<uint64_t> ParseUptime(std::string_view uptime) {
  std::string_view f[1];
  if (splitFields(base::TrimSpace(uptime), f, 1) < 1) return Fail("malformed uptime");
  auto v = parseNum<double>(f[0]);
  // 2^64 and above, infinities and NaN have no whole number of seconds to convert to.
  if (!v || !(*v >= 0 && *v < 18446744073709551616.0)) return Fail("malformed uptime");
  // The fraction is cut, not rounded: 350.97 gives 350.
  return static_cast<uint64_t>(*v);
}

std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> m;
  forEachLine(text, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view v = line.substr(eq + 1);
    // Quotes are taken off only as a matching pair; the size check keeps a lone quote from
    // counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string value;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash gives way to the character after it, so \" becomes a quote; one at the very
      // end has nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value.push_back(v[i]);
    }
    // The last assignment of a key wins, as it would in a shell.
    m[std::string(line.substr(0, eq))] = std::move(value);
  });
  return m;
}

PlatformInfo PlatformFromOsRelease(std::string_view os_release, std::string_view debian_version) {
  auto m = ParseOsRelease(os_release);
  PlatformInfo p;
  // Reading a missing key through [] yields an empty string, so an absent ID leaves the platform
  // empty instead of failing.
  p.Platform = base::ToLower(m["ID"]);
  p.Version = m["VERSION_ID"];
  auto like = base::Fields(m["ID_LIKE"]);
  // The first word of ID_LIKE counts as the closest relative: "rhel fedora" gives rhel. A system
  // that names none is its own family.
  p.Family = like.empty() ? p.Platform : base::ToLower(like.front());
  std::string_view dv = base::TrimSpace(debian_version);
  // On Debian itself os-release has only the major version, while this text has the point release,
  // as in 12 and 12.5. Derived systems keep their own VERSION_ID.
  if (p.Platform == "debian" && !dv.empty()) p.Version = std::string(dv);
  return p;
}

std::vector<UserStat> ParseUtmp(std::string_view data) {
  std::vector<UserStat> out;
  // A last record that is cut short is ignored.
  for (size_t off = 0; off + sizeof(struct utmp) <= data.size(); off += sizeof(struct utmp)) {
    struct utmp u;
    // The bytes may not be aligned for the struct, so the record is copied out rather than read
    // through a cast pointer.
    std::memcpy(&u, data.data() + off, sizeof u);
    if (u.ut_type != USER_PROCESS) continue;
    UserStat s;
    s.User = fixedField(u.ut_user, sizeof u.ut_user);
    s.Terminal = fixedField(u.ut_line, sizeof u.ut_line);
    s.Host = fixedField(u.ut_host, sizeof u.ut_host);
    s.Started = u.ut_tv.tv_sec;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<InterfaceStat> InterfacesFromIfaddrs(const struct ifaddrs* list) {
  std::vector<InterfaceStat> out;
  // The list has an entry for each address, so one interface comes up several times; they are
  // merged by name. The reference returned is good only until the next new interface, as out may
  // then move its elements.
  auto find = [&](const char* name) -> InterfaceStat& {
    for (auto& i : out) {
      if (i.Name == name) return i;
    }
    InterfaceStat i;
    i.Name = name;
    out.push_back(std::move(i));
    return out.back();
  };
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    InterfaceStat& i = find(a->ifa_name);
    unsigned fl = a->ifa_flags;
    i.Flags.Up = (fl & IFF_UP) != 0;
    i.Flags.Broadcast = (fl & IFF_BROADCAST) != 0;
    i.Flags.Loopback = (fl & IFF_LOOPBACK) != 0;
    i.Flags.PointToPoint = (fl & IFF_POINTOPOINT) != 0;
    i.Flags.Multicast = (fl & IFF_MULTICAST) != 0;
    i.Flags.Running = (fl & IFF_RUNNING) != 0;
    // An entry without an address still makes its interface known, with its flags.
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.Index = ll->sll_ifindex;
      // The length comes from the entry and may exceed the array, so it is capped to the bytes
      // there are.
      size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      bool nonzero = false;
      for (size_t k = 0; k < len; ++k) nonzero |= ll->sll_addr[k] != 0;
      // An address of only zeros, as the loopback has, is left out.
      if (nonzero) {
        static const char* hex = "0123456789abcdef";
        std::string mac;
        for (size_t k = 0; k < len; ++k) {
          if (k > 0) mac.push_back(':');
          mac.push_back(hex[ll->sll_addr[k] >> 4]);
          mac.push_back(hex[ll->sll_addr[k] & 0xf]);
        }
        i.HardwareAddr = std::move(mac);
      }
      continue;
    }
    InterfaceAddr addr;
    auto prefix = [](const uint8_t* m, size_t n) {
      int bits = 0;
      for (size_t k = 0; k < n; ++k) {
        if (m[k] == 0xff) {
          bits += 8;
          continue;
        }
        bits += std::countl_one(m[k]);
        break;
      }
      return bits;
    };
    if (family == AF_INET) {
      addr.Family = AF_INET;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::memcpy(addr.Bytes.data(), &sin->sin_addr, 4);
      // Without a netmask of the same family the address stands for a single host.
      addr.PrefixLen = 32;
      if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        addr.PrefixLen = prefix(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
      }
    } else if (family == AF_INET6) {
      addr.Family = AF_INET6;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(addr.Bytes.data(), &sin6->sin6_addr, 16);
      addr.PrefixLen = 128;
      if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET6) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        addr.PrefixLen = prefix(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      }
    }
    i.Addrs.push_back(addr);
  }
  for (auto& i : out) {
    // Only link-layer entries carry the index; for an interface without one the system is asked by
    // name, and 0 means it does not know either.
    if (i.Index == 0) i.Index = static_cast<int>(::if_nametoindex(i.Name.c_str()));
  }
  // The sort is stable, so interfaces without an index, which all compare equal, stay in the order
  // of the list.
  std::stable_sort(out.begin(), out.end(), [](const InterfaceStat& a, const InterfaceStat& b) {
    // An interface whose index is unknown keeps its place after the indexed ones.
    auto key = [](const InterfaceStat& i) { return i.Index > 0 ? i.Index : INT_MAX; };
    return key(a) < key(b);
  });
  return out;
}

std::optional<TCPListener> ParseProcNetTCPRow(std::string_view line, int family) {
  // 0A is the LISTEN state. The table does not tell an IPv6-only socket from others, so V6Only is
  // left as it starts.
  auto row = ParseProcNetInetRow(line, family, "0A");
  if (!row) return std::nullopt;
  TCPListener l;
  l.Local = row->Local;
  l.Uid = row->Uid;
  l.Inode = row->Inode;
  return l;
}

std::optional<ProcNetInetRow> ParseProcNetInetRow(std::string_view line, int family,
                                                  std::string_view state) {
  // "  0: 0100007F:0CEA 00000000:0000 0A ... uid timeout inode ..."
  std::string_view f[10];
  // The state is compared as text, so the caller must pass it as the table prints it: two digits,
  // letters in upper case. The family must fit the table too, as it decides the width of the
  // address.
  if (splitFields(line, f, 10) < 10 || f[3] != state) return std::nullopt;
  const std::string_view local = f[1];
  const size_t hex_len = family == AF_INET6 ? 32 : 8;
  // The five characters are the colon and four port digits, so the field has 13 characters for
  // IPv4 and 37 for IPv6. This check makes the substrings below lie within the field.
  if (local.size() != hex_len + 5 || local[hex_len] != ':') return std::nullopt;
  ProcNetInetRow row;
  row.Local.Family = family;
  for (size_t word = 0; word < hex_len / 8; ++word) {
    uint32_t v = 0;
    std::string_view hex = local.substr(word * 8, 8);
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (ec != std::errc() || p != hex.data() + hex.size()) return std::nullopt;
    // The word as the kernel holds it: its bytes in memory order are the address's bytes.
    std::memcpy(row.Local.Bytes.data() + word * 4, &v, 4);
  }
  std::string_view port = local.substr(hex_len + 1);
  uint16_t p16 = 0;
  // The port is printed as a number and needs no byte swap: 0CEA is 3306. Four hex digits always
  // fit 16 bits.
  auto [pp, pec] = std::from_chars(port.data(), port.data() + port.size(), p16, 16);
  if (pec != std::errc() || pp != port.data() + port.size()) return std::nullopt;
  row.Local.Port = p16;
  auto uid = parseNum<uint32_t>(f[7]);
  auto inode = parseNum<uint64_t>(f[9]);
  if (!uid || !inode) return std::nullopt;
  row.Uid = *uid;
  row.Inode = *inode;
  return row;
}

std::optional<ProcNetUnixRow> ParseProcNetUnixRow(std::string_view line) {
  // "ffff8881...: 00000002 00000000 00010000 0001 01 23456 /run/mysqld/mysqld.sock"
  std::string_view f[8];
  // Seven fields are enough because a socket without a name has no path. The colon tells a row
  // from the heading.
  if (splitFields(line, f, 8) < 7 || !f[0].ends_with(':')) return std::nullopt;
  uint32_t flags = 0;
  auto [p, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), flags, 16);
  if (ec != std::errc() || p != f[3].data() + f[3].size()) return std::nullopt;
  auto inode = parseNum<uint64_t>(f[6]);
  if (!inode) return std::nullopt;
  ProcNetUnixRow row;
  // __SO_ACCEPTCON: the socket listens.
  row.Listening = (flags & 0x10000) != 0;
  row.Inode = *inode;
  if (!f[7].empty()) {
    // The path is the rest of the line: a path may hold blanks.
    const size_t start = static_cast<size_t>(f[7].data() - line.data());
    // Only line ends are cut from the path; blanks at its end belong to the name.
    std::string_view path = line.substr(start);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.remove_suffix(1);
    row.Path = std::string(path);
  }
  return row;
}

base::Result<StatusIds> ParseStatusIds(std::string_view status) {
  StatusIds ids;
  bool have_uid = false, have_gid = false, bad = false;
  forEachLine(status, [&](std::string_view line) {
    std::array<uint32_t, 4>* into = nullptr;
    if (line.starts_with("Uid:")) {
      into = &ids.Uid;
      have_uid = true;
    } else if (line.starts_with("Gid:")) {
      into = &ids.Gid;
      have_gid = true;
    } else {
      return;
    }
    std::string_view f[6];
    // There is room for six fields although four are wanted, so a fifth number is seen and refused
    // instead of being dropped.
    if (splitFields(line.substr(4), f, 6) != 4) {
      bad = true;
      return;
    }
    for (size_t i = 0; i < 4; ++i) {
      auto v = parseNum<uint32_t>(f[i]);
      if (!v) {
        bad = true;
        return;
      }
      (*into)[i] = *v;
    }
  });
  // Ids that were filled in before a bad field was met are not handed out: the result is either
  // complete or a failure.
  if (bad || !have_uid || !have_gid) return Fail("status has no valid Uid and Gid lines");
  return ids;
}

}  // namespace stelvarin::platform::linux_impl
