#include "base/json_string.h"

#include <utility>

#include "base/strings.h"

namespace stelvarin::base {

namespace {

// InvalidBytes::kByteRunes writes byte b as the rune kByteRuneBase + b; b is at least 0x80.
constexpr char32_t kByteRuneBase = 0x10FF00;

bool isByteRune(char32_t cp) { return cp >= kByteRuneBase + 0x80 && cp <= 0x10FFFF; }

// The escape of an ASCII byte that a JSON string cannot hold as it is; nullptr for those
// written as \u00XX.
const char* shortEscape(unsigned char c, bool short_escapes) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return short_escapes ? "\\b" : nullptr;
    case '\f':
      return short_escapes ? "\\f" : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonStringStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = JsonPlainPrefix(s);
  out.push_back('"');
  if (i == s.size()) {
    out.append(s);
    out.push_back('"');
    return;
  }
  size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!json_string_detail::kSpecial[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      if (const char* escape = shortEscape(c, style.shortEscapes)) {
        out.append(escape);
      } else {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      }
      ++i;
    } else {
      char32_t cp = 0;
      // Past ASCII, a sequence of one byte is an invalid byte.
      const size_t n = DecodeRune(s, i, cp);
      const bool invalid = n == 1;
      if (style.invalid == InvalidBytes::kByteRunes && (invalid || isByteRune(cp))) {
        for (size_t k = 0; k < n; ++k) {
          AppendRune(out, kByteRuneBase + static_cast<unsigned char>(s[i + k]));
        }
      } else if (invalid) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void RestoreByteRunes(std::string& s) {
  // Every rune of the range is written F4 8F BE/BF xx.
  if (s.find('\xF4') == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) == 0xF4) {
      char32_t cp = 0;
      size_t n = DecodeRune(s, i, cp);
      if (n == 4 && isByteRune(cp)) {
        out.push_back(static_cast<char>(cp - kByteRuneBase));
        i += 4;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  s = std::move(out);
}

}  // namespace stelvarin::base
