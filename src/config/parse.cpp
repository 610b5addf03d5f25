/*
 * Turns configuration text into strings, flags, lists, integers and durations, and picks a default
 * spool path per platform. The functions share no state and return owned results, so they can be
 * called in any order. Numeric failures come back as nullopt, which parseSeconds passes on from
 * parseInt.
 */
#include "config/parse.h"

#include <chrono>

#include "base/decimal.h"
#include "base/path.h"
#include "base/strings.h"

namespace stelvarin::config::detail {

using base::TrimSpace;

std::string parseValue(std::string_view raw) {
  std::string_view v = TrimSpace(raw);
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'')) {
    size_t close = v.find(v[0], 1);
    // Text after the closing quote is dropped, and there are no escapes. Without a closing quote,
    // the opening one stays in the value and the comment scan below still applies.
    if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
  }
  // Starting at 1 keeps v[i - 1] in range and leaves a leading '#' in the value: "#a" and "a#b"
  // stay whole, "a #b" gives "a".
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return std::string(TrimSpace(v.substr(0, i)));
    }
  }
  return std::string(v);
}

bool isTruthy(std::string_view text) {
  std::string t = base::ToLower(TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(text, ",")) {
    std::string_view p = TrimSpace(piece);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

std::vector<std::string> splitInterfaces(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(text, ",")) out.emplace_back(TrimSpace(piece));
  return out;
}

std::optional<int> parseInt(std::string_view text) {
  return base::ParseDecimal<int>(text, {.sign = true});
}

std::optional<base::Duration> parseSeconds(std::string_view text) {
  // int seconds always fit a nanosecond duration (about 292 years of range).
  std::optional<int> n = parseInt(text);
  if (!n) return std::nullopt;
  return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(*n));
}

std::string defaultSpoolDir(std::string_view os, std::string_view program_data) {
  if (os == "linux") return "/var/lib/stelvarin/spool";
  if (os == "freebsd") return "/var/db/stelvarin/spool";
  if (os == "windows") {
    std::string_view root = program_data.empty() ? "C:\\ProgramData" : program_data;
    return base::JoinPath({root, "Stelvarin", "spool"});
  }
  // Any other name, including one in different letter case, gives an empty path.
  return "";
}

}  // namespace stelvarin::config::detail
