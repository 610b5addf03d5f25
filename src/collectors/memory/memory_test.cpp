/*
 * Runs the collector against a fake host, a made-up proc directory and the real machine, and
 * checks the gauges, log records and health result that come out. Most cases build a host, pass it
 * in with WithHost and call Collect once. Several checks pick gauges by position: 0 to 6 are
 * physical memory and 7 to 10 are swap when both readings succeed, so a change in the order of
 * collection breaks them.
 */
#include "collectors/memory/memory.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/linux/host_linux.h"
#include "tests/support/fake_host.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::memory {
namespace {

// Listed in the order the collector emits them, because GaugeOutcomes compares whole sequences.
const std::vector<std::string> kMemoryNames = {
    "memory_total_bytes",   "memory_used_bytes",    "memory_free_bytes",  "memory_available_bytes",
    "memory_usage_percent", "memory_buffers_bytes", "memory_cached_bytes"};
const std::vector<std::string> kSwapNames = {"swap_total_bytes", "swap_used_bytes",
                                             "swap_free_bytes", "swap_usage_percent"};

std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// Takes a by value, so the shared name lists stay unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The figures all differ, so a gauge filled from the wrong field shows up. They also add up: 300
// used, 400 free, 100 buffers and 200 cached make 1000, and 300 of 1000 is 30 percent.
platform::VirtualMemoryStat someMemory() {
  return {.Total = 1000,
          .Available = 600,
          .Used = 300,
          .Free = 400,
          .Buffers = 100,
          .Cached = 200,
          .UsedPercent = 30};
}

// Goes through the four combinations of readable and unreadable memory and swap. Each failed
// reading costs its own gauges and adds one warning.
TEST(MemoryCollector, GaugeOutcomes) {
  // The bare std::unexpected converts to either result type, so one helper serves both readings.
  auto fail = [] { return std::unexpected(base::MakeError("unreadable")); };
  struct Case {
    bool memory_ok, swap_ok;
    std::vector<std::string> want;
    size_t warnings;
  };
  const Case cases[] = {
      {true, true, concat(kMemoryNames, kSwapNames), 0},
      {true, false, kMemoryNames, 1},
      {false, true, kSwapNames, 1},
      {false, false, {}, 2},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<testing::FakeHost>();
    if (c.memory_ok)
      host->virtual_memory = someMemory();
    else
      host->virtual_memory = fail();
    if (c.swap_ok) {
      host->swap_memory =
          platform::SwapMemoryStat{.Total = 50, .Used = 10, .Free = 40, .UsedPercent = 20};
    } else {
      host->swap_memory = fail();
    }
    auto sink = std::make_shared<log::MemorySink>();
    // The debug level is needed because the completion record checked below is logged at debug.
    auto col =
        NewCollector("db-2", {WithLogger(log::Logger(sink, log::Level::kDebug)), WithHost(host)});
    auto r = col->Collect(base::Context::Background());
    ASSERT_TRUE(r) << "collect never fails";
    EXPECT_EQ(names(*r), c.want);
    size_t warns = 0;
    // The comparison adds 1 for a warning and 0 for other levels.
    for (auto& rec : sink->Records()) warns += rec["level"] == "WARN";
    EXPECT_EQ(warns, c.warnings);
    auto done = sink->WithMsg("memory collection completed");
    // The completion record appears even when both readings fail, then with a metric_count of 0.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["metric_count"], c.want.size());
    // The logged error is the host's own text, with no prefix added, unlike the one HealthCheck
    // returns.
    if (!c.swap_ok && c.memory_ok) {
      EXPECT_EQ(sink->WithMsg("failed to collect swap memory stats")[0]["error"], "unreadable");
    }
    if (!c.memory_ok) {
      EXPECT_EQ(sink->WithMsg("failed to collect virtual memory stats").size(), 1u);
    }
    for (const auto& m : *r) {
      EXPECT_EQ(m.Type, metrics::kGauge);
      EXPECT_EQ(m.Labels, (metrics::Labels{{"host", "db-2"}}));
    }
  }
}

TEST(MemoryCollector, Values) {
  auto host = std::make_shared<testing::FakeHost>();
  host->virtual_memory = someMemory();
  host->swap_memory =
      platform::SwapMemoryStat{.Total = 50, .Used = 10, .Free = 40, .UsedPercent = 20};
  auto r = NewCollector("h", {WithLogger(log::Logger::Discard()), WithHost(host)})
               ->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  std::vector<double> values;
  for (const auto& m : *r) values.push_back(m.Value);
  // This is emission order, not the order of the struct's fields: used 300 and free 400 come
  // before available 600. The last four are swap, where 10 of 50 gives 20 percent.
  EXPECT_EQ(values, (std::vector<double>{1000, 300, 400, 600, 30, 100, 200, 50, 10, 40, 20}));
}

// A host without swap, read through the Linux host statistics: zero figures, percentage 0.
TEST(MemoryCollector, HostWithoutSwap) {
  testing::TempDir dir;
  dir.WriteFile("proc/meminfo",
                "MemTotal: 2048 kB\nMemFree: 1024 kB\nMemAvailable: 1536 kB\nBuffers: 0 kB\n"
                "Cached: 0 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  platform::linux_impl::Roots roots;
  roots.Proc = dir.Path("proc");
  auto host = std::make_shared<platform::linux_impl::LinuxHost>(roots);
  auto r = NewCollector("h", {WithLogger(log::Logger::Discard()), WithHost(host)})
               ->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 11u);
  // Positions 7 to 10 are the four swap gauges, present with value 0 rather than left out.
  for (size_t i = 7; i < 11; ++i) {
    EXPECT_EQ((*r)[i].Value, 0) << (*r)[i].Name;
    EXPECT_FALSE(std::isnan((*r)[i].Value));
  }
  // Memory use at position 4: 2048 kB less 1024 kB free, with no buffers or cache, is half the
  // total. Counting from MemAvailable would give 25 instead.
  EXPECT_DOUBLE_EQ((*r)[4].Value, 50.0);
}

// The fake host hands over NaN directly, so this exercises the collector's own guard and not the
// host's arithmetic.
TEST(MemoryCollector, NaNPercentageReadsAsZero) {
  auto host = std::make_shared<testing::FakeHost>();
  auto vm = someMemory();
  vm.UsedPercent = std::nan("");
  host->virtual_memory = vm;
  host->swap_memory =
      platform::SwapMemoryStat{.Total = 0, .Used = 0, .Free = 0, .UsedPercent = std::nan("")};
  auto r = NewCollector("h", {WithLogger(log::Logger::Discard()), WithHost(host)})
               ->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  // Positions 4 and 10 are the memory and swap percentages.
  EXPECT_EQ((*r)[4].Value, 0);
  EXPECT_EQ((*r)[10].Value, 0);
}

// The host label is kept with an empty value instead of being dropped. Swap is left unset in the
// fake, which fails that reading and leaves seven gauges.
TEST(MemoryCollector, EmptyHostNameStillLabelled) {
  auto host = std::make_shared<testing::FakeHost>();
  host->virtual_memory = someMemory();
  auto r = NewCollector("", {WithLogger(log::Logger::Discard()), WithHost(host)})
               ->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 7u);
  EXPECT_EQ((*r)[0].Labels, (metrics::Labels{{"host", ""}}));
}

TEST(MemoryCollector, HealthCheckAndInterface) {
  auto host = std::make_shared<testing::FakeHost>();
  auto sink = std::make_shared<log::MemorySink>();
  auto c = NewCollector("h", {WithLogger(log::Logger(sink, log::Level::kDebug)), WithHost(host)});
  // Nothing is set on the fake yet, so the reading fails and its text follows the health check's
  // prefix. Setting memory alone, with swap still unset, is enough for the next check to pass.
  auto hc = c->HealthCheck(base::Context::Background());
  ASSERT_FALSE(hc);
  EXPECT_EQ(hc.error().Text(), "memory health check failed: fake: not set");
  host->virtual_memory = someMemory();
  EXPECT_TRUE(c->HealthCheck(base::Context::Background()));
  EXPECT_EQ(c->Name(), "memory");
  EXPECT_TRUE(c->Enabled());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(sink->WithMsg("memory collector closed").size(), 1u);
}

// Without WithHost the default host is used, so this needs a machine where both readings succeed.
// The figures vary, so beyond the count of eleven only a total above zero is checked.
TEST(MemoryCollector, ThisMachine) {
  auto r = NewCollector("here", {WithLogger(log::Logger::Discard())})
               ->Collect(base::Context::Background());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 11u);
  EXPECT_GT((*r)[0].Value, 0);
}

}  // namespace
}  // namespace stelvarin::collectors::memory
