/*
 * Picks the endpoint a database login may use and gives a reason for each one it refuses. Resolve
 * wraps an inner resolve, which gathers candidate sockets and addresses, looks up what listens on
 * them, and hands the inodes found to VerifyServer. The ServerAccounts that come back are the
 * yardstick for CheckSocket and CheckListeners, and the first candidate to pass is returned.
 * Listeners have to be looked up before the processes, because the process table is asked about
 * exactly those inodes.
 */
#include "collectors/dbcommon/endpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/decimal.h"
#include "base/file.h"
#include "base/strings.h"
#include "procscan/procscan.h"

namespace stelvarin::collectors::dbcommon {

namespace {

using base::Fail;
using base::Result;

// A directory handle that is good for fstat and openat but needs no read permission.
#if defined(O_PATH)
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
// Without O_PATH the walk in CheckSocket also needs read permission on each directory, so one that
// may only be searched makes it fail.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The mask drops the file type and keeps the setuid, setgid and sticky bits: 0100775 gives "0775"
// and 02775 gives "2775".
std::string modeText(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

void addOnce(std::vector<uint32_t>& v, uint32_t x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

// Why process p is not taken for the server, or none when it is.
std::optional<std::string> refusal(const platform::ProcessIdentity& p, uint32_t first_user_uid,
                                   const std::vector<std::string>& names) {
  const std::string who = "process " + std::to_string(p.Pid) + " (" + p.Name + ")";
  // An empty list would slip through the uid loops below with nothing refused, so it is turned
  // away first.
  if (p.Uids.empty()) return who + " has no known uid";
  // Every uid of the process counts, not just the effective one: {0, 0, 1001, 0} is refused for
  // its 1001. The limit itself is already a user: with 1000, uid 999 passes and 1000 does not.
  for (uint32_t uid : p.Uids) {
    if (uid != 0 && uid >= first_user_uid) {
      return who + " runs as uid " + std::to_string(uid) +
             ", not as root or a system account (uid below " + std::to_string(first_user_uid) + ")";
    }
  }
  // The checks below dereference p.Exe, so its absence has to end here.
  if (!p.Exe) return who + ": " + (p.ExeError.empty() ? "its executable is unknown" : p.ExeError);
  const std::string exe = who + " runs " + (p.ExePath.empty() ? "a file" : p.ExePath);
  // The command name is the process's own choice; the file the kernel runs is not.
  const std::string exe_name = platform::ExecutableName(p.ExePath);
  if (std::find(names.begin(), names.end(), exe_name) == names.end()) {
    return exe + ", which is not " + base::Join(names, " or ");
  }
  if (!p.Exe->Regular) return exe + ", which is not a regular file";
  if (p.Exe->Uid != 0) {
    return exe + ", which belongs to uid " + std::to_string(p.Exe->Uid) + ", not root";
  }
  // 022 covers the write bits of group and others: 0755 passes, 0775 does not.
  if ((p.Exe->Mode & 022) != 0) {
    return exe + ", which others may write (" + modeText(p.Exe->Mode) + ")";
  }
  if (!p.ExeDirProblem.empty()) return exe + ": " + p.ExeDirProblem;
  // A server runs in its data directory, as the account that owns it (or as root).
  if (p.DataUid) {
    // Uid 0 is skipped, so root in a directory of uid 106 passes, while uid 106 in a directory of
    // uid 33 is refused.
    for (uint32_t uid : p.Uids) {
      if (uid != 0 && uid != *p.DataUid) {
        return who + " runs as uid " + std::to_string(uid) +
               ", not as root or the owner of its data directory (uid " +
               std::to_string(*p.DataUid) + ")";
      }
    }
  } else if (!p.DataError.empty()) {
    // DataError is looked at only when no owner was read.
    return who + ": " + p.DataError;
  }
  return std::nullopt;
}

// Whether users other than root and the server's accounts may add, remove or rename entries of
// the directory st.
bool openToOthers(const struct stat& st, const ServerAccounts& server) {
  // Write permission for others settles it at once. Group write counts only for a group that is
  // neither root's nor the server's: 0775 with gid 110 is closed when 110 is a server gid, and
  // open when the gid is 1001.
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !server.hasGid(st.st_gid);
}

// The problem with directory st (at, for the text) on the way to a socket, or none.
std::optional<std::string> directoryProblem(const struct stat& st, const std::string& at,
                                            const ServerAccounts& server) {
  // The owner is judged before the mode, since an owner can change the mode whenever it likes.
  if (st.st_uid != 0 && !server.hasUid(st.st_uid)) {
    return "lies in " + at + ", which belongs to uid " + std::to_string(st.st_uid);
  }
  // A sticky directory such as 01777 passes here even though others may write it; CheckSocket then
  // asks more of a socket that lies directly in one.
  if (openToOthers(st, server) && (st.st_mode & S_ISVTX) == 0) {
    return "lies in " + at + ", which other users may write (" + modeText(st.st_mode) + ")";
  }
  return std::nullopt;
}

// host and port of a host, host:port or [v6]:port text; false for a port that is no number
// from 1 to 65535.
bool splitTarget(const std::string& text, uint16_t default_port, std::string& host,
                 uint16_t& port) {
  std::string h, p;
  if (!procscan::SplitHostPort(text, h, p)) {
    // Text that does not split is taken whole as a host with the default port. Brackets around it
    // are dropped because localAddresses expects the bare literal: "[::1]" becomes "::1".
    host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    port = default_port;
    return true;
  }
  host = h;
  auto v = base::ParseDecimal<uint16_t>(p);
  // Zero parses as a number but is no port to connect to. On failure port is left unwritten,
  // though host is already set.
  if (!v || *v == 0) return false;
  port = *v;
  return true;
}

}  // namespace

// Root is not implied. Callers that accept root test for uid 0 themselves, which lets CheckSocket
// leave root out for sticky directories.
bool ServerAccounts::hasUid(uint32_t uid) const {
  return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

bool ServerAccounts::hasGid(uint32_t gid) const {
  return std::find(gids.begin(), gids.end(), gid) != gids.end();
}

bool ServerAccounts::holds(uint64_t inode, const std::vector<int32_t>& holders) const {
  // An inode of 0 stands for one that is not known and must not match; the holders' pids then
  // decide. With inode 0 and holders {300}, the answer is true if 300 is a server pid.
  if (inode != 0 && std::find(sockets.begin(), sockets.end(), inode) != sockets.end()) {
    return true;
  }
  for (int32_t pid : holders) {
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return true;
  }
  return false;
}

std::string ServerAccounts::describe() const {
  std::vector<std::string> list;
  for (uint32_t u : uids) list.push_back(std::to_string(u));
  return std::string(uids.size() == 1 ? "the server's uid " : "the server's uids ") +
         base::Join(list, ", ");
}

Result<ServerAccounts> VerifyServer(const base::Context& ctx, const ServerFacts& facts,
                                    const std::vector<std::string>& names,
                                    const std::vector<uint64_t>& sockets) {
  auto procs = facts.owners.ProcessesNamed(ctx, names, sockets);
  if (!procs) return Fail(procs.error().Wrap("cannot read the process table"));
  ServerAccounts server;
  std::string first;
  size_t refused = 0;
  for (const auto& p : *procs) {
    if (auto why = refusal(p, facts.firstUserUid, names)) {
      // Only the first reason is kept for the message; the others are just counted. A refused
      // process does not stop the search, so a stray copy cannot hide the real server.
      if (refused++ == 0) first = std::move(*why);
      continue;
    }
    // The effective ids are taken because the files and sockets a process creates normally bear
    // them. A server running as root thus puts 0 in uids.
    addOnce(server.uids, p.Euid);
    addOnce(server.gids, p.Egid);
    server.pids.push_back(p.Pid);
    for (uint64_t inode : p.HeldSockets) {
      // Several server processes may hold the same socket. addOnce takes 32-bit values, so the
      // 64-bit inodes are searched for here.
      if (std::find(server.sockets.begin(), server.sockets.end(), inode) == server.sockets.end()) {
        server.sockets.push_back(inode);
      }
    }
  }
  // Each process that passes leaves its uid in the list, so an empty list means that none did.
  if (!server.uids.empty()) return server;
  const std::string which = base::Join(names, " or ");
  if (refused == 0) return Fail("no " + which + " process runs");
  std::string msg = "no " + which + " process passes as the server: " + first;
  if (refused > 1) msg += " (and " + std::to_string(refused - 1) + " more)";
  return Fail(msg);
}

Result<std::string> CheckSocket(const char* engine, const std::string& path,
                                const ServerAccounts& server, struct stat* st_out) {
  const std::string shown = std::string(engine) + " socket " + path;
  if (path.empty() || path.front() != '/') return Fail(shown + " is not an absolute path");
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  // "/run/" leaves an empty name, and ".." would lead out of the directory that is checked.
  if (name.empty() || name == "." || name == "..") return Fail(shown + " names no file");
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  // Only the directory is resolved, not the whole path, so that a link in the last place is still
  // seen as a link further down.
  if (::realpath(dir.c_str(), real) == nullptr) {
    return Fail(shown + ": " + base::ErrnoError("resolve", dir, errno).Text());
  }

  // Walk the real path from the root by handles, so that each directory checked is the one the
  // next is looked up in.
  base::UniqueFd fd(::open("/", kDirFlags));
  std::string at = "/";
  struct stat st {};
  // Judges the directory behind fd and leaves its status in st. It expects errno as the open left
  // it, and at to name the same directory.
  auto check = [&]() -> base::Status {
    if (!fd) return Fail(shown + ": " + base::ErrnoError("open", at, errno).Text());
    if (::fstat(fd.get(), &st) != 0) {
      return Fail(shown + ": " + base::ErrnoError("stat", at, errno).Text());
    }
    if (auto why = directoryProblem(st, at, server)) return Fail(shown + " " + *why);
    return base::Ok();
  };
  if (auto ok = check(); !ok) return Fail(ok.error());
  // The leading slash is cut off before splitting; for "/" itself an empty part remains, which is
  // skipped.
  for (const auto& part : base::Split(std::string_view(real).substr(1), "/")) {
    if (part.empty()) continue;
    // The old handle must stay open until the next directory has been looked up in it. Assigning
    // to fd then closes it, which may change errno, so the error of openat is put back for check
    // to report. As the path is already resolved, a link met here was put there since, and
    // kDirFlags makes the open fail.
    const int next = ::openat(fd.get(), part.c_str(), kDirFlags);
    const int err = errno;
    fd = base::UniqueFd(next);
    errno = err;
    if (at != "/") at += '/';
    at += part;
    if (auto ok = check(); !ok) return Fail(ok.error());
  }
  // After the walk st describes the directory that holds the socket. If others may write it, it is
  // sticky, or check would have refused it.
  const bool sticky_open = openToOthers(st, server);
  std::string checked = at;
  if (checked != "/") checked += '/';
  checked += name;

  struct stat sock {};
  if (::fstatat(fd.get(), name.c_str(), &sock, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(shown + ": " + base::ErrnoError("lstat", checked, errno).Text());
  }
  if (!S_ISSOCK(sock.st_mode)) return Fail(shown + " is not a socket");
  if (sock.st_uid != 0 && !server.hasUid(sock.st_uid)) {
    return Fail(shown + " belongs to uid " + std::to_string(sock.st_uid) + ", not " +
                server.describe());
  }
  // In a directory others may write, only the owner of an entry may replace it: the socket must
  // be the server's own.
  if (sticky_open && !server.hasUid(sock.st_uid)) {
    // Root's ownership, accepted just above, is not enough here: a socket of uid 0 in a 01777
    // directory passes only when a server process itself runs as root.
    return Fail(shown + " lies in the sticky directory " + at + ", which other users may write, " +
                "and belongs to uid " + std::to_string(sock.st_uid) + ", not " + server.describe());
  }
  if (st_out != nullptr) *st_out = sock;
  // The path returned is the real directory plus the name, so a connection does not go through the
  // links that path may have contained.
  return checked;
}

base::Status CheckListeners(const char* engine, const platform::TCPAddress& to,
                            const std::vector<platform::TCPListener>& receivers,
                            const ServerAccounts& server) {
  // The loop below finds nothing wrong with an empty list, so it has to be refused here.
  if (receivers.empty()) return Fail("no " + std::string(engine) + " listener on " + to.String());
  for (const auto& l : receivers) {
    const std::string shown = std::string(engine) + " listener on " + l.Local.String();
    if (!l.Uid) return Fail(shown + " has no known owner");
    if (*l.Uid != 0 && !server.hasUid(*l.Uid)) {
      return Fail(shown + " belongs to uid " + std::to_string(*l.Uid) + ", not " +
                  server.describe());
    }
    // Ownership alone does not suffice, not even root's: some process that passed VerifyServer
    // must hold the socket.
    if (!server.holds(l.Inode, l.Holders)) {
      return Fail(shown + " is held open by no process that passes as the server");
    }
  }
  return base::Ok();
}

namespace {

// One endpoint that may be tried, and what its check needs.
struct Candidate {
  Endpoint::Kind kind;
  std::string path;              // kSocket: as wanted
  platform::TCPAddress address;  // kLocal
  struct stat st {};             // kSocket: the file the listener was asked for
  std::optional<platform::UnixListener> unix;
  std::vector<platform::TCPListener> receivers;
  std::string refused;  // why it cannot be used, before the server is known
};

// The addresses of this host that host (no brackets; "" or localhost for loopback) stands for,
// with port; empty for a host that is not this one.
Result<std::vector<platform::TCPAddress>> localAddresses(const base::Context& ctx,
                                                         const ServerFacts& facts,
                                                         const std::string& host, uint16_t port) {
  const LocalTest is_local = facts.isLocal ? facts.isLocal : platform::IsOwnAddress;
  std::vector<platform::TCPAddress> out;
  if (host.empty() || base::EqualFold(host, "localhost")) {
    // The order decides which loopback address is tried first, and resolve returns the first that
    // passes.
    for (const char* ip : {"127.0.0.1", "::1"}) out.push_back(*platform::ParseTCPAddress(ip, port));
    return out;
  }
  // A literal address is not looked up. One that is not this host's gives an empty list, which
  // resolve takes as a remote host.
  if (auto a = platform::ParseTCPAddress(host, port)) {
    if (is_local(*a)) out.push_back(*a);
    return out;
  }
  const HostResolver resolve = facts.resolve ? facts.resolve : platform::ResolveTCP;
  auto all = resolve(ctx, host, port);
  if (!all) return Fail(all.error());
  // A name of this host may resolve to other hosts' addresses as well; the login goes only to
  // the ones that were checked.
  for (const auto& a : *all) {
    // Duplicates are dropped so that an address is checked, and its refusal reported, once.
    if (is_local(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

Result<Endpoint> resolve(const base::Context& ctx, const char* engine, const ServerFacts& facts,
                         const std::vector<std::string>& names, const Wanted& wanted) {
  std::vector<Candidate> candidates;
  auto add_socket = [&](const std::string& path) {
    Candidate c{Endpoint::Kind::kSocket, path, {}, {}, std::nullopt, {}, ""};
    // A file that cannot be examined stays a candidate with its reason, so a missing configured
    // socket shows up in the error. The status kept here is compared later with the one
    // CheckSocket saw.
    if (::lstat(path.c_str(), &c.st) != 0) {
      c.refused = std::string(engine) + " socket " + path + ": " +
                  base::ErrnoError("lstat", path, errno).Text();
    }
    candidates.push_back(std::move(c));
  };
  if (!wanted.socket.empty()) {
    add_socket(wanted.socket);
  } else {
    std::string host;
    uint16_t port = 0;
    if (!splitTarget(wanted.host, wanted.defaultPort, host, port)) {
      return Fail("invalid " + std::string(engine) + " address " + wanted.host);
    }
    auto addresses = localAddresses(ctx, facts, host, port);
    if (!addresses) {
      return Fail(
          addresses.error().Wrap("cannot resolve " + std::string(engine) + " host " + host));
    }
    // The default Endpoint is kRemote; no listener or process is read for it.
    if (addresses->empty()) return Endpoint{};
    // This asks for the text as configured: ":3306" also means localhost but skips the well-known
    // sockets.
    if (wanted.host.empty()) {
      for (const auto& socket : wanted.wellKnownSockets) {
        struct stat st {};
        // A well-known socket that does not exist is passed over without a reason in the error.
        if (::lstat(socket.c_str(), &st) == 0) add_socket(socket);
      }
    }
    for (const auto& a : *addresses) {
      candidates.push_back(Candidate{Endpoint::Kind::kLocal, "", a, {}, std::nullopt, {}, ""});
    }
  }

  // The kernel's listeners first, so that the process table is read once for all of them.
  std::vector<uint64_t> inodes;
  for (auto& c : candidates) {
    if (!c.refused.empty()) continue;
    if (c.kind == Endpoint::Kind::kSocket) {
      if (!S_ISSOCK(c.st.st_mode)) continue;  // CheckSocket says why
      auto l = facts.owners.UnixListenerAt(ctx, c.path, static_cast<uint64_t>(c.st.st_dev),
                                           static_cast<uint64_t>(c.st.st_ino));
      // A failed lookup refuses this candidate alone; the others can still pass.
      if (!l) {
        c.refused = l.error().Wrap("cannot read the listeners of " + c.path).Text();
        continue;
      }
      c.unix = std::move(*l);
      if (c.unix && c.unix->Inode != 0) inodes.push_back(c.unix->Inode);
    } else {
      auto all = facts.owners.ListenersFor(ctx, c.address);
      if (!all) {
        c.refused = all.error().Wrap("cannot read the listeners of " + c.address.String()).Text();
        continue;
      }
      // Narrows the list to the listeners that would get the connection, so a user's wildcard does
      // not count against a server bound to the exact address.
      c.receivers = platform::Receivers(std::move(*all), c.address);
      for (const auto& l : c.receivers) {
        if (l.Inode != 0) inodes.push_back(l.Inode);
      }
    }
  }
  auto server = VerifyServer(ctx, facts, names, inodes);
  if (!server) return Fail(server.error());

  std::vector<std::string> refused;
  for (auto& c : candidates) {
    if (!c.refused.empty()) {
      refused.push_back(std::move(c.refused));
      continue;
    }
    if (c.kind == Endpoint::Kind::kLocal) {
      auto st = CheckListeners(engine, c.address, c.receivers, *server);
      if (st) return Endpoint{Endpoint::Kind::kLocal, "", c.address};
      refused.push_back(st.error().Text());
      continue;
    }
    struct stat now {};
    auto path = CheckSocket(engine, c.path, *server, &now);
    if (!path) {
      refused.push_back(path.error().Text());
      continue;
    }
    const std::string shown = std::string(engine) + " socket " + c.path;
    // The listener was looked up for the file seen at first. With another device or inode now,
    // c.unix would speak for a file that is no longer there.
    if (now.st_dev != c.st.st_dev || now.st_ino != c.st.st_ino) {
      refused.push_back(shown + " was replaced while it was checked");
    } else if (!c.unix) {
      refused.push_back(shown + " has no listener");
    } else if (!server->holds(c.unix->Inode, c.unix->Holders)) {
      refused.push_back(shown + " is held open by no process that passes as the server");
    } else {
      return Endpoint{Endpoint::Kind::kSocket, std::move(*path), {}};
    }
  }
  // There was at least one candidate, and each that was not returned left a reason, so the text is
  // not empty.
  return Fail(base::Join(refused, "; "));
}

}  // namespace

Result<Endpoint> Resolve(const base::Context& ctx, const char* engine, const ServerFacts& facts,
                         const std::vector<std::string>& names, const Wanted& wanted) {
  auto ep = resolve(ctx, engine, facts, names, wanted);
  // A collection out of time is no finding about the endpoint.
  if (!ep) {
    // Whatever failed, an ended context takes its place: a process table read that was cut short
    // is reported as the cancellation.
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return ep;
}

}  // namespace stelvarin::collectors::dbcommon
