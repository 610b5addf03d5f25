#include "collectors/k8s/edge/access_log.h"

#include <cstring>

#include "base/strings.h"

namespace stelvarin::collectors::k8s {

namespace {

using std::string_view;

// The bytes a regular expression's \s matches; \S is every other byte.
inline bool isBlankClass(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isLowerHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// --- time ------------------------------------------------------------------------------------

// Fixed-width decimal at s[pos..pos+n).
bool fixedDigits(string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

struct civil {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int64_t nanos = 0;
  int offset = 0;  // seconds east of UTC
};

// Builds the time point; years the clock cannot hold (it counts nanoseconds in 64 bits, about
// 1678 to 2261) are refused rather than wrapped.
std::optional<base::ParsedTime> build(const civil& c) {
  if (c.year < 1678 || c.year > 2261) return std::nullopt;
  if (c.day < 1 || c.day > base::DaysInMonth(c.year, c.month)) return std::nullopt;
  int64_t secs = base::UnixFromCivil(c.year, c.month, c.day, c.hour, c.min, c.sec) - c.offset;
  base::ParsedTime out;
  out.time = base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(c.nanos)));
  out.offset_seconds = c.offset;
  return out;
}

// Hour of one or two digits below 24.
bool parseHour(string_view s, size_t& pos, int& hour) {
  if (pos >= s.size() || !isDigit(static_cast<unsigned char>(s[pos]))) return false;
  int v = s[pos] - '0';
  ++pos;
  if (pos < s.size() && isDigit(static_cast<unsigned char>(s[pos]))) {
    v = v * 10 + (s[pos] - '0');
    ++pos;
  }
  if (v >= 24) return false;
  hour = v;
  return true;
}

// A fraction of a second after the seconds: "." or "," and at least one digit; digits past the
// ninth are read and ignored.
void parseFraction(string_view s, size_t& pos, int64_t& nanos) {
  if (pos + 1 >= s.size() || (s[pos] != '.' && s[pos] != ',') ||
      !isDigit(static_cast<unsigned char>(s[pos + 1]))) {
    return;
  }
  ++pos;
  int64_t scale = 100000000;
  nanos = 0;
  while (pos < s.size() && isDigit(static_cast<unsigned char>(s[pos]))) {
    if (scale > 0) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
    ++pos;
  }
}

// Offset digits: hours up to 24 and minutes up to 60, as some writers use them.
bool offsetValue(char sign, int hh, int mm, int& offset) {
  if (hh > 24 || mm > 60) return false;
  if (sign != '+' && sign != '-') return false;
  offset = (hh * 60 + mm) * 60 * (sign == '-' ? -1 : 1);
  return true;
}

// --- addresses -------------------------------------------------------------------------------

// Go-style IPv4: four decimal fields of 0-255 without leading zeros.
bool parseIPv4(string_view s, uint8_t out[4]) {
  int val = 0, pos = 0, dig = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (isDigit(c)) {
      if (dig == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++dig;
      if (val > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig = 0;
    } else {
      return false;
    }
  }
  if (pos < 3) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 with an optional zone (which must not be empty and is dropped) and an optional trailing
// dotted quad.
bool parseIPv6(string_view in, uint8_t ip[16]) {
  string_view s = in;
  size_t pct = s.find('%');
  if (pct != string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  std::memset(ip, 0, 16);
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(static_cast<unsigned char>(s[off]));
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      if (off > 3) return false;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      uint8_t v4[4];
      if (!parseIPv4(s, v4)) return false;
      std::memcpy(ip + i, v4, 4);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::memset(ip + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    return false;
  }
  return true;
}

void appendIPv4(const uint8_t v[4], std::string& out) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    unsigned x = v[i];
    if (x >= 100) *p++ = static_cast<char>('0' + x / 100);
    if (x >= 10) *p++ = static_cast<char>('0' + (x / 10) % 10);
    *p++ = static_cast<char>('0' + x % 10);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

string_view trimUnicodeSpace(string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = base::DecodeRune(s, start, cp);
    if (n == 1 && static_cast<unsigned char>(s[start]) >= 0x80) break;  // invalid byte
    if (!base::IsUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    char32_t cp;
    size_t n = base::DecodeRune(s, i, cp);
    bool invalid = n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    i += n;
    if (invalid || !base::IsUnicodeSpace(cp)) end = i;
  }
  return s.substr(start, end - start);
}

bool isPrintableASCII(string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// --- default format --------------------------------------------------------------------------

// The length of nginx's local time, "17/Dec/2026:14:53:50 +0000", which it always writes in
// this one layout.
constexpr size_t kNginxTimeBytes = 26;

// Whether s[pos..] holds a local time of nginx's layout followed by the "] \"" that closes its
// brackets and opens the request line: two digits, "/", three letters, "/", four digits, three
// pairs of digits after colons, a blank, a sign and four digits.
bool nginxTimeAndRequestAt(string_view s, size_t pos) {
  if (s.size() - pos < kNginxTimeBytes + 3) return false;
  const char* t = s.data() + pos;
  auto digits = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      if (!isDigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
  };
  auto letter = [&](size_t i) {
    const unsigned char c = static_cast<unsigned char>(t[i]) | 0x20;
    return c >= 'a' && c <= 'z';
  };
  return digits(0, 2) && t[2] == '/' && letter(3) && letter(4) && letter(5) && t[6] == '/' &&
         digits(7, 4) && t[11] == ':' && digits(12, 2) && t[14] == ':' && digits(15, 2) &&
         t[17] == ':' && digits(18, 2) && t[20] == ' ' && (t[21] == '+' || t[21] == '-') &&
         digits(22, 4) && t[26] == ']' && t[27] == ' ' && t[28] == '"';
}

// The position of the "[" that opens nginx's local time, searched from the first byte of the
// remote user at user; npos when there is none. The user is whatever Basic credentials a client
// sent, so it may hold blanks and brackets, but nginx escapes the double quote in it: the first
// blank, "[", time of nginx's layout and "] \"" after at least one byte of user is nginx's own.
size_t nginxTimeAfterUser(string_view s, size_t user) {
  for (size_t i = user + 2; i < s.size();) {
    const void* hit = std::memchr(s.data() + i, '[', s.size() - i);
    if (!hit) return string_view::npos;
    i = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (s[i - 1] == ' ' && nginxTimeAndRequestAt(s, i + 1)) return i;
    ++i;
  }
  return string_view::npos;
}

// The steps of the controller's default access-log format, each taking one part from the
// current position. A step gives false when the text does not hold its part; ended() then tells
// whether the text ran out inside the part, which for the head of a longer line means the part
// was cut rather than wrong. The remote user ends where nginx's own time stamp begins; every
// later part but the free text before the request id ends at the first byte that can end it, so
// the match is unique and needs no backtracking.
class defaultSteps {
 public:
  explicit defaultSteps(string_view s) : s_(s) {}

  bool ended() const { return ended_; }
  size_t pos() const { return p_; }
  string_view rest() const { return s_.substr(p_); }

  // One or more bytes outside \s, ended by a single blank.
  bool word(string_view* out) {
    const size_t start = p_;
    while (p_ < s_.size() && !isBlankClass(at(p_))) ++p_;
    if (p_ >= s_.size()) return end();
    if (p_ == start || s_[p_] != ' ') return false;
    if (out) *out = s_.substr(start, p_ - start);
    ++p_;
    return true;
  }
  bool lit(char c) {
    if (p_ >= s_.size()) return end();
    if (s_[p_] != c) return false;
    ++p_;
    return true;
  }
  // open, the text up to the first close, close and a blank. When the text ends before close,
  // *out holds what it has of the part.
  bool enclosed(char open, char close, bool nonempty, string_view* out) {
    if (!lit(open)) return false;
    const size_t start = p_;
    const void* hit = std::memchr(s_.data() + p_, close, s_.size() - p_);
    if (!hit) {
      if (out) *out = s_.substr(start);
      p_ = s_.size();
      return end();
    }
    p_ = static_cast<size_t>(static_cast<const char*>(hit) - s_.data());
    if (nonempty && p_ == start) return false;
    if (out) *out = s_.substr(start, p_ - start);
    ++p_;
    return lit(' ');
  }
  // "- ", the remote user and the blank before nginx's time stamp, whose "[" is next.
  bool user() {
    if (!lit('-') || !lit(' ')) return false;
    const size_t at = nginxTimeAfterUser(s_, p_);
    if (at == string_view::npos) {
      // In a head the user may run past its end; in a whole line there is no time stamp.
      p_ = s_.size();
      return end();
    }
    p_ = at;
    return true;
  }
  // Three digits and a blank, then digits and a blank.
  bool answer(string_view& status, string_view& bytes) {
    for (size_t i = 0; i < 3; ++i) {
      if (p_ + i >= s_.size()) return end();
      if (!isDigit(at(p_ + i))) return false;
    }
    status = s_.substr(p_, 3);
    p_ += 3;
    if (!lit(' ')) return false;
    const size_t start = p_;
    while (p_ < s_.size() && isDigit(at(p_))) ++p_;
    if (p_ >= s_.size()) return end();
    if (p_ == start) return false;
    bytes = s_.substr(start, p_ - start);
    return lit(' ');
  }

 private:
  unsigned char at(size_t i) const { return static_cast<unsigned char>(s_[i]); }
  bool end() {
    ended_ = true;
    return false;
  }

  string_view s_;
  size_t p_ = 0;
  bool ended_ = false;
};

}  // namespace

bool matchDefaultFormat(string_view s, defaultFormatGroups& g) {
  defaultSteps m(s);
  if (!m.word(&g.client) || !m.user() || !m.enclosed('[', ']', true, &g.time) ||
      !m.enclosed('"', '"', false, &g.request) || !m.answer(g.status, g.bytes) ||
      !m.enclosed('"', '"', false, nullptr) || !m.enclosed('"', '"', false, &g.user_agent) ||
      !m.word(nullptr) || !m.word(nullptr) || !m.enclosed('[', ']', false, &g.upstream) ||
      !m.enclosed('[', ']', false, nullptr)) {
    return false;
  }
  // Free text (no line feed), one blank, 32 lower-case hex digits, end.
  const size_t p = m.pos();
  const size_t n = s.size();
  if (n - p < 33) return false;
  const size_t id = n - 32;
  for (size_t i = id; i < n; ++i) {
    if (!isLowerHex(static_cast<unsigned char>(s[i]))) return false;
  }
  if (s[id - 1] != ' ') return false;
  if (std::memchr(s.data() + p, '\n', id - 1 - p) != nullptr) return false;
  g.request_id = s.substr(id);
  return true;
}

defaultHead matchDefaultHead(string_view s, defaultFormatGroups& g) {
  defaultSteps m(s);
  // The stage reached when a step stops: the one before it when the head ended inside the
  // step's part, none when the part does not match.
  auto stop = [&](defaultHead reached) { return m.ended() ? reached : defaultHead::kNone; };
  if (!m.word(&g.client)) return defaultHead::kNone;
  if (!m.user() || !m.enclosed('[', ']', true, &g.time)) return stop(defaultHead::kClient);
  g.request = {};
  if (!m.enclosed('"', '"', false, &g.request)) {
    if (!m.ended()) return defaultHead::kNone;
    // The head ended before the quote opened, inside the request line (what it has of it runs
    // to the head's end) or right after the line's closing quote.
    if (g.request.data() == nullptr) return defaultHead::kTime;
    if (g.request.data() + g.request.size() == s.data() + s.size()) return defaultHead::kCutRequest;
    return defaultHead::kRequest;
  }
  if (!m.answer(g.status, g.bytes)) return stop(defaultHead::kRequest);
  if (!m.enclosed('"', '"', false, nullptr) || !m.enclosed('"', '"', false, &g.user_agent)) {
    return stop(defaultHead::kAnswer);
  }
  if (!m.word(nullptr) || !m.word(nullptr) || !m.enclosed('[', ']', false, &g.upstream)) {
    return stop(defaultHead::kUserAgent);
  }
  return defaultHead::kUpstream;
}

namespace {

string_view trimLineEnd(string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

void accessRecord::Clear() {
  Time = {};
  Client.clear();
  Method.clear();
  Host.clear();
  Path.clear();
  Protocol.clear();
  Status = 0;
  Bytes = 0;
  UserAgent.clear();
  ContentType.clear();
  ResponseType.clear();
  NextAction.clear();
  RSC.clear();
  Namespace.clear();
  Ingress.clear();
  Upstream.clear();
  RequestID.clear();
  Full = false;
  Truncated = false;
}

std::optional<base::ParsedTime> parseLogRFC3339(string_view s) {
  civil c;
  if (s.size() < 10 || !fixedDigits(s, 0, 4, c.year) || s[4] != '-' ||
      !fixedDigits(s, 5, 2, c.month) || s[7] != '-' || !fixedDigits(s, 8, 2, c.day) ||
      s.size() < 11 || s[10] != 'T') {
    return std::nullopt;
  }
  if (c.month < 1 || c.month > 12) return std::nullopt;
  size_t pos = 11;
  if (!parseHour(s, pos, c.hour)) return std::nullopt;
  if (pos >= s.size() || s[pos] != ':' || !fixedDigits(s, pos + 1, 2, c.min) || c.min > 59) {
    return std::nullopt;
  }
  pos += 3;
  if (pos >= s.size() || s[pos] != ':' || !fixedDigits(s, pos + 1, 2, c.sec) || c.sec > 59) {
    return std::nullopt;
  }
  pos += 3;
  parseFraction(s, pos, c.nanos);
  string_view zone = s.substr(pos);
  if (zone == "Z") {
    c.offset = 0;
  } else {
    int hh, mm;
    if (zone.size() != 6 || zone[3] != ':' || !fixedDigits(zone, 1, 2, hh) ||
        !fixedDigits(zone, 4, 2, mm) || !offsetValue(zone[0], hh, mm, c.offset)) {
      return std::nullopt;
    }
  }
  return build(c);
}

std::optional<base::ParsedTime> parseNginxTime(string_view s) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  civil c;
  if (!fixedDigits(s, 0, 2, c.day) || s.size() < 7 || s[2] != '/') return std::nullopt;
  c.month = 0;
  for (int m = 0; m < 12; ++m) {
    bool same = true;
    for (int k = 0; k < 3; ++k) {
      unsigned char a = static_cast<unsigned char>(s[3 + k]);
      if (a != static_cast<unsigned char>(kMonths[m][k]) &&
          (a | 0x20) != static_cast<unsigned char>(kMonths[m][k])) {
        same = false;
        break;
      }
    }
    if (same) {
      c.month = m + 1;
      break;
    }
  }
  if (c.month == 0) return std::nullopt;
  if (s.size() < 12 || s[6] != '/' || !fixedDigits(s, 7, 4, c.year) || s[11] != ':') {
    return std::nullopt;
  }
  size_t pos = 12;
  if (!parseHour(s, pos, c.hour)) return std::nullopt;
  if (pos >= s.size() || s[pos] != ':' || !fixedDigits(s, pos + 1, 2, c.min) || c.min > 59) {
    return std::nullopt;
  }
  pos += 3;
  if (pos >= s.size() || s[pos] != ':' || !fixedDigits(s, pos + 1, 2, c.sec) || c.sec > 59) {
    return std::nullopt;
  }
  pos += 3;
  parseFraction(s, pos, c.nanos);
  // A blank of the layout stands for one or more blanks.
  if (pos >= s.size() || s[pos] != ' ') return std::nullopt;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  int hh, mm;
  if (s.size() - pos != 5 || !fixedDigits(s, pos + 1, 2, hh) || !fixedDigits(s, pos + 3, 2, mm) ||
      !offsetValue(s[pos], hh, mm, c.offset)) {
    return std::nullopt;
  }
  return build(c);
}

std::string FormatIPv6(const uint8_t a[16]) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  int zs = -1, ze = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > ze - zs) {
      zs = i;
      ze = j;
    }
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == zs) {
      out += "::";
      i = ze - 1;
      continue;
    }
    if (i > 0 && i != ze) out += ':';
    uint16_t v = g[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

bool clientAddress(string_view s, std::string& out) {
  out.clear();
  if (s.empty()) return false;
  unsigned char first = static_cast<unsigned char>(s.front());
  unsigned char last = static_cast<unsigned char>(s.back());
  if (first <= ' ' || first >= 0x80 || last <= ' ' || last >= 0x80) s = trimUnicodeSpace(s);
  // The first of ".", ":" and "%" tells the address family, as in the usual parsers.
  for (char c : s) {
    if (c == '.') {
      uint8_t v4[4];
      if (!parseIPv4(s, v4)) return false;
      appendIPv4(v4, out);
      return true;
    }
    if (c == ':') {
      uint8_t v6[16];
      if (!parseIPv6(s, v6)) return false;
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(v6, kMapped, 12) == 0) {
        appendIPv4(v6 + 12, out);
      } else {
        out = FormatIPv6(v6);
      }
      return true;
    }
    if (c == '%') return false;
  }
  return false;
}

bool method(string_view s, std::string& out) {
  out.clear();
  if (s.empty() || s.size() > 16) return false;
  char buf[16];
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!(c >= 'A' && c <= 'Z')) {
      return false;
    }
    buf[i] = c;
  }
  out.assign(buf, s.size());
  return true;
}

bool requestPath(string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '?' || s[i] == '#') {
      s = s.substr(0, i);
      break;
    }
  }
  if (s.empty() || s[0] != '/') return false;
  cleanInto(s, out);
  return true;
}

namespace {

// A decimal integer with an optional sign and no blanks, within int64.
bool parseInt64(string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (!isDigit(static_cast<unsigned char>(c))) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

bool statusAndBytes(string_view status_text, string_view bytes_text, int& status, int64_t& bytes) {
  int64_t st, by;
  if (!parseInt64(status_text, st) || st < 100 || st > 599) return false;
  if (!parseInt64(bytes_text, by) || by < 0) return false;
  status = static_cast<int>(st);
  bytes = by;
  return true;
}

void cleanInto(string_view s, std::string& out) {
  if (isPrintableASCII(s)) {
    out.assign(s);
    return;
  }
  out.clear();
  out.reserve(s.size());
  bool invalid = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      invalid = false;
      if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = base::DecodeRune(s, i, cp);
    if (n == 1) {
      if (!invalid) out += "\xEF\xBF\xBD";
      invalid = true;
    } else {
      invalid = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

std::string clean(string_view s) {
  std::string out;
  cleanInto(s, out);
  return out;
}

splitLine splitLogTimestamp(string_view line) {
  splitLine out{std::nullopt, line};
  if (line.size() < 21 || !isDigit(static_cast<unsigned char>(line[0]))) return out;
  size_t limit = line.size() < 40 ? line.size() : 40;
  const void* hit = std::memchr(line.data(), ' ', limit);
  if (!hit) return out;
  size_t blank = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
  if (blank + 1 >= line.size()) return out;
  auto t = parseLogRFC3339(line.substr(0, blank));
  if (!t) return out;
  out.time = *t;
  out.rest = line.substr(blank + 1);
  return out;
}

namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path part of a request target. nginx also serves a target in absolute form,
// "http://host:port/path?query", as its path; the scheme and authority are dropped here (the
// authority is the client's word, not the host that served it), and a target that ends with
// the authority or goes on with a query names "/", as nginx takes it.
string_view originForm(string_view target) {
  if (target.empty() || !isAlpha(static_cast<unsigned char>(target[0]))) return target;
  size_t i = 1;
  while (i < target.size()) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  if (target.substr(i, 3) != "://") return target;
  const size_t path = target.find_first_of("/?#", i + 3);
  if (path == string_view::npos || target[path] != '/') return "/";
  return target.substr(path);
}

// The path of a target that the head cut: as far as the head holds it, marked with kCutMark
// unless its query or fragment began (then the path itself is whole). An empty target gives no
// path.
bool cutRequestPath(string_view target, std::string& out) {
  out.clear();
  if (target.empty()) return true;
  const bool whole = target.find_first_of("?#") != string_view::npos;
  if (!requestPath(originForm(target), out)) return false;
  if (!whole) out.append(kCutMark);
  return true;
}

}  // namespace

bool splitRequestLine(string_view request, string_view& m, string_view& target,
                      string_view& proto) {
  const size_t b1 = request.find(' ');
  if (b1 == string_view::npos) return false;
  m = request.substr(0, b1);
  const size_t b2 = request.find(' ', b1 + 1);
  if (b2 == string_view::npos) {
    // "GET /path": an HTTP/0.9 request, which names no protocol.
    target = request.substr(b1 + 1);
    proto = {};
    return true;
  }
  if (request.find(' ', b2 + 1) != string_view::npos) return false;
  target = request.substr(b1 + 1, b2 - b1 - 1);
  proto = request.substr(b2 + 1);
  return proto.size() >= 5 && proto.substr(0, 5) == "HTTP/";
}

bool parseDefaultAccess(string_view text, accessRecord& rec, bool& has_time) {
  rec.Clear();
  has_time = false;
  defaultFormatGroups g;
  if (!matchDefaultFormat(text, g)) return false;
  string_view m, target, proto;
  if (!splitRequestLine(g.request, m, target, proto)) return false;
  auto t = parseNginxTime(g.time);
  if (!t) return false;
  rec.Time = *t;
  cleanInto(proto, rec.Protocol);
  cleanInto(g.user_agent, rec.UserAgent);
  cleanInto(g.upstream, rec.Upstream);
  rec.RequestID.assign(g.request_id);
  int status;
  int64_t bytes;
  if (!clientAddress(g.client, rec.Client) || !method(m, rec.Method) ||
      !requestPath(originForm(target), rec.Path) ||
      !statusAndBytes(g.status, g.bytes, status, bytes)) {
    rec.Clear();
    return false;
  }
  rec.Status = status;
  rec.Bytes = bytes;
  has_time = true;
  return true;
}

bool parseDefaultHead(string_view text, accessRecord& rec, bool& has_time) {
  rec.Clear();
  has_time = false;
  defaultFormatGroups g;
  const defaultHead reached = matchDefaultHead(text, g);
  if (reached == defaultHead::kNone) return false;
  auto fail = [&] {
    rec.Clear();
    has_time = false;
    return false;
  };
  if (!clientAddress(g.client, rec.Client)) return fail();
  if (reached >= defaultHead::kTime) {
    auto t = parseNginxTime(g.time);
    if (!t) return fail();
    rec.Time = *t;
    has_time = true;
  }
  if (reached == defaultHead::kCutRequest) {
    // The method and as much of the target as the head holds; a cut before the method's blank
    // leaves both out.
    const size_t b1 = g.request.find(' ');
    if (b1 != string_view::npos) {
      string_view target = g.request.substr(b1 + 1);
      const size_t b2 = target.find(' ');
      if (!method(g.request.substr(0, b1), rec.Method)) return fail();
      if (b2 != string_view::npos) {
        if (!requestPath(originForm(target.substr(0, b2)), rec.Path)) return fail();
      } else if (!cutRequestPath(target, rec.Path)) {
        return fail();
      }
    }
  } else if (reached >= defaultHead::kRequest) {
    string_view m, target, proto;
    if (!splitRequestLine(g.request, m, target, proto) || !method(m, rec.Method) ||
        !requestPath(originForm(target), rec.Path)) {
      return fail();
    }
    cleanInto(proto, rec.Protocol);
  }
  if (reached >= defaultHead::kAnswer) {
    int status;
    int64_t bytes;
    if (!statusAndBytes(g.status, g.bytes, status, bytes)) return fail();
    rec.Status = status;
    rec.Bytes = bytes;
  }
  if (reached >= defaultHead::kUserAgent) cleanInto(g.user_agent, rec.UserAgent);
  if (reached >= defaultHead::kUpstream) cleanInto(g.upstream, rec.Upstream);
  rec.Truncated = true;
  return true;
}

namespace {

// A head cut inside a UTF-8 sequence loses the sequence's bytes, so that the cut does not read
// as an invalid byte.
string_view withoutPartialRune(string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (want > back) s.remove_suffix(back);
    break;
  }
  return s;
}

// The text after the kubelet time stamp read as either shape, whole or as a head; a record
// without a time of its own takes the stamp's, and without either the line is not usable.
bool parseBehindStamp(string_view line, accessRecord& rec, bool head) {
  splitLine split = splitLogTimestamp(line);
  bool has_time = false;
  const bool json = !split.rest.empty() && split.rest[0] == '{';
  const bool ok = head ? (json ? parseJSONHead(split.rest, rec, has_time)
                               : parseDefaultHead(split.rest, rec, has_time))
                       : (json ? parseJSONAccess(split.rest, rec, has_time)
                               : parseDefaultAccess(split.rest, rec, has_time));
  if (!ok) return false;
  if (!has_time) {
    if (!split.time) {
      rec.Clear();
      return false;
    }
    rec.Time = *split.time;
  }
  return true;
}

}  // namespace

bool parseLongAccess(string_view head, accessRecord& rec) {
  return parseBehindStamp(withoutPartialRune(head), rec, true);
}

bool ParseAccessLine(string_view line, accessRecord& rec) {
  line = trimLineEnd(line);
  if (line.empty()) {
    rec.Clear();
    return false;
  }
  if (line.size() > kMaxAccessLineBytes)
    return parseLongAccess(line.substr(0, kMaxAccessLineBytes), rec);
  return parseBehindStamp(line, rec, false);
}

bool IsControllerMessage(string_view line) {
  string_view s = splitLogTimestamp(trimLineEnd(line)).rest;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto digitsAt = [&](size_t pos, size_t count) {
    if (pos + count > s.size()) return false;
    for (size_t i = pos; i < pos + count; ++i) {
      if (!isDigit(at(i))) return false;
    }
    return true;
  };
  auto charAt = [&](size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  // nginx error log: "2026/10/23 08:00:00 [error] ".
  if (digitsAt(0, 4) && charAt(4, '/') && digitsAt(5, 2) && charAt(7, '/') && digitsAt(8, 2) &&
      charAt(10, ' ') && digitsAt(11, 2) && charAt(13, ':') && digitsAt(14, 2) && charAt(16, ':') &&
      digitsAt(17, 2) && charAt(19, ' ') && charAt(20, '[')) {
    size_t p = 21;
    while (p < s.size() && at(p) >= 'a' && at(p) <= 'z') ++p;
    if (p > 21 && charAt(p, ']') && charAt(p + 1, ' ')) return true;
  }
  // Controller diagnostics: "I1023 08:00:00.123456       7 ".
  if (!s.empty() && (s[0] == 'I' || s[0] == 'W' || s[0] == 'E' || s[0] == 'F') && digitsAt(1, 4) &&
      charAt(5, ' ') && digitsAt(6, 2) && charAt(8, ':') && digitsAt(9, 2) && charAt(11, ':') &&
      digitsAt(12, 2) && charAt(14, '.')) {
    size_t p = 15;
    while (p < s.size() && isDigit(at(p))) ++p;
    if (p == 15 || !charAt(p, ' ')) return false;
    while (p < s.size() && s[p] == ' ') ++p;
    size_t start = p;
    while (p < s.size() && isDigit(at(p))) ++p;
    return p > start && charAt(p, ' ');
  }
  return false;
}

}  // namespace stelvarin::collectors::k8s
