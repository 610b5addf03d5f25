#include "dsm/dsm.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace stelvarin::dsm {
namespace {

TEST(Dsm, IsFollowsTheMarkerFile) {
  testing::TempDir dir;
  EXPECT_FALSE(Is(dir.Path("synoinfo.conf")));
  EXPECT_TRUE(Is(dir.WriteFile("synoinfo.conf", "")));
}

}  // namespace
}  // namespace stelvarin::dsm
