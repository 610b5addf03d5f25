// Shared parts of the security collectors' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/time.h"
#include "metrics/metric.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::security::testutil {

// A local wall-clock time of the test zone.
inline base::Time localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return base::FromUnixSeconds(static_cast<int64_t>(std::mktime(&tm)));
}

inline std::string fixture(const std::string& name) {
  return stelvarin::testing::ReadFileOrEmpty(
      stelvarin::testing::SourcePath("tests/fixtures/" + name));
}

// The metric of that name, or null.
inline const metrics::Metric* find(const std::vector<metrics::Metric>& ms,
                                   const std::string& name) {
  for (const auto& m : ms) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

inline std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// The value of the metric of that name; NaN when it is absent.
inline double value(const std::vector<metrics::Metric>& ms, const std::string& name) {
  const auto* m = find(ms, name);
  return m != nullptr ? m->Value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace stelvarin::collectors::security::testutil
