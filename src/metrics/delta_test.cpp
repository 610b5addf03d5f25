/*
 * Checks which readings the delta tracker lets through, how it builds its keys and how it drops
 * old ones. A test feeds readings to a tracker wired to a manual clock and a memory log, moves the
 * clock between them, then compares the returned decision and the logged record. A decision also
 * updates the tracker: asking about an unknown key adds it and asking about a known one refreshes
 * it. The order of the calls, assertions included, is therefore part of each scenario.
 */
#include "metrics/delta.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "tests/support/manual_clock.h"

namespace stelvarin::metrics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A tracker with a clock the test moves and a debug-level memory log.
struct Fixture {
  // Zero arguments select the tracker's own defaults; the tests below expect 1 %, 5 minutes and a
  // limit of 10000 entries from them.
  explicit Fixture(int maxEntries = 0, double threshold = 0, base::Duration maxAge = {})
      : sink(std::make_shared<log::MemorySink>()),
        tracker(threshold, maxAge, maxEntries,
                log::Logger(sink, log::Level::kDebug).With("component", "delta"), clock) {}

  void Advance(base::Duration d) { clock.advance(d); }
  // Gives the message of the newest record, or an empty text when nothing was logged, so call it
  // directly after the decision it should describe.
  std::string LastMsg() const {
    auto records = sink->Records();
    return records.empty() ? "" : records.back().value("msg", "");
  }

  // Declared before tracker, as is clock: members are initialised in declaration order, and the
  // tracker's initialiser uses both.
  std::shared_ptr<log::MemorySink> sink;
  // The steady time starts 1000 h after its epoch.
  stelvarin::testing::ManualClock clock = [] {
    stelvarin::testing::ManualClock c;
    c.advance(hours(1000));
    return c;
  }();
  DeltaTracker tracker;
};

// The timestamp comes from the real clock, not the fixture's, so age in these tests depends on
// Advance alone. Readings built with the default name and labels share one key.
Metric reading(const MetricType& type, double value, std::string name = "m",
               Labels labels = {{"host", "web1"}}) {
  return Metric{base::Now(), type, std::move(name), value, std::move(labels)};
}

struct Step {
  MetricType type;
  double value;
  base::Duration after{0};  // clock advance before this reading
};

// msg matters beside want because several rules give the same answer: a reading sent for its age
// and one sent for its change both return true, and only the logged message tells them apart.
struct Case {
  const char* name;
  std::vector<Step> history;
  Step reading;
  bool want;
  const char* msg;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ShouldSendRules : public ::testing::TestWithParam<Case> {};

// Decisions on the history are not checked here; those readings only bring the tracker into the
// state in which the last one is judged.
TEST_P(ShouldSendRules, Decides) {
  const Case& c = GetParam();
  Fixture f;  // defaults: 1 %, 5 min
  for (const Step& s : c.history) {
    f.Advance(s.after);
    f.tracker.ShouldSend(reading(s.type, s.value));
  }
  f.Advance(c.reading.after);
  EXPECT_EQ(f.tracker.ShouldSend(reading(c.reading.type, c.reading.value)), c.want);
  EXPECT_EQ(f.LastMsg(), c.msg);
}

// These texts are compared in full with the logged messages, so rewording one in the tracker means
// changing it here too.
const char* kFirst = "First time metric - sending";
const char* kTypeChanged = "Metric type changed - sending";
const char* kMaxAge = "Max age exceeded - sending";
const char* kCounterRose = "Counter increased - sending";
const char* kSignificant = "Significant change detected - sending";
const char* kSkip = "Skipping metric - no significant change";

// The threshold is inclusive and relative to the old value's magnitude: 100 to 101 is exactly 1 %
// and goes out, 100 to 100.9 is 0.9 % and does not, and -50 to -50.5 is 0.5 / 50 = 1 %. The age
// limit is exclusive, so 5 minutes sharp still skips. A counter's rise is sent however small (1000
// to 1000.5), while its fall has to reach the threshold: 11 to 10 is about 9 %, 1000 to 999 only
// 0.1 %. Case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ShouldSendRules,
    ::testing::Values(
        Case{"new_key", {}, {kGauge, 5}, true, kFirst},
        Case{"exactly_one_percent", {{kGauge, 100}}, {kGauge, 101}, true, kSignificant},
        Case{"just_under_one_percent", {{kGauge, 100}}, {kGauge, 100.9}, false, kSkip},
        Case{"one_percent_of_negative", {{kGauge, -50}}, {kGauge, -50.5}, true, kSignificant},
        Case{"exactly_max_age", {{kGauge, 7}}, {kGauge, 7, minutes(5)}, false, kSkip},
        Case{
            "past_max_age", {{kGauge, 7}}, {kGauge, 7, minutes(5) + nanoseconds(1)}, true, kMaxAge},
        Case{"max_age_from_last_send_not_last_seen",
             {{kGauge, 7}, {kGauge, 7, minutes(4)}},
             {kGauge, 7, minutes(1) + nanoseconds(1)},
             true,
             kMaxAge},
        Case{"counter_equal", {{kCounter, 10}}, {kCounter, 10}, false, kSkip},
        Case{"counter_risen", {{kCounter, 10}}, {kCounter, 11}, true, kCounterRose},
        Case{"counter_risen_below_threshold",
             {{kCounter, 1000}},
             {kCounter, 1000.5},
             true,
             kCounterRose},
        Case{"counter_reset", {{kCounter, 11}}, {kCounter, 10}, true, kSignificant},
        Case{"counter_fell_slightly", {{kCounter, 1000}}, {kCounter, 999}, false, kSkip},
        Case{"gauge_rise_below_threshold", {{kGauge, 1000}}, {kGauge, 1000.5}, false, kSkip},
        Case{"old_zero_new_zero", {{kGauge, 0}}, {kGauge, 0}, false, kSkip},
        Case{"old_zero_new_tiny", {{kGauge, 0}}, {kGauge, 0.001}, true, kSignificant},
        Case{"old_zero_new_nan", {{kGauge, 0}}, {kGauge, kNaN}, true, kSignificant},
        Case{"old_nan", {{kGauge, kNaN}}, {kGauge, 5}, false, kSkip},
        Case{"new_nan", {{kGauge, 5}}, {kGauge, kNaN}, false, kSkip},
        Case{"empty_type_after_gauge", {{kGauge, 5}}, {"", 5}, true, kTypeChanged},
        Case{"gauge_after_empty_type", {{"", 5}}, {kGauge, 5}, true, kTypeChanged},
        Case{"empty_type_is_no_counter", {{"", 1000}}, {"", 1000.5}, false, kSkip}),
    [](const auto& info) { return std::string(info.param.name); });

// Skipped readings must not move the baseline. Were 100.9 taken as the new one, 101 would be a
// change of about 0.1 % and a slow drift would never be reported.
TEST(DeltaTracker, DriftIsMeasuredAgainstTheLastSentValue) {
  Fixture f;
  EXPECT_TRUE(f.tracker.ShouldSend(reading(kGauge, 100)));
  EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 100.5)));
  EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 100.9)));
  EXPECT_TRUE(f.tracker.ShouldSend(reading(kGauge, 101)));
  // Now compared with 101.
  EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 101.9)));
  // 99 lies 2 below 101, about 1.98 %, so a fall counts like a rise.
  EXPECT_TRUE(f.tracker.ShouldSend(reading(kGauge, 99)));
}

TEST(DeltaTracker, LogsTheDecisionWithItsAttributes) {
  Fixture f;
  f.tracker.ShouldSend(reading(kGauge, 0, "load"));
  f.tracker.ShouldSend(reading(kGauge, 3, "load"));
  auto sig = f.sink->WithMsg(kSignificant);
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0]["component"], "delta_tracker");
  EXPECT_EQ(sig[0]["metric"], "load");
  EXPECT_EQ(sig[0]["old_value"], 0.0);
  EXPECT_EQ(sig[0]["new_value"], 3.0);
  // A change from zero has no finite percentage; it is reported as 100.
  EXPECT_EQ(sig[0]["percent_change"], 100.0);
  EXPECT_EQ(sig[0]["threshold"], 1.0);
  // The derived "component" replaced the one given, so it appears once.
  auto line = f.sink->Lines().back();
  EXPECT_EQ(line.find("\"component\""), line.rfind("\"component\""));

  f.tracker.ShouldSend(reading(kGauge, -3, "load"));
  auto neg = f.sink->WithMsg(kSignificant);
  // WithMsg returns all matching records since the start, so the new one is at index 1.
  ASSERT_EQ(neg.size(), 2u);
  // The logged change keeps its sign: (-3 - 3) / 3 is -200 %.
  EXPECT_EQ(neg[1]["percent_change"], -200.0);

  // The value stays at -3, which leaves age as the only reason to send.
  f.Advance(minutes(6));
  f.tracker.ShouldSend(reading(kGauge, -3, "load"));
  auto aged = f.sink->WithMsg(kMaxAge);
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0]["time_since_last"], "6m0s");
  EXPECT_EQ(aged[0]["max_age"], "5m0s");
}

// Labels keeps its pairs sorted by key alone, which is not always the order of the joined
// "key=value" texts; the cases below pick labels where the two differ. Without labels the braces
// are left out.
TEST(DeltaTracker, MetricKeySortsTheKeyValueTexts) {
  EXPECT_EQ(createMetricKey(reading(kGauge, 1, "m", {})), "m");
  EXPECT_EQ(createMetricKey(
                reading(kGauge, 1, "agent_collector_up", {{"host", "web1"}, {"collector", "cpu"}})),
            "agent_collector_up{collector=cpu,host=web1}");
  EXPECT_EQ(createMetricKey(reading(kGauge, 1, "m", {{"b", "2"}, {"a", "1"}})), "m{a=1,b=2}");
  // "a-=x" sorts before "a=z" although the key "a" sorts before "a-".
  EXPECT_EQ(createMetricKey(reading(kGauge, 1, "m", {{"a", "z"}, {"a-", "x"}})), "m{a-=x,a=z}");
  // The key "a" sorts before "a=b", yet "a=b=d" comes before "a=c" because 'b' is less than 'c'.
  EXPECT_EQ(createMetricKey(reading(kGauge, 1, "m", {{"a", "c"}, {"a=b", "d"}})), "m{a=b=d,a=c}");
  EXPECT_EQ(createMetricKey(reading(kGauge, 1, "m", {{"a", "1"}, {"ab", "2"}})), "m{a=1,ab=2}");
  // The empty key sorts first, but "!=y" sorts before "=x".
  EXPECT_EQ(createMetricKey(reading(kGauge, 1, "m", {{"", "x"}, {"!", "y"}})), "m{!=y,=x}");

  // Type, value and timestamp take no part in the key.
  Fixture f;
  EXPECT_TRUE(f.tracker.ShouldSend(reading(kGauge, 1, "m", {{"a", "z"}, {"a-", "x"}})));
  // The same labels listed in another order reach the same state, hence a skip.
  EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 1, "m", {{"a-", "x"}, {"a", "z"}})));
  EXPECT_TRUE(f.tracker.ShouldSend(reading(kGauge, 1, "m", {{"a", "z"}})));
}

// Texts of every length around the widths the key is copied in come out whole and in place.
TEST(DeltaTracker, MetricKeyHoldsTextsOfEveryLength) {
  for (size_t n = 0; n <= 70; ++n) {
    std::string text;
    // Cycling through the alphabet makes a lost or shifted byte show up in the comparison.
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    const std::string name = "n" + text;
    EXPECT_EQ(createMetricKey(reading(kGauge, 1, name, {})), name);
    // The text serves as a value and as the tail of a key. The leading 'k' and 'l' fix the order
    // of the pairs for every n; with n = 0 the result is "n{k=,l=v}".
    EXPECT_EQ(createMetricKey(reading(kGauge, 1, name, {{"k", text}, {"l" + text, "v"}})),
              fmt::format("{0}{{k={1},l{1}=v}}", name, text))
        << n;
  }
}

TEST(DeltaTracker, ForgetMakesTheNextReadingNew) {
  Fixture f;
  auto a = reading(kGauge, 1, "a");
  auto b = reading(kGauge, 1, "b");
  f.tracker.ShouldSend(a);
  f.tracker.ShouldSend(b);
  // Forgetting goes by key: the unknown reading is ignored and the state of b stays.
  f.tracker.Forget({a, reading(kGauge, 1, "never_seen")});
  EXPECT_TRUE(f.tracker.ShouldSend(a));
  EXPECT_EQ(f.LastMsg(), kFirst);
  EXPECT_FALSE(f.tracker.ShouldSend(b));
}

TEST(DeltaTracker, FilterMetricsKeepsOrderAndLogsTheRatio) {
  Fixture f;
  EXPECT_TRUE(f.tracker.FilterMetrics({}).empty());
  // An empty input leaves no record, so the first "applied" record below belongs to the first
  // non-empty call.
  EXPECT_TRUE(f.sink->Records().empty());

  // Makes a and b known. In the next call a changes from 1 to 5, c is new and b is skipped twice,
  // so 2 of 4 readings remain.
  f.tracker.FilterMetrics({reading(kGauge, 1, "a"), reading(kGauge, 1, "b")});
  auto out = f.tracker.FilterMetrics({reading(kGauge, 5, "a"), reading(kGauge, 1, "b"),
                                      reading(kGauge, 1, "c"), reading(kGauge, 1, "b")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "a");
  EXPECT_EQ(out[0].Value, 5);
  EXPECT_EQ(out[1].Name, "c");
  auto applied = f.sink->WithMsg("Delta compression applied");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1]["input_count"], 4);
  EXPECT_EQ(applied[1]["output_count"], 2);
  EXPECT_EQ(applied[1]["compression_ratio"], 0.5);
}

std::string key(int i) { return "k" + std::to_string(i); }

TEST(DeltaTracker, EvictsTheLeastRecentlySeenKeysPastTheLimit) {
  Fixture f(10);
  for (int i = 0; i < 10; ++i) {
    f.Advance(seconds(1));
    f.tracker.ShouldSend(reading(kGauge, 1, key(i)));
  }
  f.Advance(seconds(1));
  // With k0 refreshed, k1 and k2 become the oldest and are the two that go.
  EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 1, key(0))));  // seen again: now the newest
  EXPECT_TRUE(f.sink->WithMsg("Evicted LRU entries from delta tracker").empty());
  f.Advance(seconds(1));
  f.tracker.ShouldSend(reading(kGauge, 1, key(10)));  // 11 keys: 11 - 10 + 1 go

  auto evicted = f.sink->WithMsg("Evicted LRU entries from delta tracker");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0]["evicted_count"], 2);
  EXPECT_EQ(evicted[0]["remaining_entries"], 9);
  EXPECT_EQ(evicted[0]["max_entries"], 10);

  // The surviving keys are asked first, since asking for an evicted one adds it again. k1 then
  // brings the count from 9 to 10, which is not past the limit, so nothing more is evicted.
  for (int i : {0, 3, 4, 5, 6, 7, 8, 9, 10}) {
    EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 1, key(i)))) << key(i);
  }
  EXPECT_TRUE(f.tracker.ShouldSend(reading(kGauge, 1, key(1))));
  EXPECT_EQ(f.LastMsg(), kFirst);
}

// One FilterMetrics call decides its readings at one time; among keys last seen at the same
// time, those decided first are evicted first, as if the clock had moved between them.
TEST(DeltaTracker, EvictionWithinOneFilterPassGoesByDecisionOrder) {
  Fixture f(10);
  std::vector<Metric> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(reading(kGauge, 1, key(i)));
  f.tracker.FilterMetrics(batch);
  f.Advance(seconds(1));
  // k5 seen again first, then the new k10 pushes two keys out: k0 and k1, not k5.
  f.tracker.FilterMetrics({reading(kGauge, 1, key(5)), reading(kGauge, 1, key(10))});
  auto evicted = f.sink->WithMsg("Evicted LRU entries from delta tracker");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0]["remaining_entries"], 9);
  auto again = f.tracker.FilterMetrics({reading(kGauge, 1, key(0)), reading(kGauge, 1, key(1)),
                                        reading(kGauge, 1, key(2)), reading(kGauge, 1, key(5)),
                                        reading(kGauge, 1, key(10))});
  std::vector<std::string> names;
  for (const auto& m : again) names.push_back(m.Name);
  // k0 and k1 are new again; adding k1 evicts the two decided first at the older time, k2 and
  // k3, so k2 is new as well when its turn comes. k5 and k10 stay known.
  EXPECT_THAT(names, ::testing::ElementsAre("k0", "k1", "k2"));
  // k4 has to be asked before k3. The tracker holds 10 keys here, so adding k3 makes 11 and evicts
  // the two oldest, and k4 would be the first of them had it not just been refreshed.
  EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 1, key(4))));
  EXPECT_TRUE(f.tracker.ShouldSend(reading(kGauge, 1, key(3))));
}

// The 10001st key triggers one eviction down to 9000. The clock then moves far enough that every
// remaining key is older than 24 h, so the count Cleanup returns is the number of keys that were
// left.
TEST(DeltaTracker, DefaultLimitDropsToNineThousand) {
  Fixture f(0);
  for (int i = 0; i <= 10000; ++i) {
    f.Advance(nanoseconds(1));
    f.tracker.ShouldSend(reading(kGauge, 1, key(i)));
  }
  f.Advance(hours(48));
  EXPECT_EQ(f.tracker.Cleanup(hours(24)), 9000);
}

TEST(DeltaTracker, CleanupRemovesKeysNotSeenForLongerThanTheAge) {
  Fixture f(0, 0, hours(48));  // a long maximum age, so that later readings are skips
  f.tracker.ShouldSend(reading(kGauge, 1, "old"));
  f.tracker.ShouldSend(reading(kGauge, 1, "skipped"));
  f.Advance(hours(1));
  f.tracker.ShouldSend(reading(kGauge, 1, "recent"));
  f.Advance(hours(22));
  EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 1, "skipped")));  // a skip refreshes it
  f.Advance(hours(1));

  // Exactly 24 h since "old" was seen: not more than the age, so it stays.
  EXPECT_EQ(f.tracker.Cleanup(base::Duration::zero()), 0);
  // A cleanup that removes nothing logs nothing, which is why exactly one record is expected
  // further down.
  EXPECT_TRUE(f.sink->WithMsg("Cleaned up old metric states").empty());

  f.Advance(nanoseconds(1));
  EXPECT_EQ(f.tracker.Cleanup(-seconds(5)), 1);  // negative also means 24 h
  auto cleaned = f.sink->WithMsg("Cleaned up old metric states");
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0]["removed_count"], 1);
  EXPECT_EQ(cleaned[0]["remaining_count"], 2);
  EXPECT_EQ(cleaned[0]["max_age"], "24h0m0s");
  EXPECT_EQ(cleaned[0]["level"], "INFO");

  // "skipped" was last seen about 1 h ago and survives the 2 h limit.
  EXPECT_EQ(f.tracker.Cleanup(hours(2)), 1);  // "recent" was seen 23 h ago
  EXPECT_TRUE(f.tracker.ShouldSend(reading(kGauge, 1, "old")));
  // Its last send is 24 h back, still within the 48 h maximum age; the default of 5 minutes would
  // send it again.
  EXPECT_FALSE(f.tracker.ShouldSend(reading(kGauge, 1, "skipped")));
}

// 80 keys against a limit of 50 make the filter thread evict while the other thread forgets and
// cleans up. Results of the overlapping calls depend on timing and are not checked.
TEST(DeltaTracker, ConcurrentFilterForgetAndCleanup) {
  DeltaTracker tracker(1, minutes(5), 50, log::Logger::Discard());
  std::vector<Metric> batch;
  for (int i = 0; i < 80; ++i) batch.push_back(reading(kGauge, i, key(i)));
  std::thread filter([&] {
    for (int r = 0; r < 50; ++r) tracker.FilterMetrics(batch);
  });
  std::thread forget([&] {
    for (int r = 0; r < 50; ++r) {
      tracker.Forget(batch);
      tracker.Cleanup(hours(1));
    }
  });
  filter.join();
  forget.join();
  // After both joins, forgetting the whole batch gives a known state: each key occurs once in it,
  // so all 80 readings are new, even though keys are evicted during the pass.
  tracker.Forget(batch);
  EXPECT_EQ(tracker.FilterMetrics(batch).size(), batch.size());
}

}  // namespace
}  // namespace stelvarin::metrics
