/*
 * Checks the window arithmetic, the gates an offer must pass and the life of the update task, with
 * a fake installation in place of the real one. A test that depends on the hour first fixes the
 * time zone, then sets a manual clock to a local time and sends an offer or calls decide.
 * HandleHint decides before it returns, but the installation runs in a task of its own, so tests
 * call WaitIdle before they read its targets and log lines. The harness shares its members with
 * that task through callbacks, which is why it closes the updater and waits before it goes away.
 */
#include "selfupdate/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::selfupdate {
namespace {

using namespace std::chrono_literals;

// Sets the process's time zone for one test (ctest runs each test in a process of its own).
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The value is copied because setenv below may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; localtime_r, for one, need not look at the variable
    // again by itself.
    tzset();
  }
  ~ZoneScope() {
    // An empty old_ stands for a TZ that was not set, so the variable is removed again.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// A local wall-clock time in the current zone.
base::Time local(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: December 2026 is tm_year 126, tm_mon 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime find out whether daylight saving is in force. With 0 a summer time in Berlin would
  // come out an hour off.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Support available() { return Support{true, "", true}; }

TEST(Window, InWindowTable) {
  // Kathmandu is 5 h 45 min ahead of UTC and has no daylight saving, so hours taken from UTC by
  // mistake would give wrong answers here.
  ZoneScope zone("Asia/Kathmandu");
  struct Row {
    int start, end, hour;
    bool want;
  };
  // Each hour is tried at half past. Equal hours make an empty window, a start above the end wraps
  // past midnight (22 to 2 holds 01:30 but not 02:30), and hours outside the day are simply
  // compared, so -1 to 30 holds 07:30.
  const std::vector<Row> rows = {
      {1, 5, 0, false}, {1, 5, 1, true},   {1, 5, 4, true},   {1, 5, 5, false},
      {3, 3, 3, false}, {3, 3, 0, false},  {22, 2, 22, true}, {22, 2, 23, true},
      {22, 2, 0, true}, {22, 2, 1, true},  {22, 2, 2, false}, {22, 2, 12, false},
      {0, 3, 0, true},  {0, 24, 23, true}, {-1, 30, 7, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(inWindow(local(2026, 12, 16, r.hour, 30), r.start, r.end), r.want)
        << r.start << "-" << r.end << " at " << r.hour;
  }
}

TEST(Window, RemainingAndDelayInKathmandu) {
  ZoneScope zone("Asia/Kathmandu");
  EXPECT_EQ(windowRemaining(local(2026, 12, 16, 4, 50), 5), 10min);
  EXPECT_EQ(windowRemaining(local(2026, 12, 16, 2, 0), 5), 3h);
  EXPECT_EQ(windowRemaining(local(2026, 12, 16, 5, 0), 5), 24h);  // not after: the next day
  EXPECT_EQ(windowRemaining(local(2026, 12, 16, 23, 0), 2), 3h);
  // The largest draw the contract allows, which shows both the bound and its unit: 10 minutes left
  // give 10min - 1ns, while 3 hours are first cut to 30 minutes.
  auto maxRandom = [](uint64_t bound) { return bound - 1; };
  EXPECT_LT(spreadDelay(windowRemaining(local(2026, 12, 16, 4, 50), 5), maxRandom), 10min);
  EXPECT_EQ(spreadDelay(windowRemaining(local(2026, 12, 16, 4, 50), 5), maxRandom), 10min - 1ns);
  EXPECT_EQ(spreadDelay(windowRemaining(local(2026, 12, 16, 2, 0), 5), maxRandom), 30min - 1ns);
  // With a bound of 0 maxRandom would wrap round to the largest uint64_t, so a result of 0 shows
  // that no draw is used.
  EXPECT_EQ(spreadDelay(0s, maxRandom), 0s);
  EXPECT_EQ(spreadDelay(-5s, maxRandom), 0s);
  // The shared source stays below the bound.
  for (int i = 0; i < 100; ++i) {
    auto d = spreadDelay(1us);
    EXPECT_GE(d, 0ns);
    EXPECT_LT(d, 1us);
  }
}

TEST(Window, RemainingAddsACalendarDayAcrossDaylightSavingChanges) {
  // The next end is found by calendar date, not by adding 24 hours: 05:00 on 28 March is 04:00
  // UTC, but 05:00 on 29 March is already summer time and 03:00 UTC, 23 hours later.
  ZoneScope zone("Europe/Berlin");
  // The night the clocks go forward (29 March 2026) the next day's end is 23 h away...
  EXPECT_EQ(windowRemaining(local(2026, 3, 28, 5, 0), 5), 23h);
  // ...and the night they go back (25 October 2026) 25 h.
  EXPECT_EQ(windowRemaining(local(2026, 10, 24, 5, 0), 5), 25h);
  // From just after midnight on the short night, 05:00 is only four real hours away.
  EXPECT_EQ(windowRemaining(local(2026, 3, 29, 0, 30), 5), 3h + 30min);
}

// An updater on fakes, together with a record of what it did. The update task writes applied and
// targets while the test may read them, hence the atomics and the mutex.
struct Harness {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  testing::ManualClock clock{base::Time{}};
  std::atomic<int> applied{0};
  std::atomic<bool> support_available{true};
  std::mutex mu;
  std::vector<Target> targets;
  // The result of the fake installation. The task calls it without a lock, so a test replaces it
  // before sending the first offer.
  std::function<base::Status(const base::Context&)> onApply = [](const base::Context&) {
    return base::Ok();
  };
  std::shared_ptr<Updater> updater;

  // The default draw of 0 gives a delay of 0, so a taken offer goes on to apply without the clock
  // being moved.
  explicit Harness(
      Config cfg, std::function<uint64_t(uint64_t)> random = [](uint64_t) { return 0; }) {
    Options opts;
    // Evaluated on each call, so a test can change support_available after the updater is built.
    opts.support = [this] {
      return support_available
                 ? available()
                 : Support{false, "not installed from the stelvarin-agent package", false};
    };
    opts.clock = clock;
    opts.random = std::move(random);
    opts.apply = [this](const base::Context& ctx, const Target& t, const std::vector<std::string>&,
                        const log::Logger&) {
      {
        // The lock covers only the list. onApply may block for as long as a test wants and must
        // not keep the test from reading targets.
        std::lock_guard l(mu);
        targets.push_back(t);
      }
      ++applied;
      return onApply(ctx);
    };
    updater = Updater::New(log::Logger(sink, log::Level::kDebug), std::move(cfg), std::move(opts));
  }
  ~Harness() {
    // The callbacks hold a pointer to this harness and the task can outlive the updater, so the
    // task must be over before the members are destroyed. Close cuts a delay short and WaitIdle
    // waits for the end.
    updater->Close();
    updater->WaitIdle(10s);
  }
  std::vector<base::Json> lines(const std::string& msg) const { return sink->WithMsg(msg); }
};

// Both window hours stay 0, which New turns into 1 to 5; that is why the tests set the clock to
// 02:00. Without an attempts file each updater starts with no attempts on record.
Config enabledConfig() {
  Config c;
  c.Enabled = true;
  c.CurrentVersion = "3.8.0";
  return c;
}

// The signature and certificate are mere markers: the fake apply checks neither, and they only
// have to reach the target unchanged.
Offer offer(const std::string& version, const std::string& url = "https://dl.example.com/a.pkg") {
  return Offer{version, url, "", "SIG", "CERT"};
}

TEST(Decide, GatesInOrder) {
  ZoneScope zone("Asia/Kathmandu");
  struct Row {
    std::string name;
    bool enabled;
    bool available;
    std::string current;
    std::string version;
    int start, end, hour;
    std::string reason;  // empty: taken
  };
  // A row that fails two gates pins their order: disabled comes before unsupported. Versions that
  // do not parse, on either side, count as not newer. Hours 0 and 0 become 1 to 5, so 05:10 is
  // outside, while 0 to 3 is kept and 00:10 is taken.
  const std::vector<Row> rows = {
      {"taken", true, true, "3.8.0", "3.9.0", 0, 0, 2, ""},
      {"disabled and unsupported", false, false, "3.8.0", "3.9.0", 0, 0, 2, "self-update disabled"},
      {"unsupported", true, false, "3.8.0", "3.9.0", 0, 0, 2,
       "not installed from the stelvarin-agent package"},
      {"no version", true, true, "3.8.0", "", 0, 0, 2, "no version offered"},
      {"same version", true, true, "3.8.0", "3.8.0", 0, 0, 2, "offered version is not newer"},
      {"pre-release of the running one", true, true, "3.8.0", "3.8.0-rc1", 0, 0, 2,
       "offered version is not newer"},
      {"older", true, true, "3.8.0", "3.7.9", 0, 0, 2, "offered version is not newer"},
      {"running dev", true, true, "dev", "3.9.0", 0, 0, 2, "offered version is not newer"},
      {"offer does not parse", true, true, "3.8.0", "latest", 0, 0, 2,
       "offered version is not newer"},
      {"default window closed at 5", true, true, "3.8.0", "3.9.0", 0, 0, 5,
       "outside maintenance window"},
      {"window 0 to 3 stays", true, true, "3.8.0", "3.9.0", 0, 3, 0, ""},
      {"window 3 to 3", true, true, "3.8.0", "3.9.0", 3, 3, 3, "outside maintenance window"},
      {"across midnight", true, true, "3.8.0", "3.9.0", 22, 2, 23, ""},
      {"across midnight, closed", true, true, "3.8.0", "3.9.0", 22, 2, 2,
       "outside maintenance window"},
  };
  for (const auto& r : rows) {
    Config c = enabledConfig();
    c.Enabled = r.enabled;
    c.CurrentVersion = r.current;
    c.WindowStartHour = r.start;
    c.WindowEndHour = r.end;
    Harness h(c);
    h.support_available = r.available;
    h.clock.set(local(2026, 12, 16, r.hour, 10));
    // Without commit the decision leaves no trace, neither a task in progress nor an attempt.
    auto [taken, reason] = h.updater->decide(r.version, false);
    EXPECT_EQ(taken, r.reason.empty()) << r.name;
    EXPECT_EQ(reason, r.reason) << r.name;
  }
}

TEST(State, Words) {
  Config c = enabledConfig();
  Harness enabled(c);
  EXPECT_EQ(enabled.updater->State(), "enabled");
  enabled.support_available = false;
  EXPECT_EQ(enabled.updater->State(), "unsupported");
  c.Enabled = false;
  Harness disabled(c);
  // Both reasons apply here; being disabled wins.
  disabled.support_available = false;
  EXPECT_EQ(disabled.updater->State(), "disabled");
}

TEST(PlatformSupport, LooksAtTheProgramOnEveryCall) {
  // An array and not a pointer to a literal, as mkdtemp writes the final name into it.
  char dir[] = "/tmp/stv-support-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string program = std::string(dir) + "/apply-update";
  EXPECT_FALSE(platformSupport(program).Available);
  EXPECT_EQ(platformSupport(program).Reason, "not installed from the stelvarin-agent package");
  // fopen makes an empty file without execute permission, so the expectations below show that its
  // presence alone counts.
  FILE* f = fopen(program.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  Support s = platformSupport(program);
  EXPECT_TRUE(s.Available);
  EXPECT_TRUE(s.Download);
  EXPECT_EQ(s.Reason, "");
  unlink(program.c_str());
  rmdir(dir);
}

TEST(HandleHint, LogsAndRunsOneTask) {
  ZoneScope zone("Asia/Kathmandu");
  Harness h(enabledConfig(), [](uint64_t) { return 0; });
  base::Time t0 = local(2026, 12, 16, 2, 0);
  h.clock.set(t0);

  // Not newer: debug line with the three attributes.
  h.updater->HandleHint(offer("3.8.0"));
  auto not_actioned = h.lines("update hint not actioned");
  ASSERT_EQ(not_actioned.size(), 1u);
  EXPECT_EQ(not_actioned[0]["level"], "DEBUG");
  EXPECT_EQ(not_actioned[0]["offered"], "3.8.0");
  EXPECT_EQ(not_actioned[0]["current"], "3.8.0");
  EXPECT_EQ(not_actioned[0]["reason"], "offered version is not newer");

  // A URL that is not https is rejected and records nothing.
  h.updater->HandleHint(offer("3.9.0", "http://dl.example.com/a.pkg"));
  auto rejected = h.lines("update hint rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["level"], "WARN");
  EXPECT_EQ(rejected[0]["offered"], "3.9.0");
  EXPECT_EQ(rejected[0]["error"], "download URL must be https, got \"http\"");
  // Had the rejected offer been recorded as an attempt, 3.9.0 would be refused here and in the
  // next step.
  EXPECT_TRUE(h.updater->decide("3.9.0", false).first);

  // Taken: the task runs apply with the resolved target, then the version is held 24 h.
  h.updater->HandleHint(offer("3.9.0"));
  ASSERT_TRUE(h.updater->WaitIdle(10s));
  EXPECT_EQ(h.applied.load(), 1);
  {
    std::lock_guard l(h.mu);
    ASSERT_EQ(h.targets.size(), 1u);
    EXPECT_EQ(h.targets[0],
              (Target{"3.9.0", "3.8.0", "https://dl.example.com/a.pkg", "", "SIG", "CERT"}));
  }
  auto scheduled = h.lines("agent update scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0]["level"], "INFO");
  EXPECT_EQ(scheduled[0]["delay"], "0s");
  auto applied = h.lines("agent update applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["version"], "3.9.0");

  // The times tried from here on are 01:59, 01:00 and 02:00, all within the window of 1 to 5, so a
  // refusal can only come from the attempt hold.
  h.clock.set(t0 + 23h + 59min);
  EXPECT_EQ(h.updater->decide("3.9.0", false).second, "recently attempted");
  h.clock.set(t0 - 1h);  // a clock set back counts as recent
  EXPECT_EQ(h.updater->decide("3.9.0", false).second, "recently attempted");
  h.clock.set(t0 + 24h);
  EXPECT_TRUE(h.updater->decide("3.9.0", false).first);
  EXPECT_TRUE(h.updater->decide("3.9.1", false).first);  // another version at once
}

TEST(HandleHint, FailureIsLoggedAndOneTaskAtATime) {
  ZoneScope zone("Asia/Kathmandu");
  Harness h(enabledConfig());
  h.clock.set(local(2026, 12, 16, 2, 0));
  std::atomic<bool> release{false};
  // Holds the first installation open until release is set, so the second offer is certain to meet
  // a task in progress.
  h.onApply = [&](const base::Context& ctx) -> base::Status {
    while (!release && !ctx.Done()) std::this_thread::sleep_for(1ms);
    return base::Fail("release signature rejected: signature does not match the release");
  };
  h.updater->HandleHint(offer("3.9.0"));
  // Another version on purpose: the hold on 3.9.0 does not cover it, which leaves the running task
  // as the reason.
  h.updater->HandleHint(offer("3.9.1"));
  auto second = h.lines("update hint not actioned");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["reason"], "update already in progress");
  release = true;
  ASSERT_TRUE(h.updater->WaitIdle(10s));
  auto failed = h.lines("agent update failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["version"], "3.9.0");
  EXPECT_EQ(failed[0]["error"], "release signature rejected: signature does not match the release");
  // The refused offer was dropped and not queued for later.
  EXPECT_EQ(h.applied.load(), 1);
}

TEST(HandleHint, CloseDuringTheDelayAbandonsWithoutApplying) {
  ZoneScope zone("Asia/Kathmandu");
  // At 02:00 three hours of the window remain, which the 30 minute cap cuts down; the largest draw
  // is one nanosecond less, the 29m59.999999999s expected below.
  Harness h(enabledConfig(), [](uint64_t bound) { return bound - 1; });  // nearly 30 minutes
  h.clock.set(local(2026, 12, 16, 2, 0));
  h.updater->HandleHint(offer("3.9.0"));
  auto scheduled = h.lines("agent update scheduled");
  // Allows up to 5 seconds (1000 times 5 ms) for the line to appear, as it need not be there when
  // HandleHint returns.
  for (int i = 0; i < 1000 && scheduled.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    scheduled = h.lines("agent update scheduled");
  }
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0]["delay"], "29m59.999999999s");
  h.updater->Close();
  ASSERT_TRUE(h.updater->WaitIdle(10s));
  auto abandoned = h.lines("scheduled agent update abandoned: agent stopping");
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(abandoned[0]["version"], "3.9.0");
  EXPECT_EQ(h.applied.load(), 0);
}

TEST(HandleHint, TheTaskLimitEndsApply) {
  ZoneScope zone("Asia/Kathmandu");
  Config c = enabledConfig();
  auto sink = std::make_shared<log::MemorySink>();
  Options opts;
  opts.support = available;
  opts.clock = testing::ManualClock(local(2026, 12, 16, 2, 0));
  opts.random = [](uint64_t) { return 0; };
  // Set through Options directly, because Harness leaves the limit at its default.
  opts.taskLimit = 100ms;
  opts.apply = [](const base::Context& ctx, const Target&, const std::vector<std::string>&,
                  const log::Logger&) -> base::Status {
    // Blocks until the context ends. Nothing calls Close here, so only the limit can end it, and
    // the error text tells a passed deadline from a cancellation.
    ctx.Wait();
    return base::Fail(ctx.Err()->Text());
  };
  auto u = Updater::New(log::Logger(sink, log::Level::kDebug), c, opts);
  u->HandleHint(offer("3.9.0"));
  ASSERT_TRUE(u->WaitIdle(10s));
  auto failed = sink->WithMsg("agent update failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "context deadline exceeded");
}

TEST(Updater, BothWindowHoursZeroBecomeOneToFive) {
  Config c = enabledConfig();
  auto u = Updater::New(log::Logger::Discard(), c);
  EXPECT_EQ(u->config().WindowStartHour, 1);
  EXPECT_EQ(u->config().WindowEndHour, 5);
  // Only the pair 0 and 0 is replaced. A single 0 is a real hour, midnight, and stays. New took
  // its own copy of the settings, so c still has start hour 0.
  c.WindowEndHour = 3;
  auto v = Updater::New(log::Logger::Discard(), c);
  EXPECT_EQ(v->config().WindowStartHour, 0);
  EXPECT_EQ(v->config().WindowEndHour, 3);
}

}  // namespace
}  // namespace stelvarin::selfupdate
