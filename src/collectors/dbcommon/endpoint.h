#pragma once

// Where a database login may go. Before a password is sent to a server of this host, the
// endpoint is shown to be held open by that server's own program, and the connection goes to
// exactly the endpoint that was checked:
// - the server is a process of one of the server's names whose executable, as the kernel
//   resolved it, bears one of those names, is a regular file owned by root that nobody else
//   may write, in directories only root may change; it runs as root or as a system account
//   (every uid below the host's first user uid) that owns its data directory (its working
//   directory); its effective uid is the server's account;
// - a Unix socket is a socket (not a link) owned by the server's account or root, reached
//   through directories that only root and the server's account may change: owned by one of
//   them, writable by the group only for root's or the server's group, by others only when
//   sticky, and a socket in a directory that others may write must be the server's own; the
//   listening socket bound to that file is held open by a server process;
// - an address of this host (loopback, an interface's, or a name that resolves to one) is
//   connected to by its literal form, and the listeners the kernel hands the connection to
//   belong to the server's account (or root) and are held open by a server process.
// A host that is not this one is not checked: it is reached by its name, as configured.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/owners.h"

namespace stelvarin::collectors::dbcommon {

// The endpoint a login is sent to.
struct Endpoint {
  enum class Kind { kSocket, kLocal, kRemote };
  Kind kind = Kind::kRemote;
  // kSocket: the socket file by the path that was checked (its directories' real path).
  std::string path;
  // kLocal: the address of this host that was checked.
  platform::TCPAddress address;
};

// Where a collector's configuration asks to connect.
struct Wanted {
  // A configured socket file, "" for none. When set it is the only endpoint.
  std::string socket;
  // The socket files at the well-known places, tried in order when no host is configured.
  std::vector<std::string> wellKnownSockets;
  // The configured host, host:port or [v6]:port; "" means localhost.
  std::string host;
  uint16_t defaultPort = 0;
};

// The processes that passed as the server.
struct ServerAccounts {
  std::vector<uint32_t> uids;
  std::vector<uint32_t> gids;
  std::vector<int32_t> pids;
  // The socket inodes, of those asked about, that one of them holds open.
  std::vector<uint64_t> sockets;

  bool hasUid(uint32_t uid) const;
  bool hasGid(uint32_t gid) const;
  // Whether a server process holds the socket of that inode, or is among holders.
  bool holds(uint64_t inode, const std::vector<int32_t>& holders) const;
  // "the server's uid 106", "the server's uids 101, 106".
  std::string describe() const;
};

// Resolves a host name to its addresses with port, within ctx.
using HostResolver = std::function<base::Result<std::vector<platform::TCPAddress>>(
    const base::Context& ctx, const std::string& host, uint16_t port)>;
// Whether an address is one of this host's own.
using LocalTest = std::function<bool(const platform::TCPAddress&)>;

// What the checks read.
struct ServerFacts {
  platform::Owners& owners;
  // The host's first user uid (platform::FirstUserUID).
  uint32_t firstUserUid;
  // The system's resolver and the host's interfaces when empty.
  HostResolver resolve{};
  LocalTest isLocal{};
};

// The processes named that pass as the server, with those of sockets they hold, or why none
// does.
base::Result<ServerAccounts> VerifyServer(const base::Context& ctx, const ServerFacts& facts,
                                          const std::vector<std::string>& names,
                                          const std::vector<uint64_t>& sockets = {});

// The checked path of the socket file path (its directory resolved to its real path), or why it
// is not the server's. *st, when given, receives the status of the socket file checked.
base::Result<std::string> CheckSocket(const char* engine, const std::string& path,
                                      const ServerAccounts& server, struct stat* st = nullptr);

// Whether a connection to `to` can only reach the server: receivers (the listeners the kernel
// hands it to, platform::Receivers) are not empty, and each belongs to the server's account or
// root and is held open by a server process. engine names the server in the texts ("MySQL
// listener on [::1]:3306 belongs to uid 1001, not the server's uid 106").
base::Status CheckListeners(const char* engine, const platform::TCPAddress& to,
                            const std::vector<platform::TCPListener>& receivers,
                            const ServerAccounts& server);

// The endpoint to log in at for what is wanted, checked now:
// 1. a configured socket, when one is set;
// 2. a host of this machine (no host means localhost): with no host configured, the first
//    well-known socket that exists and passes; then the host's addresses (localhost: 127.0.0.1,
//    then ::1; a name: those it resolves to that are this host's), the first whose listeners
//    pass;
// 3. any other host as it is, unchecked.
// Every reason an endpoint was refused is in the error, "; " between them.
base::Result<Endpoint> Resolve(const base::Context& ctx, const char* engine,
                               const ServerFacts& facts, const std::vector<std::string>& names,
                               const Wanted& wanted);

}  // namespace stelvarin::collectors::dbcommon
