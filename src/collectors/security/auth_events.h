#pragma once

// Turning the logins, new accounts and administrator grants of one cycle into spool events:
// equal events are grouped, at most a fixed number of groups are kept, and each group becomes
// one event record.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/security/auth_scan.h"
#include "spool/event.h"

namespace stelvarin::collectors::security {

inline constexpr size_t kMaxEventGroups = 100;

struct groupedEvents {
  std::vector<spool::Event> events;
  // Groups left out beyond the maximum.
  int64_t dropped = 0;
};

// The number of failures the event's source address had in the hour before the event.
using priorFailureFn = std::function<int64_t(const authEvent&)>;

// Groups equal events (all fields but the time and the key), keeps the first max groups in
// order of first appearance and turns each into a spool event carrying the first event's time
// and key and the group's count.
groupedEvents groupAuthEvents(const std::vector<authEvent>& events, const priorFailureFn& prior,
                              size_t max = kMaxEventGroups);

// A title of at most 200 characters: a longer one keeps its first 199 characters and gets "…".
// Invalid UTF-8 is replaced first, so the cut never falls inside a character and the record's
// writer counts exactly what is kept here.
std::string eventTitle(std::string_view title);

}  // namespace stelvarin::collectors::security
