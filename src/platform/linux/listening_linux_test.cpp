// The listening sockets of this machine against sockets the test opens itself, read through
// both sources; the /proc/net rows and sock_diag replies of UDP; and the search for the
// processes that hold sockets, in this process and in trees made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/linux/procfs.h"
#include "platform/linux/sock_diag.h"
#include "platform/listening.h"
#include "tests/support/own_sockets.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::platform::listening {
namespace {

using testing::OpenOwnSocket;
using testing::OwnSocket;
using testing::SocketUse;

const base::Context kCtx = base::Context::Background();

std::vector<ListeningSocket> readAll(SocketSource source, const std::string& proc = "/proc") {
  std::vector<ListeningSocket> out;
  for (auto proto : {SocketProto::kTCP, SocketProto::kUDP}) {
    for (int family : {AF_INET, AF_INET6}) {
      auto st = ReadListeningSockets(
          kCtx, source, proto, family,
          [&](const ListeningSocket& s) {
            out.push_back(s);
            return true;
          },
          proc);
      EXPECT_TRUE(st) << st.error().Text();
    }
  }
  return out;
}

const ListeningSocket* byInode(const std::vector<ListeningSocket>& all, uint64_t inode) {
  for (const auto& s : all) {
    if (s.Inode == inode) return &s;
  }
  return nullptr;
}

std::string ownComm() {
  std::string comm = testing::ReadFileOrEmpty("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// TCP listeners and unconnected UDP sockets, IPv4 and IPv6, loopback and wildcard, are listed
// by both sources with their address, port and inode; a TCP socket that is only bound and a
// connected UDP socket are not.
TEST(ListeningSockets, TheTestsOwnSocketsFromBothSources) {
  std::vector<OwnSocket> listening;
  bool v6 = true;
  for (bool udp : {false, true}) {
    for (const char* ip : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
      auto s = OpenOwnSocket(udp, ip);
      if (!s) {
        ASSERT_NE(std::string(ip).find(':'), std::string::npos) << "cannot open a socket on " << ip;
        v6 = false;
        continue;
      }
      listening.push_back(std::move(*s));
    }
  }
  auto bound_only = OpenOwnSocket(false, "127.0.0.1", SocketUse::kBindOnly);
  auto connected = OpenOwnSocket(true, "127.0.0.1", SocketUse::kConnect);
  ASSERT_TRUE(bound_only && connected);

  for (auto source : {SocketSource::kSockDiag, SocketSource::kProcNet}) {
    SCOPED_TRACE(source == SocketSource::kSockDiag ? "sock_diag" : "/proc/net");
    auto all = readAll(source);
    for (const auto& s : listening) {
      const ListeningSocket* got = byInode(all, s.inode);
      ASSERT_NE(got, nullptr) << (s.udp ? "udp " : "tcp ") << s.ip << ":" << s.port;
      EXPECT_EQ(got->Proto, s.udp ? SocketProto::kUDP : SocketProto::kTCP);
      EXPECT_EQ(got->Local.Family, s.family);
      EXPECT_EQ(got->Local.IP(), s.ip);
      EXPECT_EQ(got->Local.Port, s.port);
      EXPECT_EQ(got->Zone, "");
    }
    EXPECT_EQ(byInode(all, bound_only->inode), nullptr) << "a TCP socket that does not listen";
    EXPECT_EQ(byInode(all, connected->inode), nullptr) << "a UDP socket with a peer";
    for (const auto& s : all) EXPECT_NE(s.Local.Port, 0);
  }
  if (!v6) GTEST_SKIP() << "this machine has no IPv6; only the IPv4 sockets were read";
}

TEST(ListeningSockets, TheReaderStopsWhenAsked) {
  auto a = OpenOwnSocket(true, "127.0.0.1");
  auto b = OpenOwnSocket(true, "127.0.0.1");
  ASSERT_TRUE(a && b);
  for (auto source : {SocketSource::kSockDiag, SocketSource::kProcNet}) {
    int calls = 0;
    auto st = ReadListeningSockets(kCtx, source, SocketProto::kUDP, AF_INET,
                                   [&](const ListeningSocket&) { return ++calls < 1; });
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(calls, 1);
  }
}

// The fixture's little-endian rows: only the state asked for counts, and a missing IPv6 table
// reads as empty while a missing IPv4 one is an error.
TEST(ListeningSockets, ProcNetTables) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the fixture's addresses are those of a little-endian host";
  }
  testing::TempDir proc;
  const std::string head =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n";
  proc.WriteFile("net/udp",
                 head +
                     "  1: 0100007F:007B 00000000:0000 07 00000000:00000000 00:00000000 00000000"
                     "     0        0 5001 2 0000000000000000 0\n"
                     "  2: 0100007F:14EB 0100007F:0009 01 00000000:00000000 00:00000000 00000000"
                     "     0        0 5002 2 0000000000000000 0\n"
                     "  3: 00000000:0000 00000000:0000 07 00000000:00000000 00:00000000 00000000"
                     "     0        0 5003 2 0000000000000000 0\n"
                     "  4: 00000000:0801 00000000:0000 07 00000000:00000000 00:00000000 00000000"
                     "     0        0 0 2 0000000000000000 0\n");
  proc.WriteFile("net/tcp", head);
  auto all = readAll(SocketSource::kProcNet, proc.path());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Proto, SocketProto::kUDP);
  EXPECT_EQ(all[0].Local.String(), "127.0.0.1:123");
  EXPECT_EQ(all[0].Inode, 5001u);
  EXPECT_EQ(all[1].Local.String(), "0.0.0.0:2049");  // a kernel socket: no inode
  EXPECT_EQ(all[1].Inode, 0u);

  std::filesystem::remove(proc.Path("net/tcp"));
  auto st = ReadListeningSockets(
      kCtx, SocketSource::kProcNet, SocketProto::kTCP, AF_INET,
      [](const ListeningSocket&) { return true; }, proc.path());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("net/tcp"), std::string::npos) << st.error().Text();
}

TEST(ListeningSockets, ProcNetRowsOfEachState) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the fixture's addresses are those of a little-endian host";
  }
  const std::string v6 =
      "  5: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000   101        0 7007 2 0000000000000000 0";
  auto row = linux_impl::ParseProcNetInetRow(v6, AF_INET6, "07");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Local.String(), "[::1]:53");
  EXPECT_EQ(row->Uid, 101u);
  EXPECT_EQ(row->Inode, 7007u);
  EXPECT_FALSE(linux_impl::ParseProcNetInetRow(v6, AF_INET6, "0A"));
  EXPECT_FALSE(linux_impl::ParseProcNetInetRow(v6, AF_INET, "07")) << "a v6 row as v4";
}

std::string diagMessage(uint16_t type, const std::string& payload) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + payload.size());
  h.nlmsg_type = type;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

std::string diagRow(uint8_t family, uint8_t state, uint16_t port, uint32_t ifindex,
                    uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  m.id.idiag_sport = htons(port);
  m.id.idiag_if = ifindex;
  m.idiag_inode = inode;
  if (family == AF_INET6) {
    m.id.idiag_src[0] = htonl(0xfe800000);
    m.id.idiag_src[3] = htonl(1);
  } else {
    m.id.idiag_src[0] = htonl(0x7f000001);
  }
  return diagMessage(SOCK_DIAG_BY_FAMILY, std::string(reinterpret_cast<const char*>(&m), sizeof m));
}

// A reply's rows of the states asked for, in order, with the interface of a bind; a stop from
// the caller ends the dump.
TEST(SockDiag, InetRowsOfTheStatesAskedFor) {
  const std::string reply =
      diagRow(AF_INET, TCP_CLOSE, 123, 0, 11) + diagRow(AF_INET, TCP_ESTABLISHED, 124, 0, 12) +
      diagRow(AF_INET6, TCP_CLOSE, 546, 2, 13) + diagMessage(NLMSG_DONE, std::string(4, '\0'));
  std::vector<linux_impl::InetDiagSocket> rows;
  bool done = false;
  auto st = linux_impl::ParseInetDiagSockets(
      reply, 1U << TCP_CLOSE,
      [&](const linux_impl::InetDiagSocket& s) {
        rows.push_back(s);
        return true;
      },
      done);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(done);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Local.String(), "127.0.0.1:123");
  EXPECT_EQ(rows[0].Inode, 11u);
  EXPECT_EQ(rows[1].Local.String(), "[fe80::1]:546");
  EXPECT_EQ(rows[1].Interface, 2u);

  done = false;
  int calls = 0;
  st = linux_impl::ParseInetDiagSockets(
      reply, 1U << TCP_CLOSE, [&](const linux_impl::InetDiagSocket&) { return ++calls > 5; }, done);
  EXPECT_TRUE(st);
  EXPECT_TRUE(done);
  EXPECT_EQ(calls, 1);
}

TEST(SocketHolders, LinkTexts) {
  EXPECT_EQ(SocketInodeOfLink("socket:[123]"), 123u);
  for (const char* bad : {"socket:[]", "socket:[12x]", "socket:123", "pipe:[123]", "/dev/null",
                          "socket:[-1]", "socket:[99999999999999999999]"}) {
    EXPECT_FALSE(SocketInodeOfLink(bad)) << bad;
  }
}

// This process holds its own sockets: found by one walk, and then by a look at the descriptor
// it was found at; a socket let go of from that descriptor (moved to another) asks for a walk,
// and so does a new socket, while a socket nobody holds asks for none once walked for.
TEST(SocketHolders, ThisProcess) {
  auto a = OpenOwnSocket(false, "127.0.0.1");
  auto b = OpenOwnSocket(true, "127.0.0.1");
  ASSERT_TRUE(a && b);
  const uint64_t nobody = 1;  // no process holds socket inode 1
  SocketHolders holders;
  const SocketHolder self{static_cast<int32_t>(::getpid()), ownComm()};

  auto found = holders.Find(kCtx, {a->inode, 0, nobody, b->inode});
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], self);
  EXPECT_FALSE(found[1]);
  EXPECT_FALSE(found[2]);
  EXPECT_EQ(found[3], self);
  EXPECT_EQ(holders.Walks(), 1u);
  EXPECT_FALSE(holders.LastWalkCut());

  found = holders.Find(kCtx, {a->inode, nobody, b->inode});
  EXPECT_EQ(found[0], self);
  EXPECT_EQ(found[2], self);
  EXPECT_EQ(holders.Walks(), 1u) << "the same sockets, still held where they were found";

  // The socket moves to another descriptor.
  base::UniqueFd moved(::fcntl(a->fd.get(), F_DUPFD_CLOEXEC, 100));
  ASSERT_TRUE(moved);
  a->fd.reset();
  found = holders.Find(kCtx, {a->inode, b->inode});
  EXPECT_EQ(found[0], self);
  EXPECT_EQ(holders.Walks(), 2u);

  auto c = OpenOwnSocket(true, "::1");
  if (!c) c = OpenOwnSocket(true, "127.0.0.1");
  ASSERT_TRUE(c);
  found = holders.Find(kCtx, {a->inode, b->inode, c->inode});
  EXPECT_EQ(found[2], self);
  EXPECT_EQ(holders.Walks(), 3u);
}

// A tree of processes made by the test: the lowest pid holding a socket is its holder, the
// bounds stop a walk and say so, and a process without a name holds nothing that is named.
TEST(SocketHolders, ATreeOfProcesses) {
  testing::TempDir proc;
  auto process = [&](int pid, const std::string& comm,
                     const std::vector<std::pair<int, std::string>>& fds) {
    proc.WriteFile(std::to_string(pid) + "/comm", comm + "\n");
    std::filesystem::create_directories(proc.Path(std::to_string(pid) + "/fd"));
    for (const auto& [fd, link] : fds) {
      std::filesystem::create_symlink(link,
                                      proc.Path(std::to_string(pid) + "/fd/" + std::to_string(fd)));
    }
  };
  process(900, "nginx", {{0, "/dev/null"}, {6, "socket:[501]"}, {7, "socket:[502]"}});
  process(30, "nginx", {{6, "socket:[501]"}});
  process(1200, "worker", {{3, "pipe:[9]"}, {4, "socket:[503]"}});
  proc.WriteFile("self/comm", "x\n");  // not a process directory

  SocketHolders holders(proc.path());
  auto found = holders.Find(kCtx, {501, 502, 503, 504});
  EXPECT_EQ(found[0], (SocketHolder{30, "nginx"}));
  EXPECT_EQ(found[1], (SocketHolder{900, "nginx"}));
  EXPECT_EQ(found[2], (SocketHolder{1200, "worker"}));
  EXPECT_FALSE(found[3]);
  EXPECT_FALSE(holders.LastWalkCut());

  // The lowest holder goes away: its descriptor no longer names the socket.
  std::filesystem::remove(proc.Path("30/fd/6"));
  found = holders.Find(kCtx, {501});
  EXPECT_EQ(found[0], (SocketHolder{900, "nginx"}));
  EXPECT_EQ(holders.Walks(), 2u);

  // A directory lists its entries in no fixed order here (the kernel's lists its processes and
  // descriptors in ascending order), so a bound leaves some of the holders unnamed.
  struct Case {
    HolderLimits limits;
    bool cut;
    size_t most_named;
  } cases[] = {
      {{}, false, 2},
      {{.maxProcesses = 1}, true, 1},
      {{.maxDescriptors = 2}, true, 1},
  };
  for (const auto& c : cases) {
    SocketHolders bounded(proc.path(), c.limits);
    auto got = bounded.Find(kCtx, {502, 503});
    EXPECT_EQ(bounded.LastWalkCut(), c.cut);
    const auto named =
        std::count_if(got.begin(), got.end(), [](const auto& h) { return h.has_value(); });
    EXPECT_LE(static_cast<size_t>(named), c.most_named);
    if (!c.cut) {
      EXPECT_EQ(static_cast<size_t>(named), c.most_named);
    }
  }
}

}  // namespace
}  // namespace stelvarin::platform::listening
