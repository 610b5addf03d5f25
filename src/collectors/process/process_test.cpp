#include "collectors/process/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "base/build_info.h"
#include "base/strings.h"
#include "log/logger.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_service.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::process {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;

const char* const kKey = "stvag_process-secret-7731";
const char* const kPath = "/agent/processes";
const char* const kWarn = "failed to refresh process config";

std::string listReply(const std::string& processes) {
  return R"({"success":true,"data":{"processes":)" + processes + "}}";
}

std::string entry(const std::string& name, bool enabled = true, const std::string& app = "app") {
  return R"({"app_name":")" + app + R"(","display_name":"Shown )" + app + R"(","process_name":")" +
         name + R"(","enabled":)" + (enabled ? "true" : "false") + "}";
}

platform::ProcessStat proc(int32_t pid, std::string cmdline, double cpu = 1,
                           uint64_t rss = 1 << 20) {
  platform::ProcessStat p;
  p.Pid = pid;
  p.Cmdline = std::move(cmdline);
  p.Times = {cpu, 0};
  p.Memory = {rss, rss * 4};
  return p;
}

// The readings as "name=value" texts, in order.
std::vector<std::string> texts(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    std::string v = std::to_string(m.Value);
    v.erase(v.find_last_not_of('0') + 1);
    if (v.back() == '.') v.pop_back();
    out.push_back(m.Name + "=" + v);
  }
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  std::shared_ptr<Collector> make(ProcessConfig cfg = {true, 5min, kPath}, std::string url = "") {
    if (url.empty()) url = svc_->URL();
    return NewCollector(
        std::move(cfg), "web-1", base::Secret(kKey), std::move(url),
        {WithLogger(log::Logger(sink_, log::Level::kDebug)), WithUserAgent("Stelvarin-Agent/9.9.9"),
         WithHost(host_), WithClock(clock_)});
  }
  std::vector<metrics::Metric> collect(Collector& c) {
    auto r = c.Collect(base::Context::Background());
    EXPECT_TRUE(r);
    return r ? *r : std::vector<metrics::Metric>{};
  }
  void advance(base::Duration d) { clock_.advance(d); }
  size_t count(std::string_view msg) const { return sink_->WithMsg(msg).size(); }

  std::unique_ptr<FakeService> svc_ = FakeService::Start();
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  testing::ManualClock clock_ = testing::ManualClock::after(1h);
};

TEST(ProcessList, Parse) {
  auto l = parseProcessList(R"({"success":true,"extra":1,"data":{"processes":[)" +
                            entry("nginx", true, "web") + "," + entry("cron", false) +
                            R"(,{"process_name":"x","app_name":null},null]}})");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 4u);
  EXPECT_EQ((*l)[0], (ProcessToMonitor{"web", "Shown web", "nginx", true}));
  EXPECT_FALSE((*l)[1].Enabled);
  EXPECT_EQ((*l)[2], (ProcessToMonitor{"", "", "x", false}));
  EXPECT_EQ((*l)[3], ProcessToMonitor{});

  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"success":true,"data":{"processes":[]}})", ""},
      {R"({"success":true,"data":{}})", "API returned no processes list"},
      {R"({"success":true})", "API returned no processes list"},
      {R"({"success":true,"data":null})", "API returned no processes list"},
      {R"({"success":true,"data":{"processes":null}})", "API returned no processes list"},
      {R"({"success":false,"data":{"processes":[]}})", "API returned success=false"},
      {R"({"data":{"processes":[]}})", "API returned success=false"},
      {"null", "API returned success=false"},
      {"{", "failed to decode response: invalid JSON: syntax error at byte 2"},
      {"[]", "failed to decode response: reply is a JSON array, want object"},
      {R"({"success":"yes"})",
       "failed to decode response: member \"success\" has type string, want bool"},
      {R"({"success":true,"data":{"processes":{}}})",
       "failed to decode response: member \"processes\" has type object, want array"},
      {R"({"success":true,"data":{"processes":[1]}})",
       "failed to decode response: process entry is a JSON number, want object"},
      {R"({"success":true,"data":{"processes":[{"enabled":"true"}]}})",
       "failed to decode response: member \"enabled\" has type string, want bool"},
      // A type error anywhere wins over "success" false.
      {R"({"success":false,"data":{"processes":[{"process_name":7}]}})",
       "failed to decode response: member \"process_name\" has type number, want string"},
  };
  for (const auto& c : cases) {
    auto r = parseProcessList(c.body);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Text(), c.want) << c.body;
    }
  }
}

TEST(ProcessList, StopsAtItsEntryBound) {
  auto replyOf = [](size_t n) {
    std::string body = R"({"success":true,"data":{"processes":[)";
    for (size_t i = 0; i < n; ++i) body += i == 0 ? "null" : ",null";
    return body + "]}}";
  };
  auto at = parseProcessList(replyOf(65536));
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(at->size(), 65536u);
  auto past = parseProcessList(replyOf(65537));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "failed to decode response: more than 65536 entries");
}

TEST(ProcessList, Suffix) {
  EXPECT_EQ(metricSuffix("My App"), "my_app");
  EXPECT_EQ(metricSuffix("  Two  Spaces "), "__two__spaces_");
  EXPECT_EQ(metricSuffix("tab\there-Dash.X"), "tab\there-dash.x");
}

TEST_F(ProcessTest, RequestAndSchedule) {
  host_->pids = std::vector<int32_t>{};
  host_->processes = std::vector<platform::ProcessStat>{};
  svc_->SetReply("/custom/list", FakeReply::Of(200, listReply("[" + entry("nginx") + "]")));
  auto c = make({true, 5min, "/custom/list"}, svc_->URL() + "//");
  EXPECT_EQ(c->serverURL(), svc_->URL());
  EXPECT_EQ(c->Name(), "process");
  ASSERT_TRUE(c->HealthCheck(base::Context::Background()));  // nothing fetched yet

  EXPECT_EQ(texts(collect(*c)), std::vector<std::string>{"process_up_nginx=0"});
  auto reqs = svc_->RequestsTo("/custom/list");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Stelvarin-Agent/9.9.9");
  auto info = sink_->WithMsg("fetched process configuration");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["level"], "INFO");
  EXPECT_EQ(info[0]["count"], 1);

  // The next fetch is due after the interval.
  advance(5min - 1s);
  collect(*c);
  EXPECT_EQ(svc_->Count("/custom/list"), 1u);
  advance(1s);
  collect(*c);
  EXPECT_EQ(svc_->Count("/custom/list"), 2u);

  // Defaults: the service's own address, the process-list path, the plain user agent.
  auto d = NewCollector({true, 5min, ""}, "h", base::Secret(kKey), "");
  EXPECT_EQ(d->serverURL(), base::DefaultServerURL());
  EXPECT_EQ(d->userAgent(), "Stelvarin-Agent");
  auto e = NewCollector({true, 5min, ""}, "h", base::Secret(kKey), svc_->URL(),
                        {WithHost(host_), WithLogger(log::Logger::Discard()), WithUserAgent("")});
  EXPECT_EQ(e->userAgent(), "Stelvarin-Agent");
  svc_->SetReply(kPath, FakeReply::Of(200, listReply("[]")));
  EXPECT_TRUE(collect(*e).empty());
  EXPECT_EQ(svc_->Count(kPath), 1u);
  EXPECT_EQ(svc_->RequestsTo(kPath)[0].Header("User-Agent"), "Stelvarin-Agent");
}

TEST_F(ProcessTest, FetchFailures) {
  host_->pids = std::vector<int32_t>{10};
  host_->processes = std::vector<platform::ProcessStat>{proc(10, "/usr/sbin/nginx -g daemon")};
  std::string html = "\n  <html>" + std::string(10000, 'h') + "</html>";
  struct Case {
    const char* name;
    FakeReply reply;
    bool closed_port;
    base::Duration interval;
    std::string want;  // the error; a trailing "*" matches a prefix
  } cases[] = {
      {"processes absent", FakeReply::Of(200, R"({"success":true,"data":{}})"), false, 5min,
       "API returned no processes list"},
      {"processes null", FakeReply::Of(200, listReply("null")), false, 5min,
       "API returned no processes list"},
      {"success false", FakeReply::Of(200, R"({"success":false,"data":{"processes":[]}})"), false,
       5min, "API returned success=false"},
      {"bad JSON", FakeReply::Of(200, "{\"success\":"), false, 5min,
       "failed to decode response: invalid JSON: syntax error at byte 12"},
      {"503 with a long page", FakeReply::Of(503, html).Type("text/html"), false, 5min,
       "API returned status 503: " + std::string(base::TrimSpace(html.substr(0, 4096)))},
      {"a shorter interval", FakeReply::Of(500, "oops"), false, 20s,
       "API returned status 500: oops"},
      // Last: the service stops, so its port refuses connections.
      {"a closed port", FakeReply{}, true, 5min, "failed to fetch config: GET \"*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    svc_->ClearRequests();
    svc_->SetReply(kPath, FakeReply::Of(200, listReply("[" + entry("nginx") + "]")));
    auto col = make({true, c.interval, kPath});
    ASSERT_EQ(texts(collect(*col)).size(), 3u);  // up, pid, memory

    // The list is due again and the fetch fails: the old list stays in use.
    advance(c.interval);
    svc_->SetReply(kPath, c.reply);
    if (c.closed_port) svc_->Stop();
    const std::shared_ptr<Collector>& failing = col;
    EXPECT_EQ(texts(collect(*failing))[0], "process_up_nginx=1");
    auto warns = sink_->WithMsg(kWarn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0]["level"], "WARN");
    std::string err = warns[0]["error"];
    std::string whole = err;
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(err.starts_with(c.want.substr(0, c.want.size() - 1))) << err;
    } else {
      // The log line holds the error within the bound of a logged value.
      std::string logged = c.want;
      if (logged.size() > log::kMaxValueBytes) {
        logged = std::string(base::CutUTF8(c.want, log::kMaxValueBytes)) +
                 std::string(log::kCutMarker) + std::to_string(c.want.size()) + " bytes]";
      }
      EXPECT_EQ(err, logged);
      whole = c.want;
    }
    auto hc = failing->HealthCheck(base::Context::Background());
    ASSERT_FALSE(hc);
    EXPECT_EQ(hc.error().Text(), "process config fetch failed: " + whole);
    ASSERT_NE(hc.error().Cause(), nullptr);
    EXPECT_EQ(hc.error().Cause()->Text(), whole);

    // Retried after 60 s, or after the interval when that is shorter.
    const base::Duration retry = std::min<base::Duration>(c.interval, 60s);
    const size_t before = svc_->Count(kPath);
    advance(retry - 1s);
    collect(*failing);
    EXPECT_EQ(sink_->WithMsg(kWarn).size(), 1u);
    if (!c.closed_port) {
      EXPECT_EQ(svc_->Count(kPath), before);
    }
    advance(1s);
    collect(*failing);
    EXPECT_EQ(sink_->WithMsg(kWarn).size(), 2u);
    if (!c.closed_port) {
      EXPECT_EQ(svc_->Count(kPath), before + 1);
    }

    // A success clears the health check.
    if (!c.closed_port) {
      svc_->SetReply(kPath, FakeReply::Of(200, listReply("[]")));
      advance(retry);
      EXPECT_TRUE(collect(*failing).empty());
      EXPECT_TRUE(failing->HealthCheck(base::Context::Background()));
    }
  }
}

TEST_F(ProcessTest, RedirectsAreNotFollowedAndUnbuildableRequestsNotRecorded) {
  host_->pids = std::vector<int32_t>{};
  svc_->SetReply(kPath,
                 FakeReply::Of(302, " moved ").Header("Location", svc_->URL() + "/elsewhere"));
  auto c = make();
  EXPECT_TRUE(collect(*c).empty());
  EXPECT_EQ(svc_->Count("/elsewhere"), 0u);
  EXPECT_EQ(sink_->WithMsg(kWarn).at(0)["error"], "API returned status 302: moved");

  // A URL the parser refuses: warned, not recorded, tried again at the next collection.
  sink_->Clear();
  auto bad = make({true, 5min, kPath}, "http://exa mple.com");
  EXPECT_TRUE(collect(*bad).empty());
  EXPECT_TRUE(collect(*bad).empty());
  auto warns = sink_->WithMsg(kWarn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(
      std::string(warns[0]["error"])
          .starts_with("failed to create request: parse \"http://exa mple.com/agent/processes\": "))
      << warns[0]["error"];
  EXPECT_TRUE(bad->HealthCheck(base::Context::Background()));
}

TEST_F(ProcessTest, TheKeyIsNeverLoggedNorInAnError) {
  host_->pids = std::vector<int32_t>{1};
  host_->processes = std::vector<platform::ProcessStat>{proc(1, "init")};
  // Even a service that echoes the credentials it got does not make the key appear.
  svc_->SetReply(kPath, FakeReply::Of(401, std::string("invalid token Bearer ") + kKey));
  auto c = make();
  collect(*c);
  auto hc = c->HealthCheck(base::Context::Background());
  ASSERT_FALSE(hc);
  EXPECT_EQ(
      hc.error().Text(),
      "process config fetch failed: API returned status 401: invalid token Bearer [redacted]");
  advance(1min);
  svc_->SetReply(kPath, FakeReply::Of(200, "{\"k\":\"" + std::string(kKey) + "\""));
  collect(*c);
  advance(1min);
  svc_->SetReply(kPath, FakeReply::Of(200, listReply("[" + entry("init") + "]")));
  collect(*c);
  auto bad = make({true, 5min, kPath}, "http://exa mple.com");
  collect(*bad);
  ASSERT_GE(sink_->Lines().size(), 4u);
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  EXPECT_EQ(svc_->RequestsTo(kPath)[0].Header("Authorization"), std::string("Bearer ") + kKey);
}

// Matching over the fake host, the list fetched once.
class MatchTest : public ProcessTest {
 protected:
  std::shared_ptr<Collector> withList(const std::string& processes) {
    svc_->SetReply(kPath, FakeReply::Of(200, listReply(processes)));
    return make();
  }
};

TEST_F(MatchTest, TheLowestMatchingIdWins) {
  host_->processes = std::vector<platform::ProcessStat>{
      proc(10, "/sbin/init"), proc(20, "worker --queue a"), proc(30, "/usr/bin/other"),
      proc(40, "worker --queue b"), proc(50, "bash")};
  auto c = withList("[" + entry("worker") + "]");
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    std::vector<int32_t> pids = {10, 20, 30, 40, 50};
    if (!ascending) std::reverse(pids.begin(), pids.end());
    host_->pids = pids;
    host_->cmdline_reads.clear();
    auto got = texts(collect(*c));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], "process_pid_worker=20");
    if (ascending) {
      // Nothing above the first match is opened.
      EXPECT_EQ(host_->cmdline_reads, (std::vector<int32_t>{10, 20}));
    } else {
      // 50 and 40 before the match at 40; then only lower ids.
      EXPECT_EQ(host_->cmdline_reads, (std::vector<int32_t>{50, 40, 30, 20, 10}));
    }
  }
}

// One pass over the process table serves every entry: no command line is read twice in a
// collection, whatever the order the platform lists the ids in, and each entry gets what a
// scan of its own finds: the lowest id whose command line holds its name.
TEST_F(MatchTest, OnePassServesEveryEntry) {
  std::vector<platform::ProcessStat> procs;
  const char* cmdlines[] = {"/sbin/init",
                            "worker --queue a",
                            "grep nginx /var/log/syslog",
                            "nginx: master process",
                            "worker --queue b",
                            "python3 app.py --port 8080",
                            "nginx: worker process",
                            "worker --queue b --fast",
                            "/usr/bin/python3 app.py"};
  // Ids out of order, the lowest matches late in the table for some names.
  const int32_t ids[] = {300, 41, 17, 220, 9, 108, 33, 5, 250};
  for (size_t i = 0; i < std::size(ids); ++i) {
    procs.push_back(proc(ids[i], cmdlines[i], 1, (i + 1) << 20));
  }
  host_->processes = procs;
  const std::vector<std::string> names = {"worker",      "worker --queue b", "nginx", "absent",
                                          "worker",      "app.py",           "init",  "--fast",
                                          "nginx: work", "python3"};
  std::string list = "[";
  for (const auto& n : names) list += entry(n) + ",";
  list += entry("init", false) + "]";
  auto c = withList(list);

  // Each name on its own: the lowest id whose command line holds it.
  std::vector<std::string> want;
  for (const auto& n : names) {
    const platform::ProcessStat* found = nullptr;
    for (const auto& p : procs) {
      if (p.Cmdline.find(n) != std::string::npos && (!found || p.Pid < found->Pid)) found = &p;
    }
    const std::string suffix = metricSuffix(n);
    want.push_back("process_up_" + suffix + "=" + (found ? "1" : "0"));
    if (!found) continue;
    want.push_back("process_pid_" + suffix + "=" + std::to_string(found->Pid));
    want.push_back("process_memory_mb_" + suffix + "=" + std::to_string(found->Memory.RSS >> 20));
  }

  std::vector<int32_t> ascending(std::begin(ids), std::end(ids));
  std::sort(ascending.begin(), ascending.end());
  const std::vector<int32_t> orders[] = {
      ascending, {ascending.rbegin(), ascending.rend()}, {std::begin(ids), std::end(ids)}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    host_->pids = order;
    host_->cmdline_reads.clear();
    EXPECT_EQ(texts(collect(*c)), want);
    std::vector<int32_t> reads = host_->cmdline_reads;
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(std::adjacent_find(reads.begin(), reads.end()), reads.end()) << "a pid read twice";
    EXPECT_LE(reads.size(), order.size());
  }
}

TEST_F(MatchTest, SubstringCaseAndNames) {
  host_->pids = std::vector<int32_t>{5, 7, 9};
  host_->processes = std::vector<platform::ProcessStat>{
      proc(5, "grep -r myapp-server /var/log", 1, 3 << 20),
      proc(7, "/opt/My App/bin/run", 2, 1 << 19), proc(9, "/opt/myapp-server --port 80")};
  auto c = withList("[" + entry("myapp-server") + "," + entry("MyApp-Server") + "," +
                    entry("My App", true, "desk") + "," + entry("   ", true, "blank") + "," +
                    entry("run", false) + "]");
  auto ms = collect(*c);
  // A name that appears only in another process's argument matches it, being the lowest id.
  EXPECT_EQ(texts(ms),
            (std::vector<std::string>{"process_up_myapp-server=1", "process_pid_myapp-server=5",
                                      "process_memory_mb_myapp-server=3",
                                      "process_up_myapp-server=0", "process_up_my_app=1",
                                      "process_pid_my_app=7", "process_memory_mb_my_app=0.5"}));
  EXPECT_EQ(ms[4].Labels, (metrics::Labels{{"host", "web-1"},
                                           {"app_name", "desk"},
                                           {"display_name", "Shown desk"},
                                           {"process_name", "My App"}}));
  for (const auto& m : ms) {
    EXPECT_EQ(m.Type, metrics::kGauge);
    EXPECT_EQ(m.Timestamp, ms[0].Timestamp);
  }
  auto skipped = sink_->WithMsg("skipping process entry with an empty process_name");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_EQ(skipped[0]["app_name"], "blank");

  // The host label is there even when the host name is empty.
  auto anon = NewCollector({true, 5min, kPath}, "", base::Secret(kKey), svc_->URL(),
                           {WithHost(host_), WithLogger(log::Logger::Discard())});
  auto am = collect(*anon);
  ASSERT_FALSE(am.empty());
  EXPECT_EQ(am[0].Labels.at("host"), "");
  // Switched off: nothing is fetched or read.
  const size_t fetched = svc_->Count(kPath);
  auto off = make({false, 5min, kPath});
  EXPECT_FALSE(off->Enabled());
  EXPECT_TRUE(collect(*off).empty());
  EXPECT_EQ(svc_->Count(kPath), fetched);
}

TEST_F(MatchTest, CPUSamples) {
  host_->pids = std::vector<int32_t>{100, 200};
  host_->processes =
      std::vector<platform::ProcessStat>{proc(100, "svc-a", 10), proc(200, "svc-b", 5)};
  auto c = withList("[" + entry("svc-a") + "," + entry("svc-a") + "," + entry("svc-b") + "]");
  auto cpu = [](const std::vector<std::string>& t) {
    std::vector<std::string> out;
    for (const auto& s : t) {
      if (s.starts_with("process_cpu_percent_")) out.push_back(s);
    }
    return out;
  };
  EXPECT_TRUE(cpu(texts(collect(*c))).empty());  // first sighting: no value

  // 10 s of CPU in 4 s: 250 %, not divided by the number of CPUs. The second entry of the same
  // name shares the sample and gets nothing.
  advance(4s);
  (*host_->processes)[0].Times = {15, 5};
  (*host_->processes)[1].Times = {6, 0};
  EXPECT_EQ(cpu(texts(collect(*c))), (std::vector<std::string>{"process_cpu_percent_svc-a=250",
                                                               "process_cpu_percent_svc-b=25"}));

  // A restart (new pid): no value, and the sample starts over.
  advance(4s);
  (*host_->processes)[0].Pid = 101;
  host_->pids = std::vector<int32_t>{101, 200};
  (*host_->processes)[1].Times = {5, 0};  // the counter went back: no value
  EXPECT_TRUE(cpu(texts(collect(*c))).empty());
  advance(2s);
  (*host_->processes)[0].Times = {21, 0};
  (*host_->processes)[1].Times = {6, 0};
  EXPECT_EQ(cpu(texts(collect(*c))), (std::vector<std::string>{"process_cpu_percent_svc-a=50",
                                                               "process_cpu_percent_svc-b=50"}));
  // No time elapsed: no value.
  EXPECT_TRUE(cpu(texts(collect(*c))).empty());

  // An unreadable CPU time leaves the reading out and drops the sample; unreadable memory leaves
  // only the memory reading out.
  advance(2s);
  host_->cpu_times_errors[200] = base::MakeError("stat: permission denied");
  host_->memory_errors[101] = base::MakeError("stat: permission denied");
  auto t = texts(collect(*c));
  EXPECT_EQ(t, (std::vector<std::string>{"process_up_svc-a=1", "process_pid_svc-a=101",
                                         "process_cpu_percent_svc-a=0", "process_up_svc-a=1",
                                         "process_pid_svc-a=101", "process_up_svc-b=1",
                                         "process_pid_svc-b=200", "process_memory_mb_svc-b=1"}));
  auto dbg = sink_->WithMsg("failed to read process CPU time");
  ASSERT_FALSE(dbg.empty());
  EXPECT_EQ(dbg[0]["pid"], 200);
  EXPECT_FALSE(sink_->WithMsg("failed to read process memory").empty());
  host_->cpu_times_errors.clear();
  advance(2s);
  t = cpu(texts(collect(*c)));
  EXPECT_EQ(t, std::vector<std::string>{"process_cpu_percent_svc-a=0"});  // svc-b starts over

  // A listing failure reports every entry as not running and drops the samples.
  advance(2s);
  host_->pids = std::unexpected(base::MakeError("open /proc: EMFILE"));
  EXPECT_EQ(
      texts(collect(*c)),
      (std::vector<std::string>{"process_up_svc-a=0", "process_up_svc-a=0", "process_up_svc-b=0"}));
  EXPECT_EQ(sink_->WithMsg("failed to list processes").at(0)["error"], "open /proc: EMFILE");
  host_->pids = std::vector<int32_t>{101, 200};
  advance(2s);
  EXPECT_TRUE(cpu(texts(collect(*c))).empty());
}

// A scan that its deadline ends (here at once) before it settled the lowest match gives its entry
// no reading at all, neither "not running" nor the match it held, and one warning per collection
// counts such entries. A scan that settles before the deadline is looked at still counts.
TEST_F(MatchTest, AScanCutByItsDeadlineReportsNothingForItsEntry) {
  std::vector<platform::ProcessStat> procs;
  std::vector<int32_t> ascending;
  for (int32_t pid = 1; pid <= 200; ++pid) {
    procs.push_back(proc(pid, pid == 1 ? "/sbin/init" : "sleep " + std::to_string(pid)));
    ascending.push_back(pid);
  }
  procs[179].Cmdline = "worker --queue a";  // 180
  procs[99].Cmdline = "worker --queue b";   // 100
  host_->processes = procs;
  svc_->SetReply(kPath, FakeReply::Of(200, listReply("[" + entry("init") + "," + entry("worker") +
                                                     "," + entry("absent") + "]")));
  std::vector<int32_t> descending(ascending.rbegin(), ascending.rend());
  struct Case {
    const char* name;
    std::vector<int32_t> pids;
    std::vector<std::string> want;
    int64_t cut;
  } cases[] = {
      // init settles at the first id; worker and absent would have to look further.
      {"ascending",
       ascending,
       {"process_up_init=1", "process_pid_init=1", "process_memory_mb_init=1"},
       2},
      // Every entry is still looking at lower ids, worker holding 180, when time is up.
      {"descending", descending, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    host_->pids = c.pids;
    auto col = NewCollector({true, 5min, kPath}, "web-1", base::Secret(kKey), svc_->URL(),
                            {WithLogger(log::Logger(sink_, log::Level::kDebug)), WithHost(host_),
                             WithClock(clock_), WithScanTimeout(base::Duration::zero())});
    EXPECT_EQ(texts(collect(*col)), c.want);
    auto warns = sink_->WithMsg("process scan cut by its deadline");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0]["level"], "WARN");
    EXPECT_EQ(warns[0]["count"], c.cut);
  }
  // With time enough the same scans settle, on the lowest match, and nothing is warned.
  sink_->Clear();
  host_->pids = descending;
  auto col = make();
  EXPECT_EQ(texts(collect(*col)),
            (std::vector<std::string>{"process_up_init=1", "process_pid_init=1",
                                      "process_memory_mb_init=1", "process_up_worker=1",
                                      "process_pid_worker=100", "process_memory_mb_worker=1",
                                      "process_up_absent=0"}));
  EXPECT_EQ(count("process scan cut by its deadline"), 0u);
}

// Samples live only while their name is watched, under the pid last found; a name that comes
// back to the list starts over instead of reading a share across its absence.
TEST_F(MatchTest, SamplesOfNamesThatLeftTheListAreDropped) {
  host_->pids = std::vector<int32_t>{10, 20, 30};
  host_->processes = std::vector<platform::ProcessStat>{proc(10, "svc-a", 1), proc(20, "svc-b", 1),
                                                        proc(30, "svc-c", 1)};
  auto reply = [&](const std::string& entries) {
    svc_->SetReply(kPath, FakeReply::Of(200, listReply("[" + entries + "]")));
  };
  reply(entry("svc-a") + "," + entry("svc-b") + "," + entry("svc-c"));
  auto c = make({true, 1min, kPath});
  collect(*c);
  EXPECT_EQ(c->sampledPids(),
            (std::map<std::string, int32_t>{{"svc-a", 10}, {"svc-b", 20}, {"svc-c", 30}}));

  // svc-b leaves the list, svc-c is switched off.
  reply(entry("svc-a") + "," + entry("svc-c", false));
  advance(1min);
  collect(*c);
  EXPECT_EQ(c->sampledPids(), (std::map<std::string, int32_t>{{"svc-a", 10}}));

  // An empty list keeps nothing.
  reply("");
  advance(1min);
  EXPECT_TRUE(collect(*c).empty());
  EXPECT_TRUE(c->sampledPids().empty());

  // Back in the list, svc-b has no earlier sample to measure against.
  reply(entry("svc-b"));
  (*host_->processes)[1].Times = {61, 0};
  advance(1min);
  auto ms = texts(collect(*c));
  EXPECT_EQ(ms, (std::vector<std::string>{"process_up_svc-b=1", "process_pid_svc-b=20",
                                          "process_memory_mb_svc-b=1"}));
  EXPECT_EQ(c->sampledPids(), (std::map<std::string, int32_t>{{"svc-b", 20}}));
}

}  // namespace
}  // namespace stelvarin::collectors::process
