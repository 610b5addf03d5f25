/*
 * Answers host queries on Linux, mostly by reading a whole file below the configured proc root and
 * passing its text to a parsing function; statvfs, lstat, getifaddrs and uname supply the rest.
 * The constructor sets the roots, the tick rate and the page size that later conversions use.
 * Scans over many processes open the proc directory once and reuse one buffer, while single
 * look-ups build a path and go through ReadFileAt. A process that vanishes is reported as
 * kNotExist by single look-ups and left out of the process list.
 */
#include "platform/linux/host_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/decimal.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "platform/linux/procfs.h"

namespace stelvarin::platform::linux_impl {

namespace {

using base::Fail;
using base::Result;

// Reads a procfs file of one process into buf. These files are made whole on the first read,
// so a read that does not fill the buffer has everything; a full buffer is read to the end.
// Returns false when the file cannot be read (the process ended, or it is not ours to read).
bool readProcFile(int dirfd, const char* rel, std::string& buf) {
  base::UniqueFd fd(::openat(dirfd, rel, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  size_t len = 0;
  // The size of buf on entry is what the first read is offered, so callers stretch it to its
  // capacity beforehand.
  if (buf.size() < 4096) buf.resize(4096);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    len += static_cast<size_t>(n);
    // With 4096 bytes offered, a read of 900 ends the loop, while a read of 4096 may have left
    // more behind, so the buffer doubles to 8192 and reading goes on at offset 4096.
    if (len < buf.size() || n == 0) break;
    // At the size limit the text is cut and still counts as a success.
    if (buf.size() >= kMaxHostFileBytes) break;
    buf.resize(buf.size() * 2);
  }
  // Shrinks to the bytes read; the capacity stays for the next file.
  buf.resize(len);
  return true;
}

Result<std::string> readPath(const std::string& path) {
  return ReadFileAt(AT_FDCWD, path.c_str(), path);
}

base::Error processGone(int32_t pid) {
  return base::MakeError(base::kNotExist, "process " + std::to_string(pid) + " not found");
}

}  // namespace

// Reads until end of file or until cap bytes are held; longer content is cut without an error.
// shown is used for error messages alone, while rel is what gets opened relative to dirfd.
Result<std::string> ReadFileAt(int dirfd, const char* rel, std::string_view shown, size_t cap) {
  base::UniqueFd fd(::openat(dirfd, rel, O_RDONLY | O_CLOEXEC));
  // procfs can answer ESRCH for a process that has just ended. Mapping it to ENOENT, here and for
  // the read below, lets callers test for one kind of error, kNotExist.
  if (!fd) return Fail(base::ErrnoError("open", shown, errno == ESRCH ? ENOENT : errno));
  std::string out(std::min<size_t>(4096, cap), '\0');
  size_t len = 0;
  for (;;) {
    // The buffer grows only once a read has filled it, however little each read brings.
    if (len == out.size()) {
      // With a cap of 10000 the sizes run 4096, 8192, 10000, and the next full buffer ends the
      // loop.
      if (out.size() >= cap) break;
      out.resize(std::min(out.size() * 2, cap));
    }
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError("read", shown, errno == ESRCH ? ENOENT : errno));
    }
    // Only a read of zero bytes means the end here; a short read is followed by another.
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

std::optional<int32_t> ParsePid(std::string_view name) {
  auto pid = base::ParseDecimal<int32_t>(name);
  // Zero and negative numbers are turned down along with names that are not numbers.
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> CommAt(int procfd, std::string_view pid_dir) {
  const std::string path = std::string(pid_dir) + "/comm";
  // O_NOFOLLOW refuses a symbolic link in place of the comm file, and O_NONBLOCK keeps the open
  // from waiting if the name turns out to be a FIFO.
  base::UniqueFd fd(::openat(procfd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // An empty file counts as no name, which also guarantees that comm has a last character to look
  // at below.
  if (n <= 0) return std::nullopt;
  std::string comm(buf, static_cast<size_t>(n));
  if (comm.back() == '\n') comm.pop_back();
  return comm;
}

// Hands the lines of a file to row until it returns false. Stopping that way is a success; a
// context that has ended is an error, even if all rows were delivered by then.
base::Status ForEachTableRow(const base::Context& ctx, const std::string& path, size_t buffer_bytes,
                             const std::function<bool(std::string_view)>& row) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::ErrnoError("open", path, errno));
  std::string buf(buffer_bytes, '\0');
  base::LineCursor cursor;
  bool stop = false;
  size_t rows = 0;
  auto read = base::ReadLinesForward(fd.get(), path, cursor, INT64_MAX, false, buf,
                                     [&](std::string_view line) {
                                       // The line callback returns nothing and so cannot end the
                                       // read itself; after a stop the remaining lines are passed
                                       // over here.
                                       if (stop) return;
                                       // The context is looked at on rows 256, 512 and so on,
                                       // before the row is delivered, which keeps the check cheap
                                       // on long tables.
                                       if (++rows % 256 == 0 && ctx.Done()) {
                                         stop = true;
                                         return;
                                       }
                                       if (!row(line)) stop = true;
                                     });
  if (!read) return Fail(read.error());
  if (auto err = ctx.Err()) return Fail(*err);
  return base::Ok();
}

LinuxHost::LinuxHost(Roots roots) : roots_(std::move(roots)) {
  long hz = ::sysconf(_SC_CLK_TCK);
  // Divides kernel tick counts into seconds: at 100 ticks per second, 250 ticks are 2.5 s. It must
  // not be 0, hence the fallback.
  ticks_ = hz > 0 ? static_cast<double>(hz) : 100.0;
  long ps = ::sysconf(_SC_PAGESIZE);
  page_size_ = ps > 0 ? static_cast<uint64_t>(ps) : 4096;
  // Interfaces obtains and releases its list through these two, so replace them together: a list
  // has to go back to the allocator it came from.
  ifaddrs_.get = [](struct ifaddrs** l) { return ::getifaddrs(l); };
  ifaddrs_.free_list = [](struct ifaddrs* l) { ::freeifaddrs(l); };
}

Result<std::string> LinuxHost::read(const std::string& rel) const {
  return readPath(roots_.Proc + "/" + rel);
}

Result<std::vector<CPUTimesStat>> LinuxHost::CPUTimes(const base::Context&, bool percpu) {
  auto s = read("stat");
  if (!s) return Fail(s.error());
  return ParseCPUTimes(*s, percpu, ticks_);
}

Result<VirtualMemoryStat> LinuxHost::VirtualMemory(const base::Context&) {
  auto s = read("meminfo");
  if (!s) return Fail(s.error());
  return VirtualMemoryFromMeminfo(*s);
}

Result<SwapMemoryStat> LinuxHost::SwapMemory(const base::Context&) {
  auto s = read("meminfo");
  if (!s) return Fail(s.error());
  return SwapMemoryFromMeminfo(*s);
}

Result<std::vector<PartitionStat>> LinuxHost::Partitions(const base::Context&) {
  // Lists the mounts of this process's own mount namespace.
  auto s = read("self/mounts");
  if (!s) return Fail(s.error());
  return ParseMounts(*s);
}

Result<UsageStat> LinuxHost::Usage(const base::Context&, const std::string& path) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(base::ErrnoError("statvfs", path, errno));
  // statvfs counts blocks in units of f_frsize; f_bsize stands in where that is 0.
  uint64_t bs = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  UsageStat u;
  u.Path = path;
  u.Total = bs * st.f_blocks;
  u.Free = bs * st.f_bavail;
  // Used is based on f_bfree but Free on f_bavail, so blocks reserved for root are in neither.
  // With 1000 blocks of 4096 bytes, 200 free and 150 available, Total is 4096000, Used 3276800 (80
  // percent) and Free 614400. The comparison keeps the unsigned subtraction from wrapping.
  u.Used = st.f_blocks > st.f_bfree ? bs * (st.f_blocks - st.f_bfree) : 0;
  u.UsedPercent = u.Total == 0 ? 0 : static_cast<double>(u.Used) / u.Total * 100.0;
  u.InodesTotal = st.f_files;
  u.InodesFree = st.f_ffree;
  u.InodesUsed = st.f_files > st.f_ffree ? st.f_files - st.f_ffree : 0;
  return u;
}

// Replaces the default, which would examine the parent directory as well, with a single lstat.
// recorded must come from MountIdentity on Linux, where Dev holds the device id.
Result<bool> LinuxHost::StillMounted(const base::Context&, const PartitionStat& part,
                                     const MountID& recorded) {
  // Distinct mounted filesystems have distinct devices: once the recorded one is unmounted the
  // path shows the device of the filesystem below it, or of another one mounted there.
  struct stat st {};
  if (::lstat(part.Mountpoint.c_str(), &st) != 0) {
    return Fail(base::ErrnoError("lstat", part.Mountpoint, errno));
  }
  return !S_ISLNK(st.st_mode) && static_cast<uint64_t>(st.st_dev) == recorded.Dev;
}

Result<std::vector<InterfaceStat>> LinuxHost::Interfaces(const base::Context&) {
  struct ifaddrs* list = nullptr;
  if (ifaddrs_.get(&list) != 0) return Fail(base::ErrnoError("getifaddrs", "", errno));
  auto out = InterfacesFromIfaddrs(list);
  // Released only after the conversion has walked it; a null list is not passed on.
  if (list != nullptr) ifaddrs_.free_list(list);
  return out;
}

Result<std::vector<IOCountersStat>> LinuxHost::IOCounters(const base::Context&) {
  // The counters are those of the network namespace this process runs in.
  auto s = read("net/dev");
  if (!s) return Fail(s.error());
  return ParseNetDev(*s);
}

Result<std::vector<std::string>> LinuxHost::DefaultGateways(const base::Context&) {
  auto s = read("net/route");
  if (!s) return Fail(s.error());
  auto gws = ParseDefaultGateways(*s);
  if (gws.empty()) return Fail("no default gateway found");
  return gws;
}

Result<std::vector<int32_t>> LinuxHost::Pids(const base::Context&) {
  base::UniqueFd dir(::open(roots_.Proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(base::ErrnoError("open", roots_.Proc, errno));
  std::vector<int32_t> pids;
  auto st =
      base::ForEachDirEntry(dir.get(), roots_.Proc, [&](std::string_view name, unsigned char) {
        // The name alone decides; entries such as "self" and "meminfo" are skipped.
        if (auto pid = ParsePid(name)) pids.push_back(*pid);
        return true;
      });
  if (!st) return Fail(st.error());
  return pids;
}

Result<std::string> LinuxHost::ProcessCmdline(const base::Context&, int32_t pid) {
  auto s = read(std::to_string(pid) + "/cmdline");
  if (!s) {
    // Names the missing process instead of the file path. Other errors, such as a denied read,
    // pass through unchanged.
    if (base::Is(s.error(), base::kNotExist)) return Fail(processGone(pid));
    return Fail(s.error());
  }
  return ParseCmdline(*s);
}

Result<ProcessTimes> LinuxHost::ProcessCPUTimes(const base::Context&, int32_t pid) {
  auto s = read(std::to_string(pid) + "/stat");
  if (!s) {
    if (base::Is(s.error(), base::kNotExist)) return Fail(processGone(pid));
    return Fail(s.error());
  }
  auto ps = ParsePidStat(*s);
  if (!ps) return Fail(ps.error());
  return ProcessTimes{static_cast<double>(ps->Utime) / ticks_,
                      static_cast<double>(ps->Stime) / ticks_};
}

Result<ProcessMemory> LinuxHost::ProcessMemoryInfo(const base::Context&, int32_t pid) {
  auto s = read(std::to_string(pid) + "/stat");
  if (!s) {
    if (base::Is(s.error(), base::kNotExist)) return Fail(processGone(pid));
    return Fail(s.error());
  }
  auto ps = ParsePidStat(*s);
  if (!ps) return Fail(ps.error());
  // Rss counts pages and is signed, so it is checked before the conversion to unsigned: 300 pages
  // of 4096 bytes give 1228800, and a negative count gives 0. Vsize is passed on as it is.
  return ProcessMemory{ps->Rss > 0 ? static_cast<uint64_t>(ps->Rss) * page_size_ : 0, ps->Vsize};
}

namespace {

// One open /proc directory and one buffer for a whole scan.
class ProcCmdlineReader final : public CmdlineReader {
 public:
  explicit ProcCmdlineReader(base::UniqueFd dir) : dir_(std::move(dir)) { buf_.reserve(4096); }
  Result<std::string_view> Read(int32_t pid) override {
    char rel[32];
    // A 32-bit pid takes at most 11 characters, so neither the 16 allowed here nor rel can
    // overflow. to_chars writes no terminator; the 9 bytes copied next are "/cmdline" with its
    // null.
    auto end = std::to_chars(rel, rel + 16, pid).ptr;
    std::memcpy(end, "/cmdline", 9);
    // Parsing left the buffer at the length of the last command line. Stretching it to its
    // capacity offers the next read all the room already allocated.
    buf_.resize(buf_.capacity());
    // Every failure to read, whatever its cause, is reported as a missing process.
    if (!readProcFile(dir_.get(), rel, buf_)) return Fail(processGone(pid));
    ParseCmdlineInPlace(buf_);
    return std::string_view(buf_);
  }

 private:
  base::UniqueFd dir_;
  std::string buf_;
};

}  // namespace

Result<std::unique_ptr<CmdlineReader>> LinuxHost::CmdlineScan(const base::Context&) {
  base::UniqueFd dir(::open(roots_.Proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(base::ErrnoError("open", roots_.Proc, errno));
  // The reader takes over the descriptor and closes it when it is destroyed.
  return std::unique_ptr<CmdlineReader>(new ProcCmdlineReader(std::move(dir)));
}

// Takes the list of ids first and then visits each one, so processes started after that are not
// included. A failure on one process skips it, while an ended context fails the whole call.
Result<std::vector<ProcessStat>> LinuxHost::Processes(const base::Context& ctx) {
  auto pids = Pids(ctx);
  if (!pids) return Fail(pids.error());
  base::UniqueFd dir(::open(roots_.Proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(base::ErrnoError("open", roots_.Proc, errno));
  std::vector<ProcessStat> out;
  out.reserve(pids->size());
  char rel[48];
  std::string buf;
  size_t i = 0;
  for (int32_t pid : *pids) {
    // True for every 64th process, so the context is checked regularly without a cost on each one.
    if ((++i & 63) == 0) {
      if (auto err = ctx.Err()) return Fail(*err);
    }
    auto end = std::to_chars(rel, rel + 16, pid).ptr;
    std::memcpy(end, "/stat", 6);
    buf.resize(buf.capacity());
    if (!readProcFile(dir.get(), rel, buf)) continue;  // ended meanwhile, or not ours to read
    auto ps = ParsePidStat(buf);
    if (!ps) continue;
    ProcessStat p;
    p.Pid = pid;
    p.PPid = ps->PPid;
    // Only the name is moved out of ps; its numbers are still read below.
    p.Name = std::move(ps->Comm);
    p.Times = {static_cast<double>(ps->Utime) / ticks_, static_cast<double>(ps->Stime) / ticks_};
    p.Memory = {ps->Rss > 0 ? static_cast<uint64_t>(ps->Rss) * page_size_ : 0, ps->Vsize};
    // Kernel threads have no command line; reading it would only cost time.
    if (!ps->KernelThread) {
      // end still points just past the digits of the pid, so this overwrites "/stat" in the same
      // path.
      std::memcpy(end, "/cmdline", 9);
      buf.resize(buf.capacity());
      // If the process ends between the two reads it stays in the list with an empty command line.
      if (readProcFile(dir.get(), rel, buf)) p.Cmdline = ParseCmdline(buf);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Host name, uptime, boot time and kernel release are required, and failing to read one fails the
// call. The process count, the platform fields and the architecture are optional and keep their
// defaults.
Result<HostInfoStat> LinuxHost::Info(const base::Context& ctx) {
  HostInfoStat h;
  auto hn = read("sys/kernel/hostname");
  if (!hn) return Fail(hn.error());
  h.Hostname = std::string(base::TrimSpace(*hn));
  auto up = Uptime(ctx);
  if (!up) return Fail(up.error());
  h.Uptime = *up;
  auto bt = BootTime(ctx);
  if (!bt) return Fail(bt.error());
  h.BootTime = *bt;
  if (auto pids = Pids(ctx)) h.Procs = pids->size();
  h.OS = "linux";
  auto osr = readPath(roots_.Etc + "/os-release");
  // The second location is tried only for the real /etc, so another root is not mixed with details
  // of the machine the agent runs on.
  if (!osr && roots_.Etc == "/etc") osr = readPath("/usr/lib/os-release");
  std::string debian_version;
  if (auto dv = readPath(roots_.Etc + "/debian_version")) debian_version = *dv;
  if (osr) {
    auto p = PlatformFromOsRelease(*osr, debian_version);
    h.Platform = p.Platform;
    h.PlatformFamily = p.Family;
    h.PlatformVersion = p.Version;
  }
  auto rel = KernelRelease(ctx);
  if (!rel) return Fail(rel.error());
  h.KernelVersion = *rel;
  struct utsname u {};
  // Asks the running kernel directly, independent of the configured roots.
  if (::uname(&u) == 0) h.KernelArch = u.machine;
  return h;
}

Result<uint64_t> LinuxHost::Uptime(const base::Context&) {
  auto s = read("uptime");
  if (!s) return Fail(s.error());
  return ParseUptime(*s);
}

Result<uint64_t> LinuxHost::BootTime(const base::Context&) {
  auto s = read("stat");
  if (!s) return Fail(s.error());
  return ParseBootTime(*s);
}

Result<std::vector<UserStat>> LinuxHost::Users(const base::Context&) {
  // Utmp is a path of its own among the roots, not one below Proc, so read() does not apply.
  auto s = base::ReadFile(roots_.Utmp, kMaxHostFileBytes);
  if (!s) return Fail(s.error());
  return ParseUtmp(*s);
}

Result<LoadAvgStat> LinuxHost::LoadAverage(const base::Context&) {
  auto s = read("loadavg");
  if (!s) return Fail(s.error());
  return ParseLoadavg(*s);
}

Result<std::string> LinuxHost::KernelRelease(const base::Context&) {
  auto s = read("sys/kernel/osrelease");
  if (!s) return Fail(s.error());
  // The kernel ends the text with a newline, which must not become part of the name.
  return std::string(base::TrimSpace(*s));
}

}  // namespace stelvarin::platform::linux_impl

namespace stelvarin::platform {

std::shared_ptr<Host> DefaultHost() {
  // Built on the first call; the language guarantees that concurrent first calls construct it
  // once.
  static const std::shared_ptr<Host> host = std::make_shared<linux_impl::LinuxHost>();
  return host;
}

}  // namespace stelvarin::platform
