#include "collectors/security/bruteforce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "collectors/security/test_util.h"

namespace stelvarin::collectors::security {
namespace {

using namespace std::chrono_literals;
using testutil::names;
using testutil::value;

// A minute boundary, so that a failure at now - i * 5 min falls into bucket i.
const base::Time kNow = base::FromUnixSeconds(1797361200);

struct Detector {
  explicit Detector(base::Duration history) : state(kNow - history) {}

  // count failures in five-minute bucket i (0 is the current one).
  void inBucket(int i, int count, const std::string& ip = "") {
    for (int k = 0; k < count; ++k) state.recordFailure(ip, kNow - i * 5min - (i == 0 ? 10s : 0s));
  }
  std::vector<metrics::Metric> metrics(base::Time now = kNow) {
    std::vector<metrics::Metric> out;
    metrics::Builder b("h", now);
    state.appendMetrics(now, b, out);
    return out;
  }

  bruteForceState state;
};

TEST(BruteForce, NoUsualCountInTheFirstHour) {
  Detector d(55min);  // 11 intervals
  d.inBucket(0, 100);
  auto ms = d.metrics();
  EXPECT_EQ(names(ms),
            (std::vector<std::string>{"security_failed_logins_5m", "security_failed_logins_burst",
                                      "security_failed_logins_max_ip_10m"}));
  EXPECT_EQ(value(ms, "security_failed_logins_5m"), 100);
  EXPECT_EQ(value(ms, "security_failed_logins_burst"), 0);
  for (const auto& m : ms) {
    EXPECT_EQ(m.Timestamp, kNow);
    EXPECT_EQ(m.Labels.at("host"), "h");
  }
}

TEST(BruteForce, AnEarlierFirstFailureLengthensTheHistory) {
  Detector d(10min);
  d.inBucket(13, 1);  // an hour and five minutes ago, before the collector started
  d.inBucket(0, 50);
  auto ms = d.metrics();
  EXPECT_EQ(value(ms, "security_failed_logins_usual_5m"), 0);
  EXPECT_EQ(value(ms, "security_failed_logins_burst"), 50);
}

TEST(BruteForce, BurstNeedsFiftyAndTenTimesTheUsualCount) {
  struct Case {
    int usual;
    int current;
    double burst;
  } cases[] = {{0, 49, 0}, {0, 50, 50}, {6, 59, 0}, {6, 60, 60}, {6, 100, 100}};
  for (const auto& c : cases) {
    Detector d(1h);  // 12 intervals
    for (int i = 1; i <= 12; ++i) d.inBucket(i, c.usual);
    d.inBucket(0, c.current);
    auto ms = d.metrics();
    EXPECT_EQ(value(ms, "security_failed_logins_usual_5m"), c.usual) << c.current;
    EXPECT_EQ(value(ms, "security_failed_logins_5m"), c.current);
    EXPECT_EQ(value(ms, "security_failed_logins_burst"), c.burst) << c.usual << " " << c.current;
  }
}

TEST(BruteForce, UsualIsTheUpperMiddleValue) {
  {
    Detector d(65min);  // 13 intervals
    int counts[] = {13, 0, 8, 0, 5, 0, 3, 0, 2, 0, 1, 0, 1};
    for (int i = 0; i < 13; ++i) d.inBucket(i + 1, counts[i]);
    EXPECT_EQ(value(d.metrics(), "security_failed_logins_usual_5m"), 1);
  }
  {
    Detector d(1h);
    for (int i = 1; i <= 12; ++i) d.inBucket(i, i % 2 == 0 ? 2 : 0);
    EXPECT_EQ(value(d.metrics(), "security_failed_logins_usual_5m"), 2);
  }
  {
    // The history is at most a day of intervals, however long ago the start was.
    Detector d(48h);
    for (int i = 1; i <= 288; ++i) d.inBucket(i, i <= 150 ? 4 : 0);
    EXPECT_EQ(value(d.metrics(), "security_failed_logins_usual_5m"), 4);
  }
}

TEST(BruteForce, PerMinuteCountsExpireAfterADayAndFiveMinutes) {
  Detector d(2h);
  d.state.recordFailure("", kNow - 86700s);
  d.state.recordFailure("", kNow - 86760s);
  (void)d.metrics();
  EXPECT_EQ(d.state.perMinute().size(), 1u);
  EXPECT_EQ(d.state.perMinute().begin()->first, base::UnixSeconds(kNow - 86700s));
}

TEST(BruteForce, TenMinuteCountsPerAddress) {
  Detector d(2h);
  for (int i = 0; i < 9; ++i) d.state.recordFailure("192.0.2.9", kNow - 1min);
  d.state.recordFailure("192.0.2.10", kNow - 600s);  // exactly ten minutes ago: out
  d.state.recordFailure("192.0.2.10", kNow);         // exactly now: in
  auto ms = d.metrics();
  EXPECT_EQ(value(ms, "security_failed_logins_max_ip_10m"), 9);
  EXPECT_EQ(testutil::find(ms, "security_failed_logins_ip_10m"), nullptr);

  Detector seven(2h);
  int counts[] = {10, 30, 12, 10, 25, 11, 10};
  const char* ips[] = {"10.0.0.7", "10.0.0.1", "10.0.0.3", "10.0.0.5",
                       "10.0.0.2", "10.0.0.4", "10.0.0.6"};
  for (int i = 0; i < 7; ++i) {
    for (int k = 0; k < counts[i]; ++k) seven.state.recordFailure(ips[i], kNow - 2min);
  }
  seven.state.recordFailure("10.0.0.8", kNow - 2min);
  ms = seven.metrics();
  EXPECT_EQ(value(ms, "security_failed_logins_max_ip_10m"), 30);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& m : ms) {
    if (m.Name == "security_failed_logins_ip_10m") got.emplace_back(m.Labels.at("ip"), m.Value);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"10.0.0.1", 30},
                                                              {"10.0.0.2", 25},
                                                              {"10.0.0.3", 12},
                                                              {"10.0.0.4", 11},
                                                              {"10.0.0.5", 10}}));
}

TEST(FailureLog, EvictsTheAddressWithTheOldestLatestFailure) {
  failureLog log;
  const base::Time t0 = kNow - 50min;
  for (int i = 0; i < 10000; ++i)
    log.add("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0 + i * 1ms);
  // The first address fails again, so its latest failure is now the newest of all.
  log.add("10.1.0.0", kNow);
  EXPECT_EQ(log.size(), 10000u);
  // A known address evicts nothing; a new one evicts the address whose latest failure is the
  // oldest: 10.1.0.1.
  log.add("10.1.0.5", kNow);
  EXPECT_EQ(log.size(), 10000u);
  log.add("192.0.2.1", kNow);
  EXPECT_EQ(log.size(), 10000u);
  EXPECT_TRUE(log.contains("10.1.0.0"));
  EXPECT_FALSE(log.contains("10.1.0.1"));
  EXPECT_TRUE(log.contains("10.1.0.2"));
  EXPECT_TRUE(log.contains("192.0.2.1"));
  log.add("192.0.2.2", kNow);
  EXPECT_FALSE(log.contains("10.1.0.2"));
  EXPECT_TRUE(log.contains("10.1.0.5"));
}

TEST(FailureLog, BeforeAndPrune) {
  failureLog log;
  const base::Time login = kNow;
  log.add("a", login - 1h);  // exactly an hour before: counts
  log.add("a", login - 1h - 1ns);
  log.add("a", login - 1s);
  log.add("a", login);  // the login's own instant: does not count
  EXPECT_EQ(log.before("a", login), 2);
  EXPECT_EQ(log.before("unknown", login), 0);
  // A repeated message: several failures at one time.
  log.add("r", login - 1min, 3);
  EXPECT_EQ(log.before("r", login), 3);
  const auto recent = log.within(login, 10min);
  auto r = std::find_if(recent.begin(), recent.end(), [](const ipCount& c) { return c.IP == "r"; });
  ASSERT_NE(r, recent.end());
  EXPECT_EQ(r->Count, 3);

  log.add("b", kNow - 2h);
  log.add("c", kNow - 3h);
  log.add("c", kNow - 10min);
  log.prune(kNow);
  EXPECT_FALSE(log.contains("b"));
  EXPECT_EQ(log.times("a"), (std::vector<base::Time>{login - 1h, login - 1s, login}));
  EXPECT_EQ(log.times("c"), (std::vector<base::Time>{kNow - 10min}));
  // The eviction goes by each address's latest failure, whatever the order they were added in:
  // x's failure of 90 minutes ago, added last, does not make x the oldest, and once pruned it
  // leaves x's latest as it was.
  failureLog small(2);
  small.add("x", kNow - 5min);
  small.add("y", kNow - 30min);
  small.add("x", kNow - 90min);
  small.prune(kNow);
  small.add("z", kNow);
  EXPECT_TRUE(small.contains("x"));
  EXPECT_FALSE(small.contains("y"));
  EXPECT_TRUE(small.contains("z"));
}

// Failures on a second and within it keep their order with whole-second bounds: the counts of
// the table equal those taken from the times themselves.
TEST(FailureLog, ExactAtWholeSecondBounds) {
  const std::vector<base::Time> times = {
      kNow - 1h - 1ns, kNow - 1h,          kNow - 1h + 1ns, kNow - 10min, kNow - 10min + 300ms,
      kNow - 599s,     kNow - 1s - 999ms,  kNow - 1ns,      kNow,         kNow + 1ns,
      kNow + 500ms,    kNow + 999999999ns, kNow + 1s,
  };
  failureLog log;
  for (const auto& t : times) log.add("a", t);
  for (base::Time at : {kNow, kNow + 1s, kNow - 10min}) {
    int64_t ten = 0, hour = 0;
    for (const auto& t : times) {
      if (at - 10min < t && t <= at) ++ten;
      if (at - 1h <= t && t < at) ++hour;
    }
    EXPECT_EQ(log.within(at, 10min), (std::vector<ipCount>{{"a", ten}}));
    EXPECT_EQ(log.before("a", at), hour);
  }
  EXPECT_EQ(log.resolution(), 1);
  EXPECT_EQ(log.imprecise(), 0);
}

// A flood of failures from many addresses at distinct times: the table never takes more than
// its bytes, keeps every failure in wider slots (counted as imprecise), and goes back to slots
// of a second once the old counts expire.
TEST(FailureLog, AFloodStaysWithinTheBytes) {
  constexpr size_t kBytes = size_t{128} << 10;
  failureLog log(kMaxFailureAddresses, kBytes);
  int64_t added = 0;
  size_t peak = 0;
  for (int s = 0; s < 3600; ++s) {
    for (int k = 0; k < 10; ++k) {
      const int a = (s * 10 + k) % 300;
      log.add("10.3." + std::to_string(a / 256) + "." + std::to_string(a % 256),
              kNow - 1h + s * 1s + k * 70ms);
      ++added;
      peak = std::max(peak, log.bytes());
    }
  }
  EXPECT_LE(peak, kBytes);
  EXPECT_EQ(log.size(), 300u);
  int64_t total = 0;
  for (const auto& c : log.totals()) total += c.Count;
  EXPECT_EQ(total, added);
  EXPECT_GT(log.resolution(), 1);
  EXPECT_GT(log.imprecise(), 0);
  EXPECT_EQ(log.evicted(), 0);

  // An hour later everything has expired; each prune halves the slots again.
  log.prune(kNow + 1h + 1s);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.bytes(), 0u);
  for (int i = 0; i < 13; ++i) log.prune(kNow + 1h + 1s);
  EXPECT_EQ(log.resolution(), 1);
  const int64_t imprecise = log.imprecise();
  log.add("192.0.2.1", kNow + 1h + 2s);
  EXPECT_EQ(log.imprecise(), imprecise);
}

// A table too small for its addresses pushes out the one whose latest failure is the oldest,
// and counts what it held.
TEST(FailureLog, AddressesPastTheBytesPushOutTheOldest) {
  failureLog log(kMaxFailureAddresses, 4096);
  for (int i = 0; i < 100; ++i) log.add("10.4.0." + std::to_string(i), kNow + i * 1s, 2);
  EXPECT_LE(log.bytes(), 4096u);
  EXPECT_LT(log.size(), 100u);
  EXPECT_TRUE(log.contains("10.4.0.99"));
  EXPECT_FALSE(log.contains("10.4.0.0"));
  EXPECT_EQ(log.evicted(), 2 * (100 - static_cast<int64_t>(log.size())));
}

}  // namespace
}  // namespace stelvarin::collectors::security
