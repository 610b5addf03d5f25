#pragma once

// Shared pieces of the agent's tests: the scripted transmitter of test_support.h, a collector
// whose snapshots the test sets, and a fixture that builds an agent whose every path lies in a
// temporary directory and that reads nothing of this machine for its identity.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/test_support.h"
#include "base/json.h"
#include "collectors/k8s/api/in_cluster.h"
#include "collectors/k8s/collector.h"
#include "identity/identity.h"
#include "log/logger.h"
#include "tests/support/fake_host.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::agent {

struct AgentTestPeer {
  static void SetConsecutiveFailures(Agent& a, int n) {
    Delivery& d = a.delivery();
    std::lock_guard lock(d.mu_);
    d.consecutiveFailures_ = n;
  }
};

namespace agenttest {

using testsupport::Accepted;
using testsupport::BackingOff;
using testsupport::Outcome;
using testsupport::Rejected;
using testsupport::ScriptedTransmitter;
using testsupport::ServerError;
using testsupport::TransportFailure;

// A collector without readings that hands out the snapshots the test queues (one list per call,
// nothing once the queue is empty) and counts the acknowledgements.
class SnapshotCollector final : public metrics::Collector,
                                public metrics::SnapshotProvider,
                                public metrics::SnapshotAcker {
 public:
  explicit SnapshotCollector(std::string name = "snapshots") : name_(std::move(name)) {}

  void Queue(std::vector<metrics::Snapshot> s) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(s));
  }
  int Acks() const {
    std::lock_guard lock(mu_);
    return acks_;
  }

  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context&) override {
    return std::vector<metrics::Metric>{};
  }
  bool Enabled() override { return true; }
  std::string Name() const override { return name_; }
  std::vector<metrics::Snapshot> Snapshots() override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return {};
    auto s = std::move(queue_.front());
    queue_.pop_front();
    return s;
  }
  void AckSnapshots() override {
    std::lock_guard lock(mu_);
    ++acks_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::deque<std::vector<metrics::Snapshot>> queue_;
  int acks_ = 0;
};

inline metrics::Snapshot Snap(std::string type, int n) {
  return metrics::Snapshot{std::move(type), base::Json{{"n", n}}};
}

// "type:n" of each snapshot; "device_identity" alone for the identity.
inline std::vector<std::string> SnapNames(const std::vector<metrics::Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (s.Type == "device_identity" || !s.Payload.contains("n")) {
      out.push_back(s.Type);
    } else {
      out.push_back(s.Type + ":" + std::to_string(s.Payload["n"].get<int>()));
    }
  }
  return out;
}

// Distinct gauges prefix0, prefix1, ... so that the change filter counts every one as new.
inline std::vector<metrics::Metric> Readings(const std::string& prefix, size_t from, size_t count,
                                             base::Time t = base::Now()) {
  std::vector<metrics::Metric> out;
  out.reserve(count);
  for (size_t i = from; i < from + count; ++i) {
    out.push_back(
        metrics::Metric{t, metrics::kGauge, prefix + std::to_string(i), 1.0, {{"series", prefix}}});
  }
  return out;
}

inline std::vector<std::string> Names(const std::vector<metrics::Metric>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& m : v) out.push_back(m.Name);
  return out;
}

// The names prefix<from> ... prefix<to-1>.
inline std::vector<std::string> Range(const std::string& prefix, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

inline std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Everything the backlog holds, oldest first, without changing the agent's backlog.
inline std::vector<std::string> BacklogNames(const Agent& a) {
  transmit::Backlog copy = a.delivery().backlog();
  return Names(copy.take(copy.len(), base::Now()));
}

// Builds agents whose configuration places every path in a temporary directory, with all
// collectors off, a scripted transmitter, a synthetic interface list and a fake host.
class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() {
    cfg_.Hostname = "test-host";
    cfg_.TenantID = "tenant-1";
    cfg_.ServerURL = "http://127.0.0.1:1";
    cfg_.SpoolDir = tmp_.Path("spool");
    cfg_.AgentIDFile = tmp_.Path("agent_id");
    cfg_.TripwireStatePath = tmp_.Path("tripwire.json");
    cfg_.FIMManifestPath = tmp_.Path("fim-manifest.json");
    cfg_.LogFile = tmp_.Path("agent.log");
    // The container collector, when a test switches it on, looks at a socket of its own, never
    // at this machine's runtimes.
    cfg_.Container.ContainerRuntime = "docker";
    cfg_.Container.ContainerSocket = tmp_.Path("docker.sock");
    auto& t = cfg_.Collectors;
    for (bool* toggle : {&t.CPU,
                         &t.Memory,
                         &t.System,
                         &t.Disk,
                         &t.Network,
                         &t.Container,
                         &t.VM,
                         &t.SecurityAuth,
                         &t.SecuritySSHConfig,
                         &t.SecurityPorts,
                         &t.SecurityPackages,
                         &t.OPNsense,
                         &t.Synology,
                         &t.SecurityLangPackages,
                         &t.CIS,
                         &t.FIM,
                         &t.K8sJobs,
                         &t.K8sAvailability,
                         &t.K8sResources,
                         &t.K8sCNPG,
                         &t.K8sIngress,
                         &t.K8sIngressLogs,
                         &t.Kubernetes}) {
      *toggle = false;
    }
    host_->info = platform::HostInfoStat{};
    host_->info->Platform = "Debian";
    host_->info->PlatformVersion = "12.5";
  }

  Options options() {
    Options o;
    o.transmitter = tx_;
    o.host = host_;
    o.interfaces = [] {
      identity::NetIface em0;
      em0.Name = "em0";
      em0.MAC = "00:11:22:33:44:55";
      em0.Flags.Up = true;
      em0.Addrs = {identity::ParseNetAddr("192.0.2.10", 24)};
      return std::vector<identity::NetIface>{em0};
    };
    o.extraCollectors = extra_;
    // Database servers that other tests run are no local server of this agent.
    o.catalog.mysqlProbes = {[] { return false; }, [] { return false; }};
    o.catalog.postgresqlProbes = {[] { return false; }, [] { return false; }};
    collectors::k8s::InClusterOptions outside;
    outside.getenv = [](const std::string&) { return std::nullopt; };
    o.catalog.k8sOptions = {collectors::k8s::WithInClusterOptions(outside)};
    o.catalog.inCluster = [outside] { return collectors::k8s::InCluster(outside); };
    o.clock = clock_;
    return o;
  }

  std::shared_ptr<Agent> make() {
    auto a = Agent::New(&cfg_, logger_, "1.2.3-test", options());
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    return a ? *a : nullptr;
  }

  std::string statePath() const { return tmp_.Path("state.json"); }
  base::Json stateDoc() const {
    auto j = base::ParseJson(testing::ReadFileOrEmpty(statePath()));
    return j ? *j : base::Json();
  }
  size_t count(const std::string& msg) const { return sink_->WithMsg(msg).size(); }

  testing::TempDir tmp_;
  // The agents' clock: it stands still at the moment the fixture was built, so the readings the
  // tests stamp with the real time are as young as the agent takes them to be.
  testing::ManualClock clock_{base::Now()};
  config::Config cfg_;
  std::shared_ptr<ScriptedTransmitter> tx_ = std::make_shared<ScriptedTransmitter>();
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  std::vector<std::shared_ptr<metrics::Collector>> extra_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
  base::Context ctx_ = base::Context::Background();
};

}  // namespace agenttest
}  // namespace stelvarin::agent
