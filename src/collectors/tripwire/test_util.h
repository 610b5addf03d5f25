// Shared parts of the tripwire's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metric.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/process.h"

namespace stelvarin::collectors::tripwire::testutil {

// The metrics of that name.
inline std::vector<metrics::Metric> named(const std::vector<metrics::Metric>& ms,
                                          const std::string& name) {
  std::vector<metrics::Metric> out;
  for (const auto& m : ms) {
    if (m.Name == name) out.push_back(m);
  }
  return out;
}

// The value of the one metric of that name whose labels include want; NaN when there is none.
inline double value(const std::vector<metrics::Metric>& ms, const std::string& name,
                    const metrics::Labels& want = {}) {
  const metrics::Metric* m = testing::FindMetric(ms, name, want);
  return m ? m->Value : std::numeric_limits<double>::quiet_NaN();
}

// The label of the one metric of that name and "canary" label.
inline std::string canaryState(const std::vector<metrics::Metric>& ms, const std::string& name,
                               const std::string& canary) {
  for (const auto& m : ms) {
    if (m.Name == name && m.Labels.contains("canary") && m.Labels.at("canary") == canary) {
      return m.Labels.contains("state") ? m.Labels.at("state") : "";
    }
  }
  return "";
}

// Runs this test program again as nobody with the environment given, running only the test
// named; nullopt when setpriv cannot do that here.
inline std::optional<testing::ProcessResult> runAsNobody(
    const std::string& test, std::map<std::string, std::string> env) {
  auto r = testing::RunProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test},
      {.env = std::move(env)});
  if (!r.start_error.empty() || !r.Exited()) return std::nullopt;
  return r;
}

}  // namespace stelvarin::collectors::tripwire::testutil
