#pragma once

// The noise policy: whether an unhealthy finding is reported yet, from its reason word, how long
// it has been unhealthy without a break and whether a node vanished recently (pods of a replaced
// node wait to be rescheduled; that is not a fault of theirs).

#include <chrono>
#include <string_view>

#include "base/time.h"

namespace stelvarin::collectors::k8s {

enum class reasonClass {
  sustained,   // workload, budget and service shortfalls: must persist for sustainedFor
  immediate,   // container faults and failures: at once
  reschedule,  // pods waiting for a node: rescheduleGrace, held back in the reclaim window
  node,        // node conditions: nodeGrace
  other,       // every other word: at once
};

// The class of a reason word (exact, case-sensitive; "Init:" is not removed here).
reasonClass classify(std::string_view reason);

struct noisePolicy {
  base::Duration nodeGrace = std::chrono::seconds(120);
  base::Duration rescheduleGrace = std::chrono::seconds(120);
  base::Duration reclaimWindow = std::chrono::seconds(300);
  base::Duration rolloutGrace = std::chrono::seconds(600);
  base::Duration sustainedFor = std::chrono::seconds(90);

  // Whether a finding with this reason, unhealthy for age (0 in its first cycle), is reported
  // now. inReclaimWindow: a node vanished less than reclaimWindow ago. "Cordoned" never is.
  bool surface(std::string_view reason, base::Duration age, bool inReclaimWindow) const;

  bool operator==(const noisePolicy&) const = default;
};

noisePolicy defaultNoisePolicy();

}  // namespace stelvarin::collectors::k8s
