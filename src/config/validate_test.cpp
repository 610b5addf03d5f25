#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/build_info.h"
#include "config/config.h"
#include "config/config_test_util.h"

namespace stelvarin::config {
namespace {

using namespace std::chrono_literals;

const std::string kPrefix = base::ApiKeyPrefix();

// One case per message, in order of precedence. Each file also carries problems that later
// checks would report, so the case shows that the earlier check wins.
TEST(Validate, MessagesInOrderOfPrecedence) {
  ConfigDir d;
  const std::string missing_ca = d.Path("missing-ca.pem");
  const std::string key = "api_key: " + kPrefix + "k\n";
  const std::string tenant = "tenant_id: abcdefghij\n";
  struct Case {
    std::string body;
    std::string want;  // without the "configuration validation failed: " prefix
  };
  const Case cases[] = {
      {"tenant_id: abcdefghi\napi_key: bad\nserver_url: ftp://x\nlog_level: loud\n",
       "tenant_id must be exactly 10 characters, got 9"},
      {"tenant_id: abcdefghijk\napi_key: bad\n", "tenant_id must be exactly 10 characters, got 11"},
      {tenant + "api_key: " + kPrefix.substr(0, 5) + "\nserver_url: ftp://x\n",
       "api_key must start with '" + kPrefix + "'"},
      {tenant + "api_key: xxxxxx_" + kPrefix + "\n", "api_key must start with '" + kPrefix + "'"},
      {tenant + key + "server_url: HTTPS://mon.example.com\ntls_ca_cert: " + missing_ca + "\n",
       "server_url must start with http:// or https://"},
      {tenant + key + "server_url: http://u:pa/ss@127.0.0.1:9\ntls_ca_cert: " + missing_ca + "\n",
       "server_url holds an unencoded \"/\" before its \"@\": percent-encode it (as %2F) in a "
       "user name or password, or the \"@\" (as %40) in a path"},
      {tenant + key + "tls_ca_cert: " + missing_ca + "\nlog_level: Info\n",
       "tls_ca_cert file not found: " + missing_ca},
      {tenant + key + "log_level: Info\nvm_hypervisor: proxmox\n",
       "invalid log_level: Info (must be debug, info, warn, or error)"},
      {tenant + key + "vm_hypervisor: my-proxmox-ve\nvm_parallel_stats: 101\n",
       "VM monitoring with Proxmox requires proxmox_api URL"},
      {tenant + key +
           "proxmox_api: https://pve:8006\nproxmox_password: pw\nvm_parallel_stats: 101\n",
       "VM monitoring with Proxmox requires either username/password or token authentication"},
      {tenant + key + "vm_parallel_stats: 101\ncontainer_runtime: lxc\n",
       "VM parallel_stats cannot exceed 100"},
      {tenant + key + "container_runtime: lxc\ncontainer_stats_interval: 3\n",
       "invalid container_runtime: lxc"},
      {tenant + key + "container_stats_interval: 3\n",
       "container stats_interval must be at least 5 seconds"},
      {tenant + key + "container_stats_interval: -5\nmysql_host: h:\n",
       "container stats_interval must be at least 5 seconds"},
      {tenant + key + "mysql_host: h:\npostgresql_host: h:\n", "mysql_host h: has an empty port"},
      {tenant + key + "postgresql_host: h:\n", "postgresql_host h: has an empty port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto c = d.Load(tc.body);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "configuration validation failed: " + tc.want);
  }
}

// A password with "/", "?" or "#" as it stands would make the user name the host and leave the
// password in the port or path of every text that shows the URL; it must be percent-encoded. The
// message never repeats the password.
TEST(Validate, UnencodedDelimitersInTheServerURLsUserInfo) {
  struct Row {
    std::string url;
    std::string shown, code;  // empty: accepted
  };
  const Row rows[] = {
      {"http://user:pa/ss-77@127.0.0.1:9", "\"/\"", "2F"},
      {"https://user:pa?ss-77@mon.example.com/base", "\"?\"", "3F"},
      {"https://user:pa#ss-77@mon.example.com", "\"#\"", "23"},
      {"https://us/er-77@mon.example.com", "\"/\"", "2F"},
      {"https://user:pa ss-77@mon.example.com", "white space or control character", "20"},
      {"https://user:pa\tss-77@mon.example.com", "white space or control character", "09"},
      // An "@" in the path cannot be told from one that ends a user info.
      {"https://mon.example.com/tenants/@ss-77", "\"/\"", "2F"},
      {"https://user:pa%2Fss%3F%23@mon.example.com/x", "", ""},
      {"https://user:p@ss:w@mon.example.com/x", "", ""},
      {"https://user@mon.example.com", "", ""},
      {"https://mon.example.com/x?a=b", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    Config c;
    c.TenantID = "abcdefghij";
    c.APIKey = Secret(kPrefix);
    c.ServerURL = r.url;
    auto st = c.Validate();
    if (r.shown.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "server_url holds an unencoded " + r.shown +
                                     " before its \"@\": percent-encode it (as %" + r.code +
                                     ") in a user name or password, or the \"@\" (as %40) in a "
                                     "path");
    EXPECT_EQ(st.error().Text().find("ss-77"), std::string::npos);
  }
}

TEST(Validate, DatabaseHostWithAnEmptyPort) {
  struct Row {
    const char* host;
    bool refused;
  };
  for (const Row& r : {Row{"h:", true}, Row{"[::1]:", true}, Row{":", true},
                       Row{"db.example.com:", true}, Row{"", false}, Row{"h", false},
                       Row{"h:5432", false}, Row{"[::1]:3306", false}, Row{"[::1]", false},
                       // IPv6 addresses without brackets, which have no port part.
                       Row{"fe80::", false}, Row{"::", false}}) {
    SCOPED_TRACE(r.host);
    for (const char* key : {"mysql_host", "postgresql_host"}) {
      Config c;
      c.TenantID = "abcdefghij";
      c.APIKey = Secret(kPrefix);
      (std::string_view(key) == "mysql_host" ? c.Database.MySQLHost : c.Database.PostgreSQLHost) =
          r.host;
      auto st = c.Validate();
      if (!r.refused) {
        EXPECT_TRUE(st) << st.error().Text();
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), std::string(key) + " " + r.host + " has an empty port");
    }
  }
}

// The checks that a loaded file cannot reach: the loader reports a missing tenant or key itself,
// refuses negative parallel counts and always sets the process endpoint.
TEST(Validate, ChecksOnlyReachableDirectly) {
  Config c;
  EXPECT_EQ(c.Validate().error().Text(), "tenant_id is required");
  c.TenantID = "abcdefghij";
  EXPECT_EQ(c.Validate().error().Text(), "api_key is required");
  c.APIKey = Secret(kPrefix);
  c.VM.EnableVMs = true;
  c.VM.VMParallelStats = -1;
  EXPECT_EQ(c.Validate().error().Text(), "VM parallel_stats cannot be negative");
  c.VM.VMParallelStats = 5;
  c.Process.EnableProcessMonitoring = true;
  c.Process.ConfigEndpoint = "agent/processes";
  EXPECT_EQ(c.Validate().error().Text(), "process config_endpoint must start with /");
  c.Process.EnableProcessMonitoring = false;
  EXPECT_TRUE(c.Validate());
}

TEST(Validate, PassingEdges) {
  ConfigDir d;
  const std::string head = "tenant_id: abcdefghij\n";
  const std::string file = d.dir().WriteFile("file", "x");
  const std::string passing[] = {
      // The bare prefix is a valid key; a tenant of 10 bytes in 9 characters passes.
      "tenant_id: \xc3\xa4"
      "bcdefghi\napi_key: " +
          kPrefix + "\n",
      head + "api_key: " + kPrefix + "\nserver_url: http://10.0.0.1\n",
      // A CA path whose status fails other than "not found" is left to the TLS client.
      head + "api_key: " + kPrefix + "\ntls_ca_cert: " + file + "/ca.pem\n",
      head + "api_key: " + kPrefix + "\ncontainer_runtime: containerd\n",
      head + "api_key: " + kPrefix + "\ncontainer_stats_interval: 5\n",
      head + "api_key: " + kPrefix + "\ncontainer_stats_interval: 0\n",
      head + "api_key: " + kPrefix + "\nenable_containers: off\ncontainer_runtime: lxc\n",
      head + "api_key: " + kPrefix + "\nenable_vms: false\nvm_parallel_stats: 101\n",
      head + "api_key: " + kPrefix + "\nenable_vms: false\nvm_hypervisor: proxmox\n",
      head + "api_key: " + kPrefix + "\nproxmox_api: https://pve\nproxmox_token_id: t\n",
      head + "api_key: " + kPrefix + "\nvm_hypervisor: Proxmox\n",
      head + "api_key: " + kPrefix + "\nlog_level: error\n",
  };
  for (const auto& body : passing) {
    auto c = d.Load(body);
    EXPECT_TRUE(c) << body << "\n-> " << c.error().Text();
  }
}

TEST(Validate, FillsAutoWhenTheFeatureIsOn) {
  Config c;
  c.TenantID = "abcdefghij";
  c.APIKey = Secret(kPrefix + "x");
  c.VM.EnableVMs = true;
  c.Container.EnableContainers = true;
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.VM.VMHypervisor, "auto");
  EXPECT_EQ(c.Container.ContainerRuntime, "auto");
  Config off;
  off.TenantID = c.TenantID;
  off.APIKey = c.APIKey;
  ASSERT_TRUE(off.Validate());
  EXPECT_EQ(off.VM.VMHypervisor, "");
  EXPECT_EQ(off.Container.ContainerRuntime, "");
}

}  // namespace
}  // namespace stelvarin::config
