/*
 * Exercises the list-then-watch cache against a scripted fake Kubernetes API server, and its pure
 * parts (the decision after a watch, the status text, the store) on their own. The fixture gives
 * each test a fresh collection path on a shared server, so the requests recorded for that path are
 * the test's own. Most tests script the answers first, then run a reflector in a thread on a clock
 * that records its sleeps, wait for a known request or state, stop it and compare requests,
 * sleeps, logs and store contents. Scripts must be in place before the reflector starts, and
 * results that its thread writes are compared after it is joined or read through locks and
 * atomics. The last tests drop the scripts and change live objects under a running reflector until
 * cache and server agree.
 */
#include "collectors/k8s/api/watch_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "tests/support/fake_kube_api.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::k8s {
namespace {

using testing::FakeKubeAPI;
using testing::FakeStream;
using ::testing::HasSubstr;
using testing::KubeReply;
using testing::KubeTestEnv;

using Store = std::map<std::string, std::string>;  // key to the pod's node name

// The namespace is fixed, so a pod named "a" ends up under the key "pod|web|a" in the expected
// stores. With an empty rv the field is left out altogether, which is how the tests build objects
// without a version.
base::Json podObj(const std::string& name, const std::string& rv, const std::string& node = "n1") {
  base::Json meta = {{"name", name}, {"namespace", "web"}};
  if (!rv.empty()) meta["resourceVersion"] = rv;
  return {
      {"kind", "Pod"}, {"apiVersion", "v1"}, {"metadata", meta}, {"spec", {{"nodeName", node}}}};
}

// One event is one line of JSON; the newline ends it. A chunk may therefore hold several events
// joined together, and a chunk cut before the newline is an event that has not fully arrived.
std::string event(const std::string& type, const base::Json& obj) {
  return base::Dump(base::Json{{"type", type}, {"object", obj}}) + "\n";
}

// A list answer, or one page of a list when cont (the token of the next page) is not empty.
KubeReply listReply(const std::string& rv, std::vector<base::Json> items,
                    const std::string& cont = "") {
  // Starts as an empty object, so that a list with neither version nor token still carries a
  // metadata object.
  base::Json meta = base::Json::object();
  if (!rv.empty()) meta["resourceVersion"] = rv;
  if (!cont.empty()) meta["continue"] = cont;
  base::Json list = {{"kind", "PodList"},
                     {"apiVersion", "v1"},
                     {"metadata", meta},
                     {"items", base::Json::array()}};
  for (auto& i : items) list["items"].push_back(std::move(i));
  return KubeReply{.Body = base::Dump(list)};
}

// Reduces the store to key and node name. list() takes a snapshot, so this may run while the
// reflector writes; the sleep callback of Running uses it that way.
Store contents(const reflector<Pod>& r) {
  Store out;
  for (const Pod& p : r.store().list()) out[p.key()] = p.Spec.NodeName;
  return out;
}

// "list", "watch" or "watch rv=N" for a recorded request.
std::string describe(const testing::RecordedRequest& req) {
  // Anything that is not a watch counts as a list, so each page of a paged list shows up as one
  // more "list".
  if (req.Query.find("watch=1") == std::string::npos) return "list";
  auto at = req.Query.find("resourceVersion=");
  if (at == std::string::npos) return "watch";
  auto end = req.Query.find('&', at);
  // 16 is the length of "resourceVersion=". When the parameter is the last one, end is npos and
  // the count is far too large, which substr cuts to the rest of the string:
  // "watch=1&resourceVersion=10" gives "watch rv=10".
  return "watch rv=" + req.Query.substr(at + 16, end - at - 16);
}

// The fake server outlives a single test, so SetUp puts every setting that a test may have changed
// back to a known value and moves on to a new path. Table tests call SetUp again for each row to
// get the same fresh start without a new fixture.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    // GTEST_FAIL returns from SetUp, and googletest does not run the test body after a fatal
    // failure there, so the tests can use api_ without a null check.
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    api_->SetToken(FakeKubeAPI::kDefaultToken);
    api_->SetExpiredAsHTTP(false);
    api_->SetBookmarkInterval(std::chrono::milliseconds(0));
    api_->SetWatchTimeScale(1);
    api_->SetHistoryLimit(1000);
    static std::atomic<int> n{0};
    // The counter keeps paths apart within the process and the process id keeps them apart between
    // processes. A new path has no recorded requests, which is what lets waitRequests count from
    // zero.
    path_ =
        "/apis/test.stelvarin.io/v1/pods" + std::to_string(++n) + "-" + std::to_string(::getpid());
    api_->DefineCollection(path_, "Pod", "v1");
  }

  // An empty url means the fake server; a test passes another one to reach an address where
  // nothing answers. Token and CA files come from the shared environment in both cases.
  std::shared_ptr<const Client> client(ClientOptions opts = {}, const std::string& url = "") const {
    const KubeTestEnv& env = KubeTestEnv::Get();
    auto c = NewClient(url.empty() ? api_->URL() : url, env.token_path, env.ca_path, "",
                       std::move(opts));
    EXPECT_TRUE(c) << c.error().Text();
    return std::make_shared<const Client>(*c);
  }

  // The requests in the order they were recorded, which the tests compare as a whole sequence.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : api_->RequestsTo(path_)) out.push_back(describe(r));
    return out;
  }

  // Waits until n requests of the path were made.
  bool waitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Polls until the count is reached and gives up with false at the timeout. A recorded request
    // says only that it was made, not that its answer was applied, so callers that need the latter
    // also wait for watching().
    auto until = std::chrono::steady_clock::now() + timeout;
    while (api_->RequestsTo(path_).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Borrowed from the shared environment, which keeps ownership.
  FakeKubeAPI* api_ = nullptr;
  std::string path_;
};

// A reflector running in a task of its own, on a clock whose sleeps are recorded and return at
// once, and on which each steady reading comes `watch_lasts` after the one before.
class Running {
 public:
  // run reads the steady clock just before and just after a watch, so watch_lasts is exactly the
  // duration that decideAfterWatch sees: 0 makes every watch a quick one, 5 s makes it productive.
  // Without a budget the reflector makes one of its own with the default bounds.
  Running(std::shared_ptr<const Client> c, const std::string& path,
          base::Duration watch_lasts = base::Duration(0),
          std::shared_ptr<cacheBudget> budget = nullptr)
      : sink_(std::make_shared<log::MemorySink>()) {
    clock_.advanceOnSleep();
    clock_.advanceOnRead(watch_lasts);
    // Runs on the reflector's thread, inside sleepBackoff. It is registered before r_ is set,
    // which works because the first sleep can come only once Start has called run.
    clock_.onSleep([this](const base::Context& ctx, base::Duration d) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        store_at_sleep_.push_back(contents(*r_));
        // The hook is copied under the lock and called after it is released. A hook that calls
        // AfterSleep or sleeps() takes the same non-recursive mutex and would otherwise deadlock.
        hook = after_sleep_;
      }
      if (hook) hook();
      // The full duration was recorded above; the real wait is capped, so a 30 s backoff costs a
      // test 20 ms at most.
      if (real_sleep_) ctx.Sleep(std::min<base::Duration>(d, std::chrono::milliseconds(20)));
    });
    ReflectorOptions opts;
    opts.Clock = clock_;
    opts.Budget = std::move(budget);
    // Debug level, because the lines for a resumed watch and for a re-list are debug lines and the
    // tests compare them too.
    log::Logger logger(sink_, log::Level::kDebug);
    r_ = newReflector<Pod>(
        std::move(c), path, [](const Pod& p) { return p.key(); }, logger.With("watch", "pods"),
        [this] { ++syncs_; }, opts);
  }
  // The thread uses the members of this object, so it must be joined before they go, also when a
  // failed ASSERT leaves the test early. Destroying a thread that is still joinable would end the
  // process.
  ~Running() { Stop(); }

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Set before the thread starts, so a hook running on that thread can call Cancel without a
    // race on cancel_.
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      r_->run(ctx);
      // Set only after run has returned. Tests that cancel from a hook poll this flag instead of
      // joining.
      done_ = true;
    });
  }
  // Ends run's context; safe from any thread, also from inside the sleeper.
  void Cancel() {
    // Does nothing before Start, when there is no context to end.
    if (cancel_) cancel_();
  }
  // Cancels and waits; returns how long run took to return.
  std::chrono::steady_clock::duration Stop() {
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call passes through. It must not be called from a hook, since the reflector's
    // thread would then join itself; hooks use Cancel.
    auto t0 = std::chrono::steady_clock::now();
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return std::chrono::steady_clock::now() - t0;
  }
  // The hook runs once the sleep has been recorded and before any real waiting, so it already
  // finds its own sleep in sleeps().
  void AfterSleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    after_sleep_ = std::move(hook);
  }
  void RealSleeps() { real_sleep_ = true; }

  reflector<Pod>& r() { return *r_; }
  // Returns a copy taken under the lock, as the reflector's thread may still be appending.
  std::vector<base::Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::vector<Store> storeAtSleeps() const {
    std::lock_guard lock(mu_);
    return store_at_sleep_;
  }
  std::vector<base::Json> logs() const { return sink_->Records(); }
  int syncs() const { return syncs_; }
  bool done() const { return done_; }

 private:
  std::shared_ptr<log::MemorySink> sink_;
  // Its wall time starts at the machine's, against which the tests ask whether the cache is
  // current.
  testing::ManualClock clock_{base::Now()};
  std::shared_ptr<reflector<Pod>> r_;
  base::CancelFunc cancel_;
  std::thread thread_;
  // Guards sleeps_, store_at_sleep_ and after_sleep_. The flags and the sync count are atomics, so
  // that they can be polled without it.
  mutable std::mutex mu_;
  std::vector<base::Duration> sleeps_;
  // Entry i is the store as it was when sleep i of sleeps_ began.
  std::vector<Store> store_at_sleep_;
  std::function<void()> after_sleep_;
  std::atomic<bool> real_sleep_{false};
  std::atomic<int> syncs_{0};
  std::atomic<bool> done_{false};
};

// One expected log line: level, message and, when set, the resume version and part of the error.
struct Line {
  std::string level;
  std::string msg;
  // Unset demands that the log line has no resource_version at all, as for a re-list. An empty
  // string demands that the attribute is there and empty, as after a watch that saw no version.
  std::optional<std::string> version = std::nullopt;
  // Matched as a substring, so an empty one accepts whatever error was logged.
  std::string error = "";
};

// Each row scripts the server's answers, names the requests they must lead to and gives the
// resulting store, logs and sleeps. The last watch of a row is left open, so the reflector comes
// to rest in a state that can be compared.
TEST_F(CacheTest, EventSequences) {
  using std::chrono::seconds;
  struct Row {
    const char* name;
    // Scripts the answers before the reflector starts (lists, then each watch).
    std::function<void(FakeKubeAPI&, const std::string&)> script;
    std::vector<std::string> requests;  // the last one is a watch that stays open
    Store store;
    std::vector<Line> logs;
    // Compared for every row, so a row that leaves it empty claims that the reflector went on
    // without any backoff.
    std::vector<base::Duration> sleeps = {};
    base::Duration watch_lasts = base::Duration(0);
    // Checked only where a row sets it, unlike sleeps.
    std::vector<Store> store_at_sleeps = {};
  };
  // A scripted watch that is neither ended nor cut stays open, which holds the reflector still at
  // the end of a row.
  auto idle = [](FakeKubeAPI& api, const std::string& path) { api.ScriptWatch(path); };
  // Each string is sent as a chunk of its own. End closes the stream properly and the watch
  // reports EOF; Cut breaks it off and the watch reports a transport error instead.
  auto watch = [](FakeKubeAPI& api, const std::string& path, std::vector<std::string> chunks,
                  bool cut = false) {
    auto s = api.ScriptWatch(path);
    for (auto& c : chunks) s->Chunk(std::move(c));
    if (cut) {
      s->Cut();
    } else {
      s->End();
    }
  };
  const std::string p = "PATH";  // replaced by the row's path in expected texts
  std::vector<Row> rows = {
      {"a bookmark alone advances the version and counts as an event",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         // A bookmark is not decoded as a pod: watch reads its version through
         // ResourceVersionProbe. It still counts as one event, so the backoff is reset and the
         // next watch starts from 15 without a sleep.
         watch(api, path,
               {event("BOOKMARK", {{"kind", "Pod"}, {"metadata", {{"resourceVersion", "15"}}}})});
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=15"},
       {{"pod|web|a", "n1"}},
       {{"DEBUG", "k8s watch ended; resuming", "15", "EOF"}}},
      {"ADDED of a cached key replaces it",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         watch(api, path, {event("ADDED", podObj("a", "11", "n2"))});
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=11"},
       {{"pod|web|a", "n2"}},
       {{"DEBUG", "k8s watch ended; resuming", "11", "EOF"}}},
      {"DELETED of an unknown key changes nothing",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         // The removal finds no entry, but the event's version 12 is taken all the same; otherwise
         // the next watch would start from 10 and get the event again.
         watch(api, path, {event("DELETED", podObj("z", "12"))});
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=12"},
       {{"pod|web|a", "n1"}},
       {{"DEBUG", "k8s watch ended; resuming", "12", "EOF"}}},
      {"DELETED removes, MODIFIED puts",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9"), podObj("b", "8")}));
         // Both events travel in one chunk, so the stream has to split them by line. The watch
         // resumes from 12, the version of the later one.
         watch(api, path,
               {event("DELETED", podObj("a", "11")) + event("MODIFIED", podObj("b", "12", "n5"))});
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=12"},
       {{"pod|web|b", "n5"}},
       {{"DEBUG", "k8s watch ended; resuming", "12", "EOF"}}},
      {"MODIFIED that does not decode leaves the store, yet the version advances",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         base::Json bad = podObj("a", "13", "n9");
         // A generation that is no number makes the Pod decode fail, so the cached pod keeps node
         // n1. The probe does not read that field and still finds version 13, so the bad event is
         // not asked for again.
         bad["metadata"]["generation"] = "not a number";
         watch(api, path, {event("MODIFIED", bad)});
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=13"},
       {{"pod|web|a", "n1"}},
       {{"DEBUG", "k8s watch ended; resuming", "13", "EOF"}}},
      {"an unknown event type advances the version",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         // The type is unknown, so pod x never reaches the store even though its object is a valid
         // pod; only its version is used.
         watch(api, path, {event("SOMETHING", podObj("x", "14", "n7"))});
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=14"},
       {{"pod|web|a", "n1"}},
       {{"DEBUG", "k8s watch ended; resuming", "14", "EOF"}}},
      {"a list with two items under one key keeps the later",
       [&](FakeKubeAPI& api, const std::string& path) {
         // Both items are put under "pod|web|a" in list order, so the second replaces the first.
         api.EnqueueList(path, listReply("10", {podObj("a", "8", "n1"), podObj("a", "9", "n2")}));
         idle(api, path);
       },
       {"list", "watch rv=10"},
       {{"pod|web|a", "n2"}},
       {}},
      {"ERROR 410 after events lists at once: objects deleted meanwhile go, nothing doubles",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9"), podObj("b", "8")}));
         // The ERROR is the third event of this watch, so it does not count as an error-only
         // watch: the backoff is reset and the list follows with no sleep. Pod b is absent from
         // that second list and goes with dropUnlisted.
         watch(api, path,
               {event("ADDED", podObj("c", "11")), event("MODIFIED", podObj("a", "12", "n2")),
                event("ERROR", {{"kind", "Status"},
                                {"code", 410},
                                {"message", "too old resource version: 10 (50)"}})});
         api.EnqueueList(path, listReply("60", {podObj("a", "55", "n3"), podObj("c", "11")}));
         idle(api, path);
       },
       {"list", "watch rv=10", "list", "watch rv=60"},
       {{"pod|web|a", "n3"}, {"pod|web|c", "n1"}},
       {{"DEBUG", "k8s watch needs a re-list", std::nullopt,
         "watch requires a re-list: error event on PATH: 410 too old resource version: 10 (50)"}}},
      {"an ERROR event whose object is no status",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {}));
         // The object is a JSON string, so only the message falls back to "undecodable status".
         // The re-list depends on the event's type and happens regardless. It comes at once,
         // because no error-only watch went before it.
         watch(api, path, {event("ERROR", "text")});
         api.EnqueueList(path, listReply("11", {}));
         idle(api, path);
       },
       {"list", "watch rv=10", "list", "watch rv=11"},
       {},
       {{"DEBUG", "k8s watch needs a re-list", std::nullopt,
         "error event on PATH: undecodable status"}}},
      {"HTTP 410 to the watch request: re-list after the backoff",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         // Here the request itself is refused, so there are no events and no time has passed. That
         // makes the watch neither useful nor long enough to reset the backoff, hence the 1 s
         // sleep, while an ERROR event with the same code lists at once.
         api.ScriptWatchReply(
             path, KubeReply::StatusOf(410, "Expired", "too old resource version: 10 (50)"));
         api.EnqueueList(path, listReply("60", {podObj("b", "59")}));
         idle(api, path);
       },
       {"list", "watch rv=10", "list", "watch rv=60"},
       {{"pod|web|b", "n1"}},
       {{"DEBUG", "k8s watch needs a re-list", std::nullopt,
         "k8s API PATH: 410 Expired (too old resource version: 10 (50))"}},
       {seconds(1)}},
      {"a stream cut in an event resumes from the last complete event",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         // Only b arrives whole. The first half of c's event is neither applied nor counted, so
         // the next watch starts from 11, where the server can send c again.
         std::string c = event("ADDED", podObj("c", "12"));
         watch(api, path, {event("ADDED", podObj("b", "11")), c.substr(0, c.size() / 2)}, true);
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=11"},
       {{"pod|web|a", "n1"}, {"pod|web|b", "n1"}},
       {{"DEBUG", "k8s watch ended; resuming", "11", "GET \""}}},
      {"a list without a version: watch without one, then list again",
       [&](FakeKubeAPI& api, const std::string& path) {
         // Neither the list nor the event carries a version, so the next version is empty. The
         // outcome is not a re-list, which is why the line says "resuming" with an empty version,
         // but the loop lists whenever the version is empty.
         api.EnqueueList(path, listReply("", {podObj("a", "")}));
         watch(api, path, {event("ADDED", podObj("b", ""))});
         api.EnqueueList(path, listReply("20", {podObj("a", "19"), podObj("b", "19")}));
         idle(api, path);
       },
       {"list", "watch", "list", "watch rv=20"},
       {{"pod|web|a", "n1"}, {"pod|web|b", "n1"}},
       {{"DEBUG", "k8s watch ended; resuming", "", "EOF"}}},
      {"a list that does not decode keeps the store and warns",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         // The lone ERROR leads to a list at once. That list fails on its cut-off JSON, which
         // causes the one sleep of 1 s, and the snapshot taken there shows that pod a survived
         // both failures.
         watch(api, path, {event("ERROR", {{"code", 410}, {"message", "gone"}})});
         api.EnqueueList(path, KubeReply{.Body = R"({"items":[{"metadata":)"});
         api.EnqueueList(path, listReply("30", {podObj("a", "29"), podObj("b", "29")}));
         idle(api, path);
       },
       {"list", "watch rv=10", "list", "list", "watch rv=30"},
       {{"pod|web|a", "n1"}, {"pod|web|b", "n1"}},
       {{"DEBUG", "k8s watch needs a re-list", std::nullopt, "410 gone"},
        {"WARN", "k8s reflector list failed", std::nullopt, "decoding PATH: "}},
       {seconds(1)},
       base::Duration(0),
       {{{"pod|web|a", "n1"}}}},
      {"items that do not decode are left out of the list, with one warning",
       [&](FakeKubeAPI& api, const std::string& path) {
         base::Json deep = "x";
         // 300 nested arrays pass the decoder's limit of 256 levels, even though they sit in a
         // field that the pod does not read. Together with the wrong generation below this makes
         // two skipped items, and the single warning carries the count 2 and the first error, the
         // one about nesting.
         for (int i = 0; i < 300; ++i) deep = base::Json::array({deep});
         base::Json nested = podObj("b", "9");
         nested["spec"]["unread"] = deep;
         base::Json wrong = podObj("c", "9");
         wrong["metadata"]["generation"] = "x";
         api.EnqueueList(
             path, listReply("10", {podObj("a", "9"), nested, wrong, podObj("d", "9")}, "t1"));
         api.EnqueueList(path, listReply("11", {podObj("e", "10"), podObj("f", "10")}));
         idle(api, path);
       },
       {"list", "list", "watch rv=11"},
       {{"pod|web|a", "n1"}, {"pod|web|d", "n1"}, {"pod|web|e", "n1"}, {"pod|web|f", "n1"}},
       {{"WARN", "skipped undecodable object in PATH", std::nullopt,
         "JSON nested deeper than 256 levels"}}},
      {"a paged list whose token expired starts over, without what the first pages brought; "
       "the watch goes from the last page's version",
       [&](FakeKubeAPI& api, const std::string& path) {
         // Pod "gone" is put during the first attempt. The restart begins a new pass, so its mark
         // is out of date when the list is whole and dropUnlisted removes it.
         api.EnqueueList(path, listReply("10", {podObj("a", "9"), podObj("gone", "9")}, "t1"));
         api.EnqueueList(path, KubeReply::StatusOf(410, "Expired", "continue too old"));
         api.EnqueueList(path, listReply("20", {podObj("a", "19")}, "t2"));
         api.EnqueueList(path, listReply("21", {podObj("c", "21", "n4")}));
         idle(api, path);
       },
       {"list", "list", "list", "list", "watch rv=21"},
       {{"pod|web|a", "n1"}, {"pod|web|c", "n4"}},
       {}},
      {"a second expiry fails the list as any failure does: warn, backoff, list again",
       [&](FakeKubeAPI& api, const std::string& path) {
         // The client starts over once. The second expiry makes listAll fail before dropUnlisted,
         // so pod a is still there during the sleep and goes only when the list that brings b is
         // whole.
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}, "t1"));
         api.EnqueueList(path, KubeReply::StatusOf(410, "Expired", "continue too old"));
         api.EnqueueList(path, listReply("20", {podObj("a", "19")}, "t2"));
         api.EnqueueList(path, KubeReply::StatusOf(410, "Expired", "continue too old"));
         api.EnqueueList(path, listReply("30", {podObj("b", "29")}));
         idle(api, path);
       },
       {"list", "list", "list", "list", "list", "watch rv=30"},
       {{"pod|web|b", "n1"}},
       {{"WARN", "k8s reflector list failed", std::nullopt,
         "k8s API PATH: 410 Expired (continue too old)"}},
       {seconds(1)},
       base::Duration(0),
       // The list goes through the store in place: what its pages brought stays, what it did
       // not bring goes only once a list is whole.
       {{{"pod|web|a", "n1"}}}},
      {"a watch that ends at once without an event waits the backoff, then resumes",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         // The watch saw no version, so decideAfterWatch keeps the 10 it started from.
         watch(api, path, {});
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=10"},
       {{"pod|web|a", "n1"}},
       {{"DEBUG", "k8s watch ended; resuming", "10", "EOF"}},
       {seconds(1)}},
      {"a watch that lasted 5 s without an event resumes at once",
       [&](FakeKubeAPI& api, const std::string& path) {
         api.EnqueueList(path, listReply("10", {podObj("a", "9")}));
         // The same script as the row above, but the clock shows 5 s for the watch. The test for a
         // quick watch is a strict less-than, so exactly 5 s already counts as productive and
         // there is no sleep.
         watch(api, path, {});
         idle(api, path);
       },
       {"list", "watch rv=10", "watch rv=10"},
       {{"pod|web|a", "n1"}},
       {{"DEBUG", "k8s watch ended; resuming", "10", "EOF"}},
       {},
       seconds(5)},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();  // a fresh path per row
    // Scripted before Start, so that the reflector's first request already finds its answer.
    row.script(*api_, path_);
    Running run(client(), path_, row.watch_lasts);
    run.Start();
    ASSERT_TRUE(waitRequests(row.requests.size())) << ::testing::PrintToString(requests());
    // The last request is the watch that stays open: everything before it has been applied.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The flag goes up when the stream has opened, a little after the request was recorded. It
    // cannot be left over from an earlier watch, since watch clears it before it returns and the
    // next request comes after that.
    while (!run.r().watching() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(run.r().watching());
    // Joins the thread, so the comparisons below see a finished state. Cancelling adds no log
    // line, so the count of logs still matches the row.
    run.Stop();
    EXPECT_EQ(requests(), row.requests);
    EXPECT_EQ(contents(run.r()), row.store);
    EXPECT_EQ(run.sleeps(), row.sleeps);
    if (!row.store_at_sleeps.empty()) {
      EXPECT_EQ(run.storeAtSleeps(), row.store_at_sleeps);
    }
    auto logs = run.logs();
    // An ASSERT, because the loop uses the index of one list to read the other.
    ASSERT_EQ(logs.size(), row.logs.size()) << ::testing::PrintToString(logs);
    for (size_t i = 0; i < logs.size(); ++i) {
      const Line& want = row.logs[i];
      const base::Json& got = logs[i];
      EXPECT_EQ(got.value("level", ""), want.level);
      std::string msg = want.msg;
      if (auto at = msg.find(p); at != std::string::npos) msg.replace(at, p.size(), path_);
      EXPECT_EQ(got.value("msg", ""), msg);
      if (msg.starts_with("skipped")) {
        // The only row that expects such a warning has two bad items.
        EXPECT_EQ(got.value("count", 0), 2);
      }
      EXPECT_EQ(got.value("watch", ""), "pods");
      EXPECT_EQ(got.value("path", ""), path_);
      if (want.version) {
        // The default tells a missing attribute from one that is present and empty, which a row
        // may expect.
        EXPECT_EQ(got.value("resource_version", "<none>"), *want.version);
      } else {
        EXPECT_FALSE(got.contains("resource_version"));
      }
      std::string err = want.error;
      if (auto at = err.find(p); at != std::string::npos) err.replace(at, p.size(), path_);
      EXPECT_THAT(got.value("error", ""), HasSubstr(err));
    }
  }
}

// A watch that streams new pods: the store stops at the cache's budget, the kind is not current
// until a list succeeds, and a store that fills again is listed at the backoff's pace without a
// second warning.
TEST_F(CacheTest, AWatchStopsAtTheBudgetAndListsAgain) {
  using std::chrono::seconds;
  // Makes the pods from p<from> up to but not including p<to>. The tests stay below p10, so all
  // names have the same length and the estimated sizes match the sample's.
  auto pods = [](int from, int to) {
    std::vector<base::Json> out;
    for (int i = from; i < to; ++i) out.push_back(podObj("p" + std::to_string(i), "9"));
    return out;
  };
  Pod sample;
  ASSERT_TRUE(decode::Decode(base::Dump(podObj("p0", "9")), sample));
  const size_t entry = store<Pod>::entryBytes(sample.key(), sample);
  struct Case {
    const char* name;
    // Each case puts one bound within reach and the other far away. Five and a half entries of
    // bytes hold five pods, and the sixth would need six entries, so both cases stop at the same
    // pod.
    size_t bytes, objects;
  } cases[] = {
      {"objects", size_t{1} << 30, 5},
      {"bytes", 5 * entry + entry / 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The list brings p0 and p1, and the watch adds p2, p3 and p4, which makes five. The put of p5
    // is refused, the watch ends there with the budget's error, and the remaining events are not
    // applied.
    api_->EnqueueList(path_, listReply("10", pods(0, 2)));
    auto s = api_->ScriptWatch(path_);
    for (const auto& pod : pods(2, 9)) s->Chunk(event("ADDED", pod));
    s->End();
    // This list brings the five pods the store already holds, so each replaces its own entry and
    // the list fits. The watch after it offers p5 and is refused again.
    api_->EnqueueList(path_, listReply("30", pods(0, 5)));
    s = api_->ScriptWatch(path_);
    s->Chunk(event("ADDED", podObj("p5", "31")));
    s->End();
    // The third list brings only p0. Dropping the other four leaves room, and the watch that
    // follows stays open.
    api_->EnqueueList(path_, listReply("40", pods(0, 1)));
    api_->ScriptWatch(path_);

    Running run(client(), path_, base::Duration(0),
                std::make_shared<cacheBudget>(c.bytes, c.objects));
    std::vector<bool> current;
    // With a maximum age of an hour the recent sync marks would pass, so a false here can come
    // only from the mark that the store is not whole. The vector is filled on the reflector's
    // thread and read after Stop.
    run.AfterSleep([&] { current.push_back(run.r().current(base::Now(), std::chrono::hours(1))); });
    run.Start();
    ASSERT_TRUE(waitRequests(6)) << ::testing::PrintToString(requests());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!run.r().watching() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(run.r().watching());
    EXPECT_TRUE(run.r().current(base::Now(), std::chrono::hours(1)));
    run.Stop();

    EXPECT_EQ(requests(), (std::vector<std::string>{"list", "watch rv=10", "list", "watch rv=30",
                                                    "list", "watch rv=40"}));
    // The second sleep is 2 s although a list succeeded in between: a good list does not reset the
    // backoff, and neither does a watch that ended at the budget, however many events it brought.
    EXPECT_EQ(run.sleeps(), (std::vector<base::Duration>{seconds(1), seconds(2)}));
    EXPECT_EQ(current, (std::vector<bool>{false, false}));
    auto at_sleeps = run.storeAtSleeps();
    ASSERT_EQ(at_sleeps.size(), 2u);
    EXPECT_EQ(at_sleeps[0].size(), 5u);
    EXPECT_EQ(at_sleeps[1].size(), 5u);
    EXPECT_EQ(contents(run.r()), (Store{{"pod|web|p0", "n1"}}));
    auto logs = run.logs();
    // The first full watch warns. The second finds full_logged still set and falls through to the
    // debug line for a re-list.
    ASSERT_EQ(logs.size(), 2u) << ::testing::PrintToString(logs);
    EXPECT_EQ(logs[0].value("level", ""), "WARN");
    EXPECT_EQ(logs[0].value("msg", ""), "k8s watch cache full; listing again");
    EXPECT_EQ(logs[0].value("error", ""), "k8s cache budget exceeded by " + path_);
    EXPECT_EQ(logs[1].value("level", ""), "DEBUG");
    EXPECT_EQ(logs[1].value("msg", ""), "k8s watch needs a re-list");
  }
}

// Pods of 10,000 labels each are cached with the labels the agent reads only.
TEST_F(CacheTest, PodsWithManyLabelsAreCachedWithTheKeptLabelsOnly) {
  constexpr int kPods = 20;
  std::string body = R"({"kind":"PodList","metadata":{"resourceVersion":"10"},"items":[)";
  for (int i = 0; i < kPods; ++i) {
    body += R"({"metadata":{"name":"p)" + std::to_string(i) +
            R"(","namespace":"web","labels":{"app.kubernetes.io/name":"api")";
    for (int l = 0; l < 10000; ++l)
      body += R"(,"team.example.com/l)" + std::to_string(l) + R"(":"v")";
    body += i + 1 < kPods ? "}}}," : "}}}";
  }
  body += "]}";
  api_->EnqueueList(path_, KubeReply{.Body = body});
  // listAll is called directly, without run and its thread, so there is no watch and no backoff in
  // this test.
  auto r = newReflector<Pod>(
      client(), path_, [](const Pod& p) { return p.key(); }, log::Logger::Discard());
  auto rv = r->listAll(base::Context::Background());
  ASSERT_TRUE(rv) << rv.error().Text();
  auto pods = r->store().list();
  ASSERT_EQ(pods.size(), static_cast<size_t>(kPods));
  for (const Pod& p : pods) {
    // Compared as a whole map, so a single extra label that got through would fail the test.
    EXPECT_EQ(p.Metadata.Labels, (StringMap{{"app.kubernetes.io/name", "api"}})) << p.key();
  }
  // A few hundred bytes a pod, where the body brought about 300 KiB each.
  EXPECT_LT(r->store().bytes(), kPods * size_t{2048}) << body.size();
}

// A JSON map of the given resources and then n more named freely, as a tenant may name extended
// resources, all of quantity "1".
std::string resourceMap(const std::string& known, int n) {
  // known must hold at least one entry, because each added resource begins with a comma: one extra
  // after "cpu":"4" gives {"cpu":"4","example.com/r0":"1"}.
  std::string m = "{" + known;
  for (int i = 0; i < n; ++i) m += R"(,"example.com/r)" + std::to_string(i) + R"(":"1")";
  return m + "}";
}

// A node whose capacity and allocatable name 100,000 resources each, and a pod whose container
// limits name 20,000, are cached with the resources the agent reads only.
TEST_F(CacheTest, HugeResourceMapsAreCachedWithTheReadResourcesOnly) {
  constexpr int kNodes = 1;
  constexpr int kExtra = 100000;
  const std::string known = R"("cpu":"4","memory":"16Gi","pods":"110","ephemeral-storage":"100Gi")";
  std::string nodes = R"({"kind":"NodeList","metadata":{"resourceVersion":"10"},"items":[)";
  for (int i = 0; i < kNodes; ++i) {
    if (i > 0) nodes += ",";
    nodes += R"({"metadata":{"name":"n)" + std::to_string(i) + R"("},"status":{"capacity":)" +
             resourceMap(known, kExtra) + R"(,"allocatable":)" + resourceMap(known, kExtra) + "}}";
  }
  nodes += "]}";
  // The fixture has defined path_ as a collection of pods, so the nodes get a collection of their
  // own, which the test removes at its end.
  const std::string node_path = path_ + "-nodes";
  api_->DefineCollection(node_path, "Node", "v1");
  api_->EnqueueList(node_path, KubeReply{.Body = nodes});
  auto n = newReflector<Node>(
      client(), node_path, [](const Node& x) { return x.key(); }, log::Logger::Discard());
  auto rv = n->listAll(base::Context::Background());
  ASSERT_TRUE(rv) << rv.error().Text();
  const StringMap want = {
      {"cpu", "4"}, {"memory", "16Gi"}, {"pods", "110"}, {"ephemeral-storage", "100Gi"}};
  ASSERT_EQ(n->store().size(), static_cast<size_t>(kNodes));
  for (const Node& node : n->store().list()) {
    // Both maps are checked, since each is filled separately and either could keep the extra names
    // by itself.
    EXPECT_EQ(node.Status.Capacity, want) << node.key();
    EXPECT_EQ(node.Status.Allocatable, want) << node.key();
  }
  // Under 2 KiB a node, where the page brought about 4.9 MB.
  EXPECT_LT(n->store().bytes(), kNodes * size_t{2048}) << nodes.size();

  const std::string pod =
      R"({"kind":"PodList","metadata":{"resourceVersion":"11"},"items":[{"metadata":{"name":"p",)"
      R"("namespace":"web"},"spec":{"containers":[{"name":"c","resources":{"limits":)" +
      resourceMap(R"("memory":"1Gi","cpu":"1")", kExtra / 5) + "}}]}}]}";
  api_->EnqueueList(path_, KubeReply{.Body = pod});
  auto p = newReflector<Pod>(
      client(), path_, [](const Pod& x) { return x.key(); }, log::Logger::Discard());
  ASSERT_TRUE(p->listAll(base::Context::Background()));
  auto got = p->store().get("pod|web|p");
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->Spec.Containers.size(), 1u);
  // The limits stand in the body as memory, then cpu, then 20,000 others; what is left is the same
  // two entries whatever their order.
  EXPECT_EQ(got->Spec.Containers[0].Resources.Limits, (StringMap{{"cpu", "1"}, {"memory", "1Gi"}}));
  EXPECT_LT(p->store().bytes(), size_t{1024});
  api_->RemoveCollection(node_path);
}

// A list goes through the store in place: a re-list of the objects the store holds fits in a
// budget that could not hold them twice; one of other objects drops the records it will not
// bring again to make room, and the kind is trusted again once it is whole; one that the budget
// cannot hold fails with the budget's error and leaves the kind not current.
TEST_F(CacheTest, AListGoesThroughTheStoreInPlaceWithinTheBudget) {
  constexpr int kPods = 40;
  auto pods = [](const std::string& prefix, int n, const std::string& rv) {
    std::vector<base::Json> out;
    // Counting from 100 gives every name four characters, from a100 to a139 and c100 to c179, so
    // all pods are charged the same and the sums below come out exact.
    for (int i = 0; i < n; ++i) out.push_back(podObj(prefix + std::to_string(100 + i), rv));
    return out;
  };
  Pod sample;
  ASSERT_TRUE(decode::Decode(base::Dump(podObj("a100", "9")), sample));
  const size_t entry = store<Pod>::entryBytes(sample.key(), sample);
  // Room for 40 * 3 / 2 = 60 entries: the 40 pods and half as many again, but not two full sets.
  // The object bound of 1000 is out of reach, so bytes decide.
  auto budget = std::make_shared<cacheBudget>(kPods * entry * 3 / 2, 1000);
  ReflectorOptions opts;
  opts.Budget = budget;
  auto r = newReflector<Pod>(
      client(), path_, [](const Pod& p) { return p.key(); }, log::Logger::Discard(), {}, opts);
  auto ctx = base::Context::Background();
  auto names = [&] {
    std::set<std::string> out;
    for (const Pod& p : r->store().list()) out.insert(p.Metadata.Name);
    return out;
  };
  auto current = [&] { return r->current(base::Now(), std::chrono::hours(1)); };

  api_->EnqueueList(path_, listReply("10", pods("a", kPods, "9")));
  ASSERT_TRUE(r->listAll(ctx));
  // The sum is exact, which shows that every put was charged once and nothing else was.
  EXPECT_EQ(budget->bytes(), kPods * entry);
  // The same keys again: each put is charged the new size minus the old one, which is 0 here, so
  // the total does not rise during the pass.
  api_->EnqueueList(path_, listReply("20", pods("a", kPods, "19")));
  auto rv = r->listAll(ctx);
  ASSERT_TRUE(rv) << rv.error().Text();
  EXPECT_EQ(r->store().size(), static_cast<size_t>(kPods));
  EXPECT_EQ(r->store().get("pod|web|a100")->Metadata.ResourceVersion, "19");
  EXPECT_EQ(budget->bytes(), kPods * entry);
  EXPECT_TRUE(current());

  // Other names (same size): past the budget the rest of the old ones go first.
  api_->EnqueueList(path_, listReply("30", pods("b", kPods, "29")));
  // The store starts with the 40 a-pods. Twenty b-pods bring it to 60; the 21st is refused, so
  // listAll drops the 40 pods this pass has not put and tries again. The other b-pods then fit,
  // and the whole list clears the mark that the store is incomplete.
  rv = r->listAll(ctx);
  ASSERT_TRUE(rv) << rv.error().Text();
  std::set<std::string> want;
  for (int i = 0; i < kPods; ++i) want.insert("b" + std::to_string(100 + i));
  EXPECT_EQ(names(), want);
  EXPECT_EQ(budget->bytes(), kPods * entry);
  EXPECT_EQ(budget->objects(), static_cast<size_t>(kPods));
  EXPECT_TRUE(current());

  // More than the budget holds.
  api_->EnqueueList(path_, listReply("40", pods("c", 2 * kPods, "39")));
  // After 20 c-pods the 40 b-pods are dropped, and the list goes on until 60 c-pods fill the
  // budget. At the 61st there is nothing left to drop, because every record belongs to this pass,
  // so the list fails.
  rv = r->listAll(ctx);
  ASSERT_FALSE(rv);
  EXPECT_TRUE(base::Is(rv.error(), errCacheFull));
  EXPECT_EQ(rv.error().Text(), "k8s cache budget exceeded by " + path_);
  EXPECT_FALSE(current());
  EXPECT_LE(budget->bytes(), budget->maxBytes());
  // This store is the only one on the budget, so the two totals must agree even after a list that
  // failed halfway.
  EXPECT_EQ(budget->bytes(), r->store().bytes());

  // The budget is the store's to give back.
  r.reset();
  // The test holds the only reference, so the reset destroys the reflector and its store, whose
  // destructor gives back the charge. The lambdas above refer to r and must not be called after
  // this.
  EXPECT_EQ(budget->bytes(), 0u);
  EXPECT_EQ(budget->objects(), 0u);
}

// 5,000 lean pods, listed by the fake in ten pages of 500.
TEST_F(CacheTest, AListWhoseTenthPageTokenExpiredStartsOverOnceAndASecondExpiryFailsIt) {
  constexpr int kPods = 5000;
  // Counting from 10000 keeps all 5,000 names equally long, from p-10000 to p-14999.
  auto name = [](int i) { return "p-" + std::to_string(10000 + i); };
  for (int i = 0; i < kPods; ++i)
    api_->Put(path_, podObj(name(i), "", "n" + std::to_string(i % 7)));
  auto r = newReflector<Pod>(
      client(), path_, [](const Pod& p) { return p.key(); }, log::Logger::Discard());
  auto queries = [&] {
    std::vector<std::string> out;
    for (const auto& req : api_->RequestsTo(path_)) out.push_back(req.Query);
    return out;
  };

  // Lets the token for the tenth page expire once, so the second attempt gets through.
  api_->ExpireContinue(path_, 10, 1);
  auto rv = r->listAll(base::Context::Background());
  ASSERT_TRUE(rv) << rv.error().Text();
  EXPECT_EQ(*rv, api_->ResourceVersion());
  EXPECT_EQ(r->store().size(), static_cast<size_t>(kPods));
  auto last = r->store().get("pod|web|" + name(kPods - 1));
  ASSERT_NE(last, nullptr);
  // The last pod has index 4999, and 4999 % 7 is 1, so its node is n1.
  EXPECT_EQ(last->Spec.NodeName, "n" + std::to_string((kPods - 1) % 7));
  auto q = queries();
  ASSERT_EQ(q.size(), 20u) << "nine pages, the expired tenth, then all ten";
  EXPECT_THAT(q[9], HasSubstr("continue="));
  // The request after the expired one carries no token: the list began again from its first page.
  EXPECT_EQ(q[10], "limit=500");
  EXPECT_NE(r->lastSynced(), base::Time{});

  // Twice: the list fails with the server's answer and the store keeps what it had.
  api_->ClearRequests();
  // The pod goes on the server only. The cache could learn of it from a whole list, and the next
  // one fails, so the pod must still be found below.
  api_->Delete(path_, "web", name(0));
  // Now the tenth page fails in both attempts. Each attempt makes ten requests, which gives the 20
  // counted below, and there is no third attempt.
  api_->ExpireContinue(path_, 10, 2);
  rv = r->listAll(base::Context::Background());
  ASSERT_FALSE(rv);
  EXPECT_THAT(rv.error().Text(),
              ::testing::StartsWith("k8s API " + path_ +
                                    ": 410 Expired (The provided continue parameter is too old"));
  EXPECT_EQ(queries().size(), 20u);
  EXPECT_EQ(r->store().size(), static_cast<size_t>(kPods));
  EXPECT_NE(r->store().get("pod|web|" + name(0)), nullptr);
  // The server is shared, so the 5,000 pods are removed and do not weigh on later tests.
  api_->RemoveCollection(path_);
}

// Readers hold the store's records, not copies: a record the store replaces, removes or drops
// whole stays as it was read for whoever holds it.
TEST(Store, ARecordAReaderHoldsStaysAsItWasRead) {
  auto pod = [](const std::string& name, const std::string& node) {
    Pod p;
    p.Metadata.Name = name;
    p.Metadata.Namespace = "web";
    p.Spec.NodeName = node;
    return p;
  };
  // Without a budget no put can be refused, so the results of put are not looked at here.
  store<Pod> s;
  s.put("pod|web|a", pod("a", "n1"));
  s.put("pod|web|b", pod("b", "n1"));
  // Holds a reference to each record as it is now. The replacement, the removal and the clear
  // below change only what the store points to.
  const objectList<Pod> listed = s.list();
  const std::shared_ptr<const Pod> got = s.get("pod|web|a");
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_NE(got, nullptr);

  s.put("pod|web|a", pod("a", "n2"));
  s.remove("pod|web|b");
  EXPECT_EQ(got->Spec.NodeName, "n1");
  EXPECT_EQ(s.get("pod|web|a")->Spec.NodeName, "n2");
  EXPECT_EQ(s.get("pod|web|b"), nullptr);
  s.clear();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.bytes(), 0u);

  std::map<std::string, std::string> held;
  // Read after the store was cleared: the list alone keeps these records alive, with the node
  // names they had when it was taken.
  for (const Pod& p : listed) held[p.Metadata.Name] = p.Spec.NodeName;
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"a", "n1"}, {"b", "n1"}}));
  EXPECT_EQ(got->Spec.NodeName, "n1");
}

// Goes through the rule without a server. Each row gives what a watch returned, how long it lasted
// and whether the watch before it was error-only, then the version, re-list and backoff reset that
// must follow.
TEST(DecideAfterWatch, TheDecisionTable) {
  using std::chrono::seconds;
  base::Error eof = base::MakeError(decode::kEOF);
  base::Error error_event = base::MakeError(errRelist, "watch requires a re-list: error event");
  // A plain 500 stands for any refused watch request: the rule looks at the kind of error, not at
  // the status code.
  base::Error status = apiError("/p", 500, "");
  base::Error full = base::MakeError(errCacheFull, "k8s cache budget exceeded by /p");
  struct Case {
    const char* name;
    watchResult w;
    base::Duration lasted;
    bool previous_error_only;
    std::string version;
    bool relist, reset;
  } cases[] = {
      {"events: resume from the last version", {"7", 3, eof}, seconds(0), false, "7", false, true},
      {"no version seen: keep the previous", {"", 2, eof}, seconds(0), false, "5", false, true},
      {"quiet and short: back off", {"", 0, eof}, seconds(4), false, "5", false, false},
      {"quiet but 5 s: resume at once", {"", 0, eof}, seconds(5), false, "5", false, true},
      {"an ERROR event: list at once", {"", 1, error_event}, seconds(0), false, "", true, true},
      {"an ERROR only, right after an ERROR: back off",
       {"", 1, error_event},
       seconds(0),
       true,
       "",
       true,
       false},
      {"an ERROR after other events: at once",
       {"", 2, error_event},
       seconds(0),
       true,
       "",
       true,
       true},
      {"an ERROR after 5 s: at once", {"", 1, error_event}, seconds(6), true, "", true, true},
      {"a status answer: list after the backoff",
       {"", 0, status},
       seconds(0),
       false,
       "",
       true,
       false},
      {"a store at its bounds: list after the backoff",
       {"", 3, full},
       seconds(9),
       false,
       "",
       true,
       false},
  };
  for (const Case& c : cases) {
    // Every row starts from version "5" with a productive time of 5 s. An expected "5" thus means
    // the old version was kept and an empty one means list first. The full store has 3 events in 9
    // s, enough for a reset by themselves, yet it must still back off.
    auto got = decideAfterWatch(c.w, "5", c.lasted, seconds(5), c.previous_error_only);
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.relist, c.relist) << c.name;
    EXPECT_EQ(got.reset_backoff, c.reset) << c.name;
  }
}

TEST(WatchErrorMessage, StatusOrUndecodable) {
  // Only code and message are read; other fields such as kind do no harm. A code given as a string
  // is a decode error, and so is empty input, and both yield the fixed text, not a half-filled
  // one.
  EXPECT_EQ(watchErrorMessage(R"({"kind":"Status","code":410,"message":"too old"})"),
            "410 too old");
  EXPECT_EQ(watchErrorMessage(R"("text")"), "undecodable status");
  EXPECT_EQ(watchErrorMessage(R"({"code":"410"})"), "undecodable status");
  EXPECT_EQ(watchErrorMessage(""), "undecodable status");
}

TEST_F(CacheTest, BackoffWhileTheServerIsUnreachable) {
  // No request reaches the fake server here, so there is nothing for waitRequests to count. The
  // test counts sleeps instead.
  std::string refused = "https://127.0.0.1:" + std::to_string(testing::RefusedPort());
  Running run(client({}, refused), path_);
  std::atomic<int> n{0};
  run.AfterSleep([&] {
    // Called on the reflector's thread during the seventh sleep. run sees the ended context at the
    // top of its loop and returns.
    if (++n == 7) run.Cancel();
  });
  run.Start();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!run.done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(run.done());
  using std::chrono::seconds;
  auto sleeps = run.sleeps();
  ASSERT_GE(sleeps.size(), 7u);
  sleeps.resize(7);
  // Each sleep doubles the one before until the cap: after 16 s comes 30 s and not 32 s, and it
  // stays there.
  EXPECT_EQ(sleeps, (std::vector<base::Duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                 seconds(16), seconds(30), seconds(30)}));
  auto logs = run.logs();
  ASSERT_GE(logs.size(), 7u);
  EXPECT_EQ(logs[0].value("msg", ""), "k8s reflector list failed");
  EXPECT_EQ(logs[0].value("level", ""), "WARN");
  // No list or watch has succeeded, so there is no sync mark, and even a huge maximum age does not
  // make the cache current.
  EXPECT_FALSE(run.r().current(base::Now(), std::chrono::hours(1000)));
}

TEST_F(CacheTest, OnlyAWatchWithAnEventOrOfFiveSecondsResetsTheBackoff) {
  using std::chrono::seconds;
  // The two failed lists cost 1 s and 2 s. The list that succeeds leaves the next step at 4 s,
  // which the refused watch then spends. The watch with one event resets the backoff, so the empty
  // watch after it waits 1 s again.
  api_->EnqueueList(path_, KubeReply::StatusOf(500, "InternalError", "etcd down"));
  api_->EnqueueList(path_, KubeReply::StatusOf(500, "InternalError", "etcd down"));
  api_->EnqueueList(path_, listReply("10", {podObj("a", "9")}));  // a success: no reset
  api_->ScriptWatchReply(path_, KubeReply::StatusOf(500, "InternalError", "etcd down"));
  api_->EnqueueList(path_, listReply("20", {podObj("a", "9")}));
  auto one = api_->ScriptWatch(path_);
  one->Chunk(event("MODIFIED", podObj("a", "21")));  // one event: reset
  one->End();
  api_->ScriptWatch(path_)->End();  // nothing, at once: back off from 1 s again
  api_->ScriptWatch(path_);
  Running run(client(), path_);
  run.Start();
  ASSERT_TRUE(waitRequests(8));
  while (!run.r().watching()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.Stop();
  EXPECT_EQ(requests(), (std::vector<std::string>{"list", "list", "list", "watch rv=10", "list",
                                                  "watch rv=20", "watch rv=21", "watch rv=21"}));
  EXPECT_EQ(run.sleeps(),
            (std::vector<base::Duration>{seconds(1), seconds(2), seconds(4), seconds(1)}));
}

TEST_F(CacheTest, AServerAnsweringEveryWatchWithAnErrorGetsListsAtTheBackoffPace) {
  using std::chrono::seconds;
  // No list is scripted in this test, so the server answers lists from its stored objects, here
  // this one pod.
  api_->Put(path_, podObj("a", ""));
  for (int i = 0; i < 8; ++i) {
    auto s = api_->ScriptWatch(path_);
    // The code is 500, not 410: every ERROR event leads to a re-list, whatever status it carries.
    s->Chunk(event("ERROR", {{"code", 500}, {"message", "watch cache not ready"}}));
    s->End();
  }
  Running run(client(), path_);
  std::atomic<int> n{0};
  run.AfterSleep([&] {
    // By the third sleep four lists and four watches have been made, enough for the six requests
    // compared below. The eight scripted streams are more than the test uses up.
    if (++n == 3) run.Cancel();
  });
  run.Start();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!run.done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(run.done());
  auto sleeps = run.sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  sleeps.resize(3);
  // The first re-list comes at once, then each waits the backoff.
  EXPECT_EQ(sleeps, (std::vector<base::Duration>{seconds(1), seconds(2), seconds(4)}));
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 6u);
  reqs.resize(6);
  EXPECT_EQ(reqs[0], "list");
  EXPECT_EQ(reqs[2], "list");
  EXPECT_EQ(reqs[4], "list");
  // An ERROR event does not empty the store, so readers still find the pod while the reflector
  // waits.
  EXPECT_EQ(run.storeAtSleeps().at(0), (Store{{"pod|web|a", "n1"}}));
}

TEST_F(CacheTest, CurrentAndLastSynced) {
  using std::chrono::seconds;
  base::Time t0 = base::FromUnixSeconds(1740823200);
  ReflectorOptions opts;
  // This clock stands still unless told otherwise, so every sync mark in the test is exactly t0
  // and the ages below are exact.
  opts.Clock = testing::ManualClock(t0);
  auto r = newReflector<Pod>(
      client(), path_, [](const Pod& p) { return p.key(); }, log::Logger::Discard(), {}, opts);
  EXPECT_EQ(r->lastSynced(), base::Time{});
  EXPECT_EQ(lastSynced<Pod>(nullptr), base::Time{});
  EXPECT_FALSE(r->current(t0, std::chrono::hours(24 * 365)));  // never synced

  r->markSynced();
  EXPECT_EQ(r->lastSynced(), t0);
  EXPECT_EQ(lastSynced(r.get()), t0);
  EXPECT_TRUE(r->current(t0 + seconds(89), seconds(90)));
  EXPECT_FALSE(r->current(t0 + seconds(90), seconds(90)));  // equal to the maximum is stale

  // While a stream is open the cache is current however old the last mark.
  api_->ScriptWatch(path_);
  std::thread t;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // watch is called directly, in a thread because it blocks until its context ends. The thread
  // holds its own copy of the context.
  t = std::thread([&, c = ctx] { r->watch(c, "5"); });
  while (!r->watching()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(r->current(t0 + std::chrono::hours(5), seconds(90)));
  cancel();
  // The guard in watch clears the flag before watch returns, so after the join it is down for
  // certain.
  t.join();
  EXPECT_FALSE(r->watching());
  // With the stream closed age counts again: the last mark is still t0, five hours before the time
  // asked about.
  EXPECT_FALSE(r->current(t0 + std::chrono::hours(5), seconds(90)));
}

TEST_F(CacheTest, CancellingEndsRunWithoutALogLine) {
  {
    // During a slow list.
    KubeReply slow = listReply("1", {});
    // Far longer than the 1.5 s allowed below, so the test can pass only if cancelling interrupts
    // the request and does not wait for the answer.
    slow.Delay = std::chrono::seconds(30);
    api_->EnqueueList(path_, slow);
    Running run(client(), path_);
    run.Start();
    ASSERT_TRUE(waitRequests(1));
    // Gives the client time to get from sending the request to waiting for the answer, the state
    // in which it is to be cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto took = run.Stop();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // The cancelled list does return an error, but run looks at the context before it logs, so an
    // ordinary shutdown leaves no warning.
    EXPECT_TRUE(run.logs().empty()) << ::testing::PrintToString(run.logs());
  }
  {
    // During an idle watch.
    SetUp();
    api_->EnqueueList(path_, listReply("1", {}));
    api_->ScriptWatch(path_);
    Running run(client(), path_);
    run.Start();
    ASSERT_TRUE(waitRequests(2));
    while (!run.r().watching()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto took = run.Stop();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE(run.logs().empty()) << ::testing::PrintToString(run.logs());
    EXPECT_GE(run.syncs(), 2);  // the list and the opening of the stream
  }
}

// The store as the fake holds the objects.
Store expected(const FakeKubeAPI& api, const std::string& path) {
  Store out;
  for (const auto& obj : api.Objects(path)) {
    Pod p;
    EXPECT_TRUE(decode::Decode(base::Dump(obj), p));
    // The version is part of the value, so a cache that missed an update which left the node
    // unchanged still differs. versions() builds the same text from the cache.
    out[p.key()] = p.Spec.NodeName + "@" + p.Metadata.ResourceVersion;
  }
  return out;
}

Store versions(const reflector<Pod>& r) {
  Store out;
  for (const Pod& p : r.store().list())
    out[p.key()] = p.Spec.NodeName + "@" + p.Metadata.ResourceVersion;
  return out;
}

// Applies 300 random changes and disturbances while a reflector follows, then waits for the cache
// to equal the server's objects. Exact timing is not checked, only that the cache catches up and
// that the re-list and resume paths were really taken.
TEST_F(CacheTest, FollowsRandomChangesThroughCutsTimeOutsAndExpiredVersions) {
  // Seed 1 gives the same choices in every run and the second seed explores new ones. The trace
  // names the seed, so a failing choice of steps can be set again by hand.
  for (uint32_t seed : {1u, static_cast<uint32_t>(std::random_device{}())}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SetUp();
    std::mt19937 rng(seed);
    api_->SetWatchTimeScale(0.1);  // timeoutSeconds 2: the server ends watches after 200 ms
    api_->SetBookmarkInterval(std::chrono::milliseconds(30));
    // A short history, so that a reflector which falls behind finds its version expired.
    api_->SetHistoryLimit(40);
    ClientOptions opts;
    opts.WatchTimeout = [] { return base::Duration(std::chrono::seconds(2)); };
    Running run(client(opts), path_);
    // Backoffs take up to 20 ms of real time here, so changes go on at the server while the
    // reflector waits.
    run.RealSleeps();
    run.Start();
    std::vector<std::string> names;
    // Breaking a stream means something only while one is open.
    auto streamOpen = [&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (api_->OpenWatches(path_) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    for (int step = 0; step < 300; ++step) {
      // Weights in percent: below 35 creates, below 65 updates, below 80 deletes, below 87 cuts
      // the next event, below 92 ends the watches, below 95 expires the version, and the last five
      // do nothing.
      int op = std::uniform_int_distribution<int>(0, 99)(rng);
      if (op >= 80 && op < 95) streamOpen();
      // An empty list of names forces a create, since the other branches take a remainder by its
      // size and need a pod to act on.
      if (op < 35 || names.empty()) {
        // The step number makes each name new, so a deleted pod's key does not come back later and
        // hide a missed removal.
        std::string name = "p" + std::to_string(step);
        api_->Put(path_, podObj(name, "", "n" + std::to_string(rng() % 5)));
        names.push_back(name);
      } else if (op < 65) {
        api_->Put(path_, podObj(names[rng() % names.size()], "", "n" + std::to_string(rng() % 5)));
      } else if (op < 80) {
        size_t i = rng() % names.size();
        api_->Delete(path_, "web", names[i]);
        names.erase(names.begin() + static_cast<long>(i));
      } else if (op < 87) {
        api_->CutNextEvent(path_);
      } else if (op < 92) {
        api_->EndWatches(path_);
      } else if (op < 95) {
        // The stream breaks on a change that then falls out of the history: the reflector
        // resumes from before it and gets a 410 event or answer.
        api_->SetExpiredAsHTTP(rng() % 2 == 0);
        api_->CutNextEvent(path_);
        api_->Put(path_, podObj(names[rng() % names.size()], "", "n" + std::to_string(rng() % 5)));
        // A limit of 0 empties the history, including the change just made; the next line restores
        // the usual length for what follows.
        api_->SetHistoryLimit(0);
        api_->SetHistoryLimit(40);
      }
      // About one step in four pauses for up to 3 ms, so that changes arrive both in bursts and
      // one by one.
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4));
    }
    // Quiet now: the cache must reach exactly the server's objects.
    Store want = expected(*api_, path_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (versions(run.r()) != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(versions(run.r()), want);
    run.Stop();
    // The script did reach the paths it is about: re-lists after expired versions, resumed
    // watches after cuts, time-outs and bookmarks.
    auto reqs = requests();
    // One list is the start; a second one proves that at least one version could no longer be
    // followed.
    EXPECT_GE(std::count(reqs.begin(), reqs.end(), "list"), 2);
    EXPECT_GE(std::count_if(reqs.begin(), reqs.end(),
                            [](const std::string& r) { return r.starts_with("watch rv="); }),
              10);
  }
}

TEST_F(CacheTest, ReadersGoThroughWhatTheyListedWhileTheReflectorWrites) {
  for (int i = 0; i < 200; ++i) api_->Put(path_, podObj("p" + std::to_string(i), ""));
  Running run(client(), path_);
  run.Start();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run.r().store().size() < 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the threads run; everything else is
    // shared by reference.
    readers.emplace_back([&, t] {
      while (!stop) {
        auto all = run.r().store().list();
        auto pod = run.r().store().get("pod|web|p" + std::to_string(t));
        // A deep copy made at the moment of reading, compared with the shared record later in the
        // loop. Any change to the record in place would show as a difference.
        const std::optional<Pod> as_read = pod ? std::optional<Pod>(*pod) : std::nullopt;
        (void)run.r().current(base::Now(), std::chrono::seconds(90));
        (void)run.r().lastSynced();
        // Every record is read whole without the store's lock while the reflector replaces
        // records: the sanitizers see any write to a record a reader holds.
        size_t bytes = 0;
        for (const Pod& p : all) bytes += p.Metadata.Name.size() + p.Spec.NodeName.size();
        EXPECT_GT(bytes, 0u);
        // The writer only updates the 200 existing pods, so a snapshot can never hold more than
        // that.
        EXPECT_LE(all.size(), 200u);
        if (pod) {
          EXPECT_EQ(pod->Metadata.Name, "p" + std::to_string(t));
          EXPECT_EQ(*pod, *as_read);
        }
        ++reads;
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    // 3,000 puts over 200 names change each pod 15 times. From one round to the next i grows by
    // 200, which is 4 modulo 7, so the node name differs every time.
    api_->Put(path_, podObj("p" + std::to_string(i % 200), "", "n" + std::to_string(i % 7)));
  }
  Store want = expected(*api_, path_);
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (versions(run.r()) != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Readers are stopped only after the cache has caught up or the time ran out, so they read
  // through the whole run of changes.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(versions(run.r()), want);
  // Makes sure the checks in the reader threads ran at all.
  EXPECT_GT(reads.load(), 0);
  run.Stop();
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
