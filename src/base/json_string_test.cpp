/*
 * Checks that the writer of JSON strings escapes what it must, treats bytes that are not valid
 * UTF-8 as its style says, and loses nothing in the byte-rune style. One test finds the end of the
 * plain prefix, one compares exact output, and one sends texts through writing, ParseJson and
 * RestoreByteRunes and expects the same bytes back.
 */
#include "base/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace stelvarin::base {
namespace {

std::string quoted(std::string_view s, JsonStringStyle style = {}) {
  std::string out;
  AppendJsonString(out, s, style);
  return out;
}

// The runes that InvalidBytes::kByteRunes writes for the given bytes.
std::string byteRunes(std::string_view bytes) {
  std::string out;
  // Byte 0x80 becomes U+10FF80 and 0xFF becomes U+10FFFF. The loop variable is unsigned, since a
  // negative char would be subtracted from the base.
  for (unsigned char b : bytes) AppendRune(out, 0x10FF00 + b);
  return out;
}

TEST(JsonPlainPrefix, StopsAtTheFirstByteToEscapeOrCheck) {
  // Every byte value at every place of the first two words and the tail after them.
  for (int b = 0; b < 256; ++b) {
    // 0x7F counts as plain although it is a control character; bytes from 0x80 up end the prefix
    // because their UTF-8 needs checking.
    const bool plain = b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
    for (size_t at = 0; at < 19; ++at) {
      std::string s(19, 'a');
      s[at] = static_cast<char>(b);
      EXPECT_EQ(JsonPlainPrefix(s), plain ? s.size() : at) << "byte " << b << " at " << at;
    }
  }
}

TEST(AppendJsonString, StylesOfControlsAndInvalidBytes) {
  constexpr JsonStringStyle kReplace{};
  constexpr JsonStringStyle kFileNames{.invalid = InvalidBytes::kByteRunes, .shortEscapes = true};
  const std::string escapeRune = "\xF4\x8F\xBE\x80";  // U+10FF80, the first of the byte runes
  struct Case {
    const char* name;
    std::string in;
    JsonStringStyle style;
    std::string want;
  } cases[] = {
      {"controls as \\u00XX", "a\bb\fc\x01\x1f\x7f", kReplace,
       "\"a\\u0008b\\u000cc\\u0001\\u001f\x7f\""},
      {"short escapes", "a\bb\fc\x01", kFileNames, "\"a\\bb\\fc\\u0001\""},
      {"quotes and line ends", "\"\\\n\r\t", kReplace, R"("\"\\\n\r\t")"},
      {"invalid byte replaced", "x\xFFy", kReplace, "\"x\xEF\xBF\xBDy\""},
      {"invalid byte as a rune", "x\xFFy", kFileNames, "\"x" + byteRunes("\xFF") + "y\""},
      {"cut sequence replaced byte by byte", "\xE2\x82", kReplace, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut sequence as runes", "\xE2\x82", kFileNames, "\"" + byteRunes("\xE2\x82") + "\""},
      {"a byte rune kept as text", escapeRune, kReplace, "\"" + escapeRune + "\""},
      {"a byte rune written byte by byte", escapeRune, kFileNames,
       "\"" + byteRunes(escapeRune) + "\""},
      {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBD\xBF", kFileNames,
       "\"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBD\xBF\""},
  };
  // The last case ends in U+10FF7F, one below the first byte rune, so it stays as text even where
  // byte runes are split.
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in, c.style), c.want) << c.name;
  }
}

TEST(AppendJsonString, ByteRunesGiveEveryTextBack) {
  // U+10FFFF followed by a stray 0xFF would be written as the same rune twice if the genuine one
  // were not split into its bytes. The explicit length 9 keeps the NUL inside the last text.
  std::vector<std::string> texts = {"", "plain", "\xF4\x8F\xBE\x80", "\xF4\x8F\xBF\xBF\xFF",
                                    std::string("caf\xC3\xA9/\xE9\0z", 9)};
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)) + "tail");
  for (const auto& text : texts) {
    const std::string json = quoted(text, {.invalid = InvalidBytes::kByteRunes});
    auto read = ParseJson(json);
    ASSERT_TRUE(read.has_value()) << Quote(text) << ": " << read.error().Text();
    std::string back = read->get<std::string>();
    RestoreByteRunes(back);
    EXPECT_EQ(back, text) << Quote(text);
  }
}

}  // namespace
}  // namespace stelvarin::base
