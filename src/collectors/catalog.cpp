#include "collectors/catalog.h"

#include <chrono>
#include <memory>
#include <utility>

#include "collectors/cis/collector.h"
#include "collectors/container/container.h"
#include "collectors/cpu/cpu.h"
#include "collectors/dbcommon/frame.h"
#include "collectors/disk/disk.h"
#include "collectors/fim/collector.h"
#include "collectors/k8s/api/in_cluster.h"
#include "collectors/k8s/collector.h"
#include "collectors/memory/memory.h"
#include "collectors/mysql/mysql.h"
#include "collectors/network/network.h"
#include "collectors/opnsense/opnsense.h"
#include "collectors/postgresql/postgresql.h"
#include "collectors/process/process.h"
#include "collectors/security/auth.h"
#include "collectors/security/packages.h"
#include "collectors/security/ports.h"
#include "collectors/security/sshconfig.h"
#include "collectors/system/system.h"
#include "collectors/tripwire/tripwire.h"
#include "http/endpoints.h"

namespace stelvarin::collectors {

namespace {

using Built = std::shared_ptr<metrics::Collector>;

// What a row's switch and builder see.
struct Env {
  const config::Config& cfg;
  const Shared& shared;
  const Seams& seams;
};

// How a row's registration is reported on the agent's logger.
enum class Group {
  // A refusal ends the registration: "failed to register <title> collector".
  kHost,
  // A refusal is warned with the collector's name; a registered collector is logged as active
  // or as inactive on this platform.
  kSecurity,
  // A refusal is logged at debug: "<title> collector not registered".
  kDatabase,
  // A refusal is warned: "failed to register <title> collector".
  kProcess,
};

struct Entry {
  const char* type;   // the collector's type text, its logger's "type"
  const char* title;  // its name in the messages of its group
  Group group;
  bool (*enabled)(const Env& env);
  // Builds the collector with its logger; none registers nothing.
  Built (*build)(const Env& env, const log::Logger& logger);
  // Logged at debug when the collector, once registered, is not enabled; none for no line.
  const char* inactive = nullptr;
};

Built buildKubernetes(const Env& e, const log::Logger& l) {
  const config::Config& c = e.cfg;
  const auto& t = c.Collectors;
  std::vector<k8s::Option> opts = {
      k8s::WithLogger(l),
      k8s::WithCapabilities({.jobs = t.K8sJobs,
                             .availability = t.K8sAvailability,
                             .resources = t.K8sResources,
                             .cnpg = t.K8sCNPG,
                             .ingress = t.K8sIngress,
                             .ingressLogs = t.K8sIngressLogs}),
      k8s::WithIngressLogs(c.K8sIngressLogsNamespace),
      k8s::WithSpoolDir(c.SpoolDir),
      k8s::WithUrgent(e.shared.urgent),
      k8s::WithCacheBudget(static_cast<size_t>(c.K8sCacheBudgetMiB) << 20)};
  opts.insert(opts.end(), e.seams.k8sOptions.begin(), e.seams.k8sOptions.end());
  return k8s::NewCollector(e.shared.hostname, opts);
}

Built buildFIM(const Env& e, const log::Logger& l) {
  const config::Config& c = e.cfg;
  std::vector<fim::Option> opts = {fim::WithLogger(l), fim::WithRealtime(c.FIMRealtime),
                                   fim::WithScope(c.FIMScope)};
  if (!c.FIMManifestPath.empty()) opts.push_back(fim::WithManifestPath(c.FIMManifestPath));
  if (!c.FIMRoots.empty()) opts.push_back(fim::WithRoots(c.FIMRoots));
  return fim::NewCollector(e.shared.hostname, opts);
}

Built buildTripwire(const Env& e, const log::Logger& l) {
  const config::Config& c = e.cfg;
  return tripwire::NewCollector(
      e.shared.hostname,
      {tripwire::WithLogger(l), tripwire::WithCanaries(c.TripwireCanaries),
       tripwire::WithFolders(c.TripwireFolders), tripwire::WithStatePath(c.TripwireStatePath),
       tripwire::WithWalkInterval(std::chrono::minutes(c.TripwireWalkMinutes))});
}

Built buildOPNsense(const Env& e, const log::Logger& l) {
  std::vector<opnsense::Option> opts = {opnsense::WithLogger(l)};
  if (e.seams.opnsenseRoot) {
    opnsense::TestSeams seams;
    seams.root = *e.seams.opnsenseRoot;
    return opnsense::NewCollectorForTest(e.shared.hostname, seams, std::move(opts));
  }
  return opnsense::NewCollector(e.shared.hostname, std::move(opts));
}

// The options of either database collector: its logger and the probes that tests replace.
template <class Option>
std::vector<Option> databaseOptions(const log::Logger& l, const DatabaseProbes& probes) {
  std::vector<Option> opts = {dbcommon::WithLogger(l)};
  if (probes.processRunning) opts.push_back(dbcommon::WithProcessCheck(probes.processRunning));
  if (probes.detect) opts.push_back(dbcommon::WithDetect(probes.detect));
  return opts;
}

// The collectors in registration order: the host collectors, the virtual-machine toggle, the
// security group (authentication log, sshd_config, listening ports, file integrity, tripwire,
// firewall, benchmark, installed packages), the two databases and the process monitor.
constexpr Entry kCatalog[] = {
    {"cpu", "CPU", Group::kHost, [](const Env& e) { return e.cfg.Collectors.CPU; },
     [](const Env& e, const log::Logger& l) -> Built {
       return cpu::NewCollector(e.shared.hostname, {cpu::WithLogger(l)});
     }},
    {"memory", "memory", Group::kHost, [](const Env& e) { return e.cfg.Collectors.Memory; },
     [](const Env& e, const log::Logger& l) -> Built {
       return memory::NewCollector(e.shared.hostname, {memory::WithLogger(l)});
     }},
    {"system", "system", Group::kHost, [](const Env& e) { return e.cfg.Collectors.System; },
     [](const Env& e, const log::Logger& l) -> Built {
       return system::NewCollector(config::SystemConfig{true, true}, e.shared.hostname,
                                   {system::WithLogger(l)});
     }},
    {"disk", "disk", Group::kHost, [](const Env& e) { return e.cfg.Collectors.Disk; },
     [](const Env& e, const log::Logger& l) -> Built {
       return disk::NewCollector(e.shared.hostname, {disk::WithLogger(l)});
     }},
    {"network", "network", Group::kHost, [](const Env& e) { return e.cfg.Collectors.Network; },
     [](const Env& e, const log::Logger& l) -> Built {
       return network::NewCollector(e.cfg.Network, e.shared.hostname, {network::WithLogger(l)});
     }},
    // Building it detects the runtime, which may take a few seconds.
    {"container", "container", Group::kHost,
     [](const Env& e) { return e.cfg.Collectors.Container; },
     [](const Env& e, const log::Logger& l) -> Built {
       return container::NewCollector(e.cfg.Container, e.shared.hostname,
                                      {container::WithLogger(l)});
     }},
    {"kubernetes", "kubernetes", Group::kHost,
     [](const Env& e) { return e.cfg.Collectors.Kubernetes; }, buildKubernetes,
     "kubernetes collector registered but inactive (not in-cluster)"},
    // Virtual machines are not monitored on this platform: the toggle only warns.
    {"vm", "VM", Group::kHost, [](const Env& e) { return e.cfg.Collectors.VM; },
     [](const Env& e, const log::Logger&) -> Built {
       e.shared.logger.Warn(
           "VM monitoring is only supported on Linux systems - collector disabled");
       return nullptr;
     }},
    {"security_auth", "security_auth", Group::kSecurity,
     [](const Env& e) { return e.cfg.Collectors.SecurityAuth; },
     [](const Env& e, const log::Logger& l) -> Built {
       return security::NewAuthCollector(
           e.shared.hostname,
           {security::WithAuthLogger(l), security::WithSpoolDir(e.cfg.SpoolDir)});
     }},
    {"security_sshconfig", "security_sshconfig", Group::kSecurity,
     [](const Env& e) { return e.cfg.Collectors.SecuritySSHConfig; },
     [](const Env& e, const log::Logger& l) -> Built {
       return security::NewSSHConfigCollector(e.shared.hostname,
                                              {security::WithSSHConfigLogger(l)});
     }},
    {"security_ports", "security_ports", Group::kSecurity,
     [](const Env& e) { return e.cfg.Collectors.SecurityPorts; },
     [](const Env& e, const log::Logger& l) -> Built {
       return security::NewPortsCollector(e.shared.hostname, {security::WithPortsLogger(l)});
     }},
    {"fim", "fim", Group::kSecurity,
     [](const Env& e) {
       // Asked once per start, whatever the toggles say: inside a pod file integrity runs only
       // when the configuration asks for it explicitly.
       const bool in_cluster = e.seams.inCluster ? e.seams.inCluster() : k8s::InCluster();
       return e.cfg.Collectors.FIM && (e.cfg.FIMExplicit || !in_cluster);
     },
     buildFIM},
    // The tripwire has no toggle: configuring a canary or a folder switches it on.
    {"tripwire", "tripwire", Group::kSecurity,
     [](const Env& e) { return !e.cfg.TripwireCanaries.empty() || !e.cfg.TripwireFolders.empty(); },
     buildTripwire},
    {"opnsense", "opnsense", Group::kSecurity,
     [](const Env& e) { return e.cfg.Collectors.OPNsense; }, buildOPNsense},
    {"cis", "cis", Group::kSecurity, [](const Env& e) { return e.cfg.Collectors.CIS; },
     [](const Env& e, const log::Logger& l) -> Built {
       return cis::NewCollector(e.shared.hostname, {cis::WithLogger(l)});
     }},
    {"security_packages", "security_packages", Group::kSecurity,
     [](const Env& e) { return e.cfg.Collectors.SecurityPackages; },
     [](const Env& e, const log::Logger& l) -> Built {
       const config::Config& c = e.cfg;
       return security::NewPackagesCollector(
           e.shared.hostname,
           {security::WithPackagesLogger(l),
            security::WithLangPackages(c.Collectors.SecurityLangPackages, c.LangPackageRoots)});
     }},
    // The database collectors are always registered: each switches itself on when it finds a
    // local server or its configuration enables it.
    {"mysql", "MySQL", Group::kDatabase, [](const Env&) { return true; },
     [](const Env& e, const log::Logger& l) -> Built {
       return mysql::NewCollector(e.cfg.Database, e.shared.hostname,
                                  databaseOptions<mysql::Option>(l, e.seams.mysqlProbes));
     }},
    {"postgresql", "PostgreSQL", Group::kDatabase, [](const Env&) { return true; },
     [](const Env& e, const log::Logger& l) -> Built {
       return postgresql::NewCollector(
           e.cfg.Database, e.shared.hostname,
           databaseOptions<postgresql::Option>(l, e.seams.postgresqlProbes));
     }},
    {"process", "process", Group::kProcess,
     [](const Env& e) { return e.cfg.Process.EnableProcessMonitoring; },
     [](const Env& e, const log::Logger& l) -> Built {
       const config::Config& c = e.cfg;
       return process::NewCollector(
           c.Process, e.shared.hostname, c.APIKey, c.ServerURL,
           {process::WithLogger(l), process::WithUserAgent(http::UserAgent(e.shared.version))});
     }},
};

// Reports one registration on the agent's logger; an error only when it ends the registration.
base::Status settle(const Entry& e, const log::Logger& logger, metrics::Collector& c,
                    const base::Status& registered) {
  if (!registered) {
    const base::Error& err = registered.error();
    switch (e.group) {
      case Group::kHost:
        return base::Fail(err.Wrap(std::string("failed to register ") + e.title + " collector"));
      case Group::kSecurity:
        logger.Warn("failed to register security collector", {{"name", e.type}, log::ErrAttr(err)});
        break;
      case Group::kDatabase:
        logger.Debug(std::string(e.title) + " collector not registered", {log::ErrAttr(err)});
        break;
      case Group::kProcess:
        logger.Warn(std::string("failed to register ") + e.title + " collector",
                    {log::ErrAttr(err)});
        break;
    }
    return base::Ok();
  }
  if (e.group == Group::kSecurity) {
    if (c.Enabled()) {
      logger.Info("registered security collector", {{"name", e.type}});
    } else {
      logger.Debug("security collector registered but inactive on this platform",
                   {{"name", e.type}});
    }
  } else if (e.inactive && !c.Enabled()) {
    logger.Debug(e.inactive);
  }
  return base::Ok();
}

}  // namespace

base::Status RegisterCollectors(metrics::Registry& registry, const config::Config& cfg,
                                const Shared& shared, const Seams& seams) {
  const Env env{cfg, shared, seams};
  const log::Logger collector_logger = shared.logger.With("component", "collector");
  for (const Entry& e : kCatalog) {
    if (!e.enabled(env)) continue;
    Built c = e.build(env, collector_logger.With("type", e.type));
    if (!c) continue;
    if (auto st = settle(e, shared.logger, *c, registry.Register(c)); !st) return st;
  }
  return base::Ok();
}

}  // namespace stelvarin::collectors
