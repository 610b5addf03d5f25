/*
 * Turns a configuration file into a checked Config. LoadConfig opens the file, sets the defaults
 * that a line may override, and has readLines split the bytes into lines; applyLine looks each key
 * up in keyTable and calls the setter found there, which writes into the Config through LoadState.
 * Afterwards LoadConfig fills in fields still empty or zero, validates, and derives paths from the
 * file's directory and the platform. The order matters: a value set before the reading gives way
 * to a line for its key, while one filled in after it replaces an empty or zero result.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "agentid/agentid.h"
#include "base/build_info.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/trusted_open.h"
#include "config/config.h"
#include "config/parse.h"
#include "dsm/dsm.h"

namespace stelvarin::config {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;
using base::TrimSpace;
using detail::isTruthy;
using detail::parseInt;
using detail::parseSeconds;
using detail::splitInterfaces;
using detail::splitList;

// The operating system whose conventions the default paths follow.
constexpr std::string_view kOS = "freebsd";
// The installation id's default file on this platform.
// A line may hold at most this many bytes including its line feed.
constexpr size_t kMaxLine = 65536;

// Handed to each setter during one read. It only refers to the Config being built, which must
// therefore outlive it.
struct LoadState {
  Config& c;
  // Tells "spool_dir: off" from no spool_dir line at all. On Synology the first keeps the path
  // empty, while the second gives a directory beside the file.
  bool spool_dir_set = false;
};

using Apply = void (*)(LoadState&, const std::string&);

std::string trimmed(const std::string& v) { return std::string(TrimSpace(v)); }

// Adds to what earlier lines gave, so "fim_roots: /a" followed by "file_integrity_roots: /b" ends
// as /a, /b. A value with no items changes nothing.
void appendList(std::vector<std::string>& list, const std::string& v) {
  for (auto& item : splitList(v)) list.push_back(std::move(item));
}

// A later line replaces the list, but an empty value keeps the earlier one.
void setInterfaces(std::vector<std::string>& list, const std::string& v) {
  if (!v.empty()) list = splitInterfaces(v);
}

// Text that does not parse, zero and negative numbers leave the field as it was, whether that is
// the default or an earlier line's number.
void setPositiveInt(int& field, const std::string& v) {
  if (auto n = parseInt(v); n && *n > 0) field = *n;
}

// Zero is a real value here, midnight. With a start hour of 1, "24" leaves 1 in place and "0"
// stores 0.
void setHour(int& field, const std::string& v) {
  if (auto n = parseInt(v); n && *n >= 0 && *n <= 23) field = *n;
}

// Unlike setPositiveSeconds this stores zero and negative values. LoadConfig later replaces zero
// with the default, so "0" ends as 120 seconds, but a negative number reaches Validate unchanged.
void setSeconds(Duration& field, const std::string& v) {
  if (auto d = parseSeconds(v)) field = *d;
}

// Zero and negative values are dropped at once, so a good earlier line for the same key survives a
// later "0".
void setPositiveSeconds(Duration& field, const std::string& v) {
  if (auto d = parseSeconds(v); d && *d > Duration::zero()) field = *d;
}

// Records that the file mentioned the switch at all, on or off. Turning it off leaves the scope
// alone, so "on" followed by "off" ends with FIM false and scope "full".
void setFIM(LoadState& s, const std::string& v) {
  bool on = isTruthy(v);
  s.c.FIMExplicit = true;
  s.c.Collectors.FIM = on;
  if (on) s.c.FIMScope = "full";
}

// The words off, none and disabled, in any case, mean the same as an empty value. Trimming first
// lets a quoted "  off " match too.
void setSpoolDir(LoadState& s, const std::string& v) {
  std::string dir = trimmed(v);
  if (base::EqualFold(dir, "off") || base::EqualFold(dir, "none") ||
      base::EqualFold(dir, "disabled")) {
    dir.clear();
  }
  s.c.SpoolDir = std::move(dir);
  s.spool_dir_set = true;
}

// Drops all trailing slashes. If there is no other character, find_last_not_of gives npos and npos
// + 1 wraps to 0, so "///" becomes empty and LoadConfig later puts the default URL in.
void setServerURL(LoadState& s, const std::string& v) {
  s.c.ServerURL = v.substr(0, v.find_last_not_of('/') + 1);
}

// Sets four toggles in one go, so the order in the file decides: a later "enable_security_ports:
// on" wins over "enable_security: off", while an earlier one is lost.
void setSecurityGroup(LoadState& s, const std::string& v) {
  bool on = isTruthy(v);
  auto& t = s.c.Collectors;
  t.SecurityAuth = t.SecuritySSHConfig = t.SecurityPorts = t.SecurityPackages = on;
}

// Each macro makes a lambda for one table row. None of them captures, which is what lets them
// convert to the plain function pointer Apply. TEXT keeps blanks that quotes protected and TRIMMED
// removes them; LIST replaces the earlier list where APPEND extends it.
#define TEXT(field) [](LoadState& s, const std::string& v) { s.c.field = v; }
#define TRIMMED(field) [](LoadState& s, const std::string& v) { s.c.field = trimmed(v); }
#define SECRET(field) [](LoadState& s, const std::string& v) { s.c.field = Secret(v); }
#define FLAG(field) [](LoadState& s, const std::string& v) { s.c.field = isTruthy(v); }
#define APPEND(field) [](LoadState& s, const std::string& v) { appendList(s.c.field, v); }
#define LIST(field) [](LoadState& s, const std::string& v) { s.c.field = splitList(v); }
#define IFACES(field) [](LoadState& s, const std::string& v) { setInterfaces(s.c.field, v); }
#define CALL(fn, field) [](LoadState& s, const std::string& v) { fn(s.c.field, v); }

// Every key the file may hold, aliases included. Keys are matched exactly.
const std::unordered_map<std::string_view, Apply>& keyTable() {
  // Built on the first call and kept for the life of the program. The string_view keys point at
  // string literals, so they do not dangle. An alias is a row of its own with the same setter,
  // which is why the later of "server" and "server_url" wins.
  static const std::unordered_map<std::string_view, Apply> table{
      {"tenant_id", TEXT(TenantID)},
      {"customer_id", TEXT(TenantID)},
      {"api_key", SECRET(APIKey)},
      {"server_url", setServerURL},
      {"server", setServerURL},
      {"tls_skip_verify", FLAG(TLSSkipVerify)},
      {"tls_ca_cert", TEXT(TLSCACert)},
      {"hostname", TEXT(Hostname)},
      {"log_level", TEXT(LogLevel)},
      {"log_file", TEXT(LogFile)},
      {"logfile", TEXT(LogFile)},

      {"self_update", FLAG(SelfUpdate.Enabled)},
      {"self_update_window_start", CALL(setHour, SelfUpdate.WindowStartHour)},
      {"self_update_window_end", CALL(setHour, SelfUpdate.WindowEndHour)},
      {"self_update_url", TEXT(SelfUpdate.URLTemplate)},
      {"self_update_signers", LIST(SelfUpdate.Signers)},
      {"self_update_signer", LIST(SelfUpdate.Signers)},

      {"enable_cpu", FLAG(Collectors.CPU)},
      {"enable_memory", FLAG(Collectors.Memory)},
      {"enable_system", FLAG(Collectors.System)},
      {"enable_disk", FLAG(Collectors.Disk)},
      {"enable_network", FLAG(Collectors.Network)},
      {"enable_containers", FLAG(Collectors.Container)},
      {"enable_container", FLAG(Collectors.Container)},
      {"enable_docker", FLAG(Collectors.Container)},
      {"enable_vms", FLAG(Collectors.VM)},
      {"enable_vm", FLAG(Collectors.VM)},
      {"enable_security_auth", FLAG(Collectors.SecurityAuth)},
      {"enable_security_sshconfig", FLAG(Collectors.SecuritySSHConfig)},
      {"enable_security_ports", FLAG(Collectors.SecurityPorts)},
      {"enable_security_packages", FLAG(Collectors.SecurityPackages)},
      {"enable_security", setSecurityGroup},
      {"enable_opnsense", FLAG(Collectors.OPNsense)},
      {"enable_synology", FLAG(Collectors.Synology)},
      {"enable_security_lang_packages", FLAG(Collectors.SecurityLangPackages)},
      {"enable_language_packages", FLAG(Collectors.SecurityLangPackages)},
      {"enable_cis", FLAG(Collectors.CIS)},
      {"enable_fim", setFIM},
      {"enable_file_integrity", setFIM},
      {"k8s_enable_jobs", FLAG(Collectors.K8sJobs)},
      {"k8s_enable_availability", FLAG(Collectors.K8sAvailability)},
      {"k8s_enable_resources", FLAG(Collectors.K8sResources)},
      {"k8s_enable_cnpg", FLAG(Collectors.K8sCNPG)},
      {"k8s_enable_ingress", FLAG(Collectors.K8sIngress)},
      {"k8s_enable_ingress_logs", FLAG(Collectors.K8sIngressLogs)},
      {"enable_kubernetes", FLAG(Collectors.Kubernetes)},
      {"enable_k8s", FLAG(Collectors.Kubernetes)},

      {"language_package_roots", APPEND(LangPackageRoots)},
      {"lang_package_roots", APPEND(LangPackageRoots)},
      {"fim_manifest_path", TRIMMED(FIMManifestPath)},
      {"fim_roots", APPEND(FIMRoots)},
      {"file_integrity_roots", APPEND(FIMRoots)},
      {"k8s_ingress_logs_namespace",
       [](LoadState& s, const std::string& v) {
         // An empty value must not wipe the default namespace, so it is ignored.
         if (std::string ns = trimmed(v); !ns.empty()) s.c.K8sIngressLogsNamespace = ns;
       }},
      {"k8s_cache_budget_mib", CALL(setPositiveInt, K8sCacheBudgetMiB)},
      {"spool_volume", TRIMMED(SpoolVolume)},
      {"spool_dir", setSpoolDir},
      {"agent_id_file", TRIMMED(AgentIDFile)},
      {"tripwire_canaries", APPEND(TripwireCanaries)},
      {"tripwire_folders", APPEND(TripwireFolders)},
      {"tripwire_state_path", TRIMMED(TripwireStatePath)},
      {"tripwire_walk_minutes", CALL(setPositiveInt, TripwireWalkMinutes)},
      {"synology_status_dir", TEXT(SynologyStatusDir)},
      {"enable_fim_realtime", FLAG(FIMRealtime)},

      {"network_interfaces", IFACES(Network.MonitoredInterfaces)},
      {"network_exclude", IFACES(Network.ExcludeInterfaces)},

      {"container_runtime", TEXT(Container.ContainerRuntime)},
      {"container_socket", TEXT(Container.ContainerSocket)},
      {"container_stats_interval", CALL(setSeconds, Container.StatsInterval)},

      {"vm_hypervisor", TEXT(VM.VMHypervisor)},
      {"vm_include", LIST(VM.VMInclude)},
      {"vm_exclude", LIST(VM.VMExclude)},
      {"vm_stats_interval", CALL(setSeconds, VM.StatsInterval)},
      {"libvirt_uri", TEXT(VM.LibvirtURI)},
      {"libvirt_socket", TEXT(VM.LibvirtSocket)},
      {"proxmox_api", TEXT(VM.ProxmoxAPI)},
      {"proxmox_username", TEXT(VM.ProxmoxUsername)},
      {"proxmox_password", SECRET(VM.ProxmoxPassword)},
      {"proxmox_token_id", TEXT(VM.ProxmoxTokenID)},
      {"proxmox_token_secret", SECRET(VM.ProxmoxTokenSecret)},
      {"proxmox_node", TEXT(VM.ProxmoxNode)},
      {"proxmox_skip_tls_verify", FLAG(VM.ProxmoxSkipTLSVerify)},
      {"vm_timeout", CALL(setPositiveSeconds, VM.VMTimeout)},
      {"vm_cache_timeout", CALL(setPositiveSeconds, VM.VMCacheTimeout)},
      {"vm_parallel_stats", CALL(setPositiveInt, VM.VMParallelStats)},

      {"enable_mysql", FLAG(Database.EnableMySQL)},
      {"mysql_socket", TEXT(Database.MySQLSocket)},
      {"mysql_host", TEXT(Database.MySQLHost)},
      {"mysql_user", TEXT(Database.MySQLUser)},
      {"mysql_password", SECRET(Database.MySQLPassword)},
      {"enable_postgresql", FLAG(Database.EnablePostgreSQL)},
      {"postgresql_socket", TEXT(Database.PostgreSQLSocket)},
      {"postgresql_host", TEXT(Database.PostgreSQLHost)},
      {"postgresql_user", TEXT(Database.PostgreSQLUser)},
      {"postgresql_password", SECRET(Database.PostgreSQLPassword)},
      {"postgresql_database", TEXT(Database.PostgreSQLDatabase)},

      {"enable_process_monitoring", FLAG(Process.EnableProcessMonitoring)},
  };
  return table;
}

#undef TEXT
#undef TRIMMED
#undef SECRET
#undef FLAG
#undef APPEND
#undef LIST
#undef IFACES
#undef CALL

// Blank lines, comments, lines without a colon and unknown keys are skipped without an error or a
// warning, so a misspelt key simply has no effect. Only the first colon separates: "hostname:
// h1:x" has the value h1:x.
void applyLine(LoadState& state, std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line[0] == '#') return;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view key = TrimSpace(line.substr(0, colon));
  const auto& table = keyTable();
  auto it = table.find(key);
  if (it == table.end()) return;
  it->second(state, detail::parseValue(line.substr(colon + 1)));
}

// Reads the file line by line and applies every line. A line ends at a line feed (one carriage
// return before it is dropped); a line longer than the limit stops the reading.
base::Status readLines(int fd, const std::string& path, LoadState& state) {
  // Holds the start of a line that ran past the end of the last read; it is empty when the next
  // byte begins a new line.
  std::string pending;
  char buf[16384];
  size_t line_no = 0;
  auto too_long = [&] {
    // line_no counts finished lines, so the one being read is line_no + 1.
    return Fail(fmt::format("line {} is too long (more than {} bytes with its line end)",
                            line_no + 1, kMaxLine));
  };
  auto finish_line = [&](std::string_view line) {
    ++line_no;
    // This comes after the length test, so the carriage return counts towards the limit.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    applyLine(state, line);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // The line feed is not in part, so >= leaves room for it: 65535 bytes pass and 65536 do not.
      // Testing before the append also keeps pending below the limit, however long the line is.
      if (pending.size() + part.size() >= kMaxLine) return too_long();
      if (nl == std::string_view::npos) {
        pending.append(part);
        break;
      }
      if (pending.empty()) {
        finish_line(part);
      } else {
        pending.append(part);
        finish_line(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) finish_line(pending);
  return base::Ok();
}

// Follows symbolic links and treats any stat failure, a denied directory included, as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<Config> LoadConfig(const std::string& path, const LoadOptions& opts) {
  // Only a regular file is read: a FIFO would block the start for ever, a device never end.
  auto opened = base::OpenRegularFile(path);
  // Wrapping keeps the cause, so a missing file can still be recognised with base::Is and
  // kNotExist.
  if (!opened) return Fail(opened.error().Wrap("failed to open config file"));
  base::UniqueFd fd = std::move(*opened);

  Config c;
  // The check works on the open descriptor, so its findings concern the very file that is read
  // next, even if the path is changed meanwhile. They are warnings and do not stop the load.
  c.Warnings =
      detail::checkConfigPermissions(fd.get(), path, opts.effective_uid.value_or(::geteuid()));
  // Set before the reading so that a self_update line overrides it; without such a line, a host
  // with the marker file has self-update off.
  c.SelfUpdate.Enabled = !exists(opts.opnsense_marker);
  // The ProgramData directory only matters for Windows, so none is passed.
  c.SpoolDir = detail::defaultSpoolDir(kOS, "");

  LoadState state{c};
  if (auto st = readLines(fd.get(), path, state); !st) {
    return Fail(st.error().Wrap("error reading config file"));
  }
  fd.reset();

  // These two run ahead of Validate, so their messages do not carry the validation prefix.
  if (c.TenantID.empty()) return Fail("tenant_id is required");
  if (c.APIKey.empty()) return Fail("api_key is required");

  // From here on an empty string or a zero stands for "not set". A file that says "log_level:"
  // with no value therefore gets info, the same as one without the line.
  if (c.ServerURL.empty()) c.ServerURL = base::DefaultServerURL();
  if (c.LogLevel.empty()) c.LogLevel = "info";
  if (c.Container.ContainerRuntime.empty()) c.Container.ContainerRuntime = "auto";
  if (c.Container.StatsInterval == Duration::zero()) c.Container.StatsInterval = 120s;
  if (c.VM.VMHypervisor.empty()) c.VM.VMHypervisor = "auto";
  if (c.VM.StatsInterval == Duration::zero()) c.VM.StatsInterval = 120s;
  if (c.VM.VMTimeout == Duration::zero()) c.VM.VMTimeout = 30s;
  if (c.VM.VMCacheTimeout == Duration::zero()) c.VM.VMCacheTimeout = 300s;
  if (c.VM.VMParallelStats == 0) c.VM.VMParallelStats = 5;
  if (c.Process.ConfigFetchInterval == Duration::zero()) c.Process.ConfigFetchInterval = 300s;
  if (c.Process.ConfigEndpoint.empty()) c.Process.ConfigEndpoint = "/agent/processes";
  // Copies of the toggles, taken after the reading so that they agree with the last line for each
  // key.
  c.Network.EnableNetwork = c.Collectors.Network;
  c.Container.EnableContainers = c.Collectors.Container;
  c.VM.EnableVMs = c.Collectors.VM;

  if (auto st = c.Validate(); !st) {
    return Fail(st.error().Wrap("configuration validation failed"));
  }

  const std::string config_dir = base::DirPath(path);
  if (c.TripwireStatePath.empty()) {
    c.TripwireStatePath = base::JoinPath({config_dir, "tripwire.json"});
  }
  const bool synology = dsm::Is(opts.synology_marker);
  if (c.AgentIDFile.empty()) {
    // value_or evaluates its argument first, so the environment is read even when opts.in_pod is
    // set; the given value still wins. An empty variable counts as not being in a pod.
    bool in_pod = opts.in_pod.value_or([] {
      const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
      return host != nullptr && *host != '\0';
    }());
    c.AgentIDFile = agentid::Path("freebsd", "", path, synology, in_pod);
  }
  if (synology) {
    // Testing SpoolDir for empty would not do: it holds the platform default when there was no
    // line, and it is empty when the file says off.
    if (!state.spool_dir_set) c.SpoolDir = base::JoinPath({config_dir, "spool"});
    if (c.FIMManifestPath.empty()) {
      c.FIMManifestPath = base::JoinPath({config_dir, "fim-manifest"});
    }
  }
  return c;
}

}  // namespace stelvarin::config
