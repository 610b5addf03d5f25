// The fake API server checked with a real client: kubectl lists and watches it as it would a
// cluster.
#include "tests/support/fake_kube_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::testing {
namespace {

using ::testing::HasSubstr;

// Builds a pod as the API would return it. The uid follows from the name alone, so pod("web",
// "api-1") gets "uid-api-1", and a pod of the same name in another namespace would share it.
base::Json pod(const std::string& ns, const std::string& name) {
  return {{"kind", "Pod"},
          {"apiVersion", "v1"},
          {"metadata",
           {{"name", name},
            {"namespace", ns},
            {"uid", "uid-" + name},
            {"creationTimestamp", "2025-03-01T10:00:00Z"}}},
          {"spec", {{"nodeName", "worker-a"}, {"containers", {{{"name", "c"}, {"image", "i"}}}}}},
          {"status", {{"phase", "Running"}}}};
}

// Runs the real kubectl against the server held by KubeTestEnv. That server is fetched, not built
// per test, so each test deletes the pods it put; otherwise they would show up in the lists of the
// next one.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KubeTestEnv& env = KubeTestEnv::Get();
    // A missing server is a failure, while a missing kubectl below is a skip: the first is the
    // test support's own job, the second depends on the machine.
    if (!env.api) GTEST_FAIL() << env.error;
    auto probe =
        RunProcess({"kubectl", "version", "--client"}, {.timeout = std::chrono::seconds(20)});
    if (!probe.start_error.empty() || probe.exit_code != 0) {
      GTEST_SKIP() << "no kubectl can run here (scripts/install-deps installs Debian's "
                      "kubernetes-client): "
                   << probe.start_error << probe.err;
    }
    api_ = env.api.get();
    // Sets the token again because the server is not this fixture's own; the kubeconfig below
    // carries the same default token.
    api_->SetToken(FakeKubeAPI::kDefaultToken);
    kubeconfig_ = dir_.WriteFile(
        "kubeconfig",
        "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " +
            api_->URL() + "\n    certificate-authority: " + env.certs.CACert +
            "\nusers:\n- name: tester\n  user:\n    token: " + FakeKubeAPI::kDefaultToken +
            "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: tester\n"
            "current-context: fake\n");
  }

  // Puts the test's own kubeconfig and a cache directory inside the temporary directory before the
  // arguments, so that nothing kubectl cached elsewhere is used.
  std::vector<std::string> kubectl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"kubectl", "--kubeconfig", kubeconfig_, "--cache-dir",
                                     dir_.Path("cache")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Keeps the user's settings out of the run: HOME points at the temporary directory, and a
  // KUBECONFIG or proxy variable from outside can't redirect the requests.
  ProcessOptions opts() const {
    ProcessOptions o;
    o.env = {{"HOME", dir_.path()}};
    o.unset_env = {"KUBECONFIG", "HTTPS_PROXY", "https_proxy", "ALL_PROXY"};
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  FakeKubeAPI* api_ = nullptr;
  TempDir dir_;
  std::string kubeconfig_;
};

TEST_F(KubectlTest, ListsInPagesAndWatches) {
  for (const char* name : {"api-1", "api-2", "api-3"}) api_->Put("/api/v1/pods", pod("web", name));
  api_->Put("/api/v1/pods", pod("ops", "backup-1"));

  // Four pods in chunks of two take two requests, and kubectl joins the pages into one list.
  auto got = RunProcess(kubectl({"get", "pods", "-A", "-o", "json", "--chunk-size=2"}), opts());
  ASSERT_EQ(got.exit_code, 0) << got.err << got.start_error;
  auto doc = base::ParseJson(got.out);
  ASSERT_TRUE(doc) << got.out;
  std::vector<std::string> names;
  for (const auto& item : (*doc)["items"]) {
    names.push_back(item["metadata"]["namespace"].get<std::string>() + "/" +
                    item["metadata"]["name"].get<std::string>());
  }
  // The expected order is by namespace, then name, not the order of the Put calls: the ops pod was
  // put last but comes first.
  EXPECT_EQ(names,
            (std::vector<std::string>{"ops/backup-1", "web/api-1", "web/api-2", "web/api-3"}));
  // It paged: limit 2, then the continue token.
  int pages = 0;
  for (const auto& r : api_->RequestsTo("/api/v1/pods")) {
    if (r.Query.find("limit=2") != std::string::npos) ++pages;
  }
  EXPECT_EQ(pages, 2);

  ChildProcess watch(kubectl({"get", "pods", "-A", "--watch", "-o", "json"}), opts());
  std::string err;
  ASSERT_TRUE(watch.Start(&err)) << err;
  // backup-1 existed before the watch began, so seeing it shows that the initial list has been
  // printed.
  ASSERT_TRUE(watch.WaitForOutput("backup-1", std::chrono::seconds(30))) << watch.Stderr();
  // Wait for its watch request before the change, so that the change comes as an event.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop also ends at the deadline, and the assertion after it tells the two endings apart.
  while (api_->OpenWatches("/api/v1/pods") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(api_->OpenWatches("/api/v1/pods"), 1);
  api_->Put("/api/v1/pods", pod("web", "late-1"));
  api_->Delete("/api/v1/pods", "web", "api-2");
  EXPECT_TRUE(watch.WaitForOutput("late-1", std::chrono::seconds(30)))
      << watch.Stdout() << watch.Stderr();
  bool watched = false;
  for (const auto& r : api_->RequestsTo("/api/v1/pods")) {
    // Both parameters are needed: a watch with a resourceVersion continues from the list already
    // read, so no change between the two is lost.
    if (r.Query.find("watch=true") != std::string::npos &&
        r.Query.find("resourceVersion=") != std::string::npos) {
      watched = true;
    }
  }
  EXPECT_TRUE(watched);
  // api-2 is already gone, deleted as a watched change above; the other four are removed here.
  api_->Delete("/api/v1/pods", "web", "api-1");
  api_->Delete("/api/v1/pods", "web", "api-3");
  api_->Delete("/api/v1/pods", "web", "late-1");
  api_->Delete("/api/v1/pods", "ops", "backup-1");
}

TEST_F(KubectlTest, TakesLargePagesGzipCompressed) {
  // 1,200 pods of some 500 bytes: pages of 500 are past the size the server compresses from.
  for (int i = 0; i < 1200; ++i) {
    base::Json p = pod("bulk", "p-" + std::to_string(i));
    // The long note makes each pod big enough for a full page to reach the compression size.
    p["metadata"]["annotations"] = {{"note", std::string(250, 'n')}};
    api_->Put("/api/v1/pods", std::move(p));
  }
  // The counter belongs to the shared server and may already be above zero, so the test compares
  // the difference.
  size_t gzipped = api_->GzipAnswers();
  auto got = RunProcess(kubectl({"get", "pods", "-A", "-o", "name", "--chunk-size=500"}), opts());
  // Deletes the pods before the assertions, since a failing ASSERT returns at once and would leave
  // 1,200 pods behind.
  for (int i = 0; i < 1200; ++i) api_->Delete("/api/v1/pods", "bulk", "p-" + std::to_string(i));
  ASSERT_EQ(got.exit_code, 0) << got.err << got.start_error;
  // With "-o name" each pod is one line, so newlines count pods across all three pages: 500, 500
  // and 200.
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1200);
  EXPECT_THAT(got.out, HasSubstr("pod/p-1199\n"));
  EXPECT_EQ(api_->GzipAnswers() - gzipped, 2u) << "two full pages; the last is small";
}

TEST_F(KubectlTest, AWrongTokenIsRefused) {
  // Changes the token the server expects and leaves the kubeconfig alone, then puts the default
  // back before any check can fail.
  api_->SetToken("another");
  auto got = RunProcess(kubectl({"get", "pods", "-A", "-o", "json"}), opts());
  api_->SetToken(FakeKubeAPI::kDefaultToken);
  EXPECT_NE(got.exit_code, 0);
  EXPECT_THAT(got.err, HasSubstr("provide credentials"));  // its reading of a 401
}

}  // namespace
}  // namespace stelvarin::testing
