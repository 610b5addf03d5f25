// The host collectors' cost per collection, caches warm, each Collect on the benchmark thread.
//
// BM_HostCycle: one cycle of the cpu, memory, disk, network and system collectors over this
// machine's real /proc.
// BM_FixtureDiskAndNetwork: the Linux host layer over a fixture proc root with 5,000 mounts
// (real directories taken for mounts, so the mount check and statvfs run for real), 5,000
// net/dev rows and 5,000 interfaces (4,990 veth, then 10 eligible, the default route on one of
// these); one disk and one network collection in automatic mode, readings freed inside the loop.
// BM_FixtureNetworkAll: the same fixture with the pattern "*" (45,000 readings).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collectors/cpu/cpu.h"
#include "collectors/disk/disk.h"
#include "collectors/memory/memory.h"
#include "collectors/network/network.h"
#include "collectors/system/system.h"
#include "platform/linux/host_linux.h"

namespace {

namespace st = stelvarin;
using st::base::Context;

constexpr int kMounts = 5000;
constexpr int kInterfaces = 5000;
// Splits the interface indexes: 0 to 4989 are named veth0 to veth4989, and 4990 to 4999 become
// eth0 to eth9. kInterfaces must stay above kVeth + 2, because that index carries the default
// route.
constexpr int kVeth = 4990;

// The Linux host layer, except that every mount point is taken for a mount of its own: the
// fixture's mount points are directories of one filesystem. The check every collection makes
// (one lstat a mount point) is the real one.
class MountsAsListed final : public st::platform::Host {
 public:
  template <class T>
  using R = st::base::Result<T>;
  using Ctx = st::base::Context;
  // Shares ownership of the wrapped host, so the host lives at least as long as this wrapper.
  explicit MountsAsListed(std::shared_ptr<st::platform::Host> inner) : in_(std::move(inner)) {}

  // Builds the identity from the device number alone and leaves the other two parts empty. The
  // fixture's directories share one filesystem, so their identities are equal and only the path
  // tells two mounts apart. A mount point that lstat cannot reach gives an error, not an empty
  // optional.
  R<std::optional<st::platform::MountID>> MountIdentity(
      const Ctx&, const st::platform::PartitionStat& part) override {
    struct stat s {};
    if (::lstat(part.Mountpoint.c_str(), &s) != 0)
      return std::unexpected(st::base::MakeError("lstat"));
    return std::optional<st::platform::MountID>({static_cast<uint64_t>(s.st_dev), {}, {}});
  }
  // Gets back the identity made by MountIdentity above and lets the wrapped host judge it, so the
  // device number stored there has to be the one lstat really reports.
  R<bool> StillMounted(const Ctx& c, const st::platform::PartitionStat& p,
                       const st::platform::MountID& m) override {
    return in_->StillMounted(c, p, m);
  }
  // This and the methods below pass their arguments to the wrapped host and return its result or
  // error as it is. A method added to Host needs its own forward here, or the call will not reach
  // in_.
  R<std::vector<st::platform::PartitionStat>> Partitions(const Ctx& c) override {
    return in_->Partitions(c);
  }
  R<st::platform::UsageStat> Usage(const Ctx& c, const std::string& p) override {
    return in_->Usage(c, p);
  }
  R<std::vector<st::platform::CPUTimesStat>> CPUTimes(const Ctx& c, bool per) override {
    return in_->CPUTimes(c, per);
  }
  R<st::platform::VirtualMemoryStat> VirtualMemory(const Ctx& c) override {
    return in_->VirtualMemory(c);
  }
  R<st::platform::SwapMemoryStat> SwapMemory(const Ctx& c) override { return in_->SwapMemory(c); }
  R<std::vector<st::platform::InterfaceStat>> Interfaces(const Ctx& c) override {
    return in_->Interfaces(c);
  }
  R<std::vector<st::platform::IOCountersStat>> IOCounters(const Ctx& c) override {
    return in_->IOCounters(c);
  }
  R<std::vector<std::string>> DefaultGateways(const Ctx& c) override {
    return in_->DefaultGateways(c);
  }
  R<std::vector<int32_t>> Pids(const Ctx& c) override { return in_->Pids(c); }
  R<std::string> ProcessCmdline(const Ctx& c, int32_t pid) override {
    return in_->ProcessCmdline(c, pid);
  }
  R<st::platform::ProcessTimes> ProcessCPUTimes(const Ctx& c, int32_t pid) override {
    return in_->ProcessCPUTimes(c, pid);
  }
  R<st::platform::ProcessMemory> ProcessMemoryInfo(const Ctx& c, int32_t pid) override {
    return in_->ProcessMemoryInfo(c, pid);
  }
  R<std::vector<st::platform::ProcessStat>> Processes(const Ctx& c) override {
    return in_->Processes(c);
  }
  R<st::platform::HostInfoStat> Info(const Ctx& c) override { return in_->Info(c); }
  R<uint64_t> Uptime(const Ctx& c) override { return in_->Uptime(c); }
  R<uint64_t> BootTime(const Ctx& c) override { return in_->BootTime(c); }
  R<std::vector<st::platform::UserStat>> Users(const Ctx& c) override { return in_->Users(c); }
  R<st::platform::LoadAvgStat> LoadAverage(const Ctx& c) override { return in_->LoadAverage(c); }
  R<std::string> KernelRelease(const Ctx& c) override { return in_->KernelRelease(c); }

 private:
  std::shared_ptr<st::platform::Host> in_;
};

// A fixture proc root and the ifaddrs list the host layer reads, removed at exit.
class Fixture {
 public:
  // Order matters here: the directories come before the files written into them, the interface
  // nodes are complete before they are linked, and the host is made last, over finished data. A
  // failed mkdtemp aborts the run, as there would be no root to build in.
  Fixture() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/stv-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/proc/self");
    std::filesystem::create_directories(dir_ + "/proc/net");
    std::string mounts;
    for (int i = 0; i < kMounts; ++i) {
      std::string mp = dir_ + "/mnt/m" + std::to_string(i);
      std::filesystem::create_directories(mp);
      // One row in the format of /proc/self/mounts, fields separated by spaces. For i = 7 it is
      // "/dev/vd7", the path ending in /mnt/m7, then the type and options. Device and path both
      // carry i, so no two rows are alike.
      mounts += "/dev/vd" + std::to_string(i) + " " + mp + " ext4 rw,relatime 0 0\n";
    }
    write("proc/self/mounts", mounts);

    // The two heading lines that the kernel prints above the rows of /proc/net/dev.
    std::string dev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
        "errs drop fifo colls carrier compressed\n";
    for (int i = 0; i < kInterfaces; ++i) {
      // Eight receive columns, then eight transmit columns. The byte counts depend on i: eth2,
      // index 4992, gets 5992 received and 6992 sent.
      dev += name(i) + ": " + std::to_string(1000 + i) + " 10 0 0 0 0 0 0 " +
             std::to_string(2000 + i) + " 20 0 0 0 0 0 0\n";
    }
    write("proc/net/dev", dev);

    // The default route goes through the gateway of the third eligible interface's network.
    in_addr gw{};
    ::inet_pton(AF_INET, gatewayOf(kVeth + 2).c_str(), &gw);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", gw.s_addr);
    // Destination and mask are both zero, which makes this the default route. Its interface name
    // and its gateway must come from the same index.
    write("proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" +
              name(kVeth + 2) + "\t00000000\t" + hex + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");

    // Each interface gets two nodes under one name, as getifaddrs reports them: one with the
    // link-layer address and one with the IPv4 address and mask. That makes 10,000 nodes for 5,000
    // interfaces.
    for (int i = 0; i < kInterfaces; ++i) {
      unsigned flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
      names_.push_back(name(i));
      // The nodes keep raw pointers into storage_ and names_. Both are deques because emplace_back
      // on a deque leaves references to earlier elements valid; a vector would move them when it
      // grows.
      auto& pk = storage_.emplace_back();
      auto* ll = reinterpret_cast<sockaddr_ll*>(&pk);
      ll->sll_family = AF_PACKET;
      // Interface indexes start at 1, since 0 means no interface.
      ll->sll_ifindex = i + 1;
      ll->sll_halen = 6;
      // The two bytes of i make the address unique for each interface. Index 4992 is 0x1380, which
      // gives 02:00:00:13:80:01.
      unsigned char mac[6] = {
          0x02, 0, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 1};
      std::copy(mac, mac + 6, ll->sll_addr);
      node(names_.back().c_str(), flags, reinterpret_cast<sockaddr*>(&pk), nullptr);
      auto& a = storage_.emplace_back();
      auto& m = storage_.emplace_back();
      auto* sin = reinterpret_cast<sockaddr_in*>(&a);
      sin->sin_family = AF_INET;
      ::inet_pton(AF_INET, addressOf(i).c_str(), &sin->sin_addr);
      auto* mask = reinterpret_cast<sockaddr_in*>(&m);
      mask->sin_family = AF_INET;
      ::inet_pton(AF_INET, "255.255.255.0", &mask->sin_addr);
      node(names_.back().c_str(), flags, reinterpret_cast<sockaddr*>(&a),
           reinterpret_cast<sockaddr*>(&m));
    }
    // Linked only now, because nodes_ is a vector and push_back may have moved its elements. The
    // last node keeps the null ifa_next it got in node(), which ends the list.
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];

    st::platform::linux_impl::Roots roots;
    roots.Proc = dir_ + "/proc";
    host_ = std::make_shared<st::platform::linux_impl::LinuxHost>(roots);
    // The system's interface list does not come from files under the proc root, so it is supplied
    // separately. The first function stands for getifaddrs, with 0 for success. The second frees
    // nothing, because the nodes belong to this Fixture and are handed out again on the next call.
    host_->SetIfaddrsSource({[this](ifaddrs** l) {
                               *l = &nodes_.front();
                               return 0;
                             },
                             [](ifaddrs*) {}});
  }
  // Uses the error_code overload, so a failed removal does not throw out of the destructor.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Makes a new wrapper per call around the one shared LinuxHost. The interface list points into
  // this Fixture, so the result must not be used after the Fixture is gone.
  std::shared_ptr<st::platform::Host> host() const {
    return std::make_shared<MountsAsListed>(host_);
  }

 private:
  static std::string name(int i) {
    return i < kVeth ? "veth" + std::to_string(i) : "eth" + std::to_string(i - kVeth);
  }
  // Gives each interface a /24 network of its own: index 4992 is 19 * 256 + 128, so its address is
  // 10.19.128.2. With 5,000 interfaces the second octet stops at 19.
  static std::string addressOf(int i) {
    return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".2";
  }
  // Must keep the same first three octets as addressOf, so that the gateway lies inside the
  // interface's own network.
  static std::string gatewayOf(int i) {
    return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
  }
  void write(const std::string& rel, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the host reads it.
    std::ofstream(dir_ + "/" + rel) << text;
  }
  void node(const char* n, unsigned flags, sockaddr* addr, sockaddr* mask) {
    // Value-initialised, so ifa_next and the fields not set below are null.
    ifaddrs a{};
    a.ifa_name = const_cast<char*>(n);
    a.ifa_flags = flags;
    a.ifa_addr = addr;
    a.ifa_netmask = mask;
    nodes_.push_back(a);
  }

  std::string dir_;
  std::deque<std::string> names_;
  std::deque<sockaddr_storage> storage_;
  std::vector<ifaddrs> nodes_;
  // Declared last and so released first, before the nodes and addresses its interface source
  // points to.
  std::shared_ptr<st::platform::linux_impl::LinuxHost> host_;
};

// Built on the first call, outside the timed loops, and shared by the two fixture benchmarks. A
// run of BM_HostCycle alone never creates the directories.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Drops the log output, so that writing messages is not part of the measured time.
st::log::Logger quiet() { return st::log::Logger::Discard(); }

void BM_HostCycle(benchmark::State& state) {
  namespace c = st::collectors;
  // The collectors are made once and kept for the whole run, so state they hold from one
  // collection carries over to the next.
  std::vector<std::shared_ptr<st::metrics::Collector>> all = {
      c::cpu::NewCollector("bench", {c::cpu::WithLogger(quiet())}),
      c::memory::NewCollector("bench", {c::memory::WithLogger(quiet())}),
      c::disk::NewCollector("bench", {c::disk::WithLogger(quiet())}),
      c::network::NewCollector({true, {}, {}}, "bench", {c::network::WithLogger(quiet())}),
      c::system::NewCollector({true, true}, "bench", {c::system::WithLogger(quiet())}),
  };
  const Context ctx = Context::Background();
  for (auto& col : all) (void)col->Collect(ctx);  // caches warm, first CPU sample taken
  size_t readings = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows one cycle's readings and not a sum. A collector
    // that fails adds nothing, so a lower count than usual can mean a failed Collect.
    readings = 0;
    for (auto& col : all) {
      auto r = col->Collect(ctx);
      if (r) readings += r->size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(BM_HostCycle)->Unit(benchmark::kMicrosecond);

void BM_FixtureDiskAndNetwork(benchmark::State& state) {
  namespace c = st::collectors;
  auto host = fixture().host();
  auto disk =
      c::disk::NewCollector("bench", {c::disk::WithLogger(quiet()), c::disk::WithHost(host)});
  auto net = c::network::NewCollector(
      {true, {}, {}}, "bench", {c::network::WithLogger(quiet()), c::network::WithHost(host)});
  const Context ctx = Context::Background();
  (void)disk->Collect(ctx);
  (void)net->Collect(ctx);
  size_t readings = 0;
  for (auto _ : state) {
    auto d = disk->Collect(ctx);
    auto n = net->Collect(ctx);
    // Counts the last pass only; a failed collection counts as 0 and does not stop the benchmark.
    readings = (d ? d->size() : 0) + (n ? n->size() : 0);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(n);
  }
  state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(BM_FixtureDiskAndNetwork)->Unit(benchmark::kMillisecond);

void BM_FixtureNetworkAll(benchmark::State& state) {
  namespace c = st::collectors;
  auto host = fixture().host();
  // Differs from the automatic mode above only in the pattern list. The 45,000 readings are 9 for
  // each of the 5,000 interfaces.
  auto net = c::network::NewCollector(
      {true, {"*"}, {}}, "bench", {c::network::WithLogger(quiet()), c::network::WithHost(host)});
  const Context ctx = Context::Background();
  (void)net->Collect(ctx);
  size_t readings = 0;
  for (auto _ : state) {
    auto n = net->Collect(ctx);
    readings = n ? n->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(BM_FixtureNetworkAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
