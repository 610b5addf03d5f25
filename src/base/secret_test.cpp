#include "base/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"

namespace stelvarin::base {
namespace {

TEST(Secret, EveryTextFormIsRedacted) {
  Secret s("stvag_topsecret");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted]");
  EXPECT_EQ(fmt::format("key={}", s), "key=[redacted]");
  EXPECT_EQ(s.String(), "[redacted]");
  Json j = {{"api_key", s}};
  EXPECT_EQ(Dump(j), R"({"api_key":"[redacted]"})");
  EXPECT_EQ(s.Reveal(), "stvag_topsecret");
  EXPECT_EQ(s.size(), 15u);
  EXPECT_FALSE(s.empty());
  EXPECT_TRUE(Secret().empty());
}

}  // namespace
}  // namespace stelvarin::base
