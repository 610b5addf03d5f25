#include "tests/support/db_servers.h"

#include <gtest/gtest.h>

namespace stelvarin::testing {
namespace {

// The servers start from their templates and answer their administrator; the test logins exist.
TEST(DbServers, MariaDBStartsWithTheTestUsers) {
  std::string why;
  auto db = MariaDB::Start(&why);
  if (!db) GTEST_SKIP() << why;
  EXPECT_EQ(db->Scalar("SELECT 1 + 1"), "2");
  EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM mysql.user WHERE User = 'stv_agent'"), "2");
  EXPECT_GE(db->Status("Uptime"), 0);
}

TEST(DbServers, PostgresStartsWithTheTestRoles) {
  std::string why;
  auto pg = Postgres::Start(&why);
  if (!pg) GTEST_SKIP() << why;
  EXPECT_EQ(pg->Scalar("SELECT 1 + 1"), "2");
  EXPECT_EQ(pg->Scalar("SELECT pg_has_role('stv_agent', 'pg_monitor', 'member')"), "t");
  EXPECT_EQ(pg->Scalar("SELECT COUNT(*) FROM pg_extension WHERE extname = 'pg_stat_statements'"),
            "1");
}

}  // namespace
}  // namespace stelvarin::testing
