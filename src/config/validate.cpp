#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/build_info.h"
#include "config/config.h"
#include "config/parse.h"

namespace stelvarin::config {

using base::Fail;

namespace {

// A server URL's user info as its writer meant it is everything between "://" and the last "@".
// A "/", "?" or "#" in it ends the authority for a URL parser, which then takes the user name
// for the host and sends the request there, with the password in its port or path (and in
// every error text that shows the URL); white space and control characters make it no URL at
// all. Such a character must be percent-encoded. The message names the character only, never
// the text around it, which may be the password.
base::Status checkServerURLUserInfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return base::Ok();
  const std::string_view rest = url.substr(scheme_end + 3);
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return base::Ok();
  for (unsigned char c : rest.substr(0, at)) {
    std::string shown;
    if (c == '/' || c == '?' || c == '#') {
      shown = fmt::format("\"{}\"", static_cast<char>(c));
    } else if (c <= 0x20 || c == 0x7f) {
      shown = "white space or control character";
    } else {
      continue;
    }
    return Fail(fmt::format(
        "server_url holds an unencoded {} before its \"@\": percent-encode it (as %{:02X}) in a "
        "user name or password, or the \"@\" (as %40) in a path",
        shown, c));
  }
  return base::Ok();
}

}  // namespace

base::Status ValidateDatabaseHost(std::string_view key, std::string_view host) {
  // "host:" and "[v6]:" name a port and leave it out; the client library would take its own
  // default (or one from the environment) in its place, which may be another server. An IPv6
  // address without brackets ("fe80::") has no port part and is not meant here.
  if (!host.ends_with(':')) return base::Ok();
  const std::string_view h = host.substr(0, host.size() - 1);
  bool empty_port;
  if (h.starts_with('[')) {
    empty_port = h.size() >= 2 && h.back() == ']' &&
                 h.substr(1, h.size() - 2).find_first_of("[]") == std::string_view::npos;
  } else {
    empty_port = h.find_first_of(":[]") == std::string_view::npos;
  }
  if (!empty_port) return base::Ok();
  return Fail(fmt::format("{} {} has an empty port", key, host));
}

base::Status Config::Validate() {
  if (TenantID.empty()) return Fail("tenant_id is required");
  if (TenantID.size() != 10) {
    return Fail(fmt::format("tenant_id must be exactly 10 characters, got {}", TenantID.size()));
  }
  if (APIKey.empty()) return Fail("api_key is required");
  const std::string_view prefix = base::ApiKeyPrefix();
  if (APIKey.size() < 6 || !APIKey.Reveal().starts_with(prefix)) {
    return Fail(fmt::format("api_key must start with '{}'", prefix));
  }
  if (!ServerURL.empty() && !ServerURL.starts_with("http://") &&
      !ServerURL.starts_with("https://")) {
    return Fail("server_url must start with http:// or https://");
  }
  if (auto st = checkServerURLUserInfo(ServerURL); !st) return st;
  if (!TLSCACert.empty()) {
    struct stat st;
    // Only a missing file is refused here; other failures (such as permissions) surface when the
    // TLS client reads the file.
    if (::stat(TLSCACert.c_str(), &st) != 0 && errno == ENOENT) {
      return Fail(fmt::format("tls_ca_cert file not found: {}", TLSCACert));
    }
  }
  if (!LogLevel.empty() && LogLevel != "debug" && LogLevel != "info" && LogLevel != "warn" &&
      LogLevel != "error") {
    return Fail(
        fmt::format("invalid log_level: {} (must be debug, info, warn, or error)", LogLevel));
  }
  if (VM.EnableVMs) {
    if (VM.VMHypervisor.empty()) VM.VMHypervisor = "auto";
    if (VM.VMHypervisor.find("proxmox") != std::string::npos || !VM.ProxmoxAPI.empty()) {
      if (VM.ProxmoxAPI.empty()) return Fail("VM monitoring with Proxmox requires proxmox_api URL");
      if (VM.ProxmoxUsername.empty() && VM.ProxmoxTokenID.empty()) {
        return Fail(
            "VM monitoring with Proxmox requires either username/password or token "
            "authentication");
      }
    }
    if (VM.VMParallelStats < 0) return Fail("VM parallel_stats cannot be negative");
    if (VM.VMParallelStats > 100) return Fail("VM parallel_stats cannot exceed 100");
  }
  if (Container.EnableContainers) {
    if (Container.ContainerRuntime.empty()) Container.ContainerRuntime = "auto";
    const std::string& rt = Container.ContainerRuntime;
    if (rt != "auto" && rt != "docker" && rt != "podman" && rt != "containerd") {
      return Fail(fmt::format("invalid container_runtime: {}", rt));
    }
    if (Container.StatsInterval != Duration::zero() &&
        Container.StatsInterval < std::chrono::seconds(5)) {
      return Fail("container stats_interval must be at least 5 seconds");
    }
  }
  if (Process.EnableProcessMonitoring && !Process.ConfigEndpoint.empty() &&
      !Process.ConfigEndpoint.starts_with("/")) {
    return Fail("process config_endpoint must start with /");
  }
  if (auto st = ValidateDatabaseHost("mysql_host", Database.MySQLHost); !st) return st;
  if (auto st = ValidateDatabaseHost("postgresql_host", Database.PostgreSQLHost); !st) return st;
  return base::Ok();
}

namespace detail {

std::vector<std::string> checkConfigPermissions(int fd, const std::string& path, uid_t euid) {
  std::vector<std::string> warnings;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    warnings.push_back(fmt::format("could not stat config file {} for a permission check: {}", path,
                                   base::ErrnoError("fstat", path, errno).Text()));
    return warnings;
  }
  const unsigned perm = st.st_mode & 0777;
  if ((perm & 077) != 0) {
    warnings.push_back(fmt::format(
        "config file {} has overly permissive mode {:#o}: it contains the agent API key and any "
        "configured database/hypervisor passwords in cleartext; fix with: chmod 600 {}",
        path, perm, path));
  }
  if (st.st_uid != 0 && st.st_uid != euid) {
    warnings.push_back(fmt::format(
        "config file {} is owned by uid {}, which is neither root nor the agent's user (uid {}): "
        "that account can change where the agent reports and what it trusts; fix with: chown "
        "root {}",
        path, st.st_uid, euid, path));
  }
  return warnings;
}

}  // namespace detail
}  // namespace stelvarin::config
