#include "collectors/k8s/edge/logs.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/file.h"
#include "collectors/k8s/edge/controller_pod_test_util.h"
#include "log/logger.h"
#include "tests/support/fake_kube_api.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeKubeAPI;
using testing::KubeReply;
using testing::KubeTestEnv;
using testing::WaitFor;
using testobjects::controllerPod;

const std::string kNS = "ingress-nginx";

std::string logPath(const std::string& pod) {
  return "/api/v1/namespaces/" + kNS + "/pods/" + pod + "/log";
}

// A default-format access line with a request id.
std::string accessLine(const std::string& client, const std::string& path, int status,
                       const std::string& id) {
  return client + " - - [11/Dec/2026:14:40:00 +0000] \"GET " + path + " HTTP/1.1\" " +
         std::to_string(status) +
         " 612 \"-\" \"curl/8.0\" 80 0.001 [default-web-80] [] 10.0.0.5:80 612 0.001 " +
         std::to_string(status) + " " + id;
}

std::string hexID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// A full-format (JSON) access line; without an id it carries none.
std::string jsonLine(const std::string& client, const std::string& host, const std::string& path,
                     int status, const std::string& id) {
  return "{\"time\":\"2026-12-11T14:40:00+00:00\",\"ip\":\"" + client +
         "\",\"method\":\"GET\",\"host\":\"" + host + "\",\"path\":\"" + path +
         "\",\"protocol\":\"HTTP/1.1\",\"status\":\"" + std::to_string(status) +
         "\",\"bytes\":\"153\",\"user_agent\":\"scanner/1.0\",\"content_type\":\"\","
         "\"response_type\":\"text/html\",\"next_action\":\"\",\"rsc\":\"\","
         "\"namespace\":\"shop\",\"ingress\":\"web\",\"upstream\":\"shop-web-80\"" +
         (id.empty() ? "" : ",\"request_id\":\"" + id + "\"") + "}";
}

// A pod name no earlier test of this process used: the shared fake server keeps every pod's
// lines and requests.
std::string freshPod(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(++n);
}

// The sinceTime a log request asked for, decoded.
std::string sinceOf(const testing::RecordedRequest& r) {
  const std::string key = "sinceTime=";
  auto at = r.Query.find(key);
  if (at == std::string::npos) return "";
  std::string v = r.Query.substr(at + key.size());
  v = v.substr(0, v.find('&'));
  for (size_t i; (i = v.find("%3A")) != std::string::npos;) v.replace(i, 3, ":");
  return v;
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    auto c = NewClient(api_->URL(), env.token_path, env.ca_path, "");
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::make_shared<const Client>(*c);
    sink_ = std::make_shared<log::MemorySink>();
    tracker_ = std::make_shared<edgeTracker>();
  }
  void TearDown() override {
    if (logs_) {
      logs_->Stop();
      EXPECT_TRUE(WaitFor([&] { return logs_->runningTasks() == 0; }));
    }
  }

  std::shared_ptr<logFollowers> make(std::vector<std::string> hosts = {},
                                     std::shared_ptr<const base::Clock> clock = base::RealClock()) {
    auto own = std::make_shared<const std::vector<std::string>>(std::move(hosts));
    logs_ = logFollowers::newLogFollowers(
        client_, kNS, tracker_, [own] { return own; }, log::Logger(sink_, log::Level::kDebug),
        std::move(clock));
    logs_->retryMin = 20ms;
    logs_->retryMax = 80ms;
    logs_->forbiddenRetry = 300ms;
    return logs_;
  }

  FakeKubeAPI* api_ = nullptr;
  std::shared_ptr<const Client> client_;
  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<edgeTracker> tracker_;
  std::shared_ptr<logFollowers> logs_;
};

TEST(LogHelpers, OwnHost) {
  const std::vector<std::string> own = {"shop.example.com", "*.apps.example.org", "[::1]"};
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"shop.example.com", true},   {"SHOP.example.com:443", true},
      {"a.apps.example.org", true}, {"a.b.apps.example.org", false},
      {"apps.example.org", false},  {".apps.example.org", false},
      {"other.example.com", false}, {"", false},
      {"[::1]:8443", true},         {"[::1]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ownHost(c.host, own), c.want) << c.host;
}

TEST(LogHelpers, RecentIDsForgetTheOldest) {
  recentIDs ids;
  const base::Time t = base::FromUnixSeconds(1797000000);
  const std::string client = "203.0.113.9";
  for (int i = 0; i < 4096; ++i) EXPECT_FALSE(ids.seenOrAdd(std::to_string(i), t, client));
  EXPECT_TRUE(ids.seenOrAdd("0", t, client));
  EXPECT_FALSE(ids.seenOrAdd("new", t, client));  // replaces "0"
  EXPECT_FALSE(ids.seenOrAdd("0", t, client));
  EXPECT_EQ(ids.set.size(), 4096u);
}

TEST(LogHelpers, DownAndUpTransitions) {
  follower f;
  const base::Time t0 = base::FromUnixSeconds(1797000000);
  f.downSince = t0;
  EXPECT_FALSE(logFollowers::setDown(f, t0 + 1s, false));  // never up: not worth a warning
  EXPECT_TRUE(logFollowers::setDown(f, t0 + 2s, true));    // refused: worth one
  EXPECT_FALSE(logFollowers::setDown(f, t0 + 3s, true));   // refused again
  EXPECT_EQ(f.downSince, t0);
  EXPECT_TRUE(logFollowers::setUp(f));
  EXPECT_FALSE(logFollowers::setUp(f));
  EXPECT_TRUE(logFollowers::setDown(f, t0 + 10s, false));  // up then down
  EXPECT_EQ(f.downSince, t0 + 10s);
}

TEST(LogHelpers, ControllerPods) {
  auto p = controllerPod("c", {"nginx"});
  EXPECT_TRUE(isIngressController(p));
  EXPECT_FALSE(hasContainer(p, "controller"));
  p.Metadata.Labels.erase("app.kubernetes.io/component");
  EXPECT_FALSE(isIngressController(p));
}

TEST_F(LogsTest, FollowsCountsAndDropsRepeats) {
  const std::string pod = "ctrl-follow";
  auto l = make();
  const base::Time at = base::Now();
  api_->PushLog(kNS, pod, "controller", accessLine("203.0.113.9", "/.env", 404, hexID(1)), at);
  api_->PushLog(kNS, pod, "controller", accessLine("203.0.113.9", "/.env", 404, hexID(1)), at);
  api_->PushLog(
      kNS, pod, "controller",
      "I1211 14:40:00.000000       7 controller.go:190] \"Configuration changes detected\"", at);
  api_->PushLog(kNS, pod, "controller", "garbage that is no access line", at);
  api_->PushLog(kNS, pod, "controller", accessLine("198.51.100.7", "/", 200, hexID(2)), at);
  l->Reconcile(
      {controllerPod(pod, {"controller", "sidecar"}), controllerPod("stopped", {}, "Pending")});
  EXPECT_EQ(l->followed(), std::vector<std::string>{pod});
  int64_t lines = 0, unparsed = 0;
  ASSERT_TRUE(WaitFor([&] {
    auto f = tracker_->Flush(base::Now());
    lines += f.stats.lines;
    unparsed += f.stats.unparsed;
    return lines >= 2 && unparsed >= 1;
  }));
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(unparsed, 1);
  auto reqs = api_->RequestsTo(logPath(pod));
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].Query.find("container=controller"), std::string::npos) << reqs[0].Query;
  EXPECT_NE(reqs[0].Query.find("follow=true"), std::string::npos);
  EXPECT_NE(reqs[0].Query.find("timestamps=true"), std::string::npos);
  EXPECT_NE(reqs[0].Query.find("sinceTime="), std::string::npos);
  auto stats = l->Stats(base::Now());
  EXPECT_TRUE(stats.reading);
  EXPECT_EQ(stats.followers, 1u);
  EXPECT_EQ(stats.fullFormat, std::optional<bool>(false));
  EXPECT_EQ(sink_->WithMsg("kubernetes: following the ingress controller log").size(), 1u);
  // The pod stops running: its follower goes at the next reconcile.
  l->Reconcile({controllerPod(pod, {"controller"}, "Succeeded")});
  EXPECT_TRUE(l->followed().empty());
  EXPECT_TRUE(WaitFor([&] { return api_->OpenLogStreams() == 0; }));
}

TEST_F(LogsTest, RefusalWarnsOnceAndRetriesAfterTheLongWait) {
  const std::string pod = "ctrl-refused";
  const std::string cannot = "kubernetes: cannot read the ingress controller log";
  const std::string following = "kubernetes: following the ingress controller log";
  auto l = make();
  api_->Enqueue(logPath(pod), KubeReply::StatusOf(500, "InternalError", "never-up failure"));
  api_->Enqueue(logPath(pod), KubeReply::StatusOf(403, "Forbidden", "first refusal"));
  api_->Enqueue(logPath(pod), KubeReply::StatusOf(403, "Forbidden", "second refusal"));
  // Access granted: a stream that ends after one line, as at a log rotation.
  api_->Enqueue(logPath(pod),
                KubeReply{.Status = 200,
                          .Body = "2026-12-11T08:00:05Z " +
                                  accessLine("203.0.113.9", "/", 200, hexID(40)) + "\n",
                          .ContentType = "text/plain"});
  // Its reopen fails: the log was being read and no longer is.
  api_->Enqueue(logPath(pod), KubeReply::StatusOf(500, "InternalError", "failure after reading"));
  l->Reconcile({controllerPod(pod, {"nginx"})});
  ASSERT_TRUE(WaitFor([&] { return api_->RequestsTo(logPath(pod)).size() >= 6; }));
  ASSERT_TRUE(WaitFor([&] { return sink_->WithMsg(following).size() >= 2; }));
  // A never-up 500: nothing; the first 403: one warning; the second: none; access: one info;
  // the 500 after reading: one warning; reading again: one info.
  std::vector<std::string> seen;
  for (const auto& r : sink_->Records()) {
    const std::string msg = r.value("msg", "");
    if (msg == cannot) seen.push_back(r.value("level", "") + " " + r.value("error", ""));
    if (msg == following) seen.push_back(r.value("level", "") + " following");
  }
  const std::string path = logPath(pod);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "WARN k8s API " + path + ": 403 Forbidden (first refusal)",
                      "INFO following",
                      "WARN k8s API " + path + ": 500 InternalError (failure after reading)",
                      "INFO following",
                  }));
  auto reqs = api_->RequestsTo(logPath(pod));
  EXPECT_NE(reqs[0].Query.find("container=nginx"), std::string::npos);
  // The waits: 20 ms after the 500, then the refusal wait twice.
  EXPECT_GE(reqs[2].Time - reqs[1].Time, 250ms);
  EXPECT_GE(reqs[3].Time - reqs[2].Time, 250ms);
  l->Stop();
}

TEST_F(LogsTest, ResumesFromTheLastTimeStampAfterTheStreamEnds) {
  const std::string pod = "ctrl-resume";
  auto l = make();
  const std::string body = "2026-12-11T08:00:05.7Z " +
                           accessLine("203.0.113.9", "/a", 200, hexID(7)) + "\n" +
                           "2026-12-11T08:00:05.9Z " + accessLine("203.0.113.9", "/b", 200, "");
  KubeReply cut{.Status = 200, .Body = body, .ContentType = "text/plain"};
  cut.Body += "\n2026-12-11T08:00:06";  // cut mid-line: unusable, but without a time stamp
  api_->Enqueue(logPath(pod), cut);
  l->Reconcile({controllerPod(pod)});
  ASSERT_TRUE(WaitFor([&] { return api_->RequestsTo(logPath(pod)).size() >= 2; }));
  auto reqs = api_->RequestsTo(logPath(pod));
  const std::string& q = reqs[1].Query;
  EXPECT_TRUE(q.find("sinceTime=2026-12-11T08%3A00%3A05Z") != std::string::npos ||
              q.find("sinceTime=2026-12-11T08:00:05Z") != std::string::npos)
      << q;
}

// Every line moves the follower's last time stamp; short lines and controller messages are
// dropped without a count, unusable ones are counted.
TEST_F(LogsTest, HandleCountsAndTimeStamps) {
  auto l = make();
  struct Case {
    const char* name;
    std::string line;
    const char* lastTime;  // empty: unchanged
    int64_t lines, unparsed;
  };
  const Case cases[] = {
      {"line end only", "\n", "", 0, 0},
      {"one byte", "x", "", 0, 0},
      {"controller message",
       "2026-12-11T08:00:09.5Z I1211 08:00:09.500000       7 controller.go:190] \"Configuration "
       "changes detected\"\n",
       "2026-12-11T08:00:09.5Z", 0, 0},
      {"unusable", "2026-12-11T08:00:10Z garbage\n", "2026-12-11T08:00:10Z", 0, 1},
      {"older stamp keeps the later one",
       "2026-12-11T07:00:00Z " + accessLine("203.0.113.9", "/", 200, hexID(70)) + "\n",
       "2026-12-11T08:00:10Z", 1, 0},
      {"access line without line end",
       "2026-12-11T08:00:11Z " + accessLine("203.0.113.9", "/", 200, hexID(71)),
       "2026-12-11T08:00:11Z", 1, 0},
  };
  follower f;
  for (const auto& c : cases) {
    const base::Time before = f.lastTime;
    l->handle(f, c.line);
    const base::Time want = *c.lastTime ? base::ParseRFC3339(c.lastTime)->time : before;
    EXPECT_EQ(f.lastTime, want) << c.name;
    auto w = tracker_->Flush(base::Now());
    EXPECT_EQ(w.stats.lines, c.lines) << c.name;
    EXPECT_EQ(w.stats.unparsed, c.unparsed) << c.name;
  }
}

// A line is read twice only when its request id, its time stamp and its client all match a
// line of the ring: a client that sends one fixed id is still counted for every request.
TEST_F(LogsTest, RepeatedRequestIDs) {
  auto l = make();
  const std::string kFixed = hexID(0xbad);
  auto line = [&](const char* stamp, const std::string& client, const std::string& id) {
    std::string out = stamp;
    if (!out.empty()) out += ' ';
    return out + accessLine(client, "/", 200, id) + "\n";
  };
  struct Case {
    std::string name;
    std::string line;
    int64_t lines;
  };
  std::vector<Case> cases = {
      {"first line", line("2026-12-11T08:00:00.100Z", "203.0.113.9", kFixed), 1},
      {"the same line again", line("2026-12-11T08:00:00.100Z", "203.0.113.9", kFixed), 0},
      {"same id, later time stamp", line("2026-12-11T08:00:00.200Z", "203.0.113.9", kFixed), 1},
      {"same id and time stamp, other client",
       line("2026-12-11T08:00:00.100Z", "198.51.100.7", kFixed), 1},
      {"same time stamp and client, other id",
       line("2026-12-11T08:00:00.100Z", "203.0.113.9", hexID(0xbae)), 1},
      {"the other client's line again", line("2026-12-11T08:00:00.100Z", "198.51.100.7", kFixed),
       0},
      // Without a kubelet time stamp the line's own time is the one compared; it has whole
      // seconds only.
      {"no time stamp", line("", "203.0.113.9", kFixed), 1},
      {"no time stamp, again", line("", "203.0.113.9", kFixed), 0},
  };
  // A fixed id sent a hundred times, each request at its own time stamp.
  for (int i = 0; i < 100; ++i) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2026-12-11T08:00:01.%03dZ", i);
    cases.push_back(
        {"fixed id, request " + std::to_string(i), line(stamp, "203.0.113.9", kFixed), 1});
  }
  follower f;
  for (const auto& c : cases) {
    l->handle(f, c.line);
    EXPECT_EQ(tracker_->Flush(base::Now()).stats.lines, c.lines) << c.name;
  }
}

TEST_F(LogsTest, ResumeTime) {
  const base::Time before = base::Now();
  auto l = make();
  const base::Time after = base::Now();
  struct Case {
    const char* name;
    base::Time podStart;
    base::Time lastTime;
    std::optional<base::Time> want;  // none: the set's own start
  };
  const Case cases[] = {
      {"pod running before the agent", before - 1h, {}, std::nullopt},
      {"start time that did not parse", {}, {}, std::nullopt},
      {"newer pod: its own start", after + 1h, {}, after + 1h},
      {"a time stamp seen wins", after + 1h, before - 2h, before - 2h},
  };
  for (const auto& c : cases) {
    follower f;
    f.podStart = c.podStart;
    f.lastTime = c.lastTime;
    const base::Time got = l->resumeFrom(f);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.name;
    } else {
      EXPECT_GE(got, before) << c.name;
      EXPECT_LE(got, after) << c.name;
    }
  }
}

TEST_F(LogsTest, NewerPodIsReadFromItsOwnStart) {
  const std::string pod = freshPod("ctrl-newer");
  auto l = make();
  const base::Time start = base::FromUnixSeconds(base::UnixSeconds(base::Now()) + 7200);
  Pod p = controllerPod(pod);
  p.Status.StartTime = base::FormatRFC3339UTC(start);
  l->Reconcile({p});
  ASSERT_TRUE(WaitFor([&] { return !api_->RequestsTo(logPath(pod)).empty(); }));
  EXPECT_EQ(sinceOf(api_->RequestsTo(logPath(pod))[0]), base::FormatRFC3339UTC(start));
}

// A reopened stream starts at the whole second of the last time stamp, so the lines of that
// second come again: those with a request id are dropped, those without are counted twice.
TEST_F(LogsTest, ResentLinesAfterAReopen) {
  const std::string pod = freshPod("ctrl-resent");
  auto l = make();
  const base::Time t = base::ParseRFC3339("2026-12-11T08:00:05Z")->time;
  const std::string with_id = accessLine("203.0.113.9", "/a", 200, hexID(50));
  const std::string without_id = jsonLine("203.0.113.9", "shop.example.com", "/b", 200, "");
  api_->Enqueue(
      logPath(pod),
      KubeReply{.Status = 200,
                .Body = base::FormatRFC3339Nano(t + 200ms, true) + " " + with_id + "\n" +
                        base::FormatRFC3339Nano(t + 500ms, true) + " " + without_id + "\n",
                .ContentType = "text/plain"});
  // What the reopened stream sends from 08:00:05 on: both lines again, a new one, and a last
  // unusable line that tells the test every line before it was handled.
  api_->PushLog(kNS, pod, "controller", accessLine("203.0.113.9", "/old", 200, hexID(49)), t - 1s);
  api_->PushLog(kNS, pod, "controller", with_id, t + 200ms);
  api_->PushLog(kNS, pod, "controller", without_id, t + 500ms);
  api_->PushLog(kNS, pod, "controller", accessLine("203.0.113.9", "/c", 200, hexID(51)), t + 1s);
  api_->PushLog(kNS, pod, "controller", "garbage that is no access line", t + 2s);
  l->Reconcile({controllerPod(pod)});
  int64_t lines = 0, unparsed = 0;
  ASSERT_TRUE(WaitFor([&] {
    auto f = tracker_->Flush(base::Now());
    lines += f.stats.lines;
    unparsed += f.stats.unparsed;
    return unparsed >= 1;
  }));
  EXPECT_EQ(lines, 4);  // /a once, /b twice, /c once
  EXPECT_EQ(unparsed, 1);
  auto reqs = api_->RequestsTo(logPath(pod));
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(sinceOf(reqs[1]), "2026-12-11T08:00:05Z");
}

// The gap is counted from the later of a follower's outage start and the previous Stats.
TEST_F(LogsTest, StatsGap) {
  const base::Time t0 = base::ParseRFC3339("2026-12-11T08:00:00Z")->time;
  // Read by the followers' tasks, which may outlive the test body: they hold a copy.
  testing::ManualClock clock(t0);
  auto l = make({}, clock);
  // The followers never get a stream: every open fails, and they wait long between tries.
  l->retryMin = l->retryMax = l->forbiddenRetry = 1h;
  for (const char* pod : {"ctrl-gap-a", "ctrl-gap-b"}) {
    api_->Enqueue(logPath(pod), KubeReply::StatusOf(500, "InternalError", "down"));
  }
  l->Reconcile({controllerPod("ctrl-gap-a")});
  auto s = l->Stats(t0 + 20s);
  EXPECT_FALSE(s.reading);
  EXPECT_EQ(s.followers, 1u);
  EXPECT_DOUBLE_EQ(s.gapSeconds, 20);
  EXPECT_FALSE(s.fullFormat.has_value());
  // 60 s later, with a second follower down for 10 s: 60, not the first one's whole 80 s.
  clock.advance(70s);
  l->Reconcile({controllerPod("ctrl-gap-a"), controllerPod("ctrl-gap-b")});
  s = l->Stats(t0 + 80s);
  EXPECT_EQ(s.followers, 2u);
  EXPECT_DOUBLE_EQ(s.gapSeconds, 60);
  // Both wait after their failed opens, so the calls above saw no stream.
  ASSERT_TRUE(WaitFor([&] {
    return !api_->RequestsTo(logPath("ctrl-gap-a")).empty() &&
           !api_->RequestsTo(logPath("ctrl-gap-b")).empty();
  }));
}

// Once the own hosts are known, a foreign host is never recorded; without them every host is.
TEST_F(LogsTest, ForeignHostsAreClearedOnceOwnHostsAreKnown) {
  struct Case {
    std::vector<std::string> own;
    std::string hosts;
  };
  const Case cases[] = {
      {{}, "shop.example.com:443,evil.example.net"},
      {{"shop.example.com"}, "shop.example.com:443"},
  };
  for (const auto& c : cases) {
    tracker_ = std::make_shared<edgeTracker>();
    auto l = make(c.own);
    follower f;
    l->handle(
        f, "2026-12-11T14:40:00Z " +
               jsonLine("198.51.100.23", "shop.example.com:443", "/.git/config", 404, hexID(60)) +
               "\n");
    l->handle(f, "2026-12-11T14:40:01Z " +
                     jsonLine("198.51.100.23", "evil.example.net", "/.env", 404, hexID(61)) + "\n");
    auto window = tracker_->Flush(base::Now());
    EXPECT_EQ(window.stats.lines, 2);
    ASSERT_EQ(window.probes.size(), 1u);
    EXPECT_EQ(window.probes[0].Labels.at("hosts"), c.hosts);
    logs_.reset();
  }
}

TEST_F(LogsTest, LongLines) {
  const std::string pod = "ctrl-long";
  auto l = make();
  // A line of 65,536 bytes with its line end fits the buffer; of a longer one only its head is
  // read. Either way a line that names its client counts against it, once; one that does not is
  // unparsed.
  const std::string stamp = "2026-12-11T08:00:05Z ";
  std::string fits = stamp + std::string(65536 - 22, 'x') + "\n";
  std::string too_long = stamp + std::string(65536 - 21, 'y') + "\n";
  auto longAccess = [&](const std::string& client, size_t ua_bytes) {
    return stamp + client +
           " - - [11/Dec/2026:14:40:00 +0000] \"GET /.env HTTP/1.1\" 200 9 \"-\" \"" +
           std::string(ua_bytes, 'u') + "\" 80 0.001 [default-web-80] [] - - - - " + hexID(9) +
           "\n";
  };
  KubeReply r{.Status = 200,
              .Body = fits + too_long + longAccess("198.51.100.7", 20000) +
                      longAccess("198.51.100.8", 200000) + "2026-12-11T08:00:06Z " +
                      accessLine("203.0.113.9", "/", 200, hexID(3)),
              .ContentType = "text/plain"};
  api_->Enqueue(logPath(pod), r);
  l->Reconcile({controllerPod(pod)});
  int64_t lines = 0, unparsed = 0, truncated = 0;
  std::map<std::string, std::string> requests;  // by client
  ASSERT_TRUE(WaitFor([&] {
    auto f = tracker_->Flush(base::Now());
    lines += f.stats.lines;
    unparsed += f.stats.unparsed;
    truncated += f.stats.truncated;
    for (const auto& e : f.probes) requests[e.Labels.at("source_ip")] = e.Labels.at("requests");
    return lines >= 3;
  }));
  EXPECT_EQ(unparsed, 2);
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(truncated, 2);
  EXPECT_EQ(requests,
            (std::map<std::string, std::string>{{"198.51.100.7", "1"}, {"198.51.100.8", "1"}}));
}

TEST_F(LogsTest, BackoffDoublesUpToItsCapAndResetsOnSuccess) {
  const std::string pod = "ctrl-backoff";
  auto l = make();
  for (int i = 0; i < 5; ++i) {
    api_->Enqueue(logPath(pod), KubeReply::StatusOf(500, "InternalError", "boom"));
  }
  l->Reconcile({controllerPod(pod)});
  ASSERT_TRUE(WaitFor([&] { return api_->RequestsTo(logPath(pod)).size() >= 6; }));
  auto reqs = api_->RequestsTo(logPath(pod));
  // Waits of 20, 40, 80, 80, 80 ms (the cap) between the opens.
  const std::chrono::milliseconds want[] = {20ms, 40ms, 80ms, 80ms, 80ms};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(reqs[i + 1].Time - reqs[i].Time, want[i]) << i;
  }
  // Never up: the 500s were not worth a warning.
  EXPECT_TRUE(sink_->WithMsg("kubernetes: cannot read the ingress controller log").empty());
  ASSERT_TRUE(WaitFor([&] { return l->Stats(base::Now()).reading; }));
}

// Four pods streaming at once while windows end: every line is counted in exactly one window.
TEST_F(LogsTest, ConcurrentFollowersCountEveryLineOnce) {
  constexpr int kPods = 4, kLines = 40000;
  auto l = make();
  // A thousand lines a second of time stamps: should a slow reader's stream be dropped and
  // reopened, the lines sent again (from the whole second of the last stamp) are all among the
  // last 4096 request ids, so even then each is counted once.
  const base::Time first = base::Now();
  std::vector<Pod> pods;
  for (int p = 0; p < kPods; ++p) {
    const std::string pod = "ctrl-many-" + std::to_string(p);
    for (int i = 0; i < kLines; ++i) {
      api_->PushLog(
          kNS, pod, "controller",
          accessLine("203.0." + std::to_string(p) + "." + std::to_string(i % 250),
                     i % 100 == 0 ? "/.env" : "/", i % 10 == 0 ? 404 : 200, hexID(p * kLines + i)),
          first + std::chrono::milliseconds(i));
    }
    pods.push_back(controllerPod(pod));
  }
  l->Reconcile(pods);
  int64_t lines = 0;
  int windows = 0;  // windows that ended with lines in them
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (lines < kPods * kLines && std::chrono::steady_clock::now() < deadline) {
    const int64_t n = tracker_->Flush(base::Now()).stats.lines;
    lines += n;
    windows += n > 0 ? 1 : 0;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  lines += tracker_->Flush(base::Now()).stats.lines;
  std::string opens;
  for (const auto& p : pods) {
    opens += " " + std::to_string(api_->RequestsTo(logPath(p.Metadata.Name)).size());
  }
  EXPECT_EQ(lines, kPods * kLines) << "log opens per pod:" << opens;
  EXPECT_GT(windows, 10);
}

// The loop reconciles only after its period, and only with a list: none (a pod cache that is
// not current) leaves the followers as they are, an empty one stops them.
TEST_F(LogsTest, ReconcileLoop) {
  const std::string pod = "ctrl-loop";
  auto l = make();
  l->reconcileEvery = 30ms;
  // Shared with the loop's task, which may outlive a failed test body.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto empty = std::make_shared<std::atomic<bool>>(false);
  l->run([calls, empty, pod]() -> std::optional<std::vector<Pod>> {
    const int n = ++*calls;
    if (n == 1) return std::vector<Pod>{controllerPod(pod)};
    if (*empty) return std::vector<Pod>{};
    return std::nullopt;
  });
  EXPECT_TRUE(l->followed().empty());  // not at once
  EXPECT_EQ(calls->load(), 0);
  ASSERT_TRUE(WaitFor([&] { return *calls >= 4; }));
  EXPECT_EQ(l->followed(), std::vector<std::string>{pod});
  *empty = true;
  EXPECT_TRUE(WaitFor([&] { return l->followed().empty(); }));
  l->Stop();
  EXPECT_TRUE(WaitFor([&] { return l->runningTasks() == 0; }));
}

TEST_F(LogsTest, StopReturnsAtOnceAndTasksEnd) {
  const std::string pod = "ctrl-stop";
  auto l = make();
  l->Reconcile({controllerPod(pod)});
  ASSERT_TRUE(WaitFor([&] { return api_->OpenLogStreams() > 0; }));
  auto a = std::chrono::steady_clock::now();
  l->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - a, 100ms);
  EXPECT_TRUE(WaitFor([&] { return l->runningTasks() == 0; }));
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
