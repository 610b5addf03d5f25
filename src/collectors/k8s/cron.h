#pragma once

// The five-field cron schedules that CronJobs carry, and the search for the next minute that
// matches one in a time zone, so the report can say when a CronJob runs next without asking the
// cluster.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace date {
class time_zone;
}

namespace stelvarin::collectors::k8s {

// The longest schedule text parsed; a CronJob's schedule is a short line.
inline constexpr size_t kMaxCronScheduleBytes = 1024;

struct cronSchedule {
  std::vector<int> minutes;    // 0-59
  std::vector<int> hours;      // 0-23
  std::vector<int> days;       // 1-31
  std::vector<int> months;     // 1-12
  std::vector<int> weekdays;   // 0-6, 0 for Sunday
  bool domRestricted = false;  // the day-of-month field was neither "*" nor "?"
  bool dowRestricted = false;  // the day-of-week field was neither "*" nor "?"

  // The first matching minute strictly after start, reckoned in zone (UTC when null), searched
  // up to 4 calendar years ahead; nothing when none matches.
  std::optional<base::Time> next(base::Time start, const date::time_zone* zone = nullptr) const;
  // Whether a date (day of month 1-31, day of week 0-6) matches the day fields; when both are
  // restricted either is enough.
  bool dayMatches(int dayOfMonth, int dayOfWeek) const;

  bool operator==(const cronSchedule& o) const {
    return minutes == o.minutes && hours == o.hours && days == o.days && months == o.months &&
           weekdays == o.weekdays && domRestricted == o.domRestricted &&
           dowRestricted == o.dowRestricted;
  }

  // Bit i set when value i is in the list; filled by parseCron.
  uint64_t minuteBits = 0;
  uint32_t hourBits = 0;
  uint32_t dayBits = 0;
  uint32_t monthBits = 0;
  uint32_t weekdayBits = 0;
};

// A field's names (lower case) and their values.
struct cronName {
  std::string_view name;
  int value;
};
using cronNames = std::vector<cronName>;

const cronNames& monthNames();
const cronNames& weekdayNames();

base::Result<cronSchedule> parseCron(std::string_view schedule);
// One field: the sorted values, each once. names may be null.
base::Result<std::vector<int>> cronField(std::string_view field, int lo, int hi,
                                         const cronNames* names);
// A name of the table (any letter case), else a decimal integer with an optional sign.
base::Result<int64_t> cronValue(std::string_view text, const cronNames* names);

// The zone of the time-zone database with this name; null when there is none or the database
// cannot be read. The name is only ever looked up among the database's own names.
const date::time_zone* lookupZone(std::string_view name);

}  // namespace stelvarin::collectors::k8s
