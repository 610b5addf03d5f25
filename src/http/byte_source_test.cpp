#include "http/byte_source.h"

#include <gtest/gtest.h>

namespace stelvarin::http {
namespace {

TEST(ByteSource, TheCountingReaderCountsWhatPassed) {
  memorySource mem("0123456789");
  countingReader counted(mem);
  char buf[4];
  auto n = counted.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  n = counted.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(counted.n, 8);
}

}  // namespace
}  // namespace stelvarin::http
