// Black-box tests of the running agent: the built binary against the fake monitoring service
// over plain HTTP on loopback. The binary keeps its real timings, among them a random start
// delay of up to 20 s, so every test waits generously; the tests are independent of each other
// so that they run in parallel.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/build_info.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/fake_service.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::FakeReply;
using testing::FakeService;
using testing::RecordedRequest;

const std::string kBinary = STELVARIN_BINARY;
const std::string kConfig = "/agent/config";
const std::string kData = "/agent/data";

// The random start delay is below 20 s; the first report follows within a few seconds.
constexpr auto kFirstReport = 45s;

std::string settings(int interval) {
  return R"({"success":true,"data":{"reporting_interval":)" + std::to_string(interval) +
         R"(,"plan_id":"e2e"}})";
}

std::string withRevision(const std::string& rev) {
  return R"({"success":true,"data":{"config_rev":")" + rev + R"("}})";
}

// One agent process with its configuration, files and fake service in a temporary directory.
class AgentProcess {
 public:
  // server_url: the service's address when empty.
  explicit AgentProcess(const std::string& server_url = "") {
    conf_ = dir_.WriteFile(
        "stelvarin.conf",
        "tenant_id: e2etenant1\n"
        "api_key: " +
            std::string(base::ApiKeyPrefix()) + "e2ekey\n" +
            "server_url: " + (server_url.empty() ? svc->URL() : server_url) +
            "\n"
            "log_file: " +
            dir_.Path("stelvarin.log") + "\nspool_dir: " + dir_.Path("spool") +
            "\nagent_id_file: " + dir_.Path("agent-id") +
            "\ntripwire_state_path: " + dir_.Path("tripwire.json") +
            "\nfim_manifest_path: " + dir_.Path("fim-manifest") + "\nenable_vms: off\n" +
            // The security collectors would read this machine's logs and configuration.
            "enable_security_auth: off\nenable_security_sshconfig: off\n"
            "enable_security_ports: off\nenable_fim: off\n" +
            // A socket of its own, so the agent never talks to this machine's runtimes.
            "container_runtime: docker\ncontainer_socket: " + dir_.Path("docker.sock") + "\n");
  }

  // Starts the agent, behind the words of prefix when given (a program that runs it).
  void Start(std::vector<std::string> prefix = {}, testing::ProcessOptions opts = {}) {
    std::vector<std::string> argv = std::move(prefix);
    for (const auto& w : {kBinary, std::string("--config"), conf_}) argv.push_back(w);
    child_ = std::make_unique<testing::ChildProcess>(std::move(argv), std::move(opts));
    std::string error;
    ASSERT_TRUE(child_->Start(&error)) << error;
  }
  bool Running() const { return child_->Running(); }
  std::optional<testing::ProcessResult> Wait(std::chrono::milliseconds timeout) {
    return child_->Wait(timeout);
  }
  std::string Stderr() const { return child_->Stderr(); }

  // The log file's lines decoded as JSON.
  std::vector<base::Json> Log() const {
    std::vector<base::Json> out;
    for (const auto& line :
         base::Split(testing::ReadFileOrEmpty(dir_.Path("stelvarin.log")), "\n")) {
      if (line.empty()) continue;
      if (auto j = base::ParseJson(line)) out.push_back(*j);
    }
    return out;
  }
  std::vector<base::Json> LogWithMsg(const std::string& msg) const {
    std::vector<base::Json> out;
    for (auto& j : Log()) {
      if (j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  std::string LogText() const { return testing::ReadFileOrEmpty(dir_.Path("stelvarin.log")); }
  std::string LogPath() const { return dir_.Path("stelvarin.log"); }
  // The state file beside the spool directory.
  std::string StateText() const { return testing::ReadFileOrEmpty(dir_.Path("state.json")); }

  // Waits until the log holds a line with msg; false on time-out or when the agent ended.
  bool WaitForLog(const std::string& msg, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (LogWithMsg(msg).empty()) {
      if (std::chrono::steady_clock::now() > until || !child_->Running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Waits until the service has received n requests to path.
  bool WaitForRequests(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (svc->Count(path) < n) {
      if (std::chrono::steady_clock::now() > until || !child_->Running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Waits until the agent's threads include every one of names; false on time-out.
  bool WaitForThreads(const std::vector<std::string>& names,
                      std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto have = testing::ThreadNames(child_->pid());
      bool all = std::all_of(names.begin(), names.end(), [&](const std::string& n) {
        return std::find(have.begin(), have.end(), n) != have.end();
      });
      if (all) return true;
      if (std::chrono::steady_clock::now() > until || !child_->Running()) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<std::string> Threads() const { return testing::ThreadNames(child_->pid()); }

  // Sends SIGTERM and waits for the agent to end.
  testing::ProcessResult Terminate() {
    EXPECT_TRUE(child_->Signal(SIGTERM));
    auto r = child_->Wait(60s);
    EXPECT_TRUE(r) << "the agent did not end after SIGTERM";
    return r.value_or(testing::ProcessResult{});
  }

  std::unique_ptr<FakeService> svc = FakeService::Start();

 private:
  testing::TempDir dir_;
  std::string conf_;
  std::unique_ptr<testing::ChildProcess> child_;
};

// The agent ended through its shutdown sequence with status 0.
void expectCleanShutdown(const AgentProcess& agent, const testing::ProcessResult& r) {
  EXPECT_TRUE(r.Exited()) << "signal " << r.term_signal;
  EXPECT_EQ(r.exit_code, 0) << agent.LogText();
  auto got = agent.LogWithMsg("received shutdown signal");
  ASSERT_EQ(got.size(), 1u) << agent.LogText();
  EXPECT_EQ(got[0]["signal"], "terminated");
  EXPECT_EQ(agent.LogWithMsg("shutting down Stelvarin agent").size(), 1u);
  EXPECT_EQ(agent.LogWithMsg("Stelvarin agent shutdown completed").size(), 1u);
}

TEST(Agent, FirstReportCarriesTheIdentityAndTheSystemReadings) {
  AgentProcess agent;
  agent.svc->SetReply(kConfig, FakeReply::Of(200, settings(60)));
  agent.Start();
  ASSERT_TRUE(agent.WaitForRequests(kData, 1, kFirstReport)) << agent.LogText();

  const RecordedRequest post = agent.svc->RequestsTo(kData).at(0);
  EXPECT_EQ(post.Method, "POST");
  EXPECT_EQ(post.Header("Authorization"), "Bearer " + std::string(base::ApiKeyPrefix()) + "e2ekey");
  EXPECT_EQ(post.Header("User-Agent"), "Stelvarin-Agent/" + std::string(base::BuildVersion()));
  base::Json body = post.Json();
  ASSERT_TRUE(body.is_object()) << post.Body;
  EXPECT_EQ(body["tenant_id"], "e2etenant1");
  ASSERT_TRUE(body["snapshots"].is_array()) << post.Body;
  ASSERT_FALSE(body["snapshots"].empty());
  EXPECT_EQ(body["snapshots"][0]["type"], "device_identity");
  std::vector<std::string> names;
  for (const auto& m : body["metrics"]) names.push_back(m.value("metric_name", ""));
  EXPECT_THAT(names, Contains("system_info"));
  EXPECT_THAT(names, Contains("agent_collector_up"));
  EXPECT_TRUE(body["os_info"].is_object()) << post.Body;
  // This machine has no update program installed, so the agent cannot update itself.
  EXPECT_EQ(body["self_update"], "unsupported");

  // The settings were asked for twice before it: the connection test and the start-up fetch.
  EXPECT_EQ(agent.svc->Count(kConfig), 2u);

  // Every long-lived thread carries a name (the update-count task starts after the first cycle).
  EXPECT_TRUE(agent.WaitForThreads(
      {"stv-loop", "stv-signals", "stv-logreopen", "stv-cache", "stv-updates"}, 10s))
      << ::testing::PrintToString(agent.Threads());
  expectCleanShutdown(agent, agent.Terminate());
}

// A new settings revision in a report reply makes the agent fetch its settings again, but not
// sooner than 30 s after the last fetch; the first revision after a fetch is only recorded.
TEST(Agent, NewSettingsRevisionTriggersASettingsFetch) {
  AgentProcess agent;
  agent.svc->SetReply(kConfig, FakeReply::Of(200, settings(10)));
  // The first cycle's reply (not looked at) and the next one (recorded) carry r1; from the
  // third report on the service announces r2.
  agent.svc->EnqueueN(kData, FakeReply::Of(200, withRevision("r1")), 2);
  agent.svc->SetReply(kData, FakeReply::Of(200, withRevision("r2")));
  agent.Start();
  ASSERT_TRUE(agent.WaitForRequests(kConfig, 3, kFirstReport + 50s)) << agent.LogText();
  ASSERT_TRUE(agent.WaitForLog("applied settings changed on the server", 10s)) << agent.LogText();

  auto fetches = agent.svc->RequestsTo(kConfig);
  EXPECT_GE(fetches[2].Time - fetches[1].Time, 30s);
  // The refetch followed a report whose reply announced r2 (the third or a later one).
  size_t posts_before = 0;
  for (const auto& p : agent.svc->RequestsTo(kData)) {
    if (p.Time < fetches[2].Time) ++posts_before;
  }
  EXPECT_GE(posts_before, 3u);
  expectCleanShutdown(agent, agent.Terminate());
}

// The interval from the service's settings sets the reporting period.
TEST(Agent, IntervalFromTheServiceSetsTheReportingPeriod) {
  AgentProcess agent;
  agent.svc->SetReply(kConfig, FakeReply::Of(200, settings(10)));
  agent.Start();
  // With the default 60 s the third report would come two minutes after the first.
  ASSERT_TRUE(agent.WaitForRequests(kData, 3, kFirstReport + 25s)) << agent.LogText();
  auto posts = agent.svc->RequestsTo(kData);
  EXPECT_GE(posts[1].Time - posts[0].Time, 9s);
  EXPECT_GE(posts[2].Time - posts[1].Time, 9s);
  auto updated = agent.LogWithMsg("reporting interval updated");
  ASSERT_EQ(updated.size(), 1u) << agent.LogText();
  EXPECT_EQ(updated[0]["old_interval"], "1m0s");
  EXPECT_EQ(updated[0]["new_interval"], "10s");
  EXPECT_EQ(updated[0]["plan_id"], "e2e");
  auto loop = agent.LogWithMsg("starting collection loop");
  ASSERT_EQ(loop.size(), 1u);
  EXPECT_EQ(loop[0]["collection_interval"], "10s");
  expectCleanShutdown(agent, agent.Terminate());
}

TEST(Agent, SigtermDuringTheStartDelayEndsWithStatusZero) {
  // The signal goes out right after the connection test; a start delay shorter than that
  // reaction is possible, so the run is repeated until the signal came during the delay.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    AgentProcess agent;
    agent.svc->SetReply(kConfig, FakeReply::Of(200, settings(60)));
    agent.Start();
    ASSERT_TRUE(agent.WaitForLog("connected to Stelvarin server", 30s)) << agent.LogText();
    testing::ProcessResult r = agent.Terminate();
    if (agent.svc->Count(kConfig) > 1) continue;  // the delay was over already
    expectCleanShutdown(agent, r);
    EXPECT_EQ(agent.svc->Count(kData), 0u);
    EXPECT_TRUE(agent.LogWithMsg("starting collection loop").empty());
    return;
  }
  FAIL() << "the start delay was over before the signal three times";
}

TEST(Agent, SigtermDuringACycleEndsWithStatusZero) {
  AgentProcess agent;
  agent.svc->SetReply(kConfig, FakeReply::Of(200, settings(60)));
  // The service holds the first report, so the cycle is still running when the signal comes.
  agent.svc->SetReply(kData, FakeReply::Of(200).After(120s));
  agent.Start();
  ASSERT_TRUE(agent.WaitForRequests(kData, 1, kFirstReport)) << agent.LogText();
  auto r = agent.Terminate();
  expectCleanShutdown(agent, r);
  EXPECT_TRUE(agent.LogWithMsg("error during graceful shutdown").empty());
}

// A password in the server address reaches the service only: every log line and the state file,
// which every account may read, show it as "xxxxx", also inside the texts of failed requests. The
// password holds "/", "?" and "#", percent-encoded as they must be (unencoded, the configuration
// is refused).
TEST(Agent, APasswordInTheServerURLIsInNoLogLineAndNoStateField) {
  const std::string port = std::to_string(testing::RefusedPort());
  AgentProcess agent("http://user:s3%2Fcr%3Ft%23pw@127.0.0.1:" + port);
  agent.Start();
  auto until = std::chrono::steady_clock::now() + kFirstReport + 30s;
  base::Json state;
  while (std::chrono::steady_clock::now() < until && agent.Running()) {
    auto j = base::ParseJson(agent.StateText());
    if (j && j->is_object() && (*j)["last_error"].is_string()) {
      state = *j;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(state.is_object()) << agent.StateText() << agent.LogText();
  ASSERT_TRUE(agent.WaitForLog("failed to send metrics", 10s)) << agent.LogText();
  expectCleanShutdown(agent, agent.Terminate());

  const std::string shown = "user:xxxxx@127.0.0.1:" + port;
  EXPECT_THAT(state["last_error"].get<std::string>(), ::testing::HasSubstr(shown));
  const std::string log = agent.LogText();
  // Any piece of the password, encoded or not.
  for (const char* piece : {"s3%2F", "cr%3F", "%23pw", "s3/", "cr?", "#pw"}) {
    EXPECT_EQ(agent.StateText().find(piece), std::string::npos) << piece << agent.StateText();
    EXPECT_EQ(log.find(piece), std::string::npos) << piece << "\n" << log;
  }
  // The address and the failed requests were logged, redacted.
  for (const char* msg : {"starting Stelvarin agent", "server connection test failed"}) {
    auto lines = agent.LogWithMsg(msg);
    ASSERT_EQ(lines.size(), 1u) << msg << "\n" << log;
    EXPECT_EQ(lines[0]["server_url"], "http://" + shown) << msg;
  }
  EXPECT_THAT(agent.LogWithMsg("server connection test failed")[0].value("error", ""),
              ::testing::HasSubstr(shown));
  EXPECT_THAT(agent.LogWithMsg("failed to send metrics")[0].value("error", ""),
              ::testing::HasSubstr(shown));
}

// A log file that another user made in advance is not appended to: the agent says so on
// standard error at start and logs there.
TEST(Agent, ALogFileOfAnotherUserIsRefusedAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the log file to another user";
  AgentProcess agent;
  agent.svc->SetReply(kConfig, FakeReply::Of(200, settings(60)));
  const std::string path = agent.LogPath();
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fchown(fd.get(), 1001, 1001), 0);
  }
  agent.Start();
  const std::string warning = "Warning: Could not open log file " + path + ": log file " + path +
                              " is owned by uid 1001. Logging to stderr.\n";
  auto until = std::chrono::steady_clock::now() + 30s;
  while (agent.Stderr().find("connected to Stelvarin server") == std::string::npos &&
         agent.Running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  auto r = agent.Terminate();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(agent.Stderr().starts_with(warning)) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("connected to Stelvarin server"), std::string::npos);
  EXPECT_EQ(agent.LogText(), "");
}

// Inside a pod the agent finds the cluster through its environment and the service account,
// watches the cluster's objects and reports as a cluster.
TEST(Agent, InsideAPodItReportsTheClusterAndItsReachability) {
  testing::KubeTestEnv& env = testing::KubeTestEnv::Get();
  if (!env.api) GTEST_FAIL() << env.error;
  const std::string url = env.api->URL();
  AgentProcess agent;
  agent.svc->SetReply(kConfig, FakeReply::Of(200, settings(60)));
  testing::ProcessOptions opts;
  opts.env = {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
              {"KUBERNETES_SERVICE_PORT", url.substr(url.rfind(':') + 1)}};
  agent.Start({POD_SHIM, env.token_path, env.ca_path, "monitoring", "--"}, opts);
  // The shim ends at once with 77 where mount namespaces are refused.
  auto until = std::chrono::steady_clock::now() + kFirstReport;
  while (agent.svc->Count(kData) < 1 && agent.Running() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  if (!agent.Running()) {
    auto r = agent.Wait(5s);
    if (r && r->exit_code == 77) {
      GTEST_SKIP() << "mount namespaces are refused here: " << agent.Stderr();
    }
    FAIL() << "the agent ended: " << agent.Stderr() << agent.LogText();
  }
  ASSERT_GE(agent.svc->Count(kData), 1u) << agent.LogText();

  base::Json body = agent.svc->RequestsTo(kData).at(0).Json();
  ASSERT_TRUE(body["snapshots"].is_array()) << body;
  ASSERT_FALSE(body["snapshots"].empty());
  EXPECT_EQ(body["snapshots"][0]["type"], "device_identity");
  EXPECT_EQ(body["snapshots"][0]["payload"]["role"], "cluster") << body["snapshots"][0];
  bool reachable = false;
  for (const auto& m : body["metrics"]) {
    if (m.value("metric_name", "") == "k8s_api_reachable") {
      reachable = true;
      EXPECT_EQ(m["value"], 1) << m;
    }
  }
  EXPECT_TRUE(reachable) << body["metrics"];

  auto detected = agent.LogWithMsg("kubernetes: in-cluster configuration detected");
  ASSERT_EQ(detected.size(), 1u) << agent.LogText();
  EXPECT_EQ(detected[0]["api"], "https://127.0.0.1:" + url.substr(url.rfind(':') + 1));
  EXPECT_EQ(detected[0]["namespace"], "monitoring");
  auto started = agent.LogWithMsg("kubernetes: watchers started");
  ASSERT_EQ(started.size(), 1u) << agent.LogText();
  EXPECT_EQ(started[0]["type"], "kubernetes");
  EXPECT_FALSE(env.api->RequestsTo("/api/v1/pods").empty());
  expectCleanShutdown(agent, agent.Terminate());
}

}  // namespace
}  // namespace stelvarin::e2e
