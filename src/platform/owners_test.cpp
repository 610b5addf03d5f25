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

#include "tests/support/temp_dir.h"

namespace stelvarin::platform {
namespace {

const base::Context kCtx = base::Context::Background();

std::string fixture(const std::string& rel) {
  return testing::ReadFileOrEmpty(testing::SourcePath("tests/fixtures/" + rel));
}

TCPAddress addr(const char* ip, uint16_t port) {
  auto a = ParseTCPAddress(ip, port);
  EXPECT_TRUE(a) << ip;
  return a.value_or(TCPAddress{});
}

TEST(TCPAddress, ParsesLiteralsOnly) {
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
  auto listener = [](const char* ip, uint16_t port, bool v6only = false) {
    return TCPListener{addr(ip, port), 0, v6only};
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

  testing::TempDir dir;
  EXPECT_EQ(FirstUserUID(dir.WriteFile("login.defs", "UID_MIN 500\n")), 500u);
  EXPECT_EQ(FirstUserUID(dir.WriteFile("other.defs", "PASS_MAX_DAYS 99\n")), 1000u);
  EXPECT_EQ(FirstUserUID(dir.Path("missing")), 1000u);
}

std::optional<uint32_t> testUid(const std::string& name) {
  if (name == "root") return 0;
  if (name == "mysql") return 88;
  if (name == "postgres") return 770;
  if (name == "www") return 80;
  return std::nullopt;
}

TEST(Sockstat, TheTCPListenersWithTheirOwners) {
  auto got = ParseSockstatListeners(fixture("sockstat/freebsd-46l.txt"), testUid);
  std::vector<TCPListener> want = {
      {addr("::", 22), 0, true},
      {addr("0.0.0.0", 22), 0, false},
      {addr("127.0.0.2", 5432), 770, false},
      {addr("::1", 5432), 770, true},
      {addr("::", 3306), 88, false},  // tcp46 takes IPv4 too
      {addr("192.0.2.10", 3306), 88, false},
      {addr("192.0.2.10", 443), 80, false},
      {addr("127.0.0.1", 9000), 0, false},
      {addr("0.0.0.0", 2049), std::nullopt, false},  // "?": no known owner
  };
  EXPECT_EQ(got, want);

  // The number of an account without a name is its uid; a name is looked up first, even one of
  // digits only; a name no one knows is no owner; the IPv6 zone is dropped.
  auto rows = ParseSockstatListeners(
      "1001     nc         77    3  tcp4   127.0.0.1:3306        *:*\n"
      "0        nc         79    3  tcp4   127.0.0.1:3307        *:*\n"
      "ghost    nc         78    3  tcp6   fe80::1%lo0:3306      *:*\n",
      [](const std::string& name) -> std::optional<uint32_t> {
        if (name == "0") return 4001;  // a user named "0"
        return std::nullopt;
      });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Uid, 1001u);
  EXPECT_EQ(rows[1].Uid, 4001u);
  EXPECT_EQ(rows[2].Local, addr("fe80::1", 3306));
  EXPECT_EQ(rows[2].Uid, std::nullopt);
  EXPECT_TRUE(ParseSockstatListeners(fixture("sockstat/header-only.txt"), testUid).empty());
}

TEST(Procstat, CredentialsAndBinaries) {
  auto creds = ParseProcstatCredentials(fixture("procstat/credentials.txt"));
  ASSERT_EQ(creds.size(), 8u);
  EXPECT_EQ(creds[3], (ProcstatCredentials{955, "mysqld", 88, 88, 88, 88}));
  EXPECT_EQ(creds[5].Comm, "php-fpm: pool www");
  EXPECT_EQ(creds[7], (ProcstatCredentials{4300, "mysqld", 0, 1001, 0, 0}));
  EXPECT_TRUE(ParseProcstatCredentials("  PID COMM EUID RUID SVUID EGID RGID SVGID UMASK FLAGS "
                                       "GROUPS\n")
                  .empty());

  const std::map<int32_t, std::string> comms = {
      {955, "mysqld"}, {4242, "mysqld"}, {4300, "mysqld"}, {1002, "postgres"}};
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
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (testing::SourcePath("tests/fakebin") + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_PROCSTAT_DIR", procstat_.path().c_str(), 1);
    ::setenv("FAKE_SOCKSTAT_DIR", sockstat_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_PROCSTAT_DIR");
    ::unsetenv("FAKE_SOCKSTAT_DIR");
  }

  testing::TempDir procstat_, sockstat_, files_;
  std::string oldPath_;
};

TEST_F(ProgramOwnersTest, ProcessesNamedWithTheirExecutables) {
  // The executables: a program of the system, a file of the test's own, and a link.
  const std::string program = std::filesystem::canonical("/bin/sh").string();
  const std::string own = files_.WriteFile("my sqld", "#!/bin/sh\n", 0775);
  const std::string link = files_.Path("link");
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

  auto procs = ProgramOwners(testUid)->ProcessesNamed(kCtx, {"mysqld", "mariadbd"});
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
  struct stat sh {};
  ASSERT_EQ(::stat(program.c_str(), &sh), 0);
  ASSERT_TRUE(server.Exe);
  EXPECT_TRUE(server.Exe->Regular);
  EXPECT_EQ(server.Exe->Uid, sh.st_uid);

  const auto& copy = (*procs)[1];
  ASSERT_TRUE(copy.Exe);
  EXPECT_EQ(copy.Exe->Uid, ::geteuid());
  EXPECT_EQ(copy.Exe->Mode, 0775u);
  // A link where the kernel recorded the executable is not the executable.
  const auto& linked = (*procs)[2];
  EXPECT_EQ(linked.Uids, (std::vector<uint32_t>{1001, 0, 0}));
  ASSERT_TRUE(linked.Exe);
  EXPECT_FALSE(linked.Exe->Regular);

  // No process of the names: procstat is not asked for executables.
  auto none = ProgramOwners(testUid)->ProcessesNamed(kCtx, {"mariadbd"});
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
  EXPECT_EQ(*mysql, (std::vector<TCPListener>{{addr("::", 3306), 88, false}}));
  EXPECT_EQ(testing::ReadFileOrEmpty(sockstat_.Path("args.log")), "-46l -P tcp\n");
  // PostgreSQL listens on 127.0.0.2 and on ::1 only.
  auto v4 = owners->ListenersFor(kCtx, addr("127.0.0.1", 5432));
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->empty());
  auto v6 = owners->ListenersFor(kCtx, addr("::1", 5432));
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (std::vector<TCPListener>{{addr("::1", 5432), 770, true}}));

  sockstat_.WriteFile("rc", "1");
  auto failed = owners->ListenersFor(kCtx, addr("127.0.0.1", 3306));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "sockstat: exit status 1");
}

}  // namespace
}  // namespace stelvarin::platform
