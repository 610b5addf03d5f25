// The owners of processes and listeners: addresses and which listeners may take a connection,
// login.defs, and FreeBSD's tables through procstat and sockstat (fixtures and the stand-ins of
// tests/fakebin).
#include "platform/owners.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/listener.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::platform {
namespace {

using testing::Listener;

// One context serves all the calls to Owners in these tests, and none of them cancels it.
const base::Context kCtx = base::Context::Background();

std::string fixture(const std::string& rel) {
  return testing::ReadFileOrEmpty(testing::SourcePath("tests/fixtures/" + rel));
}

// A literal that does not parse fails the test through EXPECT_TRUE, but the caller still gets an
// address: the default one with Family 0. ASSERT_TRUE cannot stand here, since it returns without
// a value.
TCPAddress addr(const char* ip, uint16_t port) {
  auto a = ParseTCPAddress(ip, port);
  EXPECT_TRUE(a) << ip;
  return a.value_or(TCPAddress{});
}

TEST(TCPAddress, ParsesLiteralsOnly) {
  // String() brackets an IPv6 address so that the port's colon can be told from the address's own.
  EXPECT_EQ(addr("127.0.0.1", 3306).String(), "127.0.0.1:3306");
  EXPECT_EQ(addr("::1", 3306).String(), "[::1]:3306");
  EXPECT_EQ(addr("::", 22).String(), "[::]:22");
  // An IPv4 address in its IPv6 form is the IPv4 address.
  EXPECT_EQ(addr("::ffff:127.0.0.2", 5432), addr("127.0.0.2", 5432));
  for (const char* bad : {"localhost", "", "[::1]", "127.1", "fe80::1%lo", "127.0.0.1:3306"}) {
    EXPECT_FALSE(ParseTCPAddress(bad, 1)) << bad;
  }
}

TEST(MayAccept, Table) {
  // The owner is fixed at 0, because the cases vary the address, the port and the IPv6-only flag
  // and nothing else.
  auto listener = [](const char* ip, uint16_t port, bool v6only = false) {
    return Listener(addr(ip, port), 0, v6only);
  };
  TCPListener mapped_v4 = listener("::", 3306);
  mapped_v4.Local.Bytes[10] = mapped_v4.Local.Bytes[11] = 0xff;
  mapped_v4.Local.Bytes[12] = 127;
  mapped_v4.Local.Bytes[15] = 1;
  struct Case {
    const char* name;
    TCPListener l;
    TCPAddress to;
    bool want;
  } cases[] = {
      {"the address itself", listener("127.0.0.1", 3306), addr("127.0.0.1", 3306), true},
      {"another port", listener("127.0.0.1", 3307), addr("127.0.0.1", 3306), false},
      {"another loopback address", listener("127.0.0.2", 3306), addr("127.0.0.1", 3306), false},
      {"the IPv4 wildcard", listener("0.0.0.0", 3306), addr("127.0.0.1", 3306), true},
      {"the IPv6 wildcard takes IPv4", listener("::", 3306), addr("127.0.0.1", 3306), true},
      {"unless it is IPv6 only", listener("::", 3306, true), addr("127.0.0.1", 3306), false},
      {"the mapped form", mapped_v4, addr("127.0.0.1", 3306), true},
      {"::1 is not 127.0.0.1", listener("::1", 3306), addr("127.0.0.1", 3306), false},
      {"127.0.0.1 is not ::1", listener("127.0.0.1", 3306), addr("::1", 3306), false},
      {"the IPv4 wildcard takes no IPv6", listener("0.0.0.0", 3306), addr("::1", 3306), false},
      {"::1 itself", listener("::1", 3306, true), addr("::1", 3306), true},
      {"the IPv6 wildcard", listener("::", 3306, true), addr("::1", 3306), true},
  };
  for (const auto& c : cases) EXPECT_EQ(MayAccept(c.l, c.to), c.want) << c.name;
}

TEST(LoginDefs, UIDMin) {
  // The last valid line wins: 500 followed by 2000 gives 2000, but 500 followed by "many" stays
  // 500. A negative number, one beyond 32 bits or a second value on the line makes that line
  // invalid, and SYS_UID_MIN is a different key.
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"", std::nullopt},
      {"UID_MIN\t\t\t 1000\nUID_MAX 60000\n", 1000},
      {"# UID_MIN 5\nUID_MIN 500 # first user\n", 500},
      {"UID_MIN 500\nUID_MIN 2000\n", 2000},
      {"UID_MIN 500\nUID_MIN many\n", 500},
      {"UID_MIN -1\n", std::nullopt},
      {"UID_MIN 99999999999\n", std::nullopt},
      {"SYS_UID_MIN 100\n", std::nullopt},
      {"UID_MIN 1 2\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLoginDefsUIDMin(c.text), c.want) << c.text;

  // A file that lacks the key and a file that does not exist both end at kDefaultFirstUserUID, so
  // the caller gets a uid in either case.
  testing::TempDir dir;
  EXPECT_EQ(FirstUserUID(dir.WriteFile("login.defs", "UID_MIN 500\n")), 500u);
  EXPECT_EQ(FirstUserUID(dir.WriteFile("other.defs", "PASS_MAX_DAYS 99\n")), 1000u);
  EXPECT_EQ(FirstUserUID(dir.Path("missing")), 1000u);
}

// Stands in for the password database, so the expected uids do not depend on the accounts of the
// machine that runs the tests. A name outside this list comes back as none, which lets the parser
// go on to read USER as a number.
std::optional<uint32_t> testUid(const std::string& name) {
  if (name == "root") return 0;
  if (name == "mysql") return 88;
  if (name == "postgres") return 770;
  if (name == "www") return 80;
  return std::nullopt;
}

TEST(Sockstat, TheTCPListenersWithTheirOwners) {
  // A second nginx holds the first one's socket.
  auto got =
      ParseSockstatListeners(fixture("sockstat/freebsd-46l.txt") +
                                 "www      nginx       1003 6   tcp4   192.0.2.10:443        *:*\n",
                             testUid);
  // The comparison covers order too: listeners stand in the order of their first row, and holders
  // in the order of their rows. A tcp6 row gives V6Only true, while tcp4 and tcp46 rows give
  // false.
  std::vector<TCPListener> want = {
      Listener(addr("::", 22), 0, true, 0, {812}),
      Listener(addr("0.0.0.0", 22), 0, false, 0, {812}),
      Listener(addr("127.0.0.2", 5432), 770, false, 0, {901}),
      Listener(addr("::1", 5432), 770, true, 0, {901}),
      Listener(addr("::", 3306), 88, false, 0, {955}),  // tcp46 takes IPv4 too
      Listener(addr("192.0.2.10", 3306), 88, false, 0, {955}),
      // Held by two processes, a row each: one listener.
      Listener(addr("192.0.2.10", 443), 80, false, 0, {1002, 1003}),
      Listener(addr("127.0.0.1", 9000), 0, false, 0, {1210}),
      Listener(addr("0.0.0.0", 2049), std::nullopt, false),  // "?": no known owner or holder
  };
  EXPECT_EQ(got, want);

  // The number of an account without a name is its uid; a name is looked up first, even one of
  // digits only; a name no one knows is no owner; the IPv6 zone is dropped.
  auto rows = ParseSockstatListeners(
      "1001     nc         77    3  tcp4   127.0.0.1:3306        *:*\n"
      "0        nc         79    3  tcp4   127.0.0.1:3307        *:*\n"
      "ghost    nc         78    3  tcp6   fe80::1%lo0:3306      *:*\n",
      [](const std::string& name) -> std::optional<uint32_t> {
        // Reading digits before asking the lookup would give this row uid 0, root, instead of
        // 4001.
        if (name == "0") return 4001;  // a user named "0"
        return std::nullopt;
      });
  // Fatal on a wrong count, because the lines below index the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Uid, 1001u);
  EXPECT_EQ(rows[1].Uid, 4001u);
  EXPECT_EQ(rows[2].Local, addr("fe80::1", 3306));
  // "ghost" is neither known to the lookup nor a number. The row is still kept as a listener, with
  // its owner unknown.
  EXPECT_EQ(rows[2].Uid, std::nullopt);
  EXPECT_TRUE(ParseSockstatListeners(fixture("sockstat/header-only.txt"), testUid).empty());
}

TEST(Procstat, CredentialsAndBinaries) {
  auto creds = ParseProcstatCredentials(fixture("procstat/credentials.txt"));
  ASSERT_EQ(creds.size(), 8u);
  // The fields are pid, command, effective, real and saved uid, then effective gid.
  EXPECT_EQ(creds[3], (ProcstatCredentials{955, "mysqld", 88, 88, 88, 88}));
  // The command holds two blanks, so counting columns from the left alone would take "pool" for
  // the effective uid.
  EXPECT_EQ(creds[5].Comm, "php-fpm: pool www");
  // Effective and saved uid are 0 while the real one is 1001, as when an ordinary user starts a
  // set-uid root program. Mixing up the uid columns would show here.
  EXPECT_EQ(creds[7], (ProcstatCredentials{4300, "mysqld", 0, 1001, 0, 0}));
  EXPECT_TRUE(ParseProcstatCredentials("  PID COMM EUID RUID SVUID EGID RGID SVGID UMASK FLAGS "
                                       "GROUPS\n")
                  .empty());

  const std::map<int32_t, std::string> comms = {
      {955, "mysqld"}, {4242, "mysqld"}, {4300, "mysqld"}, {1002, "postgres"}};
  // Pid 4242 has a blank in its path, which survives because the path is the rest of the row and
  // not one column.
  auto bins = ParseProcstatBinaries(fixture("procstat/binaries.txt"), comms);
  EXPECT_EQ(bins, (std::map<int32_t, std::string>{{955, "/usr/local/libexec/mysqld"},
                                                  {4242, "/home/eve/bin/my sqld"},
                                                  {4300, "/usr/local/libexec/mysqld"}}))
      << "1002 is nginx, not the postgres asked about";
}

// FreeBSD's tables through the stand-ins for procstat and sockstat.
class ProgramOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // A std::string cannot be built from a null pointer, so an unset PATH is kept as an empty
    // string.
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (testing::SourcePath("tests/fakebin") + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_PROCSTAT_DIR", procstat_.path().c_str(), 1);
    ::setenv("FAKE_SOCKSTAT_DIR", sockstat_.path().c_str(), 1);
  }
  // Runs even after a failed ASSERT in the test body, so the changed environment does not reach
  // later tests in the same process.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_PROCSTAT_DIR");
    ::unsetenv("FAKE_SOCKSTAT_DIR");
  }

  // GoogleTest makes a new fixture object for each test, so the files and the args.log in these
  // directories start afresh every time.
  testing::TempDir procstat_, sockstat_, files_;
  std::string oldPath_;
};

// Follows the two steps of the lookup: the credentials table picks the pids by command name, then
// a second procstat call gives the paths of just those pids. The paths lead to real files, whose
// status is then taken.
TEST_F(ProgramOwnersTest, ProcessesNamedWithTheirExecutables) {
  // The executables: a program of the system, a file of the test's own, and a link.
  const std::string program = std::filesystem::canonical("/bin/sh").string();
  // The blank in the name has to survive the parse of the binaries table, and the mode 0775 is
  // expected back in Exe->Mode.
  const std::string own = files_.WriteFile("my sqld", "#!/bin/sh\n", 0775);
  const std::string link = files_.Path("link");
  // The target is a regular file, so a status taken through the link would say Regular and the
  // check at the end would fail.
  std::filesystem::create_symlink(program, link);
  procstat_.WriteFile("credentials", fixture("procstat/credentials.txt"));
  procstat_.WriteFile("binaries", "  955 mysqld 1401000 " + program +
                                      "\n"
                                      " 4242 mysqld 1401000 " +
                                      own +
                                      "\n"
                                      " 4300 mysqld 1401000 " +
                                      link + "\n");
  // One of the processes ended before its executable was asked for.
  procstat_.WriteFile("rc-binaries", "1");

  auto procs = ProgramOwners(testUid)->ProcessesNamed(kCtx, {"mysqld", "mariadbd"}, {});
  ASSERT_TRUE(procs) << procs.error().Text();
  EXPECT_EQ(testing::ReadFileOrEmpty(procstat_.Path("args.log")),
            "-h -s -a\n-h -b 955 4242 4300\n");
  ASSERT_EQ(procs->size(), 3u);
  const auto& server = (*procs)[0];
  EXPECT_EQ(server.Pid, 955);
  EXPECT_EQ(server.Uids, (std::vector<uint32_t>{88, 88, 88}));
  EXPECT_EQ(server.Euid, 88u);
  EXPECT_EQ(server.Egid, 88u);
  EXPECT_EQ(server.ExePath, program);
  // The expected owner is read from the machine instead of being assumed to be root.
  struct stat sh {};
  ASSERT_EQ(::stat(program.c_str(), &sh), 0);
  ASSERT_TRUE(server.Exe);
  EXPECT_TRUE(server.Exe->Regular);
  EXPECT_EQ(server.Exe->Uid, sh.st_uid);
  EXPECT_EQ(server.ExeDirProblem, "");
  EXPECT_FALSE(server.DataUid) << "procstat is not asked for the working directory";

  const auto& copy = (*procs)[1];
  ASSERT_TRUE(copy.Exe);
  // This process created the file, so its effective uid owns it.
  EXPECT_EQ(copy.Exe->Uid, ::geteuid());
  EXPECT_EQ(copy.Exe->Mode, 0775u);
  // A link where the kernel recorded the executable is not the executable.
  const auto& linked = (*procs)[2];
  // The order is real, effective, saved, unlike the table's columns, which put the effective uid
  // first.
  EXPECT_EQ(linked.Uids, (std::vector<uint32_t>{1001, 0, 0}));
  ASSERT_TRUE(linked.Exe);
  EXPECT_FALSE(linked.Exe->Regular);

  // No process of the names: procstat is not asked for executables.
  auto none = ProgramOwners(testUid)->ProcessesNamed(kCtx, {"mariadbd"}, {});
  // No match is a success with an empty list. The log gains a single "-h -s -a" line after the two
  // of the first call.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(testing::ReadFileOrEmpty(procstat_.Path("args.log")),
            "-h -s -a\n-h -b 955 4242 4300\n-h -s -a\n");
}

TEST_F(ProgramOwnersTest, ListenersForAnAddress) {
  sockstat_.WriteFile("stdout", fixture("sockstat/freebsd-46l.txt"));
  auto owners = ProgramOwners(testUid);
  auto mysql = owners->ListenersFor(kCtx, addr("127.0.0.1", 3306));
  ASSERT_TRUE(mysql) << mysql.error().Text();
  EXPECT_EQ(*mysql, (std::vector<TCPListener>{Listener(addr("::", 3306), 88, false, 0, {955})}));
  EXPECT_EQ(testing::ReadFileOrEmpty(sockstat_.Path("args.log")), "-46l -P tcp\n");
  // PostgreSQL listens on 127.0.0.2 and on ::1 only.
  auto v4 = owners->ListenersFor(kCtx, addr("127.0.0.1", 5432));
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->empty());
  auto v6 = owners->ListenersFor(kCtx, addr("::1", 5432));
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::vector<TCPListener>{Listener(addr("::1", 5432), 770, true, 0, {901})}));

  // The stdout file still holds a full table, so the exit status alone must turn the result into
  // an error. It also shows that the same Owners object runs sockstat again for each call.
  sockstat_.WriteFile("rc", "1");
  auto failed = owners->ListenersFor(kCtx, addr("127.0.0.1", 3306));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "sockstat: exit status 1");
}

TEST_F(ProgramOwnersTest, UnixListenersByPath) {
  // Two rows for mysql.sock differ in pid alone and must merge into one listener. The php-fpm row
  // has blanks in its command, which shifts the columns counted from the left.
  sockstat_.WriteFile("stdout",
                      "USER     COMMAND    PID   FD PROTO  LOCAL ADDRESS         FOREIGN ADDRESS\n"
                      "mysql    mysqld     955   21 stream /var/run/mysql/mysql.sock\n"
                      "mysql    mysqld     956   21 stream /var/run/mysql/mysql.sock\n"
                      "root     php-fpm: pool www 1210 9 stream /var/run/php.sock\n"
                      "root     syslogd    640   5  dgram  /var/run/log\n"
                      "root     devd       500   4  seqpac /var/run/devd.seqpacket.pipe\n");
  auto owners = ProgramOwners(testUid);
  // Device and inode are passed as 0 and the socket is still found, so this implementation matches
  // by path.
  auto mysql = owners->UnixListenerAt(kCtx, "/var/run/mysql/mysql.sock", 0, 0);
  ASSERT_TRUE(mysql) << mysql.error().Text();
  // There are two levels to check: the Result says whether the table was read, and the optional
  // inside it whether a socket listens on the path.
  ASSERT_TRUE(*mysql);
  EXPECT_EQ((*mysql)->Holders, (std::vector<int32_t>{955, 956}));
  EXPECT_EQ(testing::ReadFileOrEmpty(sockstat_.Path("args.log")), "-lu\n");
  auto php = owners->UnixListenerAt(kCtx, "/var/run/php.sock", 0, 0);
  ASSERT_TRUE(php && *php);
  EXPECT_EQ((*php)->Holders, std::vector<int32_t>{1210});
  auto seqpacket = owners->UnixListenerAt(kCtx, "/var/run/devd.seqpacket.pipe", 0, 0);
  ASSERT_TRUE(seqpacket && *seqpacket);
  // A datagram socket does not listen.
  auto log = owners->UnixListenerAt(kCtx, "/var/run/log", 0, 0);
  // The lookup itself succeeds; the missing listener shows as an empty optional, not as an error.
  ASSERT_TRUE(log);
  EXPECT_FALSE(*log);
}

TEST(Receivers, ASocketOnTheAddressComesBeforeTheWildcards) {
  const auto to = addr("127.0.0.1", 3306);
  // Sockets on the address belong to uid 106 and the others to 1001, so choosing the wrong one
  // would report the wrong owner.
  const auto exact = Listener(to, 106);
  const auto mapped = Listener(addr("::ffff:127.0.0.1", 3306), 106);
  const auto any4 = Listener(addr("0.0.0.0", 3306), 1001);
  const auto any6 = Listener(addr("::", 3306), 1001);
  const auto any6only = Listener(addr("::", 3306), 1001, true);
  const auto other = Listener(addr("127.0.0.2", 3306), 1001);
  // The wanted lists keep the order of the table, as in the wildcard case with any4 before any6.
  struct Case {
    const char* name;
    std::vector<TCPListener> table;
    std::vector<TCPListener> want;
  } cases[] = {
      {"the address itself", {any6, exact, other}, {exact}},
      {"an IPv6-only wildcard beside it", {any6only, exact}, {exact}},
      {"wildcards decide without one on the address", {any4, any6, other}, {any4, any6}},
      {"an IPv6-only wildcard takes no IPv4", {any6only}, {}},
      {"nothing", {other}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Receivers(c.table, to), c.want) << c.name;
  // mapped is 127.0.0.1 in its IPv6 form, which the address parser gives as IPv4 already.
  EXPECT_EQ(Receivers({any6, mapped}, to), std::vector<TCPListener>{mapped});
}

TEST(Executables, NameAndDirectories) {
  EXPECT_EQ(ExecutableName("/usr/sbin/mariadbd"), "mariadbd");
  EXPECT_EQ(ExecutableName("/usr/sbin/mariadbd (deleted)"), "mariadbd");
  EXPECT_EQ(ExecutableName("mysqld"), "mysqld");
  // The path is made canonical first, because on many systems /bin is a symbolic link to /usr/bin,
  // and a linked directory counts as a problem.
  EXPECT_EQ(ExecutableDirProblem(std::filesystem::canonical("/bin/sh").string()), "");
  EXPECT_EQ(ExecutableDirProblem("usr/sbin/mysqld"), "its path usr/sbin/mysqld is not absolute");
  // The checks above have already run for any user; those below call chown, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "directories of other owners need root";
  // Temporary directories lie below a sticky directory that anyone may write, which would
  // decide every case: these lie in the build tree.
  const std::string d = std::string(STELVARIN_BINARY_DIR) + "/exe-dirs-test";
  // A failed ASSERT leaves the function before the cleanup at its end, so an earlier run may have
  // left this tree behind.
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d + "/bin");
  // The modes are set explicitly because those of create_directories depend on the umask.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((d + "/bin").c_str(), 0755), 0);
  // With both test directories owned by root and at 0755, a problem found here must come from
  // further up the path and would hide the expected messages. The file mysqld is never created:
  // only its directories are examined.
  if (const std::string above = ExecutableDirProblem(d + "/bin/mysqld"); !above.empty()) {
    GTEST_SKIP() << "a directory above the build tree spoils the cases: " << above;
  }
  ASSERT_EQ(::chmod((d + "/bin").c_str(), 0777), 0);
  EXPECT_EQ(ExecutableDirProblem(d + "/bin/mysqld"), d + "/bin may be written by others (0777)");
  ASSERT_EQ(::chmod((d + "/bin").c_str(), 0775), 0);
  // The group is set to 0 explicitly, since a new directory's group need not be root's. In mode
  // 0775 the group may write, which is accepted for group 0.
  ASSERT_EQ(::chown((d + "/bin").c_str(), 0, 0), 0);
  EXPECT_EQ(ExecutableDirProblem(d + "/bin/mysqld"), "") << "root's group may write";
  // The mode stays 0775 and only the group changes, from 0 to 1001, which is enough to make the
  // directory a problem.
  ASSERT_EQ(::chown((d + "/bin").c_str(), 0, 1001), 0);
  EXPECT_EQ(ExecutableDirProblem(d + "/bin/mysqld"), d + "/bin may be written by others (0775)");
  // Back to 0755, so that the owner is the one thing wrong in the next two checks.
  ASSERT_EQ(::chmod((d + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(::chown((d + "/bin").c_str(), 1001, 0), 0);
  EXPECT_EQ(ExecutableDirProblem(d + "/bin/mysqld"), d + "/bin belongs to uid 1001, not root");
  EXPECT_EQ(ExecutableDirProblem(d + "/bin/mysqld (deleted)"),
            d + "/bin belongs to uid 1001, not root");
  // The directory is made good again, so the link to it is the sole reason for the failure below.
  ASSERT_EQ(::chown((d + "/bin").c_str(), 0, 0), 0);
  std::filesystem::create_directory_symlink(d + "/bin", d + "/linked");
  // Opened without following it, a link is no directory.
  EXPECT_EQ(ExecutableDirProblem(d + "/linked/mysqld"),
            "cannot open " + d + "/linked: Not a directory");
  std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace stelvarin::platform
