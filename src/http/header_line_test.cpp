#include "http/header_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stelvarin::http::internal {
namespace {

struct blockResult {
  int status = 0;
  HeaderList headers;
  int ends = 0;  // how many lines ended a final answer's headers
};

blockResult take(const Request& req, const std::vector<std::string>& lines) {
  blockResult r;
  bool done = false;
  for (const auto& l : lines) {
    if (takeHeaderLine(req, l, r.status, r.headers, done)) ++r.ends;
  }
  return r;
}

// Interim answers and followed redirects come before the final answer, whose headers end once.
TEST(HeaderLine, BlocksEndOnlyForTheFinalAnswer) {
  Request follow;
  follow.FollowRedirects = true;
  Request authorized = follow;
  authorized.Headers.emplace_back("Authorization", "Bearer x");
  const std::vector<std::string> lines = {"HTTP/1.1 100 Continue\r\n",
                                          "\r\n",
                                          "HTTP/1.1 302 Found\r\n",
                                          "location: /next\r\n",
                                          "\r\n",
                                          "HTTP/1.1 200 OK\r\n",
                                          "Content-Type:  text/plain \r\n",
                                          "no colon\r\n",
                                          "\r\n"};
  auto r = take(follow, lines);
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain"}}));
  // A request with credentials follows no redirect: the redirect is its answer.
  r = take(authorized, {lines.begin() + 2, lines.begin() + 5});
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(r.status, 302);
}

// A server sending endless header lines cannot grow the list past its bounds.
TEST(HeaderLine, HeadersAreKeptWithinTheirBounds) {
  std::vector<std::string> lines = {"HTTP/1.1 200 OK\r\n"};
  for (size_t i = 0; i < kMaxHeaderLines + 10; ++i)
    lines.push_back("X-" + std::to_string(i) + ": v\r\n");
  lines.emplace_back("\r\n");
  auto r = take(Request{}, lines);
  EXPECT_EQ(r.headers.size(), kMaxHeaderLines);
  EXPECT_EQ(r.headers.back().first, "X-" + std::to_string(kMaxHeaderLines - 1));

  r = take(Request{}, {"HTTP/1.1 200 OK\r\n", "Big: " + std::string(kMaxHeaderBytes, 'v') + "\r\n",
                       "Small: kept\r\n", "\r\n"});
  EXPECT_EQ(r.headers, (HeaderList{{"Small", "kept"}}));
  EXPECT_EQ(r.ends, 1);
}

}  // namespace
}  // namespace stelvarin::http::internal
