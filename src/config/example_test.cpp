/*
 * Tests the generated example configuration and writing it to disk. The first test parses the text
 * of ExampleConfig by hand and compares the keys it finds with a hand-kept list. The others call
 * CreateConfigFile on paths in a ConfigDir and look at the bytes, mode bits and error texts that
 * result. The last one feeds the written file to LoadConfig, sees it rejected, fills in two values
 * and loads it again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "base/build_info.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/config_test_util.h"

namespace stelvarin::config {
namespace {

// Every key the loader knows, aliases included.
const std::set<std::string> kAllKeys = {
    "tenant_id", "api_key", "server_url", "tls_skip_verify", "tls_ca_cert", "hostname", "log_level",
    "log_file", "self_update", "self_update_window_start", "self_update_window_end",
    "self_update_url", "self_update_signers", "enable_cpu", "enable_memory", "enable_system",
    "enable_disk", "enable_network", "enable_containers", "enable_vms", "enable_security_auth",
    "enable_security_sshconfig", "enable_security_ports", "enable_security_packages",
    "enable_opnsense", "enable_synology", "enable_security_lang_packages", "enable_cis",
    "enable_fim", "k8s_enable_jobs", "k8s_enable_availability", "k8s_enable_resources",
    "k8s_enable_cnpg", "k8s_enable_ingress", "k8s_enable_ingress_logs", "enable_kubernetes",
    "language_package_roots", "fim_manifest_path", "fim_roots", "k8s_ingress_logs_namespace",
    "spool_volume", "spool_dir", "agent_id_file", "tripwire_canaries", "tripwire_folders",
    "tripwire_state_path", "tripwire_walk_minutes", "synology_status_dir", "enable_fim_realtime",
    "network_interfaces", "network_exclude", "container_runtime", "container_socket",
    "container_stats_interval", "vm_hypervisor", "vm_include", "vm_exclude", "vm_stats_interval",
    "libvirt_uri", "libvirt_socket", "proxmox_api", "proxmox_username", "proxmox_password",
    "proxmox_token_id", "proxmox_token_secret", "proxmox_node", "proxmox_skip_tls_verify",
    "vm_timeout", "vm_cache_timeout", "vm_parallel_stats", "enable_mysql", "mysql_socket",
    "mysql_host", "mysql_user", "mysql_password", "enable_postgresql", "postgresql_socket",
    "postgresql_host", "postgresql_user", "postgresql_password", "postgresql_database",
    "enable_process_monitoring", "enable_security", "k8s_cache_budget_mib",
    // aliases
    "customer_id", "server", "logfile", "self_update_signer", "enable_container", "enable_docker",
    "enable_vm", "enable_k8s", "enable_language_packages", "lang_package_roots",
    "enable_file_integrity", "file_integrity_roots"};

TEST(ExampleConfig, DocumentsEverySettingButFiveAndNoAlias) {
  // A std::set drops duplicates, so this count also catches a name typed twice above. The list is
  // separate from the loader's own table, so a new key has to be added to both, and the 96 raised
  // with it.
  ASSERT_EQ(kAllKeys.size(), 96u);
  std::set<std::string> documented, active;
  for (const auto& raw : base::Split(ExampleConfig(), "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // Remembered before the marks are stripped: "#log_file: x" and "log_file: x" both count as
    // documented, but only the second counts as active.
    bool comment = line.starts_with("#");
    while (line.starts_with("#")) line.remove_prefix(1);
    line = base::TrimSpace(line);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, colon)));
    // Prose in a comment may hold a colon too; it is skipped unless the text before the colon is
    // exactly a known key.
    if (!kAllKeys.contains(key)) continue;
    EXPECT_FALSE(documented.contains(key)) << "documented twice: " << key;
    documented.insert(key);
    if (!comment) active.insert(key);
  }
  std::set<std::string> want = kAllKeys;
  for (const char* k :
       {"enable_security", "spool_volume", "k8s_enable_ingress_logs", "k8s_ingress_logs_namespace",
        "vm_stats_interval", "customer_id", "server", "logfile", "self_update_signer",
        "enable_container", "enable_docker", "enable_vm", "enable_k8s", "enable_language_packages",
        "lang_package_roots", "enable_file_integrity", "file_integrity_roots"}) {
    want.erase(k);
  }
  // The loop takes out 5 settings and 12 aliases, and 96 minus 17 is 79. The sum only works if
  // each of them was in the list, so a misspelt name in the loop is caught here.
  EXPECT_EQ(want.size(), 79u);
  EXPECT_EQ(documented, want);
  // Only these three lines take effect in an untouched example; the other documented keys are
  // commented out and leave the loader's defaults alone.
  EXPECT_EQ(active, (std::set<std::string>{"tenant_id", "api_key", "log_level"}));
  EXPECT_THAT(ExampleConfig(),
              ::testing::HasSubstr(std::string("api_key: ") + base::ApiKeyPrefix()));
}

TEST(CreateConfigFile, WritesMode0600AndRefusesToOverwrite) {
  ConfigDir d;
  const std::string path = d.Path("stelvarin.conf");
  ASSERT_TRUE(CreateConfigFile(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::ReadFileOrEmpty(path), ExampleConfig());

  // An existing file, even one the agent did not write, stays as it was.
  d.dir().WriteFile("stelvarin.conf", "tenant_id: mine\n", 0644);
  auto st2 = CreateConfigFile(path);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(),
            path + " already exists; refusing to overwrite it (remove it first to regenerate)");
  EXPECT_EQ(testing::ReadFileOrEmpty(path), "tenant_id: mine\n");
  // The mode is read again to show that the refused call did not tighten the file to 0600 either.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A symbolic link at the path is refused too, and its target is not touched.
  const std::string target = d.Path("target");
  const std::string link = d.Path("link.conf");
  // The link dangles, since target was not created. An existence check that follows links would
  // find nothing at this path, and a plain create would then make the target.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CreateConfigFile(link));
  EXPECT_FALSE(base::PathExists(target));
}

// A missing parent directory makes the open fail for a reason other than an existing file, so the
// message is the bare open error, without the advice to remove the file.
TEST(CreateConfigFile, OtherErrorsAreReturnedUnchanged) {
  ConfigDir d;
  const std::string path = d.Path("no/such/dir/stelvarin.conf");
  auto st = CreateConfigFile(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + path + ": No such file or directory");
}

TEST(CreateConfigFile, LoadsOnlyOnceTenantAndKeyAreSet) {
  ConfigDir d;
  const std::string path = d.Path("stelvarin.conf");
  ASSERT_TRUE(CreateConfigFile(path));
  // The example's tenant_id value has 9 characters and the rule wants 10, so an unedited file does
  // not load.
  auto c = LoadConfig(path, d.opts());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "configuration validation failed: tenant_id must be exactly 10 characters, got 9");

  std::string text = testing::ReadFileOrEmpty(path);
  std::string edited;
  for (const auto& line : base::Split(text, "\n")) {
    if (line.starts_with("tenant_id:")) {
      edited += "tenant_id: T123456789\n";
    } else if (line.starts_with("api_key:")) {
      edited += "api_key: " + ConfigDir::ValidKey() + "\n";
    } else {
      edited += line + "\n";
    }
  }
  // Mode 0600 matters here because the test expects no warnings at the end, and a wider mode such
  // as 0640 adds one.
  d.dir().WriteFile("stelvarin.conf", edited, 0600);
  c = LoadConfig(path, d.opts());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->TenantID, "T123456789");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_THAT(c->Warnings, ::testing::IsEmpty());
}

}  // namespace
}  // namespace stelvarin::config
