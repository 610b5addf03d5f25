#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "dsm/dsm.h"

namespace stelvarin::config {

using base::Duration;
using base::Secret;

// Where the command line looks for the configuration file unless told otherwise.
inline constexpr const char* kDefaultConfigPath = "/usr/local/etc/stelvarin/stelvarin.conf";
// Present on OPNsense firewalls; self-update is off there by default.
inline constexpr const char* kOPNsenseMarkerPath = "/usr/local/opnsense/version/core";

struct SelfUpdateConfig {
  bool Enabled = true;
  int WindowStartHour = 1;
  int WindowEndHour = 5;
  std::string URLTemplate;
  std::vector<std::string> Signers;
};

// One switch per collector; every one is on unless the file says otherwise, except
// K8sIngressLogs.
struct CollectorToggles {
  bool CPU = true;
  bool Memory = true;
  bool System = true;
  bool Disk = true;
  bool Network = true;
  bool Container = true;
  bool VM = true;
  bool SecurityAuth = true;
  bool SecuritySSHConfig = true;
  bool SecurityPorts = true;
  bool SecurityPackages = true;
  bool OPNsense = true;
  bool Synology = true;
  bool SecurityLangPackages = true;
  bool CIS = true;
  bool FIM = true;
  bool K8sJobs = true;
  bool K8sAvailability = true;
  bool K8sResources = true;
  bool K8sCNPG = true;
  bool K8sIngress = true;
  bool K8sIngressLogs = false;
  bool Kubernetes = true;
};

struct NetworkConfig {
  bool EnableNetwork = false;
  std::vector<std::string> MonitoredInterfaces;
  std::vector<std::string> ExcludeInterfaces;
};

struct ContainerConfig {
  bool EnableContainers = false;
  std::string ContainerRuntime;
  std::string ContainerSocket;
  std::vector<std::string> ContainerInclude;
  std::vector<std::string> ContainerExclude;
  Duration StatsInterval{0};
};

// Settings of the virtual-machine feature; parsed and validated, not used on this platform.
struct VMConfig {
  bool EnableVMs = false;
  std::string VMHypervisor;
  std::vector<std::string> VMInclude;
  std::vector<std::string> VMExclude;
  Duration StatsInterval{0};
  std::string LibvirtURI;
  std::string LibvirtSocket;
  std::string ProxmoxAPI;
  std::string ProxmoxUsername;
  Secret ProxmoxPassword;
  std::string ProxmoxTokenID;
  Secret ProxmoxTokenSecret;
  std::string ProxmoxNode;
  bool ProxmoxSkipTLSVerify = false;
  Duration VMTimeout{0};
  Duration VMCacheTimeout{0};
  int VMParallelStats = 0;
};

struct DatabaseConfig {
  bool EnableMySQL = false;
  std::string MySQLSocket;
  std::string MySQLHost;
  std::string MySQLUser;
  Secret MySQLPassword;
  bool EnablePostgreSQL = false;
  std::string PostgreSQLSocket;
  std::string PostgreSQLHost;
  std::string PostgreSQLUser;
  Secret PostgreSQLPassword;
  std::string PostgreSQLDatabase;
};

struct ProcessConfig {
  bool EnableProcessMonitoring = false;
  Duration ConfigFetchInterval{0};
  std::string ConfigEndpoint;
};

// Settings of the system collector; not read from the file (the agent builds one).
struct SystemConfig {
  bool Enabled = false;
  bool CollectUptime = false;
};

// Config is the parsed configuration file. LoadConfig makes it; a default-constructed one holds
// the defaults that apply before the file is read.
struct Config {
  std::string TenantID;
  Secret APIKey;
  std::string ServerURL;
  bool TLSSkipVerify = false;
  std::string TLSCACert;
  std::string Hostname;
  std::string LogLevel;
  std::string LogFile;
  SelfUpdateConfig SelfUpdate;
  CollectorToggles Collectors;
  std::vector<std::string> LangPackageRoots;
  std::string FIMManifestPath;
  std::vector<std::string> FIMRoots;
  std::string K8sIngressLogsNamespace = "ingress-nginx";
  // Mebibytes of decoded objects the Kubernetes caches of all kinds may hold together.
  int K8sCacheBudgetMiB = 256;
  std::string SpoolVolume;
  std::string SpoolDir;
  std::string AgentIDFile;
  std::vector<std::string> TripwireCanaries;
  std::vector<std::string> TripwireFolders;
  std::string TripwireStatePath;
  int TripwireWalkMinutes = 0;
  std::string SynologyStatusDir;
  std::string FIMScope = "credentials";
  bool FIMExplicit = false;
  bool FIMRealtime = false;
  NetworkConfig Network;
  ContainerConfig Container;
  VMConfig VM;
  DatabaseConfig Database;
  ProcessConfig Process;
  // Non-fatal findings of loading (permission warnings), for the command to log.
  std::vector<std::string> Warnings;

  // Validate rejects a configuration the agent cannot run with; the error names the first
  // problem found. An empty VMHypervisor or ContainerRuntime becomes "auto" when its feature is
  // on.
  base::Status Validate();
};

// ValidateDatabaseHost refuses a database host setting (key names it in the message) that
// names a port and leaves it empty ("db:", "[::1]:"); Validate applies it to "mysql_host" and
// "postgresql_host".
base::Status ValidateDatabaseHost(std::string_view key, std::string_view host);

// Platform facts that loading looks at. The defaults are this machine's real marker files; tests
// point them elsewhere.
struct LoadOptions {
  std::string opnsense_marker = kOPNsenseMarkerPath;
  std::string synology_marker = dsm::kMarkerPath;
  // The effective user id the permission check compares the file's owner with; unset means the
  // process's own.
  std::optional<uid_t> effective_uid;
  // Whether the agent runs inside a Kubernetes pod; unset means KUBERNETES_SERVICE_HOST decides.
  std::optional<bool> in_pod;
};

// LoadConfig reads the configuration file at path, fills defaults, validates it and derives the
// paths that depend on the file's location. A missing file gives an error of kind
// base::kNotExist inside "failed to open config file: ...".
base::Result<Config> LoadConfig(const std::string& path, const LoadOptions& opts = {});

// CreateConfigFile writes the commented example configuration to path, created exclusively with
// mode 0600; an existing file is refused and left untouched.
base::Status CreateConfigFile(const std::string& path);

// The text CreateConfigFile writes.
std::string ExampleConfig();

}  // namespace stelvarin::config
