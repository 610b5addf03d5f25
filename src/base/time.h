#pragma once

#include <chrono>
#include <cstdint>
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
// The same at a given zone offset (seconds east of UTC, shown in whole minutes), for times that
// keep the offset they were read with; "Z" at offset 0.
std::string FormatRFC3339NanoOffset(Time t, int offset_seconds);

struct ParsedTime {
  // The instant. From ParseRFC3339Wide it is held to Time's range (about the years 1678 to
  // 2261): earlier or later texts give Time::min() or Time::max(). unix_seconds and nanos hold
  // it exactly for every year.
  Time time;
  int offset_seconds = 0;  // the zone offset the text carried
  int64_t unix_seconds = 0;
  int32_t nanos = 0;  // 0 to 999999999
  bool InRange() const { return time != Time::min() && time != Time::max(); }
};
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". 't' and 'z' are accepted as well.
// A time that a Time cannot hold (before 1677-09-21T00:12:43.145224192Z or after
// 2262-04-11T23:47:16.854775807Z) is refused like any other invalid text.
Result<ParsedTime> ParseRFC3339(std::string_view text);
// ParseRFC3339Wide accepts every four-digit year, for stored files that write times far off
// (the zero time "0001-01-01T00:00:00Z"); see ParsedTime for what it gives.
Result<ParsedTime> ParseRFC3339Wide(std::string_view text);

// Duration text: below a second in the largest unit of ns, µs and ms with a trimmed fraction
// ("150ms", "1.5µs"); from a second on as hours, minutes and seconds with the larger units only
// when present and seconds always ("1.5s", "1m0s", "1h0m0s", "-2s"); zero is "0s".
std::string FormatDuration(Duration d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}

// Civil dates of the proleptic Gregorian calendar, for readers of date texts.
// The days of a month (1 to 12) of a year: February has 29 in a leap year.
int DaysInMonth(int64_t year, int month);
// The Unix seconds of a date and time of day in UTC. The fields are taken as they are: a reader
// checks them first (month 1 to 12, day within DaysInMonth, 00:00:00 to 23:59:59).
int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second);

// The whole Unix seconds a Time can hold: its count of nanoseconds is a signed 64-bit number.
inline constexpr int64_t kMinUnixSeconds = -9223372036;
inline constexpr int64_t kMaxUnixSeconds = 9223372036;

// Unix time in whole seconds and nanoseconds.
int64_t UnixSeconds(Time t);
int64_t UnixNanos(Time t);
// Seconds outside kMinUnixSeconds..kMaxUnixSeconds are taken as the nearest of the two; callers
// that read the count from outside refuse such values first.
Time FromUnixSeconds(int64_t s);

}  // namespace stelvarin::base
