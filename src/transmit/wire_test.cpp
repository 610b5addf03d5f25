#include "transmit/wire.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::transmit {
namespace {

const char* kGoldenBatch = "tests/fixtures/wire/batch.json";

// The encoded report of a fixed batch is compared byte for byte with a file written once, so
// that changes to how readings and their labels are held cannot change what the service
// receives. Times are written in the local zone, fixed here to one with a non-whole-hour offset.
class WireGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_tz_;
};

std::vector<metrics::Metric> fixedReadings() {
  const base::Time t = base::FromUnixSeconds(1781000000);
  metrics::Builder disk("web-frontend-01.example.net", t);
  metrics::Builder bare("", t + std::chrono::seconds(1));
  std::vector<metrics::Metric> out;

  // Labels given out of order; the builder adds "host" and replaces a caller's "host".
  out.push_back(disk.GaugeWithLabels("disk_used_percent", 71.25,
                                     {{"mountpoint", "/var/db"},
                                      {"device", "/dev/ada0p2"},
                                      {"host", "someone-else"},
                                      {"fstype", "zfs"}}));
  out.push_back(disk.Counter("net_bytes_recv", 1.5e12));
  out.push_back(disk.Gauge("cpu_usage_percent", 0));
  // Keys that are prefixes of one another, upper case before lower case, bytes above 0x7f
  // after ASCII, an empty key and a repeated key (the first one given stays).
  out.push_back(bare.GaugeWithLabels("edge_keys", -0.000125,
                                     {{"a-", "x"},
                                      {"a", "z"},
                                      {"ab", "2"},
                                      {"a=b", "d"},
                                      {"B", "upper"},
                                      {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"},
                                      {"", "empty key"},
                                      {"a", "second a"}}));
  out.push_back(bare.Gauge("no_labels", 1e21));
  out.push_back(
      bare.GaugeWithLabels("escapes", 3, {{"quote\"back\\slash", "tab\tnl\nctl\x01 bad\xff"}}));
  out.push_back(metrics::QuickGaugeWithLabels("web-frontend-01.example.net", "agent_collector_up",
                                              1, {{"collector", "cpu"}}));
  out.back().Timestamp = t;
  out.push_back(metrics::Metric{t, metrics::kGauge, "not_finite", std::nan(""), {{"k", "v"}}});
  out.push_back(disk.GaugeWithLabels("system_info", 1,
                                     {{"arch", "amd64"},
                                      {"os", "linux"},
                                      {"platform", "debian"},
                                      {"family", "debian"},
                                      {"version", "12.5"},
                                      {"kernel_version", "6.1.0-18-amd64"},
                                      {"distro", "Debian GNU/Linux"},
                                      {"distro_version", "12"}}));
  return out;
}

std::vector<metrics::Snapshot> fixedSnapshots() {
  return {{"listening_ports",
           base::Json{{"count", 2},
                      {"items", base::Json::array({base::Json{{"port", 22}, {"proto", "tcp"}},
                                                   base::Json{{"port", 53}, {"proto", "udp"}}})}}},
          {"events", base::Json::object()}};
}

TEST_F(WireGolden, FixedBatchEncodesToTheRecordedBytes) {
  PayloadHeader header{.Version = "1.4.0",
                       .Hostname = "web-frontend-01.example.net",
                       .AgentUID = "4f6c2a9e-3b1d-4c8e-9a7f-0d2e5b6c7a81",
                       .TenantID = "tenant0042",
                       .LatencyMs = 87,
                       .SelfUpdate = "enabled"};
  std::string out;
  std::vector<std::string> skipped;
  EncodePayload(header, fixedReadings(), fixedSnapshots(), out, &skipped);
  EXPECT_EQ(skipped, std::vector<std::string>{"not_finite"});

  const std::string want = testing::ReadFileOrEmpty(testing::SourcePath(kGoldenBatch));
  ASSERT_FALSE(want.empty()) << "cannot read " << kGoldenBatch;
  // The file ends with a line break; the payload does not.
  EXPECT_EQ(out + "\n", want);
}

TEST_F(WireGolden, MetricsDumpSizeIsTheSizeOfTheDumpedDocuments) {
  const std::vector<metrics::Metric> readings = fixedReadings();
  for (const std::string host : {"web-frontend-01.example.net", "", "h\"\\\t\xc3\xa9\xff"}) {
    for (size_t n : {size_t{0}, size_t{1}, readings.size()}) {
      std::vector<metrics::Metric> part(readings.begin(),
                                        readings.begin() + static_cast<std::ptrdiff_t>(n));
      base::Json wire = base::Json::array();
      for (const auto& m : part) wire.push_back(ToPayloadMetric(m, host));
      EXPECT_EQ(PayloadMetricsDumpSize(part, host), static_cast<int64_t>(base::Dump(wire).size()))
          << base::Quote(host) << ", " << n << " readings";
    }
  }
}

}  // namespace
}  // namespace stelvarin::transmit
