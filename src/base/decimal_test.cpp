/*
 * Pins down which texts ParseDecimal accepts and refuses. A table of int64_t cases runs under
 * three sets of rules, then single checks cover unsigned types at the edges of their ranges.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace stelvarin::base {
namespace {

TEST(ParseDecimal, SignDigitBoundAndRange) {
  constexpr DecimalRules kDigits{};
  constexpr DecimalRules kSigned{.sign = true};
  // Eighteen digits always fit int64_t, so under these rules a text is refused for its form or
  // length, never for its range.
  constexpr DecimalRules kAtoi{.sign = true, .maxDigits = 18};
  struct Case {
    const char* text;
    DecimalRules rules;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", kDigits, 0},
      {"007", kDigits, 7},
      {"", kDigits, std::nullopt},
      {"+1", kDigits, std::nullopt},
      {"-1", kDigits, std::nullopt},
      {" 1", kDigits, std::nullopt},
      {"1 ", kDigits, std::nullopt},
      {"1a", kDigits, std::nullopt},
      {"9223372036854775807", kDigits, INT64_MAX},
      {"9223372036854775808", kDigits, std::nullopt},
      // Leading zeros cost nothing without a bound on the digits.
      {"0000000000000000000000000042", kDigits, 42},
      {"+7", kSigned, 7},
      {"-7", kSigned, -7},
      {"-0", kSigned, 0},
      {"+", kSigned, std::nullopt},
      {"-", kSigned, std::nullopt},
      {"+-1", kSigned, std::nullopt},
      {"--1", kSigned, std::nullopt},
      {"-9223372036854775808", kSigned, INT64_MIN},
      {"-9223372036854775809", kSigned, std::nullopt},
      // The bound counts digits, not the value, and not the sign.
      {"999999999999999999", kAtoi, 999999999999999999},
      {"-999999999999999999", kAtoi, -999999999999999999},
      {"0000000000000000001", kAtoi, std::nullopt},
      {"+0000000000000000001", kAtoi, std::nullopt},
      {"+000000000000000001", kAtoi, 1},
  };
  for (const auto& c : cases) {
    // Comparing optionals checks refusal and value together: an unexpected nullopt fails just as a
    // wrong number does. The message names the case, since every case fails on this same line.
    EXPECT_EQ(ParseDecimal<int64_t>(c.text, c.rules), c.want)
        << "\"" << c.text << "\" sign=" << c.rules.sign << " max=" << c.rules.maxDigits;
  }
}

TEST(ParseDecimal, UnsignedTakesItsWholeRangeAndNoMinus) {
  EXPECT_EQ(ParseDecimal<uint64_t>("18446744073709551615"), UINT64_MAX);
  // One past the maximum is refused rather than wrapped round to 0.
  EXPECT_EQ(ParseDecimal<uint64_t>("18446744073709551616"), std::nullopt);
  // Nineteen digits hold more than int64 does.
  EXPECT_EQ(ParseDecimal<uint64_t>("9999999999999999999", {.maxDigits = 19}),
            9999999999999999999ULL);
  // The value fits uint64_t, but its twenty digits exceed the bound of 19, so it is refused before
  // any conversion.
  EXPECT_EQ(ParseDecimal<uint64_t>("10000000000000000000", {.maxDigits = 19}), std::nullopt);
  EXPECT_EQ(ParseDecimal<uint64_t>("+5", {.sign = true}), 5u);
  // The minus sign alone refuses this for an unsigned type, though the value would be 0.
  EXPECT_EQ(ParseDecimal<uint64_t>("-0", {.sign = true}), std::nullopt);
  EXPECT_EQ(ParseDecimal<uint8_t>("255"), 255);
  EXPECT_EQ(ParseDecimal<uint8_t>("256"), std::nullopt);
}

}  // namespace
}  // namespace stelvarin::base
