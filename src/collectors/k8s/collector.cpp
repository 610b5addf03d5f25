// Construction, options, the remote-settings setters and the end of the Kubernetes collector.
#include "collectors/k8s/collector.h"

namespace stelvarin::collectors::k8s {

// Assembles the Kubernetes collector, takes its remote settings and shuts it down. Options only
// write into the collector's settings or logger; NewCollector then derives the configuration and
// client from them and hands these to the parts it creates. The collector is built even without a
// usable client, with client_ left null. The excluded namespaces are swapped in as a whole set,
// which skip reads for each lookup.
bool freshness::covers(std::string_view kind) const {
  if (kind == "workload") return workloads();
  if (kind == "pod") return podView();
  if (kind == "node") return nodes;
  if (kind == "job") return jobs;
  if (kind == "pdb") return pdbs;
  if (kind == "service") return endpoints;
  // A kind not named above counts as covered, so a new optional kind needs its own line here.
  return true;
}

// Both names copy the parameter before builder_ moves from it, which relies on builder_ being
// declared after them. The time is the system's, since no option has been applied yet.
Collector::Collector(std::string hostname)
    : hostname_(hostname), clusterName_(hostname), builder_(std::move(hostname), base::Now()) {}

Collector::~Collector() { (void)Close(); }  // a destructor has no one to tell

std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts) {
  std::shared_ptr<Collector> c(new Collector(std::move(hostname)));
  // Options run in the order given, so a later one overrides an earlier one for the same setting.
  // Empty functions are skipped.
  for (const auto& opt : opts) {
    if (opt) opt(*c);
  }
  Collector::settings& set = c->settings_;
  // Done after the options, so the reflectors share the collector's clock even if
  // WithReflectorOptions brought another.
  set.reflector.Clock = set.clock;
  // One budget for the caches of every kind.
  if (!set.reflector.Budget) set.reflector.Budget = cacheBudget::ofBytes(set.cacheBudgetBytes);
  // An explicit configuration wins; detection inside the cluster runs only without one.
  if (!set.cfg) set.cfg = inClusterConfig(set.inCluster.value_or(InClusterOptions{}));
  if (set.cfg) {
    const Config& cfg = *set.cfg;
    auto client = NewClient(cfg.Host, cfg.TokenPath, cfg.CAPath, cfg.Namespace, set.client);
    if (!client) {
      // A client that cannot be built is logged, not returned as an error: the caller still gets a
      // collector, and the configuration is dropped to match the missing client.
      c->logger_.Warn("kubernetes: failed to build API client; collector inactive",
                      {log::ErrAttr(client.error())});
      set.cfg.reset();
    } else {
      c->client_ = std::make_shared<const Client>(std::move(*client));
      c->logger_.Info("kubernetes: in-cluster configuration detected",
                      {{"api", cfg.Host}, {"namespace", cfg.Namespace}});
    }
  }
  // The parts are created last because they take the client, logger and settings as the options
  // left them. client_ may be null here.
  c->watches_ = std::make_unique<watchSet>(c->client_, set.caps, c->logger_, set.reflector);
  c->health_ = std::make_unique<healthTracker>(c->logger_);
  c->version_ = std::make_unique<versionWatch>(c->logger_);
  c->scraper_ = std::make_unique<exporterScraper>(set.exporter);
  c->usage_ = std::make_unique<usageCollection>(c->hostname_, set.storageRetryWait, c->logger_);
  c->cronJobs_ = std::make_unique<cronJobCollection>(c->clusterName_);
  c->cnpg_ = std::make_unique<cnpgCollection>(c->clusterName_, c->hostname_, c->logger_);
  c->ingress_ = std::make_unique<ingressCollection>(c->clusterName_, c->hostname_,
                                                    set.ingressLogNamespace, c->logger_);
  c->edge_ = std::make_unique<edgeCollection>(c->hostname_, set.spoolDir, set.ingressLogNamespace,
                                              set.urgent, c->logger_, set.clock);
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithCapabilities(capabilities caps) {
  return [caps](Collector& c) { c.settings_.caps = caps; };
}

// An empty namespace leaves the setting as it was.
Option WithIngressLogs(std::string ns) {
  return [ns = std::move(ns)](Collector& c) {
    if (!ns.empty()) c.settings_.ingressLogNamespace = ns;
  };
}

Option WithSpoolDir(std::string dir) {
  return [dir = std::move(dir)](Collector& c) { c.settings_.spoolDir = dir; };
}

Option WithUrgent(std::function<void()> urgent) {
  return [urgent = std::move(urgent)](Collector& c) { c.settings_.urgent = urgent; };
}

Option WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Collector& c) {
    if (clock) c.settings_.clock = clock;
  };
}

Option WithEndpointConfig(Config cfg) {
  return [cfg = std::move(cfg)](Collector& c) { c.settings_.cfg = cfg; };
}

Option WithInClusterOptions(InClusterOptions opts) {
  return [opts = std::move(opts)](Collector& c) { c.settings_.inCluster = opts; };
}

Option WithInitialSync(base::Duration limit, base::Duration step) {
  return [=](Collector& c) {
    c.settings_.initialSyncLimit = limit;
    c.settings_.initialSyncStep = step;
  };
}

Option WithClientOptions(ClientOptions opts) {
  return [opts = std::move(opts)](Collector& c) { c.settings_.client = opts; };
}

Option WithReflectorOptions(ReflectorOptions opts) {
  return [opts = std::move(opts)](Collector& c) { c.settings_.reflector = opts; };
}

// Zero keeps the current budget instead of setting one that holds nothing.
Option WithCacheBudget(size_t bytes) {
  return [bytes](Collector& c) {
    if (bytes > 0) c.settings_.cacheBudgetBytes = bytes;
  };
}

Option WithExporterOptions(exporterOptions opts) {
  return [opts](Collector& c) { c.settings_.exporter = opts; };
}

Option WithStorageRetryWait(base::Duration wait) {
  return [wait](Collector& c) { c.settings_.storageRetryWait = wait; };
}

// Replaces the whole set rather than adding to it; empty names and duplicates drop out. An empty
// list therefore lifts every exclusion.
void Collector::SetExcludedNamespaces(const std::vector<std::string>& namespaces) {
  auto next = std::make_shared<std::unordered_set<std::string>>();
  for (const std::string& ns : namespaces) {
    if (!ns.empty()) next->insert(ns);
  }
  std::shared_ptr<const std::unordered_set<std::string>> current = next;
  // The exchange publishes a finished set in one step, so a concurrent skip sees either the old or
  // the new one. prev keeps the old one alive for the comparison.
  std::shared_ptr<const std::unordered_set<std::string>> prev =
      excludedNamespaces_.exchange(std::move(current));
  // A first call finds no set, which counts as empty.
  static const std::unordered_set<std::string> kNone;
  const auto& old = prev ? *prev : kNone;
  // Sets of equal size are the same when each new name is in the old one. Going from {a, b} to {b,
  // c} passes the size check, fails on c and is logged.
  bool same = next->size() == old.size();
  for (const std::string& ns : *next) {
    if (!same) break;
    same = old.contains(ns);
  }
  if (!same) logger_.Info("kubernetes: namespace scope updated", {{"excluded", next->size()}});
}

// Needs health_, which NewCollector creates, so it cannot be called from an option.
void Collector::SetThresholds(base::Duration sustainedFor, base::Duration rolloutGrace) {
  health_->setThresholds(sustainedFor, rolloutGrace);
}

// An empty namespace is never skipped, and before the first SetExcludedNamespaces nothing is. The
// loaded pointer keeps its set alive through the lookup even if a new one is published meanwhile.
bool Collector::skip(std::string_view ns) const {
  if (ns.empty()) return false;
  auto set = excludedNamespaces_.load();
  return set && set->contains(std::string(ns));
}

std::vector<metrics::Snapshot> Collector::Snapshots() { return snapshots_.take(); }

// Also run by the destructor, so it has to stand being called again after an explicit Close.
base::Status Collector::Close() {
  // The log followers are stopped, not waited for: they hold only shared state. Only the
  // reflector tasks are waited for.
  edge_->Stop();
  watches_->Close();
  scraper_->client().CloseIdleConnections();
  // Without a configuration or after a failed build there is no client to close.
  if (client_) client_->httpClient().CloseIdleConnections();
  return base::Ok();
}

}  // namespace stelvarin::collectors::k8s
