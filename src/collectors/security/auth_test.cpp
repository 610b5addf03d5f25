#include "collectors/security/auth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "collectors/security/auth_events.h"
#include "collectors/security/test_util.h"
#include "spool/event.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::security {
namespace {

using namespace std::chrono_literals;
using testutil::find;
using testutil::fixture;
using testutil::localTime;
using testutil::names;
using testutil::value;
namespace fs = std::filesystem;

// The classic syslog stamp of t in the local zone: "Dec  4 09:07:31".
std::string stamp(base::Time t) {
  std::time_t s = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  ::localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

std::string failLine(base::Time t, const std::string& user = "root",
                     const std::string& ip = "192.0.2.7") {
  return stamp(t) + " vm sshd[4242]: Failed password for " + user + " from " + ip +
         " port 50000 ssh2\n";
}

std::string loginLine(base::Time t, const std::string& user, const std::string& ip) {
  return stamp(t) + " vm sshd[4243]: Accepted password for " + user + " from " + ip +
         " port 50001 ssh2\n";
}

// journalctl's short-unix form of a failed login.
std::string journalFail(base::Time t, const std::string& ip = "192.0.2.7") {
  return std::to_string(base::UnixSeconds(t)) +
         ".000100 vm sshd[4242]: Failed password for root from " + ip + " port 50000 ssh2\n";
}

// A line any local user can have the syslog daemon write, stamped t.
std::string noiseLine(base::Time t) {
  return stamp(t) + " vm logger: " + std::string(90, 'n') + "\n";
}

// Noise lines of t, at least bytes in all.
std::string noise(base::Time t, size_t bytes) {
  std::string out;
  const std::string line = noiseLine(t);
  while (out.size() < bytes) out += line;
  return out;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class AuthCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.set(localTime(2026, 12, 15, 19, 10, 0)); }

  AuthSources sources() const {
    AuthSources s;
    s.journalctl = dir_.Path("no-journalctl");
    s.logFiles = {{authLog(), "auth.log"}, {secure(), "secure"}};
    s.dsmMarker = dir_.Path("no-dsm-marker");
    s.opnsenseMarker = dir_.Path("no-opnsense-marker");
    s.osName = "linux";
    return s;
  }

  std::shared_ptr<AuthCollector> make(AuthSources s, std::vector<AuthOption> extra = {}) {
    std::vector<AuthOption> opts = {WithAuthLogger(log::Logger(sink_, log::Level::kDebug)),
                                    WithAuthSources(std::move(s)), WithAuthClock(clock_),
                                    WithJournalTimeout(5s)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewAuthCollector("auth-host", opts);
  }
  std::shared_ptr<AuthCollector> make() { return make(sources()); }

  std::vector<metrics::Metric> collect(AuthCollector& c) {
    auto r = c.Collect(base::Context::Background());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<metrics::Metric>{};
  }

  // Sets up the fake journalctl in a scenario directory and points the sources at it.
  AuthSources journalSources() {
    fs::create_directories(journalDir());
    fs::copy_file(testing::SourcePath("tests/fakebin/journalctl"), journalDir() + "/journalctl",
                  fs::copy_options::overwrite_existing);
    ::chmod((journalDir() + "/journalctl").c_str(), 0755);
    AuthSources s = sources();
    s.journalctl = journalDir() + "/journalctl";
    return s;
  }
  std::string journalDir() const { return dir_.Path("journal"); }
  // One answer of the fake: file is "stdout", "stderr" or "rc".
  void answer(const std::string& key, const std::string& mode, const std::string& file,
              const std::string& text) {
    dir_.WriteFile("journal/" + key + "." + mode + "." + file, text);
  }
  // The arguments of each call of the fake.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    for (const auto& line :
         base::Split(testing::ReadFileOrEmpty(journalDir() + "/args.log"), "\n")) {
      if (line == "--") {
        out.emplace_back();
      } else if (!line.empty()) {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

  std::string authLog() const { return dir_.Path("auth.log"); }
  std::string secure() const { return dir_.Path("secure"); }
  size_t count(std::string_view msg) const { return sink_->WithMsg(msg).size(); }

  testing::TempDir dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  stelvarin::testing::ManualClock clock_;
};

// The matches of the three runs; entries are chosen by what the journal records of the sender,
// never by SYSLOG_IDENTIFIER.
const std::vector<std::string> kSSHMatches = {"_SYSTEMD_UNIT=ssh.service", "_COMM=sshd",
                                              "_COMM=sshd-session", "_UID=0"};
const std::vector<std::string> kSSHDMatches = {"_SYSTEMD_UNIT=sshd.service", "_COMM=sshd",
                                               "_COMM=sshd-session", "_UID=0"};
const std::vector<std::string> kAccountMatches = {"_COMM=useradd", "_COMM=usermod", "_COMM=gpasswd",
                                                  "_UID=0"};
// The fake's keys: a run's matches joined by "+".
const std::string kSSH = base::Join(kSSHMatches, "+");
const std::string kSSHD = base::Join(kSSHDMatches, "+");
const std::string kAccounts = base::Join(kAccountMatches, "+");

// The first cycle reads back one minute. A line stamped after now is in the file before the
// read, so it counts, at now.
TEST_F(AuthCollectorTest, FirstCycleCountsTheLastMinute) {
  dir_.WriteFile("auth.log", failLine(clock_.Now() - 61s) + failLine(clock_.Now() - 60s) +
                                 failLine(clock_.Now() - 59s) + failLine(clock_.Now()) +
                                 failLine(clock_.Now() + 1s) +
                                 "no stamp: Failed password for root from 192.0.2.9 port 1 ssh2\n");
  auto c = make();
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "security_auth_log_readable"), 1);
  EXPECT_EQ(value(ms, "security_failed_logins"), 3);
  EXPECT_EQ(value(ms, "security_failed_logins_unique_users"), 1);
  EXPECT_EQ(value(ms, "security_failed_logins_unique_ips"), 1);
  EXPECT_EQ(value(ms, "security_failed_logins_5m"), 3);
  EXPECT_EQ(find(ms, "security_auth_log_skipped_bytes"), nullptr);
  for (const auto& m : ms) {
    EXPECT_EQ(m.Timestamp, clock_.Now()) << m.Name;
    EXPECT_EQ(m.Type, metrics::kGauge);
    EXPECT_EQ(m.Labels.at("host"), "auth-host");
  }
  auto debug = sink_->WithMsg("collected failed-login stats");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0]["source"], "auth.log");
  EXPECT_EQ(debug[0]["since"], "2026-12-15T19:09:00+05:45");
  EXPECT_EQ(debug[0]["failed"], 3);
}

// From the second cycle on the file is read from where the last read ended: every line written
// since counts once, whatever its stamp, unless it is older than the hour.
TEST_F(AuthCollectorTest, TheFileIsReadOnFromTheLastGoodCycle) {
  const base::Time t0 = clock_.Now();
  dir_.WriteFile("auth.log", failLine(t0 - 5s));
  auto c = make();
  EXPECT_EQ(value(collect(*c), "security_failed_logins"), 1);

  append(authLog(), failLine(t0 - 30s) + failLine(t0 + 10s) + failLine(t0 + 20s));
  clock_.set(t0 + 15s);
  EXPECT_EQ(value(collect(*c), "security_failed_logins"), 3);
  clock_.set(t0 + 20s);
  EXPECT_EQ(value(collect(*c), "security_failed_logins"), 0);

  // A cycle with no source leaves the position where it was.
  fs::rename(authLog(), dir_.Path("away"));
  clock_.set(t0 + 30s);
  EXPECT_EQ(names(collect(*c)), std::vector<std::string>{"security_auth_log_readable"});
  fs::rename(dir_.Path("away"), authLog());
  append(authLog(), failLine(t0 + 40s));
  clock_.set(t0 + 50s);
  EXPECT_EQ(value(collect(*c), "security_failed_logins"), 1);

  // Lines older than the hour are read but not counted.
  append(authLog(), failLine(t0 + 50s + 30min) + failLine(t0 + 50s + 90min));
  clock_.set(t0 + 50s + 2h);
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "security_failed_logins"), 1);
  EXPECT_EQ(find(ms, "security_auth_log_skipped_bytes"), nullptr);
}

// Noise written after a failure cannot hide it: the reading goes forward at most a budget per
// cycle and the rest waits for the next one.
TEST_F(AuthCollectorTest, AFailureBeforeMuchNoiseIsCounted) {
  const base::Time t0 = clock_.Now();
  const std::string lines = noise(t0, size_t{6} << 20);
  struct Case {
    std::string name;
    int64_t budget;
    std::vector<double> counts;  // per cycle after the first
  } cases[] = {
      {"within the budget", kAuthReadBudget, {1, 0}},
      {"past the budget", int64_t{2} << 20, {0, 0, 0, 1, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock_.set(t0);
    dir_.WriteFile("auth.log", "");
    auto c = make(sources(), {WithAuthLogBudget(k.budget)});
    collect(*c);
    append(authLog(), fmt::format("{0}{1}{0}", lines, failLine(t0 + 1s)));
    for (size_t i = 0; i < k.counts.size(); ++i) {
      clock_.set(t0 + (static_cast<int>(i) + 1) * 1min);
      EXPECT_EQ(value(collect(*c), "security_failed_logins"), k.counts[i]) << i;
    }
  }
}

// A backlog that has waited longer than the hour is jumped over and counted, and the lines
// after it are read.
TEST_F(AuthCollectorTest, ABacklogOlderThanTheHourIsSkipped) {
  const base::Time t0 = clock_.Now();
  dir_.WriteFile("auth.log", failLine(t0 - 1s));
  auto c = make(sources(), {WithAuthLogBudget(1 << 20)});
  EXPECT_EQ(value(collect(*c), "security_failed_logins"), 1);
  const auto first = fs::file_size(authLog());

  append(authLog(), noise(t0, size_t{5} << 20));
  clock_.set(t0 + 1min);
  auto ms = collect(*c);
  EXPECT_EQ(find(ms, "security_auth_log_skipped_bytes"), nullptr);
  const auto seen = fs::file_size(authLog());  // the size at this cycle

  append(authLog(), failLine(t0 + 62min));
  clock_.set(t0 + 62min);
  ms = collect(*c);
  EXPECT_EQ(value(ms, "security_failed_logins"), 1);
  // Read so far: the first file and one budget, up to its last whole line.
  const double read = static_cast<double>(first + (1 << 20) - (1 << 20) % noiseLine(t0).size());
  EXPECT_EQ(value(ms, "security_auth_log_skipped_bytes"), static_cast<double>(seen) - read);
  clock_.set(t0 + 63min);
  EXPECT_EQ(find(collect(*c), "security_auth_log_skipped_bytes"), nullptr);
}

TEST_F(AuthCollectorTest, MetricsInTheirOrderWithTheTopAddresses) {
  std::string log;
  const char* ips[] = {"10.0.0.6", "10.0.0.2", "10.0.0.5", "10.0.0.1", "10.0.0.4", "10.0.0.3"};
  for (const char* ip : ips)
    log += failLine(clock_.Now() - 30s, "admin", ip) + failLine(clock_.Now() - 20s, "root", ip);
  log += failLine(clock_.Now() - 10s, "oracle", "10.0.0.9") +
         failLine(clock_.Now() - 9s, "oracle", "10.0.0.9") +
         failLine(clock_.Now() - 8s, "oracle", "10.0.0.9");
  dir_.WriteFile("auth.log", log);
  auto ms = collect(*make());
  EXPECT_EQ(names(ms), (std::vector<std::string>{
                           "security_auth_log_readable", "security_failed_logins",
                           "security_failed_logins_unique_users",
                           "security_failed_logins_unique_ips", "security_failed_logins_5m",
                           "security_failed_logins_burst", "security_failed_logins_max_ip_10m",
                           "security_failed_logins_top_ips", "security_events_enabled"}));
  EXPECT_EQ(value(ms, "security_failed_logins"), 15);
  EXPECT_EQ(value(ms, "security_failed_logins_unique_users"), 3);
  EXPECT_EQ(value(ms, "security_failed_logins_unique_ips"), 7);
  EXPECT_EQ(value(ms, "security_failed_logins_5m"), 15);
  EXPECT_EQ(value(ms, "security_failed_logins_max_ip_10m"), 3);
  EXPECT_EQ(value(ms, "security_events_enabled"), 0);
  const auto* top = find(ms, "security_failed_logins_top_ips");
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Value, 5);
  EXPECT_EQ(top->Labels, (metrics::Labels{{"host", "auth-host"},
                                          {"source", "auth.log"},
                                          {"ip_1", "10.0.0.9"},
                                          {"count_1", "3"},
                                          {"ip_2", "10.0.0.1"},
                                          {"count_2", "2"},
                                          {"ip_3", "10.0.0.2"},
                                          {"count_3", "2"},
                                          {"ip_4", "10.0.0.3"},
                                          {"count_4", "2"},
                                          {"ip_5", "10.0.0.4"},
                                          {"count_5", "2"}}));
}

// The line any local user can have the syslog daemon write, claiming a billion failures, counts
// no more than the bound, and says so.
TEST_F(AuthCollectorTest, AForgedRepeatCountsAtMostTheBound) {
  dir_.WriteFile("auth.log", stamp(clock_.Now() - 5s) +
                                 " vm sshd[4242]: message repeated 999999999 times: [ Failed "
                                 "password for root from 198.51.100.9 port 22 ssh2]\n");
  auto ms = collect(*make());
  EXPECT_EQ(value(ms, "security_failed_logins"), kMaxRepeats);
  EXPECT_EQ(value(ms, "security_failed_logins_max_ip_10m"), kMaxRepeats);
  EXPECT_EQ(value(ms, "security_auth_log_capped_repeats"), 1);
  EXPECT_EQ(find(ms, "security_failed_logins_imprecise"), nullptr);
}

TEST_F(AuthCollectorTest, NoFailureNoTopAddresses) {
  dir_.WriteFile("auth.log", loginLine(clock_.Now() - 5s, "root", "192.0.2.1"));
  auto ms = collect(*make());
  EXPECT_EQ(value(ms, "security_failed_logins"), 0);
  EXPECT_EQ(find(ms, "security_failed_logins_top_ips"), nullptr);
}

// A file of exactly size bytes: the given lines, then filler lines up to the size.
std::string sized(const std::string& head, size_t size, const std::string& tail = "") {
  std::string s = head;
  const std::string filler = "Dec  1 00:00:00 vm kernel: filler\n";
  while (s.size() + tail.size() + filler.size() <= size) s += filler;
  s += std::string(size - s.size() - tail.size() - 1, 'x') + "\n";
  return s + tail;
}

// The first read goes back at most one budget from the end and starts at a whole line.
TEST_F(AuthCollectorTest, FirstReadGoesBackAtMostOneBudget) {
  const size_t k1M = size_t{1} << 20;
  const std::string first = failLine(clock_.Now() - 10s, "first");
  const std::string last = failLine(clock_.Now() - 5s, "last");
  auto budgeted = [&] { return make(sources(), {WithAuthLogBudget(static_cast<int64_t>(k1M))}); };

  dir_.WriteFile("auth.log", sized(first, k1M, last));
  ASSERT_EQ(fs::file_size(authLog()), k1M);
  EXPECT_EQ(value(collect(*budgeted()), "security_failed_logins"), 2);

  // One byte more: the read begins inside the first line, which is dropped.
  dir_.WriteFile("auth.log", "x" + sized(first, k1M, last));
  EXPECT_EQ(value(collect(*budgeted()), "security_failed_logins"), 1);

  // No line feed in the whole budget: nothing is read, and the file still counts.
  dir_.WriteFile("auth.log", first + std::string(k1M + 10, 'y'));
  auto ms = collect(*budgeted());
  EXPECT_EQ(value(ms, "security_auth_log_readable"), 1);
  EXPECT_EQ(value(ms, "security_failed_logins"), 0);
}

// A line too long to read is dropped and counted, the lines after it are read; carriage
// returns before the line feed are not part of a line.
TEST_F(AuthCollectorTest, OverlongLinesAreSkippedAndCRLFIsRead) {
  dir_.WriteFile("auth.log", "");
  auto c = make();
  collect(*c);
  const std::string longLine = std::string(size_t{1} << 20, 'z') + "\n";
  append(authLog(),
         failLine(clock_.Now() - 10s, "before") + longLine + failLine(clock_.Now() - 5s, "after"));
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "security_failed_logins"), 2);
  EXPECT_EQ(value(ms, "security_auth_log_skipped_bytes"), static_cast<double>(longLine.size()));

  std::string crlf = base::Join(
      base::Split(failLine(clock_.Now() - 4s) + loginLine(clock_.Now() - 3s, "root", "192.0.2.1"),
                  "\n"),
      "\r\n");
  dir_.WriteFile("auth.log", crlf);
  auto spool = dir_.Path("spool");
  auto withSpool = make(sources(), {WithSpoolDir(spool)});
  ms = collect(*withSpool);
  EXPECT_EQ(value(ms, "security_failed_logins"), 1);
  EXPECT_EQ(testutil::find(ms, "security_failed_logins_unique_users")->Value, 1);
  // The key is taken of the line without its line end.
  auto files = std::vector<fs::path>(fs::directory_iterator(spool + "/events"), {});
  ASSERT_EQ(files.size(), 1u);
  auto ev = spool::ParseEvent(base::TrimSpace(testing::ReadFileOrEmpty(files[0])));
  ASSERT_TRUE(ev);
  std::string line = loginLine(clock_.Now() - 3s, "root", "192.0.2.1");
  line.pop_back();
  EXPECT_EQ(ev->DedupeKey, lineKey(line));
}

// A rotation between cycles: the lines still unread in the file moved away are counted once,
// through the descriptor kept from the last read (also when the file was removed), then the new
// file from its start.
TEST_F(AuthCollectorTest, RotationFinishesTheOldFileThenReadsTheNewOne) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "renamed");
    const base::Time t0 = clock_.Now();
    dir_.WriteFile("auth.log", failLine(t0 - 5s, "before"));
    auto c = make();
    EXPECT_EQ(value(collect(*c), "security_failed_logins"), 1);

    append(authLog(), failLine(t0 + 10s, "tail") + failLine(t0 + 20s, "tail"));
    fs::rename(authLog(), dir_.Path("auth.log.1"));
    if (removed) fs::remove(dir_.Path("auth.log.1"));
    dir_.WriteFile("auth.log", failLine(t0 + 25s, "new"));
    clock_.set(t0 + 30s);
    auto ms = collect(*c);
    EXPECT_EQ(value(ms, "security_failed_logins"), 3);
    EXPECT_EQ(value(ms, "security_failed_logins_unique_users"), 2);
    clock_.set(t0 + 40s);
    EXPECT_EQ(value(collect(*c), "security_failed_logins"), 0);
    append(authLog(), failLine(t0 + 45s, "new"));
    clock_.set(t0 + 50s);
    EXPECT_EQ(value(collect(*c), "security_failed_logins"), 1);

    // Truncated in place, then written to again: read from its start.
    fs::resize_file(authLog(), 0);
    append(authLog(), failLine(t0 + 55s));
    clock_.set(t0 + 60s);
    EXPECT_EQ(value(collect(*c), "security_failed_logins"), 1);
    clock_.set(t0);
  }
}

// The rotated file's rest may exceed one cycle's budget: the new file waits until it is done.
TEST_F(AuthCollectorTest, ARotatedFileLongerThanTheBudgetIsFinishedFirst) {
  const base::Time t0 = clock_.Now();
  dir_.WriteFile("auth.log", "");
  auto c = make(sources(), {WithAuthLogBudget(1 << 20)});
  collect(*c);
  append(authLog(), noise(t0, size_t{3} << 19) + failLine(t0 + 1s, "old"));  // 1.5 MiB
  fs::rename(authLog(), dir_.Path("auth.log.0"));
  dir_.WriteFile("auth.log", failLine(t0 + 2s, "new"));
  clock_.set(t0 + 1min);
  EXPECT_EQ(value(collect(*c), "security_failed_logins"), 0);
  clock_.set(t0 + 2min);
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "security_failed_logins"), 2);
  EXPECT_EQ(value(ms, "security_failed_logins_unique_users"), 2);
  clock_.set(t0 + 3min);
  EXPECT_EQ(value(collect(*c), "security_failed_logins"), 0);
}

TEST_F(AuthCollectorTest, AFifoInPlaceOfTheFileIsPassedOver) {
  ASSERT_EQ(::mkfifo(authLog().c_str(), 0600), 0);
  dir_.WriteFile("secure", failLine(clock_.Now() - 5s));
  auto ms = collect(*make());
  EXPECT_EQ(value(ms, "security_failed_logins"), 1);
  EXPECT_EQ(sink_->WithMsg("collected failed-login stats").at(0)["source"], "secure");
  auto failed = sink_->WithMsg("log file path failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["path"], authLog());
  EXPECT_EQ(failed[0]["level"], "DEBUG");
}

TEST_F(AuthCollectorTest, AnAuthLogWithoutFailuresIsTheSource) {
  dir_.WriteFile("auth.log", "Dec  1 00:00:00 vm kernel: nothing\n");
  dir_.WriteFile("secure", failLine(clock_.Now() - 5s));
  auto ms = collect(*make());
  EXPECT_EQ(value(ms, "security_failed_logins"), 0);
  EXPECT_EQ(sink_->WithMsg("collected failed-login stats").at(0)["source"], "auth.log");

  // A missing first file is passed over without a word.
  fs::remove(authLog());
  sink_->Clear();
  ms = collect(*make());
  EXPECT_EQ(value(ms, "security_failed_logins"), 1);
  EXPECT_EQ(count("log file path failed"), 0u);
}

TEST_F(AuthCollectorTest, NoSourceAtAllWarnsOncePerProcess) {
  auto c = make();
  for (int i = 0; i < 2; ++i) {
    auto ms = collect(*c);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].Name, "security_auth_log_readable");
    EXPECT_EQ(ms[0].Value, 0);
    EXPECT_EQ(ms[0].Labels.at("host"), "auth-host");
  }
  // Recovery and a new failure do not warn again.
  dir_.WriteFile("auth.log", "");
  EXPECT_EQ(value(collect(*c), "security_auth_log_readable"), 1);
  fs::remove(authLog());
  EXPECT_EQ(value(collect(*c), "security_auth_log_readable"), 0);
  auto warned = sink_->WithMsg("failed-login data source unavailable; reporting it as unreadable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["error"], "no readable failed-login data source");
  EXPECT_EQ(warned[0]["hint"],
            "ensure agent user can read journald or /var/log/auth.log|/var/log/secure");
}

TEST_F(AuthCollectorTest, JournalArgumentsAndEnvironment) {
  auto s = journalSources();
  answer(kSSH, "short-unix", "stdout", fixture("auth/journal-ssh.short-unix"));
  answer(kAccounts, "short-unix", "stdout",
         "1797361681.512000 vm useradd[17620]: new user: name=decoyuser, UID=1001, GID=1001, "
         "home=/home/decoyuser, shell=/bin/sh, from=none\n");
  ::setenv("STELVARIN_MARKER_VARIABLE", "inherited", 1);
  clock_.set(base::FromUnixSeconds(1797361500));  // 2026-12-16 00:50:00 +05:45
  auto c = make(s, {WithSpoolDir(dir_.Path("spool"))});
  auto first = collect(*c);
  ::unsetenv("STELVARIN_MARKER_VARIABLE");
  EXPECT_EQ(value(first, "security_failed_logins"), 0);

  auto got = calls();
  ASSERT_EQ(got.size(), 3u);
  const std::vector<std::string> window = {"--since",    "2026-12-16 00:48:59",
                                           "--until",    "2026-12-16 00:50:01",
                                           "--no-pager", "--output=short-unix"};
  auto expect = [&](std::vector<std::string> matches) {
    matches.insert(matches.end(), window.begin(), window.end());
    return matches;
  };
  EXPECT_EQ(got[0], expect(kSSHMatches));
  EXPECT_EQ(got[1], expect(kSSHDMatches));
  EXPECT_EQ(got[2], expect(kAccountMatches));
  // Exactly the two variables (the shell running the fake adds PWD).
  for (const auto& block :
       base::Split(testing::ReadFileOrEmpty(journalDir() + "/env.log"), "--\n")) {
    if (block.empty()) continue;
    std::vector<std::string> vars;
    for (const auto& v : base::Split(block, "\n")) {
      if (!v.empty() && v.rfind("PWD=", 0) != 0) vars.push_back(v);
    }
    std::sort(vars.begin(), vars.end());
    EXPECT_EQ(vars, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"}));
  }

  clock_.set(base::FromUnixSeconds(1797361700));
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "security_failed_logins"), 2);
  EXPECT_EQ(value(ms, "security_failed_logins_unique_ips"), 1);
  EXPECT_EQ(find(ms, "security_failed_logins_top_ips")->Labels.at("source"), "journal");
  // The login of ssh.service and the account of the third run became events.
  auto files = std::vector<fs::path>(fs::directory_iterator(dir_.Path("spool/events")), {});
  ASSERT_EQ(files.size(), 1u);
  auto lines = base::Split(base::TrimSpace(testing::ReadFileOrEmpty(files[0])), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(spool::ParseEvent(lines[0])->Type, "ssh.login");
  EXPECT_EQ(spool::ParseEvent(lines[1])->Type, "account.created");
}

TEST_F(AuthCollectorTest, UnknownShortUnixFormatSwitchesToJSONForGood) {
  auto s = journalSources();
  for (const auto& key : {kSSH, kSSHD, kAccounts}) {
    answer(key, "short-unix", "stderr", "Unknown output format 'short-unix'.\n");
    answer(key, "short-unix", "rc", "1");
  }
  answer(kSSH, "json", "stdout", fixture("auth/journal-ssh.json"));
  answer(kAccounts, "json", "stdout", fixture("auth/journal-accounts.json"));
  // A first cycle before the fixture's lines, so that the second one covers all of them.
  clock_.set(base::FromUnixSeconds(1797361500));
  auto c = make(s, {WithSpoolDir(dir_.Path("spool"))});
  collect(*c);
  auto got = calls();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].back(), "--output=short-unix");
  EXPECT_EQ(got[0].front(), kSSHMatches.front());
  EXPECT_EQ(got[1].back(), "--output=json");
  EXPECT_EQ(got[1].front(), kSSHMatches.front());
  EXPECT_EQ(got[2].back(), "--output=json");
  EXPECT_EQ(got[3].back(), "--output=json");

  clock_.set(base::FromUnixSeconds(1797361700));
  auto ms = collect(*c);
  got = calls();
  ASSERT_EQ(got.size(), 7u);
  for (size_t i = 4; i < 7; ++i) EXPECT_EQ(got[i].back(), "--output=json");
  EXPECT_EQ(value(ms, "security_failed_logins"), 2);
  EXPECT_EQ(sink_->WithMsg("collected failed-login stats").back()["source"], "journal");
  auto files = std::vector<fs::path>(fs::directory_iterator(dir_.Path("spool/events")), {});
  ASSERT_EQ(files.size(), 1u);
  auto lines = base::Split(base::TrimSpace(testing::ReadFileOrEmpty(files[0])), "\n");
  // The login, the new account and the grant; the shadow group line gives nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(spool::ParseEvent(lines[2])->Title, "decoyuser added to sudo");
}

TEST_F(AuthCollectorTest, FailedJournalRunsFallBackToTheFiles) {
  struct Case {
    std::string stderr_text;
    std::string rc;
    const char* debug;
  } cases[] = {
      {"", "1", "journalctl exited non-zero"},
      {"No journal files were found.\n", "0", "journalctl cannot see the system journal"},
      {"Hint: You are currently not seeing messages from other users and the system.\n", "0",
       "journalctl cannot see the system journal"},
      {"Failed to open journal: insufficient permissions\n", "0",
       "journalctl cannot see the system journal"},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    fs::remove_all(journalDir());
    auto s = journalSources();
    for (const auto& key : {kSSH, kSSHD}) {
      answer(key, "short-unix", "stdout", journalFail(clock_.Now() - 5s));
      answer(key, "short-unix", "stderr", c.stderr_text);
      answer(key, "short-unix", "rc", c.rc);
    }
    dir_.WriteFile("auth.log", failLine(clock_.Now() - 5s, "root", "192.0.2.50"));
    auto ms = collect(*make(s));
    EXPECT_EQ(value(ms, "security_failed_logins"), 1) << c.debug;
    EXPECT_EQ(find(ms, "security_failed_logins_top_ips")->Labels.at("ip_1"), "192.0.2.50");
    EXPECT_EQ(calls().size(), 2u) << "no account run after both units failed";
    auto lines = sink_->WithMsg(c.debug);
    ASSERT_EQ(lines.size(), 2u) << c.debug;
    EXPECT_EQ(lines[0]["matches"], base::Json(kSSHMatches));
    auto fell = sink_->WithMsg("journalctl path failed; trying log files");
    ASSERT_EQ(fell.size(), 1u);
    EXPECT_EQ(fell[0]["error"], "journalctl unavailable for all candidate units");
  }
}

TEST_F(AuthCollectorTest, SleepingJournalIsKilledAtTheDeadline) {
  auto s = journalSources();
  dir_.WriteFile("journal/sleep", "30");
  dir_.WriteFile("auth.log", failLine(clock_.Now() - 5s));
  auto c = make(s, {WithJournalTimeout(200ms)});
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "security_failed_logins"), 1);
  auto lines = sink_->WithMsg("journalctl exited non-zero");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["error"], "signal: killed: context deadline exceeded");
}

TEST_F(AuthCollectorTest, OneUnitFailsTheOtherCounts) {
  auto s = journalSources();
  // ssh.service prints failures, then fails: none of them count, not even for brute force.
  std::string many;
  for (int i = 0; i < 20; ++i) many += journalFail(clock_.Now() - 30s, "198.51.100.1");
  answer(kSSH, "short-unix", "stdout", many);
  answer(kSSH, "short-unix", "rc", "1");
  answer(kSSHD, "short-unix", "stdout", journalFail(clock_.Now() - 5s, "198.51.100.2"));
  auto ms = collect(*make(s));
  EXPECT_EQ(value(ms, "security_failed_logins"), 1);
  EXPECT_EQ(value(ms, "security_failed_logins_max_ip_10m"), 1);
  EXPECT_EQ(find(ms, "security_failed_logins_top_ips")->Labels.at("ip_1"), "198.51.100.2");
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(AuthCollectorTest, FailuresOfAFailedReadAreNotCountedTwice) {
  // The journal shows 20 failures and then fails; the file holds the same 20.
  auto s = journalSources();
  std::string journal, file;
  for (int i = 0; i < 20; ++i) {
    journal += journalFail(clock_.Now() - 30s, "198.51.100.1");
    file += failLine(clock_.Now() - 30s, "root", "198.51.100.1");
  }
  for (const auto& key : {kSSH, kSSHD}) {
    answer(key, "short-unix", "stdout", journal);
    answer(key, "short-unix", "rc", "1");
  }
  dir_.WriteFile("auth.log", file);
  auto ms = collect(*make(s));
  EXPECT_EQ(value(ms, "security_failed_logins"), 20);
  EXPECT_EQ(value(ms, "security_failed_logins_5m"), 20);
  EXPECT_EQ(value(ms, "security_failed_logins_max_ip_10m"), 20);
}

TEST_F(AuthCollectorTest, SynologyReadsTheFilesFirst) {
  auto s = journalSources();
  answer(kSSH, "short-unix", "stdout", journalFail(clock_.Now() - 5s));
  s.dsmMarker = dir_.WriteFile("synoinfo.conf", "");
  dir_.WriteFile("auth.log", failLine(clock_.Now() - 5s) + failLine(clock_.Now() - 4s));
  auto ms = collect(*make(s));
  EXPECT_EQ(value(ms, "security_failed_logins"), 2);
  EXPECT_TRUE(calls().empty());

  // Without a readable file the journal follows.
  fs::remove(authLog());
  ms = collect(*make(s));
  EXPECT_EQ(value(ms, "security_failed_logins"), 1);
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(AuthCollectorTest, BurstAfterAnHourOfQuiet) {
  const base::Time t0 = clock_.Now();
  dir_.WriteFile("auth.log", "");
  auto c = make();
  for (int i = 1; i <= 13; ++i) {
    clock_.set(t0 + i * 5min);
    auto ms = collect(*c);
    EXPECT_EQ(value(ms, "security_failed_logins_burst"), 0);
    if (i < 12) {
      EXPECT_EQ(find(ms, "security_failed_logins_usual_5m"), nullptr) << i;
    }
  }
  std::string burst;
  for (int i = 0; i < 60; ++i)
    burst += failLine(clock_.Now() + 1min + i * 1s, "root", "203.0.113.5");
  append(authLog(), burst);
  clock_.advance(3min);
  auto ms = collect(*c);
  EXPECT_EQ(value(ms, "security_failed_logins_usual_5m"), 0);
  EXPECT_EQ(value(ms, "security_failed_logins_burst"), 60);
  EXPECT_EQ(value(ms, "security_failed_logins_max_ip_10m"), 60);
  const auto* ip = find(ms, "security_failed_logins_ip_10m");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->Labels.at("ip"), "203.0.113.5");
}

// An hour of failures from 10,000 addresses, read every five minutes, every line with a time of its
// own as rsyslog stamps them, a few addresses far busier than the rest. The figures equal a count
// of the same lines for as long as the table holds them exactly; once it no longer can, it stays
// within its bound, says so, and the per-minute figures stay exact.
TEST_F(AuthCollectorTest, AFloodFromManyAddressesStaysWithinTheTableBound) {
  // Room for the 10,000 addresses and about eight cycles of counts.
  constexpr size_t kBound = 2560000;
  constexpr int kPerCycle = 2500;
  constexpr auto kCycle = 5min;
  constexpr int kAddresses = 10000;
  dir_.WriteFile("auth.log", "");
  auto c = make(sources(), {WithAuthTableBytes(kBound)});
  const base::Time t0 = clock_.Now();
  collect(*c);

  struct failure {
    std::string ip;
    base::Time at;
  };
  std::vector<failure> all;
  int exact = 0, imprecise = 0;
  for (int cycle = 1; cycle <= 13; ++cycle) {
    const base::Time now = t0 + cycle * kCycle;
    std::string text;
    std::set<std::string> this_cycle;
    for (int i = 0; i < kPerCycle; ++i) {
      const base::Time at = now - kCycle + (i + 1) * 119999us;
      const int n = (cycle - 1) * kPerCycle + i;
      const std::string ip = i % 20 == 0 ? "198.51.100." + std::to_string(1 + n / 20 % 6)
                                         : "10.2." + std::to_string(n % kAddresses / 256) + "." +
                                               std::to_string(n % kAddresses % 256);
      text += base::FormatRFC3339Nano(at, true) + " vm sshd[4242]: Failed password for root from " +
              ip + " port 22 ssh2\n";
      all.push_back({ip, at});
      this_cycle.insert(ip);
    }
    append(authLog(), text);
    clock_.set(now);
    auto ms = collect(*c);
    SCOPED_TRACE(cycle);
    EXPECT_LE(c->FailureTableBytes(), kBound);
    EXPECT_EQ(value(ms, "security_failed_logins"), kPerCycle);

    // The same figures counted from the lines: the five-minute count by the minutes whose start
    // lies less than five minutes back, the others by time.
    int64_t five = 0;
    std::unordered_map<std::string, int64_t> ten;
    for (const auto& f : all) {
      if (now - base::FromUnixSeconds(minuteStart(f.at)) < 5min) ++five;
      if (now - 10min < f.at && f.at <= now) ++ten[f.ip];
    }
    std::vector<std::pair<std::string, int64_t>> busiest(ten.begin(), ten.end());
    std::partial_sort(busiest.begin(), busiest.begin() + 5, busiest.end(),
                      [](const auto& a, const auto& b) {
                        return a.second != b.second ? a.second > b.second : a.first < b.first;
                      });
    EXPECT_EQ(value(ms, "security_failed_logins_5m"), five);
    if (find(ms, "security_failed_logins_imprecise") != nullptr) {
      ++imprecise;
      continue;
    }
    ++exact;
    EXPECT_EQ(value(ms, "security_failed_logins_unique_ips"), this_cycle.size());
    EXPECT_EQ(value(ms, "security_failed_logins_max_ip_10m"), busiest.at(0).second);
    std::vector<std::pair<std::string, int64_t>> gauges, want;
    for (const auto& m : ms) {
      if (m.Name == "security_failed_logins_ip_10m") {
        gauges.emplace_back(m.Labels.at("ip"), static_cast<int64_t>(m.Value));
      }
    }
    for (size_t i = 0; i < 5 && busiest[i].second >= 10; ++i) want.push_back(busiest[i]);
    EXPECT_EQ(gauges, want);
  }
  // Both sides of the bound were seen, and the warning came once.
  EXPECT_GE(exact, 3);
  EXPECT_GE(imprecise, 3);
  EXPECT_EQ(count("failed-login tables reached their bound; some failures are counted less "
                  "exactly"),
            1u);
}

TEST_F(AuthCollectorTest, EventsGoToTheSpoolWithPriorFailures) {
  std::string log = failLine(clock_.Now() - 50s, "root", "192.0.2.44") +
                    failLine(clock_.Now() - 40s, "root", "192.0.2.44") +
                    loginLine(clock_.Now() - 30s, "root", "192.0.2.44") +
                    loginLine(clock_.Now() - 20s, "deploy", "192.0.2.45") +
                    loginLine(clock_.Now() - 10s, "deploy", "192.0.2.45");
  dir_.WriteFile("auth.log", log);
  const std::string spool_dir = dir_.Path("spool");
  auto ms = collect(*make(sources(), {WithSpoolDir(spool_dir)}));
  EXPECT_EQ(value(ms, "security_events_enabled"), 1);
  EXPECT_EQ(value(ms, "security_events_dropped"), 0);
  EXPECT_EQ(names(ms).back(), "security_events_dropped");
  const std::string file =
      spool_dir + "/events/agent-auth-" + std::to_string(base::UnixNanos(clock_.Now())) + ".jsonl";
  auto lines = base::Split(base::TrimSpace(testing::ReadFileOrEmpty(file)), "\n");
  ASSERT_EQ(lines.size(), 2u) << file;
  auto first = spool::ParseEvent(lines[0]);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Title, "root logged in over SSH from 192.0.2.44");
  EXPECT_EQ(first->Labels.at("prior_failures"), "2");
  auto second = spool::ParseEvent(lines[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Title, "deploy logged in over SSH from 192.0.2.45 (2 times)");
  EXPECT_EQ(second->Labels.at("prior_failures"), "0");
}

// A flood of forged login lines keeps no more events than the bound; the rest count as
// dropped beside the groups past the hundred written.
TEST_F(AuthCollectorTest, EventsPastTheCycleBoundAreDropped) {
  std::string log;
  for (size_t i = 0; i < kMaxCycleEvents + 50; ++i) {
    log += loginLine(clock_.Now() - 30s, "u" + std::to_string(i), "192.0.2.44");
  }
  dir_.WriteFile("auth.log", log);
  auto ms = collect(*make(sources(), {WithSpoolDir(dir_.Path("spool"))}));
  EXPECT_EQ(value(ms, "security_events_dropped"),
            static_cast<double>(kMaxCycleEvents - kMaxEventGroups + 50));
}

TEST_F(AuthCollectorTest, EventsWithoutSpoolOrWithAFailedWrite) {
  dir_.WriteFile("auth.log", loginLine(clock_.Now() - 30s, "root", "192.0.2.44"));
  // No spool directory: only the switch, at 0.
  auto ms = collect(*make());
  EXPECT_EQ(value(ms, "security_events_enabled"), 0);
  EXPECT_EQ(find(ms, "security_events_dropped"), nullptr);

  // The spool directory cannot be made: the whole batch is counted as dropped.
  const std::string blocked = dir_.WriteFile("blocked", "a file, not a directory");
  ms = collect(*make(sources(), {WithSpoolDir(blocked)}));
  EXPECT_EQ(value(ms, "security_events_enabled"), 1);
  EXPECT_EQ(value(ms, "security_events_dropped"), 1);
  auto warned = sink_->WithMsg("security events could not be written to the spool");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["dir"], blocked);

  // A cycle without events writes no file.
  dir_.WriteFile("auth.log", failLine(clock_.Now() - 30s));
  const std::string spool_dir = dir_.Path("spool");
  ms = collect(*make(sources(), {WithSpoolDir(spool_dir)}));
  EXPECT_EQ(value(ms, "security_events_enabled"), 1);
  EXPECT_EQ(value(ms, "security_events_dropped"), 0);
  EXPECT_FALSE(fs::exists(spool_dir + "/events"));
}

TEST_F(AuthCollectorTest, InactiveOnlyOnAnOPNsenseFirewall) {
  const std::string marker = dir_.WriteFile("core", "");
  struct Case {
    std::string os;
    bool marker;
    bool enabled;
  } cases[] = {{"freebsd", true, false}, {"freebsd", false, true}, {"linux", true, true}};
  for (const auto& c : cases) {
    auto s = sources();
    s.osName = c.os;
    s.opnsenseMarker = c.marker ? marker : dir_.Path("absent");
    auto col = make(s);
    EXPECT_EQ(col->Enabled(), c.enabled) << c.os << c.marker;
    EXPECT_EQ(col->Name(), "security_auth");
  }
  auto col = make();
  EXPECT_TRUE(col->Close());
  EXPECT_EQ(count("auth collector closed"), 1u);
}

}  // namespace
}  // namespace stelvarin::collectors::security
