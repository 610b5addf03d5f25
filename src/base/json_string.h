#pragma once

#include <cstddef>
#include <cstdint>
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

// The length of the longest prefix of s that a JSON string holds as it is: ASCII without control
// characters, quotes and backslashes. A text for which it is s.size() needs no escaping.
size_t JsonPlainPrefix(std::string_view s);

// RestoreByteRunes turns the runes that InvalidBytes::kByteRunes wrote back into the bytes they
// stand for, in a string read back from such JSON.
void RestoreByteRunes(std::string& s);

}  // namespace stelvarin::base
