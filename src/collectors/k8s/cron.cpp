/*
 * Turns a five-field cron line or an @ macro into sorted value lists with matching bit masks, then
 * searches for the next minute that fits them. parseCron trims and splits the text, cronField
 * expands each field through cronValue, and the lists are packed into the masks that next and
 * dayMatches read. The search walks in system time but judges each candidate by its local date and
 * clock, with toLocal and toSys crossing between the two. A schedule must come from parseCron
 * before next can find anything, since the masks are filled there.
 */
#include "collectors/k8s/cron.h"

#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <set>

#include "base/decimal.h"
#include "base/strings.h"

namespace stelvarin::collectors::k8s {

namespace {

using Hours = std::chrono::hours;
using Minutes = std::chrono::minutes;
using sysMinutes = date::sys_time<Minutes>;
using localMinutes = date::local_time<Minutes>;

// Names are lower case because parseCron compares them with lower-cased text. An expansion is
// parsed like any other schedule, so "@weekly" ends up with weekday 0 and a restricted day-of-week
// field.
struct macro {
  std::string_view name;
  std::string_view expansion;
};
constexpr std::array<macro, 7> cronMacros = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into s and are valid only as long as its text is. A run of blanks counts as one
// separator, so no field is empty.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Each value must be below the width of Bits: minutes reach 59 and need 64 bits, while day 31
// still fits as the top bit of 32.
template <class Bits>
Bits bitsOf(const std::vector<int>& values) {
  Bits b = 0;
  for (int v : values) b |= Bits{1} << v;
  return b;
}

// The bounds are tested before the shift, because shifting by a negative count, or by the full
// width or more, is undefined in C++.
template <class Bits>
bool has(Bits bits, int64_t v) {
  return v >= 0 && v < static_cast<int64_t>(sizeof(Bits) * 8) && ((bits >> v) & 1) != 0;
}

}  // namespace

const cronNames& monthNames() {
  static const cronNames names = {{"jan", 1}, {"feb", 2},  {"mar", 3},  {"apr", 4},
                                  {"may", 5}, {"jun", 6},  {"jul", 7},  {"aug", 8},
                                  {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
  return names;
}

const cronNames& weekdayNames() {
  static const cronNames names = {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3},
                                  {"thu", 4}, {"fri", 5}, {"sat", 6}};
  return names;
}

// Checks no range: "-3" comes back as -3, and cronField is the one to refuse it.
base::Result<int64_t> cronValue(std::string_view text, const cronNames* names) {
  if (names) {
    const std::string lower = base::ToLower(text);
    for (const cronName& n : *names) {
      if (n.name == lower) return n.value;
    }
  }
  if (auto v = base::ParseDecimal<int64_t>(text, {.sign = true})) return *v;
  return base::Fail("bad value " + base::Quote(text));
}

// Each comma-separated element is a base with an optional step, expanded into a set that sorts the
// values and drops repeats: "5,1,3,1" gives 1, 3, 5. One bad element fails the whole field.
base::Result<std::vector<int>> cronField(std::string_view field, int lo, int hi,
                                         const cronNames* names) {
  std::set<int> values;
  size_t pos = 0;
  while (true) {
    const size_t comma = field.find(',', pos);
    const std::string_view element =
        field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string_view base = element;
    int64_t step = 1;
    const bool stepped = element.find('/') != std::string_view::npos;
    if (stepped) {
      const size_t slash = element.find('/');
      base = element.substr(0, slash);
      auto s = base::ParseDecimal<int64_t>(element.substr(slash + 1), {.sign = true});
      // A step of zero or less would keep the loop below from ever reaching end. The check comes
      // before the base is read, so "x/0" is reported as a bad step.
      if (!s || *s <= 0) return base::Fail("bad step in " + base::Quote(element));
      step = *s;
    }
    int64_t start = lo;
    int64_t end = hi;
    if (base == "*" || base == "?" || base.empty()) {
      // The whole range.
    } else if (base.find('-') == std::string_view::npos) {
      auto v = cronValue(base, names);
      if (!v) return base::Fail("bad value " + base::Quote(base));
      start = *v;
      // A single value with a step runs on to the top of the range: minute "5/20" gives 5, 25, 45,
      // while "5" gives just 5.
      end = stepped ? hi : start;
    } else {
      // The split is at the first dash, so "-5" is a range with an empty left side and fails as a
      // bad range.
      const size_t dash = base.find('-');
      auto a = cronValue(base.substr(0, dash), names);
      auto b = cronValue(base.substr(dash + 1), names);
      if (!a || !b) return base::Fail("bad range " + base::Quote(base));
      start = *a;
      end = *b;
    }
    // Compared in 64 bits, before the values are narrowed to int below. A reversed range such as
    // "7-5" is refused here too.
    if (start < lo || end > hi || end < start) {
      return base::Fail(base::Quote(base) + " out of range " + std::to_string(lo) + "-" +
                        std::to_string(hi));
    }
    // The next value is taken only while the step fits in what is left of the range, so a
    // huge step never overflows.
    for (int64_t v = start;; v += step) {
      values.insert(static_cast<int>(v));
      if (step > end - v) break;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return std::vector<int>(values.begin(), values.end());
}

base::Result<cronSchedule> parseCron(std::string_view schedule) {
  std::string_view text = trim(schedule);
  if (text.empty()) return base::Fail("empty schedule");
  if (text.size() > kMaxCronScheduleBytes) {
    return base::Fail("schedule longer than " + std::to_string(kMaxCronScheduleBytes) + " bytes");
  }
  if (text.starts_with("@every")) return base::Fail("unsupported schedule " + base::Quote(text));
  const std::string lower = base::ToLower(text);
  for (const macro& m : cronMacros) {
    if (m.name == lower) {
      // From here text views the static expansion, which outlives the field views made from it.
      text = m.expansion;
      break;
    }
  }
  const std::vector<std::string_view> f = fields(text);
  if (f.size() != 5) return base::Fail("expected 5 fields, got " + std::to_string(f.size()));

  struct spec {
    const char* prefix;
    int lo, hi;
    const cronNames* names;
  };
  const spec specs[5] = {{"minute", 0, 59, nullptr},
                         {"hour", 0, 23, nullptr},
                         {"day of month", 1, 31, nullptr},
                         {"month", 1, 12, &monthNames()},
                         {"day of week", 0, 7, &weekdayNames()}};
  std::vector<int> lists[5];
  for (int i = 0; i < 5; ++i) {
    auto values = cronField(f[i], specs[i].lo, specs[i].hi, specs[i].names);
    // The first bad field from the left ends the parse, and its name goes in front of the error,
    // as in: minute: bad value "x".
    if (!values) return base::Fail(base::Wrap(values.error(), specs[i].prefix));
    lists[i] = std::move(*values);
  }
  // 7 is a second name for Sunday.
  std::vector<int>& dow = lists[4];
  // The list is sorted, so a 7 can only be last and a 0 only first: "5-7" goes from 5, 6, 7 to 0,
  // 5, 6, and "0,7" ends as 0 alone.
  if (!dow.empty() && dow.back() == 7) {
    dow.pop_back();
    if (dow.empty() || dow.front() != 0) dow.insert(dow.begin(), 0);
  }

  cronSchedule s;
  s.minutes = std::move(lists[0]);
  s.hours = std::move(lists[1]);
  s.days = std::move(lists[2]);
  s.months = std::move(lists[3]);
  s.weekdays = std::move(dow);
  s.domRestricted = f[2] != "*" && f[2] != "?";
  s.dowRestricted = f[4] != "*" && f[4] != "?";
  s.minuteBits = bitsOf<uint64_t>(s.minutes);
  s.hourBits = bitsOf<uint32_t>(s.hours);
  s.dayBits = bitsOf<uint32_t>(s.days);
  s.monthBits = bitsOf<uint32_t>(s.months);
  s.weekdayBits = bitsOf<uint32_t>(s.weekdays);
  return s;
}

// An unrestricted field has to be left out: its list holds every value, so under the either-field
// rule "0 0 13 * *" would match every day of the month.
bool cronSchedule::dayMatches(int dayOfMonth, int dayOfWeek) const {
  const bool dayMatch = has(dayBits, dayOfMonth);
  const bool weekdayMatch = has(weekdayBits, dayOfWeek);
  if (!domRestricted) return dowRestricted ? weekdayMatch : true;
  if (dowRestricted) return dayMatch || weekdayMatch;
  return dayMatch;
}

namespace {

// Without a zone the minute count is simply relabelled as local time, which is what makes UTC the
// default. The floor keeps whole minutes when an offset has seconds.
localMinutes toLocal(sysMinutes t, const date::time_zone* zone) {
  if (!zone) return localMinutes(t.time_since_epoch());
  return date::floor<Minutes>(zone->to_local(t));
}

// The instant of a local time: the earlier one when the clock shows it twice, the first
// instant after the gap when it never shows it.
sysMinutes toSys(localMinutes lt, const date::time_zone* zone) {
  if (!zone) return sysMinutes(lt.time_since_epoch());
  const date::local_info info = zone->get_info(lt);
  if (info.result == date::local_info::nonexistent) {
    return date::ceil<Minutes>(info.second.begin);
  }
  // For a time shown twice, first holds the earlier offset: 02:30 in Berlin on 2025-10-26 takes
  // +02:00 and becomes 00:30 UTC.
  return date::floor<Minutes>(sysMinutes(lt.time_since_epoch()) - info.first.offset);
}

}  // namespace

std::optional<base::Time> cronSchedule::next(base::Time start, const date::time_zone* zone) const {
  if (minuteBits == 0 || hourBits == 0 || monthBits == 0) return std::nullopt;
  const sysMinutes from = date::floor<Minutes>(start);
  // Flooring and then adding a minute keeps the result strictly after start: 10:00:00 and 10:00:30
  // both begin the search at 10:01.
  sysMinutes c = from + Minutes(1);
  // Four calendar years after the start (a 29 February ends on the 28th).
  const date::sys_days startDay = date::floor<date::days>(from);
  date::year_month_day ymd{startDay};
  date::year_month_day limitDay = ymd + date::years(4);
  // For example, 2096-02-29 plus four years is 2100-02-29, which does not exist, so the limit day
  // becomes 2100-02-28.
  if (!limitDay.ok()) limitDay = limitDay.year() / limitDay.month() / date::last;
  const sysMinutes limit = date::sys_days(limitDay) + (from - startDay);

  // Units are tested from month down to minute, and a mismatch jumps to the start of the next
  // unit. Ruling out a 30-day month thus takes one step instead of 43,200.
  while (c < limit) {
    const localMinutes lt = toLocal(c, zone);
    const date::local_days day = date::floor<date::days>(lt);
    const date::year_month_day d{day};
    const auto tod = lt - day;
    const int hour = static_cast<int>(date::floor<Hours>(tod).count());
    const int minute = static_cast<int>((tod - date::floor<Hours>(tod)).count());
    localMinutes target;
    if (!has(monthBits, static_cast<unsigned>(d.month()))) {
      const date::year_month ym = date::year_month(d.year(), d.month()) + date::months(1);
      target = date::local_days(ym / 1);
    } else if (!dayMatches(static_cast<int>(static_cast<unsigned>(d.day())),
                           static_cast<int>(date::weekday(day).c_encoding()))) {
      target = day + date::days(1);
    } else if (!has(hourBits, hour)) {
      // After hour 23 this is hour 24, which is midnight of the next day.
      target = day + Hours(hour + 1);
    } else if (has(minuteBits, minute)) {
      return base::Time(c);
    } else {
      // Stepping in system time lets the search enter a repeated hour: in Berlin's autumn change
      // 02:59 is followed by 02:00 again, so 02:30 is found a second time.
      c += Minutes(1);
      continue;
    }
    const sysMinutes moved = toSys(target, zone);
    // A move that would not advance (a local time repeated or skipped) steps one minute.
    c = moved > c ? moved : c + Minutes(1);
  }
  return std::nullopt;
}

const date::time_zone* lookupZone(std::string_view name) {
  // Database names are made of letters, digits and "/_+-"; anything else cannot be one.
  if (name.empty() || name.size() > 255 || name.front() == '/' ||
      name.find("..") != std::string_view::npos) {
    return nullptr;
  }
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '/' || ch == '_' || ch == '+' || ch == '-';
    if (!ok) return nullptr;
  }
  // locate_zone throws for an unknown name and for a database it cannot load; both become null, so
  // callers have one result to test.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace stelvarin::collectors::k8s
