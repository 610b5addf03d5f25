/*
 * Checks who decides the "host" label, the builder or the caller, and that time, type and value
 * reach the reading as given.
 */
#include "metrics/metric.h"

#include <gtest/gtest.h>

#include <cmath>

namespace stelvarin::metrics {
namespace {

TEST(Builder, HostLabelRules) {
  Builder empty("", base::Now());
  EXPECT_TRUE(empty.Gauge("g", 1).Labels.empty());
  Labels mine{{"host", "other"}, {"disk", "ada0"}};
  // An empty host name neither removes nor blanks the caller's own "host".
  EXPECT_EQ(empty.GaugeWithLabels("g", 1, mine).Labels, mine);

  Builder b("web1", base::Now());
  auto m = b.GaugeWithLabels("g", 2, mine);
  EXPECT_EQ(m.Labels.at("host"), "web1");
  EXPECT_EQ(m.Labels.at("disk"), "ada0");
  EXPECT_EQ(mine.at("host"), "other");  // the caller's map is not changed later
  EXPECT_EQ(m.Type, "gauge");
  EXPECT_EQ(b.Counter("c", 3).Type, "counter");
}

TEST(Builder, SharedTimestampAndNaNPassThrough) {
  Builder b = NewBuilder();
  EXPECT_EQ(b.Hostname(), "");
  b.WithHostname("h").WithTimestamp(base::FromUnixSeconds(100));
  auto a = b.Gauge("a", 1);
  auto c = b.Counter("c", std::nan(""));
  EXPECT_EQ(a.Timestamp, c.Timestamp);
  EXPECT_EQ(a.Timestamp, base::FromUnixSeconds(100));
  // NaN is unequal even to itself, so an equality check would fail on a correct result.
  EXPECT_TRUE(std::isnan(c.Value));
  EXPECT_EQ(c.Labels.at("host"), "h");
}

TEST(QuickGauge, AlwaysWritesHost) {
  // No labels are passed, so a "host" found below can only come from the function itself.
  auto m = QuickGaugeWithLabels("", "agent_up", 1);
  ASSERT_EQ(m.Labels.count("host"), 1u);
  EXPECT_EQ(m.Labels.at("host"), "");
  EXPECT_EQ(m.Type, "gauge");
}

}  // namespace
}  // namespace stelvarin::metrics
