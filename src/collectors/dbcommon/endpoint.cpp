#include "collectors/dbcommon/endpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>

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
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

std::string modeText(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

void addOnce(std::vector<uint32_t>& v, uint32_t x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

// Why process p is not taken for the server, or none when it is.
std::optional<std::string> refusal(const platform::ProcessIdentity& p, uint32_t first_user_uid) {
  const std::string who = "process " + std::to_string(p.Pid) + " (" + p.Name + ")";
  if (p.Uids.empty()) return who + " has no known uid";
  for (uint32_t uid : p.Uids) {
    if (uid != 0 && uid >= first_user_uid) {
      return who + " runs as uid " + std::to_string(uid) +
             ", not as root or a system account (uid below " + std::to_string(first_user_uid) + ")";
    }
  }
  if (!p.Exe) return who + ": " + (p.ExeError.empty() ? "its executable is unknown" : p.ExeError);
  const std::string exe = who + " runs " + (p.ExePath.empty() ? "a file" : p.ExePath);
  if (!p.Exe->Regular) return exe + ", which is not a regular file";
  if (p.Exe->Uid != 0) {
    return exe + ", which belongs to uid " + std::to_string(p.Exe->Uid) + ", not root";
  }
  if ((p.Exe->Mode & 022) != 0) {
    return exe + ", which others may write (" + modeText(p.Exe->Mode) + ")";
  }
  return std::nullopt;
}

// Whether users other than root and the server's accounts may add, remove or rename entries of
// the directory st.
bool openToOthers(const struct stat& st, const ServerAccounts& server) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !server.hasGid(st.st_gid);
}

// The problem with directory st (at, for the text) on the way to a socket, or none.
std::optional<std::string> directoryProblem(const struct stat& st, const std::string& at,
                                            const ServerAccounts& server) {
  if (st.st_uid != 0 && !server.hasUid(st.st_uid)) {
    return "lies in " + at + ", which belongs to uid " + std::to_string(st.st_uid);
  }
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
    host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    port = default_port;
    return true;
  }
  host = h;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool ServerAccounts::hasUid(uint32_t uid) const {
  return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

bool ServerAccounts::hasGid(uint32_t gid) const {
  return std::find(gids.begin(), gids.end(), gid) != gids.end();
}

std::string ServerAccounts::describe() const {
  std::vector<std::string> list;
  for (uint32_t u : uids) list.push_back(std::to_string(u));
  return std::string(uids.size() == 1 ? "the server's uid " : "the server's uids ") +
         base::Join(list, ", ");
}

Result<ServerAccounts> VerifyServer(const base::Context& ctx, const ServerFacts& facts,
                                    const std::vector<std::string>& names) {
  auto procs = facts.owners.ProcessesNamed(ctx, names);
  if (!procs) return Fail(procs.error().Wrap("cannot read the process table"));
  ServerAccounts server;
  std::string first;
  size_t refused = 0;
  for (const auto& p : *procs) {
    if (auto why = refusal(p, facts.firstUserUid)) {
      if (refused++ == 0) first = std::move(*why);
      continue;
    }
    addOnce(server.uids, p.Euid);
    addOnce(server.gids, p.Egid);
  }
  if (!server.uids.empty()) return server;
  const std::string which = base::Join(names, " or ");
  if (refused == 0) return Fail("no " + which + " process runs");
  std::string msg = "no " + which + " process passes as the server: " + first;
  if (refused > 1) msg += " (and " + std::to_string(refused - 1) + " more)";
  return Fail(msg);
}

Result<std::string> CheckSocket(const char* engine, const std::string& path,
                                const ServerAccounts& server) {
  const std::string shown = std::string(engine) + " socket " + path;
  if (path.empty() || path.front() != '/') return Fail(shown + " is not an absolute path");
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Fail(shown + " names no file");
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) {
    return Fail(shown + ": " + base::ErrnoError("resolve", dir, errno).Text());
  }

  // Walk the real path from the root by handles, so that each directory checked is the one the
  // next is looked up in.
  base::UniqueFd fd(::open("/", kDirFlags));
  std::string at = "/";
  struct stat st {};
  auto check = [&]() -> base::Status {
    if (!fd) return Fail(shown + ": " + base::ErrnoError("open", at, errno).Text());
    if (::fstat(fd.get(), &st) != 0) {
      return Fail(shown + ": " + base::ErrnoError("stat", at, errno).Text());
    }
    if (auto why = directoryProblem(st, at, server)) return Fail(shown + " " + *why);
    return base::Ok();
  };
  if (auto ok = check(); !ok) return Fail(ok.error());
  for (const auto& part : base::Split(std::string_view(real).substr(1), "/")) {
    if (part.empty()) continue;
    const int next = ::openat(fd.get(), part.c_str(), kDirFlags);
    const int err = errno;
    fd = base::UniqueFd(next);
    errno = err;
    at = (at == "/" ? "/" : at + "/") + part;
    if (auto ok = check(); !ok) return Fail(ok.error());
  }
  const bool sticky_open = openToOthers(st, server);
  const std::string checked = (at == "/" ? "/" : at + "/") + name;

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
    return Fail(shown + " lies in the sticky directory " + at + ", which other users may write, " +
                "and belongs to uid " + std::to_string(sock.st_uid) + ", not " + server.describe());
  }
  return checked;
}

base::Status CheckListener(const base::Context& ctx, const char* engine, platform::Owners& owners,
                           const platform::TCPAddress& to, const ServerAccounts& server) {
  auto listeners = owners.ListenersFor(ctx, to);
  if (!listeners) {
    return Fail(listeners.error().Wrap("cannot read the listeners of " + to.String()));
  }
  if (listeners->empty()) return Fail("no " + std::string(engine) + " listener on " + to.String());
  for (const auto& l : *listeners) {
    const std::string shown = std::string(engine) + " listener on " + l.Local.String();
    if (!l.Uid) return Fail(shown + " has no known owner");
    if (*l.Uid != 0 && !server.hasUid(*l.Uid)) {
      return Fail(shown + " belongs to uid " + std::to_string(*l.Uid) + ", not " +
                  server.describe());
    }
  }
  return base::Ok();
}

namespace {

Result<Endpoint> resolve(const base::Context& ctx, const char* engine, const ServerFacts& facts,
                         const std::vector<std::string>& names, const Wanted& wanted) {
  if (wanted.socket.empty() && !procscan::IsLoopbackHost(wanted.host)) return Endpoint{};
  std::string host;
  uint16_t port = 0;
  if (wanted.socket.empty() && !splitTarget(wanted.host, wanted.defaultPort, host, port)) {
    return Fail("invalid " + std::string(engine) + " address " + wanted.host);
  }
  auto server = VerifyServer(ctx, facts, names);
  if (!server) return Fail(server.error());
  if (!wanted.socket.empty()) {
    auto path = CheckSocket(engine, wanted.socket, *server);
    if (!path) return Fail(path.error());
    return Endpoint{Endpoint::Kind::kSocket, std::move(*path), {}};
  }

  std::vector<std::string> refused;
  if (wanted.host.empty()) {
    for (const auto& socket : wanted.wellKnownSockets) {
      struct stat st {};
      if (::lstat(socket.c_str(), &st) != 0) continue;
      auto path = CheckSocket(engine, socket, *server);
      if (path) return Endpoint{Endpoint::Kind::kSocket, std::move(*path), {}};
      refused.push_back(path.error().Text());
    }
  }
  std::vector<platform::TCPAddress> addresses;
  if (host.empty() || base::EqualFold(host, "localhost")) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
      addresses.push_back(*platform::ParseTCPAddress(ip, port));
    }
  } else if (auto a = platform::ParseTCPAddress(host, port)) {
    addresses.push_back(*a);
  } else {
    return Fail("invalid " + std::string(engine) + " address " + wanted.host);
  }
  for (const auto& a : addresses) {
    auto st = CheckListener(ctx, engine, facts.owners, a, *server);
    if (st) return Endpoint{Endpoint::Kind::kLoopback, "", a};
    refused.push_back(st.error().Text());
  }
  return Fail(base::Join(refused, "; "));
}

}  // namespace

Result<Endpoint> Resolve(const base::Context& ctx, const char* engine, const ServerFacts& facts,
                         const std::vector<std::string>& names, const Wanted& wanted) {
  auto ep = resolve(ctx, engine, facts, names, wanted);
  // A collection out of time is no finding about the endpoint.
  if (!ep) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return ep;
}

}  // namespace stelvarin::collectors::dbcommon
