/*
 * Lists the host's inet and Unix sockets by asking the kernel over a sock_diag netlink socket. A
 * Diag function fills in a dump request, and dump() sends it and passes each datagram of the reply
 * to a parser, which walks the messages and then the attributes behind each row. The parsers take
 * plain bytes and do no I/O, so they also work on recorded replies. One done flag runs through all
 * the layers: the kernel's end message sets it, and so does an inet handler that wants no more
 * rows, and dump() receives until it is set.
 */
#include "platform/linux/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file.h"

namespace stelvarin::platform::linux_impl {

namespace {

using base::Fail;

// A dump's reply arrives in datagrams of at most a page or two each.
constexpr size_t kReceiveBytes = size_t{32} << 10;
// The kernel answers at once; a dump that stalls this long is a failure.
constexpr auto kReplyWait = std::chrono::seconds(2);

// The T at the start of bytes; what lies past their end reads as zero (the callers check the
// length first, so a load never reaches past the message).
template <class T>
T load(std::string_view bytes) {
  // Copying into a zeroed value avoids a misaligned or aliased read, since bytes can start
  // anywhere in the receive buffer.
  T v{};
  bytes.copy(reinterpret_cast<char*>(&v), sizeof v);
  return v;
}

// Rounds up to the 4-byte boundary on which netlink places messages and attributes: 5 becomes 8,
// and 8 stays 8.
constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Calls f(type, payload) for each attribute of bytes; false when one does not parse.
template <class F>
bool forEachAttribute(std::string_view bytes, F&& f) {
  // Fewer than four trailing bytes cannot hold an attribute header and are ignored as padding.
  while (bytes.size() >= sizeof(struct nlattr)) {
    const auto len = load<uint16_t>(bytes);
    const auto type = load<uint16_t>(bytes.substr(2));
    // The length counts the header too, so a smaller one would make the subtraction below wrap
    // around, and a zero would keep the loop from advancing.
    if (len < sizeof(struct nlattr) || len > bytes.size()) return false;
    f(type, bytes.substr(sizeof(struct nlattr), len - sizeof(struct nlattr)));
    // A length of 5 means one byte of value and a step of 8. The last attribute may come without
    // its padding, hence the min.
    bytes.remove_prefix(std::min(bytes.size(), align4(len)));
  }
  return true;
}

// Calls f(payload) for each SOCK_DIAG_BY_FAMILY message of bytes, up to the one that ends the
// dump.
template <class F>
base::Status forEachMessage(std::string_view bytes, bool& done, F&& f) {
  // Once done is set, the rest of the datagram is left unread, whether the kernel or f set it.
  while (!done && !bytes.empty()) {
    if (bytes.size() < sizeof(struct nlmsghdr)) return Fail("sock_diag: short message header");
    const auto h = load<struct nlmsghdr>(bytes);
    if (h.nlmsg_len < sizeof(struct nlmsghdr) || h.nlmsg_len > bytes.size()) {
      return Fail("sock_diag: message length " + std::to_string(h.nlmsg_len) + " out of range");
    }
    const std::string_view payload =
        bytes.substr(sizeof(struct nlmsghdr), h.nlmsg_len - sizeof(struct nlmsghdr));
    if (h.nlmsg_type == NLMSG_DONE) {
      done = true;
    } else if (h.nlmsg_type == NLMSG_ERROR) {
      if (payload.size() < sizeof(int)) return Fail("sock_diag: short error message");
      // The kernel sends the errno negated, so -2 in the payload becomes 2 (ENOENT) here.
      const int err = -load<int>(payload);
      if (err == 0) {
        done = true;  // an acknowledgement
      } else {
        return Fail(base::ErrnoError("sock_diag", "dump", err));
      }
    } else if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (auto st = f(payload); !st) return st;
    }
    bytes.remove_prefix(std::min(bytes.size(), align4(h.nlmsg_len)));
  }
  return base::Ok();
}

// A dump request of sock_diag with the body R, its header filled in.
template <class R>
struct diagRequest {
  // The header must come first, with the body right behind it, because the struct is sent as raw
  // bytes.
  nlmsghdr h;
  R r;
};
template <class R>
diagRequest<R> dumpRequest() {
  // Value initialization zeroes the fields that the callers don't set, so no stray stack bytes
  // reach the kernel as filters.
  diagRequest<R> req{};
  // The netlink length covers header and body together.
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A constant will do, as dump() opens a new socket for each request and sends only one on it.
  req.h.nlmsg_seq = 1;
  return req;
}

// Sends request (a whole netlink message) on a new sock_diag socket and hands every datagram
// of the reply to parse(bytes, done) until the dump ends.
template <class Parse>
base::Status dump(const base::Context& ctx, const void* request, size_t size, Parse&& parse) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return Fail(base::ErrnoError("socket", "sock_diag", errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Fail(base::ErrnoError("send", "sock_diag", errno));
  }
  std::string buf(kReceiveBytes, '\0');
  bool done = false;
  // The deadline is fixed once for the whole dump; datagrams that keep arriving don't extend it.
  const auto until = std::chrono::steady_clock::now() + kReplyWait;
  while (!done) {
    if (auto err = ctx.Err()) return Fail(*err);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("sock_diag: no end of the dump within 2s");
    pollfd p{fd.get(), POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop notice a cancelled ctx soon, even while the
    // kernel is silent.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) return Fail(base::ErrnoError("poll", "sock_diag", errno));
    if (ready <= 0) continue;
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    // MSG_DONTWAIT keeps a wakeup without a message from blocking past the deadline; EAGAIN then
    // leads back to poll.
    const ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(base::ErrnoError("receive", "sock_diag", errno));
    }
    // Only the kernel speaks as port 0; another process's message is not a reply.
    if (from_len < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    if (auto st = parse(std::string_view(buf.data(), static_cast<size_t>(n)), done); !st) {
      return st;
    }
  }
  return base::Ok();
}

// A handler of inet rows that keeps them as listeners in out, at most one past the bound, and
// ends the dump there.
std::function<bool(const InetDiagSocket&)> collectListeners(std::vector<TCPListener>& out) {
  // The row past the bound is stored on purpose: out.size() above kMaxDiagListeners is how
  // tooManyListeners tells a cut-off dump from one that holds exactly the maximum. The lambda
  // refers to out, which must outlive it.
  return [&out](const InetDiagSocket& s) {
    out.push_back(TCPListener{s.Local, s.Uid, s.V6Only, s.Inode, {}});
    return out.size() <= kMaxDiagListeners;
  };
}

base::Status tooManyListeners(const std::vector<TCPListener>& out) {
  if (out.size() <= kMaxDiagListeners) return base::Ok();
  return Fail("more than " + std::to_string(kMaxDiagListeners) + " TCP listeners");
}

}  // namespace

// The kernel's own device number has the minor in its low 20 bits and the major above them, unlike
// the dev_t of user space. For example, 0x00800001 is major 8, minor 1, which makedev turns into
// 0x801, the form that stat reports.
uint64_t UserDevFromKernel(uint32_t kernel_dev) {
  return makedev(kernel_dev >> 20, kernel_dev & 0xfffff);
}

base::Status ParseInetDiagSockets(std::string_view bytes, uint32_t states,
                                  const std::function<bool(const InetDiagSocket&)>& each,
                                  bool& done) {
  return forEachMessage(bytes, done, [&](std::string_view payload) -> base::Status {
    if (payload.size() < sizeof(struct inet_diag_msg)) return Fail("sock_diag: short inet row");
    const auto m = load<struct inet_diag_msg>(payload);
    // The bound on the state comes first because shifting a 32-bit value by 32 or more is
    // undefined. TCP_LISTEN is 10, so a mask of 0x400 keeps listeners only.
    if (m.idiag_state >= 32 || (states & (1U << m.idiag_state)) == 0) return base::Ok();
    InetDiagSocket s;
    s.Local.Family = m.idiag_family;
    if (m.idiag_family == AF_INET) {
      // The address is already in network byte order, so its bytes are copied as they are; IPv4
      // fills only the first four.
      std::memcpy(s.Local.Bytes.data(), m.id.idiag_src, 4);
    } else if (m.idiag_family == AF_INET6) {
      std::memcpy(s.Local.Bytes.data(), m.id.idiag_src, 16);
    } else {
      return base::Ok();
    }
    s.Local.Port = ntohs(m.id.idiag_sport);
    s.Interface = m.id.idiag_if;
    s.Uid = m.idiag_uid;
    s.Inode = m.idiag_inode;
    // The min keeps substr from throwing when the payload ends before the aligned start of the
    // attributes.
    const bool attrs_ok = forEachAttribute(
        payload.substr(std::min(payload.size(), align4(sizeof(struct inet_diag_msg)))),
        [&](uint16_t type, std::string_view value) {
          if (type == INET_DIAG_SKV6ONLY && !value.empty()) s.V6Only = value[0] != 0;
        });
    if (!attrs_ok) return Fail("sock_diag: bad attribute of an inet row");
    // The flag has no meaning for IPv4, so it is cleared whatever the attributes said.
    if (s.Local.Family == AF_INET) s.V6Only = false;
    // A handler that returns false ends the dump without an error; the row it was given still
    // counts as delivered.
    if (!each(s)) done = true;
    return base::Ok();
  });
}

// Because out carries over between calls, the bound applies to the whole dump and not to a single
// datagram.
base::Status ParseInetDiagReply(std::string_view bytes, std::vector<TCPListener>& out, bool& done) {
  auto st = ParseInetDiagSockets(bytes, 1U << TCP_LISTEN, collectListeners(out), done);
  if (!st) return st;
  return tooManyListeners(out);
}

base::Status ParseUnixDiagReply(std::string_view bytes, std::vector<UnixDiagListener>& out,
                                bool& done) {
  return forEachMessage(bytes, done, [&](std::string_view payload) -> base::Status {
    if (payload.size() < sizeof(struct unix_diag_msg)) return Fail("sock_diag: short unix row");
    const auto m = load<struct unix_diag_msg>(payload);
    // Unix sockets report their state with the TCP numbers, so TCP_LISTEN fits here too.
    if (m.udiag_state != TCP_LISTEN) return base::Ok();
    // Checked before the row is added, so exactly kMaxDiagListeners rows pass and the next one
    // fails the dump.
    if (out.size() >= kMaxDiagListeners) {
      return Fail("more than " + std::to_string(kMaxDiagListeners) + " Unix listeners");
    }
    UnixDiagListener l;
    l.Inode = m.udiag_ino;
    const bool attrs_ok = forEachAttribute(
        payload.substr(std::min(payload.size(), align4(sizeof(struct unix_diag_msg)))),
        [&](uint16_t type, std::string_view value) {
          if (type == UNIX_DIAG_NAME) {
            // An abstract name starts with a NUL and names no file.
            if (!value.empty() && value[0] != '\0') {
              // The name may carry a terminating NUL, which is cut off; without one, find gives
              // npos and the whole value is kept.
              l.Path.assign(value.substr(0, value.find('\0')));
            }
          } else if (type == UNIX_DIAG_VFS && value.size() >= sizeof(struct unix_diag_vfs)) {
            const auto vfs = load<struct unix_diag_vfs>(value);
            l.FileIno = vfs.udiag_vfs_ino;
            l.FileDev = UserDevFromKernel(vfs.udiag_vfs_dev);
          }
        });
    if (!attrs_ok) return Fail("sock_diag: bad attribute of a unix row");
    out.push_back(std::move(l));
    return base::Ok();
  });
}

base::Status DiagInetSockets(const base::Context& ctx, int family, int protocol, uint32_t states,
                             const std::function<bool(const InetDiagSocket&)>& each) {
  auto req = dumpRequest<inet_diag_req_v2>();
  req.r.sdiag_family = static_cast<uint8_t>(family);
  req.r.sdiag_protocol = static_cast<uint8_t>(protocol);
  // The kernel filters by this mask, and the parser applies the same one again to each row.
  req.r.idiag_states = states;
  return dump(ctx, &req, sizeof req, [&](std::string_view bytes, bool& done) {
    return ParseInetDiagSockets(bytes, states, each, done);
  });
}

base::Result<std::vector<TCPListener>> DiagTCPListeners(const base::Context& ctx, int family) {
  std::vector<TCPListener> out;
  auto st = DiagInetSockets(ctx, family, IPPROTO_TCP, 1U << TCP_LISTEN, collectListeners(out));
  // Reaching the bound ends the dump with success, so the overflow has to be turned into an error
  // here. The caller gets a complete list or a failure, never a shortened list.
  if (st) st = tooManyListeners(out);
  if (!st) return Fail(st.error());
  return out;
}

base::Result<std::vector<UnixDiagListener>> DiagUnixListeners(const base::Context& ctx) {
  auto req = dumpRequest<unix_diag_req>();
  req.r.sdiag_family = AF_UNIX;
  req.r.udiag_states = 1U << TCP_LISTEN;
  // Asks for the two attributes that ParseUnixDiagReply reads: the bound name, and the inode and
  // device of the socket's file.
  req.r.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS;
  std::vector<UnixDiagListener> out;
  auto st = dump(ctx, &req, sizeof req, [&](std::string_view bytes, bool& done) {
    return ParseUnixDiagReply(bytes, out, done);
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace stelvarin::platform::linux_impl
