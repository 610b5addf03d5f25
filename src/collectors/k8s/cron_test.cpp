/*
 * Checks the cron code mostly with tables of cases: text to value lists and flags, text to exact
 * error messages, and a start instant to the next matching minute. The search tests go through
 * nextOf, which parses the schedule, looks up the zone, calls next and formats the answer, so a
 * row holds nothing but strings. Each row of a table sets a trace, so a failure names its
 * schedule. Checks that need the time-zone database are skipped on a machine without one.
 */
#include "collectors/k8s/cron.h"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace stelvarin::collectors::k8s {
namespace {

using V = std::vector<int>;

V range(int lo, int hi) {
  V out;
  for (int i = lo; i <= hi; ++i) out.push_back(i);
  return out;
}

// One row: the text, the five expected lists in field order, then the two flags. A row that stops
// after the lists expects both day fields to be unrestricted.
struct ParseCase {
  std::string schedule;
  V minutes, hours, days, months, weekdays;
  bool dom = false, dow = false;
};

TEST(ParseCron, Schedules) {
  const V allMin = range(0, 59), allHour = range(0, 23), allDay = range(1, 31),
          allMonth = range(1, 12), allDow = range(0, 6);
  const std::vector<ParseCase> cases = {
      {"* * * * *", allMin, allHour, allDay, allMonth, allDow},
      {"*/15 * * * *", {0, 15, 30, 45}, allHour, allDay, allMonth, allDow},
      {"5/20 * * * *", {5, 25, 45}, allHour, allDay, allMonth, allDow},
      {"1-5 * * * *", {1, 2, 3, 4, 5}, allHour, allDay, allMonth, allDow},
      {"1-10/3 * * * *", {1, 4, 7, 10}, allHour, allDay, allMonth, allDow},
      {"5,1,3,1 * * * *", {1, 3, 5}, allHour, allDay, allMonth, allDow},
      {"1,,2 * * * *", allMin, allHour, allDay, allMonth, allDow},
      {"+5 * * * *", {5}, allHour, allDay, allMonth, allDow},
      {"59/9223372036854775807 * * * *", {59}, allHour, allDay, allMonth, allDow},
      {"0 0 * jan-mar *", {0}, {0}, allDay, {1, 2, 3}, allDow},
      {"0 0 * * MON-fri", {0}, {0}, allDay, allMonth, {1, 2, 3, 4, 5}, false, true},
      {"@yearly", {0}, {0}, {1}, {1}, allDow, true, false},
      {"@annually", {0}, {0}, {1}, {1}, allDow, true, false},
      {"@monthly", {0}, {0}, {1}, allMonth, allDow, true, false},
      {"@weekly", {0}, {0}, allDay, allMonth, {0}, false, true},
      {"  @Daily \t", {0}, {0}, allDay, allMonth, allDow},
      {"@MIDNIGHT", {0}, {0}, allDay, allMonth, allDow},
      {"@hourly", {0}, allHour, allDay, allMonth, allDow},
      {"0 0 * * 7", {0}, {0}, allDay, allMonth, {0}, false, true},
      {"0 0 * * sun", {0}, {0}, allDay, allMonth, {0}, false, true},
      {"0 0 * * 5-7", {0}, {0}, allDay, allMonth, {0, 5, 6}, false, true},
      {"0 0 * * 0,7", {0}, {0}, allDay, allMonth, {0}, false, true},
      {"0 0 ? * ?", {0}, {0}, allDay, allMonth, allDow},
      {"0 0 */1 * */2", {0}, {0}, allDay, allMonth, {0, 2, 4, 6}, true, true},
      {"0 0 13 * 5", {0}, {0}, {13}, allMonth, {5}, true, true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.schedule);
    auto s = parseCron(c.schedule);
    // s is dereferenced below, so a failed parse has to end the test here; the rows after it are
    // then not run.
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->minutes, c.minutes);
    EXPECT_EQ(s->hours, c.hours);
    EXPECT_EQ(s->days, c.days);
    EXPECT_EQ(s->months, c.months);
    EXPECT_EQ(s->weekdays, c.weekdays);
    EXPECT_EQ(s->domRestricted, c.dom);
    EXPECT_EQ(s->dowRestricted, c.dow);
  }
}

// Compares whole messages, so the wording, the field prefix and the order of the checks are all
// fixed by these rows. "x/0" shows the step being checked before the value, "-5" is read as a
// range with no left side, and "fri-mon" is 5 to 1, a reversed range. The 2000 digits fail on
// length before the text is split into fields.
TEST(ParseCron, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty schedule"},
      {" \t ", "empty schedule"},
      {"@every 5m", "unsupported schedule \"@every 5m\""},
      {"  @every 1h30m ", "unsupported schedule \"@every 1h30m\""},
      {"@EVERY 5m", "expected 5 fields, got 2"},
      {"* * * *", "expected 5 fields, got 4"},
      {"* * * * * *", "expected 5 fields, got 6"},
      {"TZ=Europe/Berlin 0 3 * * *", "expected 5 fields, got 6"},
      {"60 * * * *", "minute: \"60\" out of range 0-59"},
      {"* * * 13 *", "month: \"13\" out of range 1-12"},
      {"* * 0 * *", "day of month: \"0\" out of range 1-31"},
      {"* * * * 8", "day of week: \"8\" out of range 0-7"},
      {"*/0 * * * *", "minute: bad step in \"*/0\""},
      {"*/x * * * *", "minute: bad step in \"*/x\""},
      {"x/0 * * * *", "minute: bad step in \"x/0\""},
      {"* */-2 * * *", "hour: bad step in \"*/-2\""},
      {"x * * * *", "minute: bad value \"x\""},
      {"x/5 * * * *", "minute: bad value \"x\""},
      {"5-x * * * *", "minute: bad range \"5-x\""},
      {"-5 * * * *", "minute: bad range \"-5\""},
      {"* 7-5 * * *", "hour: \"7-5\" out of range 0-23"},
      {"* * * * fri-mon", "day of week: \"fri-mon\" out of range 0-7"},
      {"jan * * * *", "minute: bad value \"jan\""},
      {"99999999999999999999 * * * *", "minute: bad value \"99999999999999999999\""},
      {"* * * * \"x\"", "day of week: bad value \"\\\"x\\\"\""},
      {std::string(2000, '1'), "schedule longer than 1024 bytes"},
  };
  for (const auto& [schedule, want] : cases) {
    SCOPED_TRACE(schedule);
    auto s = parseCron(schedule);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), want);
  }
}

// The text must be a number from end to end: one sign is accepted, two are not, and a trailing
// blank is not trimmed. Without a table, "mar" is just a bad number.
TEST(CronValue, NamesAndNumbers) {
  EXPECT_EQ(cronValue("MaR", &monthNames()), 3);
  EXPECT_EQ(cronValue("-3", nullptr), -3);
  EXPECT_EQ(cronValue("+3", nullptr), 3);
  EXPECT_FALSE(cronValue("+-3", nullptr));
  EXPECT_FALSE(cronValue("mar", nullptr));
  EXPECT_FALSE(cronValue("3 ", nullptr));
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a bad text the test goes on with a default time and is already marked as failed.
base::Time at(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? t->time : base::Time{};
}

// "parse error" and "no zone" match no expected value in the tables, so a broken row fails its
// comparison instead of crashing on an empty result. "not found" is a real expectation, for a
// search that runs out.
std::string nextOf(const std::string& schedule, const std::string& from,
                   const std::string& zone = "") {
  auto s = parseCron(schedule);
  EXPECT_TRUE(s) << schedule;
  if (!s) return "parse error";
  const date::time_zone* z = nullptr;
  if (!zone.empty()) {
    z = lookupZone(zone);
    if (!z) return "no zone";
  }
  auto n = s->next(at(from), z);
  return n ? base::FormatRFC3339UTC(*n) : "not found";
}

TEST(CronNext, UTC) {
  struct row {
    std::string schedule, from, want;
  };
  const std::vector<row> rows = {
      {"* * * * *", "2025-03-03T10:00:30Z", "2025-03-03T10:01:00Z"},
      {"* * * * *", "2025-03-03T10:01:00Z", "2025-03-03T10:02:00Z"},
      {"30 4 * 6 *", "2025-03-03T10:00:00Z", "2025-06-01T04:30:00Z"},
      {"0 12 15 * *", "2025-03-16T00:00:00Z", "2025-04-15T12:00:00Z"},
      // 2025-03-07 is a Friday, the 13th of June 2025 is one too.
      {"0 0 13 * 5", "2025-03-03T10:00:00Z", "2025-03-07T00:00:00Z"},
      {"0 0 13 * *", "2025-03-03T10:00:00Z", "2025-03-13T00:00:00Z"},
      {"0 0 * * 5", "2025-03-08T10:00:00Z", "2025-03-14T00:00:00Z"},
      {"0 0 1 * */1", "2025-03-03T10:00:00Z", "2025-03-04T00:00:00Z"},
      {"0 0 1 * ?", "2025-03-03T10:00:00Z", "2025-04-01T00:00:00Z"},
      {"0 0 29 2 *", "2025-03-03T10:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 30 2 *", "2025-03-03T10:00:00Z", "not found"},
      {"59 23 31 12 *", "2025-12-31T23:59:00Z", "2026-12-31T23:59:00Z"},
      {"0 0 1 1 *", "2025-12-31T23:59:59Z", "2026-01-01T00:00:00Z"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.schedule + " from " + r.from);
    EXPECT_EQ(nextOf(r.schedule, r.from), r.want);
  }
}

// Expected times are in UTC, so each row also checks the offset in force on that date. In the
// first row the move to 02:00 on 30 March lands in the gap and becomes 03:00 local; hour 2 is next
// met on the 31st, where 02:30 at +02:00 is 00:30 UTC. In the Kathmandu row 04:16 UTC is 10:01
// local, and the hour moves go to 11:00 and then 12:00, which is 06:15 UTC.
TEST(CronNext, Zones) {
  if (!lookupZone("Europe/Berlin")) GTEST_SKIP() << "no time-zone database on this machine";
  struct row {
    std::string schedule, from, zone, want;
  };
  const std::vector<row> rows = {
      // Berlin springs forward from 02:00 to 03:00 on 2025-03-30: 02:30 never happens that day.
      {"30 2 * * *", "2025-03-29T12:00:00Z", "Europe/Berlin", "2025-03-31T00:30:00Z"},
      {"0 3 * * *", "2025-03-29T12:00:00Z", "Europe/Berlin", "2025-03-30T01:00:00Z"},
      // It falls back from 03:00 to 02:00 on 2025-10-26: 02:30 happens twice.
      {"30 2 * * *", "2025-10-25T12:00:00Z", "Europe/Berlin", "2025-10-26T00:30:00Z"},
      {"30 2 * * *", "2025-10-26T00:30:00Z", "Europe/Berlin", "2025-10-26T01:30:00Z"},
      {"30 2 * * *", "2025-10-26T01:30:00Z", "Europe/Berlin", "2025-10-27T01:30:00Z"},
      // Winter and summer.
      {"0 3 * * *", "2025-01-10T12:00:00Z", "Europe/Berlin", "2025-01-11T02:00:00Z"},
      {"0 3 * * *", "2025-07-10T12:00:00Z", "Europe/Berlin", "2025-07-11T01:00:00Z"},
      // Santiago's 2024-09-08 has no midnight (00:00 becomes 01:00, -04 to -03).
      {"0 12 * * 0", "2024-09-07T15:00:00Z", "America/Santiago", "2024-09-08T15:00:00Z"},
      {"0 0 * * *", "2024-09-07T15:00:00Z", "America/Santiago", "2024-09-09T03:00:00Z"},
      // Kathmandu is at +05:45: hour moves land on local hours.
      {"0 12 * * *", "2025-03-03T04:16:00Z", "Asia/Kathmandu", "2025-03-03T06:15:00Z"},
      {"0 0 30 2 *", "2025-03-03T10:00:00Z", "Europe/Berlin", "not found"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.schedule + " from " + r.from + " in " + r.zone);
    EXPECT_EQ(nextOf(r.schedule, r.from, r.zone), r.want);
  }
}

// The refused names come before the skip because they give null with or without a database.
// "Mars/Olympus" passes the character test and is turned down by the lookup itself, while the
// trailing newline in the last one is caught by the character test.
TEST(LookupZone, OnlyDatabaseNames) {
  EXPECT_EQ(lookupZone(""), nullptr);
  EXPECT_EQ(lookupZone("Mars/Olympus"), nullptr);
  EXPECT_EQ(lookupZone("../../../etc/passwd"), nullptr);
  EXPECT_EQ(lookupZone("/etc/localtime"), nullptr);
  EXPECT_EQ(lookupZone("Europe/Berlin\n"), nullptr);
  if (lookupZone("UTC") == nullptr) GTEST_SKIP() << "no time-zone database on this machine";
  EXPECT_NE(lookupZone("Asia/Kathmandu"), nullptr);
}

// Calls dayMatches with free pairs of day and weekday, with no need for a real date. With both
// fields restricted, the 13th on a Tuesday and the 7th on a Friday each match through one field.
// With one restricted, the other field has no say: for "0 0 13 * *" a Friday the 7th does not
// match.
TEST(CronDayMatches, EitherFieldWhenBothAreRestricted) {
  auto both = parseCron("0 0 13 * 5");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->dayMatches(13, 2));
  EXPECT_TRUE(both->dayMatches(7, 5));
  EXPECT_FALSE(both->dayMatches(7, 2));
  auto dom = parseCron("0 0 13 * *");
  ASSERT_TRUE(dom);
  EXPECT_FALSE(dom->dayMatches(7, 5));
  auto dow = parseCron("0 0 * * 5");
  ASSERT_TRUE(dow);
  EXPECT_FALSE(dow->dayMatches(13, 2));
  EXPECT_TRUE(dow->dayMatches(13, 5));
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
