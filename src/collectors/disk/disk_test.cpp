/*
 * Runs the disk collector against a fake host, a fake zfs program and a clock moved by hand, and
 * checks both the readings and the log messages. A test sets the host's answers and writes the zfs
 * output, then calls collect(), which runs one collection and condenses its gauges to one record
 * per filesystem. Host, clock and log sink are shared with the collector, so a test can change the
 * answers between collections and see what the cache does with them. The parser helpers are also
 * tested directly, with well-formed and malformed text.
 */
#include "collectors/disk/disk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/strings.h"
#include "tests/support/fake_host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::disk {
namespace {

using namespace std::chrono_literals;

platform::PartitionStat part(std::string dev, std::string mp, std::string fs) {
  return platform::PartitionStat{std::move(dev), std::move(mp), std::move(fs), {"rw"}};
}

// The three figures are set independently and need not add up; the collector divides used by total
// and passes free on as it is.
platform::UsageStat usage(uint64_t total, uint64_t used, uint64_t free) {
  platform::UsageStat u;
  u.Total = total;
  u.Used = used;
  u.Free = free;
  return u;
}

// What one filesystem contributed: its four readings in order, checked to agree on the
// mount point and labels.
struct Reported {
  std::string mountpoint;
  uint64_t total, used, free;
  bool operator==(const Reported&) const = default;
};

// Lets a failed comparison print a record as text, in the order total, used, free: "/ 100/40/60".
std::ostream& operator<<(std::ostream& os, const Reported& r) {
  return os << r.mountpoint << " " << r.total << "/" << r.used << "/" << r.free;
}

std::vector<Reported> reported(const std::vector<metrics::Metric>& ms) {
  std::vector<Reported> out;
  EXPECT_EQ(ms.size() % 4, 0u);
  // The bound i + 3 keeps an incomplete last group from being read past the end; the size check
  // above has already reported it.
  for (size_t i = 0; i + 3 < ms.size(); i += 4) {
    const std::string mp(ms[i].Labels.at("mountpoint"));
    EXPECT_EQ(ms[i].Name, "disk_usage_percent:" + mp);
    EXPECT_EQ(ms[i + 1].Name, "disk_total_bytes:" + mp);
    EXPECT_EQ(ms[i + 2].Name, "disk_used_bytes:" + mp);
    EXPECT_EQ(ms[i + 3].Name, "disk_free_bytes:" + mp);
    // The four readings of one filesystem must share type, labels and timestamp, since the
    // collector builds them from one label set and stamps a collection once.
    for (size_t j = i; j < i + 4; ++j) {
      EXPECT_EQ(ms[j].Type, metrics::kGauge);
      EXPECT_EQ(ms[j].Labels, ms[i].Labels);
      EXPECT_EQ(ms[j].Timestamp, ms[i].Timestamp);
    }
    // Gauge values are doubles. Converting back is exact for byte counts up to 2^53, far above the
    // figures used in these tests.
    Reported r{mp, static_cast<uint64_t>(ms[i + 1].Value), static_cast<uint64_t>(ms[i + 2].Value),
               static_cast<uint64_t>(ms[i + 3].Value)};
    // The percentage is worked out again from the byte readings, so a gauge that disagrees with
    // its neighbours fails in every test that goes through here.
    EXPECT_DOUBLE_EQ(ms[i].Value, static_cast<double>(r.used) / r.total * 100) << r;
    out.push_back(r);
  }
  return out;
}

// The fake host, the fake `zfs` first on PATH with a scenario directory of its own, and a
// collector with an injected clock.
class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // The fake directory goes in front of the old PATH, so zfs resolves to the fake while other
    // programs are still found.
    setenv("PATH", (testing::SourcePath("tests/fakebin") + ":" + old_path_).c_str(), 1);
    setenv("FAKE_ZFS_DIR", dir_.path().c_str(), 1);
    setenv("FAKE_ZFS_LOG", dir_.Path("calls.log").c_str(), 1);
    c_ = NewCollector("db-1", {WithLogger(log::Logger(sink_, log::Level::kDebug)), WithHost(host_),
                               WithClock(clock_)});
  }
  // The environment belongs to the whole process, so without this, tests that run later would
  // still find the fake zfs.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_ZFS_DIR");
    unsetenv("FAKE_ZFS_LOG");
  }
  // Sets what the next zfs run prints, its exit status and an optional delay. An empty sleep does
  // not remove a delay file written earlier; a caller that has used one must delete it.
  void listing(const std::string& out, int rc = 0, const std::string& sleep = "") {
    dir_.WriteFile("list.stdout", out);
    dir_.WriteFile("list.rc", std::to_string(rc));
    if (!sleep.empty()) dir_.WriteFile("list.sleep", sleep);
  }
  // One logged line is one run of zfs. Empty lines are dropped, so a log with nothing in it gives
  // an empty vector and not one empty call.
  std::vector<std::string> zfsCalls() const {
    auto text = testing::ReadFileOrEmpty(dir_.Path("calls.log"));
    std::vector<std::string> out;
    for (auto& l : base::Split(text, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  std::vector<Reported> collect(const base::Context& ctx = base::Context::Background()) {
    auto r = c_->Collect(ctx);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(r) << r.error().Text();
    // After a failure the empty vector lets the test run on to its own comparisons instead of
    // dereferencing a result that holds no readings.
    return r ? reported(*r) : std::vector<Reported>{};
  }
  size_t count(std::string_view msg) const { return sink_->WithMsg(msg).size(); }

  testing::TempDir dir_;
  std::string old_path_;
  // The collector holds the same object, so assigning to its fields takes effect the next time the
  // collector asks the host.
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  testing::ManualClock clock_ = testing::ManualClock::after(1h);
  std::shared_ptr<Collector> c_;
};

// The whole argument line is compared. The parser depends on these five columns in this order, so
// a change to the command has to be made here as well.
const char* const kZfsArgs = "list -Hp -t filesystem -o name,used,avail,quota,refquota";
// These texts must match the collector's log messages exactly, because the sink is searched by
// message.
const char* const kFallback = "zfs pool usage unavailable, reporting dataset usage";
const char* const kFolded = "zfs dataset folded into its pool";

// zroot/ROOT/default on /, zroot/tmp on /tmp, zroot/usr/home on /usr/home, then a second pool
// with two datasets; each mount point has its own filesystem figures too.
void zfsHost(testing::FakeHost& h) {
  h.partitions = std::vector<platform::PartitionStat>{
      part("zroot/ROOT/default", "/", "zfs"), part("zroot/tmp", "/tmp", "zfs"),
      part("zroot/usr/home", "/usr/home", "zfs"), part("tank/data", "/data", "zfs"),
      part("tank/data/logs", "/data/logs", "zfs")};
  h.usage_by_path = {{"/", usage(500, 100, 400)},
                     {"/tmp", usage(300, 10, 290)},
                     {"/usr/home", usage(700, 200, 500)},
                     {"/data", usage(90, 30, 60)},
                     {"/data/logs", usage(80, 20, 60)}};
}

// Used and available add up to 10000 for both pools: 1000 + 9000 for zroot, 4000 + 6000 for tank.
// The argument fills the refquota column of zroot/usr/home, the one value that tests vary.
std::string zfsRows(const std::string& home_refquota = "0") {
  return "zroot\t1000\t9000\t-\t0\n"
         "zroot/ROOT\t600\t9000\tnone\tnone\n"
         "zroot/ROOT/default\t600\t9000\t0\t0\n"
         "zroot/tmp\t50\t9000\t0\t0\n"
         "zroot/usr\t300\t9000\t0\t0\n"
         "zroot/usr/home\t300\t9000\t0\t" +
         home_refquota +
         "\n"
         "tank\t4000\t6000\t0\t0\n"
         "tank/data\t4000\t6000\t0\t0\n"
         "tank/data/logs\t100\t6000\t0\t0\n";
}

TEST_F(DiskTest, PoolsAreFoldedIntoOneFigure) {
  zfsHost(*host_);
  listing(zfsRows());
  // Each pool appears under the first of its datasets in mount order, with the pool row's figures.
  // The other three of the five mounts are folded, in the order checked below.
  EXPECT_EQ(collect(),
            (std::vector<Reported>{{"/", 10000, 1000, 9000}, {"/data", 10000, 4000, 6000}}));
  auto folded = sink_->WithMsg(kFolded);
  ASSERT_EQ(folded.size(), 3u);
  EXPECT_EQ(folded[0]["level"], "DEBUG");
  EXPECT_EQ(folded[0]["device"], "zroot/tmp");
  EXPECT_EQ(folded[0]["mountpoint"], "/tmp");
  EXPECT_EQ(folded[1]["device"], "zroot/usr/home");
  EXPECT_EQ(folded[2]["device"], "tank/data/logs");
  EXPECT_EQ(count(kFallback), 0u);
  // One listing for the whole collection, whatever the number of pools.
  EXPECT_EQ(zfsCalls(), std::vector<std::string>{kZfsArgs});

  // A second collection runs zfs again, since the listing is kept for one collection only, unlike
  // the partition list. The first gauge is the percentage: 1000 of 10000 is 10. The host label is
  // not among the three that Collect passes; the builder adds it.
  auto ms = *c_->Collect(base::Context::Background());
  EXPECT_EQ(ms[0].Labels, (metrics::Labels{{"device", "zroot/ROOT/default"},
                                           {"mountpoint", "/"},
                                           {"fstype", "zfs"},
                                           {"host", "db-1"}}));
  EXPECT_DOUBLE_EQ(ms[0].Value, 10.0);
  EXPECT_EQ(zfsCalls().size(), 2u);
}

TEST_F(DiskTest, ADatasetWithAQuotaIsReportedOnItsOwn) {
  zfsHost(*host_);
  listing(zfsRows("21474836480"));
  // With a refquota set, zroot/usr/home shows its own 700/200/500 instead of being folded, and
  // zroot still appears under /. That leaves two folded datasets, zroot/tmp and tank/data/logs.
  EXPECT_EQ(collect(), (std::vector<Reported>{{"/", 10000, 1000, 9000},
                                              {"/usr/home", 700, 200, 500},
                                              {"/data", 10000, 4000, 6000}}));
  EXPECT_EQ(count(kFolded), 2u);
}

TEST_F(DiskTest, AQuotaDatasetFirstDoesNotMarkItsPool) {
  host_->partitions = std::vector<platform::PartitionStat>{part("zroot/home", "/home", "zfs"),
                                                           part("zroot/ROOT", "/", "zfs")};
  host_->usage_by_path = {{"/home", usage(70, 20, 50)}, {"/", usage(500, 100, 400)}};
  listing("zroot\t1000\t9000\t0\t0\nzroot/home\t20\t50\t70\t0\nzroot/ROOT\t1\t9000\t0\t0\n");
  // The quota dataset comes first in the mount list but must not count as its pool's report. If it
  // did, / would be folded and the pool's 1000 + 9000 would appear nowhere.
  EXPECT_EQ(collect(), (std::vector<Reported>{{"/home", 70, 20, 50}, {"/", 10000, 1000, 9000}}));
}

TEST_F(DiskTest, QuotaColumns) {
  // Only plain decimal digits with a non-zero value count. Leading zeros are allowed, so "007" is
  // set and "00" is not; the last two rows sit on either side of the 64-bit limit, and the one
  // that does not fit counts as no quota.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"-", false},
      {"0", false},
      {"none", false},
      {"", false},
      {"1073741824", true},
      {"1", true},
      {"1G", false},
      {"-5", false},
      {"+5", false},
      {" 5", false},
      {"00", false},
      {"007", true},
      {"18446744073709551615", true},
      {"18446744073709551616", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quotaSet(c.text), c.want) << base::Quote(c.text);

  // A quota in either column marks the dataset.
  auto t = parseZfsList("a\t1\t2\t-\t5\nb\t1\t2\t5\t-\nc\t1\t2\tnone\t0\n");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(t->at("a").HasQuota);
  EXPECT_TRUE(t->at("b").HasQuota);
  EXPECT_FALSE(t->at("c").HasQuota);
}

TEST_F(DiskTest, ParseZfsList) {
  // One input covers several rules: blank lines are skipped, spaces before a line and carriage
  // returns after it are dropped, and a space inside a name is kept because fields are split at
  // tabs. zroot occurs twice and the later row wins, 3 and 4 replacing 10 and 20.
  auto t = parseZfsList(
      "\n  zroot\t10\t20\t0\t0\r\r\n\n   \nzroot/a b\t1\t2\t0\t0\nzroot\t3\t4\t0\t0\n\n");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, (zfsTable{{"zroot", {3, 4, false}}, {"zroot/a b", {1, 2, false}}}));
  EXPECT_TRUE(parseZfsList("").value().empty());

  // The first three cases fail on the number of fields, the rest on a number: a unit suffix, a
  // sign, an empty field, a value beyond 64 bits. In the third, a good first row does not save the
  // listing. The message quotes the line, so its tabs appear as \t.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"zroot\t1\t2\t0\n", "unexpected zfs list line \"zroot\\t1\\t2\\t0\""},
      {"zroot\t1\t2\t0\t0\t0\n", "unexpected zfs list line \"zroot\\t1\\t2\\t0\\t0\\t0\""},
      {"zroot\t1\t2\t0\t0\nzroot/x 1 2 0 0\n", "unexpected zfs list line \"zroot/x 1 2 0 0\""},
      {"zroot\t1.5K\t2\t0\t0",
       "zfs list line \"zroot\\t1.5K\\t2\\t0\\t0\": invalid number \"1.5K\""},
      {"zroot\t1\t-2\t0\t0", "zfs list line \"zroot\\t1\\t-2\\t0\\t0\": invalid number \"-2\""},
      {"zroot\t1\t\t0\t0", "zfs list line \"zroot\\t1\\t\\t0\\t0\": invalid number \"\""},
      {"zroot\t99999999999999999999\t2\t0\t0",
       "zfs list line \"zroot\\t99999999999999999999\\t2\\t0\\t0\": number "
       "\"99999999999999999999\" out of range"},
  };
  for (const auto& c : cases) {
    auto r = parseZfsList(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The cut is at the first slash: a name without one is returned whole, and one that starts with a
// slash gives an empty pool name.
TEST_F(DiskTest, PoolName) {
  EXPECT_EQ(zfsPoolName("zroot/ROOT/default"), "zroot");
  EXPECT_EQ(zfsPoolName("zroot"), "zroot");
  EXPECT_EQ(zfsPoolName("/x"), "");
}

// Without a usable listing, the first dataset of each pool is reported with its own figures
// and the warning, and the later ones are folded.
TEST_F(DiskTest, AFailedListingReportsEachPoolsFirstDataset) {
  // A listing is used whole or not at all: one bad row after good ones spoils it, and a non-zero
  // exit status discards output that would have parsed.
  struct Case {
    const char* name;
    std::string out;
    int rc;
    std::string sleep;
    std::string err;  // the warning's error
  } cases[] = {
      {"four fields", "zroot\t1000\t9000\t0\n", 0, "",
       "zfs list: unexpected zfs list line \"zroot\\t1000\\t9000\\t0\""},
      {"six fields", zfsRows() + "tank/x\t1\t2\t0\t0\t0\n", 0, "",
       "zfs list: unexpected zfs list line \"tank/x\\t1\\t2\\t0\\t0\\t0\""},
      {"unit suffix", "zroot\t1.2G\t9000\t0\t0\n", 0, "",
       "zfs list: zfs list line \"zroot\\t1.2G\\t9000\\t0\\t0\": invalid number \"1.2G\""},
      {"non-zero exit", zfsRows(), 1, "", "zfs list: exit status 1"},
      {"past the deadline", zfsRows(), 0, "5",
       "zfs list: signal: killed: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    // Takes away the delay of an earlier case, which listing() would leave in place, so the order
    // of the cases does not matter.
    std::remove(dir_.Path("list.sleep").c_str());
    zfsHost(*host_);
    listing(c.out, c.rc, c.sleep);
    // Only the sleeping listing runs under a short collection deadline.
    auto [ctx, cancel] = c.sleep.empty() ? base::WithCancel(base::Context::Background())
                                         : base::WithTimeout(base::Context::Background(), 300ms);
    // In the last case zfs would sleep for 5 seconds but is killed at the 300 ms deadline. The
    // datasets' own figures are still reported after that, because usage() is not bound to the
    // collection's context.
    EXPECT_EQ(collect(ctx), (std::vector<Reported>{{"/", 500, 100, 400}, {"/data", 90, 30, 60}}));
    cancel();
    auto warns = sink_->WithMsg(kFallback);
    // One warning for each pool, not for each dataset: the remaining three of the five datasets
    // are folded even though the figures are a fallback.
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0]["level"], "WARN");
    EXPECT_EQ(warns[0]["device"], "zroot/ROOT/default");
    EXPECT_EQ(warns[0]["error"], c.err);
    EXPECT_EQ(warns[1]["device"], "tank/data");
    EXPECT_EQ(count(kFolded), 3u);
  }
}

TEST_F(DiskTest, APoolMissingFromAGoodListing) {
  // Here the listing parses but gives no usable size for zroot: its own row is absent while a
  // child's is present, or used plus available is 0, or the sum 18446744073709551615 + 1 does not
  // fit in 64 bits.
  struct Case {
    const char* name;
    std::string out;
  } cases[] = {
      {"absent", "zroot/ROOT/default\t600\t9000\t0\t0\ntank\t4000\t6000\t0\t0\n"},
      {"size 0", "zroot\t0\t0\t0\t0\ntank\t4000\t6000\t0\t0\n"},
      {"size past 64 bits", "zroot\t18446744073709551615\t1\t0\t0\ntank\t4000\t6000\t0\t0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    zfsHost(*host_);
    listing(c.out);
    // The fallback is decided per pool: zroot shows its dataset's own 500/100/400 while tank still
    // gets 4000 + 6000 from the same listing.
    EXPECT_EQ(collect(),
              (std::vector<Reported>{{"/", 500, 100, 400}, {"/data", 10000, 4000, 6000}}));
    auto warns = sink_->WithMsg(kFallback);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0]["error"], "pool \"zroot\" not in zfs list");
  }
}

TEST_F(DiskTest, AnUnreadableDatasetIsWarnedAndItsPoolStaysReported) {
  zfsHost(*host_);
  listing("tank\t4000\t6000\t0\t0\n");  // zroot missing: its first dataset falls back
  host_->usage_by_path["/"] = std::unexpected(base::MakeError("statvfs /: permission denied"));
  // With zroot missing from the listing and / unreadable, there are no figures for the pool at
  // all. It still counts as dealt with, so /tmp and /usr/home do not step in for it.
  EXPECT_EQ(collect(), (std::vector<Reported>{{"/data", 10000, 4000, 6000}}));
  auto warns = sink_->WithMsg("failed to get disk usage");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["partition"], "zroot/ROOT/default");
  // The warning carries the error of reading the mount, not the one about the pool missing from
  // the listing.
  EXPECT_EQ(warns[0]["error"], "statvfs /: permission denied");
  EXPECT_EQ(count(kFolded), 3u);  // zroot's later datasets stay folded
}

TEST_F(DiskTest, NoZfsMountRunsNoZfs) {
  host_->partitions = std::vector<platform::PartitionStat>{part("/dev/ada0p2", "/", "ufs")};
  host_->usage = usage(100, 40, 60);
  // A valid listing is at hand, so the empty call log below shows that zfs was not started, not
  // that it failed.
  listing(zfsRows());
  EXPECT_EQ(collect(), (std::vector<Reported>{{"/", 100, 40, 60}}));
  EXPECT_TRUE(zfsCalls().empty());
}

TEST_F(DiskTest, SkipSetZeroSizeAndUnreadableMounts) {
  // Types are matched exactly, so TMPFS in capitals is reported, as is overlay, which is not in
  // the skip set. proc is not in it either and drops out only because its total is 0.
  host_->partitions = std::vector<platform::PartitionStat>{
      part("devfs", "/dev", "devfs"),     part("tmpfs", "/tmp", "tmpfs"),
      part("/a", "/mnt/a", "nullfs"),     part("TMPFS", "/upper", "TMPFS"),
      part("proc", "/proc", "proc"),      part("/dev/ada1", "/broken", "ufs"),
      part("/dev/ada0p2", "/usr", "ufs"), part("overlay", "/var/lib/x", "overlay")};
  host_->usage_by_path = {{"/upper", usage(10, 5, 5)},
                          {"/proc", usage(0, 0, 0)},
                          {"/broken", std::unexpected(base::MakeError("statvfs /broken: EIO"))},
                          {"/usr", usage(100, 25, 75)},
                          {"/var/lib/x", usage(40, 10, 30)}};
  EXPECT_EQ(collect(),
            (std::vector<Reported>{
                {"/upper", 10, 5, 5}, {"/usr", 100, 25, 75}, {"/var/lib/x", 40, 10, 30}}));
  auto skipped = sink_->WithMsg("skipping partition");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_EQ(skipped[0]["device"], "devfs");
  EXPECT_EQ(skipped[0]["mountpoint"], "/dev");
  EXPECT_EQ(skipped[0]["fstype"], "devfs");
  EXPECT_EQ(skipped[2]["fstype"], "nullfs");
  // Only the unreadable mount is warned; the zero-size one is left out silently.
  auto warns = sink_->WithMsg("failed to get disk usage");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["partition"], "/dev/ada1");
  EXPECT_EQ(warns[0]["error"], "statvfs /broken: EIO");
  // Three skips, one warning and the three routine messages make seven, so a message about the
  // zero-size mount would break this count.
  EXPECT_EQ(sink_->Records().size(),
            skipped.size() + warns.size() + 3);  // + collecting, refreshed cache, collected
}

TEST_F(DiskTest, PartitionCache) {
  host_->partitions = std::vector<platform::PartitionStat>{part("/dev/ada0p2", "/", "ufs")};
  host_->usage = usage(100, 40, 60);
  collect();
  // Nine minutes is inside the ten-minute lifetime, so the second collection is served from the
  // cache. The two minutes added later bring the age to eleven.
  clock_.advance(9min);
  collect();
  EXPECT_EQ(host_->partitions_calls, 1);
  EXPECT_EQ(count("using cached disk partitions"), 1u);
  EXPECT_EQ(sink_->WithMsg("using cached disk partitions")[0]["count"], 1);

  // Expired: read again; a failed refresh serves the old list and keeps its expiry, so the
  // next collection tries again.
  clock_.advance(2min);
  host_->partitions = std::unexpected(base::MakeError("mounts unreadable"));
  EXPECT_EQ(collect(), (std::vector<Reported>{{"/", 100, 40, 60}}));
  EXPECT_EQ(host_->partitions_calls, 2);
  auto warn = sink_->WithMsg("failed to refresh disk partitions, using cached");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "mounts unreadable");
  collect();
  EXPECT_EQ(host_->partitions_calls, 3);

  // A successful read replaces the old list outright: / is gone and /var is reported. It also
  // starts a new lifetime, so the collection after it leaves the count at 4.
  host_->partitions = std::vector<platform::PartitionStat>{part("/dev/ada0p3", "/var", "ufs")};
  EXPECT_EQ(collect(), (std::vector<Reported>{{"/var", 100, 40, 60}}));
  collect();
  EXPECT_EQ(host_->partitions_calls, 4);

  // The health check reads afresh.
  ASSERT_TRUE(c_->HealthCheck(base::Context::Background()));
  EXPECT_EQ(host_->partitions_calls, 5);
  host_->partitions = std::unexpected(base::MakeError("mounts unreadable"));
  // The check fails although a usable list is still cached, because it does not fall back on the
  // cache as a collection does.
  auto hc = c_->HealthCheck(base::Context::Background());
  ASSERT_FALSE(hc);
  EXPECT_EQ(hc.error().Text(), "disk collector health check failed: mounts unreadable");
}

// A mount point that no longer holds the mount the cached list names is left out at once and the
// list is read again at the next collection; one that did not hold a mount of its own when the
// list was read is left out, and one that could not be examined then is reported as listed.
TEST_F(DiskTest, AMountThatChangedSinceTheListIsLeftOut) {
  // The identity /data has when the list is read. The case with another filesystem answers with 8
  // in place of 7 and leaves the other fields equal.
  const platform::MountID listed{7, {}, {}};
  struct Case {
    const char* name;
    base::Result<std::optional<platform::MountID>> at_list;
    base::Result<std::optional<platform::MountID>> later;
    bool reported_later;  // /data in the second collection
    const char* error;    // of the warning; "" for none, nullptr for no warning at all
  } cases[] = {
      {"still mounted", listed, listed, true, nullptr},
      {"unmounted", listed, std::optional<platform::MountID>(), false, ""},
      {"another filesystem mounted there", listed, std::optional<platform::MountID>({8, {}, {}}),
       false, ""},
      {"the mount point removed", listed, std::unexpected(base::MakeError("lstat /data: ENOENT")),
       false, "lstat /data: ENOENT"},
      {"no mount of its own when listed", std::optional<platform::MountID>(), listed, false,
       nullptr},
      {"not examinable when listed", std::unexpected(base::MakeError("lstat /data: EACCES")),
       std::optional<platform::MountID>(), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    // Each case needs a new collector, since the old one would serve the partition list and mount
    // identities cached in the case before.
    c_ = NewCollector("db-1", {WithLogger(log::Logger(sink_, log::Level::kDebug)), WithHost(host_),
                               WithClock(clock_)});
    host_->partitions_calls = 0;
    host_->partitions = std::vector<platform::PartitionStat>{part("/dev/vda1", "/", "ext4"),
                                                             part("/dev/loop0", "/data", "ext4")};
    host_->usage_by_path = {{"/", usage(1000, 400, 600)}, {"/data", usage(64, 4, 60)}};
    host_->mount_ids = {{"/data", c.at_list}};
    const bool listed_ok = c.at_list && *c.at_list;
    // Only a path that held no mount of its own is missing from the first collection. An error at
    // listing time leaves it in, because then there is nothing to compare with.
    EXPECT_EQ(collect().size(), listed_ok || !c.at_list ? 2u : 1u);

    // The directory under the mount now shows the root filesystem's figures.
    host_->mount_ids = {{"/data", c.later}};
    host_->usage_by_path["/data"] = usage(1000, 400, 600);
    std::vector<Reported> want = {{"/", 1000, 400, 600}};
    if (c.reported_later) want.push_back({"/data", 1000, 400, 600});
    EXPECT_EQ(collect(), want);
    auto warns = sink_->WithMsg("mount point no longer holds the listed filesystem");
    ASSERT_EQ(warns.size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_EQ(warns[0]["level"], "WARN");
      EXPECT_EQ(warns[0]["device"], "/dev/loop0");
      EXPECT_EQ(warns[0]["mountpoint"], "/data");
      EXPECT_EQ(warns[0]["fstype"], "ext4");
      if (*c.error) {
        EXPECT_EQ(warns[0]["error"], c.error);
      } else {
        EXPECT_FALSE(warns[0].contains("error"));
      }
    }
    // This message is logged in both collections so far, since the path is left out each time
    // without the list being expired.
    EXPECT_EQ(count("skipping partition that is not a mount of its own"),
              c.at_list && !*c.at_list ? 2u : 0u);

    // A changed mount has the list read again at the next collection, and only then.
    EXPECT_EQ(host_->partitions_calls, 1);
    collect();
    EXPECT_EQ(host_->partitions_calls, c.error ? 2 : 1);
    // The third collection has recorded what /data holds now as the new state to compare with, so
    // the fourth finds no change and uses the cache. This holds even where the path is now
    // unmounted or cannot be examined.
    collect();
    EXPECT_EQ(host_->partitions_calls, c.error ? 2 : 1);
  }
}

TEST_F(DiskTest, AnEmptyListIsNoCache) {
  host_->partitions = std::vector<platform::PartitionStat>{};
  EXPECT_TRUE(collect().empty());
  EXPECT_TRUE(collect().empty());
  // Both reads succeeded, yet an empty list is never served from the cache, so each collection
  // asked the host.
  EXPECT_EQ(host_->partitions_calls, 2);
  // With nothing cached a failure fails the collection.
  host_->partitions = std::unexpected(base::MakeError("mounts unreadable"));
  // Collect is called directly because the collect() helper treats an error as a test failure.
  auto r = c_->Collect(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to get disk partitions: mounts unreadable");
}

TEST_F(DiskTest, ConcurrentFirstCollectionsReadThePartitionsOnce) {
  host_->partitions = std::vector<platform::PartitionStat>{part("/dev/ada0p2", "/", "ufs")};
  host_->usage = usage(100, 40, 60);
  // The first reader holds the refresh long enough for the others to queue behind it.
  host_->partitions_hook = [] { std::this_thread::sleep_for(100ms); };
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Calls the cache function itself, so that the threads contend for the partition list and
      // nothing else. Those that waited must find the first one's list when they check again under
      // the exclusive lock.
      auto r = c_->getPartitionsWithCache(base::Context::Background());
      if (r && (*r)->size() == 1) ++ok;
    });
  }
  // The threads use ok and the fixture by reference, so they have to finish before the counters
  // are read and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(host_->Calls(host_->partitions_calls), 1);
}

}  // namespace
}  // namespace stelvarin::collectors::disk
