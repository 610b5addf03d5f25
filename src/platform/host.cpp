/*
 * Supplies the defaults that Host implementations inherit, along with text forms of interface
 * flags and addresses and facts about the build and the CPUs. The default command line scan sends
 * each read through ProcessCmdline. Mount identity comes from statfs on FreeBSD and from comparing
 * a path with its parent elsewhere; StillMounted repeats that look-up and compares the result with
 * the recorded identity. The CPU count is taken once and then handed out unchanged.
 */
#include "platform/host.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__FreeBSD__)
#include <sys/mount.h>
#include <sys/param.h>
#endif

#include <cerrno>

namespace stelvarin::platform {

namespace {

// The affinity mask comes first, so a process pinned to 2 of 8 CPUs counts 2. Where the mask
// cannot be read, the number of online CPUs stands in, and the result is at least 1, so callers
// may divide by it.
int countUsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Counted during static initialisation, before main starts any thread or changes affinity.
const int kNumCPU = countUsableCPUs();

}  // namespace

namespace {

// Keeps a reference to the host, which must outlive the reader, but a context of its own.
class HostCmdlineReader final : public CmdlineReader {
 public:
  HostCmdlineReader(Host& host, base::Context ctx) : host_(host), ctx_(std::move(ctx)) {}
  base::Result<std::string_view> Read(int32_t pid) override {
    auto s = host_.ProcessCmdline(ctx_, pid);
    if (!s) return base::Fail(s.error());
    // The returned view points into last_, so the text has to be stored here first; a failed read
    // leaves the earlier text in place.
    last_ = std::move(*s);
    return std::string_view(last_);
  }

 private:
  Host& host_;
  base::Context ctx_;
  std::string last_;
};

}  // namespace

base::Result<std::unique_ptr<CmdlineReader>> Host::CmdlineScan(const base::Context& ctx) {
  return std::unique_ptr<CmdlineReader>(new HostCmdlineReader(*this, ctx));
}

base::Result<bool> Host::StillMounted(const base::Context& ctx, const PartitionStat& part,
                                      const MountID& recorded) {
  auto now = MountIdentity(ctx, part);
  if (!now) return base::Fail(now.error());
  // A path without a mount of its own gives false, not an error.
  return *now && **now == recorded;
}

#if defined(__FreeBSD__)

base::Result<std::optional<MountID>> Host::MountIdentity(const base::Context&,
                                                         const PartitionStat& part) {
  // statfs reports the mount that holds the path: once the listed one is gone, that is the
  // mount below it, with another mount point, source and type.
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(part.Mountpoint.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::ErrnoError("statfs", part.Mountpoint, errno));
  if (part.Mountpoint != st.f_mntonname || part.Device != st.f_mntfromname ||
      part.Fstype != st.f_fstypename) {
    return std::optional<MountID>();
  }
  // Dev stays 0 here, so two identities differ by source name or type alone.
  return std::optional<MountID>(MountID{0, st.f_mntfromname, st.f_fstypename});
}

#else

base::Result<std::optional<MountID>> Host::MountIdentity(const base::Context&,
                                                         const PartitionStat& part) {
  const std::string& path = part.Mountpoint;
  struct stat self {};
  // lstat examines a symbolic link itself, which lets the check below turn it down instead of
  // following it.
  if (::lstat(path.c_str(), &self) != 0) return base::Fail(base::ErrnoError("lstat", path, errno));
  // The parent by name: a mount point may be a file (a bind-mounted file), and ".." of a mount
  // point would be resolved inside the mounted filesystem's own tree anyway.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // "/mnt/data/" has become "/mnt/data" by now and gives the parent "/mnt"; "/mnt" has its only
  // slash at 0 and gives "/".
  const size_t slash = parent.rfind('/');
  parent = slash == std::string::npos || slash == 0 ? std::string("/") : parent.substr(0, slash);
  struct stat up {};
  if (::lstat(parent.c_str(), &up) != 0) {
    return base::Fail(base::ErrnoError("lstat", parent, errno));
  }
  // The root directory is its own parent, with the same device and inode. It counts as a mount
  // although the devices are equal.
  const bool root = self.st_dev == up.st_dev && self.st_ino == up.st_ino;
  if (S_ISLNK(self.st_mode) || (self.st_dev == up.st_dev && !root)) {
    return std::optional<MountID>();
  }
  return std::optional<MountID>(MountID{static_cast<uint64_t>(self.st_dev), {}, {}});
}

#endif

std::vector<std::string> InterfaceFlags::Words() const {
  std::vector<std::string> w;
  if (Up) w.emplace_back("up");
  if (Broadcast) w.emplace_back("broadcast");
  if (Loopback) w.emplace_back("loopback");
  if (PointToPoint) w.emplace_back("pointtopoint");
  if (Multicast) w.emplace_back("multicast");
  if (Running) w.emplace_back("running");
  return w;
}

std::string InterfaceAddr::IP() const {
  // Large enough for both families, including the terminating null that inet_ntop writes.
  char buf[INET6_ADDRSTRLEN];
  if (Family == AF_INET) {
    if (::inet_ntop(AF_INET, Bytes.data(), buf, sizeof buf) != nullptr) return buf;
  } else if (Family == AF_INET6) {
    if (::inet_ntop(AF_INET6, Bytes.data(), buf, sizeof buf) != nullptr) return buf;
  }
  return "";
}

std::string InterfaceAddr::CIDR() const {
  std::string ip = IP();
  if (ip.empty()) return "";
  return ip + "/" + std::to_string(PrefixLen);
}

int NumCPU() { return kNumCPU; }

const char* BuildOS() {
#if defined(__FreeBSD__)
  return "freebsd";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace stelvarin::platform
