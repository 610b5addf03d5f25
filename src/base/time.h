#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvarin::base {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline Time Now() { return std::chrono::system_clock::now(); }

// RFC 3339 with whole seconds in the local zone: "2026-12-15T21:04:05+05:45", "Z" at offset 0.
std::string FormatRFC3339(Time t);
// The same in UTC, always ending in "Z".
std::string FormatRFC3339UTC(Time t);
// RFC 3339 with up to nine fractional digits, trailing zeros (and a bare ".") trimmed, in the
// local zone or UTC.
std::string FormatRFC3339Nano(Time t, bool utc = false);

struct ParsedTime {
  Time time;
  int offset_seconds = 0;  // the zone offset the text carried
};
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". 't' and 'z' are accepted as well.
Result<ParsedTime> ParseRFC3339(std::string_view text);

// Duration text: below a second in the largest unit of ns, µs and ms with a trimmed fraction
// ("150ms", "1.5µs"); from a second on as hours, minutes and seconds with the larger units only
// when present and seconds always ("1.5s", "1m0s", "1h0m0s", "-2s"); zero is "0s".
std::string FormatDuration(Duration d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}

// Unix time in whole seconds and nanoseconds.
int64_t UnixSeconds(Time t);
int64_t UnixNanos(Time t);
Time FromUnixSeconds(int64_t s);

}  // namespace stelvarin::base
