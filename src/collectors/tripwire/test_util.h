// Shared parts of the tripwire's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collectors/tripwire/walk.h"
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
      return m.Labels.contains("state") ? std::string(m.Labels.at("state")) : "";
    }
  }
  return "";
}

// Runs this test program again as nobody with the environment given, running only the test
// named; nullopt when setpriv cannot do that here.
inline std::optional<testing::ProcessResult> runAsNobody(const std::string& test,
                                                         std::map<std::string, std::string> env) {
  auto r = testing::RunProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test},
      {.env = std::move(env)});
  if (!r.start_error.empty() || !r.Exited()) return std::nullopt;
  return r;
}

// The change time of the file at path, not following a link.
inline base::Time ctimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return changeTime(st);
}

// Changes the file's status until its change time is at or after since. The kernel stamps
// status changes with a clock that may lag the one the test reads.
inline void changeAfter(const std::string& path, base::Time since) {
  for (int mode = 0640; ctimeOf(path) < since; mode ^= 0004) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  }
}

}  // namespace stelvarin::collectors::tripwire::testutil
