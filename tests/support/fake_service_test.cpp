#include "tests/support/fake_service.h"

#include <gtest/gtest.h>

#include "tests/support/fake_exporters.h"

namespace stelvarin::testing {
namespace {

// Two servers on one address and port would each take some of its connections, and a test
// would read another test's answers: the second is refused, and the exporter fakes, which want
// a fixed port, move to another one.
TEST(FakeService, AnAddressAndPortInUseAreRefused) {
  const std::string ip = PodIP(250, 1);
  auto first = FakeService::StartOn(ip, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(FakeService::StartOn(ip, first->Port()));

  FakeExporters moved = StartExporters({ip}, first->Port());
  ASSERT_EQ(moved.at.size(), 1u);
  EXPECT_NE(moved.port, first->Port());
}

}  // namespace
}  // namespace stelvarin::testing
