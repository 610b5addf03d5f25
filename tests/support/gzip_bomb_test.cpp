#include "tests/support/gzip_bomb.h"

#include <gtest/gtest.h>

#include "http/gzip.h"

namespace stelvarin::testing {
namespace {

// The bomb is one valid gzip member (zlib checks its length and checksum) holding exactly the
// prefix and whole blocks of units, at about a thousandth of its inflated size.
TEST(GzipBomb, InflatesToThePrefixAndTheRepeatedUnit) {
  const std::string prefix = R"({"type":"ADDED","object":{"x":")";
  const std::string unit = "# padding line\n";
  std::string gz = GzipBomb(prefix, unit, 5 << 20);
  auto plain = http::Gunzip(gz, 16 << 20);
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_GE(plain->size(), size_t{5} << 20);
  EXPECT_LT(plain->size(), size_t{7} << 20);
  EXPECT_EQ(plain->substr(0, prefix.size()), prefix);
  EXPECT_EQ((plain->size() - prefix.size()) % unit.size(), 0u);
  for (size_t at = prefix.size(); at < plain->size(); at += unit.size()) {
    ASSERT_EQ(plain->compare(at, unit.size(), unit), 0) << "at " << at;
  }
  EXPECT_LT(gz.size(), plain->size() / 500);
}

}  // namespace
}  // namespace stelvarin::testing
