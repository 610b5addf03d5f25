#pragma once

// Where a database login may go. Before a password is sent to a local server, the endpoint is
// shown to belong to that server, and the connection goes to exactly the endpoint that was
// checked:
// - the server is a process of one of the server's names whose executable is a regular file
//   owned by root that nobody else may write, running as root or as a system account (every uid
//   below the host's first user uid); its effective uid is the server's account;
// - a Unix socket is a socket (not a link) owned by the server's account or root, reached
//   through directories that only root and the server's account may change: owned by one of
//   them, writable by the group only for root's or the server's group, by others only when
//   sticky, and a socket in a directory that others may write must be the server's own;
// - a loopback address is connected to by its literal form, and every listening socket that may
//   take the connection belongs to the server's account (or root).
// A host that is not loopback is not checked: it is reached by its name, as configured.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/owners.h"

namespace stelvarin::collectors::dbcommon {

// The endpoint a login is sent to.
struct Endpoint {
  enum class Kind { kSocket, kLoopback, kRemote };
  Kind kind = Kind::kRemote;
  // kSocket: the socket file by the path that was checked (its directories' real path).
  std::string path;
  // kLoopback: the address that was checked.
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

// The accounts of the processes that passed as the server.
struct ServerAccounts {
  std::vector<uint32_t> uids;
  std::vector<uint32_t> gids;

  bool hasUid(uint32_t uid) const;
  bool hasGid(uint32_t gid) const;
  // "the server's uid 106", "the server's uids 101, 106".
  std::string describe() const;
};

// What the checks read.
struct ServerFacts {
  platform::Owners& owners;
  // The host's first user uid (platform::FirstUserUID).
  uint32_t firstUserUid;
};

// The processes named that pass as the server, or why none does.
base::Result<ServerAccounts> VerifyServer(const base::Context& ctx, const ServerFacts& facts,
                                          const std::vector<std::string>& names);

// The checked path of the socket file path (its directory resolved to its real path), or why it
// is not the server's.
base::Result<std::string> CheckSocket(const char* engine, const std::string& path,
                                      const ServerAccounts& server);

// Whether a connection to `to` can only reach the server: some listener may take it, and every
// one that may belongs to the server's account or root. engine names the server in the texts
// ("MySQL listener on [::1]:3306 belongs to uid 1001, not the server's uid 106").
base::Status CheckListener(const base::Context& ctx, const char* engine, platform::Owners& owners,
                           const platform::TCPAddress& to, const ServerAccounts& server);

// The endpoint to log in at for what is wanted, checked now:
// 1. a configured socket, when one is set;
// 2. a loopback host (no host means localhost): with no host configured, the first well-known
//    socket that exists and passes; then the host's addresses (localhost: 127.0.0.1, then
//    ::1), the first whose listeners pass;
// 3. any other host as it is, unchecked.
// Every reason an endpoint was refused is in the error, "; " between them.
base::Result<Endpoint> Resolve(const base::Context& ctx, const char* engine,
                               const ServerFacts& facts, const std::vector<std::string>& names,
                               const Wanted& wanted);

}  // namespace stelvarin::collectors::dbcommon
