/*
 * Builds the annotated starter configuration and writes it to a new file. The text is a
 * compile-time constant with two markers for build-dependent values; ExampleConfig fills them in a
 * fresh copy on each call, and CreateConfigFile sends that copy to disk through a descriptor it
 * opens itself. The two functions share nothing but the constant, so either can be called at any
 * time and in any order. Failures to open, write or close come back as a status, and success is
 * reported after the close has gone through.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/build_info.h"
#include "base/file.h"
#include "config/config.h"

namespace stelvarin::config {
namespace {

// The example configuration. "{prefix}" stands for the API key prefix and "{server}" for the
// hosted service's address, both fixed by the build.
constexpr std::string_view kExample = R"(# Stelvarin Agent configuration
#
# Format: one "key: value" setting per line. A "#" at the start of a line makes the line a comment;
# a blank followed by "#" after a value starts a trailing comment, so quote a value that contains
# that sequence ("like # this"). Boolean settings accept true/false, yes/no, on/off and 1/0.
# This file holds credentials: keep it at mode 0600 (chmod 600 <this file>).

# Required: your tenant id (exactly 10 characters) and the agent API key.
tenant_id: CHANGE_ME
api_key: {prefix}CHANGE_ME_TO_YOUR_API_KEY

# --- Server -------------------------------------------------------------------------------------
# By default the agent reports to the hosted service at {server}.
# server_url: https://monitoring.example.com
# Trust a private CA for the server address (PEM file).
# tls_ca_cert: /etc/stelvarin/ca.pem
# Skip certificate verification. Insecure: only for self-signed test servers.
# tls_skip_verify: false

# --- Self-update --------------------------------------------------------------------------------
# Self-update is on by default, except on OPNsense firewalls. The server announces new versions in
# its replies and the agent installs them inside the window below. Windows installs a signed
# installer, Linux updates from the signed apt or yum repository, macOS and FreeBSD install a
# release whose signature matches a pinned key, Kubernetes pulls the new image on a restart, and
# other installations do not update themselves.
# self_update: true
# Local hour at which the update window opens.
# self_update_window_start: 1
# Local hour at which it closes (an update restarts the service).
# self_update_window_end: 5
# Download location replacing the server's URL, for air-gapped sites and mirrors.
# self_update_url: https://mirror.example.com/stelvarin/{version}/{os}-{arch}
# Accepted release signers, comma separated; replaces the built-in list. Each entry is a key pin
# "spki-sha256:<hex>" (survives certificate renewal with the same key), a certificate pin
# "sha256:<hex thumbprint>", or an exact certificate common name (weakest; accepted for the
# Windows installer only).
# self_update_signers: Example Corp

# Host name reported to the server (default: the system host name).
# hostname: web-01

# --- Logging ------------------------------------------------------------------------------------
# The default level is info. The log file defaults to /var/log/stelvarin/stelvarin.log on Unix and
# to the executable's directory on Windows.
log_level: info  # debug, info, warn or error
# log_file: /var/log/stelvarin/stelvarin.log

# === Resource collectors (all on by default) ====================================================
# enable_cpu: true
# enable_memory: true
# enable_system: true
# enable_disk: true
# enable_network: true
# Only these interfaces (default: auto-detect).
# network_interfaces: em0, igb1
# Extra interface patterns to ignore.
# network_exclude: tap*, epair*

# --- Containers (Docker and Podman; on by default, inert without a runtime) ----------------------
# enable_containers: true
# container_runtime: auto  # auto, docker or podman
# container_socket: /var/run/docker.sock
# Seconds between container statistics.
# container_stats_interval: 120

# --- Virtual machines (Linux only; on by default, inert without a hypervisor) --------------------
# enable_vms: true
# vm_hypervisor: auto  # auto, proxmox, libvirt, kvm, xen or qemu
# VM name globs to include or exclude.
# vm_include: web-*, db-*
# vm_exclude: test-*
# Seconds per hypervisor operation.
# vm_timeout: 30
# Seconds to keep the VM list.
# vm_cache_timeout: 300
# VMs queried at once.
# vm_parallel_stats: 5
# libvirt_uri: qemu:///system
# libvirt_socket: /var/run/libvirt/libvirt-sock
# proxmox_api: https://proxmox.example.com:8006/api2/json
# proxmox_username: monitor@pve
# proxmox_password: CHANGE_ME
# proxmox_token_id: monitor@pve!stelvarin
# proxmox_token_secret: CHANGE_ME
# proxmox_node: pve1
# proxmox_skip_tls_verify: false

# --- Kubernetes (on by default; active only inside a cluster with a service account) -------------
# The capability settings must match the permissions the install manifest granted.
# enable_kubernetes: true
# k8s_enable_jobs: true
# k8s_enable_availability: true
# k8s_enable_resources: true
# k8s_enable_cnpg: true
# k8s_enable_ingress: true
# Mebibytes of decoded objects the caches of all kinds may hold together; raise it for a very
# large cluster (see the README).
# k8s_cache_budget_mib: 256

# === Databases (off by default; TCP to localhost unless a socket is given) ======================
# enable_mysql: false
# mysql_user: stelvarin
# mysql_password: CHANGE_ME
# mysql_host: localhost:3306
# mysql_socket: /var/run/mysqld/mysqld.sock
# enable_postgresql: false
# postgresql_user: stelvarin
# postgresql_password: CHANGE_ME
# postgresql_database: postgres
# postgresql_host: localhost:5432
# postgresql_socket: /var/run/postgresql

# Application processes defined in the service's web interface (off by default).
# enable_process_monitoring: false

# === Security posture (on by default) ===========================================================
# Each collector can be switched on its own, or all at once with "enable_security: false".
# Failed-login counts.
# enable_security_auth: true
# sshd_config audit.
# enable_security_sshconfig: true
# OPNsense firewalls only: gateways, firmware, pf, IDS, logs, CARP.
# enable_opnsense: true
# Synology DSM only; see https://docs.stelvarin.com/agent/synology
# enable_synology: true
# synology_status_dir: /var/lib/stelvarin-dsm

# --- Ransomware tripwire (see https://docs.stelvarin.com/agent/tripwire) -------------------------
# Canary files must never change: any change, deletion, rename or loss of read access is reported
# at once. Create decoys with "stelvarin -plant-canaries <folder>".
# tripwire_canaries: /srv/share/Finance/Passwords.txt
# Folders watched for bursts of changes and encrypted files.
# tripwire_folders: /srv/share/Finance, /srv/share/HR
# tripwire_walk_minutes: 15
# tripwire_state_path: /etc/stelvarin/tripwire.json
# Listening sockets.
# enable_security_ports: true
# Installed OS packages.
# enable_security_packages: true
# pip and npm packages on the host.
# enable_security_lang_packages: true
# Extra directories to scan for node_modules.
# language_package_roots: /srv/app, /opt/tools
# CIS benchmark, when a profile is set in the service's interface.
# enable_cis: true

# --- File integrity -----------------------------------------------------------------------------
# On by default for account, privilege and persistence files (sudoers, passwd, shadow, PAM,
# sshd_config, cron, systemd units). true also hashes the system program directories (sustained
# I/O); false turns file integrity off.
# enable_fim: true
# Real-time layer over the hourly walk (default off on macOS and FreeBSD).
# enable_fim_realtime: true
# Manifest location (FreeBSD: /var/db/stelvarin/fim-manifest).
# fim_manifest_path: /var/lib/stelvarin/fim-manifest
# Paths added to the default rule set.
# fim_roots: /srv/app/config, /opt/tools/bin

# --- Installation id ----------------------------------------------------------------------------
# Generated on first start and sent with every report, so the service keeps one host across
# renames and reinstalls. Default directory: /var/lib/stelvarin on Linux, /var/db/stelvarin on
# FreeBSD, the ProgramData folder on Windows, beside this file on Synology; no default inside a
# Kubernetes pod.
# agent_id_file: /var/lib/stelvarin/agent-id

# --- Spool directory ----------------------------------------------------------------------------
# Events and exposure files of local producers (such as an OPNsense web-interface plugin) and the
# agent's own security events. It must be owned by root (SYSTEM or Administrators on Windows) and
# writable by nobody else. Default: /var/db/stelvarin/spool on FreeBSD, /var/lib/stelvarin/spool on
# Linux, the ProgramData folder on Windows, off elsewhere. "off" also turns the security events
# off.
# spool_dir: /var/db/stelvarin/spool  # "off" disables it
)";

}  // namespace

// Works on its own copy, so the constant keeps its markers and repeated calls give the same text.
// Three settings in it are live lines: tenant_id, api_key and log_level. The others stay behind
// "#", so a file written from this text leaves them to the defaults that loading applies. A
// default changed in the loader therefore has to be changed by hand in the example's prose too.
std::string ExampleConfig() {
  std::string out(kExample);
  // Plain text search is used instead of fmt::format because the example contains other braces
  // that must reach the user unchanged, such as "{version}" and "{os}-{arch}" in the
  // self_update_url line; a format call would treat those as fields of its own. The lambda edits
  // the local string through its reference capture. The marker passed as the first argument must
  // not be empty, since an empty search string matches at every position.
  auto replace = [&out](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that happened to contain its own
    // marker would not be expanded again and the loop still ends. With a match at offset 100 and a
    // 4-character value, the 8-character marker shrinks to 4 and the next search starts at 104,
    // the first character that followed the marker. Offsets remain usable when the replacement
    // reallocates the string, which iterators would not.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  // The prefix is asked of the build instead of being written into the example, so the sample
  // api_key line keeps the form this build uses. This pass runs over the whole text before the
  // server pass starts.
  replace("{prefix}", base::ApiKeyPrefix());
  replace("{server}", base::DefaultServerURL());
  return out;
}

// Creates the file and fills it in one go. The path exists from the moment the open succeeds, so
// after a failed write or close it is still there, and a repeated call ends in the "already
// exists" error until someone removes it.
base::Status CreateConfigFile(const std::string& path) {
  // O_CREAT with O_EXCL makes the existence test and the creation one atomic step; a separate
  // check beforehand would leave a gap in which another process could create the file. A symbolic
  // link at the path counts as existing, even a dangling one. Mode 0600 applies from creation, so
  // the credentials added later never sit in a file that began with wider access; the umask can
  // only remove bits from it.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    // An existing file gets its own message because the operator can act on it, and it may hold a
    // working tenant and key. Other causes, such as a missing directory or denied permission, fall
    // through to the general errno error.
    if (errno == EEXIST) {
      return base::Fail(fmt::format(
          "{} already exists; refusing to overwrite it (remove it first to regenerate)", path));
    }
    return base::Fail(base::ErrnoError("open", path, errno));
  }
  // The temporary string lives until the whole initialiser has been evaluated, which covers the
  // complete write.
  if (auto st = base::WriteAll(fd.get(), ExampleConfig()); !st) return st;
  // The close is done by hand because some file systems, NFS among them, report a failed write
  // only at this point. release() gives up ownership first, so the wrapper does not close the same
  // descriptor number again when it goes out of scope.
  if (::close(fd.release()) != 0) return base::Fail(base::ErrnoError("close", path, errno));
  return base::Ok();
}

}  // namespace stelvarin::config
