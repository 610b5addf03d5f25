/*
 * Checks the Linux host statistics at two levels: the parsers get literal text, and LinuxHost runs
 * against a fixture tree, temporary directories or the live machine. A fixture test points a Roots
 * at its input, builds a LinuxHost from it and compares exact values, while the live test can only
 * ask for plausible ones. Results carry their own failure, so a test asserts that a result holds a
 * value before it looks inside. The tests share no mutable state and need no order among
 * themselves.
 */
#include "platform/linux/host_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/linux/procfs.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::platform::linux_impl {
namespace {

const base::Context kCtx = base::Context::Background();

// The utmp path must stay absent from the fixture tree: the Users test relies on it to get a "does
// not exist" error.
Roots fixtureRoots() {
  Roots r;
  r.Proc = testing::SourcePath("tests/fixtures/linux-host/proc");
  r.Etc = testing::SourcePath("tests/fixtures/linux-host/etc");
  r.Utmp = testing::SourcePath("tests/fixtures/linux-host/no-utmp");
  return r;
}

// Asked of the running system rather than fixed, so that the expected seconds hold on any tick
// rate. At 100 ticks per second, a count of 10132153 is 101321.53 seconds.
double ticks() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

TEST(LinuxHostFixture, CPUTimes) {
  LinuxHost host(fixtureRoots());
  // Without percpu the result is a single summed row, so the size is checked before the first
  // element is used.
  auto total = host.CPUTimes(kCtx, false);
  ASSERT_TRUE(total) << total.error().Text();
  ASSERT_EQ(total->size(), 1u);
  const auto& c = (*total)[0];
  EXPECT_EQ(c.CPU, "cpu-total");
  EXPECT_DOUBLE_EQ(c.User, 10132153 / ticks());
  EXPECT_DOUBLE_EQ(c.Nice, 290696 / ticks());
  EXPECT_DOUBLE_EQ(c.System, 3084719 / ticks());
  EXPECT_DOUBLE_EQ(c.Idle, 46828483 / ticks());
  EXPECT_DOUBLE_EQ(c.Iowait, 16683 / ticks());
  EXPECT_DOUBLE_EQ(c.Irq, 0);
  EXPECT_DOUBLE_EQ(c.Softirq, 25195 / ticks());
  EXPECT_DOUBLE_EQ(c.Steal, 175 / ticks());
  EXPECT_DOUBLE_EQ(c.Guest, 10 / ticks());
  EXPECT_DOUBLE_EQ(c.GuestNice, 5 / ticks());

  auto per = host.CPUTimes(kCtx, true);
  ASSERT_TRUE(per);
  ASSERT_EQ(per->size(), 2u);
  // The position matters here: the second row has to be cpu1.
  EXPECT_EQ((*per)[1].CPU, "cpu1");
  EXPECT_DOUBLE_EQ((*per)[1].Steal, 100 / ticks());
}

TEST(LinuxHostFixture, MemoryAndSwap) {
  LinuxHost host(fixtureRoots());
  auto vm = host.VirtualMemory(kCtx);
  ASSERT_TRUE(vm) << vm.error().Text();
  // meminfo counts in kB and the results are in bytes, hence the factor of 1024 throughout.
  EXPECT_EQ(vm->Total, 8048836ull * 1024);
  EXPECT_EQ(vm->Free, 1200000ull * 1024);
  EXPECT_EQ(vm->Available, 5000000ull * 1024);
  EXPECT_EQ(vm->Buffers, 300000ull * 1024);
  EXPECT_EQ(vm->Cached, 2700000ull * 1024);  // Cached + SReclaimable
  // Total less free, buffers and cache: 8048836 - 1200000 - 300000 - 2700000 = 3848836 kB.
  // Subtracting Available instead would give 3048836.
  EXPECT_EQ(vm->Used, 3848836ull * 1024);
  EXPECT_DOUBLE_EQ(vm->UsedPercent, 3848836.0 / 8048836.0 * 100);

  auto sw = host.SwapMemory(kCtx);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->Total, 2097148ull * 1024);
  EXPECT_EQ(sw->Free, 1572860ull * 1024);
  EXPECT_EQ(sw->Used, 524288ull * 1024);
  EXPECT_DOUBLE_EQ(sw->UsedPercent, 524288.0 / 2097148.0 * 100);
}

TEST(LinuxHostParse, NoSwapAndOddMemoryGiveZeroNotNaN) {
  auto sw =
      SwapMemoryFromMeminfo("MemTotal: 100 kB\nMemFree: 50 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->Total, 0u);
  // With a total of 0 the percentage would be 0 / 0, so the division has to be avoided.
  EXPECT_EQ(sw->UsedPercent, 0);
  // Free + buffers + cache above the total (seen in containers) must not wrap around.
  auto vm = VirtualMemoryFromMeminfo("MemTotal: 100 kB\nMemFree: 90 kB\nCached: 50 kB\n");
  ASSERT_TRUE(vm);
  // Free and cache make 90 + 50 = 140 kB of a 100 kB total. The unsigned difference would be huge,
  // so Used is held at 0.
  EXPECT_EQ(vm->Used, 0u);
  // Only Used is held in range; Available may come out above the total. The absent Buffers line
  // counts as 0.
  EXPECT_EQ(vm->Available, 140u * 1024);  // no MemAvailable: free + buffers + cache
  auto zero = VirtualMemoryFromMeminfo("MemTotal: 0 kB\nMemFree: 0 kB\n");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->UsedPercent, 0);
  // Some fields may be absent, but text with neither MemTotal nor MemFree is an error, and so is
  // text without the swap lines, rather than a result full of zeros.
  EXPECT_FALSE(VirtualMemoryFromMeminfo("Buffers: 1 kB\n"));
  EXPECT_FALSE(SwapMemoryFromMeminfo("MemTotal: 1 kB\n"));
}

TEST(LinuxHostFixture, Partitions) {
  LinuxHost host(fixtureRoots());
  auto parts = host.Partitions(kCtx);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 5u);
  EXPECT_EQ((*parts)[2].Device, "/dev/sda1");
  EXPECT_EQ((*parts)[2].Mountpoint, "/");
  EXPECT_EQ((*parts)[2].Fstype, "ext4");
  EXPECT_EQ((*parts)[2].Opts, (std::vector<std::string>{"rw", "relatime", "errors=remount-ro"}));
  // The kernel's mount tables separate fields by spaces and write a space inside a path as an
  // octal escape, so the mount point has to be decoded after the split.
  EXPECT_EQ((*parts)[3].Mountpoint, "/mnt/my disk");
  EXPECT_EQ((*parts)[4].Fstype, "tmpfs");
}

TEST(LinuxHostFixture, NetworkCountersAndGateways) {
  LinuxHost host(fixtureRoots());
  auto io = host.IOCounters(kCtx);
  ASSERT_TRUE(io) << io.error().Text();
  ASSERT_EQ(io->size(), 2u);
  const auto& e = (*io)[1];
  EXPECT_EQ(e.Name, "eth0");
  EXPECT_EQ(e.BytesRecv, 1215645345u);
  EXPECT_EQ(e.PacketsRecv, 1003410u);
  EXPECT_EQ(e.Errin, 3u);
  EXPECT_EQ(e.Dropin, 7u);
  EXPECT_EQ(e.BytesSent, 98765432u);
  EXPECT_EQ(e.PacketsSent, 500123u);
  EXPECT_EQ(e.Errout, 1u);
  EXPECT_EQ(e.Dropout, 2u);

  auto gw = host.DefaultGateways(kCtx);
  ASSERT_TRUE(gw);
  EXPECT_EQ(*gw, (std::vector<std::string>{"192.168.2.1", "10.10.1.1"}));

  // A table with only its header is an empty list to the parser; turning that into an error is
  // left to DefaultGateways, as the next test shows.
  EXPECT_TRUE(ParseDefaultGateways("Iface\tDestination\n").empty());
  // Two heading lines come before the interfaces, and a row with only three counters is refused
  // rather than filled up with zeros.
  EXPECT_FALSE(ParseNetDev("h\nh\n  eth0: 1 2 3\n"));
}

TEST(LinuxHostFixture, NoDefaultRouteIsAnError) {
  testing::TempDir dir;
  dir.WriteFile("proc/net/route",
                "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n");
  Roots r;
  r.Proc = dir.Path("proc");
  LinuxHost host(r);
  auto gw = host.DefaultGateways(kCtx);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().Text(), "no default gateway found");
}

TEST(LinuxHostFixture, Processes) {
  LinuxHost host(fixtureRoots());
  auto pids = host.Pids(kCtx);
  ASSERT_TRUE(pids);
  std::vector<int32_t> sorted = *pids;
  // Directory entries come in no fixed order, so the pids are sorted before they are compared.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{1, 77, 4242}));

  auto cl = host.ProcessCmdline(kCtx, 4242);
  ASSERT_TRUE(cl);
  EXPECT_EQ(*cl, "/usr/bin/python3 /opt/app/server.py --name My App");
  auto times = host.ProcessCPUTimes(kCtx, 4242);
  ASSERT_TRUE(times);
  EXPECT_DOUBLE_EQ(times->User, 1234 / ticks());
  EXPECT_DOUBLE_EQ(times->System, 567 / ticks());
  auto mem = host.ProcessMemoryInfo(kCtx, 4242);
  ASSERT_TRUE(mem);
  // RSS is counted in pages, 2560 here, which is 10485760 bytes with 4096-byte pages. VMS below is
  // expected as the same number of bytes whatever the page size.
  EXPECT_EQ(mem->RSS, 2560u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(mem->VMS, 104857600u);

  auto gone = host.ProcessCmdline(kCtx, 999);
  ASSERT_FALSE(gone);
  // A pid without a directory must give this particular error, so that a caller can tell a process
  // that is gone from a real failure.
  EXPECT_TRUE(base::Is(gone.error(), base::kNotExist));
  EXPECT_TRUE(base::Is(host.ProcessCPUTimes(kCtx, 999).error(), base::kNotExist));

  auto all = host.Processes(kCtx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Keyed by pid because the order of the list is not fixed. The map's operator[] makes an empty
  // entry for a missing pid, so the comparisons below would fail rather than crash.
  std::map<int32_t, ProcessStat> by_pid;
  for (auto& p : *all) by_pid[p.Pid] = p;
  // The stat line wraps the name in parentheses, so a name holding spaces and parentheses of its
  // own would shift the later fields if parsing stopped at the first closing one.
  EXPECT_EQ(by_pid[4242].Name, "my (odd) app");
  EXPECT_EQ(by_pid[4242].PPid, 1);
  EXPECT_EQ(by_pid[1].Cmdline, "/sbin/init splash");
  // A process with an empty command line, as kernel threads have, is still listed and keeps its
  // name.
  EXPECT_EQ(by_pid[77].Cmdline, "");
  EXPECT_EQ(by_pid[77].Name, "kworker/0:1");
  EXPECT_DOUBLE_EQ(by_pid[1].Times.User, 300 / ticks());
}

TEST(LinuxHostFixture, CmdlineScanReadsLikeProcessCmdline) {
  LinuxHost host(fixtureRoots());
  auto scan = host.CmdlineScan(kCtx);
  ASSERT_TRUE(scan);
  auto& r = **scan;
  // The longest command line is read first and again at the end, with a shorter and an empty one
  // between, so bytes kept from an earlier read would show up as a difference.
  for (int32_t pid : {4242, 1, 77, 4242}) {
    auto got = r.Read(pid);
    ASSERT_TRUE(got) << pid;
    EXPECT_EQ(*got, *host.ProcessCmdline(kCtx, pid)) << pid;
  }
  auto gone = r.Read(999);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::kNotExist));
  EXPECT_EQ(*r.Read(1), "/sbin/init splash");  // the reader works on after a failure

  Roots missing;
  missing.Proc = "/nonexistent-proc";
  // A missing procfs is reported when the scan is opened, not at the first Read.
  EXPECT_FALSE(LinuxHost(missing).CmdlineScan(kCtx));
}

TEST(LinuxHostFixture, HostInfoUptimeLoad) {
  LinuxHost host(fixtureRoots());
  auto info = host.Info(kCtx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Hostname, "fixture-host");
  EXPECT_EQ(info->Uptime, 350735u);
  EXPECT_EQ(info->BootTime, 1700000000u);
  EXPECT_EQ(info->Procs, 3u);
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Platform, "debian");
  EXPECT_EQ(info->PlatformFamily, "debian");
  EXPECT_EQ(info->PlatformVersion, "12.5");
  EXPECT_EQ(info->KernelVersion, "6.1.0-18-amd64");
  // The architecture is that of the machine running the test, so no exact value can be expected.
  EXPECT_FALSE(info->KernelArch.empty());

  EXPECT_EQ(*host.KernelRelease(kCtx), "6.1.0-18-amd64");
  EXPECT_EQ(*host.Uptime(kCtx), 350735u);
  EXPECT_EQ(*host.BootTime(kCtx), 1700000000u);
  auto load = host.LoadAverage(kCtx);
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->Load1, 0.52);
  EXPECT_DOUBLE_EQ(load->Load5, 0.58);
  EXPECT_DOUBLE_EQ(load->Load15, 0.59);
}

TEST(LinuxHostParse, PlatformFamilies) {
  struct Case {
    const char* os_release;
    const char* debian_version;
    PlatformInfo want;
  };
  // Ubuntu keeps its VERSION_ID although debian_version holds a Debian name; Rocky shows that
  // quotes are stripped and that several ID_LIKE words give one family, rhel; Alpine has no
  // ID_LIKE, so its ID is the family; Debian with an empty debian_version falls back to
  // VERSION_ID.
  const Case cases[] = {
      {"ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n",
       "bookworm/sid",
       {"ubuntu", "debian", "22.04"}},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n",
       "",
       {"rocky", "rhel", "9.3"}},
      {"ID=alpine\nVERSION_ID=3.19.1\n", "", {"alpine", "alpine", "3.19.1"}},
      {"ID=debian\nVERSION_ID=\"12\"\n", "", {"debian", "debian", "12"}},
  };
  for (const auto& c : cases) {
    auto p = PlatformFromOsRelease(c.os_release, c.debian_version);
    EXPECT_EQ(p.Platform, c.want.Platform) << c.os_release;
    EXPECT_EQ(p.Family, c.want.Family) << c.os_release;
    EXPECT_EQ(p.Version, c.want.Version) << c.os_release;
  }
}

TEST(LinuxHostFixture, Users) {
  testing::TempDir dir;
  std::string data;
  // Appends one record in the native struct utmp layout, as the system's own file holds it. The
  // struct is zeroed first, so that padding and unset fields have known bytes and short strings
  // end in NUL.
  auto add = [&](short type, const char* user, const char* line, const char* host, int64_t t) {
    struct utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = type;
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    std::strncpy(u.ut_host, host, sizeof u.ut_host);
    u.ut_tv.tv_sec = static_cast<int32_t>(t);
    data.append(reinterpret_cast<const char*>(&u), sizeof u);
  };
  add(BOOT_TIME, "reboot", "~", "6.1.0", 1700000000);
  add(USER_PROCESS, "alice", "pts/0", "192.0.2.7", 1700000100);
  add(DEAD_PROCESS, "", "pts/1", "", 1700000200);
  add(USER_PROCESS, "bob", "tty1", "", 1700000300);
  std::string path = dir.WriteFile("utmp", data);

  Roots r = fixtureRoots();
  r.Utmp = path;
  LinuxHost host(r);
  auto users = host.Users(kCtx);
  ASSERT_TRUE(users) << users.error().Text();
  // Only the USER_PROCESS records are logins; the boot record and the ended session are left out,
  // so two of the four remain, in file order.
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].User, "alice");
  EXPECT_EQ((*users)[0].Terminal, "pts/0");
  EXPECT_EQ((*users)[0].Host, "192.0.2.7");
  EXPECT_EQ((*users)[0].Started, 1700000100);
  EXPECT_EQ((*users)[1].User, "bob");

  LinuxHost none(fixtureRoots());
  auto missing = none.Users(kCtx);
  ASSERT_FALSE(missing);
  // A missing utmp is an error of its own kind, not an empty list of users.
  EXPECT_TRUE(base::Is(missing.error(), base::kNotExist));
}

// A hand-made getifaddrs list: the conversion to interfaces gives exact values.
TEST(LinuxHostFixture, InterfacesFromIfaddrs) {
  // Deques, because adding at the end leaves earlier elements where they are. The nodes keep raw
  // pointers into store and the list links nodes to each other, and a growing vector would leave
  // those dangling.
  std::deque<sockaddr_storage> store;
  std::deque<ifaddrs> nodes;
  // Hands out zeroed storage large enough and suitably aligned for any address family; the helpers
  // below fill it as the type they need.
  auto sa = [&]() -> sockaddr* {
    store.emplace_back();
    std::memset(&store.back(), 0, sizeof(sockaddr_storage));
    return reinterpret_cast<sockaddr*>(&store.back());
  };
  auto node = [&](const char* name, unsigned flags, sockaddr* addr, sockaddr* mask) {
    ifaddrs n{};
    n.ifa_name = const_cast<char*>(name);
    n.ifa_flags = flags;
    n.ifa_addr = addr;
    n.ifa_netmask = mask;
    nodes.push_back(n);
  };
  // Makes the link-layer address that getifaddrs reports for an interface, the one entry that
  // carries its index and hardware address.
  auto packet = [&](int index, std::initializer_list<uint8_t> mac) {
    auto* s = reinterpret_cast<sockaddr_ll*>(sa());
    s->sll_family = AF_PACKET;
    s->sll_ifindex = index;
    s->sll_halen = static_cast<unsigned char>(mac.size());
    std::copy(mac.begin(), mac.end(), s->sll_addr);
    return reinterpret_cast<sockaddr*>(s);
  };
  auto inet = [&](const char* ip) {
    auto* s = reinterpret_cast<sockaddr_in*>(sa());
    s->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &s->sin_addr);
    return reinterpret_cast<sockaddr*>(s);
  };
  auto inet6 = [&](const char* ip) {
    auto* s = reinterpret_cast<sockaddr_in6*>(sa());
    s->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &s->sin6_addr);
    return reinterpret_cast<sockaddr*>(s);
  };
  unsigned up = IFF_UP | IFF_RUNNING;
  // eth0 comes before lo on purpose, and the entries of one interface are scattered. The result
  // must gather them by interface and put lo (index 1) ahead of eth0 (index 2).
  node("eth0", up | IFF_BROADCAST | IFF_MULTICAST, packet(2, {0x52, 0x54, 0x00, 0xAB, 0xcd, 0x0f}),
       nullptr);
  node("lo", up | IFF_LOOPBACK, packet(1, {0, 0, 0, 0, 0, 0}), nullptr);
  node("lo", up | IFF_LOOPBACK, inet("127.0.0.1"), inet("255.0.0.0"));
  node("eth0", up | IFF_BROADCAST | IFF_MULTICAST, inet("192.0.2.10"), inet("255.255.255.0"));
  node("eth0", up | IFF_BROADCAST | IFF_MULTICAST, inet6("2001:db8::5"),
       inet6("ffff:ffff:ffff:ffff::"));
  // wg0 has no link-layer entry, so the list itself gives no index for it; it is expected last.
  node("wg0", IFF_UP | IFF_POINTOPOINT, inet("10.8.0.1"), inet("255.255.255.255"));
  // Links the list once every node is in place. The last node keeps the null ifa_next it was
  // created with, which ends the list.
  for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].ifa_next = &nodes[i + 1];

  Roots r = fixtureRoots();
  LinuxHost host(r);
  // The deque owns the nodes, so the release function does nothing. The source captures nodes by
  // reference, so the host must not ask for interfaces after they are gone.
  host.SetIfaddrsSource({[&](ifaddrs** l) {
                           *l = &nodes.front();
                           return 0;
                         },
                         [](ifaddrs*) {}});
  auto ifs = host.Interfaces(kCtx);
  ASSERT_TRUE(ifs);
  ASSERT_EQ(ifs->size(), 3u);
  const auto& lo = (*ifs)[0];
  const auto& eth = (*ifs)[1];
  const auto& wg = (*ifs)[2];
  EXPECT_EQ(lo.Name, "lo");
  // An all-zero hardware address is shown as none.
  EXPECT_EQ(lo.HardwareAddr, "");
  EXPECT_EQ(lo.Flags.Words(), (std::vector<std::string>{"up", "loopback", "running"}));
  ASSERT_EQ(lo.Addrs.size(), 1u);
  EXPECT_EQ(lo.Addrs[0].CIDR(), "127.0.0.1/8");

  EXPECT_EQ(eth.Name, "eth0");
  EXPECT_EQ(eth.Index, 2);
  // Each byte is two lower-case hex digits, so 0xAB becomes ab and 0x0f keeps its leading zero.
  EXPECT_EQ(eth.HardwareAddr, "52:54:00:ab:cd:0f");
  EXPECT_EQ(eth.Flags.Words(),
            (std::vector<std::string>{"up", "broadcast", "multicast", "running"}));
  ASSERT_EQ(eth.Addrs.size(), 2u);
  EXPECT_EQ(eth.Addrs[0].CIDR(), "192.0.2.10/24");
  EXPECT_EQ(eth.Addrs[0].IP(), "192.0.2.10");
  EXPECT_EQ(eth.Addrs[1].CIDR(), "2001:db8::5/64");
  EXPECT_EQ(eth.Addrs[1].Family, AF_INET6);

  EXPECT_EQ(wg.Name, "wg0");
  EXPECT_TRUE(wg.Flags.PointToPoint);
  // Up and running are separate flags: wg0 was given IFF_UP without IFF_RUNNING.
  EXPECT_FALSE(wg.Flags.Running);
  EXPECT_EQ(wg.Addrs[0].CIDR(), "10.8.0.1/32");
}

TEST(LinuxHostFixture, MissingFilesAreErrors) {
  testing::TempDir dir;
  Roots r;
  // Neither directory is ever created, so each call has to report an error instead of returning
  // empty statistics.
  r.Proc = dir.Path("proc");
  r.Etc = dir.Path("etc");
  LinuxHost host(r);
  EXPECT_FALSE(host.CPUTimes(kCtx, false));
  EXPECT_FALSE(host.VirtualMemory(kCtx));
  EXPECT_FALSE(host.LoadAverage(kCtx));
  EXPECT_FALSE(host.Info(kCtx));
  EXPECT_FALSE(host.Pids(kCtx));
  EXPECT_FALSE(host.Usage(kCtx, dir.Path("nowhere")));
}

TEST(LinuxHostParse, MalformedInput) {
  EXPECT_FALSE(ParseCPUTimes("cpu 1 2 x 4\n", false, 100));
  EXPECT_FALSE(ParsePidStat("12 no parens"));
  // The name is well formed, but the line ends before the fields the parser needs.
  EXPECT_FALSE(ParsePidStat("12 (short) S 1 2"));
  EXPECT_FALSE(ParseLoadavg("0.1 0.2"));
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3 4\n"));
  // The length is passed because the literal holds NULs. A run of NULs becomes one space and the
  // one at the end is dropped, so a space inside an argument looks the same as a break between
  // arguments.
  EXPECT_EQ(ParseCmdline(std::string_view("a\0\0b c\0", 7)), "a b c");
}

TEST(LinuxHostParse, CmdlineInPlaceAgrees) {
  using namespace std::literals;
  // The sv suffix keeps embedded NULs in the length. Empty input, NULs alone and leading NULs are
  // the edges where an in-place rewrite could go astray.
  for (std::string_view in :
       {"a\0\0b c\0"sv, ""sv, "\0\0"sv, "x"sv, "\0lead\0\0\0trail"sv, "sleep\0600\0"sv}) {
    std::string buf(in);
    ParseCmdlineInPlace(buf);
    // This proves only that the two functions agree; what ParseCmdline itself returns is pinned in
    // the test above.
    EXPECT_EQ(buf, ParseCmdline(in)) << base::Quote(in);
  }
}

// Values that cannot become the whole number they are converted to are parse failures.
TEST(LinuxHostParse, OutOfRangeNumbersAreMalformed) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  } uptimes[] = {
      {"12345.67 54321.00\n", true, 12345},
      {"0.99 1\n", true, 0},
      {"18446744073709549568.0 1\n", true, 18446744073709549568ull},  // largest double below 2^64
      {"18446744073709551616 1\n", false, 0},                         // 2^64
      {"1e300 1\n", false, 0},
      {"inf 1\n", false, 0},
      {"infinity 1\n", false, 0},
      {"nan 1\n", false, 0},
      {"-1 1\n", false, 0},
  };
  // Doubles just below 2^64 are 2048 apart, so 2^64 - 2048 still converts while 2^64 does not, and
  // casting it to uint64_t would be undefined. UINT64_MAX turned into a double rounds up to 2^64,
  // so a range check must exclude that bound.
  for (const auto& c : uptimes) {
    auto r = ParseUptime(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // The limit falls where seconds times 10^9 stop fitting a signed 64-bit integer:
  // 9223372036000000000 fits, and one second more does not.
  EXPECT_EQ(ParseBootTime("btime 9223372036\n").value(), 9223372036u);
  EXPECT_FALSE(ParseBootTime("btime 9223372037\n"));
  EXPECT_FALSE(ParseBootTime("btime 18446744073709551615\n"));
}

// Feeds a FIFO one byte at a time: each byte is written only once the reader has taken the one
// before, so every read returns a single byte.
class SlowFifo {
 public:
  // The thread starts inside the initialiser list and reads path_ through this, so path_ has to be
  // set first and the object must stay where it is. The content is moved into the lambda, which
  // outlives the constructor's arguments.
  SlowFifo(std::string path, std::string content)
      : path_(std::move(path)), writer_([this, content = std::move(content)] {
          // Opening a FIFO for writing blocks until a reader opens it, which is why this happens
          // on the thread and not in the constructor.
          base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
          if (!fd) return;
          for (char c : content) {
            if (::write(fd.get(), &c, 1) != 1) return;
            int queued = 1;
            // FIONREAD gives the number of bytes still unread in the FIFO, so the loop ends when
            // the reader has taken the byte or when the call fails. Closing the descriptor after
            // the last byte gives the reader its end of file.
            while (::ioctl(fd.get(), FIONREAD, &queued) == 0 && queued > 0) {
              std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
          }
        }) {}
  // Waits for the writer, which needs a reader to open the FIFO and take the content, so a test
  // has to read it through before this object goes out of scope.
  ~SlowFifo() { writer_.join(); }

 private:
  std::string path_;
  // Must stay below path_: members are initialised in order of declaration, and the thread uses
  // path_ at once.
  std::thread writer_;
};

TEST(LinuxHostRead, ByteByByteReadsKeepTheBufferSmall) {
  testing::TempDir dir;
  std::string fifo = dir.Path("loadavg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string content = "1.0 2.0 3.0\n";
  {
    SlowFifo feed(fifo, content);
    auto got = ReadFileAt(AT_FDCWD, fifo.c_str(), fifo);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, content);
    // The 12 bytes arrive in 12 reads, so a buffer that grew on every read, and not only when
    // full, would pass this bound.
    EXPECT_LE(got->capacity(), 4096u);
  }
  // Reading stops at the cap, growing the buffer up to it and no further.
  std::string big(10000, 'x');
  std::string file = dir.WriteFile("big", big);
  auto capped = ReadFileAt(AT_FDCWD, file.c_str(), file, 6000);
  ASSERT_TRUE(capped.has_value());
  // Reaching the cap is not an error: the first 6000 of the 10000 bytes come back. The same file
  // under the default cap is read whole below.
  EXPECT_EQ(capped->size(), 6000u);
  EXPECT_LE(capped->capacity(), 8192u);
  EXPECT_EQ(ReadFileAt(AT_FDCWD, file.c_str(), file).value(), big);
}

// The live machine: plausible values only.
TEST(LinuxHostLive, ThisMachine) {
  auto host = DefaultHost();
  auto vm = host->VirtualMemory(kCtx);
  ASSERT_TRUE(vm) << vm.error().Text();
  EXPECT_GT(vm->Total, 0u);
  // Also catches a wrapped subtraction, which would make Used far larger than the total.
  EXPECT_LE(vm->Used, vm->Total);
  EXPECT_GE(vm->UsedPercent, 0);
  EXPECT_LE(vm->UsedPercent, 100);
  ASSERT_TRUE(host->SwapMemory(kCtx));

  auto bt = host->BootTime(kCtx);
  ASSERT_TRUE(bt);
  EXPECT_GT(*bt, 0u);
  EXPECT_LT(static_cast<int64_t>(*bt), base::UnixSeconds(base::Now()));

  auto procs = host->Processes(kCtx);
  ASSERT_TRUE(procs);
  ASSERT_FALSE(procs->empty());
  bool self_found = false;
  for (const auto& p : *procs) {
    // The test's own process is the one entry sure to exist during the listing, with a command
    // line and resident memory. The check on the command line needs the binary's name or path to
    // contain platform_test.
    if (p.Pid == ::getpid()) {
      self_found = true;
      EXPECT_NE(p.Cmdline.find("platform_test"), std::string::npos) << p.Cmdline;
      EXPECT_GT(p.Memory.RSS, 0u);
    }
  }
  EXPECT_TRUE(self_found);

  auto cpu = host->CPUTimes(kCtx, false);
  ASSERT_TRUE(cpu);
  ASSERT_EQ(cpu->size(), 1u);
  // Any one of these counters may be zero on its own, so only their sum is required to be
  // positive.
  EXPECT_GT((*cpu)[0].User + (*cpu)[0].System + (*cpu)[0].Idle, 0);
  EXPECT_GE(NumCPU(), 1);

  auto ifs = host->Interfaces(kCtx);
  ASSERT_TRUE(ifs);
  bool lo = false;
  for (const auto& i : *ifs) {
    if (i.Flags.Loopback) {
      lo = true;
      bool has127 = false;
      for (const auto& a : i.Addrs) has127 |= a.CIDR() == "127.0.0.1/8";
      EXPECT_TRUE(has127);
    }
  }
  EXPECT_TRUE(lo);
  ASSERT_TRUE(host->IOCounters(kCtx));

  auto parts = host->Partitions(kCtx);
  ASSERT_TRUE(parts);
  bool root = false;
  for (const auto& p : *parts) root |= p.Mountpoint == "/";
  EXPECT_TRUE(root);
  auto usage = host->Usage(kCtx, "/");
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->Total, 0u);

  // The root directory is a mount though its parent is itself; a directory or a symbolic link
  // on the same filesystem as its parent holds none; /proc's device is not its parent's.
  auto mount = [&](const std::string& path) {
    return host->MountIdentity(kCtx, PartitionStat{"dev", path, "any", {}});
  };
  auto root_id = mount("/");
  ASSERT_TRUE(root_id && *root_id);
  // A trailing slash must not change the identity.
  EXPECT_EQ(*mount("/proc/"), *mount("/proc"));
  ASSERT_TRUE(mount("/proc") && *mount("/proc"));
  EXPECT_NE((*mount("/proc"))->Dev, (*root_id)->Dev);
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0700), 0);
  // The link leads to a real mount, so following it would wrongly report the identity of /proc.
  ASSERT_EQ(::symlink("/proc", dir.Path("link").c_str()), 0);
  for (const char* name : {"sub", "link"}) {
    auto id = mount(dir.Path(name));
    ASSERT_TRUE(id) << name;
    EXPECT_FALSE(*id) << name;
  }
  EXPECT_FALSE(mount(dir.Path("gone")));
  // The recorded mount is still there; one of another device is not; a removed path is unknown.
  const PartitionStat root_part{"dev", "/", "any", {}};
  EXPECT_TRUE(*host->StillMounted(kCtx, root_part, **root_id));
  // A device number one higher stands for another filesystem mounted at the same path since the
  // recording.
  EXPECT_FALSE(*host->StillMounted(kCtx, root_part, MountID{(*root_id)->Dev + 1, {}, {}}));
  // Even with the identity of the link's target recorded, the link itself does not count as that
  // mount.
  EXPECT_FALSE(*host->StillMounted(kCtx, PartitionStat{"dev", dir.Path("link"), "any", {}},
                                   **mount("/proc")));
  // The result itself is tested here, without the dereference used above: for a removed path the
  // call fails rather than answering "not mounted".
  EXPECT_FALSE(
      host->StillMounted(kCtx, PartitionStat{"dev", dir.Path("gone"), "any", {}}, **root_id));

  auto info = host->Info(kCtx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_FALSE(info->Hostname.empty());
  EXPECT_EQ(info->OS, "linux");
  EXPECT_FALSE(info->KernelVersion.empty());
  EXPECT_GT(info->Procs, 0u);
  ASSERT_TRUE(host->LoadAverage(kCtx));
  auto users = host->Users(kCtx);
  // A machine may have no utmp at all, as in many containers, so its absence is accepted, but no
  // other error is.
  EXPECT_TRUE(users || base::Is(users.error(), base::kNotExist));
}

}  // namespace
}  // namespace stelvarin::platform::linux_impl
