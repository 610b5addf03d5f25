// The owners of processes and listeners from procfs: the fixture's socket tables, trees made by
// the test, and this machine's own /proc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "platform/linux/procfs.h"
#include "platform/linux/sock_diag.h"
#include "platform/owners.h"
#include "tests/support/listener.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::platform::linux_impl::owners {
namespace {

using namespace std::chrono_literals;

using testing::Listener;

const base::Context kCtx = base::Context::Background();

// The parse result is dereferenced unchecked, so ip must be a well-formed literal.
TCPAddress addr(const char* ip, uint16_t port) { return *ParseTCPAddress(ip, port); }

// The fixture's tables were written on a little-endian host, as the kernel prints them there.
#define REQUIRE_LITTLE_ENDIAN()                                                  \
  if constexpr (std::endian::native != std::endian::little) {                    \
    GTEST_SKIP() << "the fixture's addresses are those of a little-endian host"; \
  }

TEST(ProcNetTCP, Rows) {
  REQUIRE_LITTLE_ENDIAN();
  // The address is one hex word: 0100007F is stored low byte first as 7F 00 00 01, which is
  // 127.0.0.1. The port is a plain number, 0CEA = 3306. Counting from zero, field 7 is the uid
  // (106) and field 9 the inode.
  auto row = ParseProcNetTCPRow(
      "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   106        "
      "0 21001 1 000000005c2a1f3e 100 0 0 10 0",
      AF_INET);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Local, addr("127.0.0.1", 3306));
  EXPECT_EQ(row->Uid, 106u);
  // The row has no such flag and the parser does not set it, so this is the value a fresh
  // TCPListener starts with.
  EXPECT_FALSE(row->V6Only);
  // An IPv6 address is four such words, each swapped on its own: only the last, 01000000, is not
  // zero and ends the address in 00 00 00 01.
  auto v6 = ParseProcNetTCPRow(
      "   0: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1001        0 34783 1 00000000b98cf9ee 100 0 0",
      AF_INET6);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Local, addr("::1", 3306));
  EXPECT_EQ(v6->Uid, 1001u);
  // Each row breaks one rule: the state column must read 0A, the address must have the width of
  // the family, hex digits must fill their field, the port has exactly four digits, the uid has no
  // sign, and ten fields are needed.
  for (const char* bad : {
           "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
           // established, not listening
           "   3: 0100007F:0CEA 0100007F:D431 01 00000000:00000000 02:000A7C54 00000000   106 0 1",
           // an IPv6 address in the IPv4 table
           "   0: 00000000000000000000000001000000:0CEA 0:0 0A 0:0 0:0 0 0 0 1",
           "   0: 0100007G:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
           "   0: 0100007F:10000 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
           "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 1",
           "   0: 0100007F:0CEA 00000000:0000 0A",
       }) {
    EXPECT_FALSE(ParseProcNetTCPRow(bad, AF_INET)) << bad;
  }
}

TEST(ProcNetUnix, Rows) {
  // The blank in the path makes the splitter end its eighth field at "/run/my"; the parser must go
  // back to the line for the rest. The flags 00010000 hold just the bit that marks a listener.
  auto row = ParseProcNetUnixRow(
      "ffff8881034c5c00: 00000002 00000000 00010000 0001 01 23456 /run/my sql/mysqld.sock");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (ProcNetUnixRow{true, 23456, "/run/my sql/mysqld.sock"}));
  // Seven fields without a path are still a row, that of a socket bound to no name, with an empty
  // Path.
  auto unnamed = ParseProcNetUnixRow("ffff8881034c5800: 00000003 00000000 00000000 0001 03 23457");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(*unnamed, (ProcNetUnixRow{false, 23457, ""}));
  // Refused in turn: the heading, whose first field does not end in a colon, a flags field with a
  // digit that is not hex, and a row that stops before the inode.
  for (const char* bad : {"Num       RefCount Protocol Flags    Type St Inode Path",
                          "ffff8881034c5c00: 00000002 00000000 0001000G 0001 01 23456 /x",
                          "ffff8881034c5c00: 00000002 00000000 00010000 0001 01"}) {
    EXPECT_FALSE(ParseProcNetUnixRow(bad)) << bad;
  }
}

TEST(ProcStatus, Ids) {
  // The four numbers of each line differ, so a parser that mixed up their order or the two lines
  // would be noticed.
  auto ids = ParseStatusIds(
      "Name:\tmariadbd\nUmask:\t0007\nState:\tS (sleeping)\nUid:\t106\t107\t108\t109\n"
      "Gid:\t110\t111\t112\t113\nGroups:\t110\n");
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(ids->Uid, (std::array<uint32_t, 4>{106, 107, 108, 109}));
  EXPECT_EQ(ids->Gid, (std::array<uint32_t, 4>{110, 111, 112, 113}));
  // In turn: neither line, no Gid line, three ids, five ids, and an id that is no number. One bad
  // line fails the whole status.
  for (const char* bad :
       {"Name:\tx\n", "Uid:\t1\t1\t1\t1\n", "Uid:\t1\t1\t1\nGid:\t1\t1\t1\t1\n",
        "Uid:\t1\t1\t1\t1\t1\nGid:\t1\t1\t1\t1\n", "Uid:\t1\tx\t1\t1\nGid:\t1\t1\t1\t1\n"}) {
    EXPECT_FALSE(ParseStatusIds(bad)) << bad;
  }
}

TEST(ProcfsOwners, ListenersOfTheFixtureTables) {
  REQUIRE_LITTLE_ENDIAN();
  // With false the answer comes from the files under this root; sock_diag is not given the root
  // and would report the running kernel's sockets.
  auto owners = ProcfsOwners(testing::SourcePath("tests/fixtures/linux-host/proc"), false);
  // The order of want matters, since whole vectors are compared: rows of net/tcp come before those
  // of net/tcp6, and net/tcp is read only for an IPv4 target.
  struct Case {
    TCPAddress to;
    std::vector<TCPListener> want;
  } cases[] = {
      {addr("127.0.0.1", 3306), {Listener(addr("127.0.0.1", 3306), 106, false, 21001)}},
      {addr("::1", 3306), {Listener(addr("::1", 3306), 1001, false, 34783)}},
      // Both wildcards take a connection to 127.0.0.1: the table does not tell an IPv6-only one.
      {addr("127.0.0.1", 22),
       {Listener(addr("0.0.0.0", 22), 0, false, 15011), Listener(addr("::", 22), 0, false, 15013)}},
      {addr("::1", 22), {Listener(addr("::", 22), 0, false, 15013)}},
  };
  for (const auto& c : cases) {
    auto got = owners->ListenersFor(kCtx, c.to);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.to.String();
  }
  // 127.0.0.2:5432 is another address; the IPv4-mapped listener in tcp6 is 127.0.0.1's.
  auto pg = owners->ListenersFor(kCtx, addr("127.0.0.1", 5432));
  ASSERT_TRUE(pg);
  ASSERT_EQ(pg->size(), 1u);
  EXPECT_EQ((*pg)[0].Uid, 101u);
  // The family is that of the table the row was read from, so an IPv4-mapped listener is reported
  // as AF_INET6.
  EXPECT_EQ((*pg)[0].Local.Family, AF_INET6);
}

TEST(ProcfsOwners, BoundsWhatATableCanMakeItKeep) {
  testing::TempDir root;
  // The wildcard address is all zeros and reads the same in either byte order, so this test runs
  // on hosts of both kinds.
  const std::string row =
      "   0: 00000000:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 1 1\n";
  // A line longer than any row is no row; the rows after it still count.
  root.WriteFile("net/tcp", "header\n" + std::string(10000, 'x') + "\n" + row);
  auto owners = ProcfsOwners(root.path(), false);
  auto one = owners->ListenersFor(kCtx, addr("127.0.0.1", 3306));
  ASSERT_TRUE(one) << one.error().Text();
  // The header and the long line hold no blanks, so each is a single field where the parser needs
  // ten; only the real row counts.
  EXPECT_EQ(one->size(), 1u) << "no tcp6 table (a host without IPv6) is no error";

  std::string many = "header\n";
  // The loop runs once more than the limit: 65 equal rows for a limit of 64. Equal rows are not
  // merged, so the last one finds the list full.
  for (size_t i = 0; i <= kMaxListeners; ++i) many += row;
  root.WriteFile("net/tcp", many);
  // Past the limit the whole lookup fails instead of returning the first 64, so a caller cannot
  // take a cut list for a full one.
  auto over = owners->ListenersFor(kCtx, addr("127.0.0.1", 3306));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "more than 64 listeners on 127.0.0.1:3306");

  std::filesystem::remove(root.Path("net/tcp"));
  // Only net/tcp6 may be absent; without net/tcp an IPv4 lookup fails rather than report that
  // nobody listens.
  EXPECT_FALSE(owners->ListenersFor(kCtx, addr("127.0.0.1", 3306)));
}

TEST(ProcfsOwners, ProcessesOfATree) {
  testing::TempDir root;
  // Writes just what identity needs to keep a process, comm and status. There is no cwd entry,
  // which leaves an error text in the result but does not drop the process.
  auto process = [&](const std::string& pid, const std::string& comm, const std::string& uids,
                     const std::string& exe) {
    root.WriteFile(pid + "/comm", comm + "\n");
    root.WriteFile(pid + "/status", "Name:\t" + comm + "\nUid:\t" + uids + "\nGid:\t7\t8\t9\t10\n");
    // Without the link both the read of the path and the stat of the file fail, as the third
    // process shows below.
    if (!exe.empty()) std::filesystem::create_symlink(exe, root.Path(pid + "/exe"));
  };
  // A program file made by the test, so that its owner and its mode are known exactly.
  const std::string own = root.WriteFile("bin/mariadbd", "#!/bin/sh\n", 0755);
  process("120", "mariadbd", "106\t107\t108\t109", "/bin/sh");
  process("121", "mariadbd", "1001\t1001\t1001\t1001", own);
  process("122", "mariadbd", "106\t106\t106\t106", "");  // no executable: a kernel thread
  process("123", "mariadbd-helper", "0\t0\t0\t0", "/bin/sh");
  // The link leads nowhere: its path can be read, but the file behind it cannot be examined.
  process("124", "mysqld", "0\t0\t0\t0", root.Path("gone"));
  root.WriteFile("125/comm", "mysqld\n");  // its status is gone
  // On a real host this entry leads to the reading process, which is listed under its number too;
  // only numeric names count as processes.
  root.WriteFile("self/comm", "mysqld\n");

  auto procs = ProcfsOwners(root.path(), false)->ProcessesNamed(kCtx, {"mysqld", "mariadbd"}, {});
  ASSERT_TRUE(procs) << procs.error().Text();
  // Directory entries come in no fixed order, so the list is sorted before it is indexed.
  std::sort(procs->begin(), procs->end(),
            [](const ProcessIdentity& a, const ProcessIdentity& b) { return a.Pid < b.Pid; });
  // Left are 120, 121, 122 and 124: the name of 123 only starts like a wanted one, and 125 has no
  // status to take ids from.
  ASSERT_EQ(procs->size(), 4u);
  const auto& server = (*procs)[0];
  EXPECT_EQ(server.Pid, 120);
  EXPECT_EQ(server.Name, "mariadbd");
  EXPECT_EQ(server.Uids, (std::vector<uint32_t>{106, 107, 108, 109}));
  EXPECT_EQ(server.Euid, 107u);
  EXPECT_EQ(server.Egid, 8u);
  EXPECT_EQ(server.ExePath, "/bin/sh");
  ASSERT_TRUE(server.Exe);
  EXPECT_TRUE(server.Exe->Regular);
  // The stat follows the link, so this is the owner of the host's shell, expected to be root, and
  // not of the link made here.
  EXPECT_EQ(server.Exe->Uid, 0u);

  ASSERT_TRUE((*procs)[1].Exe);
  EXPECT_EQ((*procs)[1].Exe->Uid, ::geteuid());
  EXPECT_EQ((*procs)[1].Exe->Mode, 0755u);
  EXPECT_FALSE((*procs)[2].Exe);
  // A process whose executable cannot be examined stays in the list, with the reason as text.
  EXPECT_NE((*procs)[2].ExeError, "");
  EXPECT_EQ((*procs)[3].Pid, 124);
  EXPECT_FALSE((*procs)[3].Exe);

  // A process table that cannot be opened is an error, which a caller can tell from an empty list.
  EXPECT_FALSE(ProcfsOwners(root.Path("none"), false)->ProcessesNamed(kCtx, {"mysqld"}, {}));
}

TEST(ProcfsOwners, TooManyProcessesOfTheNamesAreRefused) {
  testing::TempDir root;
  for (size_t pid = 1; pid <= kMaxNamedProcesses + 1; ++pid) {
    root.WriteFile(std::to_string(pid) + "/comm", "mysqld\n");
    // The status is needed for the count: a process without readable ids is left out before the
    // limit is looked at.
    root.WriteFile(std::to_string(pid) + "/status",
                   "Uid:\t1001\t1001\t1001\t1001\nGid:\t1\t1\t1\t1\n");
  }
  auto procs = ProcfsOwners(root.path(), false)->ProcessesNamed(kCtx, {"mysqld", "mariadbd"}, {});
  ASSERT_FALSE(procs);
  // The text lists the names asked for, so mariadbd appears although no process here has that
  // name.
  EXPECT_EQ(procs.error().Text(), "more than 4096 processes named mysqld or mariadbd");
}

// This machine's /proc: a process of the test's own and a socket it listens on.
TEST(ProcfsOwners, ThisMachine) {
  testing::TempDir dir;
  // Linux keeps only 15 characters of a process name. The remainder has at most five digits, so
  // the name has at most 6 + 5 = 11 and is not cut.
  const std::string name = "stvown" + std::to_string(::getpid() % 100000);
  const std::string path = dir.Path(name);
  // The process name comes from the file that is run, so a copy under a name of its own keeps
  // other sleep processes out of the result; the copy also belongs to the test's user.
  std::filesystem::copy_file("/bin/sleep", path);
  testing::ChildProcess child({path, "60"});
  std::string err;
  ASSERT_TRUE(child.Start(&err)) << err;
  std::optional<ProcessIdentity> found;
  // Until exec the child still carries the name of the test program, so an empty list is retried:
  // 100 times with 20 ms between, about two seconds.
  for (int i = 0; i < 100 && !found; ++i) {
    auto procs = DefaultOwners()->ProcessesNamed(kCtx, {name}, {});
    ASSERT_TRUE(procs) << procs.error().Text();
    if (!procs->empty()) found = procs->front();
    if (!found) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(found) << "the child shows up once exec has given it its name";
  EXPECT_EQ(found->Pid, child.pid());
  EXPECT_EQ(found->Euid, ::geteuid());
  // The kernel reports the resolved path, so this holds as long as no part of the temporary
  // directory's path is a symbolic link.
  EXPECT_EQ(found->ExePath, path);
  ASSERT_TRUE(found->Exe);
  EXPECT_TRUE(found->Exe->Regular);
  EXPECT_EQ(found->Exe->Uid, ::geteuid());

  // The data directory a server runs in is its working directory.
  ASSERT_TRUE(found->DataUid);
  struct stat cwd {};
  // The child is expected to run in the test's own working directory, so the owners of both must
  // agree.
  ASSERT_EQ(::stat(".", &cwd), 0);
  EXPECT_EQ(*found->DataUid, cwd.st_uid);
}

// For a socket this is the number that the /proc tables and the links in a process's fd directory
// give it.
uint64_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// This machine's socket tables, through sock_diag and through /proc: a listener of the test's
// own, the descriptor that holds it, an IPv6-only wildcard and a Unix socket.
TEST(ProcfsOwners, ThisMachinesListeners) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is left at zero, so the kernel picks a free one and getsockname tells which.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const auto to = addr("127.0.0.1", ntohs(a.sin_port));
  auto diag = ProcfsOwners("/proc", true);
  auto proc = ProcfsOwners("/proc", false);
  auto before = diag->ListenersFor(kCtx, to);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_TRUE(before->empty()) << "bound, not yet listening";
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  // The inode ties the row to this very socket, so another listener on the same port could not
  // pass for it.
  const TCPListener want = Listener(to, ::geteuid(), false, inodeOf(fd.get()));
  for (auto* owners : {diag.get(), proc.get()}) {
    auto listening = owners->ListenersFor(kCtx, to);
    ASSERT_TRUE(listening) << listening.error().Text();
    EXPECT_EQ(*listening, std::vector<TCPListener>{want});
  }

  // This process holds the socket; of the inodes asked about, only the ones it holds come back.
  auto comm = base::ReadFile("/proc/self/comm", 64);
  ASSERT_TRUE(comm);
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  // The second inode is one the test is not expected to hold: it shows that the request is not
  // simply echoed. With one of two found, the walk over the descriptors goes on to its end.
  auto self = diag->ProcessesNamed(kCtx, {*comm}, {want.Inode, want.Inode + 1000000});
  ASSERT_TRUE(self) << self.error().Text();
  // Other processes may have the same name, so the test picks itself out by its pid.
  auto me = std::find_if(self->begin(), self->end(),
                         [](const ProcessIdentity& p) { return p.Pid == ::getpid(); });
  ASSERT_NE(me, self->end());
  EXPECT_EQ(me->HeldSockets, std::vector<uint64_t>{want.Inode});

  // An IPv6-only wildcard takes no IPv4 connection; only sock_diag can tell.
  base::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // Linux refuses this option once the socket is bound, so it has to come first.
  ASSERT_EQ(::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  // On input the length is the room in the buffer. It still holds the size of the IPv4 address,
  // which would cut the IPv6 one short.
  len = sizeof a6;
  if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
    GTEST_SKIP() << "this machine has no IPv6: " << std::strerror(errno);
  }
  ASSERT_EQ(::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&a6), &len), 0);
  ASSERT_EQ(::listen(v6.get(), 1), 0);
  const auto v4_to_v6_port = addr("127.0.0.1", ntohs(a6.sin6_port));
  auto diag_v6 = diag->ListenersFor(kCtx, v4_to_v6_port);
  ASSERT_TRUE(diag_v6) << diag_v6.error().Text();
  // This needs a working sock_diag: ListenersFor falls back to the tables when the dump fails, and
  // they would list the socket.
  EXPECT_TRUE(diag_v6->empty());
  auto proc_v6 = proc->ListenersFor(kCtx, v4_to_v6_port);
  ASSERT_TRUE(proc_v6) << proc_v6.error().Text();
  EXPECT_EQ(proc_v6->size(), 1u) << "/proc/net/tcp6 does not say the socket is IPv6-only";
  auto v6_own = diag->ListenersFor(kCtx, addr("::1", ntohs(a6.sin6_port)));
  ASSERT_TRUE(v6_own);
  ASSERT_EQ(v6_own->size(), 1u);
  EXPECT_TRUE((*v6_own)[0].V6Only);
}

TEST(SockDiag, TheEndOfADumpAndTheKernelsErrors) {
  // Builds a netlink message in host byte order: a header whose length covers itself and the
  // payload, with its other fields zero.
  auto message = [](uint16_t type, const std::string& payload) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(sizeof h + payload.size());
    h.nlmsg_type = type;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
  };
  // The kernel reports errors as negative errno values.
  const int err = -EPROTONOSUPPORT;
  // An error message carries the code and then the header of the request it answers, here all
  // zeros.
  const std::string error =
      message(NLMSG_ERROR, std::string(reinterpret_cast<const char*>(&err), sizeof err) +
                               std::string(sizeof(nlmsghdr), '\0'));
  std::vector<TCPListener> tcp;
  bool done = false;
  auto st = ParseInetDiagReply(error, tcp, done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "sock_diag dump: Protocol not supported");
  EXPECT_TRUE(ParseInetDiagReply(message(NLMSG_DONE, std::string(4, '\0')), tcp, done));
  EXPECT_TRUE(done);
  // A message that claims more than there is, or a row cut short, is an error.
  done = false;
  std::string longer = message(NLMSG_DONE, "");
  // The length is the first field of the header. Whichever byte order the host has, changing its
  // first byte to 100 makes it larger than the 16 bytes present.
  longer[0] = 100;
  EXPECT_FALSE(ParseInetDiagReply(longer, tcp, done));
  // Five bytes are less than the fixed part of a row in either dump, so neither parser may read
  // one from them.
  EXPECT_FALSE(ParseInetDiagReply(message(SOCK_DIAG_BY_FAMILY, "short"), tcp, done));
  std::vector<UnixDiagListener> unix_rows;
  EXPECT_FALSE(ParseUnixDiagReply(message(SOCK_DIAG_BY_FAMILY, "short"), unix_rows, done));
  EXPECT_TRUE(tcp.empty());
}

TEST(ProcfsOwners, ThisMachinesUnixListeners) {
  testing::TempDir dir;
  const std::string path = dir.Path("s.sock");
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  // The zeros set above remain after the copied bytes and end the path; the size check before
  // leaves room for at least one.
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct stat file {};
  // These numbers name the file in its directory. The socket has an inode of its own, which is
  // what the lookup returns.
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);
  for (bool use_diag : {true, false}) {
    auto owners = ProcfsOwners("/proc", use_diag);
    auto none = owners->UnixListenerAt(kCtx, path, file.st_dev, file.st_ino);
    ASSERT_TRUE(none) << none.error().Text();
    // The lookup succeeds with an empty optional: no listener is an answer, not an error.
    EXPECT_FALSE(*none) << "bound, not yet listening";
  }
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  for (bool use_diag : {true, false}) {
    auto owners = ProcfsOwners("/proc", use_diag);
    auto l = owners->UnixListenerAt(kCtx, path, file.st_dev, file.st_ino);
    ASSERT_TRUE(l) << l.error().Text();
    ASSERT_TRUE(*l) << use_diag;
    EXPECT_EQ((*l)->Inode, inodeOf(fd.get())) << use_diag;
  }
  // Another file at the same path is not the listener's: sock_diag knows the file it is bound to.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The listener lives on after the unlink and keeps its old file in use, so the new file cannot
  // get the same inode number.
  dir.WriteFile("s.sock", "");
  struct stat other {};
  ASSERT_EQ(::lstat(path.c_str(), &other), 0);
  // Only sock_diag is asked here: the table in /proc is matched by path alone and would still name
  // the old listener.
  auto replaced =
      ProcfsOwners("/proc", true)->UnixListenerAt(kCtx, path, other.st_dev, other.st_ino);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_FALSE(*replaced);
}

}  // namespace
}  // namespace stelvarin::platform::linux_impl::owners
