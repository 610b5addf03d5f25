// The process and socket owners of a Linux host, from procfs.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "base/file.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/procfs.h"
#include "platform/owners.h"

namespace stelvarin::platform {

namespace {

using base::Fail;
using base::Result;

// A command name is at most 15 bytes and a line feed; a status file a few KiB.
constexpr size_t kMaxCommBytes = 64;
constexpr size_t kMaxStatusBytes = size_t{64} << 10;
// A row of the socket tables is about 150 bytes; a longer line is no row.
constexpr size_t kMaxRowBytes = 4096;
constexpr size_t kChunkBytes = size_t{64} << 10;
// How many directory entries are read between looks at the context.
constexpr int kEntriesPerCheck = 256;

std::optional<int32_t> parsePid(const char* name) {
  int32_t v = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [p, ec] = std::from_chars(name, end, v);
  if (name == end || ec != std::errc() || p != end || v <= 0) return std::nullopt;
  return v;
}

class ProcfsOwnersImpl final : public Owners {
 public:
  explicit ProcfsOwnersImpl(std::string root) : root_(std::move(root)) {}

  Result<std::vector<ProcessIdentity>> ProcessesNamed(
      const base::Context& ctx, const std::vector<std::string>& names) override {
    DIR* d = ::opendir(root_.c_str());
    if (d == nullptr) return Fail(base::ErrnoError("open", root_, errno));
    struct CloseDir {
      DIR* d;
      ~CloseDir() { ::closedir(d); }
    } close_dir{d};
    std::vector<ProcessIdentity> out;
    int seen = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (++seen % kEntriesPerCheck == 0) {
        if (auto err = ctx.Err()) return Fail(*err);
      }
      auto pid = parsePid(e->d_name);
      if (!pid) continue;
      auto p = identity(::dirfd(d), e->d_name, *pid, names);
      if (!p) continue;
      if (out.size() >= kMaxNamedProcesses) return Fail(TooManyProcesses(names));
      out.push_back(std::move(*p));
    }
    return out;
  }

  Result<std::vector<TCPListener>> ListenersFor(const base::Context& ctx,
                                                const TCPAddress& to) override {
    std::vector<TCPListener> out;
    // An IPv6 socket may take IPv4 connections too; an IPv4 one never takes IPv6 ones.
    if (to.Family == AF_INET) {
      if (auto st = scan(ctx, "net/tcp", AF_INET, to, out); !st) return Fail(st.error());
    }
    if (auto st = scan(ctx, "net/tcp6", AF_INET6, to, out); !st) {
      // A host without IPv6 has no such table.
      if (!base::Is(st.error(), base::kNotExist)) return Fail(st.error());
    }
    return out;
  }

 private:
  // The process in directory name of the table when its command is one of names.
  std::optional<ProcessIdentity> identity(int procfd, const char* name, int32_t pid,
                                          const std::vector<std::string>& names) const {
    base::UniqueFd dir(::openat(procfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::nullopt;
    const std::string shown = root_ + "/" + name;
    auto comm = linux_impl::ReadFileAt(dir.get(), "comm", shown + "/comm", kMaxCommBytes);
    if (!comm) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (std::find(names.begin(), names.end(), *comm) == names.end()) return std::nullopt;
    // Read through the same directory handle, so all of it is of one process even if its pid
    // were reused meanwhile (the handle's reads then fail).
    auto status = linux_impl::ReadFileAt(dir.get(), "status", shown + "/status", kMaxStatusBytes);
    if (!status) return std::nullopt;
    auto ids = linux_impl::ParseStatusIds(*status);
    if (!ids) return std::nullopt;

    ProcessIdentity p;
    p.Pid = pid;
    p.Name = std::move(*comm);
    p.Uids.assign(ids->Uid.begin(), ids->Uid.end());
    p.Euid = ids->Uid[1];
    p.Egid = ids->Gid[1];
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(dir.get(), "exe", target, sizeof target);
    if (n > 0) p.ExePath.assign(target, static_cast<size_t>(n));
    // exe leads to the file the process runs, even one since removed or replaced.
    struct stat st {};
    if (::fstatat(dir.get(), "exe", &st, 0) != 0) {
      p.ExeError = base::ErrnoError("stat", shown + "/exe", errno).Text();
    } else {
      p.Exe = ExecutableStatus{S_ISREG(st.st_mode), static_cast<uint32_t>(st.st_uid),
                               static_cast<uint32_t>(st.st_mode & 07777)};
    }
    return p;
  }

  // Adds the LISTEN rows of the table rel that may take a connection to `to`. The table is
  // read in pieces, so that a host with many connections costs no more memory than a few.
  base::Status scan(const base::Context& ctx, const std::string& rel, int family,
                    const TCPAddress& to, std::vector<TCPListener>& out) const {
    const std::string path = root_ + "/" + rel;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(base::ErrnoError("open", path, errno));
    std::string buf(kChunkBytes, '\0');
    std::string carry;
    bool skipping = false;  // inside a line longer than any row
    auto line = [&](std::string_view l) -> base::Status {
      auto row = linux_impl::ParseProcNetTCPRow(l, family);
      if (!row || !MayAccept(*row, to)) return base::Ok();
      if (out.size() >= kMaxListeners) {
        return Fail("more than " + std::to_string(kMaxListeners) + " listeners on " + to.String());
      }
      out.push_back(*row);
      return base::Ok();
    };
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::ErrnoError("read", path, errno));
      }
      if (n == 0) break;
      std::string_view data(buf.data(), static_cast<size_t>(n));
      while (!data.empty()) {
        size_t nl = data.find('\n');
        std::string_view piece = data.substr(0, nl);
        if (!skipping && carry.size() + piece.size() <= kMaxRowBytes) {
          carry.append(piece);
        } else {
          skipping = true;
          carry.clear();
        }
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
        if (!skipping) {
          if (auto st = line(carry); !st) return st;
        }
        carry.clear();
        skipping = false;
      }
    }
    if (!skipping && !carry.empty()) return line(carry);
    return base::Ok();
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<Owners> ProcfsOwners(std::string proc_root) {
  return std::make_shared<ProcfsOwnersImpl>(std::move(proc_root));
}

}  // namespace stelvarin::platform
