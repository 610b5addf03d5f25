// The Prometheus text reader: lines are cut out of a growing buffer as the source delivers them,
// the metric name is looked up first, and only wanted lines are split further.
#include "collectors/k8s/exporters/promtext.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/strings.h"

namespace stelvarin::collectors::k8s {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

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
  double v =
      c_locale != nullptr ? strtod_l(copy.c_str(), &end, c_locale) : strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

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

promLabels::promLabels(std::initializer_list<pair> pairs) { build(pairs.begin(), pairs.size()); }

promLabels& promLabels::operator=(const promLabels& o) {
  if (this != &o) {
    // Copies hold exactly what they need.
    text_.reserve(o.text_.size());
    text_.assign(o.text_);
    entries_.reserve(o.entries_.size());
    entries_.assign(o.entries_.begin(), o.entries_.end());
  }
  return *this;
}

void promLabels::build(const pair* pairs, size_t n) {
  text_.clear();
  entries_.clear();
  if (n == 0) return;
  // Name order; of equal names the later given wins.
  constexpr size_t kOnStack = 64;
  std::vector<uint32_t> heap;
  uint32_t stack[kOnStack];
  uint32_t* idx = stack;
  if (n > kOnStack) {
    heap.resize(n);
    idx = heap.data();
  }
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  std::stable_sort(idx, idx + n,
                   [pairs](uint32_t a, uint32_t b) { return pairs[a].first < pairs[b].first; });
  size_t kept = 0, bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && pairs[idx[i]].first == pairs[idx[i + 1]].first) continue;
    idx[kept++] = idx[i];
    bytes += pairs[idx[i]].first.size() + pairs[idx[i]].second.size();
  }
  text_.reserve(bytes);
  entries_.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    const pair& p = pairs[idx[i]];
    entry e;
    e.name = static_cast<uint32_t>(text_.size());
    e.nameLen = static_cast<uint32_t>(p.first.size());
    text_.append(p.first);
    e.value = static_cast<uint32_t>(text_.size());
    e.valueLen = static_cast<uint32_t>(p.second.size());
    text_.append(p.second);
    entries_.push_back(e);
  }
}

promLabels::pair promLabels::operator[](size_t i) const {
  const entry& e = entries_[i];
  return {std::string_view(text_).substr(e.name, e.nameLen),
          std::string_view(text_).substr(e.value, e.valueLen)};
}

std::optional<std::string_view> promLabels::get(std::string_view name) const {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    auto [k, v] = (*this)[mid];
    if (k < name) {
      lo = mid + 1;
    } else if (name < k) {
      hi = mid;
    } else {
      return v;
    }
  }
  return std::nullopt;
}

std::string_view promLabels::at(std::string_view name) const {
  auto v = get(name);
  if (!v) throw std::out_of_range("promLabels::at: no such label");
  return *v;
}

bool operator==(const promLabels& a, const promLabels& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

namespace {

// The pairs of a label block's text, in order and repeats included; the unescaped values are
// kept in values (cleared first), which the views point into once it is complete.
struct labelScratch {
  std::vector<std::pair<std::string_view, std::pair<size_t, size_t>>> spans;  // name, value span
  std::vector<promLabels::pair> pairs;
  std::string values;
};

// The label pairs of text into labels; false, with labels untouched, when the text holds more
// than max_pairs complete pairs (the reading stops at the first one past it).
bool labelsOf(std::string_view text, labelScratch& sc, size_t max_pairs, promLabels& labels) {
  sc.spans.clear();
  sc.values.clear();
  while (!text.empty()) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) break;
    std::string_view name = base::TrimSpace(text.substr(0, eq));
    std::string_view v = text.substr(eq + 1);
    if (v.empty() || v[0] != '"') break;
    const size_t start = sc.values.size();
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
          sc.values.push_back(e == 'n' ? '\n' : e);
          i += 2;
        } else {
          sc.values.push_back('\\');
          ++i;
        }
        continue;
      }
      // Copy the run of plain bytes at once.
      size_t j = i + 1;
      while (j < v.size() && v[j] != '"' && v[j] != '\\') ++j;
      sc.values.append(v.data() + i, j - i);
      i = j;
    }
    if (!closed) break;
    if (sc.spans.size() == max_pairs) return false;
    sc.spans.push_back({name, {start, sc.values.size() - start}});
    text = base::TrimSpace(v.substr(i));
    if (!text.empty() && text[0] == ',') text.remove_prefix(1);
  }
  sc.pairs.clear();
  for (const auto& [name, span] : sc.spans) {
    sc.pairs.emplace_back(name, std::string_view(sc.values).substr(span.first, span.second));
  }
  labels = promLabels(sc.pairs.begin(), sc.pairs.end());
  return true;
}

}  // namespace

promLabels parsePromLabels(std::string_view text) {
  labelScratch sc;
  promLabels labels;
  labelsOf(text, sc, SIZE_MAX, labels);
  return labels;
}

namespace {

// What the reading of one exposition keeps from line to line besides the samples.
struct readState {
  explicit readState(promReadStats& s) : stats(s) {}
  labelScratch scratch;
  size_t labelBytes = 0;  // of the samples kept
  promReadStats& stats;
};

// One line of the exposition, its line feed already cut off.
base::Status handleLine(std::string_view line, const wantedSet& want, std::vector<promSample>& out,
                        readState& st) {
  // Trimming also drops the carriage return before the line feed.
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
  if (line.empty() || line[0] == '#') return base::Ok();

  // The name is looked up before anything else of the line is read.
  size_t p = 0;
  while (p < line.size() && line[p] != '{' && line[p] != ' ' && line[p] != '\t') ++p;
  if (p == 0) return base::Ok();
  auto it = want.find(line.substr(0, p));
  if (it == want.end() || !it->second) return base::Ok();

  auto unusable = [&st] {
    ++st.stats.unusable;
    return base::Ok();
  };
  if (p == line.size()) return unusable();  // a name alone
  promLineParts parts = splitPromLine(line);
  if (!parts.ok) return unusable();
  std::string_view rest = parts.rest;
  size_t b = 0;
  while (b < rest.size() && isSpace(rest[b])) ++b;
  size_t e = b;
  while (e < rest.size() && !isSpace(rest[e])) ++e;
  if (e == b) return unusable();
  auto value = parsePromValue(rest.substr(b, e - b));
  if (!value) return unusable();  // the timestamp that may follow is ignored
  promLabels labels;
  if (!labelsOf(parts.labels, st.scratch, kPromMaxLabels, labels)) return unusable();
  if (out.size() >= kPromMaxSamples) {
    return base::Fail("more than " + std::to_string(kPromMaxSamples) + " wanted samples");
  }
  st.labelBytes += labels.textBytes();
  if (st.labelBytes > kPromMaxLabelBytes) {
    return base::Fail("exporter answer keeps more than " + std::to_string(kPromMaxLabelBytes) +
                      " bytes of labels");
  }
  out.push_back(promSample{std::string(parts.name), std::move(labels), *value});
  return base::Ok();
}

}  // namespace

base::Result<std::vector<promSample>> parsePromText(http::byteSource& src, const wantedSet& want,
                                                    promReadStats* stats) {
  std::vector<promSample> out;
  promReadStats unused;
  readState state(stats != nullptr ? *stats : unused);
  state.stats = {};
  std::string buf(kPromLineStart, '\0');
  size_t start = 0;  // the unread part of the buffer is [start, end)
  size_t end = 0;
  size_t scan = 0;  // no line feed lies in [start, scan)
  for (;;) {
    while (scan < end) {
      const void* nl = std::memchr(buf.data() + scan, '\n', end - scan);
      if (nl == nullptr) break;
      const size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (auto st = handleLine(std::string_view(buf.data() + start, pos - start), want, out, state);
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
        if (auto st = handleLine(std::string_view(buf.data(), end), want, out, state); !st) {
          return base::Fail(st.error());
        }
      }
      return out;
    }
    end += *got;
  }
}

}  // namespace stelvarin::collectors::k8s
