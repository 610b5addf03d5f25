// The Prometheus text reader: lines are cut out of a growing buffer as the source delivers them,
// the metric name is looked up first, and only wanted lines are split further.
#include "collectors/k8s/promtext.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/strings.h"

namespace stelvarin::collectors::k8s {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits, an optional point and more digits (at least one digit in all), from s[i]; returns
// the position after them, or npos without a digit.
template <class Pred>
size_t mantissaEnd(std::string_view s, size_t i, Pred digit) {
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  return digits == 0 ? std::string_view::npos : i;
}

// An exponent (marker, optional sign, decimal digits) from s[i] to the end of s.
bool exponentToEnd(std::string_view s, size_t i, char lower, char upper) {
  if (i >= s.size() || (s[i] != lower && s[i] != upper)) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size()) return false;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i == s.size() && isDigit(s.back());
}

// The C library's reading, in the "C" locale whatever the process's is; used for values that
// the fast reader reports out of range, to tell an overflow from an underflow.
std::optional<double> slowParse(std::string_view text) {
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(text);
  char* end = nullptr;
  double v = c_locale != nullptr ? strtod_l(copy.c_str(), &end, c_locale)
                                 : strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

base::Result<size_t> memorySource::Read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size());
  if (take > 0) std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

base::Result<size_t> limitedReader::Read(char* buf, size_t n) {
  if (left_ <= 0) return size_t{0};
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(left_)) n = static_cast<size_t>(left_);
  auto got = r_.Read(buf, n);
  if (got) left_ -= static_cast<int64_t>(*got);
  return got;
}

base::Result<size_t> countingReader::Read(char* buf, size_t len) {
  auto got = r.Read(buf, len);
  if (got) n += static_cast<int64_t>(*got);
  return got;
}

std::optional<double> parsePromValue(std::string_view f) {
  bool neg = false;
  std::string_view body = f;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (base::EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (base::EqualFold(body, "inf") || base::EqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }

  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string_view digits = hex ? body.substr(2) : body;
  double v = 0;
  std::from_chars_result r;
  if (hex) {
    // Hexadecimal needs its binary exponent: "0x1A" alone is not a number here.
    size_t m = mantissaEnd(digits, 0, isHexDigit);
    if (m == std::string_view::npos || !exponentToEnd(digits, m, 'p', 'P')) return std::nullopt;
    r = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::hex);
  } else {
    size_t m = mantissaEnd(digits, 0, isDigit);
    if (m == std::string_view::npos) return std::nullopt;
    if (m != digits.size() && !exponentToEnd(digits, m, 'e', 'E')) return std::nullopt;
    r = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                        std::chars_format::general);
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is no number; too small is zero (or the nearest subnormal).
    auto slow = slowParse(hex ? body : digits);
    if (!slow) return std::nullopt;
    v = *slow;
  } else if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    auto slow = slowParse(hex ? body : digits);
    if (!slow) return std::nullopt;
    v = *slow;
  }
  return neg ? -v : v;
}

promLineParts splitPromLine(std::string_view line) {
  size_t p = 0;
  while (p < line.size() && line[p] != '{' && line[p] != ' ' && line[p] != '\t') ++p;
  if (p == 0 || p == line.size()) return {};
  if (line[p] != '{') return {line.substr(0, p), {}, line.substr(p), true};
  bool quoted = false;
  for (size_t i = p + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\') {
        ++i;  // an escaped byte, a quote included, is part of the value
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '}') {
      return {line.substr(0, p), line.substr(p + 1, i - p - 1), line.substr(i + 1), true};
    }
  }
  return {};
}

metrics::Labels parsePromLabels(std::string_view text) {
  metrics::Labels out;
  std::string value;
  while (!text.empty()) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) break;
    std::string_view name = base::TrimSpace(text.substr(0, eq));
    std::string_view v = text.substr(eq + 1);
    if (v.empty() || v[0] != '"') break;
    value.clear();
    bool closed = false;
    size_t i = 1;
    while (i < v.size()) {
      const char c = v[i];
      if (c == '"') {
        closed = true;
        ++i;
        break;
      }
      if (c == '\\') {
        if (i + 1 < v.size()) {
          const char e = v[i + 1];
          value.push_back(e == 'n' ? '\n' : e);
          i += 2;
        } else {
          value.push_back('\\');
          ++i;
        }
        continue;
      }
      // Copy the run of plain bytes at once.
      size_t j = i + 1;
      while (j < v.size() && v[j] != '"' && v[j] != '\\') ++j;
      value.append(v.data() + i, j - i);
      i = j;
    }
    if (!closed) break;
    out[name] = value;
    text = base::TrimSpace(v.substr(i));
    if (!text.empty() && text[0] == ',') text.remove_prefix(1);
  }
  return out;
}

namespace {

// One line of the exposition, its line feed already cut off.
base::Status handleLine(std::string_view line, const wantedSet& want,
                        std::vector<promSample>& out) {
  // Trimming also drops the carriage return before the line feed.
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
  if (line.empty() || line[0] == '#') return base::Ok();

  // The name is looked up before anything else of the line is read.
  size_t p = 0;
  while (p < line.size() && line[p] != '{' && line[p] != ' ' && line[p] != '\t') ++p;
  if (p == 0 || p == line.size()) return base::Ok();
  auto it = want.find(line.substr(0, p));
  if (it == want.end() || !it->second) return base::Ok();

  promLineParts parts = splitPromLine(line);
  if (!parts.ok) return base::Ok();
  std::string_view rest = parts.rest;
  size_t b = 0;
  while (b < rest.size() && isSpace(rest[b])) ++b;
  size_t e = b;
  while (e < rest.size() && !isSpace(rest[e])) ++e;
  if (e == b) return base::Ok();
  auto value = parsePromValue(rest.substr(b, e - b));
  if (!value) return base::Ok();  // the timestamp that may follow is ignored
  if (out.size() >= kPromMaxSamples) {
    return base::Fail("more than " + std::to_string(kPromMaxSamples) + " wanted samples");
  }
  out.push_back(promSample{std::string(parts.name), parsePromLabels(parts.labels), *value});
  return base::Ok();
}

}  // namespace

base::Result<std::vector<promSample>> parsePromText(byteSource& src, const wantedSet& want) {
  std::vector<promSample> out;
  std::string buf(kPromLineStart, '\0');
  size_t start = 0;  // the unread part of the buffer is [start, end)
  size_t end = 0;
  size_t scan = 0;  // no line feed lies in [start, scan)
  for (;;) {
    while (scan < end) {
      const void* nl = std::memchr(buf.data() + scan, '\n', end - scan);
      if (nl == nullptr) break;
      const size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (auto st = handleLine(std::string_view(buf.data() + start, pos - start), want, out);
          !st) {
        return base::Fail(st.error());
      }
      start = scan = pos + 1;
    }
    scan = end;
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == buf.size()) {
      // The buffer holds one line without its end.
      if (buf.size() >= kPromLineMax) {
        return base::Fail("line longer than " + std::to_string(kPromLineMax) + " bytes");
      }
      buf.resize(std::min(buf.size() * 2, kPromLineMax));
    }
    auto got = src.Read(buf.data() + end, buf.size() - end);
    if (!got) return base::Fail(got.error());
    if (*got == 0) {
      if (end > 0) {
        if (auto st = handleLine(std::string_view(buf.data(), end), want, out); !st) {
          return base::Fail(st.error());
        }
      }
      return out;
    }
    end += *got;
  }
}

}  // namespace stelvarin::collectors::k8s
