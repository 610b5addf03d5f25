/*
 * Exercises LoadConfig key by key, along with the detail helpers behind it. Most tests write a
 * small body through ConfigDir, load it with mustLoad and read fields back. Where many keys share
 * a rule, a table pairs each key with a getter lambda and one loop runs the same inputs over all
 * of them. Tests of failing input look at the error text, so a change of wording in the loader
 * shows up here. The last tests call parseValue, isTruthy and defaultSpoolDir without a file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/error.h"
#include "config/config.h"
#include "config/config_test_util.h"
#include "config/parse.h"

namespace stelvarin::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Loads body (after a valid tenant and key) and fails the test when loading fails.
Config mustLoad(ConfigDir& d, const std::string& body) {
  auto c = d.LoadValid(body);
  // EXPECT is used because ASSERT needs a function that returns void. The message with c.error()
  // is built only on failure; the caller then gets a default Config, so further mismatches may
  // follow from the first.
  EXPECT_TRUE(c.has_value()) << body << "\n-> " << c.error().Text();
  return c.value_or(Config{});
}

// Pins what a file with only a tenant and a key yields. The values come from three places: the
// initial values in Config, those LoadConfig sets before the reading, and those it fills in for
// empty or zero fields. A changed default has to be changed here as well.
TEST(LoadConfig, MinimalFileGetsEveryDefault) {
  ConfigDir d;
  Config c = mustLoad(d, "");
  EXPECT_EQ(c.TenantID, "abcdefghij");
  EXPECT_EQ(c.APIKey.Reveal(), ConfigDir::ValidKey());
  EXPECT_EQ(c.ServerURL, base::DefaultServerURL());
  EXPECT_FALSE(c.TLSSkipVerify);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogFile, "");
  EXPECT_TRUE(c.SelfUpdate.Enabled);
  EXPECT_EQ(c.SelfUpdate.WindowStartHour, 1);
  EXPECT_EQ(c.SelfUpdate.WindowEndHour, 5);
  const CollectorToggles& t = c.Collectors;
  for (bool on : {t.CPU,
                  t.Memory,
                  t.System,
                  t.Disk,
                  t.Network,
                  t.Container,
                  t.VM,
                  t.SecurityAuth,
                  t.SecuritySSHConfig,
                  t.SecurityPorts,
                  t.SecurityPackages,
                  t.OPNsense,
                  t.Synology,
                  t.SecurityLangPackages,
                  t.CIS,
                  t.FIM,
                  t.K8sJobs,
                  t.K8sAvailability,
                  t.K8sResources,
                  t.K8sCNPG,
                  t.K8sIngress,
                  t.Kubernetes}) {
    EXPECT_TRUE(on);
  }
  EXPECT_FALSE(t.K8sIngressLogs);
  EXPECT_EQ(c.FIMScope, "credentials");
  EXPECT_FALSE(c.FIMExplicit);
  EXPECT_FALSE(c.FIMRealtime);
  EXPECT_EQ(c.FIMManifestPath, "");
  EXPECT_EQ(c.K8sIngressLogsNamespace, "ingress-nginx");
  EXPECT_EQ(c.K8sCacheBudgetMiB, 256);
  EXPECT_EQ(c.SpoolDir, "/var/db/stelvarin/spool");
  EXPECT_EQ(c.AgentIDFile, "/var/db/stelvarin/agent-id");
  EXPECT_EQ(c.TripwireStatePath, d.Path("tripwire.json"));
  // Zero is the default and stays, as LoadConfig has no later fill-in for this field.
  EXPECT_EQ(c.TripwireWalkMinutes, 0);
  EXPECT_TRUE(c.Network.EnableNetwork);
  EXPECT_TRUE(c.Container.EnableContainers);
  EXPECT_EQ(c.Container.ContainerRuntime, "auto");
  EXPECT_EQ(c.Container.StatsInterval, 120s);
  EXPECT_THAT(c.Container.ContainerInclude, IsEmpty());
  EXPECT_TRUE(c.VM.EnableVMs);
  EXPECT_EQ(c.VM.VMHypervisor, "auto");
  EXPECT_EQ(c.VM.StatsInterval, 120s);
  EXPECT_EQ(c.VM.VMTimeout, 30s);
  EXPECT_EQ(c.VM.VMCacheTimeout, 300s);
  EXPECT_EQ(c.VM.VMParallelStats, 5);
  EXPECT_FALSE(c.Database.EnableMySQL);
  EXPECT_FALSE(c.Database.EnablePostgreSQL);
  EXPECT_FALSE(c.Process.EnableProcessMonitoring);
  EXPECT_EQ(c.Process.ConfigFetchInterval, 300s);
  EXPECT_EQ(c.Process.ConfigEndpoint, "/agent/processes");
  EXPECT_THAT(c.Warnings, IsEmpty());
}

// Text keys take the value as written; a quoted value keeps blanks and " #" inside the quotes.
TEST(LoadConfig, TextKeys) {
  struct Case {
    const char* key;
    std::function<std::string(const Config&)> get;
  };
  // Each getter reads the field its key should reach, which also catches a keyTable row that names
  // the wrong field. Secrets are compared through Reveal.
  const Case cases[] = {
      {"hostname", [](const Config& c) { return c.Hostname; }},
      {"log_file", [](const Config& c) { return c.LogFile; }},
      {"logfile", [](const Config& c) { return c.LogFile; }},
      {"self_update_url", [](const Config& c) { return c.SelfUpdate.URLTemplate; }},
      {"synology_status_dir", [](const Config& c) { return c.SynologyStatusDir; }},
      {"container_socket", [](const Config& c) { return c.Container.ContainerSocket; }},
      {"libvirt_uri", [](const Config& c) { return c.VM.LibvirtURI; }},
      {"libvirt_socket", [](const Config& c) { return c.VM.LibvirtSocket; }},
      {"proxmox_username", [](const Config& c) { return c.VM.ProxmoxUsername; }},
      {"proxmox_password", [](const Config& c) { return c.VM.ProxmoxPassword.Reveal(); }},
      {"proxmox_token_id", [](const Config& c) { return c.VM.ProxmoxTokenID; }},
      {"proxmox_token_secret", [](const Config& c) { return c.VM.ProxmoxTokenSecret.Reveal(); }},
      {"proxmox_node", [](const Config& c) { return c.VM.ProxmoxNode; }},
      {"mysql_socket", [](const Config& c) { return c.Database.MySQLSocket; }},
      {"mysql_host", [](const Config& c) { return c.Database.MySQLHost; }},
      {"mysql_user", [](const Config& c) { return c.Database.MySQLUser; }},
      {"mysql_password", [](const Config& c) { return c.Database.MySQLPassword.Reveal(); }},
      {"postgresql_socket", [](const Config& c) { return c.Database.PostgreSQLSocket; }},
      {"postgresql_host", [](const Config& c) { return c.Database.PostgreSQLHost; }},
      {"postgresql_user", [](const Config& c) { return c.Database.PostgreSQLUser; }},
      {"postgresql_password",
       [](const Config& c) { return c.Database.PostgreSQLPassword.Reveal(); }},
      {"postgresql_database", [](const Config& c) { return c.Database.PostgreSQLDatabase; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    ConfigDir d;
    EXPECT_EQ(tc.get(mustLoad(d, fmt::format("{}: plain value # note\n", tc.key))), "plain value");
    // Inside the quotes the leading blank, the " #" and the trailing blank all survive, and the
    // text after the closing quote is dropped.
    EXPECT_EQ(tc.get(mustLoad(d, fmt::format("{}:  \" a # b \" tail\n", tc.key))), " a # b ");
    EXPECT_EQ(tc.get(mustLoad(d, fmt::format("{}: first\n{}: second\n", tc.key, tc.key))),
              "second");
  }
}

// Trimmed text keys also drop blanks that quotes kept.
TEST(LoadConfig, TrimmedTextKeys) {
  struct Case {
    const char* key;
    std::function<std::string(const Config&)> get;
  };
  const Case cases[] = {
      {"fim_manifest_path", [](const Config& c) { return c.FIMManifestPath; }},
      {"spool_volume", [](const Config& c) { return c.SpoolVolume; }},
      {"spool_dir", [](const Config& c) { return c.SpoolDir; }},
      {"agent_id_file", [](const Config& c) { return c.AgentIDFile; }},
      {"tripwire_state_path", [](const Config& c) { return c.TripwireStatePath; }},
      {"k8s_ingress_logs_namespace", [](const Config& c) { return c.K8sIngressLogsNamespace; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    ConfigDir d;
    // parseValue hands over the blanks inside the quotes and the setter's own trim removes them;
    // the blank within the path stays.
    EXPECT_EQ(tc.get(mustLoad(d, fmt::format("{}: '  /srv/x y  '\n", tc.key))), "/srv/x y");
  }
  ConfigDir d;
  // An empty namespace is ignored, whereas the setters of the other trimmed keys store an empty
  // value.
  EXPECT_EQ(mustLoad(d, "k8s_ingress_logs_namespace: ''\n").K8sIngressLogsNamespace,
            "ingress-nginx");
}

TEST(LoadConfig, FlagKeys) {
  struct Case {
    const char* key;
    std::function<bool(const Config&)> get;
  };
  // The network, container and VM switches live in two places, the toggle and the copy LoadConfig
  // makes of it, so for them the "Yes" case passes only if both are true.
  const Case cases[] = {
      {"tls_skip_verify", [](const Config& c) { return c.TLSSkipVerify; }},
      {"self_update", [](const Config& c) { return c.SelfUpdate.Enabled; }},
      {"enable_cpu", [](const Config& c) { return c.Collectors.CPU; }},
      {"enable_memory", [](const Config& c) { return c.Collectors.Memory; }},
      {"enable_system", [](const Config& c) { return c.Collectors.System; }},
      {"enable_disk", [](const Config& c) { return c.Collectors.Disk; }},
      {"enable_network",
       [](const Config& c) { return c.Collectors.Network && c.Network.EnableNetwork; }},
      {"enable_containers",
       [](const Config& c) { return c.Collectors.Container && c.Container.EnableContainers; }},
      {"enable_container",
       [](const Config& c) { return c.Collectors.Container && c.Container.EnableContainers; }},
      {"enable_docker",
       [](const Config& c) { return c.Collectors.Container && c.Container.EnableContainers; }},
      {"enable_vms", [](const Config& c) { return c.Collectors.VM && c.VM.EnableVMs; }},
      {"enable_vm", [](const Config& c) { return c.Collectors.VM && c.VM.EnableVMs; }},
      {"enable_security_auth", [](const Config& c) { return c.Collectors.SecurityAuth; }},
      {"enable_security_sshconfig", [](const Config& c) { return c.Collectors.SecuritySSHConfig; }},
      {"enable_security_ports", [](const Config& c) { return c.Collectors.SecurityPorts; }},
      {"enable_security_packages", [](const Config& c) { return c.Collectors.SecurityPackages; }},
      {"enable_opnsense", [](const Config& c) { return c.Collectors.OPNsense; }},
      {"enable_synology", [](const Config& c) { return c.Collectors.Synology; }},
      {"enable_security_lang_packages",
       [](const Config& c) { return c.Collectors.SecurityLangPackages; }},
      {"enable_language_packages",
       [](const Config& c) { return c.Collectors.SecurityLangPackages; }},
      {"enable_cis", [](const Config& c) { return c.Collectors.CIS; }},
      {"k8s_enable_jobs", [](const Config& c) { return c.Collectors.K8sJobs; }},
      {"k8s_enable_availability", [](const Config& c) { return c.Collectors.K8sAvailability; }},
      {"k8s_enable_resources", [](const Config& c) { return c.Collectors.K8sResources; }},
      {"k8s_enable_cnpg", [](const Config& c) { return c.Collectors.K8sCNPG; }},
      {"k8s_enable_ingress", [](const Config& c) { return c.Collectors.K8sIngress; }},
      {"k8s_enable_ingress_logs", [](const Config& c) { return c.Collectors.K8sIngressLogs; }},
      {"enable_kubernetes", [](const Config& c) { return c.Collectors.Kubernetes; }},
      {"enable_k8s", [](const Config& c) { return c.Collectors.Kubernetes; }},
      {"enable_fim_realtime", [](const Config& c) { return c.FIMRealtime; }},
      {"proxmox_skip_tls_verify", [](const Config& c) { return c.VM.ProxmoxSkipTLSVerify; }},
      {"enable_mysql", [](const Config& c) { return c.Database.EnableMySQL; }},
      {"enable_postgresql", [](const Config& c) { return c.Database.EnablePostgreSQL; }},
      {"enable_process_monitoring",
       [](const Config& c) { return c.Process.EnableProcessMonitoring; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    ConfigDir d;
    EXPECT_TRUE(tc.get(mustLoad(d, fmt::format("{}: Yes\n", tc.key))));
    // An unknown word means off and not "keep the default": enable_cpu, for one, starts on and is
    // turned off by it.
    EXPECT_FALSE(tc.get(mustLoad(d, fmt::format("{}: truee\n", tc.key))));
    EXPECT_FALSE(tc.get(mustLoad(d, fmt::format("{}: on\n{}: 0\n", tc.key, tc.key))));
  }
}

// A false line still counts as an explicit choice, so FIMExplicit is true in both cases; with no
// line at all it stays false.
TEST(LoadConfig, FileIntegritySwitchSetsScopeAndExplicit) {
  for (const char* key : {"enable_fim", "enable_file_integrity"}) {
    SCOPED_TRACE(key);
    ConfigDir d;
    Config on = mustLoad(d, fmt::format("{}: true\n", key));
    EXPECT_TRUE(on.Collectors.FIM);
    EXPECT_TRUE(on.FIMExplicit);
    EXPECT_EQ(on.FIMScope, "full");
    Config off = mustLoad(d, fmt::format("{}: false\n", key));
    EXPECT_FALSE(off.Collectors.FIM);
    EXPECT_TRUE(off.FIMExplicit);
    EXPECT_EQ(off.FIMScope, "credentials");
    // A false line after a true one leaves the scope "full".
    EXPECT_EQ(mustLoad(d, fmt::format("{}: on\n{}: off\n", key, key)).FIMScope, "full");
  }
}

TEST(LoadConfig, SecurityGroupSwitchSetsOnlyItsFour) {
  ConfigDir d;
  Config c = mustLoad(d, "enable_security: no\n");
  EXPECT_FALSE(c.Collectors.SecurityAuth);
  EXPECT_FALSE(c.Collectors.SecuritySSHConfig);
  EXPECT_FALSE(c.Collectors.SecurityPorts);
  EXPECT_FALSE(c.Collectors.SecurityPackages);
  // Close in name but not part of the group, so it keeps its default of on, like the toggles
  // below.
  EXPECT_TRUE(c.Collectors.SecurityLangPackages);
  EXPECT_TRUE(c.Collectors.OPNsense);
  EXPECT_TRUE(c.Collectors.Synology);
  EXPECT_TRUE(c.Collectors.CIS);
  EXPECT_TRUE(c.Collectors.FIM);
  // A later single switch overrides the group.
  c = mustLoad(d, "enable_security: off\nenable_security_ports: on\n");
  EXPECT_TRUE(c.Collectors.SecurityPorts);
  EXPECT_FALSE(c.Collectors.SecurityAuth);
}

TEST(LoadConfig, ListKeys) {
  using Get = std::function<std::vector<std::string>(const Config&)>;
  struct Case {
    const char* key;
    Get get;
    bool appends;
  };
  const Case cases[] = {
      {"language_package_roots", [](const Config& c) { return c.LangPackageRoots; }, true},
      {"lang_package_roots", [](const Config& c) { return c.LangPackageRoots; }, true},
      {"fim_roots", [](const Config& c) { return c.FIMRoots; }, true},
      {"file_integrity_roots", [](const Config& c) { return c.FIMRoots; }, true},
      {"tripwire_canaries", [](const Config& c) { return c.TripwireCanaries; }, true},
      {"tripwire_folders", [](const Config& c) { return c.TripwireFolders; }, true},
      {"self_update_signers", [](const Config& c) { return c.SelfUpdate.Signers; }, false},
      {"self_update_signer", [](const Config& c) { return c.SelfUpdate.Signers; }, false},
      {"vm_include", [](const Config& c) { return c.VM.VMInclude; }, false},
      {"vm_exclude", [](const Config& c) { return c.VM.VMExclude; }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    ConfigDir d;
    // The first line gives a and b, since blank items are dropped, and the second gives c. Keys
    // that append end with a, b, c and keys that replace end with c alone.
    auto got = tc.get(mustLoad(d, fmt::format("{}: a , ,b,,\n{}: c\n", tc.key, tc.key)));
    if (tc.appends) {
      EXPECT_THAT(got, ElementsAre("a", "b", "c"));
    } else {
      EXPECT_THAT(got, ElementsAre("c"));
    }
  }
  ConfigDir d;
  EXPECT_THAT(mustLoad(d, "fim_roots: /a\nfile_integrity_roots: /b\n").FIMRoots,
              ElementsAre("/a", "/b"));
}

TEST(LoadConfig, InterfaceListsKeepEmptyEntriesAndIgnoreEmptyValues) {
  for (const char* key : {"network_interfaces", "network_exclude"}) {
    SCOPED_TRACE(key);
    ConfigDir d;
    auto get = [key](const Config& c) {
      return std::string(key) == "network_exclude" ? c.Network.ExcludeInterfaces
                                                   : c.Network.MonitoredInterfaces;
    };
    // Here blank items are kept: three commas make four entries, of which the second and the last
    // are empty.
    EXPECT_THAT(get(mustLoad(d, fmt::format("{}: em0, ,igb1,\n", key))),
                ElementsAre("em0", "", "igb1", ""));
    EXPECT_THAT(get(mustLoad(d, fmt::format("{}: em0\n{}: igb1\n", key, key))),
                ElementsAre("igb1"));
    // An empty value leaves the earlier list in place, where a text key would be cleared.
    EXPECT_THAT(get(mustLoad(d, fmt::format("{}: em0\n{}:\n", key, key))), ElementsAre("em0"));
  }
}

TEST(LoadConfig, NumberKeys) {
  using Get = std::function<int64_t(const Config&)>;
  auto secs = [](Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  struct Case {
    const char* key;
    Get get;
    int64_t fallback;  // what an ignored value leaves
    std::vector<std::pair<std::string, int64_t>> values;
  };
  // A plus sign is accepted and "07" is plain decimal 7. Text with a unit, fraction, exponent or
  // hex prefix is ignored as a whole, and so is a number too large to hold. Limits differ by key:
  // the hours take 0 but not 24, the counts need more than 0, and the two stats intervals store 0
  // and have it replaced by 120 later. For vm_stats_interval "-5" is kept, because only zero
  // counts as unset.
  const Case cases[] = {
      {"self_update_window_start",
       [](const Config& c) { return c.SelfUpdate.WindowStartHour; },
       1,
       {{"+5", 5}, {"0", 0}, {"23", 23}, {"24", 1}, {"-1", 1}, {"07", 7}, {"5h", 1}, {"", 1}}},
      {"self_update_window_end",
       [](const Config& c) { return c.SelfUpdate.WindowEndHour; },
       5,
       {{"+3", 3}, {"0", 0}, {"24", 5}, {"-1", 5}, {"2.5", 5}}},
      {"tripwire_walk_minutes",
       [](const Config& c) { return c.TripwireWalkMinutes; },
       0,
       {{"+5", 5},
        {"0", 0},
        {"-3", 0},
        {"15 # minutes", 15},
        {"1e3", 0},
        {"99999999999999999999", 0}}},
      {"k8s_cache_budget_mib",
       [](const Config& c) { return c.K8sCacheBudgetMiB; },
       256,
       {{"1024", 1024}, {"0", 256}, {"-64", 256}, {"1GiB", 256}}},
      {"vm_parallel_stats",
       [](const Config& c) { return c.VM.VMParallelStats; },
       5,
       {{"+7", 7}, {"0", 5}, {"-2", 5}, {"100", 100}, {"0x10", 5}}},
      {"vm_timeout",
       [&](const Config& c) { return secs(c.VM.VMTimeout); },
       30,
       {{"+5", 5}, {"0", 30}, {"-5", 30}, {"5s", 30}, {"'12'", 12}}},
      {"vm_cache_timeout",
       [&](const Config& c) { return secs(c.VM.VMCacheTimeout); },
       300,
       {{"+60", 60}, {"0", 300}, {"-1", 300}, {"1m", 300}}},
      {"container_stats_interval",
       [&](const Config& c) { return secs(c.Container.StatsInterval); },
       120,
       {{"+5", 5}, {"0", 120}, {"3600", 3600}, {"5.0", 120}, {"- 5", 120}}},
      {"vm_stats_interval",
       [&](const Config& c) { return secs(c.VM.StatsInterval); },
       120,
       {{"+5", 5}, {"0", 120}, {"-5", -5}, {"ten", 120}}},
  };
  for (const auto& tc : cases) {
    ConfigDir d;
    // Checks the fallback itself first, so the ignored values below are compared with a proven
    // default.
    EXPECT_EQ(tc.get(mustLoad(d, "")), tc.fallback) << tc.key;
    for (const auto& [value, want] : tc.values) {
      SCOPED_TRACE(fmt::format("{}: {}", tc.key, value));
      EXPECT_EQ(tc.get(mustLoad(d, fmt::format("{}: {}\n", tc.key, value))), want);
    }
  }
}

TEST(LoadConfig, TenantAndKeyAndAliases) {
  ConfigDir d;
  std::string key = ConfigDir::ValidKey();
  // Builds the file without LoadValid, whose head would already supply a tenant.
  auto load = [&](const std::string& tenant_line) {
    return d.Load(fmt::format("{}\napi_key: {}\n", tenant_line, key));
  };
  auto c = load("customer_id: abcdefghij");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->TenantID, "abcdefghij");
  // The value has ten characters only if the quotes protect the " #": two letters, blank, #, blank
  // and five more letters.
  c = load("tenant_id: \"ab # cdefg\"");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->TenantID, "ab # cdefg");
  // There is no blank before "#", so it belongs to the value, which again has ten characters.
  c = load("tenant_id: abcd#efghi");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->TenantID, "abcd#efghi");
  // Unquoted, a blank and "#" start a comment.
  c = load("tenant_id: ab # cdefg");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "configuration validation failed: tenant_id must be exactly 10 characters, got 2");
  // Keys are case-sensitive.
  c = load("Tenant_ID: abcdefghij");
  // The wrongly cased key is skipped as unknown, so the tenant stays empty and the check ahead of
  // Validate reports it.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tenant_id is required");
  c = d.Load("tenant_id: abcdefghij\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "api_key is required");
}

TEST(LoadConfig, ServerURLLosesTrailingSlashes) {
  ConfigDir d;
  EXPECT_EQ(mustLoad(d, "server_url: https://mon.example.com//\n").ServerURL,
            "https://mon.example.com");
  EXPECT_EQ(mustLoad(d, "server: http://10.0.0.1:8080/\n").ServerURL, "http://10.0.0.1:8080");
  // A value of slashes alone leaves an empty URL, which LoadConfig treats as unset.
  EXPECT_EQ(mustLoad(d, "server_url: ///\n").ServerURL, base::DefaultServerURL());
}

TEST(LoadConfig, TextServerAndTLSKeys) {
  ConfigDir d;
  std::string ca = d.dir().WriteFile("ca.pem", "pem");
  // All these lines go into one file, so the values also have to pass Validate together; a change
  // to its rules may need a change here.
  Config c = mustLoad(d, fmt::format("tls_ca_cert: {}\nlog_level: debug\nvm_hypervisor: xen\n"
                                     "container_runtime: podman\nproxmox_api: https://pve:8006\n"
                                     "proxmox_username: u@pve\n",
                                     ca));
  EXPECT_EQ(c.TLSCACert, ca);
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.VM.VMHypervisor, "xen");
  EXPECT_EQ(c.Container.ContainerRuntime, "podman");
  EXPECT_EQ(c.VM.ProxmoxAPI, "https://pve:8006");
}

TEST(LoadConfig, LineSyntax) {
  ConfigDir d;
  // Each line tries one syntax rule. The indented comment, the line without a colon, the unknown
  // key and the line with just a tab must be skipped without failing the load; the other four set
  // fields that are checked below.
  Config c = mustLoad(d,
                      "   # indented comment: hostname: nope\n"
                      "no colon here\n"
                      "unknown_key: 1\n"
                      "  hostname  :   h1:with:colons   \n"
                      "\t\n"
                      "log_file: /var/log/x.log#not-a-comment\n"
                      "tripwire_folders: '/a, /b' trailing\n"
                      "self_update_url: 'unterminated # cut\n");
  // The line is split at its first colon only, with blanks around key and value trimmed. The
  // commented mention of hostname had no effect.
  EXPECT_EQ(c.Hostname, "h1:with:colons");
  EXPECT_EQ(c.LogFile, "/var/log/x.log#not-a-comment");
  EXPECT_THAT(c.TripwireFolders, ElementsAre("/a", "/b"));
  // With no closing quote the opening one is an ordinary character, so the comment rule applies
  // and cuts at " #".
  EXPECT_EQ(c.SelfUpdate.URLTemplate, "'unterminated");
}

TEST(LoadConfig, CRLFLineEnds) {
  ConfigDir d;
  // The tenant must come out at exactly 10 characters, so a carriage return left on it would fail
  // the load. The quoted host name covers a return that follows a closing quote.
  auto c = d.Load("tenant_id: abcdefghij\r\napi_key: " + ConfigDir::ValidKey() +
                  "\r\nhostname: 'h1'\r\nlog_level: warn\r\n");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->TenantID, "abcdefghij");
  EXPECT_EQ(c->Hostname, "h1");
  EXPECT_EQ(c->LogLevel, "warn");
}

TEST(LoadConfig, LineLimitIs65536BytesWithLineEnd) {
  ConfigDir d;
  // The text "hostname: " takes 10 bytes, so 65525 letters bring the line to 65535; the line feed
  // makes it 65536, the longest that passes.
  std::string fits = "hostname: " + std::string(65535 - 10, 'h');
  ASSERT_EQ(fits.size(), 65535u);
  EXPECT_EQ(mustLoad(d, fits + "\n").Hostname.size(), 65525u);
  // The same line as the last one of the file, without a line end.
  EXPECT_EQ(mustLoad(d, fits).Hostname.size(), 65525u);
  // With a carriage return the line is one byte too long.
  auto c = d.LoadValid(fits + "\r\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "error reading config file: line 3 is too long (more than 65536 bytes with its line "
            "end)");
  // The limit holds for comments too, since the length is tested before the content is looked at.
  // This line spans several 16384-byte reads and is refused while still unfinished.
  c = d.LoadValid("# " + std::string(200000, '#') + "\n");
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), ::testing::StartsWith("error reading config file: line 3"));
  // Even without a line feed, 65536 bytes are one too many.
  c = d.LoadValid(fits + "h");
  EXPECT_FALSE(c);
}

TEST(LoadConfig, SpoolDirSwitchesOff) {
  // The last value has quoted blanks around the word, which the setter trims before comparing. The
  // empty one is a spool_dir line with nothing after the colon.
  for (const char* value : {"OFF", "none", "Disabled", "", "'  off '"}) {
    SCOPED_TRACE(value);
    ConfigDir d;
    EXPECT_EQ(mustLoad(d, fmt::format("spool_dir: {}\n", value)).SpoolDir, "");
    // On Synology a spool directory that the file does not mention is derived from the file's
    // directory. Here the file does mention it, so it has to stay empty.
    d.MarkSynology();
    EXPECT_EQ(mustLoad(d, fmt::format("spool_dir: {}\n", value)).SpoolDir, "");
  }
}

TEST(LoadConfig, SynologyDerivesPathsBesideTheFile) {
  ConfigDir d;
  d.MarkSynology();
  // With no lines for them, the spool and manifest paths land next to the configuration file,
  // while the agent id path is the same as without the marker.
  Config c = mustLoad(d, "");
  EXPECT_EQ(c.SpoolDir, d.Path("spool"));
  EXPECT_EQ(c.FIMManifestPath, d.Path("fim-manifest"));
  EXPECT_EQ(c.AgentIDFile, "/var/db/stelvarin/agent-id");
  c = mustLoad(d, "spool_dir: /srv/spool\nfim_manifest_path: /srv/fim\n");
  EXPECT_EQ(c.SpoolDir, "/srv/spool");
  EXPECT_EQ(c.FIMManifestPath, "/srv/fim");
}

TEST(LoadConfig, OPNsenseTurnsSelfUpdateOffUnlessTheFileSaysSo) {
  ConfigDir d;
  d.MarkOPNsense();
  // The marker only changes the value the file starts from, so an explicit line still turns
  // self-update on.
  EXPECT_FALSE(mustLoad(d, "").SelfUpdate.Enabled);
  EXPECT_TRUE(mustLoad(d, "self_update: true\n").SelfUpdate.Enabled);
}

TEST(LoadConfig, PathsDerivedFromTheFilesDirectory) {
  ConfigDir d;
  d.dir().WriteFile("etc/sub/agent.conf", ConfigDir::ValidHead());
  // The path is given in an untidy form to show that the derived one comes out without "./" and
  // doubled slashes.
  auto c = LoadConfig(d.Path("etc/./sub//agent.conf"), d.opts());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->TripwireStatePath, d.Path("etc/sub/tripwire.json"));
  EXPECT_EQ(mustLoad(d, "tripwire_state_path: /x/t.json\n").TripwireStatePath, "/x/t.json");
  EXPECT_EQ(mustLoad(d, "agent_id_file: /x/id\n").AgentIDFile, "/x/id");
}

TEST(LoadConfig, MissingFileIsNotFound) {
  ConfigDir d;
  std::string path = d.Path("missing.conf");
  auto c = LoadConfig(path, d.opts());
  ASSERT_FALSE(c);
  // The kind of the error survives the wrapping, so a caller can tell a missing file from other
  // failures without reading the text.
  EXPECT_TRUE(base::Is(c.error(), base::kNotExist));
  EXPECT_EQ(c.error().Text(),
            "failed to open config file: open " + path + ": No such file or directory");
}

// Special files are refused at once: a FIFO would block the start for ever and a device would
// be read without end.
TEST(LoadConfig, OnlyARegularFileIsRead) {
  ConfigDir d;
  std::string fifo = d.Path("fifo.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = d.Path("link.conf");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  // The list covers a FIFO, a link to it, a character device and a directory. The error names the
  // path that was passed, so for the link it is the link and not the FIFO.
  for (const std::string& path : {fifo, link, std::string("/dev/urandom"), d.dir().path()}) {
    auto c = LoadConfig(path, d.opts());
    ASSERT_FALSE(c) << path;
    EXPECT_FALSE(base::Is(c.error(), base::kNotExist));
    EXPECT_EQ(c.error().Text(), "failed to open config file: " + path + " is not a regular file");
  }
  // A link to a regular file is followed.
  std::string real = d.dir().WriteFile("real.conf", ConfigDir::ValidHead());
  std::string good_link = d.Path("good-link.conf");
  ASSERT_EQ(::symlink(real.c_str(), good_link.c_str()), 0);
  EXPECT_TRUE(LoadConfig(good_link, d.opts()));
}

TEST(LoadConfig, PermissionWarnings) {
  ConfigDir d;
  // Group read alone is enough for a warning, though the load succeeds. The file belongs to the
  // user running the test, so no owner warning joins it.
  std::string path = d.dir().WriteFile("agent.conf", ConfigDir::ValidHead(), 0640);
  auto c = LoadConfig(path, d.opts());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_THAT(c->Warnings,
              ElementsAre("config file " + path +
                          " has overly permissive mode 0640: it contains the agent API key and any "
                          "configured database/hypervisor passwords in cleartext; fix with: chmod "
                          "600 " +
                          path));
}

// Makes path look owned by somebody other than root and the agent: as root the file is given to
// another uid; otherwise the agent is told it runs as another uid. Returns (owner, agent uid).
std::pair<uid_t, uid_t> ownByStranger(const std::string& path) {
  if (::geteuid() == 0) {
    // A group of -1 tells chown to leave the group as it is.
    EXPECT_EQ(::chown(path.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    return {4242, 0};
  }
  // An ordinary user cannot give a file away, so the agent's uid is shifted instead: for uid 1000
  // the result is owner 1000 and agent 1001. The file must belong to the user running the test.
  return {::geteuid(), ::geteuid() + 1};
}

TEST(CheckConfigPermissions, OwnerAndModeWarningsInOrder) {
  ConfigDir d;
  std::string path = d.dir().WriteFile("agent.conf", ConfigDir::ValidHead(), 0600);
  auto [owner, agent] = ownByStranger(path);
  std::string owner_warning = fmt::format(
      "config file {} is owned by uid {}, which is neither root nor the agent's user (uid {}): "
      "that account can change where the agent reports and what it trusts; fix with: chown root "
      "{}",
      path, owner, agent, path);
  // The option stays set for both loads below. Without it LoadConfig would fall back to geteuid
  // and, for an ordinary user, take the file for the agent's own.
  d.opts().effective_uid = agent;
  auto c = LoadConfig(path, d.opts());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_THAT(c->Warnings, ElementsAre(owner_warning));

  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  c = LoadConfig(path, d.opts());
  ASSERT_TRUE(c) << c.error().Text();
  // The size is asserted because the lines below index the list. The mode warning comes first and
  // the owner warning second.
  ASSERT_EQ(c->Warnings.size(), 2u);
  EXPECT_THAT(c->Warnings[0], ::testing::HasSubstr("overly permissive mode 0666"));
  EXPECT_EQ(c->Warnings[1], owner_warning);
}

TEST(CheckConfigPermissions, StatFailureIsOneWarning) {
  // Descriptor -1 makes fstat fail with EBADF. Without stat data there is no mode or owner to
  // judge, so the failure is the only entry.
  EXPECT_THAT(detail::checkConfigPermissions(-1, "/etc/x.conf", 0),
              ElementsAre("could not stat config file /etc/x.conf for a permission check: fstat "
                          "/etc/x.conf: Bad file descriptor"));
}

TEST(ParseValue, Rules) {
  // Pairs of raw text and wanted value. A "#" starts a comment only after a blank or a tab, so one
  // at the very start or inside a word is kept. Quotes count only as a closed pair at the start:
  // the same kind ends the value, the other kind is ordinary text inside it, and whatever follows
  // is dropped. A lone or unclosed quote stays as a character.
  const std::pair<const char*, const char*> cases[] = {
      {"  value  ", "value"},
      {"value # comment", "value"},
      {"value\t# comment", "value"},
      {"value#kept", "value#kept"},
      {"# starts with hash", "# starts with hash"},
      {"\"quoted # kept \" dropped", "quoted # kept "},
      {"'single'x", "single"},
      {"'a\"b'", "a\"b"},
      {"\"\"", ""},
      {"\"", "\""},
      {"'open # cut", "'open"},
      {"\"open", "\"open"},
      {"", ""},
      {"a  #  b # c", "a"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(detail::parseValue(raw), want) << raw;
}

TEST(IsTruthy, Words) {
  // Neither letter case nor surrounding blanks matter.
  for (const char* t : {"1", "on", "ON", "yes", "Yes", "true", "TRUE", " true "}) {
    EXPECT_TRUE(detail::isTruthy(t)) << t;
  }
  // Only the full words and "1" count as on, so the short forms "y" and "t" and the number 2 are
  // off, as is an empty value.
  for (const char* f : {"0", "off", "no", "false", "", "y", "t", "2", "enabled"}) {
    EXPECT_FALSE(detail::isTruthy(f)) << f;
  }
}

TEST(DefaultSpoolDir, PerPlatform) {
  EXPECT_EQ(detail::defaultSpoolDir("freebsd", ""), "/var/db/stelvarin/spool");
  EXPECT_EQ(detail::defaultSpoolDir("linux", ""), "/var/lib/stelvarin/spool");
  // With no ProgramData directory given, the one on drive C stands in. The rest is joined with
  // forward slashes on this platform too.
  EXPECT_EQ(detail::defaultSpoolDir("windows", ""), "C:\\ProgramData/Stelvarin/spool");
  EXPECT_EQ(detail::defaultSpoolDir("windows", "D:\\PD"), "D:\\PD/Stelvarin/spool");
  // This system has no default and gets an empty path, the same value that "spool_dir: off"
  // leaves.
  EXPECT_EQ(detail::defaultSpoolDir("darwin", ""), "");
}

}  // namespace
}  // namespace stelvarin::config
