#include "collectors/k8s/api/watch_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "tests/support/fake_kube_api.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::KubeTestEnv;

// One kind of the watch set filled by the fake: its path, its record's kind, and its objects.
struct filledKind {
  std::string path, kind, api_version;
  std::function<base::Json(int)> object;
};

template <class T>
size_t storeBytes(const filledKind& k, int n) {
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    T record;
    if (!decode::Decode(base::Dump(k.object(i)), record)) return 0;
    total += store<T>::entryBytes(record.key(), record);
  }
  return total;
}

// Pods, nodes and ReplicaSets together past the cache's one budget, which holds any two of
// them: the kind that lists last fails once with the budget's error and one warning, is not
// current, and over a minute lists again only at the backoff's pace, while the other kinds
// stay current.
TEST(WatchSet, KindsPastTheSharedBudgetFailOneListAtTheBackoffsPace) {
  KubeTestEnv& env = KubeTestEnv::Get();
  if (!env.api) GTEST_FAIL() << env.error;
  testing::FakeKubeAPI& api = *env.api;
  api.SetToken(testing::FakeKubeAPI::kDefaultToken);
  constexpr int kEach = 300;
  const std::vector<filledKind> kinds = {
      {"/api/v1/pods", "Pod", "v1",
       [](int i) {
         return base::Json{
             {"metadata", {{"name", "p" + std::to_string(1000 + i)}, {"namespace", "w"}}},
             {"spec", {{"nodeName", "node-of-pod"}}}};
       }},
      {"/api/v1/nodes", "Node", "v1",
       [](int i) {
         return base::Json{{"metadata", {{"name", "n" + std::to_string(1000 + i)}}},
                           {"status", {{"nodeInfo", {{"kubeletVersion", "v1.29.2"}}}}}};
       }},
      {"/apis/apps/v1/replicasets", "ReplicaSet", "apps/v1",
       [](int i) {
         return base::Json{{"metadata",
                            {{"name", "r" + std::to_string(1000 + i)},
                             {"namespace", "w"},
                             {"uid", "0f3c2a9e-7d51-4b8e-9a61-2c4d5e6f7a8b"}}}};
       }},
  };
  const size_t bytes[] = {storeBytes<Pod>(kinds[0], kEach), storeBytes<Node>(kinds[1], kEach),
                          storeBytes<ReplicaSet>(kinds[2], kEach)};
  const size_t total = bytes[0] + bytes[1] + bytes[2];
  const size_t least = std::min({bytes[0], bytes[1], bytes[2]});
  ASSERT_GT(least, 0u);
  // Any two fit (the heaviest two weigh total - least); the kind that comes last cannot.
  auto budget = std::make_shared<cacheBudget>(total - least / 2, 100000);
  for (const filledKind& k : kinds) {
    for (int i = 0; i < kEach; ++i) api.Put(k.path, k.object(i));
  }
  api.ClearRequests();

  // Sleeps pass at once; the first that ends past a minute notes the lists made so far and
  // then holds its reflector until the set closes.
  testing::ManualClock clock;
  clock.advanceOnSleep();
  std::mutex mu;
  std::condition_variable cv;
  base::Duration slept{0};
  std::optional<std::map<std::string, size_t>> lists;
  auto listsSoFar = [&] {
    std::map<std::string, size_t> out;
    for (const filledKind& k : kinds) {
      for (const auto& r : api.RequestsTo(k.path)) {
        if (r.Query.find("watch=1") == std::string::npos) ++out[k.path];
      }
    }
    return out;
  };
  clock.onSleep([&](const base::Context& ctx, base::Duration d) {
    {
      std::lock_guard lock(mu);
      slept += d;
      if (slept < std::chrono::minutes(1)) return;
      if (!lists) lists = listsSoFar();
    }
    cv.notify_all();
    ctx.Wait();
  });

  auto sink = std::make_shared<log::MemorySink>();
  const KubeTestEnv& e = KubeTestEnv::Get();
  auto client = NewClient(api.URL(), e.token_path, e.ca_path, "");
  ASSERT_TRUE(client) << client.error().Text();
  ReflectorOptions opts;
  opts.Clock = clock;
  opts.Budget = budget;
  watchSet set(std::make_shared<const Client>(*client),
               capabilities{.jobs = false, .availability = false, .cnpg = false, .ingress = false},
               log::Logger(sink, log::Level::kDebug), opts);
  ASSERT_TRUE(set.ensureWatchers({}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return lists.has_value(); }));
  }
  std::vector<std::string> failed;
  std::map<std::string, bool> current = {
      {kinds[0].path, set.pods()->current(clock.now(), 1h)},
      {kinds[1].path, set.nodes()->current(clock.now(), 1h)},
      {kinds[2].path, set.replicaSets()->current(clock.now(), 1h)},
  };
  set.Close();

  for (const filledKind& k : kinds) {
    SCOPED_TRACE(k.path);
    const size_t n = (*lists)[k.path];
    if (n > 1) {
      failed.push_back(k.path);
      // At 0, 1, 3, 7, 15 and 31 s: six in the minute, a seventh as it ends.
      EXPECT_LE(n, 7u);
      EXPECT_FALSE(current[k.path]);
    } else {
      EXPECT_EQ(n, 1u);
      EXPECT_TRUE(current[k.path]);
    }
  }
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(*lists);
  std::vector<base::Json> warnings;
  for (const base::Json& r : sink->Records()) {
    if (r.value("level", "") == "WARN") warnings.push_back(r);
  }
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(sink->Records());
  EXPECT_EQ(warnings[0].value("msg", ""), "k8s reflector list failed");
  EXPECT_EQ(warnings[0].value("error", ""), "k8s cache budget exceeded by " + failed[0]);
  EXPECT_LE(budget->bytes(), budget->maxBytes());

  for (const filledKind& k : kinds) {
    api.RemoveCollection(k.path);
    api.DefineCollection(k.path, k.kind, k.api_version);
  }
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
