/*
 * Runs the collector against a fake host and the real process-wide cache, then checks the
 * readings, their order and the log records. Fixture holds a host whose sources all answer; a test
 * changes its fields or stores a cache record first, and then make or collect builds a collector
 * from them. Because the cache outlives each test, a reused host name would bring in another
 * test's update record or system_info. The last test swaps the fake for the Linux host reading a
 * directory of sample files.
 */
#include "collectors/system/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cache/cache.h"
#include "platform/linux/host_linux.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::system {
namespace {

using namespace std::chrono_literals;

// Keeps order and repeats, so one comparison checks which readings exist, how many there are and
// where they stand.
std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// Returns the first match or null. The pointer refers into ms, so with a temporary vector it may
// be compared with null in the same expression but not kept.
const metrics::Metric* find(const std::vector<metrics::Metric>& ms, const std::string& name) {
  for (const auto& m : ms) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

// KernelArch has no matching label to check: the "arch" label comes from platform::BuildArch()
// instead.
platform::HostInfoStat someInfo() {
  platform::HostInfoStat h;
  h.Hostname = "x";
  h.OS = "linux";
  h.Platform = "debian";
  h.PlatformFamily = "debian";
  h.PlatformVersion = "12.5";
  h.KernelVersion = "6.1.0-18-amd64";
  h.KernelArch = "x86_64";
  return h;
}

// A host where every source answers. Each test uses its own host name: the cache is shared.
struct Fixture {
  std::string hostname;
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  testing::TempDir dir;
  std::string kernel;
  SystemConfig cfg{.Enabled = true, .CollectUptime = true};

  // The values set here are the ones the tests expect back: two users, four pids and a boot time
  // 100 s before the kernel file's change time, which makes a reboot due.
  explicit Fixture(std::string name) : hostname(std::move(name)) {
    host->uptime = uint64_t{3600};
    host->load = platform::LoadAvgStat{0.5, 0.25, 0.125};
    host->users =
        std::vector<platform::UserStat>{{"alice", "pts/0", "", 0}, {"bob", "tty1", "", 0}};
    host->pids = std::vector<int32_t>{1, 2, 3, 10};
    host->info = someInfo();
    kernel = dir.WriteFile("kernel", "image");
    host->boot_time = static_cast<uint64_t>(ctimeOf(kernel) - 100);  // kernel replaced after boot
  }
  // Drops the nanoseconds, so the result can be up to a second earlier than the time the collector
  // compares.
  static int64_t ctimeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ctim.tv_sec;
  }
  // cfg and kernel are copied when this runs, so a test must change them beforehand. The host is
  // shared, and changes to it reach a collector that already exists.
  std::shared_ptr<Collector> make() {
    return NewCollector(cfg, hostname,
                        {WithLogger(log::Logger(sink, log::Level::kDebug)), WithHost(host),
                         WithKernelPattern(kernel)});
  }
  // Builds a new collector on each call; just the cache entries for this host name carry over from
  // one call to the next.
  std::vector<metrics::Metric> collect() {
    auto r = make()->Collect(base::Context::Background());
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not stop the test, so a failed result becomes an empty vector rather than
    // being dereferenced.
    return r ? *r : std::vector<metrics::Metric>{};
  }
  size_t warnings() const {
    size_t n = 0;
    // The comparison adds 1 or 0 for each record.
    for (auto& r : sink->Records()) n += r["level"] == "WARN";
    return n;
  }
};

TEST(SystemCollector, ReadingsInOrder) {
  Fixture f("sys-order");
  UpdateCounts rec;
  rec.Available = 5;
  rec.Security = 3;
  rec.Vulnerable = {{"curl", "8.4.0", "curl -- bad", {"CVE-1", "CVE-2"}, "https://u/1"},
                    {"openssl", "3.0.8_1", "", {}, ""},
                    {"sudo", "1.9", "sudo -- worse", {"CVE-3"}, "https://u/3"}};
  // The record has to be in the cache before collect() runs, as the collector reads it just once
  // per round.
  cache::DefaultManager().Set(UpdatesCacheKey(f.hostname), rec, 6h);

  auto ms = f.collect();
  EXPECT_EQ(names(ms), (std::vector<std::string>{
                           "system_uptime", "system_load1", "system_load5", "system_load15",
                           "system_updates_available_count", "system_security_updates_count",
                           "system_vulnerable_package", "system_vulnerable_package",
                           "system_vulnerable_package", "system_reboot_required",
                           "connected_users_count", "processes_running_count", "system_info"}));
  std::vector<double> values;
  for (const auto& m : ms) values.push_back(m.Value);
  // In order: uptime 3600, three loads, 5 updates, 3 security updates, a 1 for each of three
  // packages, reboot 1, 2 users, 4 pids and 1 for system_info.
  EXPECT_EQ(values, (std::vector<double>{3600, 0.5, 0.25, 0.125, 5, 3, 1, 1, 1, 1, 2, 4, 1}));
  for (const auto& m : ms) {
    EXPECT_EQ(m.Type, metrics::kGauge) << m.Name;
    EXPECT_EQ(m.Labels.at("host"), f.hostname) << m.Name;
    // Equal times also hold for system_info because this host name has no cached one yet; a cached
    // reading gets a time of its own.
    EXPECT_EQ(m.Timestamp, ms[0].Timestamp) << m.Name;
  }
  // Index 6 is the first package: one uptime, three loads and two update counts come before it.
  EXPECT_EQ(ms[6].Labels, (metrics::Labels{{"host", f.hostname},
                                           {"package", "curl"},
                                           {"version", "8.4.0"},
                                           {"issue", "curl -- bad"},
                                           {"cves", "CVE-1,CVE-2"},
                                           {"url", "https://u/1"}}));
  EXPECT_EQ(ms[7].Labels.at("package"), "openssl");
  EXPECT_EQ(ms[7].Labels.at("cves"), "");
  EXPECT_EQ(ms[8].Labels.at("package"), "sudo");
  EXPECT_EQ(ms.back().Labels, (metrics::Labels{{"host", f.hostname},
                                               {"arch", platform::BuildArch()},
                                               {"os", "linux"},
                                               {"platform", "debian"},
                                               {"family", "debian"},
                                               {"version", "12.5"},
                                               {"kernel_version", "6.1.0-18-amd64"}}));
  EXPECT_EQ(f.warnings(), 0u);
  auto done = f.sink->WithMsg("system collection completed");
  ASSERT_EQ(done.size(), 1u);
  // 1 uptime + 3 loads + 2 update counts + 3 packages + 1 reboot + 2 counts + 1 system_info = 13.
  EXPECT_EQ(done[0]["metric_count"], 13);
}

TEST(SystemCollector, DisabledAndUptimeOff) {
  Fixture off("sys-disabled");
  off.cfg.Enabled = false;
  auto c = off.make();
  EXPECT_FALSE(c->Enabled());
  // Being disabled is a success with no readings, not an error.
  auto r = c->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  Fixture f("sys-no-uptime");
  f.cfg.CollectUptime = false;
  auto ms = f.collect();
  EXPECT_EQ(find(ms, "system_uptime"), nullptr);
  // The update readings are missing too, since no record was stored for this host name.
  EXPECT_EQ(names(ms), (std::vector<std::string>{"system_load1", "system_load5", "system_load15",
                                                 "system_reboot_required", "connected_users_count",
                                                 "processes_running_count", "system_info"}));
}

// Goes through the cases in which the update readings are partly or wholly left out: no record,
// unknown security count, a value of another type and an expired record.
TEST(SystemCollector, UpdateCacheOutcomes) {
  {
    Fixture f("sys-upd-empty");
    auto ms = f.collect();
    EXPECT_EQ(find(ms, "system_updates_available_count"), nullptr);
    auto dbg = f.sink->WithMsg("no cached update info available");
    ASSERT_EQ(dbg.size(), 1u);
    EXPECT_EQ(dbg[0]["level"], "DEBUG");
    EXPECT_EQ(dbg[0]["error"], "update cache not populated yet");
    EXPECT_EQ(f.warnings(), 0u);
  }
  {
    Fixture f("sys-upd-unknown");
    UpdateCounts rec;
    rec.Available = 7;
    rec.SecurityUnknown = true;
    // The list is filled on purpose, to show that SecurityUnknown alone holds the package readings
    // back.
    rec.Vulnerable = {{"curl", "1", "", {}, ""}};
    cache::DefaultManager().Set(UpdatesCacheKey(f.hostname), rec, 6h);
    auto ms = f.collect();
    ASSERT_NE(find(ms, "system_updates_available_count"), nullptr);
    EXPECT_EQ(find(ms, "system_updates_available_count")->Value, 7);
    EXPECT_EQ(find(ms, "system_security_updates_count"), nullptr);
    EXPECT_EQ(find(ms, "system_vulnerable_package"), nullptr);
  }
  {
    Fixture f("sys-upd-wrongtype");
    cache::DefaultManager().Set(UpdatesCacheKey(f.hostname), std::string("oops"), 6h);
    auto ms = f.collect();
    EXPECT_EQ(find(ms, "system_updates_available_count"), nullptr);
    auto dbg = f.sink->WithMsg("no cached update info available");
    ASSERT_EQ(dbg.size(), 1u);
    std::string err = dbg[0]["error"];
    // Just the start is compared, because the full demangled name of std::string differs between
    // standard libraries.
    EXPECT_TRUE(err.starts_with("unexpected update cache type std::")) << err;
  }
  {
    Fixture f("sys-upd-expired");
    // A negative lifetime makes the entry expired from the start, so the test need not wait.
    cache::DefaultManager().Set(UpdatesCacheKey(f.hostname), UpdateCounts{}, -1s);
    EXPECT_EQ(find(f.collect(), "system_updates_available_count"), nullptr);
  }
}

TEST(SystemCollector, RebootRequired) {
  {
    Fixture f("sys-reboot-after");
    auto ms = f.collect();
    ASSERT_NE(find(ms, "system_reboot_required"), nullptr);
    EXPECT_EQ(find(ms, "system_reboot_required")->Value, 1);
  }
  {
    Fixture f("sys-reboot-before");
    // One second is added because ctimeOf drops the fraction. A file changed at 1000.7 gives 1000,
    // and a boot time of 1000 would still look earlier than the change; 1001 is later.
    f.host->boot_time = static_cast<uint64_t>(Fixture::ctimeOf(f.kernel) + 1);
    auto ms = f.collect();
    ASSERT_NE(find(ms, "system_reboot_required"), nullptr);
    EXPECT_EQ(find(ms, "system_reboot_required")->Value, 0);
  }
  {
    Fixture f("sys-reboot-nokernel");
    // This path was not created in the temporary directory, so nothing matches. That leaves out
    // the reading without a log line.
    f.kernel = f.dir.Path("boot/kernel/kernel");
    auto ms = f.collect();
    EXPECT_EQ(find(ms, "system_reboot_required"), nullptr);
    EXPECT_TRUE(f.sink->WithMsg("reboot-required check failed").empty());
  }
  {
    Fixture f("sys-reboot-notfile");
    f.kernel = f.dir.path();  // a directory is not a kernel file
    EXPECT_EQ(find(f.collect(), "system_reboot_required"), nullptr);
  }
  {
    Fixture f("sys-reboot-noboot");
    // An unknown boot time, unlike a missing kernel file, is logged, but at debug level and still
    // without a reading.
    f.host->boot_time = std::unexpected(base::MakeError("no btime"));
    auto ms = f.collect();
    EXPECT_EQ(find(ms, "system_reboot_required"), nullptr);
    auto dbg = f.sink->WithMsg("reboot-required check failed");
    ASSERT_EQ(dbg.size(), 1u);
    EXPECT_EQ(dbg[0]["level"], "DEBUG");
    EXPECT_EQ(dbg[0]["error"], "no btime");
  }
}

TEST(SystemCollector, KernelPatternMatches) {
  testing::TempDir dir;
  dir.WriteFile("k/kernel.a", "a");
  dir.WriteFile("k/kernel.b", "b");
  // An hour on either side of now keeps the result independent of clock and file-time precision.
  auto before = base::Now() - 1h;
  auto after = base::Now() + 1h;
  EXPECT_EQ(*kernelInstalledSinceBoot(dir.Path("k/kernel.*"), before), true);
  EXPECT_EQ(*kernelInstalledSinceBoot(dir.Path("k/kernel.*"), after), false);
  auto none = kernelInstalledSinceBoot(dir.Path("k/none*"), before);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kNotRecorded));
  EXPECT_EQ(none.error().Text(), "not recorded by this system");
}

TEST(SystemCollector, UsersAndProcesses) {
  {
    Fixture f("sys-users-nofile");
    // The error kind decides here: kNotExist means nobody is logged in, while the plain error in
    // the next block is a failure.
    f.host->users = std::unexpected(base::MakeError(base::kNotExist, "open /var/run/utmp: gone"));
    auto ms = f.collect();
    EXPECT_EQ(find(ms, "connected_users_count")->Value, 0);
    EXPECT_EQ(f.warnings(), 0u);
    // This record is written on the success path, so the 0 was counted and is not the fallback.
    EXPECT_EQ(f.sink->WithMsg("collected user count")[0]["count"], 0);
  }
  {
    Fixture f("sys-users-fail");
    f.host->users = std::unexpected(base::MakeError("permission denied"));
    f.host->pids = std::unexpected(base::MakeError("proc unreadable"));
    auto ms = f.collect();
    EXPECT_EQ(find(ms, "connected_users_count")->Value, 0);
    // Both counts are still present with the value 0 although their sources failed, which is why
    // find's result can be dereferenced.
    EXPECT_EQ(find(ms, "processes_running_count")->Value, 0);
    auto w = f.sink->WithMsg("failed to get user count");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["level"], "WARN");
    EXPECT_EQ(w[0]["component"], "collector");
    EXPECT_EQ(w[0]["type"], "system");
    EXPECT_EQ(w[0]["error"], "permission denied");
    auto p = f.sink->WithMsg("failed to get process count");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["error"], "proc unreadable");
  }
}

// Three sources fail at once; the remaining readings must still arrive in their usual order and
// Collect must still succeed.
TEST(SystemCollector, SourceFailuresAreLoggedAndSkipped) {
  Fixture f("sys-fail");
  f.host->uptime = std::unexpected(base::MakeError("no uptime"));
  f.host->load = std::unexpected(base::MakeError("no loadavg"));
  f.host->info = std::unexpected(base::MakeError("no info"));
  auto c = f.make();
  auto r = c->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"system_reboot_required", "connected_users_count",
                                                 "processes_running_count"}));
  // The context is put in front of the cause, giving "failed to get uptime: no uptime".
  EXPECT_EQ(f.sink->WithMsg("failed to collect uptime")[0]["error"],
            "failed to get uptime: no uptime");
  EXPECT_EQ(f.sink->WithMsg("failed to collect load average")[0]["error"],
            "failed to get load average: no loadavg");
  EXPECT_EQ(f.sink->WithMsg("failed to collect system info")[0]["error"],
            "failed to get host info: no info");
  // The same Info failure that Collect just logs is returned to the caller by HealthCheck.
  auto hc = c->HealthCheck(base::Context::Background());
  ASSERT_FALSE(hc);
  EXPECT_EQ(hc.error().Text(), "system health check failed: no info");
}

TEST(SystemCollector, SystemInfoIsCachedFor15Minutes) {
  Fixture f("sys-info-cache");
  auto c = f.make();
  auto first = c->Collect(base::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(f.host->info_calls, 1);
  auto cached = cache::DefaultManager().GetAs<metrics::Metric>(InfoCacheKey(f.hostname));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Name, "system_info");
  // Stored for 15 minutes from the collection (less the moments since).
  auto ttl = cache::DefaultManager().TimeToLive(InfoCacheKey(f.hostname));
  // The upper bound is the full lifetime; the lower one leaves a minute for the time the test
  // itself takes.
  ASSERT_TRUE(ttl);
  EXPECT_LE(*ttl, 15min);
  EXPECT_GT(*ttl, 14min);

  // With the host now failing, a system_info reading in the second round can come just from the
  // cache, and info_calls stays at 1.
  f.host->info = std::unexpected(base::MakeError("would fail now"));
  auto second = c->Collect(base::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(f.host->info_calls, 1);
  ASSERT_EQ(second->back().Name, "system_info");
  EXPECT_EQ(second->back().Labels, first->back().Labels);
  // Not strictly later, since the clock may give the same value twice.
  EXPECT_GE(second->back().Timestamp, first->back().Timestamp);
  EXPECT_EQ(f.sink->WithMsg("using cached system info").size(), 1u);

  // Once the entry has expired the host is read again.
  cache::DefaultManager().Set(InfoCacheKey(f.hostname), *cached, -1s);
  // The host must answer again before the third round, or the expired entry would lead to a
  // failure instead of a fresh reading.
  f.host->info = someInfo();
  auto third = c->Collect(base::Context::Background());
  ASSERT_TRUE(third);
  EXPECT_EQ(f.host->info_calls, 2);
  EXPECT_EQ(third->back().Name, "system_info");
}

TEST(SystemCollector, InterfaceAndClose) {
  Fixture f("sys-iface");
  auto c = f.make();
  EXPECT_EQ(c->Name(), "system");
  EXPECT_TRUE(c->Enabled());
  EXPECT_TRUE(c->HealthCheck(base::Context::Background()));
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(f.sink->WithMsg("system collector closed").size(), 1u);
}

// The Linux host statistics over the fixture tree, end to end.
TEST(SystemCollector, FromLinuxFixture) {
  platform::linux_impl::Roots roots;
  roots.Proc = testing::SourcePath("tests/fixtures/linux-host/proc");
  roots.Etc = testing::SourcePath("tests/fixtures/linux-host/etc");
  roots.Utmp = testing::SourcePath("tests/fixtures/linux-host/no-utmp");
  auto host = std::make_shared<platform::linux_impl::LinuxHost>(roots);
  // The pattern points away from the machine running the test, so its own kernel cannot add a
  // reboot reading.
  auto c = NewCollector({.Enabled = true, .CollectUptime = true}, "sys-linux-fixture",
                        {WithLogger(log::Logger::Discard()), WithHost(host),
                         WithKernelPattern("/nonexistent/boot/kernel/kernel")});
  auto r = c->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  // Neither a reboot nor an update reading is expected: no file matches the pattern and no record
  // is stored for this host name.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"system_uptime", "system_load1", "system_load5",
                                                 "system_load15", "connected_users_count",
                                                 "processes_running_count", "system_info"}));
  EXPECT_EQ(find(*r, "system_uptime")->Value, 350735);
  EXPECT_EQ(find(*r, "system_load15")->Value, 0.59);
  EXPECT_EQ(find(*r, "connected_users_count")->Value, 0);
  EXPECT_EQ(find(*r, "processes_running_count")->Value, 3);
  // The reference stays valid because r, which owns the readings, lives to the end of the test.
  const auto& info = find(*r, "system_info")->Labels;
  EXPECT_EQ(info.at("os"), "linux");
  EXPECT_EQ(info.at("platform"), "debian");
  EXPECT_EQ(info.at("version"), "12.5");
  EXPECT_EQ(info.at("kernel_version"), "6.1.0-18-amd64");
}

}  // namespace
}  // namespace stelvarin::collectors::system
