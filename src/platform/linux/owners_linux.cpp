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
#include <cstdio>

#include "base/file.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/procfs.h"
#include "platform/linux/sock_diag.h"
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
// The descriptors of one process looked at for the sockets asked about; a server opens its
// listeners first, so they are among the lowest.
constexpr int kMaxDescriptors = 1 << 20;

std::optional<int32_t> parsePid(const char* name) {
  int32_t v = 0;
  const char* end = name + std::char_traits<char>::length(name);
  auto [p, ec] = std::from_chars(name, end, v);
  if (name == end || ec != std::errc() || p != end || v <= 0) return std::nullopt;
  return v;
}

// The inode of a descriptor's link text "socket:[N]".
std::optional<uint64_t> socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(link.data(), link.data() + link.size(), v);
  if (link.empty() || ec != std::errc() || p != link.data() + link.size()) return std::nullopt;
  return v;
}

class ProcfsOwnersImpl final : public Owners {
 public:
  ProcfsOwnersImpl(std::string root, bool use_sock_diag)
      : root_(std::move(root)), sockDiag_(use_sock_diag) {}

  Result<std::vector<ProcessIdentity>> ProcessesNamed(
      const base::Context& ctx, const std::vector<std::string>& names,
      const std::vector<uint64_t>& sockets) override {
    std::vector<uint64_t> wanted = sockets;
    std::sort(wanted.begin(), wanted.end());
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
      auto p = identity(ctx, ::dirfd(d), e->d_name, *pid, names, wanted);
      if (!p) continue;
      if (out.size() >= kMaxNamedProcesses) return Fail(TooManyProcesses(names));
      out.push_back(std::move(*p));
    }
    return out;
  }

  Result<std::vector<int32_t>> PidsNamed(const base::Context& ctx,
                                         const std::vector<std::string>& names) override {
    DIR* d = ::opendir(root_.c_str());
    if (d == nullptr) return Fail(base::ErrnoError("open", root_, errno));
    struct CloseDir {
      DIR* d;
      ~CloseDir() { ::closedir(d); }
    } close_dir{d};
    std::vector<int32_t> out;
    int seen = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (++seen % kEntriesPerCheck == 0) {
        if (auto err = ctx.Err()) return Fail(*err);
      }
      auto pid = parsePid(e->d_name);
      if (!pid) continue;
      auto name = commAt(::dirfd(d), e->d_name);
      if (!name || std::find(names.begin(), names.end(), *name) == names.end()) continue;
      if (out.size() >= kMaxNamedProcesses) return Fail(TooManyProcesses(names));
      out.push_back(*pid);
    }
    return out;
  }

  std::optional<std::string> NameOf(int32_t pid) override {
    base::UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    return commAt(dir.get(), std::to_string(pid).c_str());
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
  // The command name in <proc>/<name>/comm, none when it cannot be read.
  static std::optional<std::string> commAt(int procfd, const char* name) {
    char path[64];
    const int len = std::snprintf(path, sizeof path, "%s/comm", name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) return std::nullopt;
    base::UniqueFd fd(::openat(procfd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[kMaxCommBytes];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    std::string comm(buf, static_cast<size_t>(n));
    if (comm.back() == '\n') comm.pop_back();
    return comm;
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
    DIR* d = ::fdopendir(fds.get());
    if (d == nullptr) return held;
    const int fd_dir = fds.release();
    struct CloseDir {
      DIR* d;
      ~CloseDir() { ::closedir(d); }
    } close_dir{d};
    int seen = 0;
    char link[64];
    while (struct dirent* e = ::readdir(d)) {
      if (++seen > kMaxDescriptors) break;
      if (seen % kEntriesPerCheck == 0 && ctx.Done()) break;
      if (e->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(fd_dir, e->d_name, link, sizeof link);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
      auto inode = socketInode(std::string_view(link, static_cast<size_t>(n)));
      if (!inode || !std::binary_search(wanted.begin(), wanted.end(), *inode)) continue;
      if (std::find(held.begin(), held.end(), *inode) == held.end()) held.push_back(*inode);
      if (held.size() == wanted.size()) break;
    }
    return held;
  }

  // Calls line(row) for every line of the table rel, read in pieces, so that a host with many
  // sockets costs no more memory than a few rows; a line longer than any row is skipped.
  template <class F>
  base::Status forEachRow(const base::Context& ctx, const std::string& rel, F&& line) const {
    const std::string path = root_ + "/" + rel;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(base::ErrnoError("open", path, errno));
    std::string buf(kChunkBytes, '\0');
    std::string carry;
    bool skipping = false;  // inside a line longer than any row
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
          if (auto st = line(std::string_view(carry)); !st) return st;
        }
        carry.clear();
        skipping = false;
      }
    }
    if (!skipping && !carry.empty()) return line(std::string_view(carry));
    return base::Ok();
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
