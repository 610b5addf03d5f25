/*
 * Runs a collector against a fake Kubernetes API and checks how it turns ingress-nginx log lines
 * into gauges, event files and saved state. The fixture borrows the API from the shared
 * KubeTestEnv and gives a collector the memory log sink, an urgent-call counter and a spool path.
 * One test leaves that path empty and expects no log reader at all. The other pushes two log
 * lines, waits until both are counted, then lets collectEdge close the window and reads the files
 * back. That wait has to come first, because the lines arrive in the background.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "collectors/k8s/collector.h"
#include "log/logger.h"
#include "spool/event.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::KubeTestEnv;

// Polls every 5 ms and returns as soon as the condition holds. The check after the loop catches a
// condition that came true during the last sleep.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The namespace and container name match the ones the test passes to PushLog, so a pod built here
// leads to the pushed lines.
Pod controllerPod(const std::string& name) {
  Pod p;
  p.Metadata.Name = name;
  p.Metadata.Namespace = "ingress-nginx";
  p.Metadata.Labels = {{"app.kubernetes.io/name", "ingress-nginx"},
                       {"app.kubernetes.io/component", "controller"}};
  Container c;
  c.Name = "controller";
  p.Spec.Containers.push_back(c);
  p.Status.Phase = "Running";
  return p;
}

std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// A missing metric gives -1, which keeps it apart from a gauge that is present with the value 0.
double value(const std::vector<metrics::Metric>& ms, const std::string& name) {
  for (const auto& m : ms) {
    if (m.Name == name) return m.Value;
  }
  return -1;
}

class EdgeCollectTest : public ::testing::Test {
 protected:
  // GTEST_FAIL returns from SetUp at once, so api_ stays null when the shared environment did not
  // start.
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
  }
  // The urgent callback captures the fixture, so a collector made here must not call it after the
  // test object is gone.
  std::shared_ptr<Collector> make(std::string spool) {
    const KubeTestEnv& env = KubeTestEnv::Get();
    return NewCollector(
        "node-1", {WithLogger(log::Logger(sink_, log::Level::kDebug)),
                   WithEndpointConfig(Config{api_->URL(), env.token_path, env.ca_path, "x"}),
                   WithCapabilities(false, false, false, false, false, true),
                   WithSpoolDir(std::move(spool)), WithUrgent([this] { ++urgent_; })});
  }

  testing::FakeKubeAPI* api_ = nullptr;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Atomic, so the callback may count on another thread while waitFor reads it.
  std::atomic<int> urgent_{0};
  testing::TempDir dir_;
};

TEST_F(EdgeCollectTest, WithoutSpoolDirectoryNothingStarts) {
  auto c = make("");
  c->startIngressLogs();
  EXPECT_EQ(c->logs(), nullptr);
  freshness f;
  f.pods = true;
  // Two rounds show that the gauge stays at 0 while the warning is logged once, not once per
  // cycle.
  for (int i = 0; i < 2; ++i) {
    auto ms = c->collectEdge({controllerPod("p")}, base::Now(), f);
    EXPECT_EQ(names(ms), std::vector<std::string>{"k8s_ingress_log_reading"});
    EXPECT_EQ(ms.at(0).Value, 0);
  }
  EXPECT_EQ(sink_->WithMsg("kubernetes: reading the ingress log needs a spool directory for its "
                           "events; not reading it")
                .size(),
            1u);
}

TEST_F(EdgeCollectTest, EndToEnd) {
  const std::string spool = dir_.Path("spool");
  auto c = make(spool);
  c->startIngressLogs();
  ASSERT_NE(c->logs(), nullptr);
  // Shortened before Reconcile passes in a pod, so that retries fit well within the 10 s limit of
  // waitFor.
  c->logs()->retryMin = 20ms;
  freshness f;
  f.pods = true;
  // No controller yet: one warning, not reading, no full-format gauge.
  auto first = c->collectEdge({}, base::Now(), f);
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"k8s_ingress_log_reading", "k8s_ingress_log_lines",
                                      "k8s_ingress_log_unparsed", "k8s_ingress_log_gap_seconds",
                                      "k8s_ingress_log_sources_flagged",
                                      "k8s_ingress_log_sources_dropped"}));
  // A second cycle without a controller must not repeat the warning, hence the expected count of 1
  // below.
  c->collectEdge({}, base::Now(), f);
  EXPECT_EQ(sink_->WithMsg("kubernetes: no running ingress-nginx controller found; not reading "
                           "its log")
                .size(),
            1u);
  EXPECT_TRUE(base::PathExists(spool + "/edge/state.json"));

  const std::string pod = "ctrl-e2e";
  // A JSON line: /.env answered with status 200 and a binary response type, which is expected to
  // give an exposure event.
  const std::string exposure =
      "{\"time\":\"2026-12-11T14:40:00+00:00\",\"ip\":\"203.0.113.9\",\"method\":\"GET\","
      "\"host\":\"shop.example.com\",\"path\":\"/.env\",\"protocol\":\"HTTP/1.1\","
      "\"status\":\"200\",\"bytes\":\"120\",\"user_agent\":\"curl/8.0\",\"content_type\":\"\","
      "\"response_type\":\"application/octet-stream\",\"next_action\":\"\",\"rsc\":\"\","
      "\"namespace\":\"shop\",\"ingress\":\"web\",\"upstream\":\"shop-web-80\","
      "\"request_id\":\"0152f03b248834ec273f65e27911b6e7\"}";
  // The same kind of request in the plain-text log format, answered with 404: a probe, but no
  // exposure.
  const std::string probe =
      "198.51.100.23 - - [11/Dec/2026:14:40:01 +0000] \"GET /.git/config HTTP/1.1\" 404 153 "
      "\"-\" \"scanner/1.0\" 90 0.001 [shop-web-80] [] 10.0.0.5:80 153 0.001 404 "
      "0152f03b248834ec273f65e27911b6e8";
  api_->PushLog("ingress-nginx", pod, "controller", exposure);
  api_->PushLog("ingress-nginx", pod, "controller", probe);
  c->logs()->Reconcile({controllerPod(pod)});
  // Both conditions are needed: the exposure raises the urgent count, while the second source
  // shows that the plain-text line was counted too.
  ASSERT_TRUE(waitFor([&] { return urgent_.load() == 1 && c->edge()->sourceCount() == 2; }));
  auto ms = c->collectEdge({controllerPod(pod)}, base::Now(), f);
  EXPECT_EQ(value(ms, "k8s_ingress_log_reading"), 1);
  // One of the two lines is not in the JSON format, and the expected gauge is 0.
  EXPECT_EQ(value(ms, "k8s_ingress_log_full_format"), 0);
  EXPECT_EQ(value(ms, "k8s_ingress_log_lines"), 2);
  EXPECT_EQ(value(ms, "k8s_ingress_log_sources_flagged"), 2);
  EXPECT_EQ(value(ms, "k8s_ingress_log_server_action_blind"), 1);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(spool + "/events")) {
    files.push_back(e.path().filename());
  }
  // Directory iteration has no fixed order. A name with a digit after "edge-" sorts before
  // "edge-exposure-", which puts the probe file first.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].starts_with("edge-") && files[0].ends_with(".jsonl")) << files[0];
  EXPECT_TRUE(files[1].starts_with("edge-exposure-")) << files[1];
  auto exposures = testing::ReadFileOrEmpty(spool + "/events/" + files[1]);
  auto ev = spool::ParseEvent(base::TrimSpace(exposures));
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->Type, "web.exposure");
  EXPECT_EQ(ev->Labels.at("verdict"), "likely");
  // One event per line and one per source: the address behind the exposure is reported as a
  // probing source as well.
  auto probes = base::Split(std::string(base::TrimSpace(
                                testing::ReadFileOrEmpty(spool + "/events/" + files[0]))),
                            "\n");
  EXPECT_EQ(probes.size(), 2u);
  for (const auto& line : probes) {
    auto p = spool::ParseEvent(line);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Type, "web.probe");
  }
  auto state = testing::ReadFileOrEmpty(spool + "/edge/state.json");
  // The upstream name occurs in both log lines, while "shop/web" can be put together from the
  // namespace and ingress fields of the JSON line.
  EXPECT_NE(state.find("\"shop-web-80\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"shop/web\""), std::string::npos) << state;
  // Close returns while the follower is blocked in its read; the task ends by itself.
  auto logs = c->logs();
  auto a = std::chrono::steady_clock::now();
  c->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - a, 2s);
  EXPECT_TRUE(waitFor([&] { return logs->runningTasks() == 0; }));
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
