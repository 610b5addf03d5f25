#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "collectors/opnsense/opnsense.h"
#include "collectors/opnsense/test_util.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWarnMsg = "opnsense source unavailable; no metrics emitted for it";

// A fake source that emits one gauge named after itself and then fails with the text of its
// script for the cycle (empty for success).
struct Script {
  std::vector<std::string> errors;  // one per cycle
  size_t cycle = 0;
};

source fakeSource(const std::string& name, std::shared_ptr<Script> script, bool emitFirst) {
  return {name, [name, script, emitFirst](const base::Context&, emitter& em) -> base::Status {
            const std::string text = script->errors.at(script->cycle);
            if (emitFirst || text.empty()) em.gauge("opnsense_fake_" + name, {{"n", name}}, 1);
            if (text.empty()) return base::Ok();
            return base::Fail(text);
          }};
}

struct Frame : ::testing::Test {
  base::Time now = base::FromUnixSeconds(1760000000);
  std::vector<std::shared_ptr<Script>> scripts;

  TestCollector make(size_t n, bool emitFirst) {
    std::vector<source> sources;
    for (size_t i = 0; i < n; ++i) {
      scripts.push_back(std::make_shared<Script>());
      sources.push_back(fakeSource("s" + std::to_string(i + 1), scripts.back(), emitFirst));
    }
    TestSeams seams;
    seams.now = [this] { return now; };
    seams.sources = std::move(sources);
    return TestCollector(seams);
  }
  void next() {
    for (auto& s : scripts) ++s->cycle;
  }
};

TEST_F(Frame, AllFailingGivesOneLinePerSourceAndNoMetrics) {
  auto t = make(9, true);
  for (size_t i = 0; i < 9; ++i) scripts[i]->errors = {"broken " + std::to_string(i + 1)};
  auto got = t.c->Collect(base::Context::Background());
  ASSERT_FALSE(got);
  std::string want;
  for (int i = 1; i <= 9; ++i) {
    if (i > 1) want += "\n";
    want += "s" + std::to_string(i) + ": broken " + std::to_string(i);
  }
  EXPECT_EQ(got.error().Text(), want);
  auto warns = t.sink->WithMsg(kWarnMsg);
  ASSERT_EQ(warns.size(), 9u);
  EXPECT_EQ(warns[0]["source"], "s1");
  EXPECT_EQ(warns[0]["error"], "broken 1");
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[8]["source"], "s9");
}

TEST_F(Frame, PartialFailureKeepsWhatFailingSourcesEmitted) {
  auto t = make(9, true);
  for (size_t i = 0; i < 9; ++i) scripts[i]->errors = {i == 4 ? "" : "down"};
  auto got = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ((*got)[i].Name, "opnsense_fake_s" + std::to_string(i + 1));
    EXPECT_EQ((*got)[i].Timestamp, now);
    EXPECT_EQ((*got)[i].Type, metrics::kGauge);
    EXPECT_EQ((*got)[i].Labels, (metrics::Labels{{"host", "fw01"}, {"n", "s" + std::to_string(i + 1)}}));
  }
  EXPECT_EQ(t.sink->WithMsg(kWarnMsg).size(), 8u);
}

TEST_F(Frame, NoGaugesAndOneSourceWorkingIsNoError) {
  auto t = make(2, false);
  scripts[0]->errors = {"down"};
  scripts[1]->errors = {""};
  auto got = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(Frame, WarnOnceRemembersTheLastTextPerSource) {
  auto t = make(2, false);
  // s1: same text twice, a new text, recovery, the new text again, the first text again.
  scripts[0]->errors = {"a", "a", "b", "", "b", "a"};
  scripts[1]->errors = {"", "", "", "", "", ""};
  std::vector<std::string> warned;
  for (size_t cycle = 0; cycle < 6; ++cycle) {
    t.sink->Clear();
    ASSERT_TRUE(t.c->Collect(base::Context::Background()));
    auto w = t.sink->WithMsg(kWarnMsg);
    warned.push_back(w.empty() ? "-" : w[0]["error"].get<std::string>());
    next();
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"a", "-", "b", "-", "-", "a"}));
}

TEST(Collector, NameCloseAndEnabled) {
  testing::TempDir root;
  TestSeams seams;
  seams.root = root.path();
  TestCollector t(seams);
  EXPECT_EQ(t.c->Name(), "opnsense");
  EXPECT_TRUE(t.c->Close());
  EXPECT_FALSE(t.c->Enabled());
  root.WriteFile("usr/local/opnsense/version/core", "{}");
  EXPECT_FALSE(t.c->Enabled()) << "config.xml is still missing";
  root.WriteFile("conf/config.xml", "<opnsense/>");
  EXPECT_TRUE(t.c->Enabled());
  std::filesystem::remove(root.Path("usr/local/opnsense/version/core"));
  EXPECT_FALSE(t.c->Enabled());
  // A symbolic link counts by what it points to.
  root.WriteFile("real-core", "{}");
  std::filesystem::create_symlink(root.Path("real-core"), root.Path("usr/local/opnsense/version/core"));
  EXPECT_TRUE(t.c->Enabled());
}

TEST(Collector, ProductionPathsAreTheFirewalls) {
  auto c = NewCollector("fw01");
  EXPECT_EQ(CollectorTestPeer::configXML(*c), "/conf/config.xml");
  EXPECT_EQ(CollectorTestPeer::versionMarker(*c), "/usr/local/opnsense/version/core");
  EXPECT_FALSE(c->Enabled());
}

TEST(Collector, CollectOverTheFullFixture) {
  testing::TempDir root;
  copyFixture("full", root.path());
  TestSeams seams;
  seams.root = root.path();
  seams.now = [] { return base::FromUnixSeconds(1733740621); };
  TestCollector t(seams);
  ASSERT_TRUE(t.c->Enabled());
  auto got = t.c->Collect(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> names;
  for (const auto& m : *got) names.push_back(m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"opnsense_config_last_change_age_seconds",
                                             "opnsense_config_last_change_timestamp",
                                             "opnsense_config_backups", "opnsense_info",
                                             "opnsense_firmware_check_present",
                                             "opnsense_ids_enabled", "opnsense_ids_ips_mode",
                                             "opnsense_ids_running"}));
  EXPECT_EQ((*got)[4].Value, 0);
  auto warns = t.sink->WithMsg(kWarnMsg);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["source"], "firmware");
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
