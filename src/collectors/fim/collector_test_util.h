// The fixture of the file-integrity collector's tests: a small tree, a manifest beside it, a
// controllable clock and a fake notifier.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "collectors/fim/collector.h"
#include "collectors/fim/test_util.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::fim::testutil {

using namespace std::chrono_literals;

inline void writeText(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// Waits until cond holds, for at most timeout.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A one-shot gate a walk can be held at.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  bool entered = false;
  bool open = false;

  void pass() {
    std::unique_lock l(mu);
    if (!armed) return;
    armed = false;
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// The fixtures' clock: advance moves both times by offset. The wall time counts whole seconds
// from 2027-01-15T08:00:00Z; the steady time starts at a fixed point, or follows the machine's
// steady clock once real is set (for tests of the machine's own notifier). Its waits take the
// machine's time.
class fixtureClock final : public base::Clock {
 public:
  base::Time Now() const override {
    return base::Time(std::chrono::seconds(1800000000 + offset.load() / 1000000000));
  }
  base::SteadyTime Steady() const override {
    const auto start = real.load() ? std::chrono::steady_clock::now()
                                   : std::chrono::steady_clock::time_point(1000h);
    return start + std::chrono::nanoseconds(offset.load());
  }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    return base::RealClock()->Sleep(ctx, d);
  }
  bool SleepUntil(const base::Context& ctx, base::SteadyTime t) const override {
    return Sleep(ctx, t - Steady());
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 base::SteadyTime t) const override {
    cv.wait_for(lock, t - Steady());
  }

  std::atomic<int64_t> offset{0};
  std::atomic<bool> real{false};
};

class CollectorFixture : public ::testing::Test {
 protected:
  CollectorFixture() {
    ::mkdir(root_.c_str(), 0700);
    writeText(root_ + "/a", "alpha");
    writeText(root_ + "/b", "bravo");
  }

  // The collector over root_ only, with the manifest in the temporary directory.
  std::shared_ptr<Collector> make(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {
        WithLogger(log::Logger(sink_, log::Level::kDebug)),
        WithManifestPath(manifest_),
        WithBuiltinRootsForTest({}),
        WithRoots({root_}),
        WithClock(clock_),
        WithNotifier([this]() -> base::Result<std::unique_ptr<platform::FileNotifier>> {
          return std::unique_ptr<platform::FileNotifier>(std::make_unique<FakeNotifier>(fake_));
        })};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = NewCollector("host-1", opts);
    made_.push_back(c);
    return c;
  }
  ~CollectorFixture() override {
    for (auto& c : made_) EXPECT_TRUE(c->Close());
  }

  base::Time wall() const { return clock_->Now(); }
  void advance(std::chrono::nanoseconds d) { clock_->offset += d.count(); }

  std::vector<metrics::Metric> collect(Collector& c) {
    auto r = c.Collect(base::Context::Background());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<metrics::Metric>{};
  }
  // Metric name to value.
  static std::map<std::string, double> values(const std::vector<metrics::Metric>& ms) {
    std::map<std::string, double> out;
    for (const auto& m : ms) out[m.Name] = m.Value;
    return out;
  }
  static base::Json snapshot(Collector& c) {
    auto s = c.Snapshots();
    if (s.empty()) return nullptr;
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Type, "file_integrity");
    return s[0].Payload;
  }
  size_t logged(std::string_view msg) const { return sink_->WithMsg(msg).size(); }
  // Starts the next walk at the next collection.
  void nextHour() { advance(1h); }

  // Pushes an event to the watcher's task and waits until it has been handled.
  void push(base::Result<platform::FileEvent> ev) {
    std::unique_lock lock(fake_->mu);
    const size_t want = fake_->delivered + 1;
    fake_->queue.push_back(std::move(ev));
    fake_->cv.notify_all();
    fake_->cv.wait(lock, [&] { return fake_->delivered >= want && fake_->waiting; });
  }

  stelvarin::testing::TempDir dir_;
  std::string root_ = dir_.Path("root");
  std::string manifest_ = dir_.Path("state/fim-manifest");
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeNotifier::Shared> fake_ = std::make_shared<FakeNotifier::Shared>();
  std::shared_ptr<fixtureClock> clock_ = std::make_shared<fixtureClock>();
  std::vector<std::shared_ptr<Collector>> made_;
};

// "<change> <path>" for each change of a file-integrity snapshot's payload, in its order.
inline std::vector<std::string> changeSummary(const base::Json& payload) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  for (const auto& c : payload["changes"]) {
    out.push_back(c["change"].get<std::string>() + " " + c["path"].get<std::string>());
  }
  return out;
}

}  // namespace stelvarin::collectors::fim::testutil
