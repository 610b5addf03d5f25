#pragma once

// The kernel's socket tables through sock_diag netlink: the listening TCP and Unix sockets with
// what /proc/net cannot tell (whether an IPv6 socket takes IPv6 connections only, the file a
// Unix socket is bound to). The kernel filters by state, so a dump costs the listeners, not the
// host's connections. The parsers of the replies are pure functions over the bytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/owners.h"

namespace stelvarin::platform::linux_impl {

// One listening Unix socket of a dump.
struct UnixDiagListener {
  uint64_t Inode = 0;  // the socket's own inode, as /proc/<pid>/fd shows it ("socket:[N]")
  // The file the socket is bound to, when it is bound to one (none for an abstract or unnamed
  // socket). Dev is in the encoding of stat's st_dev.
  std::optional<uint64_t> FileDev;
  std::optional<uint64_t> FileIno;
  std::string Path;  // as the socket was bound; "" for none
  bool operator==(const UnixDiagListener&) const = default;
};

// More listeners of one kind than this end a dump with an error: a host has a few hundred at
// most, and what a table holds beyond the bound is not kept.
inline constexpr size_t kMaxDiagListeners = 65536;

// The listening TCP sockets of family (AF_INET or AF_INET6), with owner, inode and, for IPv6,
// whether it is IPv6-only.
base::Result<std::vector<TCPListener>> DiagTCPListeners(const base::Context& ctx, int family);
// The listening stream and seqpacket Unix sockets.
base::Result<std::vector<UnixDiagListener>> DiagUnixListeners(const base::Context& ctx);

// One IPv4 or IPv6 socket of a dump.
struct InetDiagSocket {
  TCPAddress Local;
  // The interface the socket is bound to (a link-local address's zone), 0 for none.
  uint32_t Interface = 0;
  uint32_t Uid = 0;
  // 0 for a socket of the kernel's own, which no process holds.
  uint64_t Inode = 0;
  // An IPv6 socket that takes IPv6 connections only.
  bool V6Only = false;
  bool operator==(const InetDiagSocket&) const = default;
};

// Hands each socket of protocol (IPPROTO_TCP or IPPROTO_UDP) and family (AF_INET or AF_INET6)
// whose state is in states (a mask of 1 << state: TCP_LISTEN, or TCP_CLOSE for a UDP socket
// bound without a peer) to each as the reply arrives, without keeping any; each returns false
// to end the dump there.
base::Status DiagInetSockets(const base::Context& ctx, int family, int protocol, uint32_t states,
                             const std::function<bool(const InetDiagSocket&)>& each);

// Pure parts, exposed for tests and fuzzing. Each takes the bytes of one or more netlink
// messages of a dump's reply and appends what they hold to out; done is set by the message that
// ends the dump. An error message of the kernel, or a message that does not parse, is an error.
base::Status ParseInetDiagReply(std::string_view bytes, std::vector<TCPListener>& out, bool& done);
// The rows of states in an inet dump's reply, handed to each; each returning false sets done.
base::Status ParseInetDiagSockets(std::string_view bytes, uint32_t states,
                                  const std::function<bool(const InetDiagSocket&)>& each,
                                  bool& done);
base::Status ParseUnixDiagReply(std::string_view bytes, std::vector<UnixDiagListener>& out,
                                bool& done);

// A device number of the kernel's internal encoding (major in the top 12 bits) in the encoding
// of stat's st_dev.
uint64_t UserDevFromKernel(uint32_t kernel_dev);

}  // namespace stelvarin::platform::linux_impl
