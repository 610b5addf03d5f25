// The pool asks its source for the settings of every connection it makes.
#include "collectors/dbcommon/pool.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::dbcommon {
namespace {

using namespace std::chrono_literals;

// A connection that records where it was opened to and breaks when told.
struct FakeConn {
  using Params = std::string;
  static inline std::vector<std::string> opened;
  static base::Status Check(const std::string& params) {
    if (params.empty()) return base::Fail("no address");
    return base::Ok();
  }
  static base::Result<std::unique_ptr<FakeConn>> Open(const base::Context&, const std::string& p,
                                                      base::SteadyTime) {
    opened.push_back(p);
    return std::make_unique<FakeConn>();
  }
  base::Status Ping(const base::Context&, base::SteadyTime) {
    if (breakNext) {
      broken_ = true;
      return base::Fail("connection lost");
    }
    return base::Ok();
  }
  base::Result<Rows> Query(const base::Context&, std::string_view, base::SteadyTime) {
    return Rows{};
  }
  bool broken() const { return broken_; }
  base::Status Close() { return base::Ok(); }

  static inline bool breakNext = false;
  bool broken_ = false;
};

TEST(Pool, EveryConnectionGoesWhereItsSourceSaysThen) {
  FakeConn::opened.clear();
  stelvarin::testing::ManualClock clock;
  int asked = 0;
  base::Result<std::string> next = std::string("127.0.0.1:3306");
  auto pool = Pool<FakeConn>::FromSource(
      [&](const base::Context&) {
        ++asked;
        return next;
      },
      clock);
  ASSERT_TRUE(pool);
  const auto ctx = base::Context::Background();
  const auto deadline = base::SteadyClock::now() + 5s;
  EXPECT_EQ(asked, 0) << "nothing is connected before it is used";
  ASSERT_TRUE((*pool)->Ping(ctx, deadline));
  ASSERT_TRUE((*pool)->Query(ctx, "SELECT 1", deadline));
  EXPECT_EQ(asked, 1) << "an open connection is used as it is";

  // A renewal asks again.
  next = std::string("[::1]:3306");
  clock.advance(Pool<FakeConn>::kMaxLifetime);
  ASSERT_TRUE((*pool)->Ping(ctx, deadline));
  EXPECT_EQ(asked, 2);
  // So does the connection after a broken one; a source that refuses makes none.
  FakeConn::breakNext = true;
  EXPECT_FALSE((*pool)->Ping(ctx, deadline));
  FakeConn::breakNext = false;
  next =
      base::Fail("MySQL listener on 127.0.0.1:3306 belongs to uid 1001, not the server's uid 106");
  auto refused = (*pool)->Ping(ctx, deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "MySQL listener on 127.0.0.1:3306 belongs to uid 1001, not the server's uid 106");
  // Settings no connection can be made with are refused as well.
  next = std::string();
  auto unusable = (*pool)->Query(ctx, "SELECT 1", deadline);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().Text(), "no address");
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(FakeConn::opened, (std::vector<std::string>{"127.0.0.1:3306", "[::1]:3306"}));
}

}  // namespace
}  // namespace stelvarin::collectors::dbcommon
