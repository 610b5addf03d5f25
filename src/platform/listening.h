#pragma once

// The host's listening sockets: TCP sockets in the LISTEN state and UDP sockets bound to a port
// without a peer (they take datagrams from anyone). On Linux they come from the kernel's socket
// tables, through sock_diag netlink, which hands over only the sockets in the states asked for,
// or from /proc/net, which lists every socket of a protocol; the processes that hold them are
// found through their descriptors. FreeBSD's sockstat lists both at once, and the listening-ports
// collector runs it itself.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/owners.h"

namespace stelvarin::platform {

enum class SocketProto { kTCP, kUDP };

// One listening socket.
struct ListeningSocket {
  SocketProto Proto = SocketProto::kTCP;
  TCPAddress Local;
  // The interface of a link-local IPv6 address ("eth0", or its index where it has no name);
  // "" for any other address, and where the table does not tell (/proc/net).
  std::string Zone;
  // The socket's inode, as a process's descriptors name it; 0 for a socket of the kernel's own
  // (an NFS server's, a tunnel's), which no process holds.
  uint64_t Inode = 0;
  bool operator==(const ListeningSocket&) const = default;
};

// Where a table is read from.
enum class SocketSource { kSockDiag, kProcNet };

// Hands each listening socket of proto and family (AF_INET or AF_INET6) that source lists to
// each, without keeping any; each returns false to end the reading there. A table of /proc/net
// is read under proc_root; a host without IPv6 has no IPv6 table, which reads as empty. A
// socket without a port is left out. Linux only.
base::Status ReadListeningSockets(const base::Context& ctx, SocketSource source, SocketProto proto,
                                  int family,
                                  const std::function<bool(const ListeningSocket&)>& each,
                                  const std::string& proc_root = "/proc");

// A process that holds a socket open.
struct SocketHolder {
  int32_t Pid = 0;
  std::string Name;  // the kernel's short command name (at most 15 bytes)
  bool operator==(const SocketHolder&) const = default;
};

// What one walk of the processes reads at most.
struct HolderLimits {
  size_t maxProcesses = size_t{1} << 16;
  // Descriptors looked at in all, and of one process: a process that opened a great many
  // cannot hide every other holder.
  size_t maxDescriptors = size_t{1} << 18;
  size_t maxDescriptorsPerProcess = size_t{1} << 16;
};

// Finds a process that holds each of a set of sockets: the one with the lowest pid among those
// whose descriptors name the socket when the processes were last walked. A holder found is kept
// with the descriptor it was found at and checked at the next call by a look at that one
// descriptor, so that the processes are walked again only when a socket is new or its holder
// let go of it; a socket that a walk found no holder for (one of another PID namespace, or held
// past a bound) asks for no new walk by itself. What is kept is bounded by the sockets of the
// last call. Not for concurrent use.
class SocketHolders {
 public:
  explicit SocketHolders(std::string proc_root = "/proc", HolderLimits limits = {});

  // The holder of each of inodes, in their order; none for a socket with no holder to be seen
  // (inode 0 included).
  std::vector<std::optional<SocketHolder>> Find(const base::Context& ctx,
                                                const std::vector<uint64_t>& inodes);

  // Walks of the processes so far.
  size_t Walks() const { return walks_; }
  // The last walk stopped at a bound of its limits (or the context's end) before it had looked
  // at every process.
  bool LastWalkCut() const { return lastWalkCut_; }

 private:
  struct held {
    uint64_t inode = 0;
    int32_t pid = 0;
    int fd = -1;
  };

  // Adds to found (sorted by inode) a holder of each of wanted (sorted) that found lacks.
  void walk(const base::Context& ctx, const std::vector<uint64_t>& wanted,
            std::vector<held>& found);
  bool stillHolds(const held& h) const;
  std::optional<std::string> commandName(int32_t pid) const;

  std::string root_;
  HolderLimits limits_;
  std::vector<held> known_;       // by inode
  std::vector<uint64_t> unseen_;  // sorted: sockets the last walk found no holder for
  size_t walks_ = 0;
  bool lastWalkCut_ = false;
};

// The inode of a descriptor's link text "socket:[N]"; none for anything else.
std::optional<uint64_t> SocketInodeOfLink(std::string_view link);

}  // namespace stelvarin::platform
