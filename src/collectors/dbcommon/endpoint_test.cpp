// The endpoint checks over a fake process and socket table, and over real socket files.
#include "collectors/dbcommon/endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "tests/support/listener.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::dbcommon {
namespace {

using platform::ProcessIdentity;
using platform::TCPAddress;
using platform::TCPListener;
using testing::Listener;

const base::Context kCtx = base::Context::Background();
// The order shows in the expected texts, which join the names as "mysqld or mariadbd".
const std::vector<std::string> kNames = {"mysqld", "mariadbd"};

// The parse result is dereferenced unchecked, so ip has to be a valid literal.
TCPAddress addr(const char* ip, uint16_t port) { return *platform::ParseTCPAddress(ip, port); }

// A process table and a socket table of the test's making.
class FakeOwners final : public platform::Owners {
 public:
  // Selects by command name alone, which leaves the judging of executables and uids to
  // VerifyServer. Of the inodes a process holds, only those asked about are reported, so a test
  // also fails if resolve forgets to ask for one.
  base::Result<std::vector<ProcessIdentity>> ProcessesNamed(
      const base::Context&, const std::vector<std::string>& names,
      const std::vector<uint64_t>& sockets) override {
    ++calls;
    asked = sockets;
    if (fail) return base::Fail(*fail);
    std::vector<ProcessIdentity> out;
    // Each process is copied, so the inodes added to HeldSockets do not pile up in procs from one
    // call to the next.
    for (auto p : procs) {
      if (std::find(names.begin(), names.end(), p.Name) == names.end()) continue;
      for (uint64_t inode : held[p.Pid]) {
        if (std::find(sockets.begin(), sockets.end(), inode) != sockets.end()) {
          p.HeldSockets.push_back(inode);
        }
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  base::Result<std::vector<TCPListener>> ListenersFor(const base::Context&,
                                                      const TCPAddress& to) override {
    ++calls;
    if (fail) return base::Fail(*fail);
    std::vector<TCPListener> out;
    for (const auto& l : listeners) {
      // Gives the listeners that could take the connection; choosing among them is left to
      // platform::Receivers, which the code under test calls itself.
      if (platform::MayAccept(l, to)) out.push_back(l);
    }
    return out;
  }
  base::Result<std::optional<platform::UnixListener>> UnixListenerAt(const base::Context&,
                                                                     const std::string&,
                                                                     uint64_t dev,
                                                                     uint64_t ino) override {
    ++calls;
    if (fail) return base::Fail(*fail);
    // The path is ignored and the file is found by device and inode, so a listener belongs to the
    // file it was registered for and not to whatever bears its name.
    for (const auto& [file, inode] : unix) {
      if (file.first == dev && file.second == ino) {
        // No holders are named, so a socket counts as the server's only through the inodes in
        // held.
        return std::optional<platform::UnixListener>(platform::UnixListener{inode, {}});
      }
    }
    // An empty optional is a successful answer meaning that nothing listens, unlike the error
    // given when fail is set.
    return std::optional<platform::UnixListener>();
  }

  // The socket file at path listens, as the socket of that inode.
  void listenAt(const std::string& path, uint64_t inode) {
    // The file has to exist by now, since it is registered under the device and inode it has at
    // this moment.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    unix.emplace_back(std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino), inode);
  }

  std::vector<ProcessIdentity> procs;
  // The socket inodes each pid holds open, whether asked about or not.
  std::map<int32_t, std::vector<uint64_t>> held;
  std::vector<TCPListener> listeners;
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> unix;
  // When set, all three lookups fail with this error.
  std::optional<base::Error> fail;
  // The inodes of the latest ProcessesNamed call; an earlier call's are overwritten.
  std::vector<uint64_t> asked;
  // Counts all three lookups together, so 0 shows that neither table was read.
  int calls = 0;
};

// A process named name running as uid (every one of its uids) from a root-owned 0755 file of
// the server's, in a data directory of its own.
ProcessIdentity process(int32_t pid, const char* name, uint32_t uid, uint32_t gid = 0) {
  // The result passes as the server for any uid that is 0 or below the limit in use. The
  // executable is mariadbd even when name is "mysqld", which is accepted because both stand in
  // kNames.
  ProcessIdentity p;
  p.Pid = pid;
  p.Name = name;
  // The four stand for the real, effective, saved and filesystem uid, in the order Linux lists
  // them.
  p.Uids = {uid, uid, uid, uid};
  p.Euid = uid;
  p.Egid = gid;
  p.ExePath = "/usr/sbin/mariadbd";
  p.Exe = platform::ExecutableStatus{true, 0, 0755};
  // The data directory belongs to the process's own uid, so that check passes unless a test
  // changes it.
  p.DataUid = uid;
  return p;
}

TEST(VerifyServer, OnlyASystemAccountRunningARootOwnedProgramIsTheServer) {
  // Starts from a process that passes and changes one point, so that the refusal expected can only
  // come from that change.
  auto with = [](auto change) {
    ProcessIdentity p = process(4242, "mysqld", 106);
    change(p);
    return p;
  };
  const std::string refused = "no mysqld or mariadbd process passes as the server: ";
  struct Case {
    const char* name;
    ProcessIdentity p;
    std::string want;  // "" when it passes
  } cases[] = {
      {"a system account", process(4242, "mysqld", 106), ""},
      {"root", process(4242, "mariadbd", 0), ""},
      {"a user", process(4242, "mysqld", 1001),
       refused + "process 4242 (mysqld) runs as uid 1001, not as root or a system account "
                 "(uid below 1000)"},
      {"the first user uid itself", process(4242, "mysqld", 1000),
       refused + "process 4242 (mysqld) runs as uid 1000, not as root or a system account "
                 "(uid below 1000)"},
      {"a user's saved uid", with([](ProcessIdentity& p) {
         // Only the third, the saved uid, is a user's; the effective uid is still root's.
         p.Uids = {0, 0, 1001, 0};
       }),
       refused + "process 4242 (mysqld) runs as uid 1001, not as root or a system account "
                 "(uid below 1000)"},
      {"a program of a user's", with([](ProcessIdentity& p) {
         // The file is still called mysqld, so the name check passes and the owner is what gets
         // refused.
         p.ExePath = "/home/eve/mysqld";
         p.Exe->Uid = 1001;
       }),
       refused + "process 4242 (mysqld) runs /home/eve/mysqld, which belongs to uid 1001, not "
                 "root"},
      {"a program others may change", with([](ProcessIdentity& p) { p.Exe->Mode = 0775; }),
       refused + "process 4242 (mysqld) runs /usr/sbin/mariadbd, which others may write (0775)"},
      {"not a regular file", with([](ProcessIdentity& p) { p.Exe->Regular = false; }),
       refused + "process 4242 (mysqld) runs /usr/sbin/mariadbd, which is not a regular file"},
      {"an executable that cannot be examined", with([](ProcessIdentity& p) {
         // Both are needed: ExeError is read only when Exe is missing.
         p.Exe.reset();
         p.ExeError = "stat /proc/4242/exe: Permission denied";
       }),
       refused + "process 4242 (mysqld): stat /proc/4242/exe: Permission denied"},
      // The name is the process's own choice; the program it runs is not.
      {"another program of root's under the server's name",
       with([](ProcessIdentity& p) { p.ExePath = "/usr/bin/python3.11"; }),
       refused + "process 4242 (mysqld) runs /usr/bin/python3.11, which is not mysqld or "
                 "mariadbd"},
      {"the server's program, replaced since it started",
       with([](ProcessIdentity& p) { p.ExePath = "/usr/sbin/mariadbd (deleted)"; }), ""},
      {"a program in a directory others may change", with([](ProcessIdentity& p) {
         // The file itself stays root's with mode 0755, which leaves the directory as the only
         // thing to refuse.
         p.ExePath = "/home/eve/bin/mysqld";
         p.ExeDirProblem = "/home/eve belongs to uid 1001, not root";
       }),
       refused + "process 4242 (mysqld) runs /home/eve/bin/mysqld: /home/eve belongs to uid "
                 "1001, not root"},
      {"another account's data", with([](ProcessIdentity& p) { p.DataUid = 33; }),
       refused + "process 4242 (mysqld) runs as uid 106, not as root or the owner of its data "
                 "directory (uid 33)"},
      {"root in another's data", with([](ProcessIdentity& p) {
         // Root is exempt from the comparison with the data directory's owner, so uid 0 in a
         // directory of uid 106 passes.
         p.Uids = {0, 0, 0, 0};
         p.Euid = 0;
         p.DataUid = 106;
       }),
       ""},
      {"a data directory that cannot be examined", with([](ProcessIdentity& p) {
         // The error counts only without an owner, so DataUid is cleared as well.
         p.DataUid.reset();
         p.DataError = "stat /proc/4242/cwd: No such file or directory";
       }),
       refused + "process 4242 (mysqld): stat /proc/4242/cwd: No such file or directory"},
  };
  for (const auto& c : cases) {
    FakeOwners owners;
    owners.procs = {c.p};
    // With 1000 as the first user uid, 999 is the highest that still counts as a system account.
    auto got = VerifyServer(kCtx, {owners, 1000}, kNames);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      // One process gives one account, its effective uid; for the root cases the list is {0}.
      EXPECT_EQ(got->uids, std::vector<uint32_t>{c.p.Euid}) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
}

TEST(VerifyServer, ManyProcessesOrNone) {
  FakeOwners owners;
  // A user's copy beside the real server does not stop it; the copy's account is not taken.
  owners.procs = {process(4242, "mysqld", 1001), process(300, "mariadbd", 106, 110),
                  process(301, "mariadbd", 106, 110), process(77, "postgres", 101)};
  auto server = VerifyServer(kCtx, {owners, 1000}, kNames);
  ASSERT_TRUE(server) << server.error().Text();
  // Processes 300 and 301 share uid 106 and gid 110, and each id is listed once. The postgres
  // process is not among the names asked for and adds nothing.
  EXPECT_EQ(server->uids, std::vector<uint32_t>{106});
  EXPECT_EQ(server->gids, std::vector<uint32_t>{110});
  EXPECT_EQ(server->describe(), "the server's uid 106");

  // Both are refused: the first is quoted with its reason, and the second appears only in "(and 1
  // more)".
  owners.procs = {process(4242, "mysqld", 1001), process(4243, "mysqld", 1002)};
  auto copies = VerifyServer(kCtx, {owners, 1000}, kNames);
  ASSERT_FALSE(copies);
  EXPECT_EQ(copies.error().Text(),
            "no mysqld or mariadbd process passes as the server: process 4242 (mysqld) runs as "
            "uid 1001, not as root or a system account (uid below 1000) (and 1 more)");
  // The host's own first user uid decides.
  EXPECT_TRUE(VerifyServer(kCtx, {owners, 2000}, kNames));

  // A process of another name is not a refused server, so the text says that none runs rather than
  // that none passes.
  owners.procs = {process(77, "postgres", 101)};
  auto none = VerifyServer(kCtx, {owners, 1000}, kNames);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no mysqld or mariadbd process runs");

  // A table that cannot be read must not look like a server that is down, so the error is passed
  // on with its cause.
  owners.fail = base::MakeError("procstat: exit status 1");
  auto unread = VerifyServer(kCtx, {owners, 1000}, kNames);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Text(), "cannot read the process table: procstat: exit status 1");
}

TEST(CheckListeners, EveryListenerThatTakesTheConnectionIsTheServers) {
  // In order: uids, gids, pids and held sockets. Inode 21001 is the one the server holds; 7 and
  // 21002 below are not.
  ServerAccounts server{{106}, {110}, {300}, {21001}};
  const TCPAddress to = addr("127.0.0.1", 3306);
  struct Case {
    const char* name;
    // Everything that listens, including what would not get the connection; platform::Receivers
    // makes the choice before the check.
    std::vector<TCPListener> listeners;
    TCPAddress to;
    std::string want;  // "" when it passes
  } cases[] = {
      {"the server's", {Listener(to, 106, false, 21001)}, to, ""},
      {"root's, held by the server", {Listener(addr("0.0.0.0", 3306), 0, false, 21001)}, to, ""},
      {"nothing listens",
       {Listener(addr("127.0.0.1", 3307), 106, false, 21001)},
       to,
       "no MySQL listener on 127.0.0.1:3306"},
      {"a user's on ::1",
       {Listener(to, 106, false, 21001), Listener(addr("::1", 3306), 1001, false, 7)},
       addr("::1", 3306),
       "MySQL listener on [::1]:3306 belongs to uid 1001, not the server's uid 106"},
      // The server's socket on the address is chosen before any wildcard.
      {"a user's wildcard beside the server",
       {Listener(to, 106, false, 21001), Listener(addr("::", 3306), 1001, false, 7)},
       to,
       ""},
      {"a user's wildcard where the server has none",
       {Listener(addr("::", 3306), 1001, false, 7)},
       to,
       "MySQL listener on [::]:3306 belongs to uid 1001, not the server's uid 106"},
      {"an IPv6-only wildcard takes no IPv4",
       {Listener(addr("0.0.0.0", 3306), 106, false, 21001),
        Listener(addr("::", 3306), 1001, true, 7)},
       to,
       ""},
      {"no known owner",
       {Listener(to, std::nullopt, false, 21001)},
       to,
       "MySQL listener on 127.0.0.1:3306 has no known owner"},
      // The server's account may have opened it, but no server process holds it: a program
      // that a server's account runs is not the server.
      {"the account's, held by no server process",
       {Listener(to, 106, false, 21002)},
       to,
       "MySQL listener on 127.0.0.1:3306 is held open by no process that passes as the server"},
      {"a holder the table names", {Listener(to, 106, false, 0, {300})}, to, ""},
      {"another holder the table names",
       {Listener(to, 106, false, 0, {301})},
       to,
       "MySQL listener on 127.0.0.1:3306 is held open by no process that passes as the server"},
  };
  for (const auto& c : cases) {
    // The list is narrowed as resolve does it, so the cases cover the choice between exact address
    // and wildcard together with the check itself.
    auto st = CheckListeners("MySQL", c.to, platform::Receivers(c.listeners, c.to), server);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
  // With two accounts the text changes to "uids" and lists both.
  server.uids = {101, 106};
  // The listener is given without an inode, which does not matter here: the owner is checked
  // before the holders.
  auto st = CheckListeners("PostgreSQL", to, {Listener(to, 1001)}, server);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "PostgreSQL listener on 127.0.0.1:3306 belongs to uid 1001, not the server's uids "
            "101, 106");
}

// Makes a listening Unix socket file at path, as a server would.
void makeSocket(const std::string& path) {
  // The test names the directory as it likes; missing ones are made with the default mode, and a
  // test that cares sets its own.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The handle closes on return while the file that bind made stays behind. The file is all
  // CheckSocket looks at; what listens on it is told to FakeOwners separately.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Strictly less leaves at least one zero byte after the path in the cleared structure.
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
}

TEST(CheckSocket, TheSocketAndItsDirectoriesAreTheServersOrRoots) {
  // The cases depend on files that belong to uids 0, 106 and 1001, which only root can hand out.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts needs root";
  testing::TempDir dir;
  const std::string& d = dir.path();
  // The pids and sockets stay empty because CheckSocket compares owners and groups only.
  const ServerAccounts server{{106}, {110}, {}, {}};
  // Makes a socket in a directory of its own, so one case's owner or mode does not affect another.
  // By default the directory belongs to the server's uid 106 and to root's group.
  auto sock = [&](const std::string& sub, uid_t owner, mode_t dir_mode, gid_t dir_gid = 0,
                  uid_t dir_owner = 106) {
    const std::string path = d + "/" + sub + "/s.sock";
    makeSocket(path);
    EXPECT_EQ(::lchown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chown((d + "/" + sub).c_str(), dir_owner, dir_gid), 0);
    // The mode is set outright, since the one the directory was created with depends on the umask.
    EXPECT_EQ(::chmod((d + "/" + sub).c_str(), dir_mode), 0);
    return path;
  };
  const std::string ok = sock("ok", 106, 0755);
  const std::string file = dir.WriteFile("ok/file.sock", "");
  // The two links are treated differently: one in the last place is refused as no socket, while
  // one among the directories is resolved and the real path comes back.
  std::filesystem::create_symlink(ok, d + "/ok/link.sock");
  std::filesystem::create_symlink(d + "/ok", d + "/linked-dir");
  const std::string shown = "MySQL socket ";
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // the checked path, or the error
    // Tells how to read want, which holds a path in some cases and an error text in the others.
    bool passes;
  } cases[] = {
      {"the server's socket", ok, ok, true},
      {"root's socket", sock("root", 0, 0755, 0, 0), d + "/root/s.sock", true},
      {"through a linked directory", d + "/linked-dir/s.sock", ok, true},
      {"the server's socket in a sticky directory", sock("sticky", 106, 01777, 0, 0),
       d + "/sticky/s.sock", true},
      {"the server's group may write", sock("group", 106, 02775, 110), d + "/group/s.sock", true},
      {"a user's socket", sock("user", 1001, 0755),
       shown + d + "/user/s.sock belongs to uid 1001, not the server's uid 106", false},
      {"a user's directory", sock("userdir", 106, 0755, 0, 1001),
       shown + d + "/userdir/s.sock lies in " + d + "/userdir, which belongs to uid 1001", false},
      {"a directory everyone may write", sock("open", 106, 0777),
       shown + d + "/open/s.sock lies in " + d + "/open, which other users may write (0777)",
       false},
      {"another group may write", sock("othergroup", 106, 02775, 1001),
       shown + d + "/othergroup/s.sock lies in " + d +
           "/othergroup, which other users may write (2775)",
       false},
      {"root's socket in a sticky directory", sock("stickyroot", 0, 01777, 0, 0),
       shown + d + "/stickyroot/s.sock lies in the sticky directory " + d +
           "/stickyroot, which other users may write, and belongs to uid 0, not the server's "
           "uid 106",
       false},
      {"a file", file, shown + file + " is not a socket", false},
      {"a link to the socket", d + "/ok/link.sock", shown + d + "/ok/link.sock is not a socket",
       false},
      {"missing", d + "/ok/none.sock",
       shown + d + "/ok/none.sock: lstat " + d + "/ok/none.sock: No such file or directory", false},
      {"relative", "ok/s.sock", shown + "ok/s.sock is not an absolute path", false},
  };
  for (const auto& c : cases) {
    // The walk starts at "/", so the directories above the temporary one have to pass too.
    auto got = CheckSocket("MySQL", c.path, server);
    if (c.passes) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
    }
  }
  // A directory further up that others may write spoils everything below it.
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  auto up = CheckSocket("MySQL", ok, server);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(),
            shown + ok + " lies in " + d + ", which other users may write (0777)");
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own account plays the server's, so that the sockets it makes are the server's.
    owners_.procs = {process(300, "mariadbd", ::geteuid(), ::getegid())};
    // One process holds all three inodes, so a listener or socket with one of them passes the
    // holder check and one with any other inode does not.
    owners_.held[300] = {kServerV4, kServerV6, kServerSocket};
  }
  base::Result<Endpoint> resolve(const Wanted& w, const base::Context& ctx = kCtx) {
    // The limit is set one above the test's own uid so that it counts as a system account: for uid
    // 1000 the limit is 1001. Run as root, the limit is 1.
    ServerFacts facts{owners_, ::geteuid() + 1};
    facts.resolve = [this](const base::Context&, const std::string& host,
                           uint16_t port) -> base::Result<std::vector<TCPAddress>> {
      // Counted before the name is looked for, so failed lookups count as well.
      ++lookups_;
      auto it = names_.find(host);
      if (it == names_.end()) return base::Fail("resolve " + host + ": Name or service not known");
      std::vector<TCPAddress> out;
      for (const auto& ip : it->second) out.push_back(addr(ip.c_str(), port));
      return out;
    };
    facts.isLocal = [](const TCPAddress& a) {
      return platform::IsOwnAddress(a) || a == addr("192.0.2.7", a.Port);
    };
    return Resolve(ctx, "MySQL", facts, kNames, w);
  }
  // Leaves the sockets empty; a test that wants them fills them in.
  Wanted local(std::string host) {
    Wanted w;
    w.host = std::move(host);
    w.defaultPort = 3306;
    return w;
  }
  uint32_t self() const { return ::geteuid(); }
  // Uid 4001 is the other user throughout these tests. The address shown is the one the listener
  // is bound to, which may differ from the one asked for.
  std::string refusedBy(const char* listener) const {
    return std::string("MySQL listener on ") + listener +
           " belongs to uid 4001, not the server's uid " + std::to_string(self());
  }
  // An address with a colon is IPv6 and is entered as IPv6-only, so a listener on "::1" or "::"
  // has no say over IPv4.
  TCPListener server(const char* ip, uint64_t inode = kServerV4) const {
    return Listener(addr(ip, 3306), self(), std::string(ip).find(':') != std::string::npos, inode);
  }
  static TCPListener user(const char* ip) {
    // Inode 9 is held by no process in the table, though the foreign uid is already enough for a
    // refusal.
    return Listener(addr(ip, 3306), 4001, std::string(ip).find(':') != std::string::npos, 9);
  }

  static constexpr uint64_t kServerV4 = 21001, kServerV6 = 21002, kServerSocket = 31001;
  FakeOwners owners_;
  // "myhost" lies within loopback, and "myhost.example.com" has one foreign address before one of
  // this host's. "localhost.example.com" points elsewhere, to show that only the plain name
  // localhost is special.
  std::map<std::string, std::vector<std::string>> names_ = {
      {"db.example.com", {"203.0.113.5"}},
      {"localhost.example.com", {"203.0.113.9"}},
      {"myhost", {"127.0.1.1"}},
      {"myhost.example.com", {"203.0.113.5", "192.0.2.7"}},
  };
  int lookups_ = 0;
  testing::TempDir dir_;
};

TEST_F(ResolveTest, ARemoteHostIsNotChecked) {
  for (const char* host : {"db.example.com", "db.example.com:3306", "10.0.0.5:3307",
                           "localhost.example.com", "[2001:db8::1]:3306"}) {
    auto ep = resolve(local(host));
    ASSERT_TRUE(ep) << host << ": " << ep.error().Text();
    EXPECT_EQ(ep->kind, Endpoint::Kind::kRemote) << host;
  }
  // Neither table was read for any of the five hosts.
  EXPECT_EQ(owners_.calls, 0);
  // The three are db.example.com, looked up with and without its port, and localhost.example.com.
  EXPECT_EQ(lookups_, 3) << "IP literals need no lookup";
  // A name that cannot be resolved is an error and is not passed on as a remote host, since it
  // cannot be told whether it means this one.
  auto unknown = resolve(local("nowhere.example.com"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "cannot resolve MySQL host nowhere.example.com: resolve nowhere.example.com: Name or "
            "service not known");
}

TEST_F(ResolveTest, LocalhostIsTheAddressWhoseListenersAreTheServers) {
  struct Case {
    const char* name;
    // Goes through splitTarget as configured; where the port is left out, local supplies 3306.
    std::string host;
    std::vector<TCPListener> listeners;
    // The address expected, or none when error holds the text of a refusal.
    std::optional<TCPAddress> want;
    std::string error;
  } cases[] = {
      {"a user on ::1, the server on 127.0.0.1",
       "localhost:3306",
       {user("::1"), server("127.0.0.1")},
       addr("127.0.0.1", 3306),
       ""},
      {"the server on ::1 only", "localhost", {server("::1", kServerV6)}, addr("::1", 3306), ""},
      {"the default host", "", {server("127.0.0.1")}, addr("127.0.0.1", 3306), ""},
      {"an empty host with a port", ":3306", {server("127.0.0.1")}, addr("127.0.0.1", 3306), ""},
      {"::1 named, a user holds it",
       "[::1]:3306",
       {user("::1"), server("127.0.0.1")},
       std::nullopt,
       refusedBy("[::1]:3306")},
      {"a user on 127.0.0.1, nothing on ::1",
       "LOCALHOST:3306",
       {user("127.0.0.1")},
       std::nullopt,
       refusedBy("127.0.0.1:3306") + "; no MySQL listener on [::1]:3306"},
      {"nothing listens",
       "127.0.0.1:3306",
       {},
       std::nullopt,
       "no MySQL listener on 127.0.0.1:3306"},
      {"the IPv4 form of ::ffff:127.0.0.1",
       "::ffff:127.0.0.1",
       {server("127.0.0.1")},
       addr("127.0.0.1", 3306),
       ""},
      // A user's IPv6-only wildcard cannot take a connection to 127.0.0.1 and does not stop it.
      {"a user's IPv6-only wildcard beside the server",
       "localhost",
       {Listener(addr("::", 3306), 4001, true, 9), server("127.0.0.1")},
       addr("127.0.0.1", 3306),
       ""},
      {"the server's account, but no server process holds it",
       "127.0.0.1",
       {server("127.0.0.1", 4444)},
       std::nullopt,
       "MySQL listener on 127.0.0.1:3306 is held open by no process that passes as the server"},
      {"a port that is no port",
       "127.0.0.1:mysql",
       {server("127.0.0.1")},
       std::nullopt,
       "invalid MySQL address 127.0.0.1:mysql"},
  };
  for (const auto& c : cases) {
    // Replaces the whole table, so nothing from the case before still listens.
    owners_.listeners = c.listeners;
    auto ep = resolve(local(c.host));
    if (c.want) {
      ASSERT_TRUE(ep) << c.name << ": " << ep.error().Text();
      EXPECT_EQ(ep->kind, Endpoint::Kind::kLocal) << c.name;
      // The literal address is compared and not just the kind: for localhost it tells which
      // loopback address was chosen.
      EXPECT_EQ(ep->address, *c.want) << c.name;
    } else {
      ASSERT_FALSE(ep) << c.name;
      EXPECT_EQ(ep.error().Text(), c.error) << c.name;
    }
  }
}

// A name or address of this host is checked as localhost is, and reached by the checked address.
TEST_F(ResolveTest, ThisHostsNamesAndAddressesAreLocal) {
  // One wildcard listener of the server's, which takes connections to any IPv4 address of this
  // host.
  owners_.listeners = {server("0.0.0.0")};
  auto ep = resolve(local("myhost"));
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->kind, Endpoint::Kind::kLocal);
  // The endpoint is the address the name resolved to, not the wildcard that the listener is bound
  // to.
  EXPECT_EQ(ep->address, addr("127.0.1.1", 3306));
  // Of a name's addresses, only the host's own are tried.
  ep = resolve(local("myhost.example.com:3306"));
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->address, addr("192.0.2.7", 3306));
  ep = resolve(local("192.0.2.7"));
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->kind, Endpoint::Kind::kLocal);
  ep = resolve(local("0.0.0.0"));
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->kind, Endpoint::Kind::kLocal) << "a connection to 0.0.0.0 reaches this host";

  // While the server is down, another user's listener there gets no login.
  owners_.listeners = {user("0.0.0.0")};
  // The server's process is still in the table, so VerifyServer passes and the refusal comes from
  // the listener's owner.
  for (const char* host : {"myhost", "192.0.2.7:3306"}) {
    auto refused = resolve(local(host));
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error().Text(), refusedBy("0.0.0.0:3306")) << host;
  }
}

TEST_F(ResolveTest, NoServerNoLocalEndpoint) {
  // Takes the place of the process from SetUp, so no process passes as the server.
  owners_.procs = {process(4242, "mysqld", 4001)};
  owners_.listeners = {user("127.0.0.1")};
  // An empty host reaches the loopback addresses, but without a server to compare with, no
  // listener is judged and the error is that of VerifyServer.
  auto ep = resolve(local(""));
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(),
            "no mysqld or mariadbd process passes as the server: process 4242 (mysqld) runs as "
            "uid 4001, not as root or a system account (uid below " +
                std::to_string(self() + 1) + ")");
  // A collection out of time learns that, not a finding about the endpoint.
  owners_.fail = base::MakeError("interrupted");
  // The fake pays no heed to the context; the lookups fail because fail is set. Resolve then finds
  // the context ended and gives that as the error in place of "interrupted".
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  auto cut = resolve(local(""), ctx);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::kCanceled)) << cut.error().Text();
}

TEST_F(ResolveTest, SocketsFirst) {
  const std::string good = dir_.Path("run/mysqld.sock");
  makeSocket(good);
  // Both files are registered with an inode the server holds, so what sets them apart is the mode
  // of their directories.
  owners_.listenAt(good, kServerSocket);
  const std::string bad = dir_.Path("open/mysqld.sock");
  makeSocket(bad);
  owners_.listenAt(bad, kServerSocket);
  // 0777 without the sticky bit lets anyone replace the socket, which is why this one is refused.
  ASSERT_EQ(::chmod(dir_.Path("open").c_str(), 0777), 0);
  const std::string bad_why = "MySQL socket " + bad + " lies in " + dir_.Path("open") +
                              ", which other users may write (0777)";
  owners_.listeners = {server("127.0.0.1")};

  // With no host configured the first well-known socket that exists and passes is used.
  Wanted w = local("");
  // The first path does not exist and the second is refused, so the third has to be reached for
  // the test to pass.
  w.wellKnownSockets = {dir_.Path("none.sock"), bad, good};
  auto ep = resolve(w);
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->kind, Endpoint::Kind::kSocket);
  // The loopback listener would pass too, but sockets come before addresses.
  EXPECT_EQ(ep->path, good);
  // The process table is read once, for the listeners of every endpoint tried.
  EXPECT_EQ(owners_.asked, (std::vector<uint64_t>{kServerSocket, kServerSocket, kServerV4}));
  // A socket that does not pass leaves the loopback address.
  w.wellKnownSockets = {bad};
  ep = resolve(w);
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->kind, Endpoint::Kind::kLocal);
  owners_.listeners.clear();
  ep = resolve(w);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), bad_why +
                                   "; no MySQL listener on 127.0.0.1:3306; no MySQL listener on "
                                   "[::1]:3306");
  // A configured host names its server: a well-known socket may be another one's.
  owners_.listeners = {server("127.0.0.1")};
  // The good socket is listed but not tried, because wellKnownSockets is read only when the host
  // is empty.
  w = local("127.0.0.1:3306");
  w.wellKnownSockets = {good};
  ep = resolve(w);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->kind, Endpoint::Kind::kLocal);

  // A configured socket is the only endpoint, whatever the host.
  w = local("db.example.com");
  // The socket is taken before the host is even looked at, so db.example.com is not resolved.
  w.socket = good;
  ep = resolve(w);
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->kind, Endpoint::Kind::kSocket);
  w.socket = bad;
  ep = resolve(w);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), bad_why);
}

// A socket file that passes every check of its own is still refused unless a server process
// holds the socket that listens on it.
TEST_F(ResolveTest, ASocketIsTheServersOnlyWhenTheServerHoldsItsListener) {
  const std::string path = dir_.Path("run/mysqld.sock");
  makeSocket(path);
  Wanted w = local("");
  w.socket = path;
  // The file has not been registered with listenAt, so the lookup succeeds and finds no listener.
  auto ep = resolve(w);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), "MySQL socket " + path + " has no listener");
  // Now something listens, but inode 5555 is not among those of process 300.
  owners_.listenAt(path, 5555);
  ep = resolve(w);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(),
            "MySQL socket " + path + " is held open by no process that passes as the server");
  // With the inode added, the fake reports it as held, because resolve asks about the very inode
  // it found for this file. Nothing about the file itself has changed since the refusals.
  owners_.held[300].push_back(5555);
  ep = resolve(w);
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->path, path);
}

}  // namespace
}  // namespace stelvarin::collectors::dbcommon
