/*
 * Converts between clock instants, RFC 3339 text, civil dates and duration text. The RFC 3339
 * writers choose a zone and a fraction switch and leave the rest to one formatter. The two parsers
 * share one reader and differ in what happens to an instant too far off for Time. That reader
 * checks the text field by field, turns the date into Unix seconds by plain calendar arithmetic,
 * and joins the nanoseconds on at the end.
 */
#include "base/time.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace stelvarin::base {

namespace {

std::string formatWith(Time t, bool utc, int frac_digits_max, const int* fixed_offset = nullptr) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t nanos = ns_total % 1000000000;
  // Division truncates toward zero, so an instant before 1970 can leave a negative remainder;
  // borrowing a second turns it into a forward fraction. -1.5 s splits into -1 and -500000000,
  // then becomes -2 and 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  // Shifting the seconds makes gmtime_r, which applies no zone, yield the wall clock at that
  // offset.
  if (fixed_offset != nullptr) secs += *fixed_offset;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc || fixed_offset != nullptr) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // frac_digits_max acts as a switch here. Padding to nine digits keeps the zeros that carry place
  // value: 5000000 becomes 005000000 and is trimmed to .005.
  if (frac_digits_max > 0 && nanos != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, "%09lld", static_cast<long long>(nanos));
    std::string frac(fb);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = fixed_offset != nullptr ? *fixed_offset : utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

// Reads exactly n decimal digits at pos, accepting no sign or space; out is written only on
// success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

std::string FormatRFC3339(Time t) { return formatWith(t, false, 0); }
std::string FormatRFC3339UTC(Time t) { return formatWith(t, true, 0); }
std::string FormatRFC3339Nano(Time t, bool utc) { return formatWith(t, utc, 9); }
std::string FormatRFC3339NanoOffset(Time t, int offset_seconds) {
  return formatWith(t, true, 9, &offset_seconds);
}

namespace {

Result<ParsedTime> parseRFC3339(std::string_view s, bool wide) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\": not an RFC 3339 time"); };
  int year, mon, day, hour, min, sec;
  // Twenty bytes are the 19 of date and time plus at least one for the zone. The length test
  // stands before the first direct index, so the separators can be read without further bounds
  // checks.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return bad();
  }
  // The month is tested before DaysInMonth uses it as a table index.
  if (mon < 1 || mon > 12 || day < 1 || day > DaysInMonth(year, mon) || hour > 23 || min > 59 ||
      sec > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 200000000 and 50000000. After nine digits scale is 0, so further digits are
      // consumed but dropped, not rounded.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Four-digit years keep the seconds far inside int64; the nanoseconds may not fit.
  int64_t secs = UnixFromCivil(year, mon, day, hour, min, sec) - offset;
  __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  const bool fits = total >= INT64_MIN && total <= INT64_MAX;
  if (!fits && !wide) return bad();
  ParsedTime out;
  out.unix_seconds = secs;
  out.nanos = static_cast<int32_t>(nanos);
  out.offset_seconds = offset;
  if (fits) {
    out.time = Time(std::chrono::duration_cast<Time::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(total))));
  } else {
    out.time = secs < 0 ? Time::min() : Time::max();
  }
  return out;
}

}  // namespace

Result<ParsedTime> ParseRFC3339(std::string_view s) { return parseRFC3339(s, false); }

Result<ParsedTime> ParseRFC3339Wide(std::string_view s) { return parseRFC3339(s, true); }

std::string FormatDuration(Duration d) {
  // The text is built backwards from the end of buf: unit, fraction, then the whole part.
  char buf[32];
  int w = sizeof buf;
  int64_t sv = d.count();
  uint64_t u = static_cast<uint64_t>(sv);
  bool neg = sv < 0;
  // Negating the unsigned copy gives the right magnitude even for the smallest int64_t, where a
  // signed negation would overflow.
  if (neg) u = -u;

  // Writes the low prec digits of v as a fraction without its trailing zeros and returns the part
  // before the point. With prec 3, 1500 writes ".5" and returns 1, while 2000 writes nothing and
  // returns 2.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) {
        w--;
        buf[w] = static_cast<char>(digit) + '0';
      }
      v /= 10;
    }
    if (print) {
      w--;
      buf[w] = '.';
    }
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      w--;
      buf[w] = '0';
    } else {
      while (v > 0) {
        w--;
        buf[w] = static_cast<char>(v % 10) + '0';
        v /= 10;
      }
    }
  };

  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 'µ' in UTF-8, written backwards.
      buf[w] = '\xb5';
      w--;
      buf[w] = '\xc2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    w--;
    buf[w] = 's';
    // For 90500000000 this writes ".5" and leaves 90; then come 30 seconds and 1 minute, giving
    // "1m30.5s".
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Time FromUnixSeconds(int64_t s) {
  // Clamping comes first because the conversion to nanoseconds multiplies by 1000000000 and could
  // overflow.
  return Time(std::chrono::seconds(std::clamp(s, kMinUnixSeconds, kMaxUnixSeconds)));
}

}  // namespace stelvarin::base
