#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stelvarin::base {

// Quote renders s in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v,
// \x escapes for other control characters and for bytes that are not valid UTF-8, \u escapes
// for the invisible code points U+0080-U+009F, U+00AD, U+2028, U+2029 and U+FEFF.
std::string Quote(std::string_view s);

// TrimSpace removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Split at every occurrence of sep; an empty input gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Fields splits at runs of ASCII white space and drops empty elements.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// c with A-Z lower-cased; every other byte as it is.
constexpr char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ToLower(std::string_view s);
// White space as Unicode defines it (the White_Space property).
bool IsUnicodeSpace(char32_t c);
bool EqualFold(std::string_view a, std::string_view b);

// ValidUTF8 reports whether s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);
// RuneCount counts code points; each byte that is not part of a valid sequence counts as one.
size_t RuneCount(std::string_view s);
// ToValidUTF8 replaces every invalid byte sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);
// CutUTF8 gives the longest prefix of s of at most maxBytes bytes that ends on a character
// boundary, so that a cut never splits a UTF-8 sequence. A byte that is not part of a valid
// sequence counts as a character of its own. Every cut of text to a byte limit goes through it.
std::string_view CutUTF8(std::string_view s, size_t maxBytes);

// Decodes one UTF-8 code point at s[pos]; returns the length consumed (1 for an invalid byte,
// with cp set to 0xFFFD).
size_t DecodeRune(std::string_view s, size_t pos, char32_t& cp);
void AppendRune(std::string& out, char32_t cp);

}  // namespace stelvarin::base
