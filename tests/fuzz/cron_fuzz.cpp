// Any bytes as a CronJob's schedule, the first line also looked up as a time-zone name. A
// parsed schedule must hold sorted values within its fields' bounds, and its next run must lie
// after the start and match the schedule, or the target traps.
#include <date/tz.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collectors/k8s/cron.h"

using namespace stelvarin::collectors::k8s;

namespace {

bool within(const std::vector<int>& v, int lo, int hi) {
  if (v.empty() || !std::is_sorted(v.begin(), v.end())) return false;
  if (std::adjacent_find(v.begin(), v.end()) != v.end()) return false;
  return v.front() >= lo && v.back() <= hi;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view firstLine = text.substr(0, text.find('\n'));
  const date::time_zone* zone = lookupZone(firstLine);
  (void)zone;
  auto s = parseCron(text);
  if (!s) {
    if (s.error().Text().empty()) __builtin_trap();
    return 0;
  }
  if (!within(s->minutes, 0, 59) || !within(s->hours, 0, 23) || !within(s->days, 1, 31) ||
      !within(s->months, 1, 12) || !within(s->weekdays, 0, 6)) {
    __builtin_trap();
  }
  const auto start = stelvarin::base::FromUnixSeconds(1740830400 + int64_t(size) * 7919);
  auto n = s->next(start);
  if (n) {
    if (*n <= start) __builtin_trap();
    const auto t = date::floor<std::chrono::minutes>(*n);
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd{day};
    const auto tod = date::hh_mm_ss<std::chrono::minutes>(t - day);
    auto in = [](const std::vector<int>& v, int x) {
      return std::find(v.begin(), v.end(), x) != v.end();
    };
    if (!in(s->minutes, int(tod.minutes().count())) || !in(s->hours, int(tod.hours().count())) ||
        !in(s->months, int(unsigned(ymd.month()))) ||
        !s->dayMatches(int(unsigned(ymd.day())), int(date::weekday(day).c_encoding()))) {
      __builtin_trap();
    }
  }
  return 0;
}
