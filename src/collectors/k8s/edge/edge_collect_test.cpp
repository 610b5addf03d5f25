/*
 * Checks the ingress log part of the cycle by its gauges, its warnings in a memory log sink and
 * the files it leaves in a temporary spool directory. EndToEnd sends lines through a fake
 * Kubernetes API and a running follower. The tests built on started() put lines or learned state
 * in directly, then call collectEdge with a slightly later time to end the window. They give the
 * part no pod cache, so its loop gets no pods and cannot disturb the counts.
 */
#include "collectors/k8s/edge/edge_collect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "collectors/k8s/edge/controller_pod_test_util.h"
#include "log/logger.h"
#include "spool/event.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::KubeTestEnv;
using testing::WaitFor;
using testobjects::controllerPod;

// Keeps the order of the metrics, so comparing the result also checks the order in which the
// gauges are sent.
std::vector<std::string> names(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// Makes a distinct request id of 32 hex digits for each non-negative n. The 1 added avoids an
// all-zero id: 0 ends in 01 and 5000 ends in 1389. The buffer has room for the digits and the
// closing null.
std::string hexFor(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n + 1);
  return buf;
}

// Returns the first metric of that name, so it suits names that occur once. The -1 stands for
// "missing" and cannot be mistaken for the 0, 1 or counts expected here.
double value(const std::vector<metrics::Metric>& ms, const std::string& name) {
  for (const auto& m : ms) {
    if (m.Name == name) return m.Value;
  }
  return -1;
}

// Every metric as "name{label=value,...} value", labels in key order.
std::vector<std::string> rendered(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    std::vector<std::string> labels;
    for (const auto& [k, v] : m.Labels) labels.push_back(std::string(k) + "=" + std::string(v));
    // Sorted so that the expected strings do not depend on how the label container is ordered.
    std::sort(labels.begin(), labels.end());
    std::string value = std::to_string(m.Value);
    // std::to_string writes six decimals, and the point stops the trimming: "10.000000" becomes
    // "10." and then "10", so zeros of the whole part survive.
    value.erase(value.find_last_not_of('0') + 1);
    if (value.ends_with('.')) value.pop_back();
    out.push_back(m.Name + "{" + base::Join(labels, ",") + "} " + value);
  }
  return out;
}

// Goes through text to get the parsed form that the learned state holds. The result is used
// without a check, so the formatted time must parse.
base::ParsedTime parsed(base::Time t) {
  return *base::ParseRFC3339(base::FormatRFC3339Nano(t, true));
}

// Access lines, stamped as the kubelet does, at the given time.
std::string jsonLine(base::Time t, const std::string& client, const std::string& path, int status,
                     const std::string& id) {
  // Two times stand in the line: the stamp in front and the controller's own inside the JSON. The
  // ingress and its upstream are named here, which is what lets the tracker learn about shop/web.
  return base::FormatRFC3339Nano(t, true) + " {\"time\":\"" + base::FormatRFC3339UTC(t) +
         "\",\"ip\":\"" + client +
         "\",\"method\":\"GET\",\"host\":\"shop.example.com\",\"path\":\"" + path +
         "\",\"protocol\":\"HTTP/1.1\",\"status\":\"" + std::to_string(status) +
         "\",\"bytes\":\"120\",\"user_agent\":\"curl/8.0\",\"content_type\":\"\","
         "\"response_type\":\"application/octet-stream\",\"next_action\":\"\",\"rsc\":\"\","
         "\"namespace\":\"shop\",\"ingress\":\"web\",\"upstream\":\"shop-web-80\","
         "\"request_id\":\"" +
         id + "\"}\n";
}
std::string defaultLine(base::Time t, const std::string& client, const std::string& path,
                        int status, const std::string& id) {
  // Only the stamp in front follows t; the time in brackets is fixed. This format carries no host
  // and no ingress, just the upstream name, which is the same as in jsonLine.
  return base::FormatRFC3339Nano(t, true) + " " + client +
         " - - [11/Dec/2026:14:40:01 +0000] \"GET " + path + " HTTP/1.1\" " +
         std::to_string(status) +
         " 153 \"-\" \"scanner/1.0\" 90 0.001 [shop-web-80] [] 10.0.0.5:80 153 0.001 " +
         std::to_string(status) + " " + id + "\n";
}

// How old the pod cache may be while the followers' loop reads it: three collection intervals.
constexpr base::Duration kMaxAge = 180s;

class EdgeCollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    // The failure macro returns from SetUp, so api_ is not read from an environment that failed to
    // start.
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
  }
  // On failure this records the error and returns null, with which startIngressLogs starts
  // nothing; started() then reports that as well.
  std::shared_ptr<const Client> client() const {
    const KubeTestEnv& env = KubeTestEnv::Get();
    auto c = NewClient(api_->URL(), env.token_path, env.ca_path, "x", {});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::make_shared<const Client>(std::move(*c)) : nullptr;
  }
  // The urgent callback counts into the fixture through this, so the collection has to be stopped
  // before the fixture goes away.
  std::unique_ptr<edgeCollection> make(std::string spool) {
    return std::make_unique<edgeCollection>(
        "node-1", std::move(spool), "ingress-nginx", [this] { ++urgent_; },
        log::Logger(sink_, log::Level::kDebug));
  }
  // Starts the part without a watch set: no pod cache, no Ingress cache.
  void start(edgeCollection& c) { c.startIngressLogs(client(), nullptr, nullptr, kMaxAge); }

  // A started part whose followers are fed lines directly.
  std::unique_ptr<edgeCollection> started(const std::string& spool) {
    // feed uses logs() without a null check, so a start that did not happen is reported here
    // first.
    auto c = make(spool);
    start(*c);
    EXPECT_NE(c->logs(), nullptr);
    return c;
  }
  // Lines are handled on the test's own thread, so collectEdge can follow at once without waiting.
  // The follower is new for each call, so nothing kept in it reaches the next one.
  void feed(edgeCollection& c, const std::vector<std::string>& lines) {
    follower f;
    for (const auto& line : lines) c.logs()->handle(f, line);
  }
  size_t warnings(const std::string& msg) const { return sink_->WithMsg(msg).size(); }

  // Borrowed from the shared test environment, which owns it.
  testing::FakeKubeAPI* api_ = nullptr;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Atomic because a follower's task can raise it while the test thread polls it.
  std::atomic<int> urgent_{0};
  testing::TempDir dir_;
};

TEST_F(EdgeCollectTest, WithoutSpoolDirectoryNothingStarts) {
  auto c = make("");
  start(*c);
  EXPECT_EQ(c->logs(), nullptr);
  // Two cycles are needed to tell the gauge, which comes back both times, from the warning, which
  // is logged once.
  for (int i = 0; i < 2; ++i) {
    auto ms = c->collectEdge({controllerPod("p")}, true, base::Now());
    EXPECT_EQ(names(ms), std::vector<std::string>{"k8s_ingress_log_reading"});
    EXPECT_EQ(ms.at(0).Value, 0);
  }
  EXPECT_EQ(sink_
                ->WithMsg("kubernetes: reading the ingress log needs a spool directory for its "
                          "events; not reading it")
                .size(),
            1u);
}

TEST_F(EdgeCollectTest, EndToEnd) {
  const std::string spool = dir_.Path("spool");
  auto c = make(spool);
  start(*c);
  ASSERT_NE(c->logs(), nullptr);
  // Shortens the pause before a retry so that the test does not sit waiting. It is set before any
  // pod is reconciled, so no follower has used the longer value yet.
  c->logs()->retryMin = 20ms;
  // No controller yet: one warning, not reading, no full-format gauge.
  auto first = c->collectEdge({}, true, base::Now());
  // The exact list also proves what is absent: without lines there is no format to report, and
  // without a known ingress there is no blind gauge.
  EXPECT_EQ(names(first),
            (std::vector<std::string>{
                "k8s_ingress_log_reading", "k8s_ingress_log_lines", "k8s_ingress_log_unparsed",
                "k8s_ingress_log_truncated", "k8s_ingress_log_gap_seconds",
                "k8s_ingress_log_sources_flagged", "k8s_ingress_log_sources_dropped"}));
  // A second cycle in the same state, to show that the warning below is not repeated.
  c->collectEdge({}, true, base::Now());
  EXPECT_EQ(sink_
                ->WithMsg("kubernetes: no running ingress-nginx controller found; not reading "
                          "its log")
                .size(),
            1u);
  // The state is saved in each cycle, even when no line has been read.
  EXPECT_TRUE(base::PathExists(spool + "/edge/state.json"));

  const std::string pod = "ctrl-e2e";
  const std::string exposure =
      "{\"time\":\"2026-12-11T14:40:00+00:00\",\"ip\":\"203.0.113.9\",\"method\":\"GET\","
      "\"host\":\"shop.example.com\",\"path\":\"/.env\",\"protocol\":\"HTTP/1.1\","
      "\"status\":\"200\",\"bytes\":\"120\",\"user_agent\":\"curl/8.0\",\"content_type\":\"\","
      "\"response_type\":\"application/octet-stream\",\"next_action\":\"\",\"rsc\":\"\","
      "\"namespace\":\"shop\",\"ingress\":\"web\",\"upstream\":\"shop-web-80\","
      "\"request_id\":\"0152f03b248834ec273f65e27911b6e7\"}";
  const std::string probe =
      "198.51.100.23 - - [11/Dec/2026:14:40:01 +0000] \"GET /.git/config HTTP/1.1\" 404 153 "
      "\"-\" \"scanner/1.0\" 90 0.001 [shop-web-80] [] 10.0.0.5:80 153 0.001 404 "
      "0152f03b248834ec273f65e27911b6e8";
  // Both lines are pushed before Reconcile starts the follower. They carry no stamp in front,
  // unlike the lines from jsonLine and defaultLine.
  api_->PushLog("ingress-nginx", pod, "controller", exposure);
  api_->PushLog("ingress-nginx", pod, "controller", probe);
  // Reconcile is called directly because the part was started without a pod cache, so its loop
  // cannot discover this pod.
  c->logs()->Reconcile({controllerPod(pod)});
  // Waits for both lines: the exposure raises urgent_, and the two client addresses make two
  // sources. Collecting earlier could end the window with only one line in it.
  ASSERT_TRUE(WaitFor([&] { return urgent_.load() == 1 && c->edge()->sourceCount() == 2; }));
  auto ms = c->collectEdge({controllerPod(pod)}, true, base::Now());
  EXPECT_EQ(value(ms, "k8s_ingress_log_reading"), 1);
  // One line has the JSON format and the other the default one; a mix counts as not full, hence 0
  // and not a missing gauge.
  EXPECT_EQ(value(ms, "k8s_ingress_log_full_format"), 0);
  EXPECT_EQ(value(ms, "k8s_ingress_log_lines"), 2);
  EXPECT_EQ(value(ms, "k8s_ingress_log_sources_flagged"), 2);
  // The only ingress seen is shop/web, named by the JSON line and still being learned, so the
  // first match is the right one.
  EXPECT_EQ(value(ms, "k8s_ingress_log_server_action_blind"), 1);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(spool + "/events")) {
    files.push_back(e.path().filename());
  }
  // The stamp starts with a digit, and digits sort before letters, so the "edge-" file with the
  // probes comes before "edge-exposure-".
  std::sort(files.begin(), files.end());
  // The two earlier cycles had no events and wrote no files, so both files come from the last one.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].starts_with("edge-") && files[0].ends_with(".jsonl")) << files[0];
  EXPECT_TRUE(files[1].starts_with("edge-exposure-")) << files[1];
  auto exposures = testing::ReadFileOrEmpty(spool + "/events/" + files[1]);
  // The file holds a single event, so once the closing newline is trimmed its whole text parses as
  // one.
  auto ev = spool::ParseEvent(base::TrimSpace(exposures));
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->Type, "web.exposure");
  EXPECT_EQ(ev->Labels.at("verdict"), "likely");
  auto probes = base::Split(
      std::string(base::TrimSpace(testing::ReadFileOrEmpty(spool + "/events/" + files[0]))), "\n");
  // The exposed request is reported as a probe too, so one exposure and one refused request give
  // two probe events.
  EXPECT_EQ(probes.size(), 2u);
  for (const auto& line : probes) {
    auto p = spool::ParseEvent(line);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Type, "web.probe");
  }
  auto state = testing::ReadFileOrEmpty(spool + "/edge/state.json");
  // Both names come from the JSON line, so finding them shows that the saved state holds the
  // upstream and the ingress learned from it.
  EXPECT_NE(state.find("\"shop-web-80\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"shop/web\""), std::string::npos) << state;
  // Stop returns while the follower is blocked in its read; the task ends by itself.
  auto logs = c->logs();
  auto a = std::chrono::steady_clock::now();
  c->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - a, 2s);
  EXPECT_TRUE(WaitFor([&] { return logs->runningTasks() == 0; }));
}

TEST_F(EdgeCollectTest, FailedSpoolWriteWarnsWithTheBatchSize) {
  const std::string spool = dir_.Path("spool-unwritable");
  // A plain file in the folder's place makes the write fail for any user, whereas removed
  // permissions would not stop root.
  dir_.WriteFile("spool-unwritable/events", "a plain file where the events folder belongs");
  auto c = started(spool);
  const base::Time t = base::Now();
  feed(*c,
       {jsonLine(t, "203.0.113.9", "/.env", 200, "0152f03b248834ec273f65e27911b6f1"),
        defaultLine(t, "198.51.100.23", "/.git/config", 404, "0152f03b248834ec273f65e27911b6f2")});
  // With podsFresh false the followers are not reconciled, so the empty pod list has no effect.
  // The later time puts the end of the window after the lines.
  c->collectEdge({}, false, t + 1s);
  std::vector<int64_t> sizes;
  for (const auto& r : sink_->WithMsg("kubernetes: could not spool ingress log events")) {
    // The fallback of -1 matches no expected size, so a warning without the attribute fails the
    // comparison below.
    sizes.push_back(r.value("events", int64_t{-1}));
    EXPECT_FALSE(r.value("error", "").empty());
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{1, 2}));  // the exposure, then the two probes
  // The lost batches are not tried again.
  c->collectEdge({}, false, t + 2s);
  // Still the two warnings of the first cycle: the second window is empty, and an empty batch is
  // skipped before any write.
  EXPECT_EQ(warnings("kubernetes: could not spool ingress log events"), 2u);
  // What was learned is still saved.
  EXPECT_TRUE(base::PathExists(spool + "/edge/state.json"));
  c->Stop();
}

TEST_F(EdgeCollectTest, FailedSaveWarnsOnce) {
  const std::string spool = dir_.Path("spool-nosave");
  // Blocks the state folder in the same way, so each save fails while the events folder stays
  // usable.
  dir_.WriteFile("spool-nosave/edge", "a plain file where the state folder belongs");
  auto c = started(spool);
  const base::Time t = base::Now();
  for (int i = 0; i < 3; ++i) {
    // One line per round with a new id. The gauge reads 1 each time and not 1, 2, 3, which shows
    // that the count starts again with each window and that a failed save does not hold back the
    // gauges.
    feed(*c, {jsonLine(t, "203.0.113.9", "/", 200, hexFor(i))});
    auto ms = c->collectEdge({}, false, t + std::chrono::seconds(i + 1));
    EXPECT_EQ(value(ms, "k8s_ingress_log_lines"), 1) << i;
  }
  auto recs = sink_->WithMsg(
      "kubernetes: could not save what the ingress log taught; it is relearned after a restart");
  // Three failed saves, one record: the warning goes through warnOnce.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].value("error", "").empty());
  c->Stop();
}

// Exposures over the per-window limit are not lost silently: one warning per such window.
TEST_F(EdgeCollectTest, ExposuresOverTheWindowLimitWarn) {
  const std::string spool = dir_.Path("spool-many-exposures");
  auto c = started(spool);
  const base::Time t = base::Now();
  std::vector<std::string> lines;
  // Three more exposures than the limit, so exactly three must be dropped. The remainder by 200
  // keeps the last part of the address within 0 to 199, and hexFor gives each request its own id.
  for (int i = 0; i < static_cast<int>(kEdgeMaxExposures) + 3; ++i) {
    lines.push_back(jsonLine(t, "203.0.113." + std::to_string(i % 200), "/.env", 200, hexFor(i)));
  }
  feed(*c, lines);
  c->collectEdge({}, false, t + 1s);
  const std::string msg = "kubernetes: ingress exposures over the per-window limit were dropped";
  auto recs = sink_->WithMsg(msg);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("dropped", int64_t{-1}), 3);
  std::string spooled;
  for (const auto& e : std::filesystem::directory_iterator(spool + "/events")) {
    // The probes of the same window lie in a file beside it, so the longer prefix picks out the
    // exposures.
    if (e.path().filename().string().starts_with("edge-exposure-")) {
      spooled = testing::ReadFileOrEmpty(e.path());
    }
  }
  // Each event is one line with a closing newline, so counting newlines counts events; the file
  // must hold the full limit.
  EXPECT_EQ(std::count(spooled.begin(), spooled.end(), '\n'),
            static_cast<std::ptrdiff_t>(kEdgeMaxExposures));
  // A window under the limit adds no warning.
  feed(*c, {jsonLine(t, "198.51.100.1", "/.env", 200, hexFor(5000))});
  c->collectEdge({}, false, t + 2s);
  EXPECT_EQ(sink_->WithMsg(msg).size(), 1u);
  c->Stop();
}

// The gauges of one cycle, in their order, with their labels and values.
TEST_F(EdgeCollectTest, GaugeLists) {
  const base::Time t = base::Now();
  const std::string exposure_id = "0152f03b248834ec273f65e27911b6a1";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const std::string host = "host=node-1";
  // Reading is 0 throughout because feed goes around the followers, so none is running. In the
  // mixed case the JSON and the default line count as 2 lines, "garbage" as 1 unparsed, and the
  // controller's own message as neither. The ingress shop/web appears only where a JSON line names
  // it.
  const Case cases[] = {
      {"no lines",
       {},
       {"k8s_ingress_log_reading{" + host + "} 0", "k8s_ingress_log_lines{" + host + "} 0",
        "k8s_ingress_log_unparsed{" + host + "} 0", "k8s_ingress_log_truncated{" + host + "} 0",
        "k8s_ingress_log_gap_seconds{" + host + "} 0",
        "k8s_ingress_log_sources_flagged{" + host + "} 0",
        "k8s_ingress_log_sources_dropped{" + host + "} 0",
        "k8s_ingress_log_server_action_blind{" + host + ",ingress=shop/aaa,reason=none} 0",
        "k8s_ingress_log_server_action_blind{" + host +
            ",ingress=shop/zzz,reason=serves_actions} 1"}},
      {"full lines only",
       {jsonLine(t, "203.0.113.9", "/", 200, "0152f03b248834ec273f65e27911b6b1"),
        jsonLine(t, "203.0.113.10", "/shop", 200, "0152f03b248834ec273f65e27911b6b2")},
       {"k8s_ingress_log_reading{" + host + "} 0", "k8s_ingress_log_full_format{" + host + "} 1",
        "k8s_ingress_log_lines{" + host + "} 2", "k8s_ingress_log_unparsed{" + host + "} 0",
        "k8s_ingress_log_truncated{" + host + "} 0", "k8s_ingress_log_gap_seconds{" + host + "} 0",
        "k8s_ingress_log_sources_flagged{" + host + "} 0",
        "k8s_ingress_log_sources_dropped{" + host + "} 0",
        "k8s_ingress_log_server_action_blind{" + host + ",ingress=shop/aaa,reason=none} 0",
        "k8s_ingress_log_server_action_blind{" + host + ",ingress=shop/web,reason=learning} 1",
        "k8s_ingress_log_server_action_blind{" + host +
            ",ingress=shop/zzz,reason=serves_actions} 1"}},
      {"mixed lines, an unusable one and a controller message",
       {jsonLine(t, "203.0.113.9", "/.env", 200, exposure_id),
        defaultLine(t, "198.51.100.23", "/.git/config", 404, "0152f03b248834ec273f65e27911b6c2"),
        base::FormatRFC3339Nano(t, true) + " garbage\n",
        base::FormatRFC3339Nano(t, true) + " I1211 14:40:00.000000       7 controller.go:190] "
                                           "\"Configuration changes detected\"\n"},
       {"k8s_ingress_log_reading{" + host + "} 0", "k8s_ingress_log_full_format{" + host + "} 0",
        "k8s_ingress_log_lines{" + host + "} 2", "k8s_ingress_log_unparsed{" + host + "} 1",
        "k8s_ingress_log_truncated{" + host + "} 0", "k8s_ingress_log_gap_seconds{" + host + "} 0",
        "k8s_ingress_log_sources_flagged{" + host + "} 2",
        "k8s_ingress_log_sources_dropped{" + host + "} 0",
        "k8s_ingress_log_server_action_blind{" + host + ",ingress=shop/aaa,reason=none} 0",
        "k8s_ingress_log_server_action_blind{" + host + ",ingress=shop/web,reason=learning} 1",
        "k8s_ingress_log_server_action_blind{" + host +
            ",ingress=shop/zzz,reason=serves_actions} 1"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own spool directory, because starting loads the state saved there and
    // what one case learned would show up in the next.
    auto col = started(dir_.Path("spool-gauges-" + std::to_string(n++)));
    // Learned before: an ingress past its learning, and one serving server actions.
    edgeState learned;
    // First seen 30 days ago, both are past learning. With no addresses shop/aaa has no reason
    // left and reports 0.
    learned.Learning["shop/aaa"].FirstSeen = parsed(t - 30 * 24h);
    learned.Learning["shop/zzz"].FirstSeen = parsed(t - 30 * 24h);
    // Ten different clients an hour ago are enough for shop/zzz to be reported as serves_actions.
    for (int i = 0; i < 10; ++i) {
      learned.Learning["shop/zzz"].Addresses["client-" + std::to_string(i)] = parsed(t - 1h);
    }
    // Put in before the lines, so that shop/web is learned on top of this state.
    col->edge()->prime(learned);
    feed(*col, c.lines);
    EXPECT_EQ(rendered(col->collectEdge({}, false, t + 1s)), c.want) << c.name;
    col->Stop();
  }
}

TEST_F(EdgeCollectTest, AtMostFiftyBlindGaugesInKeyOrder) {
  auto c = started(dir_.Path("spool-sixty"));
  const base::Time t = base::Now();
  edgeState learned;
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) {
    // Byte order differs from number order: "ns/ing-10" comes before "ns/ing-2".
    keys.push_back("ns/ing-" + std::to_string(i));
    // First seen one second before the window ends, so all 60 are still learning and each would
    // get a gauge with value 1.
    learned.Learning[keys.back()].FirstSeen = parsed(t);
  }
  c->edge()->prime(learned);
  auto ms = c->collectEdge({}, false, t + 1s);
  std::vector<std::string> got;
  for (const auto& m : ms) {
    if (m.Name != "k8s_ingress_log_server_action_blind") continue;
    got.emplace_back(m.Labels.at("ingress"));
    EXPECT_EQ(m.Labels.at("reason"), "learning");
    EXPECT_EQ(m.Value, 1);
  }
  // Sorting the wanted keys before cutting them gives the first 50 in byte order. The received
  // list is left unsorted, so the comparison checks the order as well.
  std::sort(keys.begin(), keys.end());
  keys.resize(50);
  EXPECT_EQ(got, keys);
  // Counting in byte order: ing-0 is 1st, ing-1 with 10 to 19 reaches the 12th, and the groups of
  // 2, 3 and 4 reach the 23rd, 34th and 45th. Then ing-5, 50, 51, 52 and 53 fill places 46 to 50.
  EXPECT_EQ(got.back(), "ns/ing-53");
  c->Stop();
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
