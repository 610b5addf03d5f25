/*
 * Runs one table of environments and token files through InCluster. The environment is a lookup
 * into a map and the token path points into a temporary directory, so neither the real process
 * environment nor a mounted token decides the result. Each false case spoils either the variables
 * or the token, not both.
 */
#include "collectors/k8s/in_cluster.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

TEST(InClusterTest, NeedsBothVariablesAndANonEmptyToken) {
  testing::TempDir dir;
  std::string token = dir.WriteFile("token", "eyJhbGciOi");
  std::string empty_token = dir.WriteFile("empty", "");
  const std::map<std::string, std::string> pod_env = {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                                      {"KUBERNETES_SERVICE_PORT", "443"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string token_path;
    bool want;
  };
  std::map<std::string, std::string> no_port = pod_env;
  no_port.erase("KUBERNETES_SERVICE_PORT");
  std::map<std::string, std::string> empty_host = pod_env;
  empty_host["KUBERNETES_SERVICE_HOST"] = "";
  for (const Case& c : {
           Case{"pod", pod_env, token, true},
           Case{"no port variable", no_port, token, false},
           Case{"empty host variable", empty_host, token, false},
           Case{"no variables", {}, token, false},
           Case{"empty token", pod_env, empty_token, false},
           Case{"no token", pod_env, dir.Path("missing"), false},
       }) {
    InClusterOptions opts;
    // An absent name gives nullopt while an empty value is passed on as it is, so the unset and
    // the empty variable stay separate cases.
    opts.getenv = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    opts.token_path = c.token_path;
    EXPECT_EQ(InCluster(opts), c.want) << c.name;
  }
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
