/*
 * Checks the busy share arithmetic on its own and then the collector around it, fed by a fake host
 * with queued samples. Each collector test queues exact counter values, collects one or more
 * times, and compares metric names, values, log lines and the number of host reads. That read
 * count shows whether a collection took one sample or two, which reveals whether a previous sample
 * was remembered. Only the last test reads the real machine.
 */
#include "collectors/cpu/cpu.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/fake_host.h"

namespace stelvarin::collectors::cpu {
namespace {

using namespace std::chrono_literals;

// Fields not set here keep the defaults of the struct. Guest is settable so that tests can show it
// has no influence on the result.
platform::CPUTimesStat sample(double user, double system, double idle, double iowait = 0,
                              double guest = 0) {
  platform::CPUTimesStat s;
  s.CPU = "cpu-total";
  s.User = user;
  s.System = system;
  s.Idle = idle;
  s.Iowait = iowait;
  s.Guest = guest;
  return s;
}

// Queues one combined sample per element for the fake host's CPUTimes.
void queue(testing::FakeHost& host, const std::vector<platform::CPUTimesStat>& samples) {
  for (const auto& s : samples)
    host.cpu_samples.emplace_back(std::vector<platform::CPUTimesStat>{s});
}

// A collector wired to a fake host and an in-memory log. The fixture keeps its own pointers to
// both, so a test can queue samples and read log records after the collector is built.
struct Fixture {
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<Collector> c;
  Fixture() {
    // Debug level is needed because the "no CPU time elapsed" line is logged at that level and a
    // test counts it.
    c = NewCollector("web-1", {WithLogger(log::Logger(sink, log::Level::kDebug)), WithHost(host)});
  }
};

// Keeps the order of the metrics, so comparisons also pin that the count comes before the usage.
std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

TEST(BusyPercent, Table) {
  struct Case {
    const char* name;
    platform::CPUTimesStat prev, cur;
    std::optional<double> want;
  };
  // First row traced: the totals go from 100 to 200 and idle from 80 to 165, so 100 - 85 = 15 of
  // 100 is busy. In the backwards row the total falls from 30 to 15, which gives no value rather
  // than a negative one.
  const Case cases[] = {
      {"quarter busy", sample(10, 10, 80), sample(20, 15, 165), 15.0 / 100 * 100},
      {"iowait counts as idle", sample(0, 0, 0, 0), sample(50, 0, 25, 25), 50.0},
      {"all busy", sample(0, 0, 100), sample(100, 0, 100), 100.0},
      {"no time elapsed", sample(1, 2, 3), sample(1, 2, 3), std::nullopt},
      {"counters went backwards", sample(10, 10, 10), sample(5, 5, 5), std::nullopt},
      // Idle advanced more than the total: busy below 0 gives 0.
      {"busy below zero", sample(50, 0, 0), sample(40, 0, 20), 0.0},
      // Idle went backwards more than the total advanced: busy above the total gives 100.
      {"busy above total", sample(0, 0, 50), sample(60, 0, 0), 100.0},
      {"guest time alone adds nothing", sample(10, 10, 80, 0, 0), sample(10, 10, 80, 0, 50),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = busyPercent(c.prev, c.cur);
    // Presence is asserted first, so c.want is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
    }
  }
  // Guest growing beside real work does not change the share.
  auto a = busyPercent(sample(0, 0, 0), sample(30, 0, 70));
  // Both calls see a total of 100 with 70 idle, so both give 30; had guest been added to the
  // total, the second would differ.
  auto b = busyPercent(sample(0, 0, 0), sample(30, 0, 70, 0, 30));
  EXPECT_EQ(a, b);
}

TEST(CPUCollector, SequenceOfSamples) {
  Fixture f;
  // The first collection uses samples one and two, the second uses the third, and the third uses
  // the fourth. The third sample repeats the second to produce an interval without elapsed time.
  queue(*f.host, {sample(0, 0, 0), sample(10, 10, 80), sample(10, 10, 80), sample(60, 10, 130)});
  auto first = f.c->Collect(base::Context::Background());
  ASSERT_TRUE(first);
  ASSERT_EQ(names(*first), (std::vector<std::string>{"cpu_count", "cpu_usage_percent"}));
  EXPECT_EQ((*first)[0].Value, platform::NumCPU());
  // The total advances by 100 and idle by 80, leaving 20 busy.
  EXPECT_DOUBLE_EQ((*first)[1].Value, 20.0);
  EXPECT_EQ((*first)[0].Labels.at("host"), "web-1");
  EXPECT_EQ((*first)[0].Timestamp, (*first)[1].Timestamp);
  EXPECT_EQ((*first)[1].Type, metrics::kGauge);
  // Two reads: the baseline and the sample taken after the wait.
  EXPECT_EQ(f.host->cpu_calls, 2);

  // No time elapsed: only the count, and a debug line.
  auto second = f.c->Collect(base::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(names(*second), (std::vector<std::string>{"cpu_count"}));
  EXPECT_EQ(f.sink->WithMsg("no CPU time elapsed between samples; usage omitted").size(), 1u);
  EXPECT_EQ(f.host->cpu_calls, 3);

  // Later collections measure from the previous one, with a single sample each.
  auto third = f.c->Collect(base::Context::Background());
  ASSERT_TRUE(third);
  ASSERT_EQ(third->size(), 2u);
  // Measured from (10, 10, 80) to (60, 10, 130): the total grows by 100 and idle by 50, so half is
  // busy.
  EXPECT_DOUBLE_EQ((*third)[1].Value, 50.0);
  EXPECT_EQ(f.host->cpu_calls, 4);
}

TEST(CPUCollector, FirstCollectionWaitsAQuarterSecondBetweenItsSamples) {
  // A deadline shorter than the wait ends the first collection after one sample.
  Fixture f;
  // Two samples are queued although one should be read, so the call count of 1 below comes from
  // the deadline and not from an exhausted queue.
  queue(*f.host, {sample(0, 0, 0), sample(10, 10, 80)});
  // 100 ms is less than the 250 ms wait, so the context ends while the collector sleeps.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto r = f.c->Collect(ctx);
  cancel();
  // The collection itself succeeds; the expired deadline shows up as a missing gauge and a
  // warning.
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"cpu_count"}));
  EXPECT_EQ(f.host->cpu_calls, 1);
  auto warns = f.sink->WithMsg("failed to get CPU usage");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["error"], "context deadline exceeded");

  // Without one, the two samples lie at least 250 ms apart.
  Fixture g;
  queue(*g.host, {sample(0, 0, 0), sample(10, 10, 80)});
  auto before = std::chrono::steady_clock::now();
  auto full = g.c->Collect(base::Context::Background());
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 2u);
  // Only a lower bound is checked, since a loaded machine may take any amount longer.
  EXPECT_GE(took, 250ms);
}

TEST(CPUCollector, FailedSampleKeepsThePreviousOne) {
  Fixture f;
  f.host->cpu_samples.emplace_back(std::vector<platform::CPUTimesStat>{sample(0, 0, 0)});
  f.host->cpu_samples.emplace_back(std::vector<platform::CPUTimesStat>{sample(10, 10, 80)});
  // The third read, made by the second collection, fails after a baseline already exists.
  f.host->cpu_samples.emplace_back(std::unexpected(base::MakeError("stat unreadable")));
  f.host->cpu_samples.emplace_back(std::vector<platform::CPUTimesStat>{sample(60, 10, 130)});
  ASSERT_TRUE(f.c->Collect(base::Context::Background()));
  auto failed = f.c->Collect(base::Context::Background());
  ASSERT_TRUE(failed);
  EXPECT_EQ(names(*failed), (std::vector<std::string>{"cpu_count"}));
  // The next share is measured from the last good sample (10, 10, 80): 50 busy of 100.
  auto next = f.c->Collect(base::Context::Background());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 2u);
  // Had the failure cleared the baseline, this collection would have needed two samples, and the
  // call count below would not be 4.
  EXPECT_DOUBLE_EQ((*next)[1].Value, 50.0);
  EXPECT_EQ(f.host->cpu_calls, 4);
}

TEST(CPUCollector, CancelledFirstWaitGivesCountAndSamplesTwiceNextTime) {
  Fixture f;
  queue(*f.host, {sample(0, 0, 0), sample(10, 0, 10), sample(20, 0, 20)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before collecting: the fake host still delivers the first sample, and the wait is
  // what notices the cancellation.
  cancel();
  auto r = f.c->Collect(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"cpu_count"}));
  auto warns = f.sink->WithMsg("failed to get CPU usage");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  // The text differs from the deadline case because the collector passes on the context's own
  // error.
  EXPECT_EQ(warns[0]["error"], "context canceled");
  EXPECT_EQ(f.host->cpu_calls, 1);

  // The sample read before the cancelled wait was dropped, so this call compares (10, 0, 10) with
  // (20, 0, 20).
  auto again = f.c->Collect(base::Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(f.host->cpu_calls, 3);  // two samples again: prev stayed absent
}

// Two ways to get no sample: the host returns an error, or it succeeds with an empty list. Both
// must end as a warning beside an intact CPU count.
TEST(CPUCollector, SourceFailures) {
  Fixture f;
  f.host->cpu_samples.emplace_back(std::unexpected(base::MakeError("stat unreadable")));
  auto r = f.c->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"cpu_count"}));
  auto warns = f.sink->WithMsg("failed to get CPU usage");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["error"], "stat unreadable");

  Fixture empty;
  // An empty list is a successful read, so the collector has to supply the error text itself.
  empty.host->cpu_samples.emplace_back(std::vector<platform::CPUTimesStat>{});
  ASSERT_TRUE(empty.c->Collect(base::Context::Background()));
  EXPECT_EQ(empty.sink->WithMsg("failed to get CPU usage")[0]["error"],
            "no CPU time data returned");
}

TEST(CPUCollector, Interface) {
  Fixture f;
  EXPECT_EQ(f.c->Name(), "cpu");
  EXPECT_TRUE(f.c->Enabled());
  EXPECT_TRUE(f.c->HealthCheck(base::Context::Background()));
  EXPECT_TRUE(f.c->Close());
}

// Against this machine: the first collection yields both readings.
TEST(CPUCollector, ThisMachine) {
  // Without WithHost the collector keeps the default host, so real counters are read and the real
  // first wait takes place.
  auto c = NewCollector("here", {WithLogger(log::Logger::Discard())});
  auto r = c->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // The load here is unknown, so only the range that busyPercent guarantees can be checked.
  EXPECT_GE((*r)[1].Value, 0);
  EXPECT_LE((*r)[1].Value, 100);
}

}  // namespace
}  // namespace stelvarin::collectors::cpu
