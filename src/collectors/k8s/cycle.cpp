// One collection cycle of the Kubernetes collector: reachability, which caches are fresh, the
// copies of the fresh caches, node removals and the API server's version.
#include <algorithm>

#include "collectors/k8s/collector.h"
#include "collectors/k8s/cronjobs.h"

namespace stelvarin::collectors::k8s {

namespace {

template <class T>
bool isCurrent(const std::shared_ptr<reflector<T>>& r, base::Time now, base::Duration maxAge) {
  return r && r->current(now, maxAge);
}

template <class T>
bool hasSynced(const std::shared_ptr<reflector<T>>& r) {
  return lastSynced(r.get()) != base::Time{};
}

// A copy of the cache sorted by key.
template <class T>
std::vector<T> sortedCopy(const std::shared_ptr<reflector<T>>& r) {
  if (!r) return {};
  std::vector<T> items = r->store().list();
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keys.emplace_back(items[i].key(), i);
  std::sort(keys.begin(), keys.end());
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& [k, i] : keys) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

freshness Collector::fresh(base::Time now) const {
  const base::Duration maxAge = 3 * interval_;
  freshness f;
  f.pods = isCurrent(pods_, now, maxAge);
  f.nodes = isCurrent(nodes_, now, maxAge);
  f.replicaSets = isCurrent(replicaSets_, now, maxAge);
  f.deployments = isCurrent(deployments_, now, maxAge);
  f.statefulSets = isCurrent(statefulSets_, now, maxAge);
  f.daemonSets = isCurrent(daemonSets_, now, maxAge);
  f.jobs = isCurrent(jobs_, now, maxAge);
  f.cronJobs = isCurrent(cronJobs_, now, maxAge);
  f.pdbs = isCurrent(pdbs_, now, maxAge);
  f.endpoints = isCurrent(endpoints_, now, maxAge);
  f.cnpgClusters = isCurrent(cnpgClusters_, now, maxAge);
  f.cnpgPoolers = isCurrent(cnpgPoolers_, now, maxAge);
  f.ingresses = isCurrent(ingresses_, now, maxAge);
  f.core = f.pods && f.nodes && f.replicaSets && f.deployments && f.statefulSets && f.daemonSets &&
           (f.jobs || !capJobs_) && ((f.pdbs && f.endpoints) || !capAvailability_);
  return f;
}

bool Collector::coreSynced() const {
  if (!(hasSynced(pods_) && hasSynced(nodes_) && hasSynced(replicaSets_) &&
        hasSynced(deployments_) && hasSynced(statefulSets_) && hasSynced(daemonSets_))) {
    return false;
  }
  if (capJobs_ && !hasSynced(jobs_)) return false;
  if (capAvailability_ && !(hasSynced(pdbs_) && hasSynced(endpoints_))) return false;
  return true;
}

void Collector::waitForInitialSync(const base::Context& ctx, base::Duration limit) const {
  // Elapsed time, not the cycle's clock: the wait is about how long this call blocks.
  const base::SteadyTime deadline = base::SteadyClock::now() + limit;
  while (!coreSynced()) {
    const base::SteadyTime now = base::SteadyClock::now();
    if (now >= deadline) return;
    if (!ctx.SleepUntil(std::min(deadline, now + initialSyncStep_))) {
      if (ctx.Done()) return;
    }
  }
}

std::vector<std::string> Collector::openWatches() const {
  std::vector<std::string> out;
  auto add = [&out](const auto& r, const char* name) {
    if (r && r->watching()) out.emplace_back(name);
  };
  add(pods_, "pods");
  add(nodes_, "nodes");
  add(replicaSets_, "replicasets");
  add(deployments_, "deployments");
  add(statefulSets_, "statefulsets");
  add(daemonSets_, "daemonsets");
  add(jobs_, "jobs");
  add(cronJobs_, "cronjobs");
  add(pdbs_, "pdbs");
  add(endpoints_, "endpointslices");
  add(cnpgClusters_, "cnpgclusters");
  add(cnpgPoolers_, "cnpgpoolers");
  add(ingresses_, "ingresses");
  return out;
}

bool Collector::reachable(base::Time now) const {
  const int64_t last = lastSync_.load();
  if (last <= 0) return false;
  const int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(3 * interval_).count();
  return base::UnixSeconds(now) - last < maxAge;
}

cycleInput Collector::readCaches(const freshness& f, base::Time now) {
  cycleInput in;
  if (f.pods) in.pods = sortedCopy(pods_);
  if (f.nodes) {
    in.nodes = sortedCopy(nodes_);
    trackNodeRemovals(in.nodes, now);
  }
  if (f.jobs) in.jobs = sortedCopy(jobs_);
  if (f.workloads()) {
    for (const Deployment& d : sortedCopy(deployments_))
      in.workloads.push_back(workloadStateOfDeployment(d));
    for (const StatefulSet& s : sortedCopy(statefulSets_))
      in.workloads.push_back(workloadStateOfStatefulSet(s));
    for (const DaemonSet& d : sortedCopy(daemonSets_))
      in.workloads.push_back(workloadStateOfDaemonSet(d));
  }
  if (f.pdbs) in.pdbs = sortedCopy(pdbs_);
  if (f.endpoints) in.services = aggregateEndpointSlices(sortedCopy(endpoints_));
  return in;
}

void Collector::trackNodeRemovals(const std::vector<Node>& nodes, base::Time now) {
  std::unordered_set<std::string> current;
  current.reserve(nodes.size());
  for (const Node& n : nodes) current.insert(n.key());
  int64_t gone = 0;
  {
    std::lock_guard lock(mu_);
    for (const std::string& k : lastNodeKeys_) {
      if (!current.contains(k)) ++gone;
    }
    if (gone > 0) reclaimedAt_ = now;
    lastNodeKeys_ = std::move(current);
  }
  if (gone > 0) {
    nodeCycles_.fetch_add(gone);
    logger_.Info(
        "kubernetes: node(s) cycled",
        {{"count", gone}, {"note", "transient pod churn suppressed for the reclaim window"}});
  }
}

void Collector::maybeLogVersion(const base::Context& ctx, base::Time now) {
  {
    std::lock_guard lock(mu_);
    const bool due = serverVersion_.empty() || now - lastVersionCheck_ >= kVersionCheckInterval;
    if (!due) return;
    // Set before asking, so a failure also waits its turn once a version is known.
    lastVersionCheck_ = now;
  }
  auto version = client_->ServerVersion(ctx);
  if (!version || version->empty()) return;
  std::lock_guard lock(mu_);
  if (*version != serverVersion_) {
    serverVersion_ = *version;
    logger_.Info("kubernetes: API server", {{"version", serverVersion_}});
  }
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  if (!client_) return std::vector<metrics::Metric>{};
  if (ensureWatchers()) waitForInitialSync(ctx, initialSyncLimit_);

  const base::Time now = now_();
  builder_.WithTimestamp(now);
  const bool up = reachable(now);
  const freshness f = fresh(now);
  cycleInput in = readCaches(f, now);

  // Observations and transitions. Pods are judged only with their owners' caches current.
  static const std::vector<Pod> kNoPods;
  observeResult judged = observe(f.podView() ? in.pods : kNoPods, in.nodes, in.jobs,
                                 in.workloads, in.pdbs, in.services, now);
  cycleReport report;
  report.summary = std::move(judged.summary);
  report.summary.freshness = f;
  std::vector<metrics::Snapshot> queued;
  std::vector<transition> transitions =
      diff(std::move(judged.observations), now,
           [&f](const observation& o) { return !f.covers(o.kind); });
  if (!transitions.empty()) queued.push_back(deltaSnapshot(transitions, now));

  // The cluster-health picture, after diff, so that it covers what stale kinds carried over.
  bool reconcileDue = false;
  bool componentsDue = false;
  {
    std::lock_guard lock(mu_);
    reconcileDue = lastReconcile_ == base::Time{} || now - lastReconcile_ >= reconcileInterval_;
    componentsDue =
        lastComponents_ == base::Time{} || now - lastComponents_ >= componentInterval_;
  }
  if (up && f.core && reconcileDue) {
    queued.push_back(reconcileSnapshot(now, report.summary));
    std::lock_guard lock(mu_);
    lastReconcile_ = now;
  }
  if (up && f.podView() && componentsDue) {
    queued.push_back(componentSnapshot(in.pods, now));
    queued.push_back(inventorySnapshot(in.pods, in.workloads, now));
    std::lock_guard lock(mu_);
    lastComponents_ = now;
  }
  if (!queued.empty()) {
    std::lock_guard lock(mu_);
    for (metrics::Snapshot& s : queued) pending_.push_back(std::move(s));
  }

  maybeLogVersion(ctx, now);

  // Resource usage, and storage once node usage could be read.
  report.usage = usageReport{};
  if (up && capResources_) {
    report.usage = collectUsage(ctx, in.nodes);
    report.usage.DatabaseMemoryPercent = databaseMemoryPercent(report.usage.Pods, in.pods);
    if (report.usage.Collected && f.nodes) {
      report.usage.Storage = collectStorage(ctx, in.nodes, now);
    }
  }

  // CronJobs, with both caches they are read from current.
  std::optional<cronJobReport> cron;
  if (up && f.cronJobs && f.jobs) {
    const namespaceFilter skipNs = skipFilter();
    std::vector<CronJob> cronJobs = sortedCopy(cronJobs_);
    if (skipNs) {
      std::erase_if(cronJobs, [&](const CronJob& cj) { return skipNs(cj.Metadata.Namespace); });
      std::vector<Job> jobs;
      for (const Job& j : in.jobs) {
        if (!skipNs(j.Metadata.Namespace)) jobs.push_back(j);
      }
      cron = buildCronJobReport(clusterName_, cronJobs, jobs, now);
    } else {
      cron = buildCronJobReport(clusterName_, cronJobs, in.jobs, now);
    }
    bool due = false;
    {
      std::lock_guard lock(mu_);
      due = now - lastCronSnapshot_ >= reconcileInterval_;
      if (due) lastCronSnapshot_ = now;
    }
    if (due) {
      metrics::Snapshot s = cronJobsSnapshot(*cron, now);
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(s));
    }
  }

  // CloudNativePG, with the Cluster, Pooler and pod caches current.
  report.cnpg = cnpgReport{clusterName_, {}};
  if (up && f.cnpgClusters && f.cnpgPoolers && f.pods) {
    report.cnpg = collectCNPG(ctx, in.pods, now);
    if (!report.cnpg.Clusters.empty() && now - lastCNPGSnapshot_ >= reconcileInterval_) {
      lastCNPGSnapshot_ = now;
      std::lock_guard lock(mu_);
      pending_.push_back(cnpgSnapshot(report.cnpg, now));
    }
  }

  // ingress-nginx, with the Ingress and pod caches current.
  report.ingress = ingressReport{};
  report.ingress.ClusterName = clusterName_;
  if (up && f.ingresses && f.pods) {
    report.ingress = collectIngress(ctx, in.pods, now);
    if (!report.ingress.Routes.empty()) {
      std::lock_guard lock(mu_);
      if (now - lastIngressSnapshot_ >= reconcileInterval_) {
        lastIngressSnapshot_ = now;
        pending_.push_back(ingressSnapshot(report.ingress, now));
      }
    }
  }

  std::vector<metrics::Metric> out = emitMetrics(cron ? &*cron : nullptr, now, up, report);
  // The ingress log analysis, last.
  for (auto& m : collectEdge(in.pods, now, f)) out.push_back(std::move(m));
  return out;
}

}  // namespace stelvarin::collectors::k8s
