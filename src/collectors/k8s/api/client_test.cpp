/*
 * Drives the API client against a fake API server and checks both ends of each exchange: what the
 * call returned, and which requests, queries and headers the fake recorded. A test queues replies
 * or scripts a watch for a path first, then makes the call, since the reply has to be waiting when
 * the request comes in. The fake is reached through KubeTestEnv and SetUp puts back only its token
 * and its request record, so stored objects and leftover replies must be removed or kept on a path
 * of their own. The helpers that need no server (query encoding, error texts, the random time-out,
 * the retry) are tested directly.
 */
#include "collectors/k8s/api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/support/fake_kube_api.h"
#include "tests/support/fake_service.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/heap_peak.h"
#include "tests/support/resident.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

using testing::FakeKubeAPI;
using ::testing::HasSubstr;
using testing::KubeReply;
using testing::KubeTestEnv;
using ::testing::Not;
using ::testing::StartsWith;

// Fixture of the tests that talk to the fake. client() serves tests that are content with the
// shared token file; clientWithToken() serves those that change or delete the file while the
// client lives. Both return a client by value, so a test can keep several with different options.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs with a null api_.
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    if (!env.api) GTEST_FAIL() << env.error;
    api_ = env.api.get();
    // Tests such as ATokenTheServerRefusesIsAStatusError change the token the fake accepts, so it
    // is set again before each test. Clearing the requests lets tests count them from zero.
    api_->SetToken(FakeKubeAPI::kDefaultToken);
    api_->ClearRequests();
  }

  // A client of the fake with the shared service account, and the given options.
  Client client(ClientOptions opts = {}) const {
    const KubeTestEnv& env = KubeTestEnv::Get();
    // The two slashes added to the host check that the client drops trailing ones: joined as it
    // stands, "/version" would be asked for as "///version", while the tests look requests up
    // under the plain path.
    auto c =
        NewClient(api_->URL() + "//", env.token_path, env.ca_path, "stelvarin", std::move(opts));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a Client.
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  // A client whose token file is of this test alone.
  Client clientWithToken(const std::string& token, ClientOptions opts = {}) {
    // The file has one fixed name in the test's own directory, so writing "token" there again
    // replaces what this client reads at its next request, and a second call of this helper would
    // replace the token of the first client too. The path is kept in token_path_ for tests that
    // delete the file or expect it in an error text.
    token_path_ = dir_.WriteFile("token", token);
    auto c = NewClient(api_->URL(), token_path_, KubeTestEnv::Get().ca_path, "", std::move(opts));
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  // Not owned: it points into KubeTestEnv, which holds the fake.
  FakeKubeAPI* api_ = nullptr;
  testing::TempDir dir_;
  std::string token_path_;
};

// A pod object to put into the fake's collection. ListsDecodeTheEnvelope reads "worker-a" back as
// Spec.NodeName.
base::Json pod(const std::string& ns, const std::string& name) {
  return {{"kind", "Pod"},
          {"apiVersion", "v1"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"managedFields", base::Json::array()}}},
          {"spec", {{"nodeName", "worker-a"}}},
          {"status", {{"phase", "Running"}}}};
}

TEST_F(ClientTest, RequestsCarryTheBearerTokenAndAcceptJSONWithoutAUserAgent) {
  api_->SetVersion("v1.29.2");
  auto version = client().ServerVersion(base::Context::Background());
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, "v1.29.2");
  auto reqs = api_->RequestsTo("/version");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer test-token");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // nullopt means that the header is missing, which is different from one sent with an empty
  // value.
  EXPECT_EQ(reqs[0].Header("User-Agent"), std::nullopt);
  EXPECT_EQ(reqs[0].Query, "");
}

TEST_F(ClientTest, TheTokenIsReadAtEveryRequest) {
  // The trailing line break here and the spaces around the second token cover trimming at both
  // ends. The fake then accepts only the new token, so a client that held on to "first" would fail
  // its second call.
  auto c = clientWithToken("first\n");
  api_->SetToken("first");
  ASSERT_TRUE(c.ServerVersion(base::Context::Background()));
  dir_.WriteFile("token", "  second  \n");
  api_->SetToken("second");
  ASSERT_TRUE(c.ServerVersion(base::Context::Background()));
  auto reqs = api_->RequestsTo("/version");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer first");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer second");
}

TEST_F(ClientTest, AnUnusableTokenSendsNothing) {
  // The line break stands between two words, so trimming cannot remove it and the token has to be
  // refused.
  auto c = clientWithToken("line\nbreak");
  auto v = c.ServerVersion(base::Context::Background());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "reading service-account token: token contains a control character");
  // "line" is the first word of the token, so this check shows that the error text does not quote
  // the secret.
  EXPECT_THAT(v.error().Text(), Not(HasSubstr("line")));

  // The same client now finds no file at all. The one-shot read, the watch and the log stream each
  // have to stop at the token, and since SetUp cleared the record, the last check covers all four
  // calls of this test.
  std::remove(token_path_.c_str());
  v = c.ServerVersion(base::Context::Background());
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), StartsWith("reading service-account token: open " + token_path_));
  EXPECT_FALSE(c.Watch(base::Context::Background(), "/api/v1/pods", ""));
  EXPECT_FALSE(c.FollowLog(base::Context::Background(), "web", "p", "", base::Time{}));
  EXPECT_TRUE(api_->Requests().empty());
}

TEST_F(ClientTest, ATokenTheServerRefusesIsAStatusError) {
  // The client still sends "test-token", so the fake answers 401. The test reads the outcome
  // twice: as text, and as the apiStatusError that callers branch on.
  api_->SetToken("another");
  auto v = client().ServerVersion(base::Context::Background());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "k8s API /version: 401 Unauthorized (Unauthorized)");
  const apiStatusError* se = base::As<apiStatusError>(v.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status, 401);
  EXPECT_EQ(se->path, "/version");
}

TEST_F(ClientTest, ListsDecodeTheEnvelope) {
  const std::string path = "/api/v1/pods";
  api_->Put(path, pod("web", "api-1"));
  api_->Put(path, pod("web", "api-2"));
  genericList<Pod> list;
  auto st = client().List(base::Context::Background(), path, list);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(list.Metadata.ResourceVersion, api_->ResourceVersion());
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_EQ(list.Items[0].key(), "pod|web|api-1");
  EXPECT_EQ(list.Items[1].Spec.NodeName, "worker-a");
  // List asks for the whole collection in one request; the "limit=500" of paged lists must not
  // show up here.
  EXPECT_EQ(api_->RequestsTo(path).at(0).Query, "");

  // A 200 answer passes the status check whatever its body is, so a page of HTML is only noticed
  // by the decoder, and the error names the path instead of a status.
  api_->Enqueue(path, KubeReply::HTML(200, "<html>not json</html>"));
  st = client().List(base::Context::Background(), path, list);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("decoding /api/v1/pods: parse error"));

  // An item that does not decode is left out; the envelope still does.
  api_->Enqueue(
      path, KubeReply{.Body = R"({"metadata":{"resourceVersion":"5"},"items":[)"
                              R"({"metadata":{"generation":"7"}},{"metadata":{"name":"b"}}]})"});
  // The first item carries its generation as a string and is dropped. The call decodes into the
  // list that held two pods before; that one item remains shows that the old ones do not linger.
  st = client().List(base::Context::Background(), path, list);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(list.Metadata.ResourceVersion, "5");
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].Metadata.Name, "b");
  // The same kind of mismatch as in the item above, but in the envelope: without a usable resource
  // version the whole list fails.
  api_->Enqueue(path, KubeReply{.Body = R"({"metadata":{"resourceVersion":7}})"});
  st = client().List(base::Context::Background(), path, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "decoding /api/v1/pods: cannot decode number into string at "
            "\"metadata.resourceVersion\"");
  // Both pods have to go because PagedListsFollowTheContinueTokensToTheLastPage counts this
  // collection: with two more objects its third page would hold 203 items, not 201.
  api_->Delete(path, "web", "api-1");
  api_->Delete(path, "web", "api-2");
}

// A list page as the API server writes it: its version, its continue token (none when empty)
// and pods of these names in namespace web.
KubeReply page(const std::string& rv, const std::string& cont,
               const std::vector<std::string>& names) {
  base::Json meta = {{"resourceVersion", rv}};
  // The key is left out on the last page, and a page without a continue token is what ends the
  // client's loop.
  if (!cont.empty()) meta["continue"] = cont;
  base::Json items = base::Json::array();
  for (const auto& n : names) items.push_back({{"metadata", {{"name", n}, {"namespace", "web"}}}});
  return KubeReply{
      .Body = base::Dump(base::Json{
          {"kind", "PodList"}, {"apiVersion", "v1"}, {"metadata", meta}, {"items", items}})};
}

// What one paged list brought: the names per page, the restarts and the outcome.
struct Paged {
  std::vector<std::vector<std::string>> pages;
  int restarts = 0;
  base::Result<std::string> version;
};

// Runs one paged list and records what happened without asserting anything, so it can run on
// several threads with one shared client while the caller judges the result after the join. A
// restart is only counted: pages delivered before it stay in the record, where a real caller would
// drop them in its restart handler.
Paged listPods(const Client& c, const std::string& path) {
  Paged out;
  out.version = c.ListPages<Pod>(
      base::Context::Background(), path,
      [&](std::vector<Pod>& items) {
        std::vector<std::string> names;
        for (const Pod& p : items) names.push_back(p.Metadata.Name);
        out.pages.push_back(std::move(names));
        return base::Ok();
      },
      [&] { ++out.restarts; });
  return out;
}

TEST_F(ClientTest, PagedListsFollowTheContinueTokensToTheLastPage) {
  const std::string path = "/apis/test/v1/paged";
  // The token holds "/" and "=" so that escaping shows: "tok/1=" has to go out as "tok%2F1%3D". In
  // each query "continue" comes before "limit" because the keys are sorted.
  api_->EnqueueList(path, page("10", "tok/1=", {"a", "b"}));
  api_->EnqueueList(path, page("11", "tok2", {"c"}));
  api_->EnqueueList(path, page("12", "", {"d"}));
  Paged got = listPods(client(), path);
  ASSERT_TRUE(got.version) << got.version.error().Text();
  // Each page has a version of its own (10, 11, 12), which tells the last page's version apart
  // from the first one's.
  EXPECT_EQ(*got.version, "12") << "the last page's version";
  EXPECT_EQ(got.pages, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d"}}));
  EXPECT_EQ(got.restarts, 0);
  std::vector<std::string> queries;
  for (const auto& r : api_->RequestsTo(path)) queries.push_back(r.Query);
  EXPECT_EQ(queries, (std::vector<std::string>{"limit=500", "continue=tok%2F1%3D&limit=500",
                                               "continue=tok2&limit=500"}));

  // The fake's own pages: 1,201 objects in three pages of one view.
  const std::string pods = "/api/v1/pods";
  // Counting from 10000 gives every name five digits, so order by name and order of insertion
  // agree. The pages hold 500, 500 and 201 objects, and the last name is 10000 + 1200 = 11200.
  for (int i = 0; i < 1201; ++i) api_->Put(pods, pod("web", "p-" + std::to_string(10000 + i)));
  std::string at_start = api_->ResourceVersion();
  got = listPods(client(), pods);
  ASSERT_TRUE(got.version) << got.version.error().Text();
  EXPECT_EQ(*got.version, at_start);
  ASSERT_EQ(got.pages.size(), 3u);
  EXPECT_EQ(got.pages[0].size(), 500u);
  EXPECT_EQ(got.pages[2].size(), 201u);
  EXPECT_EQ(got.pages[2].back(), "p-11200");
  for (int i = 0; i < 1201; ++i) api_->Delete(pods, "web", "p-" + std::to_string(10000 + i));
}

TEST_F(ClientTest, AnExpiredContinueTokenStartsTheListOverOnce) {
  const std::string path = "/apis/test/v1/expiring";
  const KubeReply expired =
      KubeReply::StatusOf(410, "Expired", "The provided continue parameter is too old");
  // One run of replies and what the list should make of it. Each row queues exactly as many
  // replies as it expects requests; since all rows share one path, a reply left over would be
  // served to the next row. In the first row the four requests are the first page, the refused
  // token, the first page again and the last page, and "gone" stays in the recorded pages because
  // listPods does not drop them. The 410 without a body and the 400 with the reason Expired show
  // that either sign is enough alone.
  struct Row {
    const char* name;
    std::vector<KubeReply> replies;
    int requests;
    int restarts;
    std::vector<std::vector<std::string>> pages;
    std::string error = "";  // empty: the list completes with version 21
  } rows[] = {
      {"410 Expired",
       {page("10", "t", {"a", "gone"}), expired, page("20", "u", {"a"}), page("21", "", {"c"})},
       4,
       1,
       {{"a", "gone"}, {"a"}, {"c"}}},
      {"410 from a gateway, no status body",
       {page("10", "t", {"a"}), KubeReply::HTML(410, "<html>Gone</html>"), page("20", "u", {"a"}),
        page("21", "", {"c"})},
       4,
       1,
       {{"a"}, {"a"}, {"c"}}},
      {"another status whose reason is Expired",
       {page("10", "t", {"a"}), KubeReply::StatusOf(400, "Expired", "continue too old"),
        page("20", "u", {"a"}), page("21", "", {"c"})},
       4,
       1,
       {{"a"}, {"a"}, {"c"}}},
      {"a second expiry fails the list",
       {page("10", "t", {"a"}), expired, page("20", "u", {"a"}), expired},
       4,
       1,
       {{"a"}, {"a"}},
       "k8s API " + path + ": 410 Expired (The provided continue parameter is too old)"},
      {"any other error fails it at once",
       {page("10", "t", {"a"}), KubeReply::StatusOf(500, "InternalError", "etcd down")},
       2,
       0,
       {{"a"}},
       "k8s API " + path + ": 500 InternalError (etcd down)"},
      {"a 410 to the first page is no token's expiry",
       {expired},
       1,
       0,
       {},
       "k8s API " + path + ": 410 Expired (The provided continue parameter is too old)"},
  };
  Client c = client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share a path, so the request count has to start from zero for each of them.
    api_->ClearRequests();
    for (const KubeReply& r : row.replies) api_->EnqueueList(path, r);
    Paged got = listPods(c, path);
    EXPECT_EQ(static_cast<int>(api_->RequestsTo(path).size()), row.requests);
    EXPECT_EQ(got.restarts, row.restarts);
    EXPECT_EQ(got.pages, row.pages);
    if (row.error.empty()) {
      ASSERT_TRUE(got.version) << got.version.error().Text();
      EXPECT_EQ(*got.version, "21");
      // The list over again starts without a token.
      EXPECT_EQ(api_->RequestsTo(path).at(2).Query, "limit=500");
    } else {
      ASSERT_FALSE(got.version);
      EXPECT_EQ(got.version.error().Text(), row.error);
    }
  }
}

// Two lists of three pages at once, each page answered 100 ms after it was asked for: with one
// slot for large bodies a page is asked for only once the page before (of either list) is in;
// with two, the lists' pages overlap.
TEST_F(ClientTest, PagesOfListsRunningAtOnceAreReadOneSlotAtATime) {
  for (size_t slots : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(slots);
    // The slot count is part of the path, so the second round finds no requests of the first under
    // its own paths and the count of six holds.
    const std::vector<std::string> paths = {"/apis/test/v1/slot-a" + std::to_string(slots),
                                            "/apis/test/v1/slot-b" + std::to_string(slots)};
    for (const std::string& path : paths) {
      for (int i = 0; i < 3; ++i) {
        KubeReply r = page(std::to_string(10 + i), i < 2 ? "t" + std::to_string(i) : "", {"p"});
        r.Delay = std::chrono::milliseconds(100);
        api_->EnqueueList(path, std::move(r));
      }
    }
    ClientOptions opts;
    opts.LargeBodiesInFlight = slots;
    // Both threads must use this one client: slots are shared by a client and its copies, and two
    // clients built separately would not hold each other back.
    Client c = client(opts);
    std::vector<Paged> got(2);
    {
      std::thread other([&] { got[1] = listPods(c, paths[1]); });
      got[0] = listPods(c, paths[0]);
      // Joined before anything is read from got[1], and before an assertion could return while the
      // thread still runs; destroying a joinable std::thread ends the process.
      other.join();
    }
    std::vector<std::chrono::steady_clock::time_point> asked;
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(got[i].version) << got[i].version.error().Text();
      EXPECT_EQ(got[i].pages.size(), 3u);
      for (const auto& r : api_->RequestsTo(paths[i])) asked.push_back(r.Time);
    }
    ASSERT_EQ(asked.size(), 6u);
    // The times were collected list by list, so they are merged by sorting before neighbours are
    // compared.
    std::sort(asked.begin(), asked.end());
    auto closest = std::chrono::steady_clock::duration::max();
    for (size_t i = 1; i < asked.size(); ++i) closest = std::min(closest, asked[i] - asked[i - 1]);
    // With one slot, each of the six requests has to wait out the 100 ms answer before it, so no
    // two are closer than about 100 ms; 90 leaves room for timing noise. With two slots, both
    // lists can send their first request at nearly the same moment, so the smallest gap falls well
    // below 50 ms.
    if (slots == 1) {
      EXPECT_GE(closest, std::chrono::milliseconds(90));
    } else {
      EXPECT_LT(closest, std::chrono::milliseconds(50));
    }
  }
}

// A bomb answering thirteen lists at once, each inflating past the 32 MiB cap of a page: gzip
// (deflate inflates the same way) ends every list at the cap, brotli (as zstd) at its coding,
// and since one page at a time is held, all thirteen together cost about one page.
TEST_F(ClientTest, BombsOnEveryListAtOnceCostAboutOnePage) {
  constexpr int kLists = 13;
  Client c = client();
  for (std::string coding : {"gzip", "br"}) {
    SCOPED_TRACE(coding);
    // The filler alone is 33 MiB of "x" inside one name, so the body passes the 32 MiB cap before
    // the JSON is ever complete.
    const std::string bomb = testing::Bomb(
        coding, R"({"kind":"PodList","items":[{"metadata":{"name":")", "x", uint64_t{33} << 20);
    std::vector<std::string> paths;
    for (int i = 0; i < kLists; ++i) {
      paths.push_back("/apis/bomb.test/v1/list-" + coding + std::to_string(i));
      api_->EnqueueList(paths.back(), KubeReply{.Body = bomb,
                                                .Headers = {{"Content-Encoding", coding}},
                                                .ChunkBytes = 64 << 10});
    }
    // Created after the bomb is built and its replies are queued, right before the lists start,
    // and read once all threads are joined.
    testing::MemoryPeak peak;
    if (!peak.Available()) GTEST_SKIP() << testing::MemoryPeak::kUnavailable;
    // Sized in advance so that each thread writes an element of its own and the vector never grows
    // under them. The index is captured by value because the loop goes on while the threads start.
    std::vector<Paged> got(kLists);
    {
      std::vector<std::thread> lists;
      for (int i = 0; i < kLists; ++i) {
        lists.emplace_back([&, i] { got[i] = listPods(c, paths[i]); });
      }
      for (auto& t : lists) t.join();
    }
    const int64_t grown = peak.GrowthKiB();
    // True for the coding that the client asks for and inflates; the other must be refused by name
    // before its size matters.
    const bool asked = coding == "gzip";
    for (int i = 0; i < kLists; ++i) {
      ASSERT_FALSE(got[i].version);
      if (asked) {
        EXPECT_EQ(got[i].version.error().Text(),
                  "k8s API " + paths[i] + ": response too large (over 32 MiB)");
      } else {
        EXPECT_THAT(got[i].version.error().Text(),
                    HasSubstr("unsupported Content-Encoding \"" + coding + "\""));
      }
    }
    // The bound is 64 MiB in KiB. Thirteen pages held at the cap at once would be 13 x 32 = 416
    // MiB, so the check fails if the lists stop taking turns.
    EXPECT_LT(grown, 64 * 1024) << peak.What();
  }
}

TEST_F(ClientTest, AListIsBoundedInObjectsAndBytes) {
  const std::string path = "/apis/test/v1/bounded";
  // A page of n empty objects. "{}" still decodes into an item with nothing set, so a page can
  // hold very many objects in few bytes and the object bound is reached long before the byte
  // bound.
  auto empties = [](const std::string& cont, size_t n) {
    std::string items;
    for (size_t i = 0; i < n; ++i) items += i > 0 ? ",{}" : "{}";
    std::string meta = cont.empty() ? "{}" : R"({"continue":")" + cont + R"("})";
    return KubeReply{.Body = R"({"metadata":)" + meta + R"(,"items":[)" + items + "]}"};
  };
  // Counts delivered items into n, starting at zero on each call. No reply of this test is an
  // expiry, so no restart handler is given.
  auto count = [](const Client& c, const std::string& p, size_t& n) {
    n = 0;
    return c.ListPages<ReplicaSet>(base::Context::Background(), p,
                                   [&](std::vector<ReplicaSet>& items) {
                                     n += items.size();
                                     return base::Ok();
                                   },
                                   {});
  };
  Client c = client();
  size_t n = 0;
  // 200,000 objects are a whole list; one more fails it, whatever the pages.
  api_->EnqueueList(path, empties("t", 100000));
  api_->EnqueueList(path, empties("", 100000));
  auto rv = count(c, path, n);
  EXPECT_TRUE(rv) << rv.error().Text();
  EXPECT_EQ(n, 200000u);
  // 100,000 + 100,001 is one object past the bound. The pages are far larger than the 500 asked
  // for, which shows that the client counts what arrived and not what it requested.
  api_->EnqueueList(path, empties("t", 100000));
  api_->EnqueueList(path, empties("", 100001));
  rv = count(c, path, n);
  ASSERT_FALSE(rv);
  EXPECT_EQ(rv.error().Text(), "k8s list of " + path + " exceeds 200000 objects");

  // The bodies of all pages count together (a smaller bound than the real 512 MiB here).
  KubeReply first = empties("t", 10), last = empties("", 10);
  ClientOptions opts;
  // The sum of both bodies is still allowed; one byte less, further down, makes the same two pages
  // fail.
  opts.MaxListBytes = first.Body.size() + last.Body.size();
  Client small = client(opts);
  api_->EnqueueList(path, first);
  api_->EnqueueList(path, last);
  rv = count(small, path, n);
  EXPECT_TRUE(rv) << rv.error().Text();
  opts.MaxListBytes -= 1;
  small = client(opts);
  api_->EnqueueList(path, first);
  api_->EnqueueList(path, last);
  rv = count(small, path, n);
  ASSERT_FALSE(rv);
  EXPECT_EQ(rv.error().Text(),
            "k8s list of " + path + " exceeds " + std::to_string(opts.MaxListBytes) + " bytes");
  // Only the ten items of the first page were delivered. Byte bounds can be checked on the raw
  // body, so the page that breaks one never reaches the handler.
  EXPECT_EQ(n, 10u) << "the last page is not decoded";
}

// A server whose pages never lead to the end: the list fails, after a bounded number of
// requests, and asks no further.
TEST_F(ClientTest, AListThatDoesNotAdvanceFails) {
  // How the counts come about: a repeated token is noticed on the page that brings it back, so
  // "same" takes 2 requests and "even", "odd", "even" takes 3. Three empty pages in a row are
  // allowed and the fourth ends the list. The page bound is 1000 / 500 + 100 = 102; one object per
  // page keeps that row far from the 1000 objects themselves. At 300 ms a page, the 2 s limit is
  // used up after about seven pages, so only an upper bound is checked there.
  struct Row {
    const char* name;
    std::function<KubeReply(int i)> reply;  // the i-th page (from 0)
    int requests;                           // 0: any number below 50
    base::Duration limit = 5min;            // of the whole list
  } rows[] = {
      {"the same token again", [](int) { return page("1", "same", {"a"}); }, 2},
      {"a token seen two pages before",
       [](int i) { return page("1", i % 2 == 0 ? "even" : "odd", {"a"}); }, 3},
      {"empty pages in a row", [](int i) { return page("1", "t" + std::to_string(i), {}); },
       1 + kMaxEmptyPages},
      {"pages past the object bound",
       [](int i) { return page("1", "t" + std::to_string(i), {"p" + std::to_string(i)}); }, 102},
      {"pages past the time limit",
       [](int i) {
         KubeReply r = page("1", "t" + std::to_string(i), {"a"});
         r.Delay = 300ms;
         return r;
       },
       0, 2s},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientOptions opts;
    opts.MaxListObjects = 1000;  // 2 pages fill it: 102 pages at most
    opts.ListTimeLimit = row.limit;
    Client c = client(opts);
    // Each row needs a fresh path, because replies it did not use stay queued.
    const std::string path = "/apis/test/v1/stuck" + std::to_string(n++);
    // 120 replies are more than the 102 pages a list may take here, so it is the client that stops
    // and not the fake that runs out.
    for (int i = 0; i < 120; ++i) api_->EnqueueList(path, row.reply(i));
    Paged got = listPods(c, path);
    ASSERT_FALSE(got.version);
    EXPECT_EQ(got.version.error().Text(), "k8s list of " + path + " did not advance");
    const int requests = static_cast<int>(api_->RequestsTo(path).size());
    if (row.requests > 0) {
      EXPECT_EQ(requests, row.requests);
    } else {
      EXPECT_LT(requests, 50);
    }
  }

  // Empty pages are allowed a few times in a row, and a list that comes back from one goes on.
  const std::string path = "/apis/test/v1/sparse";
  // Six empty pages in all, but never more than three in a row: the page with "a" between them has
  // to set the count back to zero.
  for (size_t i = 0; i < kMaxEmptyPages; ++i)
    api_->EnqueueList(path, page("1", "e" + std::to_string(i), {}));
  api_->EnqueueList(path, page("1", "f", {"a"}));
  for (size_t i = 0; i < kMaxEmptyPages; ++i)
    api_->EnqueueList(path, page("1", "g" + std::to_string(i), {}));
  api_->EnqueueList(path, page("2", "", {"b"}));
  Paged got = listPods(client(), path);
  ASSERT_TRUE(got.version) << got.version.error().Text();
  EXPECT_EQ(*got.version, "2");
}

TEST_F(ClientTest, BodiesUpTo32MiBAreTakenAndTheStatusComesBeforeTheSize) {
  const std::string path = "/apis/test/v1/big";
  ClientOptions opts;
  opts.ListTimeout = std::chrono::minutes(10);  // sizes are the point here, not time
  Client c = client(opts);
  // Plain, and gzip-compressed as a real server sends large answers: the cap counts the
  // decompressed bytes (32 MiB of padding is some 32 KiB on the wire).
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    api_->SetGzip(gzip);
    api_->ClearRequests();
    // The fake's counter runs on across tests, so each pass compares it with its value at the
    // start.
    size_t gzipped = api_->GzipAnswers();
    // Three replies, used in this order by the calls below: a body of exactly the cap, one a byte
    // longer, and an error answer with status 500 whose body is over the cap.
    api_->Enqueue(path, KubeReply::PaddedList(kMaxResponseBytes));
    api_->Enqueue(path, KubeReply::PaddedList(kMaxResponseBytes + 1));
    api_->Enqueue(path, KubeReply::PaddedList(33 << 20, 500));
    auto body = c.Get(base::Context::Background(), path);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(body->size(), kMaxResponseBytes);

    // A page of a list is capped alike.
    Paged got = listPods(c, path);
    ASSERT_FALSE(got.version);
    EXPECT_EQ(got.version.error().Text(),
              "k8s API /apis/test/v1/big: response too large (over 32 MiB)");

    // This body would be too large as well, yet the caller has to learn of the 500: "response too
    // large" would hide what the server said.
    body = c.Get(base::Context::Background(), path);
    ASSERT_FALSE(body);
    const apiStatusError* se = base::As<apiStatusError>(body.error());
    ASSERT_NE(se, nullptr) << body.error().Text();
    EXPECT_EQ(se->status, 500);
    EXPECT_THAT(body.error().Text(), StartsWith("k8s API /apis/test/v1/big: HTTP 500: {\"kind\""));

    EXPECT_THAT(api_->RequestsTo(path).at(0).Header("Accept-Encoding").value_or(""),
                HasSubstr("gzip"));
    // All three answers of the gzip pass count as compressed, the refused ones included; in the
    // plain pass the client offers gzip just the same but gets none.
    EXPECT_EQ(api_->GzipAnswers() - gzipped, gzip ? 3u : 0u);
  }
  // The setting lives in the fake and SetUp does not touch it, so the test leaves gzip on
  // explicitly.
  api_->SetGzip(true);
}

TEST_F(ClientTest, ErrorAnswersGiveTheirDetail) {
  const std::string path = "/apis/test/v1/errors";
  // Within this test the name hides the page() helper above. The line breaks have to come out as
  // single spaces, and at 150 bytes the text is below the 256-byte limit of a snippet, so it is
  // expected whole.
  std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
      "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
      "</body>\r\n</html>\r\n";
  struct Case {
    KubeReply reply;
    std::string want;
  } cases[] = {
      {KubeReply::StatusOf(403, "Forbidden", "pods is forbidden: User \"x\" cannot list"),
       "k8s API " + path + ": 403 Forbidden (pods is forbidden: User \"x\" cannot list)"},
      {KubeReply::StatusOf(404, "NotFound", "M"), "k8s API " + path + ": 404 NotFound (M)"},
      {KubeReply{.Status = 403, .Body = R"({"kind":"Status","reason":"Forbidden","message":""})"},
       "k8s API " + path + R"(: HTTP 403: {"kind":"Status","reason":"Forbidden","message":""})"},
      {KubeReply::HTML(502, page),
       "k8s API " + path +
           ": HTTP 502: <html> <head><title>502 Bad Gateway</title></head> <body> <center><h1>502 "
           "Bad Gateway</h1></center> <hr><center>nginx</center> </body> </html>"},
      {KubeReply{.Status = 500}, "k8s API " + path + ": HTTP 500"},
      {KubeReply{.Status = 302, .Headers = {{"Location", "/elsewhere"}}},
       "k8s API " + path + ": HTTP 302"},
  };
  Client c = client();
  for (auto& cs : cases) {
    int status = cs.reply.Status;
    api_->Enqueue(path, cs.reply);
    auto body = c.Get(base::Context::Background(), path);
    ASSERT_FALSE(body) << cs.want;
    // The cases pin when the status body is used: it needs a message, so a reason with an empty
    // message falls back to the raw body, and an empty body leaves nothing after the status, not
    // even a colon.
    EXPECT_EQ(body.error().Text(), cs.want);
    const apiStatusError* se = base::As<apiStatusError>(body.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->status, status);
    EXPECT_EQ(se->path, path);
  }
}

TEST_F(ClientTest, ARedirectIsNotFollowed) {
  auto other = testing::FakeService::Start();
  const std::string path = "/apis/test/v1/moved";
  // The target is a second server, so a followed redirect would show up in its count. The client
  // must not carry a request made with the cluster's token to a host that an answer names.
  api_->Enqueue(path, KubeReply{.Status = 302, .Headers = {{"Location", other->URL() + "/steal"}}});
  auto body = client().Get(base::Context::Background(), path);
  ASSERT_FALSE(body);
  EXPECT_EQ(base::As<apiStatusError>(body.error())->status, 302);
  EXPECT_EQ(other->Count(), 0u);
}

TEST_F(ClientTest, TransportFailuresAreTheHTTPClientsOwnErrors) {
  // The whole one-shot request is limited, body included (the limit may also pass before the
  // request arrives when the machine is busy: the same error).
  const std::string slow = "/apis/test/v1/slow";
  // 1000 bytes in pieces of 10, 50 ms apart, take about 5 s. Data keeps arriving all the time, so
  // only a limit on the whole request, not one on idle time, can end it after 500 ms.
  api_->Enqueue(slow, KubeReply{.Body = std::string(1000, ' '),
                                .ChunkBytes = 10,
                                .PieceDelay = std::chrono::milliseconds(50)});
  ClientOptions opts;
  opts.ListTimeout = 500ms;
  auto body = client(opts).Get(base::Context::Background(), slow);
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), http::kTimeout)) << body.error().Text();
  // No complete answer came, so there must be no apiStatusError for a caller to read a status
  // from.
  EXPECT_EQ(base::As<apiStatusError>(body.error()), nullptr);

  // A body cut in the middle.
  const std::string cut = "/apis/test/v1/cut";
  api_->Enqueue(cut, KubeReply{.Body = std::string(1000, ' '), .CutAfter = 100});
  body = client().Get(base::Context::Background(), cut);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), StartsWith("GET \"" + api_->URL() + cut));

  // Nothing listening.
  auto refused = NewClient("https://127.0.0.1:" + std::to_string(testing::RefusedPort()),
                           KubeTestEnv::Get().token_path, KubeTestEnv::Get().ca_path, "");
  // Building the client succeeds although nobody listens, because NewClient sends nothing; the
  // failure belongs to the first request.
  ASSERT_TRUE(refused);
  body = refused->Get(base::Context::Background(), "/version");
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(), StartsWith("GET \"https://127.0.0.1:"));
}

TEST_F(ClientTest, TrustIsTheClusterCAOnly) {
  testing::TempDir dir;
  const KubeTestEnv& env = KubeTestEnv::Get();
  auto missing = NewClient(api_->URL(), env.token_path, dir.Path("nope.crt"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "reading cluster CA: open " + dir.Path("nope.crt") + ": No such file or directory");
  std::string junk = dir.WriteFile("junk.crt", "not a certificate\n");
  auto none = NewClient(api_->URL(), env.token_path, junk, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "cluster CA at " + junk + " contains no usable certificates");
  // An empty file and one of plain text both hold no certificate, and neither may fall back to the
  // system's roots.
  std::string empty = dir.WriteFile("empty.crt", "");
  EXPECT_FALSE(NewClient(api_->URL(), env.token_path, empty, ""));

  // A server of another authority is refused; the system's roots are not consulted.
  auto other = NewClient(api_->URL(), env.token_path, env.certs.OtherCACert, "");
  ASSERT_TRUE(other);
  // SSL_CERT_FILE tells OpenSSL where its default roots are. Pointed at the authority of the fake,
  // it would make the request succeed if the client looked at default roots beside the given CA.
  // It is unset right after the call because the environment belongs to the whole process.
  setenv("SSL_CERT_FILE", env.certs.CACert.c_str(), 1);
  auto v = other->ServerVersion(base::Context::Background());
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(v);
  EXPECT_TRUE(api_->Requests().empty());
}

TEST_F(ClientTest, AnEnvironmentProxyIsIgnored) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(testing::RefusedPort());
  // Nothing listens on the proxy's port, so a request that went through it would fail. The
  // variables are set before the client is built and stay through both calls, so it does not
  // matter whether they would be read at construction or per request.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(var, proxy.c_str(), 1);
  Client c = client();
  auto v = c.ServerVersion(base::Context::Background());
  auto w = c.Watch(base::Context::Background(), "/api/v1/nodes", "");
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(var);
  EXPECT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(w) << w.error().Text();
}

TEST_F(ClientTest, WatchQueries) {
  Client c = client();
  const std::string path = "/api/v1/pods";
  std::set<std::string> timeouts;
  for (int i = 0; i < 6; ++i) {
    auto s = api_->ScriptWatch(path);
    // The first round passes no version, and the parameter then has to be absent from the query,
    // not present with an empty value.
    auto w = c.Watch(base::Context::Background(), path, i == 0 ? "" : "4711");
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE(s->WaitOpened(5s));
    std::string q = s->Request().Query;
    std::string t;
    if (i == 0) {
      ASSERT_THAT(q, StartsWith("allowWatchBookmarks=true&timeoutSeconds="));
      // 15 is the length of "timeoutSeconds=", and three characters are enough because the values
      // lie between 300 and 599. The query is then rebuilt around the value and compared whole, so
      // an extra parameter would fail the test.
      t = q.substr(q.find("timeoutSeconds=") + 15, 3);
      EXPECT_EQ(q, "allowWatchBookmarks=true&timeoutSeconds=" + t + "&watch=1");
    } else {
      ASSERT_THAT(q, StartsWith("allowWatchBookmarks=true&resourceVersion=4711&timeoutSeconds="));
      t = q.substr(q.find("timeoutSeconds=") + 15, 3);
      EXPECT_EQ(q,
                "allowWatchBookmarks=true&resourceVersion=4711&timeoutSeconds=" + t + "&watch=1");
    }
    int secs = std::stoi(t);
    EXPECT_GE(secs, 300);
    // The time-out is below 600 s and is sent in whole seconds, so 599 is the largest value
    // allowed.
    EXPECT_LE(secs, 599);
    timeouts.insert(t);
    s->End();
  }
  EXPECT_GT(timeouts.size(), 1u);  // equal six times in a row: one chance in 10^13
}

TEST(WatchTimeout, UniformInFiveToTenMinutes) {
  // Each bound starts at the opposite end of the range, so the first draw replaces both. With 2000
  // uniform draws, the chance that none falls into the lowest 10 of 300 seconds is (29/30)^2000,
  // about 10^-29; the same goes for the top.
  base::Duration lo = 600s, hi = 0s;
  for (int i = 0; i < 2000; ++i) {
    base::Duration d = watchTimeout();
    ASSERT_GE(d, 300s);
    ASSERT_LT(d, 600s);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_LT(lo, 310s);
  EXPECT_GT(hi, 590s);
}

TEST(Query, KeysSortedAndValuesEscapedAsInAURLQuery) {
  EXPECT_EQ(encodeQuery({}), "");
  // The container value holds one character of each kind: a space becomes "+", the separators "/",
  // "&" and "=" become percent codes, and "é" becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(encodeQuery({{"timestamps", "true"},
                         {"sinceTime", "2025-03-01T10:00:00Z"},
                         {"follow", "true"},
                         {"container", "a b/c&d=é"}}),
            "container=a+b%2Fc%26d%3D%C3%A9&follow=true&sinceTime=2025-03-01T10%3A00%3A00Z&"
            "timestamps=true");
}

TEST(ErrorSnippet, PrintableStartOfABody) {
  EXPECT_EQ(errorSnippet(""), "");
  EXPECT_EQ(errorSnippet("  \r\n\t "), "");
  // Two control characters, a run of line breaks and spaces, and a no-break space (C2 A0) each end
  // up as one space. The literal is split because a hex escape takes in every hex digit after it:
  // "\x7fb" would be read as one number.
  EXPECT_EQ(errorSnippet("a\x01\x7f"
                         "b\n\n  c\xc2\xa0"
                         "d"),
            "a b c d");
  // Invalid bytes vanish without a replacement character; the spaces on both sides then meet and
  // become one.
  EXPECT_EQ(errorSnippet("bad \xff\xfe bytes"), "bad bytes");
  // 255 ASCII bytes, then "€" (3 bytes) cut after its first byte: the cut character goes.
  std::string body = std::string(255, 'x') + "€ and more";
  EXPECT_EQ(errorSnippet(body), std::string(255, 'x'));
  EXPECT_EQ(errorSnippet(std::string(300, 'y')), std::string(256, 'y'));
}

TEST(APIError, StatusBodyOrSnippet) {
  EXPECT_EQ(apiError("/p", 404, R"({"reason":"NotFound","message":"M"})").Text(),
            "k8s API /p: 404 NotFound (M)");
  EXPECT_EQ(apiError("/p", 403, R"({"reason":"Forbidden","message":""})").Text(),
            R"(k8s API /p: HTTP 403: {"reason":"Forbidden","message":""})");
  // Valid JSON that is no object has no message, so it is quoted like any other body.
  EXPECT_EQ(apiError("/p", 500, "[1,2]").Text(), "k8s API /p: HTTP 500: [1,2]");
  EXPECT_EQ(apiError("/p", 503, "").Text(), "k8s API /p: HTTP 503");
}

// Streams

class StreamTest : public ClientTest {
 protected:
  const std::string path_ = "/apis/apps/v1/deployments";
  // The JSON of one watch event without a line end, so tests can cut it anywhere or leave it
  // incomplete.
  std::string event(const std::string& type, const std::string& name, const std::string& rv) {
    return R"({"type":")" + type + R"(","object":{"kind":"Deployment","metadata":{"name":")" +
           name + R"(","resourceVersion":")" + rv + R"("}}})";
  }
};

TEST_F(StreamTest, EventsArriveWhateverTheChunkLayout) {
  auto s = api_->ScriptWatch(path_);
  auto w = client().Watch(base::Context::Background(), path_, "1");
  ASSERT_TRUE(w) << w.error().Text();
  std::string e1 = event("ADDED", "a", "2");
  std::string e2 = event("MODIFIED", "b-€", "3");  // a multi-byte character
  std::string e3 = event("DELETED", "c", "4");
  // find gives the first byte of "€", which has three in UTF-8; adding one puts the cut between
  // its first and second byte.
  size_t euro = e2.find("€") + 1;
  s->Chunk(e1.substr(0, 10));
  s->Chunk(e1.substr(10) + "\n" + e2.substr(0, euro));  // split inside "€"
  // The third chunk finishes the second event and brings two more, so three chunks carry four
  // events and no chunk edge matches an event's edge except the last.
  s->Chunk(e2.substr(euro) + "\n" + e3 + "\n" + event("BOOKMARK", "", "5") + "\n");
  s->End();
  std::vector<WatchEvent> got;
  while (true) {
    auto ev = (*w)->Next();
    if (!ev) {
      EXPECT_TRUE(base::Is(ev.error(), decode::kEOF)) << ev.error().Text();
      break;
    }
    got.push_back(*ev);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Type, "ADDED");
  // The object is handed over as the text that was sent, with the split character whole again;
  // decoding it into a type is a separate step for the caller, as below.
  EXPECT_EQ(got[1].Object,
            R"({"kind":"Deployment","metadata":{"name":"b-€","resourceVersion":"3"}})");
  EXPECT_EQ(got[2].Type, "DELETED");
  EXPECT_EQ(got[3].Type, "BOOKMARK");
  Deployment d;
  ASSERT_TRUE(decode::Decode(got[1].Object, d));
  EXPECT_EQ(d.Metadata.Name, "b-€");
}

TEST_F(StreamTest, ACutConnectionIsAnErrorAfterTheCompleteEvents) {
  auto s = api_->ScriptWatch(path_);
  auto w = client().Watch(base::Context::Background(), path_, "");
  ASSERT_TRUE(w);
  std::string e = event("ADDED", "a", "2");
  // One whole event, then the first 25 bytes of another before the connection breaks. The whole
  // one must still be delivered.
  s->Chunk(e + "\n" + e.substr(0, 25));
  s->Cut();
  ASSERT_TRUE((*w)->Next());
  auto ev = (*w)->Next();
  ASSERT_FALSE(ev);
  // kEOF stands for a stream that ended in order; a broken one must be distinguishable from it.
  EXPECT_FALSE(base::Is(ev.error(), decode::kEOF));
  EXPECT_THAT(ev.error().Text(), StartsWith("GET \"" + api_->URL() + path_ + "?"));
}

TEST_F(StreamTest, TheDeadlineCutsAnIdleStream) {
  ClientOptions opts;
  // Long enough for a slow (sanitized, loaded) machine to open the stream first.
  opts.WatchTimeout = [] { return base::Duration(3s); };
  opts.WatchDeadlineGrace = 2s;
  auto s = api_->ScriptWatch(path_);
  // Taken before the watch is opened, so the 5 s checked below (3 s asked of the server plus 2 s
  // of grace) cannot come out short. The script sends nothing and never ends the stream, which
  // leaves the client's own deadline as the only way out.
  auto t0 = std::chrono::steady_clock::now();
  auto w = client(opts).Watch(base::Context::Background(), path_, "");
  ASSERT_TRUE(w);
  ASSERT_TRUE(s->WaitOpened(5s));
  EXPECT_THAT(s->Request().Query, HasSubstr("timeoutSeconds=3&"));
  auto ev = (*w)->Next();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(base::Is(ev.error(), base::kDeadlineExceeded)) << ev.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(s->WaitClosed(5s));
}

TEST_F(StreamTest, CancellingTheContextUnblocksNext) {
  auto s = api_->ScriptWatch(path_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto w = client().Watch(ctx, path_, "");
  ASSERT_TRUE(w);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);  // lets Next block first
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto ev = (*w)->Next();
  // The join comes before the assertions, because a fatal one returns from the test and would
  // destroy a thread that is still joinable.
  canceller.join();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(base::Is(ev.error(), base::kCanceled)) << ev.error().Text();
  // Next should return soon after the 100 ms pause; the rest of the 1.5 s is room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(s->WaitClosed(5s));
  EXPECT_TRUE(s->ClientGone());
}

TEST_F(StreamTest, AnOversizedEventEndsTheStream) {
  // The real bound is 32 MiB (the default of the options); a smaller one keeps the test quick.
  EXPECT_EQ(ClientOptions{}.MaxWatchEventBytes, size_t{32} << 20);
  ClientOptions opts;
  opts.MaxWatchEventBytes = 1 << 20;
  auto s = api_->ScriptWatch(path_);
  auto w = client(opts).Watch(base::Context::Background(), path_, "");
  ASSERT_TRUE(w);
  std::string head = R"({"type":"ADDED","object":{"metadata":{"name":")";
  std::string tail = "\"}}}";
  // Makes the first event exactly as long as the bound, braces and quotes included; the second has
  // one more filler byte. The bound is thus the largest size accepted.
  size_t fill = opts.MaxWatchEventBytes - head.size() - tail.size();
  std::string exact = head + std::string(fill, 'x') + tail;
  s->Chunk(exact + "\n");
  s->Chunk(head + std::string(fill + 1, 'y') + tail);
  s->End();
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->Object.size(), exact.size() - 26);  // without {"type":"ADDED","object": and }
  ev = (*w)->Next();
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Text(), "watch event larger than 1 MiB");
}

// About a megabyte of gzip that inflates to a gibibyte inside one event: the event is refused at
// its bound while the answer inflates, and the gibibyte never sits in memory.
TEST_F(StreamTest, AGzipBombIsRefusedAtTheEventBoundWithoutTheMemory) {
  ClientOptions opts;
  // Below the real 32 MiB: the sanitizers hold back freed memory and shadow what is used, both
  // growing with the bytes the event's buffer takes on its way to the bound.
  opts.MaxWatchEventBytes = 8 << 20;
  std::string gz = testing::GzipBomb(R"({"type":"ADDED","object":{"metadata":{"name":")", "x",
                                     uint64_t{1} << 30);
  api_->ScriptWatchReply(path_, KubeReply{.Body = std::move(gz),
                                          .Headers = {{"Content-Encoding", "gzip"}},
                                          .ChunkBytes = 64 << 10});
  Client c = client(opts);
  if (!testing::ResetResidentPeak()) GTEST_SKIP() << "the kernel refuses to reset VmHWM";
  // VmHWM is the kernel's peak of resident memory for the process. It is reset first, so that what
  // earlier tests used does not hide the growth caused by this one.
  const long before = testing::StatusKiB("VmHWM:");
  auto w = c.Watch(base::Context::Background(), path_, "");
  ASSERT_TRUE(w) << w.error().Text();
  auto ev = (*w)->Next();
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Text(), "watch event larger than 8 MiB");
  // 64 MiB, in KiB: room for the growing event buffer with its 8 MiB bound, and a sixteenth of the
  // gibibyte that the answer inflates to.
  EXPECT_LT(testing::StatusKiB("VmHWM:") - before, 64 * 1024);
}

// A bomb in each coding on thirteen watches at once, each inflating to a gibibyte inside one
// event: the codings asked for end every stream at the event bound, the others at their coding,
// and since only one event at a time may grow past kWatchEventFreeBytes, all thirteen together
// cost about one event bound.
TEST_F(StreamTest, BombsOnEveryWatchAtOnceCostAboutOneEventBound) {
  constexpr int kWatches = 13;
  ClientOptions opts;
  opts.MaxWatchEventBytes = 8 << 20;  // below the real 32 MiB, as above
  Client c = client(opts);
  for (std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(coding);
    const std::string bomb = testing::Bomb(
        coding, R"({"type":"ADDED","object":{"metadata":{"name":")", "x", uint64_t{1} << 30);
    std::vector<std::string> paths;
    for (int i = 0; i < kWatches; ++i) {
      paths.push_back("/apis/bomb.test/v1/" + coding + std::to_string(i));
      api_->ScriptWatchReply(paths.back(), KubeReply{.Body = bomb,
                                                     .Headers = {{"Content-Encoding", coding}},
                                                     .ChunkBytes = 64 << 10});
    }
    testing::MemoryPeak peak;
    if (!peak.Available()) GTEST_SKIP() << testing::MemoryPeak::kUnavailable;
    // Each reader stores its outcome as text in its own element and the checks run after the join.
    // Whether a refused coding fails in Watch or only in Next does not matter to them: the prefix
    // "no watch: " still leaves the searched text in place.
    std::vector<std::string> errors(kWatches);
    {
      std::vector<std::thread> readers;
      for (int i = 0; i < kWatches; ++i) {
        readers.emplace_back([&, i] {
          auto w = c.Watch(base::Context::Background(), paths[i], "");
          if (!w) {
            errors[i] = "no watch: " + w.error().Text();
            return;
          }
          auto ev = (*w)->Next();
          errors[i] = ev ? "an event" : ev.error().Text();
        });
      }
      for (auto& t : readers) t.join();
    }
    const int64_t grown = peak.GrowthKiB();
    const bool asked = coding == "gzip" || coding == "deflate";
    for (const std::string& err : errors) {
      if (asked) {
        EXPECT_EQ(err, "watch event larger than 8 MiB");
      } else {
        EXPECT_THAT(err, HasSubstr("unsupported Content-Encoding \"" + coding + "\""));
      }
    }
    // Thirteen events at the 8 MiB bound would need 104 MiB together, so staying below 64 MiB
    // shows that they did not all grow at once.
    EXPECT_LT(grown, 64 * 1024) << peak.What();
  }
}

TEST_F(StreamTest, AnErrorAnswerToTheWatchIsAStatusError) {
  // A queued reply takes the place of a watch stream here, so Watch itself has to fail and return
  // no stream.
  api_->Enqueue(path_, KubeReply::StatusOf(410, "Expired", "too old resource version: 1 (50)"));
  auto w = client().Watch(base::Context::Background(), path_, "1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(),
            "k8s API " + path_ + ": 410 Expired (too old resource version: 1 (50))");
  EXPECT_EQ(base::As<apiStatusError>(w.error())->status, 410);

  // Only 8 KiB of an error body are read.
  api_->Enqueue(
      path_,
      KubeReply{.Status = 500, .Body = std::string(1 << 20, 'z'), .ContentType = "text/plain"});
  w = client().Watch(base::Context::Background(), path_, "1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "k8s API " + path_ + ": HTTP 500: " + std::string(256, 'z'));
}

// Pod logs

TEST_F(ClientTest, FollowLogQueriesAndLines) {
  Client c = client();
  base::Time t0 = base::ParseRFC3339("2025-03-01T09:59:59.5Z")->time;
  base::Time t1 = base::ParseRFC3339("2025-03-01T10:00:00.123456789Z")->time;
  api_->PushLog("ingress", "ctl-1", "controller", "before", t0);
  api_->PushLog("ingress", "ctl-1", "controller", "first", t1);

  // 11:00 at +01:00 is 10:00 UTC, and the query has to carry the UTC form. The line at 09:59:59.5
  // lies before it and must be missing from the log; the one at 10:00:00.123456789 must come with
  // all nine digits.
  auto since = base::ParseRFC3339("2025-03-01T11:00:00+01:00")->time;
  auto a = c.FollowLog(base::Context::Background(), "ingress", "ctl-1", "controller", since);
  ASSERT_TRUE(a) << a.error().Text();
  // An empty container and the zero time leave both parameters out of the query.
  auto b = c.FollowLog(base::Context::Background(), "ingress", "ctl-1", "", base::Time{});
  ASSERT_TRUE(b) << b.error().Text();
  auto reqs = api_->RequestsTo("/api/v1/namespaces/ingress/pods/ctl-1/log");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Query,
            "container=controller&follow=true&sinceTime=2025-03-01T10%3A00%3A00Z&timestamps=true");
  EXPECT_EQ(reqs[1].Query, "follow=true&timestamps=true");

  // Written after both streams are open, so these lines can only arrive because the streams follow
  // the log.
  api_->PushLog("ingress", "ctl-1", "controller", "second");
  api_->PushLog("ingress", "ctl-1", "", "default container");
  // Ends both streams; readAll below reads until there is no more, and on a log still being
  // followed it would go on waiting.
  api_->EndLogs("ingress", "ctl-1");
  auto readAll = [](http::StreamedResponse& r) {
    std::string out;
    char buf[256];
    while (true) {
      auto n = r.Read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  std::string got = readAll(**a);
  EXPECT_THAT(got, StartsWith("2025-03-01T10:00:00.123456789Z first\n"));
  EXPECT_THAT(got, HasSubstr(" second\n"));
  EXPECT_THAT(got, Not(HasSubstr("before")));
  EXPECT_THAT(readAll(**b), HasSubstr("Z default container\n"));
}

TEST_F(ClientTest, FollowLogErrorsCarryTheLogPath) {
  api_->SetToken("another");
  // The slash in the pod name has to be escaped, or it would add a segment to the path and address
  // something else. The error shows the path in its escaped form.
  auto r = client().FollowLog(base::Context::Background(), "web", "p/x", "", base::Time{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "k8s API /api/v1/namespaces/web/pods/p%2Fx/log: 401 Unauthorized (Unauthorized)");
  EXPECT_EQ(base::As<apiStatusError>(r.error())->status, 401);
}

// retryOnce

TEST(RetryOnce, EachPath) {
  auto ctx = base::Context::Background();
  int runs = 0;
  // A first success is returned as it is, without a wait or a second run.
  auto ok = retryOnce(
      ctx, [&]() -> base::Result<int> { return ++runs; }, 1ms);
  EXPECT_EQ(ok.value_or(0), 1);
  EXPECT_EQ(runs, 1);

  runs = 0;
  auto second = retryOnce(
      ctx,
      [&]() -> base::Result<int> {
        if (++runs == 1) return base::Fail("first");
        return 42;
      },
      1ms);
  EXPECT_EQ(second.value_or(0), 42);
  EXPECT_EQ(runs, 2);

  runs = 0;
  // When both runs fail, the caller gets the error of the second.
  auto both = retryOnce(
      ctx, [&]() -> base::Result<int> { return base::Fail(++runs == 1 ? "first" : "second"); },
      1ms);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "second");

  runs = 0;
  auto [cctx, cancel] = base::WithCancel(ctx);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  // Uses the default wait of 2 s, which the cancel after 50 ms interrupts. The first error comes
  // back, fetch ran once, and finishing within 1.5 s shows that the wait was not sat out.
  auto cut = retryOnce(cctx, [&]() -> base::Result<int> {
    ++runs;
    return base::Fail("first");
  });  // the real 2 s wait, cut short
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "first");
  EXPECT_EQ(runs, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
