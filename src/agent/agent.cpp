// Building the agent from its configuration and registering its collectors.
#include "agent/agent.h"

#include <unistd.h>

#include "agentid/agentid.h"
#include "collectors/cis/collector.h"
#include "collectors/container/container.h"
#include "collectors/cpu/cpu.h"
#include "collectors/disk/disk.h"
#include "collectors/fim/collector.h"
#include "collectors/k8s/api/in_cluster.h"
#include "collectors/k8s/collector.h"
#include "collectors/memory/memory.h"
#include "collectors/mysql/mysql.h"
#include "collectors/opnsense/opnsense.h"
#include "collectors/postgresql/postgresql.h"
#include "collectors/security/auth.h"
#include "collectors/security/packages.h"
#include "collectors/security/ports.h"
#include "collectors/security/sshconfig.h"
#include "collectors/network/network.h"
#include "collectors/process/process.h"
#include "collectors/system/system.h"
#include "collectors/tripwire/tripwire.h"
#include "http/client.h"
#include "http/endpoints.h"

namespace stelvarin::agent {

namespace {

std::string systemHostname() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// What a core collector's construction takes from the agent besides the configuration.
struct StepEnv {
  std::function<void()> urgent;  // the early-report request
  const std::vector<collectors::k8s::Option>* k8sOptions;
};

// One step of the fixed registration order of the core collectors: a failure to register any
// of them aborts start-up.
struct CoreStep {
  const char* type;     // the collector's type text
  const char* errName;  // its name in "failed to register %s collector"
  bool (*enabled)(const config::Config&);
  std::shared_ptr<metrics::Collector> (*build)(const config::Config&, const std::string& host,
                                               const log::Logger& logger, const StepEnv& env);
};

std::shared_ptr<metrics::Collector> buildKubernetes(const config::Config& c,
                                                    const std::string& host, const log::Logger& l,
                                                    const StepEnv& env) {
  namespace k8s = collectors::k8s;
  const auto& t = c.Collectors;
  std::vector<k8s::Option> opts = {
      k8s::WithLogger(l),
      k8s::WithCapabilities(t.K8sJobs, t.K8sAvailability, t.K8sResources, t.K8sCNPG, t.K8sIngress,
                            t.K8sIngressLogs),
      k8s::WithIngressLogs(c.K8sIngressLogsNamespace), k8s::WithSpoolDir(c.SpoolDir),
      k8s::WithUrgent(env.urgent)};
  if (env.k8sOptions) opts.insert(opts.end(), env.k8sOptions->begin(), env.k8sOptions->end());
  return k8s::NewCollector(host, std::move(opts));
}

// The core collectors in registration order. After "system" come disk, network, container and
// Kubernetes.
const std::vector<CoreStep>& coreSteps() {
  static const std::vector<CoreStep> steps = {
      {"cpu", "CPU", [](const config::Config& c) { return c.Collectors.CPU; },
       [](const config::Config&, const std::string& host, const log::Logger& l,
          const StepEnv&) -> std::shared_ptr<metrics::Collector> {
         return collectors::cpu::NewCollector(host, {collectors::cpu::WithLogger(l)});
       }},
      {"memory", "memory", [](const config::Config& c) { return c.Collectors.Memory; },
       [](const config::Config&, const std::string& host, const log::Logger& l,
          const StepEnv&) -> std::shared_ptr<metrics::Collector> {
         return collectors::memory::NewCollector(host, {collectors::memory::WithLogger(l)});
       }},
      {"system", "system", [](const config::Config& c) { return c.Collectors.System; },
       [](const config::Config&, const std::string& host, const log::Logger& l,
          const StepEnv&) -> std::shared_ptr<metrics::Collector> {
         return collectors::system::NewCollector(config::SystemConfig{true, true}, host,
                                                 {collectors::system::WithLogger(l)});
       }},
      {"disk", "disk", [](const config::Config& c) { return c.Collectors.Disk; },
       [](const config::Config&, const std::string& host, const log::Logger& l,
          const StepEnv&) -> std::shared_ptr<metrics::Collector> {
         return collectors::disk::NewCollector(host, {collectors::disk::WithLogger(l)});
       }},
      {"network", "network", [](const config::Config& c) { return c.Collectors.Network; },
       [](const config::Config& c, const std::string& host, const log::Logger& l,
          const StepEnv&) -> std::shared_ptr<metrics::Collector> {
         return collectors::network::NewCollector(c.Network, host,
                                                  {collectors::network::WithLogger(l)});
       }},
      // Building it detects the runtime, which may take a few seconds.
      {"container", "container", [](const config::Config& c) { return c.Collectors.Container; },
       [](const config::Config& c, const std::string& host, const log::Logger& l,
          const StepEnv&) -> std::shared_ptr<metrics::Collector> {
         return collectors::container::NewCollector(c.Container, host,
                                                    {collectors::container::WithLogger(l)});
       }},
      {"kubernetes", "kubernetes", [](const config::Config& c) { return c.Collectors.Kubernetes; },
       buildKubernetes},
  };
  return steps;
}

}  // namespace

Agent::Agent(const config::Config& cfg, log::Logger logger, std::string version, Options opts)
    : config_(cfg),
      logger_(std::move(logger)),
      version_(std::move(version)),
      opts_(std::move(opts)) {
  reportingInterval_ = 60 * opts_.timings.intervalUnit;
  auto [stop_ctx, stop_cancel] = base::WithCancel(base::Context::Background());
  stopCtx_ = stop_ctx;
  stopCancel_ = stop_cancel;
}

Agent::~Agent() {
  Stop();
  if (updateTask_.joinable()) updateTask_.join();
}

base::Result<std::shared_ptr<Agent>> Agent::New(const config::Config* cfg, log::Logger logger,
                                                std::string version, Options opts) {
  if (cfg == nullptr) return base::Fail("configuration cannot be nil");
  std::shared_ptr<Agent> a(new Agent(*cfg, std::move(logger), std::move(version), std::move(opts)));

  if (!a->config_.Hostname.empty()) {
    a->hostname_ = a->config_.Hostname;
    a->logger_.Info("using custom hostname from config", {{"hostname", a->hostname_}});
  } else {
    a->hostname_ = systemHostname();
    if (a->hostname_.empty()) {
      a->logger_.Warn("failed to get hostname", {{"error", "the system gave no host name"}});
      a->hostname_ = "unknown";
    }
  }

  std::shared_ptr<transmit::HTTPTransmitter> http_transmitter;
  if (a->opts_.transmitter) {
    a->transmitter_ = a->opts_.transmitter;
  } else {
    auto tc = std::make_shared<transmit::TransmitterConfig>(
        transmit::TransmitterConfig{a->config_.TenantID, a->config_.APIKey, a->config_.ServerURL});
    auto t = transmit::NewHTTPTransmitter(tc, a->hostname_, a->version_,
                                          a->logger_.With("component", "transmitter"));
    if (!t) return base::Fail(t.error().Wrap("failed to create transmitter"));
    http_transmitter = *t;
    a->transmitter_ = *t;
  }
  const config::SelfUpdateConfig& su = a->config_.SelfUpdate;
  a->updater_ = selfupdate::Updater::New(
      a->logger_.With("component", "selfupdate"),
      selfupdate::Config{su.Enabled, su.WindowStartHour, su.WindowEndHour, a->version_,
                         su.URLTemplate, su.Signers, ""},
      a->opts_.updaterOptions);
  if (http_transmitter) {
    // The transmitter holds the updater for as long as it may call it.
    http_transmitter->SetUpdateHintHandler(
        [u = a->updater_](const selfupdate::Offer& offer) { u->HandleHint(offer); });
    http_transmitter->SetSelfUpdateState([u = a->updater_] { return u->State(); });
  }
  std::string uid = a->loadAgentUID();
  if (http_transmitter) http_transmitter->SetAgentUID(uid);

  a->httpClient_ = a->opts_.httpClient ? *a->opts_.httpClient : http::SharedClient();
  a->registry_ = std::make_shared<registry::Registry>(a->logger_.With("component", "registry"),
                                                      a->opts_.registryOptions);
  a->deltaTracker_ = metrics::NewDeltaTracker(1, std::chrono::minutes(5), 0,
                                              a->logger_.With("component", "delta"));
  a->cacheCleanup_.emplace(cache::DefaultManager().StartCleanup(a->opts_.timings.cacheCleanup));
  a->identityEnabled_ = true;

  if (!a->config_.SpoolDir.empty()) {
    std::vector<spool::Option> sopts = {spool::WithLogger(a->logger_.With("component", "spool"))};
    if (!a->config_.SpoolVolume.empty())
      sopts.push_back(spool::WithOwnVolume(a->config_.SpoolVolume));
    a->spool_ = spool::New(a->config_.SpoolDir, std::move(sopts));
    if (a->config_.SpoolVolume.empty() && !a->spool_->CanCreateDirs()) {
      a->logger_.Info("not running as root; spool directories are not created",
                      {{"dir", a->config_.SpoolDir}});
    } else if (auto st = a->spool_->EnsureDirs(); !st) {
      a->logger_.Warn("could not create spool directories",
                      {{"dir", a->config_.SpoolDir}, log::ErrAttr(st.error())});
    }
  }

  a->state_ = newStateFile(a->config_.SpoolDir, a->version_, base::Now(),
                           a->logger_.With("component", "state"));
  if (a->state_) a->state_->Init(a->currentInterval());

  if (auto st = a->registerCollectors(); !st) {
    return base::Fail(st.error().Wrap("failed to register collectors"));
  }
  a->logger_.Info("Stelvarin agent created",
                  {{"hostname", a->hostname_}, {"collectors", a->registry_->ListCollectors()}});
  return a;
}

std::string Agent::loadAgentUID() {
  if (config_.AgentIDFile.empty()) return "";
  auto id = agentid::Load(config_.AgentIDFile);
  if (!id) {
    logger_.Warn(
        "agent id unavailable; the server identifies this host by its hostname, and a rename "
        "will show as a new host",
        {{"path", config_.AgentIDFile}, log::ErrAttr(id.error())});
    return "";
  }
  return *id;
}

base::Status Agent::registerCollectors() {
  const log::Logger collector_logger = logger_.With("component", "collector");
  // The collectors hold the request through a weak reference: they may outlive the agent.
  StepEnv env{[weak = weak_from_this()] {
                if (auto a = weak.lock()) a->requestReport();
              },
              &opts_.k8sOptions};
  for (const auto& step : coreSteps()) {
    if (!step.enabled(config_)) continue;
    auto c = step.build(config_, hostname_, collector_logger.With("type", step.type), env);
    if (auto st = registry_->Register(c); !st) {
      return base::Fail(
          st.error().Wrap(std::string("failed to register ") + step.errName + " collector"));
    }
    if (std::string_view(step.type) == "kubernetes" && !c->Enabled()) {
      logger_.Debug("kubernetes collector registered but inactive (not in-cluster)");
    }
  }
  registerVMCollector(logger_);
  registerSecurityCollectors(collector_logger);

  // The database collectors are always registered: each switches itself on when it finds a
  // local server or its configuration enables it.
  {
    namespace mysql = collectors::mysql;
    std::vector<mysql::Option> mopts = {mysql::WithLogger(collector_logger.With("type", "mysql"))};
    if (opts_.mysqlProbes.processRunning) {
      mopts.push_back(mysql::WithProcessCheck(opts_.mysqlProbes.processRunning));
    }
    if (opts_.mysqlProbes.detect) mopts.push_back(mysql::WithDetect(opts_.mysqlProbes.detect));
    auto c = mysql::NewCollector(config_.Database, hostname_, std::move(mopts));
    if (auto st = registry_->Register(c); !st) {
      logger_.Debug("MySQL collector not registered", {log::ErrAttr(st.error())});
    }
  }
  {
    namespace pg = collectors::postgresql;
    std::vector<pg::Option> popts = {pg::WithLogger(collector_logger.With("type", "postgresql"))};
    if (opts_.postgresqlProbes.processRunning) {
      popts.push_back(pg::WithProcessCheck(opts_.postgresqlProbes.processRunning));
    }
    if (opts_.postgresqlProbes.detect) {
      popts.push_back(pg::WithDetect(opts_.postgresqlProbes.detect));
    }
    auto c = pg::NewCollector(config_.Database, hostname_, std::move(popts));
    if (auto st = registry_->Register(c); !st) {
      logger_.Debug("PostgreSQL collector not registered", {log::ErrAttr(st.error())});
    }
  }
  registerProcessCollector(collector_logger);
  for (auto& c : opts_.extraCollectors) {
    if (auto st = registry_->Register(c); !st) {
      logger_.Warn("failed to register collector", {log::ErrAttr(st.error())});
    }
  }
  return base::Ok();
}

void Agent::registerProcessCollector(const log::Logger& collector_logger) {
  if (!config_.Process.EnableProcessMonitoring) return;
  auto c = collectors::process::NewCollector(
      config_.Process, hostname_, config_.APIKey, config_.ServerURL,
      {collectors::process::WithLogger(collector_logger.With("type", "process")),
       collectors::process::WithUserAgent(http::UserAgent(version_))});
  if (auto st = registry_->Register(c); !st) {
    logger_.Warn("failed to register process collector", {log::ErrAttr(st.error())});
  }
}

void Agent::registerVMCollector(const log::Logger& logger) {
  if (config_.Collectors.VM) {
    logger.Warn("VM monitoring is only supported on Linux systems - collector disabled");
  }
}

void Agent::registerSecurityCollectors(const log::Logger& logger) {
  namespace security = collectors::security;
  const auto typed = [&logger](const char* type) { return logger.With("type", type); };
  const auto& t = config_.Collectors;

  // The security group in its fixed order: authentication log, sshd_config, listening ports,
  // file integrity, tripwire, firewall, benchmark, installed packages.
  if (t.SecurityAuth) {
    registerSecurityCollector(
        "security_auth",
        security::NewAuthCollector(hostname_, {security::WithAuthLogger(typed("security_auth")),
                                               security::WithSpoolDir(config_.SpoolDir)}));
  }
  if (t.SecuritySSHConfig) {
    registerSecurityCollector(
        "security_sshconfig",
        security::NewSSHConfigCollector(
            hostname_, {security::WithSSHConfigLogger(typed("security_sshconfig"))}));
  }
  if (t.SecurityPorts) {
    registerSecurityCollector(
        "security_ports",
        security::NewPortsCollector(hostname_, {security::WithPortsLogger(typed("security_ports"))}));
  }

  // Asked once per start before file integrity, whatever the toggles say: inside a pod file
  // integrity runs only when the configuration asks for it explicitly.
  const bool in_cluster = opts_.inClusterOptions
                              ? collectors::k8s::InCluster(*opts_.inClusterOptions)
                              : collectors::k8s::InCluster();

  if (t.FIM && (config_.FIMExplicit || !in_cluster)) {
    namespace fim = collectors::fim;
    std::vector<fim::Option> fopts = {fim::WithLogger(typed("fim")),
                                      fim::WithRealtime(config_.FIMRealtime),
                                      fim::WithScope(config_.FIMScope)};
    if (!config_.FIMManifestPath.empty()) fopts.push_back(fim::WithManifestPath(config_.FIMManifestPath));
    if (!config_.FIMRoots.empty()) fopts.push_back(fim::WithRoots(config_.FIMRoots));
    registerSecurityCollector("fim", fim::NewCollector(hostname_, std::move(fopts)));
  }

  // The tripwire has no toggle: configuring a canary or a folder switches it on.
  if (!config_.TripwireCanaries.empty() || !config_.TripwireFolders.empty()) {
    namespace tripwire = collectors::tripwire;
    registerSecurityCollector(
        "tripwire",
        tripwire::NewCollector(
            hostname_,
            {tripwire::WithLogger(typed("tripwire")), tripwire::WithCanaries(config_.TripwireCanaries),
             tripwire::WithFolders(config_.TripwireFolders),
             tripwire::WithStatePath(config_.TripwireStatePath),
             tripwire::WithWalkInterval(std::chrono::minutes(config_.TripwireWalkMinutes))}));
  }

  if (t.OPNsense) {
    namespace opnsense = collectors::opnsense;
    std::vector<opnsense::Option> oopts = {opnsense::WithLogger(typed("opnsense"))};
    std::shared_ptr<opnsense::Collector> c;
    if (opts_.opnsenseRoot) {
      opnsense::TestSeams seams;
      seams.root = *opts_.opnsenseRoot;
      c = opnsense::NewCollectorForTest(hostname_, seams, std::move(oopts));
    } else {
      c = opnsense::NewCollector(hostname_, std::move(oopts));
    }
    registerSecurityCollector("opnsense", c);
  }

  if (t.CIS) {
    registerSecurityCollector(
        "cis", collectors::cis::NewCollector(hostname_, {collectors::cis::WithLogger(typed("cis"))}));
  }

  if (t.SecurityPackages) {
    registerSecurityCollector(
        "security_packages",
        security::NewPackagesCollector(
            hostname_, {security::WithPackagesLogger(typed("security_packages")),
                        security::WithLangPackages(t.SecurityLangPackages, config_.LangPackageRoots)}));
  }
}

void Agent::registerSecurityCollector(const std::string& name,
                                      std::shared_ptr<metrics::Collector> collector) {
  if (auto st = registry_->Register(collector); !st) {
    logger_.Warn("failed to register security collector",
                 {{"name", name}, log::ErrAttr(st.error())});
    return;
  }
  if (collector->Enabled()) {
    logger_.Info("registered security collector", {{"name", name}});
  } else {
    logger_.Debug("security collector registered but inactive on this platform", {{"name", name}});
  }
}

}  // namespace stelvarin::agent
