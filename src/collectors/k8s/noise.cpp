/*
 * Sorts reason words into classes by exact look-up in fixed lists and decides from class, age and
 * reclaim window whether a finding is shown. A word found in no list is shown at once, so an
 * unknown fault is not held back.
 */
#include "collectors/k8s/noise.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace stelvarin::collectors::k8s {

namespace {

// No word stands in two lists, so the order of the look-ups in classify does not matter; a word
// added to two would get the class tested first.
constexpr std::array<std::string_view, 4> sustainedReasons = {"Unavailable", "Degraded",
                                                              "PDBViolated", "NoReadyEndpoints"};
constexpr std::array<std::string_view, 10> immediateReasons = {"CrashLoopBackOff",
                                                               "ImagePullBackOff",
                                                               "ErrImagePull",
                                                               "InvalidImageName",
                                                               "CreateContainerConfigError",
                                                               "CreateContainerError",
                                                               "RunContainerError",
                                                               "OOMKilled",
                                                               "Failed",
                                                               "JobFailed"};
constexpr std::array<std::string_view, 3> rescheduleReasons = {"Pending", "Unschedulable",
                                                               "Evicted"};
constexpr std::array<std::string_view, 5> nodeReasons = {
    "NotReady", "NodeStatusUnknown", "MemoryPressure", "DiskPressure", "PIDPressure"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

}  // namespace

reasonClass classify(std::string_view reason) {
  if (in(sustainedReasons, reason)) return reasonClass::sustained;
  if (in(immediateReasons, reason)) return reasonClass::immediate;
  if (in(rescheduleReasons, reason)) return reasonClass::reschedule;
  if (in(nodeReasons, reason)) return reasonClass::node;
  return reasonClass::other;
}

bool noisePolicy::surface(std::string_view reason, base::Duration age, bool inReclaimWindow) const {
  // Tested before the prefix is removed, so "Init:Cordoned" is not caught here; it becomes class
  // other and is shown.
  if (reason == "Cordoned") return false;
  reason = base::TrimPrefix(reason, "Init:");
  switch (classify(reason)) {
    case reasonClass::sustained:
      // The limit itself counts: with 90 s, an age of exactly 90 s is shown.
      return age >= sustainedFor;
    case reasonClass::immediate:
      return true;
    case reasonClass::reschedule:
      // Within the reclaim window age does not help: a pod pending for an hour stays hidden.
      return !inReclaimWindow && age >= rescheduleGrace;
    case reasonClass::node:
      return age >= nodeGrace;
    case reasonClass::other:
      return true;
  }
  return true;
}

noisePolicy defaultNoisePolicy() { return noisePolicy{}; }

}  // namespace stelvarin::collectors::k8s
