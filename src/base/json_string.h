#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace stelvarin::base {

// What AppendJsonString writes for bytes that are not valid UTF-8.
enum class InvalidBytes : uint8_t {
  // Each becomes U+FFFD, as Dump writes them: what the reader gets is readable text.
  kReplace,
  // Each byte b becomes the rune U+10FF00 + b, and so does each byte of a rune of its own in
  // U+10FF80 to U+10FFFF, so that RestoreByteRunes gives the bytes back: for texts that must
  // come back as they were, such as file names.
  kByteRunes,
};

// How AppendJsonString writes a text.
struct JsonStringStyle {
  InvalidBytes invalid = InvalidBytes::kReplace;
  // Backspace and form feed as \b and \f; otherwise as \u0008 and \u000c like the other
  // control characters.
  bool shortEscapes = false;
};

// AppendJsonString appends s as a JSON string in double quotes: '"' and '\\' escaped, line feed,
// carriage return and tab as \n, \r and \t, the other control characters as \u00XX, valid UTF-8
// as it is, and invalid bytes as the style says.
void AppendJsonString(std::string& out, std::string_view s, JsonStringStyle style = {});

// RestoreByteRunes turns the runes that InvalidBytes::kByteRunes wrote back into the bytes they
// stand for, in a string read back from such JSON.
void RestoreByteRunes(std::string& s);

namespace json_string_detail {

// Bytes that a JSON string cannot hold as they are (controls, '"', '\\'), and those that start
// or continue a multi-byte sequence, which is checked before it is copied.
inline constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

}  // namespace json_string_detail

// The length of the longest prefix of s that a JSON string holds as it is: ASCII without control
// characters, quotes and backslashes. A text for which it is s.size() needs no escaping.
//
// Inline, for the report encoder asks it of every name and label of every reading. Eight bytes
// are tested at a time (a byte below 0x20, a quote, a backslash or a high bit anywhere stops the
// fast scan); the word that stopped it is looked at byte by byte.
inline size_t JsonPlainPrefix(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    const uint64_t hits = (w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes);
    if (((hits & ~w) | w) & kHighs) break;
  }
  while (i < s.size() && !json_string_detail::kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace stelvarin::base
