// Construction, options, the remote-settings setters and the end of the Kubernetes collector.
#include "collectors/k8s/collector.h"

namespace stelvarin::collectors::k8s {

bool freshness::covers(std::string_view kind) const {
  if (kind == "workload") return workloads();
  if (kind == "pod") return podView();
  if (kind == "node") return nodes;
  if (kind == "job") return jobs;
  if (kind == "pdb") return pdbs;
  if (kind == "service") return endpoints;
  return true;
}

Collector::Collector(std::string hostname)
    : hostname_(hostname), builder_(hostname, base::Now()), clusterName_(std::move(hostname)) {}

Collector::~Collector() { Close(); }

std::shared_ptr<Collector> NewCollector(std::string hostname, std::vector<Option> opts) {
  std::shared_ptr<Collector> c(new Collector(std::move(hostname)));
  for (auto& opt : opts) {
    if (opt) opt(*c);
  }
  c->reflectorOpts_.Now = c->now_;
  if (!c->cfg_) c->cfg_ = inClusterConfig(c->inClusterOpts_.value_or(InClusterOptions{}));
  if (c->cfg_) {
    const Config& cfg = *c->cfg_;
    auto client = NewClient(cfg.Host, cfg.TokenPath, cfg.CAPath, cfg.Namespace, c->clientOpts_);
    if (!client) {
      c->logger_.Warn("kubernetes: failed to build API client; collector inactive",
                      {log::ErrAttr(client.error())});
      c->cfg_.reset();
    } else {
      c->client_ = std::make_shared<const Client>(std::move(*client));
      c->logger_.Info("kubernetes: in-cluster configuration detected",
                      {{"api", cfg.Host}, {"namespace", cfg.Namespace}});
    }
  }
  c->watches_ = std::make_unique<watchSet>(c->client_, c->caps_, c->logger_, c->reflectorOpts_);
  c->scraper_ = std::make_unique<exporterScraper>(c->exporter_);
  c->usage_ = std::make_unique<usageCollection>(c->hostname_, c->storageRetryWait_, c->logger_);
  c->cnpg_ = std::make_unique<cnpgCollection>(c->clusterName_, c->hostname_, c->logger_);
  c->ingress_ = std::make_unique<ingressCollection>(c->clusterName_, c->hostname_,
                                                    c->ingressLogNamespace_, c->logger_);
  c->edge_ = std::make_unique<edgeCollection>(c->hostname_, c->spoolDir_, c->ingressLogNamespace_,
                                              c->urgent_, c->logger_);
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithCapabilities(capabilities caps) {
  return [caps](Collector& c) { c.caps_ = caps; };
}

Option WithIngressLogs(std::string ns) {
  return [ns = std::move(ns)](Collector& c) {
    if (!ns.empty()) c.ingressLogNamespace_ = ns;
  };
}

Option WithSpoolDir(std::string dir) {
  return [dir = std::move(dir)](Collector& c) { c.spoolDir_ = dir; };
}

Option WithUrgent(std::function<void()> urgent) {
  return [urgent = std::move(urgent)](Collector& c) { c.urgent_ = urgent; };
}

Option WithClock(std::function<base::Time()> now) {
  return [now = std::move(now)](Collector& c) {
    if (now) c.now_ = now;
  };
}

Option WithSteadyClock(std::function<base::SteadyTime()> now) {
  return [now = std::move(now)](Collector& c) {
    if (now) c.steady_ = now;
  };
}

Option WithEndpointConfig(Config cfg) {
  return [cfg = std::move(cfg)](Collector& c) { c.cfg_ = cfg; };
}

Option WithInClusterOptions(InClusterOptions opts) {
  return [opts = std::move(opts)](Collector& c) { c.inClusterOpts_ = opts; };
}

Option WithInitialSync(base::Duration limit, base::Duration step) {
  return [=](Collector& c) {
    c.initialSyncLimit_ = limit;
    c.initialSyncStep_ = step;
  };
}

Option WithClientOptions(ClientOptions opts) {
  return [opts = std::move(opts)](Collector& c) { c.clientOpts_ = opts; };
}

Option WithReflectorOptions(ReflectorOptions opts) {
  return [opts = std::move(opts)](Collector& c) { c.reflectorOpts_ = opts; };
}

Option WithExporterOptions(exporterOptions opts) {
  return [opts](Collector& c) { c.exporter_ = opts; };
}

Option WithStorageRetryWait(base::Duration wait) {
  return [wait](Collector& c) { c.storageRetryWait_ = wait; };
}

void Collector::SetExcludedNamespaces(const std::vector<std::string>& namespaces) {
  auto next = std::make_shared<std::unordered_set<std::string>>();
  for (const std::string& ns : namespaces) {
    if (!ns.empty()) next->insert(ns);
  }
  std::shared_ptr<const std::unordered_set<std::string>> current = next;
  std::shared_ptr<const std::unordered_set<std::string>> prev =
      excludedNamespaces_.exchange(std::move(current));
  // A first call finds no set, which counts as empty.
  static const std::unordered_set<std::string> kNone;
  const auto& old = prev ? *prev : kNone;
  bool same = next->size() == old.size();
  for (const std::string& ns : *next) {
    if (!same) break;
    same = old.contains(ns);
  }
  if (!same) logger_.Info("kubernetes: namespace scope updated", {{"excluded", next->size()}});
}

void Collector::SetThresholds(base::Duration sustainedFor, base::Duration rolloutGrace) {
  std::lock_guard lock(mu_);
  if (sustainedFor > base::Duration::zero()) noise_.sustainedFor = sustainedFor;
  if (rolloutGrace > base::Duration::zero()) noise_.rolloutGrace = rolloutGrace;
}

bool Collector::skip(std::string_view ns) const {
  if (ns.empty()) return false;
  auto set = excludedNamespaces_.load();
  return set && set->contains(std::string(ns));
}

noisePolicy Collector::noise() const {
  std::lock_guard lock(mu_);
  return noise_;
}

std::optional<base::Time> Collector::reclaimedAt() const {
  std::lock_guard lock(mu_);
  return reclaimedAt_;
}

std::string Collector::currentVersion() const {
  std::lock_guard lock(mu_);
  return serverVersion_;
}

std::vector<metrics::Snapshot> Collector::Snapshots() {
  std::lock_guard lock(mu_);
  std::vector<metrics::Snapshot> out;
  out.swap(pending_);
  return out;
}

base::Status Collector::Close() {
  // The log followers are stopped, not waited for: they hold only shared state. Only the
  // reflector tasks are waited for.
  edge_->Stop();
  watches_->Close();
  scraper_->client().CloseIdleConnections();
  if (client_) client_->httpClient().CloseIdleConnections();
  return base::Ok();
}

}  // namespace stelvarin::collectors::k8s
