// The collector over this machine's processes: children of the test with unique command lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/file.h"
#include "collectors/process/process.h"
#include "tests/support/fake_service.h"
#include "tests/support/process.h"

namespace stelvarin::collectors::process {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

std::string marker() {
  std::random_device rd;
  return "marker-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

std::map<std::string, double> byName(const std::vector<metrics::Metric>& ms) {
  std::map<std::string, double> out;
  for (const auto& m : ms) out[m.Name] = m.Value;
  return out;
}

// Waits until the host reports at least cpu seconds used by pid.
bool waitForCPU(int32_t pid, double cpu, std::chrono::milliseconds timeout) {
  auto host = platform::DefaultHost();
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto t = host->ProcessCPUTimes(base::Context::Background(), pid);
    if (t && t->User + t->System >= cpu) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits until pid's command line holds text: a child started a moment ago may not have
// replaced the test program's image yet.
bool waitForCmdline(int32_t pid, const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto line = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (line && line->find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class RealProcessTest : public ::testing::Test {
 protected:
  std::shared_ptr<Collector> make(const std::string& name) {
    svc_->SetReply("/agent/processes",
                   FakeReply::Of(200, R"({"success":true,"data":{"processes":[{"app_name":"a",)"
                                      R"("display_name":"A","process_name":")" +
                                          name + R"(","enabled":true}]}})"));
    return NewCollector({true, std::chrono::minutes(5), "/agent/processes"}, "real-host",
                        base::Secret("stvag_k"), svc_->URL(), {WithLogger(log::Logger::Discard())});
  }
  std::map<std::string, double> collect(Collector& c) {
    auto r = c.Collect(base::Context::Background());
    EXPECT_TRUE(r);
    return r ? byName(*r) : std::map<std::string, double>{};
  }

  std::unique_ptr<testing::FakeService> svc_ = testing::FakeService::Start();
};

TEST_F(RealProcessTest, ASleeperIsFoundWithItsIdAndMemory) {
  const std::string m = marker();
  testing::ChildProcess child({"bash", "-c", "exec -a \"worker " + m + "\" sleep 600"});
  std::string err;
  ASSERT_TRUE(child.Start(&err)) << err;
  // Wait until bash has become the sleeper.
  auto host = platform::DefaultHost();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto cl = host->ProcessCmdline(base::Context::Background(), child.pid());
    if (cl && cl->starts_with("worker " + m)) break;
    std::this_thread::sleep_for(10ms);
  }
  const std::string suffix = "worker_" + m;
  auto c = make("worker " + m);
  auto got = collect(*c);
  EXPECT_EQ(got["process_up_" + suffix], 1);
  EXPECT_EQ(got["process_pid_" + suffix], child.pid());
  ASSERT_TRUE(got.contains("process_memory_mb_" + suffix));
  EXPECT_GT(got["process_memory_mb_" + suffix], 0);
  EXPECT_LT(got["process_memory_mb_" + suffix], 100);
  EXPECT_FALSE(got.contains("process_cpu_percent_" + suffix));

  // Once it has ended it is reported as not running.
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait(10s));
  got = collect(*c);
  EXPECT_EQ(got["process_up_" + suffix], 0);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(RealProcessTest, ABurnersCPUShare) {
  const std::string m = marker();
  const std::string name = "while :; do :; done " + m;
  auto start = [&] {
    auto p = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"sh", "-c", "while :; do :; done", m});
    std::string err;
    EXPECT_TRUE(p->Start(&err)) << err;
    EXPECT_TRUE(waitForCmdline(p->pid(), m, 10s));
    return p;
  };
  // The command line is "sh -c while :; do :; done <marker>".
  const std::string suffix = "while_:;_do_:;_done_" + m;
  const std::string key = "process_cpu_percent_" + suffix;
  auto c = make(name);
  auto burner = start();
  auto first = collect(*c);
  EXPECT_EQ(first["process_pid_" + suffix], burner->pid());
  EXPECT_FALSE(first.contains(key));
  ASSERT_TRUE(waitForCPU(burner->pid(), 0.5, 30s));
  auto second = collect(*c);
  ASSERT_TRUE(second.contains(key));
  EXPECT_GT(second[key], 10);
  EXPECT_LT(second[key], 150);

  // A restart under a new id: no value in the first collection that sees it.
  burner.reset();
  burner = start();
  auto after = collect(*c);
  EXPECT_EQ(after["process_pid_" + suffix], burner->pid());
  EXPECT_FALSE(after.contains(key));
}

}  // namespace
}  // namespace stelvarin::collectors::process
