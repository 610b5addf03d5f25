// The Kubernetes collector's place in the agent: registration, the device role and the
// Kubernetes part of the remote settings.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_harness_test.h"
#include "agent/agent_test_util.h"
#include "collectors/k8s/cluster_metrics.h"
#include "collectors/k8s/collector.h"
#include "tests/support/fake_kube_api.h"
#include "transmit/wire.h"

namespace stelvarin::agent {
namespace {

using namespace std::chrono_literals;
using testparts::AgentHarness;
using testparts::kConfigPath;

const char* const kInactive = "kubernetes collector registered but inactive (not in-cluster)";

// The agent's Kubernetes collector; null when its toggle is off.
std::shared_ptr<collectors::k8s::Collector> kubernetesOf(Agent& a) {
  // The cast passes a null pointer through, and it would also give null for a collector of another
  // type, so a non-null result proves both presence and type.
  return std::dynamic_pointer_cast<collectors::k8s::Collector>(
      a.collectorRegistry().GetCollector("kubernetes"));
}

class KubernetesConstruction : public agenttest::AgentFixture {};

TEST_F(KubernetesConstruction, RegisteredAfterSystemAndBeforeTheSecurityGroup) {
  cfg_.Collectors.CPU = true;
  cfg_.Collectors.System = true;
  cfg_.Collectors.SecurityPackages = true;
  cfg_.Collectors.Kubernetes = true;
  auto a = make();
  ASSERT_TRUE(a);
  // Comparing the whole list fixes the registration order. mysql and postgresql appear in it
  // without this test setting a toggle for them.
  EXPECT_EQ(a->collectorRegistry().ListCollectors(),
            (std::vector<std::string>{"cpu", "system", "kubernetes", "security_packages", "mysql",
                                      "postgresql"}));
  ASSERT_NE(kubernetesOf(*a), nullptr);
  EXPECT_FALSE(kubernetesOf(*a)->Enabled());
  auto inactive = sink_->WithMsg(kInactive);
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(inactive[0]["level"], "DEBUG");
  EXPECT_EQ(a->delivery().deviceRole(), "server");
  // The collector's lines carry its type.
  kubernetesOf(*a)->SetExcludedNamespaces({"kube-system"});
  auto scope = sink_->WithMsg("kubernetes: namespace scope updated");
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(scope[0]["component"], "collector");
  EXPECT_EQ(scope[0]["type"], "kubernetes");

  // Drops the first agent's lines; otherwise its inactive message would still be there for the
  // final check.
  sink_->Clear();
  cfg_.Collectors.Kubernetes = false;
  a = make();
  ASSERT_TRUE(a);
  EXPECT_EQ(kubernetesOf(*a), nullptr);
  EXPECT_EQ(
      a->collectorRegistry().ListCollectors(),
      (std::vector<std::string>{"cpu", "system", "security_packages", "mysql", "postgresql"}));
  EXPECT_TRUE(sink_->WithMsg(kInactive).empty());
}

TEST_F(KubernetesConstruction, InsideAClusterTheDeviceIsACluster) {
  testing::KubeTestEnv& env = testing::KubeTestEnv::Get();
  // A fake API that could not start fails the test instead of skipping it, with the environment's
  // own error as the message.
  if (!env.api) GTEST_FAIL() << env.error;
  cfg_.Collectors.Kubernetes = true;
  auto opts = options();
  // Points the collector at the fake API's address, token file and CA file, so it becomes enabled
  // without the test running in a real cluster.
  opts.catalog.k8sOptions = {collectors::k8s::WithEndpointConfig(
      collectors::k8s::Config{env.api->URL(), env.token_path, env.ca_path, "stelvarin"})};
  auto made = Agent::New(&cfg_, logger_, "1.2.3-test", opts);
  ASSERT_TRUE(made) << made.error().Text();
  auto& a = **made;
  ASSERT_NE(kubernetesOf(a), nullptr);
  EXPECT_TRUE(kubernetesOf(a)->Enabled());
  EXPECT_TRUE(sink_->WithMsg(kInactive).empty());
  EXPECT_EQ(sink_->WithMsg("kubernetes: in-cluster configuration detected").size(), 1u);
  EXPECT_EQ(a.delivery().deviceRole(), "cluster");
  EXPECT_EQ(a.delivery().buildIdentity().Payload["role"], "cluster");
  // The background context has no deadline and is never cancelled, so Shutdown waits until the
  // closes are done and succeeds only if the transmitter and the registry both closed without
  // error.
  EXPECT_TRUE(a.Shutdown(base::Context::Background()));
}

class KubernetesSettings : public ::testing::Test {
 protected:
  // The options and the toggle are set before Build() creates the agent. With a unit of one
  // second, a reply's reporting_interval of 60 compares as 60s. The assertion matters because
  // k8s() dereferences the collector unchecked.
  void SetUp() override {
    h_.opts.timings.intervalUnit = 1s;
    h_.cfg.Collectors.Kubernetes = true;
    h_.Build();
    ASSERT_NE(kubernetesOf(*h_.agent), nullptr);
  }
  // A settings reply with the given "k8s_config" member text (none when empty).
  base::Status fetch(const std::string& k8s, int interval = 60) {
    // The member text goes in as raw JSON, so a string needs its own quotes. fetch("null") sends
    // "k8s_config":null, while fetch("") leaves the member out; the tests rely on that difference.
    std::string body = R"({"success":true,"data":{"reporting_interval":)" +
                       std::to_string(interval) + R"(,"plan_id":"pro")";
    if (!k8s.empty()) body += R"(,"k8s_config":)" + k8s;
    body += "}}";
    // One reply is queued for the one fetch that follows.
    h_.svc->Enqueue(kConfigPath, stelvarin::testing::FakeReply::Of(200, body));
    return h_.agent->FetchRemoteConfig(base::Context::Background());
  }
  // The reference outlives the temporary pointer because the agent's registry keeps holding the
  // collector.
  collectors::k8s::Collector& k8s() { return *kubernetesOf(*h_.agent); }
  // Counts since the harness was built, so the expected numbers in a test add up from fetch to
  // fetch.
  size_t scopeLines() const {
    return h_.sink->WithMsg("kubernetes: namespace scope updated").size();
  }

  AgentHarness h_;
  const collectors::k8s::noisePolicy def_ = collectors::k8s::defaultNoisePolicy();
};

TEST_F(KubernetesSettings, MissingNullAndSet) {
  // With the scope already empty, a missing member changes nothing and logs no scope line.
  ASSERT_TRUE(fetch(""));
  EXPECT_EQ(k8s().health().noise(), def_);
  EXPECT_EQ(scopeLines(), 0u);

  auto st = fetch(
      R"({"excluded_namespaces":["kube-system","",null],"sustained_for_seconds":120,"rollout_grace_seconds":900})");
  EXPECT_FALSE(st) << "a null inside the list is not a namespace name";
  EXPECT_EQ(scopeLines(), 0u);

  // The empty string is dropped, not refused: two entries go in, and the log line below reports
  // one excluded.
  st = fetch(
      R"({"excluded_namespaces":["kube-system",""],"sustained_for_seconds":120,"rollout_grace_seconds":900})");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(k8s().skip("kube-system"));
  // Starts from the defaults so that the comparison also proves the policy's other fields were
  // left alone.
  auto want = def_;
  want.sustainedFor = 120s;
  want.rolloutGrace = 900s;
  EXPECT_EQ(k8s().health().noise(), want);
  ASSERT_EQ(scopeLines(), 1u);
  EXPECT_EQ(h_.sink->WithMsg("kubernetes: namespace scope updated")[0]["excluded"], 1);

  // Null clears the scope; the thresholds, once set, stay.
  ASSERT_TRUE(fetch("null"));
  EXPECT_FALSE(k8s().skip("kube-system"));
  EXPECT_EQ(k8s().health().noise(), want);
  // Clearing the scope is logged like setting it, hence the second line.
  EXPECT_EQ(scopeLines(), 2u);
  // Sets the scope again so that the next fetch can show a missing member clearing it just as null
  // does, again without resetting the thresholds.
  ASSERT_TRUE(fetch(R"({"excluded_namespaces":["kube-system"]})"));
  ASSERT_TRUE(fetch(""));
  EXPECT_FALSE(k8s().skip("kube-system"));
  EXPECT_EQ(k8s().health().noise(), want);
}

TEST_F(KubernetesSettings, AMistypedMemberAppliesNothing) {
  // Covers a wrong type for the whole member, for the list, for one list entry and for each
  // threshold. In ["a",1] the valid "a" must not be applied either.
  for (const char* k8s_config :
       {R"("yes")", R"([])", R"({"excluded_namespaces":"kube-system"})",
        R"({"excluded_namespaces":["a",1]})", R"({"sustained_for_seconds":"120"})",
        R"({"rollout_grace_seconds":1.5})", R"({"sustained_for_seconds":true})"}) {
    SCOPED_TRACE(k8s_config);
    // The reply also carries a valid interval of 120, so a current interval still at 60s shows
    // that nothing is applied until the whole reply has decoded.
    auto st = fetch(k8s_config, 120);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("decoding config: ")) << st.error().Text();
    EXPECT_EQ(h_.agent->currentInterval(), 60s) << "the interval of the same reply stays unapplied";
    EXPECT_EQ(k8s().health().noise(), def_);
    EXPECT_EQ(scopeLines(), 0u);
  }
}

TEST_F(KubernetesSettings, HugeAndNegativeSeconds) {
  // Negative values are no error: the fetch succeeds and the thresholds keep their defaults.
  ASSERT_TRUE(
      fetch(R"({"sustained_for_seconds":-5,"rollout_grace_seconds":-9223372036854775807})"));
  EXPECT_EQ(k8s().health().noise(), def_);
  // A signed 64-bit count of nanoseconds ends at 9223372036854775807, about 9223372036.85 seconds.
  // So 9223372037 is the first whole second that no longer fits, and both values must end at the
  // maximum.
  ASSERT_TRUE(
      fetch(R"({"sustained_for_seconds":9223372036854775807,"rollout_grace_seconds":9223372037})"));
  auto n = k8s().health().noise();
  EXPECT_EQ(n.sustainedFor, base::Duration::max()) << "saturated, not wrapped around";
  EXPECT_EQ(n.rolloutGrace, base::Duration::max());
  // The largest whole number of seconds that still fits is kept exactly, which pins the boundary
  // from the other side.
  ASSERT_TRUE(fetch(R"({"sustained_for_seconds":9223372036,"rollout_grace_seconds":0})"));
  EXPECT_EQ(k8s().health().noise().sustainedFor, std::chrono::seconds(9223372036));
}

// Contrast with a mistyped member: here the reply decodes, and only the interval's value of 5 is
// refused. The fetch reports that error, yet the Kubernetes settings of the same reply take
// effect.
TEST_F(KubernetesSettings, AnInvalidIntervalStillAppliesThem) {
  auto st = fetch(R"({"excluded_namespaces":["ops"],"sustained_for_seconds":45})", 5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid reporting interval from server: 5 seconds");
  EXPECT_TRUE(k8s().skip("ops"));
  EXPECT_EQ(k8s().health().noise().sustainedFor, 45s);
}

// A degraded workload's message cut through a two-byte character still makes a valid report.
TEST(KubernetesReport, ACutMessageLabelEncodesWithAReplacementCharacter) {
  // The workload's key appears both in the degraded list and in the map that holds its details.
  collectors::k8s::cycleSummary s;
  s.degraded = {"shop/Deployment/web"};
  s.degradedWorkloads["shop/Deployment/web"] = {
      "shop",     "Deployment/web",
      "Degraded", std::string(199, 'a') + "\xC3\xA9 and more",
      3,          1,
      "",         "",
      ""};
  // The message is 199 one-byte letters followed by the two-byte character C3 A9. A cut after 200
  // bytes keeps C3 and loses A9, leaving a label that is not valid UTF-8.
  auto labels = collectors::k8s::degradedWorkloadSeries(s);
  ASSERT_EQ(labels.size(), 1u);
  metrics::Metric m{base::Now(), metrics::kGauge, "k8s_workload_degraded", 1, labels[0]};
  std::string out;
  transmit::EncodePayload({.Version = "v",
                           .Hostname = "h",
                           .AgentUID = "",
                           .TenantID = "t",
                           .LatencyMs = 0,
                           .SelfUpdate = ""},
                          {m}, {}, out);
  // Parsing the encoded text back shows that the broken byte did not spoil the report as a whole.
  auto j = base::ParseJson(out);
  ASSERT_TRUE(j) << out;
  // EF BF BD is U+FFFD, the replacement character, standing where the lone C3 was; the 199 letters
  // before it are unchanged.
  EXPECT_EQ((*j)["metrics"][0]["labels"]["message"], std::string(199, 'a') + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace stelvarin::agent
