// Test parts for running a whole agent in-process: a scripted report sender, collectors whose
// behaviour a test sets, and a harness that builds the agent against the fake service with
// timings in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/test_support.h"
#include "base/sync.h"
#include "collectors/k8s/api/in_cluster.h"
#include "collectors/k8s/collector.h"
#include "identity/identity.h"
#include "log/logger.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::agent::testparts {

using namespace std::chrono_literals;

inline const std::string kConfigPath = "/agent/config";

// The settings reply of the service.
inline std::string settingsReply(int interval, bool gzip = false) {
  return R"({"success":true,"data":{"reporting_interval":)" + std::to_string(interval) +
         R"(,"accepts_gzip":)" + (gzip ? "true" : "false") + R"(,"plan_id":"pro"}})";
}

using testsupport::ScriptedTransmitter;

// Detection that finds no cluster.
inline collectors::k8s::InClusterOptions outsideCluster() {
  collectors::k8s::InClusterOptions o;
  o.getenv = [](const std::string&) { return std::nullopt; };
  return o;
}

// A collector whose readings, failures, slowness and closing the test decides.
class FakeCollector final : public metrics::Collector {
 public:
  explicit FakeCollector(std::string name, bool ok = true) : name_(std::move(name)), ok_(ok) {}

  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override {
    int n = ++collects;
    if (onCollect) onCollect(n, ctx);
    if (!ok_) return base::Fail(name_ + " source unreadable");
    // A new value each time so that the change filter lets it through.
    return std::vector<metrics::Metric>{
        metrics::QuickGaugeWithLabels("test-host", name_ + "_reading", n, {})};
  }
  base::Status Close() override {
    closes++;
    if (onClose) onClose();
    return base::Ok();
  }
  bool Enabled() override { return true; }
  std::string Name() const override { return name_; }

  // Runs inside Collect with the collection's number (from 1).
  std::function<void(int, const base::Context&)> onCollect;
  std::function<void()> onClose;
  std::atomic<int> collects{0};
  std::atomic<int> closes{0};

 private:
  std::string name_;
  bool ok_;
};

// Builds an agent with the scripted sender, no configured collectors and one fake collector,
// against a fake service, and runs it in a task of its own.
class AgentHarness {
 public:
  AgentHarness() {
    cfg.TenantID = "abcdefghij";
    cfg.APIKey = base::Secret("stvag_testkey");
    cfg.ServerURL = svc->URL();
    cfg.Hostname = "loop-host-" + std::to_string(::getpid()) + "-" + std::to_string(++serial());
    cfg.SpoolDir = dir.Path("spool");
    cfg.Collectors.CPU = false;
    cfg.Collectors.Memory = false;
    cfg.Collectors.System = false;
    cfg.Collectors.Disk = false;
    cfg.Collectors.Network = false;
    cfg.Collectors.Container = false;
    cfg.Collectors.VM = false;
    // The security collectors would read this machine's logs and configuration.
    cfg.Collectors.SecurityAuth = false;
    cfg.Collectors.SecuritySSHConfig = false;
    cfg.Collectors.SecurityPorts = false;
    // File integrity would walk this machine's /etc and write its manifest there.
    cfg.Collectors.FIM = false;

    opts.transmitter = tx;
    opts.random = [] { return 0.0; };
    opts.interfaces = [] { return std::vector<identity::NetIface>{}; };
    opts.host = std::make_shared<stelvarin::testing::FakeHost>();
    opts.extraCollectors = {collector};
    // Database servers that other tests run are no local server of this agent.
    opts.catalog.mysqlProbes = {[] { return false; }, [] { return false; }};
    opts.catalog.postgresqlProbes = {[] { return false; }, [] { return false; }};
    // Whatever the machine's environment says, the agent runs outside a cluster.
    opts.catalog.k8sOptions = {collectors::k8s::WithInClusterOptions(outsideCluster())};
    opts.catalog.inCluster = [] { return collectors::k8s::InCluster(outsideCluster()); };
    auto& t = opts.timings;
    t.startDelayMax = 0ms;
    t.connectionTest = 2s;
    t.configFetch = 2s;
    t.settingsRefresh = 1h;
    t.settingsJitterMax = 0ms;
    t.cleanupPeriod = 1h;
    t.updateCheckDelay = 1h;
    t.updateCheckPeriod = 1h;
    t.revisionMinGap = 0ms;
    t.cacheCleanup = 1h;
    t.intervalUnit = 10ms;
  }

  ~AgentHarness() {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  // Builds the agent from cfg and opts.
  void Build() {
    auto built = Agent::New(&cfg, log::Logger(sink, log::Level::kDebug), "9.8.7", opts);
    ASSERT_TRUE(built) << built.error().Text();
    agent = *built;
  }

  // Builds the agent when needed and starts Run in a task.
  void Start() {
    if (!agent) Build();
    ASSERT_TRUE(agent);
    runner_ = std::thread([this, a = agent, ctx = ctx_] {
      auto st = a->Run(ctx);
      std::lock_guard lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
  }

  // Ends the run context.
  void Cancel() { cancel_(); }

  // Waits for Run to return; nullopt when it has not within the time.
  std::optional<base::Status> WaitForRun(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return result_.has_value(); })) return std::nullopt;
    return result_;
  }

  size_t LogCount(std::string_view msg) const { return sink->WithMsg(msg).size(); }

  // Waits until the log holds at least n lines with msg.
  bool WaitForLog(std::string_view msg, size_t n = 1, std::chrono::milliseconds timeout = 10s) {
    auto until = base::SteadyClock::now() + timeout;
    while (LogCount(msg) < n) {
      if (base::SteadyClock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  stelvarin::testing::TempDir dir;
  std::unique_ptr<stelvarin::testing::FakeService> svc = stelvarin::testing::FakeService::Start();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<ScriptedTransmitter> tx = std::make_shared<ScriptedTransmitter>();
  std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>("fake");
  config::Config cfg;
  Options opts;
  std::shared_ptr<Agent> agent;

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }

  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = run_.first;
  base::CancelFunc cancel_ = run_.second;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> result_;
};

}  // namespace stelvarin::agent::testparts
