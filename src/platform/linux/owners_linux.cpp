// The process and socket owners of a Linux host, from procfs.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>

#include "base/dir.h"
#include "base/file.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/procfs.h"
#include "platform/linux/sock_diag.h"
#include "platform/listening.h"
#include "platform/owners.h"

namespace stelvarin::platform {

namespace {

using base::Fail;
using base::Result;

// A status file is a few KiB.
constexpr size_t kMaxStatusBytes = size_t{64} << 10;
// A row of the socket tables is about 150 bytes; a line longer than the buffer is no row.
constexpr size_t kTableBufferBytes = size_t{16} << 10;
// How many directory entries are read between looks at the context.
constexpr int kEntriesPerCheck = 256;
// The descriptors of one process looked at for the sockets asked about; a server opens its
// listeners first, so they are among the lowest.
constexpr int kMaxDescriptors = 1 << 20;

class ProcfsOwnersImpl final : public Owners {
 public:
  ProcfsOwnersImpl(std::string root, bool use_sock_diag)
      : root_(std::move(root)), sockDiag_(use_sock_diag) {}

  Result<std::vector<ProcessIdentity>> ProcessesNamed(
      const base::Context& ctx, const std::vector<std::string>& names,
      const std::vector<uint64_t>& sockets) override {
    std::vector<uint64_t> wanted = sockets;
    std::sort(wanted.begin(), wanted.end());
    std::vector<ProcessIdentity> out;
    auto st = forEachProcess(ctx, [&](int procfd, const char* dir, int32_t pid) -> base::Status {
      auto p = identity(ctx, procfd, dir, pid, names, wanted);
      if (!p) return base::Ok();
      if (out.size() >= kMaxNamedProcesses) return Fail(TooManyProcesses(names));
      out.push_back(std::move(*p));
      return base::Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::vector<int32_t>> PidsNamed(const base::Context& ctx,
                                         const std::vector<std::string>& names) override {
    std::vector<int32_t> out;
    auto st = forEachProcess(ctx, [&](int procfd, const char* dir, int32_t pid) -> base::Status {
      auto name = linux_impl::CommAt(procfd, dir);
      if (!name || std::find(names.begin(), names.end(), *name) == names.end()) {
        return base::Ok();
      }
      if (out.size() >= kMaxNamedProcesses) return Fail(TooManyProcesses(names));
      out.push_back(pid);
      return base::Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  std::optional<std::string> NameOf(int32_t pid) override {
    base::UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    return linux_impl::CommAt(dir.get(), std::to_string(pid));
  }

  Result<std::vector<TCPListener>> ListenersFor(const base::Context& ctx,
                                                const TCPAddress& to) override {
    if (sockDiag_) {
      auto diag = diagListenersFor(ctx, to);
      if (diag) return diag;
      // A kernel without sock_diag for TCP: the /proc tables tell all but IPv6-only sockets.
      if (auto err = ctx.Err()) return Fail(*err);
    }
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

  Result<std::optional<UnixListener>> UnixListenerAt(const base::Context& ctx,
                                                     const std::string& path, uint64_t dev,
                                                     uint64_t ino) override {
    if (sockDiag_) {
      auto all = linux_impl::DiagUnixListeners(ctx);
      if (all) {
        // The file names the socket exactly, whatever else was bound to its path before.
        for (const auto& l : *all) {
          if (l.FileDev == dev && l.FileIno == ino) {
            return std::optional<UnixListener>(UnixListener{l.Inode, {}});
          }
        }
        return std::optional<UnixListener>();
      }
      if (auto err = ctx.Err()) return Fail(*err);
    }
    return procUnixListenerAt(ctx, path);
  }

 private:
  // Calls each(procfd, name, pid) for every process directory of the table, name a C string
  // valid during the call; the first failure of each, or the end of the context, ends the walk.
  base::Status forEachProcess(
      const base::Context& ctx,
      const std::function<base::Status(int, const char*, int32_t)>& each) const {
    base::UniqueFd proc(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return Fail(base::ErrnoError("open", root_, errno));
    base::Status result = base::Ok();
    int seen = 0;
    auto listed =
        base::ForEachDirEntry(proc.get(), root_, [&](std::string_view name, unsigned char) {
          if (++seen % kEntriesPerCheck == 0) {
            if (auto err = ctx.Err()) {
              result = Fail(*err);
              return false;
            }
          }
          auto pid = linux_impl::ParsePid(name);
          if (!pid) return true;
          result = each(proc.get(), name.data(), *pid);
          return static_cast<bool>(result);
        });
    if (!listed) return listed;
    return result;
  }

  Result<std::vector<TCPListener>> diagListenersFor(const base::Context& ctx,
                                                    const TCPAddress& to) const {
    std::vector<TCPListener> out;
    // An IPv6 socket may take IPv4 connections too; an IPv4 one never takes IPv6 ones.
    for (int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET && to.Family != AF_INET) continue;
      auto all = linux_impl::DiagTCPListeners(ctx, family);
      if (!all) return Fail(all.error());
      for (auto& l : *all) {
        if (!MayAccept(l, to)) continue;
        if (out.size() >= kMaxListeners) {
          return Fail("more than " + std::to_string(kMaxListeners) + " listeners on " +
                      to.String());
        }
        out.push_back(std::move(l));
      }
    }
    return out;
  }

  // The listening socket bound to path by /proc/net/unix, which names sockets by the path they
  // were bound to: when a listener's file was replaced and another bound there, both rows name
  // the path, and which one a connection reaches cannot be told.
  Result<std::optional<UnixListener>> procUnixListenerAt(const base::Context& ctx,
                                                         const std::string& path) const {
    std::optional<UnixListener> found;
    bool twice = false;
    auto st = forEachRow(ctx, "net/unix", [&](std::string_view line) -> base::Status {
      auto row = linux_impl::ParseProcNetUnixRow(line);
      if (!row || !row->Listening || row->Path != path) return base::Ok();
      if (found) twice = true;
      found = UnixListener{row->Inode, {}};
      return base::Ok();
    });
    if (!st) return Fail(st.error());
    if (twice) return Fail("more than one socket listens on " + path);
    return found;
  }

  // The process in directory name of the table when its command is one of names, with those of
  // the sockets in wanted (sorted) that it holds.
  std::optional<ProcessIdentity> identity(const base::Context& ctx, int procfd, const char* name,
                                          int32_t pid, const std::vector<std::string>& names,
                                          const std::vector<uint64_t>& wanted) const {
    base::UniqueFd dir(::openat(procfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::nullopt;
    const std::string shown = root_ + "/" + name;
    auto comm = linux_impl::CommAt(dir.get(), ".");
    if (!comm) return std::nullopt;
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
    p.ExeDirProblem = p.ExePath.empty() ? "its path is unknown" : ExecutableDirProblem(p.ExePath);
    if (::fstatat(dir.get(), "cwd", &st, 0) != 0) {
      p.DataError = base::ErrnoError("stat", shown + "/cwd", errno).Text();
    } else {
      p.DataUid = static_cast<uint32_t>(st.st_uid);
    }
    if (!wanted.empty()) p.HeldSockets = heldSockets(ctx, dir.get(), wanted);
    return p;
  }

  // Those of the sockets in wanted (sorted) that the process of directory dir holds.
  static std::vector<uint64_t> heldSockets(const base::Context& ctx, int dir,
                                           const std::vector<uint64_t>& wanted) {
    std::vector<uint64_t> held;
    base::UniqueFd fds(::openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fds) return held;
    int seen = 0;
    char link[64];
    // A process that ends while its descriptors are listed fails the listing; the sockets found
    // before stand.
    (void)base::ForEachDirEntry(fds.get(), "fd", [&](std::string_view name, unsigned char) {
      if (++seen > kMaxDescriptors) return false;
      if (seen % kEntriesPerCheck == 0 && ctx.Done()) return false;
      if (name[0] == '.') return true;
      // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): a listed name ends with a NUL
      const ssize_t n = ::readlinkat(fds.get(), name.data(), link, sizeof link);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return true;
      auto inode = SocketInodeOfLink(std::string_view(link, static_cast<size_t>(n)));
      if (!inode || !std::binary_search(wanted.begin(), wanted.end(), *inode)) return true;
      if (std::find(held.begin(), held.end(), *inode) == held.end()) held.push_back(*inode);
      return held.size() != wanted.size();
    });
    return held;
  }

  // Calls line(row) for every line of the table rel; the first failure of line is the result.
  template <class F>
  base::Status forEachRow(const base::Context& ctx, const std::string& rel, F&& line) const {
    base::Status result = base::Ok();
    auto st = linux_impl::ForEachTableRow(ctx, root_ + "/" + rel, kTableBufferBytes,
                                          [&](std::string_view row) {
                                            result = line(row);
                                            return static_cast<bool>(result);
                                          });
    if (!st) return st;
    return result;
  }

  // Adds the LISTEN rows of the table rel that may take a connection to `to`.
  base::Status scan(const base::Context& ctx, const std::string& rel, int family,
                    const TCPAddress& to, std::vector<TCPListener>& out) const {
    return forEachRow(ctx, rel, [&](std::string_view l) -> base::Status {
      auto row = linux_impl::ParseProcNetTCPRow(l, family);
      if (!row || !MayAccept(*row, to)) return base::Ok();
      if (out.size() >= kMaxListeners) {
        return Fail("more than " + std::to_string(kMaxListeners) + " listeners on " + to.String());
      }
      out.push_back(*row);
      return base::Ok();
    });
  }

  std::string root_;
  bool sockDiag_;
};

}  // namespace

std::shared_ptr<Owners> ProcfsOwners(std::string proc_root, bool use_sock_diag) {
  return std::make_shared<ProcfsOwnersImpl>(std::move(proc_root), use_sock_diag);
}

}  // namespace stelvarin::platform
