#include "tests/support/gzip_bomb.h"

#include <curl/curl.h>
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

// What libcurl's own decoding makes of a body in a coding: it knows all four.
std::string curlDecoded(const std::string& url) {
  std::string out;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* user) {
        static_cast<std::string*>(user)->append(p, size * n);
        return size * n;
      });
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::string("curl: ") + curl_easy_strerror(rc);
  return out;
}

// Each bomb is a valid body of its coding that inflates to the prefix and the repeated unit
// (zstd: its first byte), at a small fraction of that size.
TEST(Bomb, EveryCodingInflatesToThePrefixAndTheRepeatedUnit) {
  const std::string prefix = "head:";
  const uint64_t size = 8 << 20;
  auto svc = FakeService::Start();
  for (std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(coding);
    const std::string unit = coding == "zstd" ? "a" : "ab\n";
    auto bomb = std::make_shared<const std::string>(Bomb(coding, prefix, unit, size));
    svc->SetReply("/b", EncodedReply(bomb, coding));
    std::string plain = curlDecoded(svc->URL() + "/b");
    ASSERT_GE(plain.size(), size) << plain.substr(0, 200);
    EXPECT_LT(plain.size(), size + (2 << 20));
    EXPECT_EQ(plain.substr(0, prefix.size()), prefix);
    EXPECT_EQ((plain.size() - prefix.size()) % unit.size(), 0u);
    EXPECT_EQ(plain.substr(plain.size() - unit.size()), unit);
    EXPECT_LT(bomb->size(), plain.size() / 200);
  }
}

}  // namespace
}  // namespace stelvarin::testing
