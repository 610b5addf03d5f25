#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace stelvarin::base {

// What ParseDecimal accepts besides one or more ASCII digits.
struct DecimalRules {
  // A leading '+' or '-'. A '-' gives nothing for an unsigned type (not even "-0").
  bool sign = false;
  // At most this many digits, leading zeros counted, however small the value; 0 for no bound
  // but the type's range. A bound keeps a reader to the field widths its format writes.
  size_t maxDigits = 0;
};

// ParseDecimal reads the whole of s as a whole number in base 10: the sign the rules allow, then
// digits, nothing before or after (no white space). Nothing when s is not such a number or its
// value lies outside T.
template <std::integral T>
std::optional<T> ParseDecimal(std::string_view s, DecimalRules rules = {}) {
  std::string_view digits = s;
  bool negative = false;
  if (rules.sign && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || (rules.maxDigits != 0 && digits.size() > rules.maxDigits)) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if constexpr (std::is_unsigned_v<T>) {
    if (negative) return std::nullopt;
  }
  // What is left is digits, after the minus sign when there is one: from_chars reads the value
  // and refuses it only when it is out of T's range.
  const char* begin = negative ? s.data() : digits.data();
  const char* end = digits.data() + digits.size();
  T v{};
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace stelvarin::base
