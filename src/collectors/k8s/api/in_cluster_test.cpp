/*
 * Checks the in-cluster detection against temporary folders and made-up environments, so neither
 * the real process environment nor a real pod is needed. One table drives inClusterConfig and
 * InCluster together; the other tests cover the authority format and the default folder.
 */
#include "collectors/k8s/api/in_cluster.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures env by value, so the returned lookup stays valid after the map it was made
// from is gone.
EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(InClusterTest, FindsTheClusterFromTheEnvironmentAndTheServiceAccount) {
  // no_token gets no file at all, while empty_token gets one of 0 bytes; the two reach different
  // halves of the stat condition.
  testing::TempDir pod, empty_token, no_token, no_namespace;
  pod.WriteFile("token", "eyJhbGciOi");
  pod.WriteFile("namespace", "  web\n");
  empty_token.WriteFile("token", "");
  no_namespace.WriteFile("token", "eyJhbGciOi");
  const Env v4 = {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}};
  const Env v6 = {{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "443"}};
  // Each broken environment is a copy of the working v4 with one variable changed, so a failure
  // points to that variable.
  Env no_port = v4;
  no_port.erase("KUBERNETES_SERVICE_PORT");
  Env empty_port = v4;
  empty_port["KUBERNETES_SERVICE_PORT"] = "";
  Env empty_host = v4;
  empty_host["KUBERNETES_SERVICE_HOST"] = "";
  struct Case {
    const char* name;
    Env env;
    std::string dir;
    std::optional<std::string> host;  // nullopt: not in a cluster
    std::string ns;
  } cases[] = {
      {"IPv4", v4, pod.path(), "https://10.96.0.1:443", "web"},
      {"IPv6", v6, pod.path(), "https://[fd00::1]:443", "web"},
      {"no namespace file", v4, no_namespace.path(), "https://10.96.0.1:443", ""},
      {"no port variable", no_port, pod.path(), std::nullopt, ""},
      {"empty port", empty_port, pod.path(), std::nullopt, ""},
      {"empty host", empty_host, pod.path(), std::nullopt, ""},
      {"no variables", {}, pod.path(), std::nullopt, ""},
      {"empty token", v4, empty_token.path(), std::nullopt, ""},
      {"no token", v4, no_token.path(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    InClusterOptions opts;
    opts.getenv = lookup(c.env);
    opts.service_account_dir = c.dir;
    auto cfg = inClusterConfig(opts);
    EXPECT_EQ(InCluster(opts), c.host.has_value()) << c.name;
    // This has to be an ASSERT: if only cfg had a value, the loop would go on to dereference an
    // empty c.host.
    ASSERT_EQ(cfg.has_value(), c.host.has_value()) << c.name;
    if (!cfg) continue;
    EXPECT_EQ(cfg->Host, *c.host) << c.name;
    EXPECT_EQ(cfg->Namespace, c.ns) << c.name;
    EXPECT_EQ(cfg->TokenPath, c.dir + "/token");
    // No folder here holds a ca.crt, so this also shows that the path is filled in without
    // checking the file.
    EXPECT_EQ(cfg->CAPath, c.dir + "/ca.crt");
  }
}

TEST(InClusterTest, AuthorityBracketsIPv6Hosts) {
  EXPECT_EQ(buildAuthority("10.96.0.1", "443"), "10.96.0.1:443");
  EXPECT_EQ(buildAuthority("kubernetes.default.svc", "6443"), "kubernetes.default.svc:6443");
  EXPECT_EQ(buildAuthority("fd00::1", "443"), "[fd00::1]:443");
}

TEST(InClusterTest, TheRealFolderIsTheDefault) {
  EXPECT_EQ(InClusterOptions{}.service_account_dir,
            "/var/run/secrets/kubernetes.io/serviceaccount");
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
