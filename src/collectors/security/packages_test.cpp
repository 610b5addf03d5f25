/*
 * Builds the collector with both of its options and checks that it stays inactive: the settings
 * are kept, but a direct collection gives no metric and no snapshot.
 */
#include "collectors/security/packages.h"

#include <gtest/gtest.h>

namespace stelvarin::collectors::security {
namespace {

TEST(Packages, InactiveSlot) {
  auto sink = std::make_shared<log::MemorySink>();
  auto c =
      NewPackagesCollector("pkg-host", {WithPackagesLogger(log::Logger(sink, log::Level::kDebug)),
                                        WithLangPackages(true, {"/opt/app", "/srv/py"})});
  EXPECT_EQ(c->Name(), "security_packages");
  EXPECT_FALSE(c->Enabled());
  EXPECT_TRUE(c->langPackages());
  EXPECT_EQ(c->langRoots(), (std::vector<std::string>{"/opt/app", "/srv/py"}));
  auto ms = c->Collect(base::Context::Background());
  ASSERT_TRUE(ms);
  EXPECT_TRUE(ms->empty());
  // The skip is logged at debug level, so the logger has to be made with kDebug for the sink to
  // hold it.
  auto skipped = sink->WithMsg("packages collector skipped (non-linux build)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_TRUE(c->Snapshots().empty());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(sink->WithMsg("packages collector closed").size(), 1u);
}

}  // namespace
}  // namespace stelvarin::collectors::security
