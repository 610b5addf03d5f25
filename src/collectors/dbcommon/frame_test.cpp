// The frame over a fake pool: closing, the bounds of a result, the socket wait, and the frame's
// parts used from several tasks at once. The collectors' server tests run it against real
// servers.
#include "collectors/dbcommon/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::dbcommon {
namespace {

using namespace std::chrono_literals;

const Texts kTexts = {
    .engine = "Fake",
    .up = "fake_up",
    .connectionFailed = "fake_connection_failed",
    .detected = "detected",
    .cannotConnect = "cannot connect",
    .restored = "restored",
    .openFailed = "open failed",
    .pingFailed = "ping failed",
    .established = "established",
    .configuredSocket = "configured socket",
    .detectedSocket = "detected socket",
    .noService = "no service",
    .notMonitored = "not monitored",
    .healthFailed = "health check failed",
};

// Answers pings as told; its closing fails when told.
class FakePool final : public SqlPool {
 public:
  struct State {
    std::atomic<bool> answers{true};
    // Pings fail as the endpoint checks refuse a login.
    std::atomic<bool> refused{false};
    std::optional<base::Error> closeError;
    std::atomic<int> pings{0}, closes{0};
  };
  explicit FakePool(std::shared_ptr<State> s) : s_(std::move(s)) {}
  base::Status Ping(const base::Context&, base::SteadyTime) override {
    ++s_->pings;
    if (s_->refused) return base::Fail(kEndpointRefused, "listener belongs to uid 1001");
    if (!s_->answers) return base::Fail("no answer");
    return base::Ok();
  }
  base::Result<Rows> Query(const base::Context&, std::string_view, base::SteadyTime) override {
    return Rows{};
  }
  base::Status Close() override {
    ++s_->closes;
    if (s_->closeError) return base::Fail(*s_->closeError);
    return base::Ok();
  }

 private:
  std::shared_ptr<State> s_;
};

class FrameTest : public ::testing::Test {
 protected:
  std::unique_ptr<Frame> make(bool found, bool enabled) {
    auto f =
        std::make_unique<Frame>(kTexts, std::vector<std::string>{"no-such-server"}, "db-host",
                                log::Logger(sink_, log::Level::kDebug), std::vector<std::string>{});
    f->settings().processRunning = [this] { return running_.load(); };
    f->settings().clock = clock_;
    f->Start([found] { return found; }, enabled,
             [this]() -> base::Result<std::unique_ptr<SqlPool>> {
               ++opens_;
               return std::unique_ptr<SqlPool>(new FakePool(pool_));
             });
    return f;
  }
  // One collection's start: its readings by name.
  std::map<std::string, double> collect(Frame& f) {
    std::vector<metrics::Metric> out;
    (void)f.begin(base::Context::Background(), base::Now(), out);
    std::map<std::string, double> got;
    for (const auto& m : out) got[m.Name] = m.Value;
    return got;
  }
  size_t count(std::string_view msg) const { return sink_->WithMsg(msg).size(); }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakePool::State> pool_ = std::make_shared<FakePool::State>();
  std::atomic<bool> running_{true};
  std::atomic<int> opens_{0};
  stelvarin::testing::ManualClock clock_ =
      stelvarin::testing::ManualClock::after(std::chrono::nanoseconds(int64_t{1} << 40));
};

// Closing returns what closing the pool returned; without a pool there is nothing to fail.
TEST_F(FrameTest, CloseReturnsThePoolsClosingError) {
  pool_->closeError = base::MakeError("goodbye not delivered");
  auto f = make(true, false);
  EXPECT_EQ(count("established"), 1u);
  auto st = f->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "goodbye not delivered");
  EXPECT_EQ(pool_->closes, 1);
  EXPECT_TRUE(f->Close());  // the pool is gone
  EXPECT_EQ(pool_->closes, 1);
}

// The steps of a collection: up from the process check; connection-failed from the liveness
// check and the login it falls back to, warned once per outage; the pool held for the rest of
// the collection.
TEST_F(FrameTest, ACollectionStartsWithUpAndTheConnection) {
  auto f = make(false, true);
  auto values = [&](const std::vector<metrics::Metric>& ms) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& m : ms) {
      out.emplace_back(m.Name, m.Value);
      EXPECT_EQ(m.Labels, (metrics::Labels{{"host", "db-host"}}));
      EXPECT_EQ(m.Type, "");
    }
    return out;
  };
  using V = std::vector<std::pair<std::string, double>>;
  auto collect = [&](bool want_session) {
    std::vector<metrics::Metric> out;
    auto session = f->begin(base::Context::Background(), base::Now(), out);
    EXPECT_EQ(static_cast<bool>(session), want_session);
    if (session) {
      EXPECT_NE(f->db(), nullptr);
    }
    return values(out);
  };
  EXPECT_EQ(collect(true), (V{{"fake_up", 1}, {"fake_connection_failed", 0}}));
  pool_->answers = false;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(collect(false), (V{{"fake_up", 1}, {"fake_connection_failed", 1}}));
  }
  EXPECT_EQ(count("cannot connect"), 1u);
  pool_->answers = true;
  EXPECT_EQ(collect(true), (V{{"fake_up", 1}, {"fake_connection_failed", 0}}));
  EXPECT_EQ(count("restored"), 1u);
  running_ = false;
  EXPECT_EQ(collect(false), (V{{"fake_up", 0}}));
}

// A login the endpoint checks refused is tried again after 30 s, then after twice as long each
// time up to the detection interval; connection-failed is reported at every collection, warned
// once. A server that becomes reachable is found at the next step.
TEST_F(FrameTest, ARefusedEndpointWaitsOnABackOff) {
  pool_->refused = true;
  auto f = make(true, false);
  ASSERT_EQ(opens_, 1);       // at start
  std::vector<int> tried_at;  // seconds after start
  for (int t = 10; t <= 3600; t += 10) {
    clock_.advance(10s);
    const int before = opens_;
    auto got = collect(*f);
    EXPECT_EQ(got["fake_up"], 1);
    EXPECT_EQ(got["fake_connection_failed"], 1) << t;
    if (opens_ > before) tried_at.push_back(t);
  }
  EXPECT_EQ(tried_at, (std::vector<int>{30, 90, 210, 450, 930, 1530, 2130, 2730, 3330}));
  EXPECT_EQ(count("cannot connect"), 1u);
  auto warned = sink_->WithMsg("cannot connect");
  EXPECT_EQ(warned[0]["error"], "listener belongs to uid 1001; next login in 20s");

  // Reachable now: found when the step has passed, and the back-off starts afresh.
  pool_->refused = false;
  int t = 3600;
  while (collect(*f)["fake_connection_failed"] == 1) {
    clock_.advance(10s);
    t += 10;
    ASSERT_LT(t, 3330 + 600 + 20);
  }
  EXPECT_EQ(t, 3930);
  EXPECT_EQ(count("restored"), 1u);
  pool_->answers = false;
  pool_->refused = true;
  const int before = opens_;
  (void)collect(*f);
  EXPECT_EQ(opens_, before + 1);
  clock_.advance(20s);
  (void)collect(*f);
  EXPECT_EQ(opens_, before + 1);
  clock_.advance(10s);
  (void)collect(*f);
  EXPECT_EQ(opens_, before + 2) << "30 s after the first refusal of the new outage";
}

// A collector switched on by detection goes back to it once its server has been gone for the
// detection interval; one the configuration enables stays on.
TEST_F(FrameTest, AServerGoneForLongGoesBackToDetection) {
  auto found = make(true, false);
  auto enabled = make(false, true);
  running_ = false;
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(collect(*found)["fake_up"], 0);
    (void)collect(*enabled);
    clock_.advance(10s);
  }
  EXPECT_TRUE(found->Enabled()) << "gone for 590 s";
  (void)collect(*found);
  (void)collect(*enabled);
  EXPECT_FALSE(found->Enabled());
  EXPECT_TRUE(enabled->Enabled());
  EXPECT_EQ(pool_->closes, 1) << "the dormant one's pool is closed";
  // Its detection runs again after the interval.
  running_ = true;
  clock_.advance(kRedetectInterval);
  EXPECT_TRUE(found->Enabled());
}

// A process table that counts its reads.
class CountingOwners final : public platform::Owners {
 public:
  base::Result<std::vector<platform::ProcessIdentity>> ProcessesNamed(
      const base::Context&, const std::vector<std::string>&,
      const std::vector<uint64_t>&) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<int32_t>> PidsNamed(const base::Context&,
                                               const std::vector<std::string>&) override {
    ++searches;
    return pids;
  }
  std::optional<std::string> NameOf(int32_t pid) override {
    ++looks;
    auto it = names.find(pid);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::vector<platform::TCPListener>> ListenersFor(
      const base::Context&, const platform::TCPAddress&) override {
    return base::Fail("not used");
  }
  base::Result<std::optional<platform::UnixListener>> UnixListenerAt(const base::Context&,
                                                                     const std::string&, uint64_t,
                                                                     uint64_t) override {
    return base::Fail("not used");
  }
  std::vector<int32_t> pids;
  std::map<int32_t, std::string> names;
  int searches = 0, looks = 0;
};

// The search looks at the processes it found first and reads the whole table again only when
// none of them still runs under the name.
TEST(ProcessWatch, LooksAtWhatItFoundBeforeItSearches) {
  CountingOwners owners;
  ProcessWatch watch({"postgres"});
  EXPECT_FALSE(watch.Running(owners));
  EXPECT_EQ(owners.searches, 1);
  owners.pids = {300, 301};
  owners.names = {{300, "postgres"}, {301, "postgres"}};
  EXPECT_TRUE(watch.Running(owners));
  EXPECT_EQ(owners.searches, 2);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(watch.Running(owners));
  EXPECT_EQ(owners.searches, 2) << "the processes found still run";
  // One ends, its pid is another program's: the other one suffices.
  owners.names[300] = "bash";
  EXPECT_TRUE(watch.Running(owners));
  EXPECT_EQ(owners.searches, 2);
  owners.names.erase(301);
  owners.pids.clear();
  EXPECT_FALSE(watch.Running(owners));
  EXPECT_EQ(owners.searches, 3);
}

TEST(RowLimit, BoundsTheRowsAndTheBytesOfAResult) {
  Rows rows;
  RowLimit limit(rows, "Fake");
  for (size_t i = 0; i < kMaxRows; ++i) ASSERT_TRUE(limit.add({std::string("x"), std::nullopt}));
  auto over = limit.add({std::string("x")});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "Fake result has more than 10000 rows");
  EXPECT_EQ(rows.rows.size(), kMaxRows);

  Rows big;
  RowLimit bytes(big, "Fake");
  ASSERT_TRUE(bytes.add({std::string(kMaxResultBytes - 1, 'a'), std::string(1, 'b')}));
  auto larger = bytes.add({std::string(1, 'c')});
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().Text(), "Fake result is larger than 4194304 bytes");
  EXPECT_EQ(big.rows.size(), 1u);
}

// Integers come from the servers as text: only a whole number that fits int64 is one.
TEST(Values, TheFirstValueAsAnInteger) {
  const Rows one{{"n"}, {{std::string("42"), std::nullopt}}};
  EXPECT_EQ(*toInt(*firstValue(one)), 42);
  EXPECT_EQ(*firstValue(one, 1), std::nullopt);
  EXPECT_EQ(*toInt(std::nullopt), std::nullopt);
  EXPECT_EQ(firstValue(Rows{{"n"}, {}}).error().Text(), "no rows in result set");
  EXPECT_EQ(firstValue(one, 2).error().Text(), "missing column in result set");
  struct Case {
    const char* text;
    std::optional<int64_t> want;  // none: an error
  } cases[] = {
      {"-9223372036854775808", INT64_MIN},
      {"0", 0},
      {"9223372036854775808", {}},
      {"1.5", {}},
      {" 7", {}},
      {"7 ", {}},
      {"", {}},
      {"0x10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = toInt(std::string(c.text));
    if (c.want) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.want);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text(),
                "converting \"" + std::string(c.text) + "\" to an integer failed");
    }
  }
}

TEST(PollUntil, ReadyTimeUpOrContextEnded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto soon = [] { return base::SteadyClock::now() + 200ms; };
  // Nothing to read: 0 once the time is up.
  auto idle = pollUntil(fds[0], POLLIN, base::Context::Background(), soon());
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, 0);
  // A writable end and a readable one.
  EXPECT_EQ(*pollUntil(fds[1], POLLOUT, base::Context::Background(), soon()), POLLOUT);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(*pollUntil(fds[0], POLLIN, base::Context::Background(), soon()), POLLIN);
  // A context cancelled while waiting ends the wait within its check interval.
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cut = pollUntil(fds[0], POLLIN, ctx, base::SteadyClock::now() + 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::kCanceled));
  EXPECT_LT(took, 5s);
  // Without a descriptor it only waits.
  EXPECT_EQ(*pollUntil(-1, POLLIN, base::Context::Background(), soon()), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Re-detection, collections, health checks and reads of the found socket from several tasks at
// once: each part keeps its own lock.
TEST_F(FrameTest, ThePartsAreUsedFromSeveralTasksAtOnce) {
  std::atomic<int> detections{0};
  auto f =
      std::make_unique<Frame>(kTexts, std::vector<std::string>{"no-such-server"}, "db-host",
                              log::Logger(sink_, log::Level::kDebug), std::vector<std::string>{});
  f->settings().processRunning = [] { return true; };
  f->settings().clock = clock_;
  Frame* frame = f.get();
  f->Start(
      [&] {
        frame->socket().set("/run/fake.sock");
        return ++detections > 50;
      },
      false,
      [this]() -> base::Result<std::unique_ptr<SqlPool>> {
        return std::unique_ptr<SqlPool>(new FakePool(pool_));
      });
  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    while (!stop) {
      clock_.advance(kRedetectInterval);
      (void)frame->Enabled();
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      std::vector<metrics::Metric> out;
      auto session = frame->begin(base::Context::Background(), base::Now(), out);
      if (!session) continue;
      (void)frame->db()->Query(base::Context::Background(), "SELECT 1", statementDeadline());
      if (i % 10 == 0) (void)frame->drop();
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      (void)frame->HealthCheck(true, [](SqlPool& db) {
        return db.Ping(base::Context::Background(), statementDeadline());
      });
      (void)frame->socket().get();
    }
  });
  tasks[1].join();
  tasks[2].join();
  stop = true;
  tasks[0].join();
  EXPECT_TRUE(frame->Enabled());
  EXPECT_GT(detections, 50);
  EXPECT_EQ(frame->socket().get(), "/run/fake.sock");
  EXPECT_TRUE(frame->Close());
}

}  // namespace
}  // namespace stelvarin::collectors::dbcommon
