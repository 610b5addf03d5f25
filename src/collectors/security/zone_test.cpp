// Every test of this program runs in a zone with a non-whole-hour offset, so that a time read in
// the wrong zone is off by a visible amount.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/time.h"
#include "collectors/security/test_util.h"

namespace {

class KathmanduZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
  }
};

[[maybe_unused]] auto* const kZone = ::testing::AddGlobalTestEnvironment(new KathmanduZone);

TEST(Zone, TestsRunAtPlusFiveFortyFive) {
  auto t = stelvarin::collectors::security::testutil::localTime(2026, 12, 15, 19, 10, 0);
  EXPECT_EQ(stelvarin::base::FormatRFC3339(t), "2026-12-15T19:10:00+05:45");
}

}  // namespace
