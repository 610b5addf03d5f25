/*
 * Checks the noise policy in three steps: the default limits, the class of each reason word, and
 * the decision to show a finding. The last runs every row through the default policy and through
 * one with a longer sustained limit, so it also shows which classes follow that setting.
 */
#include "collectors/k8s/noise.h"

#include <gtest/gtest.h>

#include <vector>

namespace stelvarin::collectors::k8s {
namespace {

using std::chrono::seconds;
// The smallest step below a limit: 90 s less one tick is still hidden while 90 s is shown, which
// pins the comparison to "at least".
constexpr base::Duration kTick = std::chrono::nanoseconds(1);

TEST(NoisePolicy, Defaults) {
  noisePolicy p = defaultNoisePolicy();
  EXPECT_EQ(p.nodeGrace, seconds(120));
  EXPECT_EQ(p.rescheduleGrace, seconds(120));
  EXPECT_EQ(p.reclaimWindow, seconds(300));
  EXPECT_EQ(p.rolloutGrace, seconds(600));
  EXPECT_EQ(p.sustainedFor, seconds(90));
}

// Covers every listed word, then near misses that must fall to other: a longer word containing a
// listed one, another case, the empty string and a word with the "Init:" prefix still on it.
TEST(NoisePolicy, Classes) {
  struct row {
    const char* reason;
    reasonClass want;
  };
  const std::vector<row> rows = {
      {"Unavailable", reasonClass::sustained},
      {"Degraded", reasonClass::sustained},
      {"PDBViolated", reasonClass::sustained},
      {"NoReadyEndpoints", reasonClass::sustained},
      {"CrashLoopBackOff", reasonClass::immediate},
      {"ImagePullBackOff", reasonClass::immediate},
      {"ErrImagePull", reasonClass::immediate},
      {"InvalidImageName", reasonClass::immediate},
      {"CreateContainerConfigError", reasonClass::immediate},
      {"CreateContainerError", reasonClass::immediate},
      {"RunContainerError", reasonClass::immediate},
      {"OOMKilled", reasonClass::immediate},
      {"Failed", reasonClass::immediate},
      {"JobFailed", reasonClass::immediate},
      {"Pending", reasonClass::reschedule},
      {"Unschedulable", reasonClass::reschedule},
      {"Evicted", reasonClass::reschedule},
      {"NotReady", reasonClass::node},
      {"NodeStatusUnknown", reasonClass::node},
      {"MemoryPressure", reasonClass::node},
      {"DiskPressure", reasonClass::node},
      {"PIDPressure", reasonClass::node},
      {"CtrOOMKilled", reasonClass::other},
      {"KubeletNotReady", reasonClass::other},
      {"degraded", reasonClass::other},
      {"", reasonClass::other},
      {"Init:CrashLoopBackOff", reasonClass::other},
  };
  for (const row& r : rows) EXPECT_EQ(classify(r.reason), r.want) << r.reason;
}

// Ages are placed on both sides of each limit, and reasons of different classes are tried with the
// reclaim window open and closed.
TEST(NoisePolicy, Surface) {
  noisePolicy def = defaultNoisePolicy();
  noisePolicy tuned = def;
  // Only the sustained limit is changed, from 90 s to 120 s, so the two expected columns may
  // differ only in rows of that class.
  tuned.sustainedFor = seconds(120);
  struct row {
    const char* reason;
    base::Duration age;
    bool reclaim;
    bool wantDefault;
    bool wantTuned;  // sustainedFor 120 s
  };
  // For example "Degraded" at 119 s is past the default 90 s but short of the tuned 120 s, so it
  // expects true and false; at 120 s both are true.
  const std::vector<row> rows = {
      // sustained
      {"Degraded", seconds(0), false, false, false},
      {"Degraded", seconds(90) - kTick, false, false, false},
      {"Degraded", seconds(90), false, true, false},
      {"Degraded", seconds(119), false, true, false},
      {"Degraded", seconds(120), false, true, true},
      {"NoReadyEndpoints", seconds(90), true, true, false},  // the reclaim window is not its
      // immediate
      {"CrashLoopBackOff", seconds(0), false, true, true},
      {"JobFailed", seconds(0), true, true, true},
      // reschedule
      {"Pending", seconds(0), false, false, false},
      {"Pending", seconds(120) - kTick, false, false, false},
      {"Pending", seconds(120), false, true, true},
      {"Pending", seconds(180), false, true, true},
      {"Pending", seconds(180), true, false, false},
      {"Evicted", seconds(3600), true, false, false},
      {"Unschedulable", seconds(121), false, true, true},
      // node
      {"NotReady", seconds(0), false, false, false},
      {"NotReady", seconds(120) - kTick, false, false, false},
      {"NodeStatusUnknown", seconds(120), false, true, true},
      {"DiskPressure", seconds(121), true, true, true},
      // never
      {"Cordoned", seconds(0), false, false, false},
      {"Cordoned", std::chrono::hours(24 * 365), false, false, false},
      // in no class
      {"KubeletNotReady", seconds(0), false, true, true},
      {"CtrOOMKilled", seconds(0), true, true, true},
      // "Init:" is removed before classifying
      {"Init:CrashLoopBackOff", seconds(0), false, true, true},
      {"Init:OOMKilled", seconds(0), false, true, true},
      {"Init:SomethingNew", seconds(0), false, true, true},
      {"Init:Pending", seconds(0), false, false, false},
      {"Init:Cordoned", seconds(0), false, true, true},  // only the bare word is never reported
  };
  for (const row& r : rows) {
    // Several rows share one reason, so the age and the window are added to the message to tell
    // which row failed.
    SCOPED_TRACE(std::string(r.reason) + " at " + base::FormatDuration(r.age) +
                 (r.reclaim ? " in the reclaim window" : ""));
    EXPECT_EQ(def.surface(r.reason, r.age, r.reclaim), r.wantDefault);
    EXPECT_EQ(tuned.surface(r.reason, r.age, r.reclaim), r.wantTuned);
  }
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
