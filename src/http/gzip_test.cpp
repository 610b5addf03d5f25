#include "http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace stelvarin::http {
namespace {

// Decodes exactly one gzip member with zlib's own inflate, gzip wrapper required; nullopt when
// zlib refuses it or bytes follow the member.
std::optional<std::string> zlibGunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

std::string reportLike(size_t readings) {
  std::string s = R"({"version":"1.4.0","os":"linux","metrics":[)";
  for (size_t i = 0; i < readings; ++i) {
    if (i > 0) s += ',';
    s += R"({"host_id":"web-01","metric_name":"disk_used_percent","value":)" +
         std::to_string(12.5 + static_cast<double>(i) * 0.37) +
         R"(,"timestamp":"2026-06-09T12:00:00+05:45","labels":{"device":"/dev/sda)" +
         std::to_string(i % 4) + R"(","host":"web-01"}})";
  }
  return s + "]}";
}

std::string randomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Gzip, WholeBufferIsOneGzipMemberThatZlibReads) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"report", reportLike(500)},
      {"empty", ""},
      {"one byte", "x"},
      // Does not fit into a quarter of its size: the worst-case buffer is used.
      {"incompressible", randomBytes(100000)},
  };
  for (const auto& c : cases) {
    auto gz = Gzip(c.data, 1);
    ASSERT_TRUE(gz) << c.name << ": " << gz.error().Text();
    ASSERT_GE(gz->size(), 18u) << c.name;  // header and trailer
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f) << c.name;
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b) << c.name;
    EXPECT_EQ((*gz)[2], 8) << c.name;  // deflate
    auto plain = zlibGunzip(*gz);
    ASSERT_TRUE(plain) << c.name;
    EXPECT_EQ(*plain, c.data) << c.name;
    // The package's own reader agrees.
    auto again = Gunzip(*gz);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, c.data) << c.name;
  }
  EXPECT_LT(Gzip(reportLike(500), 1)->size(), reportLike(500).size() / 8);
}

// Small bodies and large ones (for which a compressor is kept) alike, at changing levels.
TEST(Gzip, LevelOutsideTheRangeIsAnErrorAndOthersWork) {
  const std::string big = reportLike(500);
  const std::string small = "data";
  for (const std::string* data : {&big, &small}) {
    EXPECT_FALSE(Gzip(*data, 13));
    EXPECT_FALSE(Gzip(*data, -1));
    for (int level : {0, 1, 6, 12, 1}) {
      auto gz = Gzip(*data, level);
      ASSERT_TRUE(gz) << level;
      EXPECT_EQ(zlibGunzip(*gz), *data) << level;
    }
  }
}

}  // namespace
}  // namespace stelvarin::http
