// One collection cycle of the Kubernetes collector: reachability, which caches are fresh, the
// records of the fresh caches, node removals, the API server's version, and the cycle itself,
// which hands each part of the collection what it needs in a fixed order, and the cycle's metrics:
// reachability, node, pod, Job and workload counts, the degraded workloads one series each,
// held-back findings, per-namespace counts and what the parts report.
#include <algorithm>

#include "base/strings.h"
#include "collectors/k8s/collector.h"
#include "collectors/k8s/cronjobs.h"
#include "collectors/k8s/snapshots.h"

namespace stelvarin::collectors::k8s {

namespace {

// A null reflector, meaning a kind that is not watched, counts as not current, so callers need no
// null check of their own.
template <class T>
bool isCurrent(const std::shared_ptr<reflector<T>>& r, base::Time now, base::Duration maxAge) {
  return r && r->current(now, maxAge);
}

// Asks only whether a first sync ever happened; the default time stands for "not yet". Age plays
// no part, unlike in isCurrent.
template <class T>
bool hasSynced(const std::shared_ptr<reflector<T>>& r) {
  return lastSynced(r.get()) != base::Time{};
}

// The cache's records sorted by key.
template <class T>
objectList<T> sortedList(const std::shared_ptr<reflector<T>>& r) {
  if (!r) return {};
  const objectList<T> items = r->store().list();
  // Each key is built once and sorted with its position, so the comparisons do not build keys
  // again; equal keys keep the store's order through the position.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keys.emplace_back(items[i].key(), i);
  std::sort(keys.begin(), keys.end());
  objectList<T> out;
  out.reserve(items.size());
  for (const auto& [k, i] : keys) out.push_back(items.shared(i));
  return out;
}

// The ReplicaSet cache as the owner look-up reads it; null before the watch set exists.
const store<ReplicaSet>* replicaSetStore(const std::shared_ptr<reflector<ReplicaSet>>& r) {
  return r ? &r->store() : nullptr;
}

}  // namespace

freshness Collector::fresh(base::Time now) const {
  // Three collect intervals, the same span that reachable and the ingress log analysis go by.
  const base::Duration maxAge = 3 * kCollectInterval;
  const watchSet& w = *watches_;
  freshness f;
  f.pods = isCurrent(w.pods(), now, maxAge);
  f.nodes = isCurrent(w.nodes(), now, maxAge);
  f.replicaSets = isCurrent(w.replicaSets(), now, maxAge);
  f.deployments = isCurrent(w.deployments(), now, maxAge);
  f.statefulSets = isCurrent(w.statefulSets(), now, maxAge);
  f.daemonSets = isCurrent(w.daemonSets(), now, maxAge);
  f.jobs = isCurrent(w.jobs(), now, maxAge);
  f.cronJobs = isCurrent(w.cronJobs(), now, maxAge);
  f.pdbs = isCurrent(w.pdbs(), now, maxAge);
  f.endpoints = isCurrent(w.endpoints(), now, maxAge);
  f.cnpgClusters = isCurrent(w.cnpgClusters(), now, maxAge);
  f.cnpgPoolers = isCurrent(w.cnpgPoolers(), now, maxAge);
  f.ingresses = isCurrent(w.ingresses(), now, maxAge);
  // Jobs, and budgets with endpoints, are required only when their capability is on. With
  // caps.jobs false, f.jobs stays out of the decision; otherwise a cluster without that capability
  // could never have a fresh core.
  f.core = f.pods && f.nodes && f.replicaSets && f.deployments && f.statefulSets && f.daemonSets &&
           (f.jobs || !settings_.caps.jobs) &&
           ((f.pdbs && f.endpoints) || !settings_.caps.availability);
  return f;
}

// Asks for the same kinds as the core flag in fresh, with the same capability exceptions, but for
// a first sync instead of a recent one. A kind added to one of the two usually belongs in the
// other as well, or the initial wait ends before the core can be fresh.
bool Collector::coreSynced() const {
  const watchSet& w = *watches_;
  if (!(hasSynced(w.pods()) && hasSynced(w.nodes()) && hasSynced(w.replicaSets()) &&
        hasSynced(w.deployments()) && hasSynced(w.statefulSets()) && hasSynced(w.daemonSets()))) {
    return false;
  }
  if (settings_.caps.jobs && !hasSynced(w.jobs())) return false;
  if (settings_.caps.availability && !(hasSynced(w.pdbs()) && hasSynced(w.endpoints())))
    return false;
  return true;
}

// A true result makes Collect wait for the first sync before it reads the caches. Without a client
// there is nothing to watch and the result is false.
bool Collector::ensureWatchers() {
  if (!client_) return false;
  return watches_->ensureWatchers([this](const std::vector<std::string>& names) {
    logger_.Info("kubernetes: watchers started", {{"resources", base::Join(names, ",")},
                                                  {"jobs", settings_.caps.jobs},
                                                  {"availability", settings_.caps.availability},
                                                  {"resources_usage", settings_.caps.resources},
                                                  {"cloudnativepg", settings_.caps.cnpg},
                                                  {"ingress", settings_.caps.ingress},
                                                  {"ingress_logs", settings_.caps.ingressLogs}});
    // Started from this callback because the log analysis takes the pod and Ingress watchers as
    // arguments.
    if (settings_.caps.ingressLogs) startIngressLogs();
  });
}

void Collector::startIngressLogs() {
  // The Ingress watcher is handed over only with its capability on; otherwise the analysis gets
  // null in its place.
  edge_->startIngressLogs(client_, watches_->pods(),
                          settings_.caps.ingress ? watches_->ingresses() : nullptr,
                          3 * kCollectInterval);
}

void Collector::waitForInitialSync(const base::Context& ctx, base::Duration limit) const {
  // Elapsed time, not the cycle's clock: the wait is about how long this call blocks.
  const base::SteadyTime deadline = base::SteadyClock::now() + limit;
  while (!coreSynced()) {
    const base::SteadyTime now = base::SteadyClock::now();
    // Running out of time is not reported to the caller. Collect goes on, and fresh then treats
    // the caches that have not synced as not current.
    if (now >= deadline) return;
    // The smaller of the two times keeps the last sleep from running past the deadline.
    if (!ctx.SleepUntil(std::min(deadline, now + settings_.initialSyncStep))) {
      // A sleep that ended early with the context still alive goes round again, where the sync and
      // the deadline are checked anew.
      if (ctx.Done()) return;
    }
  }
}

bool Collector::reachable(base::Time now) const {
  const int64_t last = watches_->lastSyncSeconds();
  // Zero or less means that no sync has been recorded, and nothing can be said for the API server
  // yet.
  if (last <= 0) return false;
  const int64_t maxAge =
      std::chrono::duration_cast<std::chrono::seconds>(3 * kCollectInterval).count();
  // Compared in whole seconds and strictly: with an interval of 30 s, say, an age of 89 s passes
  // and 90 s does not.
  return base::UnixSeconds(now) - last < maxAge;
}

// Copies only the current caches into the cycle's input. A list left empty may mean "none" or "not
// current", so whoever uses the result has to consult the freshness flags as well.
cycleInput Collector::readCaches(const freshness& f, base::Time now) {
  const watchSet& w = *watches_;
  cycleInput in;
  if (f.pods) in.pods = sortedList(w.pods());
  if (f.nodes) {
    in.nodes = sortedList(w.nodes());
    // Must stay under the freshness test: an empty list from a stale cache would look as if every
    // node had been removed.
    health_->trackNodeRemovals(in.nodes, now);
  }
  if (f.jobs) in.jobs = sortedList(w.jobs());
  // The three workload kinds are read together or not at all, so the combined list never lacks one
  // kind because its cache is stale.
  if (f.workloads()) {
    for (const Deployment& d : sortedList(w.deployments()))
      in.workloads.push_back(workloadStateOfDeployment(d));
    for (const StatefulSet& s : sortedList(w.statefulSets()))
      in.workloads.push_back(workloadStateOfStatefulSet(s));
    for (const DaemonSet& d : sortedList(w.daemonSets()))
      in.workloads.push_back(workloadStateOfDaemonSet(d));
  }
  if (f.pdbs) in.pdbs = sortedList(w.pdbs());
  if (f.endpoints) in.services = aggregateEndpointSlices(sortedList(w.endpoints()));
  return in;
}

// Runs one cycle: wait for the caches if watchers have just started, read them once, judge them,
// let the parts collect, queue the snapshots and return the metrics. The parts share one input and
// one time, so their results describe the same moment.
base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  // Having no client is not an error; the cycle just has nothing to report.
  if (!client_) return std::vector<metrics::Metric>{};
  if (ensureWatchers()) waitForInitialSync(ctx, settings_.initialSyncLimit);

  // Taken after the wait, so that caches filled during it are measured against a time no earlier
  // than the wait's end.
  const base::Time now = settings_.clock->Now();
  // Cadences are measured on the steady clock; every time stamp is the wall clock's.
  const base::SteadyTime at = settings_.clock->Steady();
  builder_.WithTimestamp(now);
  const bool up = reachable(now);
  const freshness f = fresh(now);
  cycleInput in = readCaches(f, now);

  // Observations and transitions. Pods are judged only with their owners' caches current.
  static const objectList<Pod> kNoPods;
  // Stale owners could make a pod look wrong, so an empty list is passed instead. in.pods itself
  // stays filled, because later parts need only the pod cache.
  observeResult judged = health_->observe(observeEnvOf(), f.podView() ? in.pods : kNoPods, in.nodes,
                                          in.jobs, in.workloads, in.pdbs, in.services, now);
  cycleReport report;
  report.summary = std::move(judged.summary);
  // Has to follow the move of the summary, which would overwrite the flags.
  report.summary.freshness = f;
  // The cycle's snapshots in their order, queued together.
  std::vector<metrics::Snapshot> queued;
  // The callback names the kinds whose caches are not usable this cycle, so that diff can tell
  // "not looked at" from "gone".
  std::vector<transition> transitions =
      health_->diff(std::move(judged.observations), now,
                    [&f](const observation& o) { return !f.covers(o.kind); });
  if (!transitions.empty()) queued.push_back(deltaSnapshot(clusterName_, transitions, now));

  // The cluster-health picture, after diff, so that it covers what stale kinds carried over.
  if (up && f.core && reconcileSnapshots_.take(at, kReconcileInterval)) {
    queued.push_back(reconcileSnapshot(now, report.summary));
  }
  // take comes last in the condition, so a cycle that cannot build the snapshots does not use up
  // their turn; the first cycle able to do so sends them.
  if (up && f.podView() && componentSnapshots_.take(at, kComponentInterval)) {
    queued.push_back(componentSnapshot(in.pods, now));
    queued.push_back(inventorySnapshot(in.pods, in.workloads, now));
  }

  // Runs after the snapshots above were built, so a version learned here appears in those of a
  // later cycle.
  version_->check(ctx, *client_, at);

  // Resource usage, and storage once node usage could be read.
  report.usage = usageReport{};
  if (up && settings_.caps.resources) {
    report.usage = usage_->collectUsage(ctx, *client_, in.nodes, skipFilter());
    // Needs both the usage just collected and the pod list, so it is worked out here rather than
    // inside the usage part.
    report.usage.DatabaseMemoryPercent = databaseMemoryPercent(report.usage.Pods, in.pods);
    // Storage is read node by node from in.nodes, which is filled only when the node cache is
    // current.
    if (report.usage.Collected && f.nodes) {
      report.usage.Storage = usage_->collectStorage(ctx, *client_, in.nodes, now);
    }
  }

  // CronJobs, with both caches they are read from current.
  std::optional<cronJobReport> cron;
  if (up && f.cronJobs && f.jobs) {
    // Reuses in.jobs, the list already judged in this cycle. If the condition above fails, cron
    // stays empty and emitMetrics leaves the CronJob gauges out.
    cron = cronJobs_->collectCronJobs(sortedList(watches_->cronJobs()), in.jobs, skipFilter(), now);
    // The report is rebuilt every cycle for the gauges, but its snapshot goes out only when its
    // own cadence is due.
    if (auto s = cronJobs_->dueSnapshot(*cron, now, at, kReconcileInterval)) {
      queued.push_back(std::move(*s));
    }
  }

  // CloudNativePG, with the Cluster, Pooler and pod caches current.
  report.cnpg = cnpgReport{clusterName_, {}};
  if (up && f.cnpgClusters && f.cnpgPoolers && f.pods) {
    report.cnpg = collectCNPG(ctx, in.pods, now);
    if (auto s = cnpg_->dueSnapshot(report.cnpg, now, at, kReconcileInterval)) {
      queued.push_back(std::move(*s));
    }
  }

  // ingress-nginx, with the Ingress and pod caches current.
  report.ingress = ingressReport{};
  report.ingress.ClusterName = clusterName_;
  if (up && f.ingresses && f.pods) {
    report.ingress = collectIngress(ctx, in.pods, now);
    if (auto s = ingress_->dueSnapshot(report.ingress, now, at, kReconcileInterval)) {
      queued.push_back(std::move(*s));
    }
  }
  snapshots_.push(std::move(queued));

  // A null pointer says that there is no CronJob report this cycle, which differs from a report
  // without CronJobs. The pointer is valid only for this call.
  std::vector<metrics::Metric> out = emitMetrics(cron ? &*cron : nullptr, now, up, report);
  // The ingress log analysis, last.
  if (settings_.caps.ingressLogs) {
    // Not tied to up: these metrics follow even when emitMetrics returned nothing but
    // reachability. f.pods tells the analysis whether an empty pod list can be believed.
    for (auto& m : edge_->collectEdge(in.pods, f.pods, now)) out.push_back(std::move(m));
  }
  return out;
}

cnpgReport Collector::collectCNPG(const base::Context& ctx, const objectList<Pod>& pods,
                                  base::Time now) {
  const watchSet& w = *watches_;
  objectList<CNPGCluster> clusters;
  if (w.cnpgClusters()) clusters = w.cnpgClusters()->store().list();
  // Without a Cluster there is nothing to scrape, so the Poolers are not read either; the report
  // still carries the cluster's name.
  if (clusters.empty()) return cnpgReport{clusterName_, {}};
  objectList<CNPGPooler> poolers;
  if (w.cnpgPoolers()) poolers = w.cnpgPoolers()->store().list();
  return cnpg_->collectCNPG(ctx, *scraper_, std::move(clusters), std::move(poolers), pods,
                            skipFilter(), now);
}

// Passes an empty list on when no Ingress is cached; the collecting part then still gets the pods
// and the filter.
ingressReport Collector::collectIngress(const base::Context& ctx, const objectList<Pod>& pods,
                                        base::Time now) {
  objectList<Ingress> ingresses;
  if (watches_->ingresses()) ingresses = watches_->ingresses()->store().list();
  return ingress_->collectIngress(ctx, *scraper_, ingresses, pods, skipFilter(), now);
}

namespaceFilter Collector::skipFilter() const {
  // Loaded once, so that the emptiness test and the filter work on the same set even if another is
  // stored meanwhile.
  auto set = excludedNamespaces_.load();
  // Returns an empty function when nothing is excluded, so a caller has to test the filter before
  // calling it.
  if (!set || set->empty()) return {};
  return [set = std::move(set)](std::string_view ns) {
    // Objects without a namespace, such as nodes, are never skipped.
    return !ns.empty() && set->contains(std::string(ns));
  };
}

observeEnv Collector::observeEnvOf() const {
  observeEnv env;
  env.skip = skipFilter();
  // Borrowed from the watch set and possibly null, so the environment is meant for the cycle that
  // built it.
  env.replicaSets = replicaSetStore(watches_->replicaSets());
  env.pendingThreshold = kPendingThreshold;
  return env;
}

// Active targets and digest are read from the health state as it stands at the call, so this
// belongs after the cycle's diff; earlier it would pair the new summary with the previous cycle's
// findings.
metrics::Snapshot Collector::reconcileSnapshot(base::Time now, const cycleSummary& summary) const {
  return reconcilePayload(clusterName_, version_->current(), summary, health_->activeTargets(),
                          health_->reconcileDigest(), now);
}

metrics::Snapshot Collector::componentSnapshot(const objectList<Pod>& pods, base::Time now) const {
  // The ReplicaSet store lets the inventory trace a pod past its ReplicaSet to the owner above it,
  // and excluded namespaces are left out through the filter.
  return componentPayload(
      clusterName_, version_->current(),
      componentInventory(pods, skipFilter(), replicaSetStore(watches_->replicaSets())), now);
}

metrics::Snapshot Collector::inventorySnapshot(const objectList<Pod>& pods,
                                               const std::vector<workloadState>& workloads,
                                               base::Time now) const {
  return inventoryPayload(clusterName_, pods, workloads, now);
}

std::vector<metrics::Metric> Collector::emitMetrics(const cronJobReport* cron, base::Time now,
                                                    bool up, const cycleReport& report) {
  std::vector<metrics::Metric> out;
  // Set here too, so that the stamp is right when the method is called without Collect, as the
  // tests do.
  builder_.WithTimestamp(now);
  auto gauge = [&](const char* name, int64_t v) {
    out.push_back(builder_.Gauge(name, static_cast<double>(v)));
  };

  // 1. Reachability; nothing else while the API server cannot be trusted.
  gauge("k8s_api_reachable", up ? 1 : 0);
  // One gauge saying 0 is the whole result; counts from old caches would otherwise look current.
  if (!up) return out;

  const cycleSummary& s = report.summary;
  const freshness& f = s.freshness;
  // 2. Nodes.
  if (f.nodes) {
    // Sent only with a current cache: a missing gauge says "unknown", while a 0 would claim that
    // there are no nodes.
    gauge("k8s_nodes_total", s.nodesTotal);
    gauge("k8s_nodes_ready", s.nodesReady);
    gauge("k8s_nodes_pressured", s.nodesPressured);
    out.push_back(
        builder_.Counter("k8s_node_cycled_total", static_cast<double>(health_->nodeCycles())));
  }
  // 3. Pods.
  if (f.podView()) {
    gauge("k8s_pods_running", s.podsRunning);
    gauge("k8s_pods_pending", s.podsPending);
    gauge("k8s_pods_failing", s.podsFailing);
    gauge("k8s_restarts_total", s.restarts);
  }
  // 4. Jobs.
  if (f.jobs) gauge("k8s_jobs_failing", s.jobsFailing);
  // 5. Workloads.
  if (f.core) {
    // These wait for the whole core because a workload is judged together with its pods, budgets
    // and endpoints.
    gauge("k8s_workloads_total", s.workloadsTotal);
    gauge("k8s_workloads_degraded", static_cast<int64_t>(s.degraded.size()));
    // The gauge above counts all degraded workloads; the series name them, each with the value 1.
    for (metrics::Labels& l : degradedWorkloadSeries(s)) {
      out.push_back(builder_.GaugeWithLabels("k8s_workload_degraded", 1, std::move(l)));
    }
    gauge("k8s_findings_suppressed", s.suppressed);
  }
  // 6. Per namespace.
  const bool nsWorkloads = f.workloads() && (f.pdbs || !settings_.caps.availability);
  // Each count follows the freshness of its own caches, so one namespace may send its Job count
  // while its pod counts are held back.
  for (const auto& [ns, c] : s.namespaces) {
    auto nsGauge = [&](const char* name, int64_t v) {
      out.push_back(builder_.GaugeWithLabels(name, static_cast<double>(v), {{"namespace", ns}}));
    };
    if (f.podView()) {
      nsGauge("k8s_ns_pods_running", c.podsRunning);
      nsGauge("k8s_ns_pods_pending", c.podsPending);
      nsGauge("k8s_ns_pods_failing", c.podsFailing);
    }
    if (f.jobs) nsGauge("k8s_ns_jobs_failing", c.jobsFailing);
    // Needs the budgets as well when the availability capability is on, but unlike the
    // cluster-wide count it does not wait for the full core.
    if (nsWorkloads) nsGauge("k8s_ns_workloads_degraded", c.workloadsDegraded);
  }
  // 7. Resource usage and storage.
  for (auto& m : usage_->emitUsage(now, report.usage)) out.push_back(std::move(m));
  // 8. CronJobs.
  if (cron) appendCronJobGauges(builder_, *cron, now, out);
  // 9. CloudNativePG.
  for (auto& m : cnpg_->emitCNPG(report.cnpg, now)) out.push_back(std::move(m));
  // 10. ingress-nginx.
  for (auto& m : ingress_->emitIngress(report.ingress, now)) out.push_back(std::move(m));
  return out;
}

}  // namespace stelvarin::collectors::k8s
