// The watch set: the thirteen caches of the cluster's objects, created and started once.
#include <algorithm>

#include "base/strings.h"
#include "base/thread.h"
#include "collectors/k8s/collector.h"

namespace stelvarin::collectors::k8s {

// Stamps the collector's own clock in Unix seconds. The watches given this callback share the one
// field, so it tells when some watch last synced, not which.
void Collector::markSync() { lastSync_.store(base::UnixSeconds(now_())); }

// Builds a reflector without starting it; startLocked does that. With sync false the callback
// stays an empty function, so that watch never moves lastSync_. The callback holds a bare this, so
// the collector has to outlive the reflector's run.
template <class T>
std::shared_ptr<reflector<T>> Collector::makeReflector(const std::string& path,
                                                       const std::string& name, bool sync) {
  std::function<void()> onSync;
  if (sync) onSync = [this] { markSync(); };
  return newReflector<T>(
      client_, path, [](const T& o) { return o.key(); }, logger_.With("watch", name),
      std::move(onSync), reflectorOpts_);
}

// The caller holds mu_ while the task joins watchers_. The task keeps its own copies of ctx and
// the shared pointer, so both stay valid for as long as it runs.
template <class T>
void Collector::startLocked(const base::Context& ctx, const std::shared_ptr<reflector<T>>& r,
                            const std::string& name) {
  watchers_.emplace_back([ctx, r, thread = "stv-kw-" + name] {
    base::SetThreadName(thread);
    r->run(ctx);
  });
}

// True only from the call that started the watchers; later calls return false, as does one that
// finds the collector closed. Without a client it returns before the once is used up, so a later
// call can still start them.
bool Collector::ensureWatchers() {
  if (!client_) return false;
  bool started = false;
  std::call_once(watchOnce_, [&] {
    // Rooted in the background context, so the watches outlast the call that started them and end
    // through cancel.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());

    // Each cache is created whatever the capabilities say, so its pointer is set even for a
    // resource that is not watched.
    pods_ = makeReflector<Pod>("/api/v1/pods", "pods", true);
    nodes_ = makeReflector<Node>("/api/v1/nodes", "nodes", true);
    replicaSets_ = makeReflector<ReplicaSet>("/apis/apps/v1/replicasets", "replicasets", false);
    jobs_ = makeReflector<Job>("/apis/batch/v1/jobs", "jobs", true);
    cronJobs_ = makeReflector<CronJob>("/apis/batch/v1/cronjobs", "cronjobs", true);
    deployments_ = makeReflector<Deployment>("/apis/apps/v1/deployments", "deployments", true);
    statefulSets_ = makeReflector<StatefulSet>("/apis/apps/v1/statefulsets", "statefulsets", true);
    daemonSets_ = makeReflector<DaemonSet>("/apis/apps/v1/daemonsets", "daemonsets", true);
    pdbs_ =
        makeReflector<PodDisruptionBudget>("/apis/policy/v1/poddisruptionbudgets", "pdbs", true);
    endpoints_ = makeReflector<EndpointSlice>("/apis/discovery.k8s.io/v1/endpointslices",
                                              "endpointslices", true);
    cnpgClusters_ =
        makeReflector<CNPGCluster>("/apis/postgresql.cnpg.io/v1/clusters", "cnpgclusters", true);
    cnpgPoolers_ =
        makeReflector<CNPGPooler>("/apis/postgresql.cnpg.io/v1/poolers", "cnpgpoolers", false);
    ingresses_ = makeReflector<Ingress>("/apis/networking.k8s.io/v1/ingresses", "ingresses", true);

    std::vector<std::string> names;
    {
      std::lock_guard lock(mu_);
      // A Close that came first leaves nobody to stop the tasks: start nothing.
      if (closed_) {
        // Leaves only the lambda: the once still counts as done, so no later call tries again, and
        // started stays false.
        cancel();
        return;
      }
      watchCancel_ = cancel;
      // The tasks are registered under the lock, so a Close from now on waits for each.
      auto start = [&](const auto& r, const char* name) {
        startLocked(ctx, r, name);
        names.emplace_back(name);
      };
      start(pods_, "pods");
      start(nodes_, "nodes");
      start(replicaSets_, "replicasets");
      start(deployments_, "deployments");
      start(statefulSets_, "statefulsets");
      start(daemonSets_, "daemonsets");
      if (capJobs_) {
        start(jobs_, "jobs");
        start(cronJobs_, "cronjobs");
      }
      if (capAvailability_) {
        start(pdbs_, "pdbs");
        start(endpoints_, "endpointslices");
      }
      if (capCNPG_) {
        start(cnpgClusters_, "cnpgclusters");
        start(cnpgPoolers_, "cnpgpoolers");
      }
      if (capIngress_) start(ingresses_, "ingresses");
    }
    // mu_ is released by now, so neither the logging nor the start of the ingress logs holds it.
    started = true;
    logger_.Info("kubernetes: watchers started", {{"resources", base::Join(names, ",")},
                                                  {"jobs", capJobs_},
                                                  {"availability", capAvailability_},
                                                  {"resources_usage", capResources_},
                                                  {"cloudnativepg", capCNPG_},
                                                  {"ingress", capIngress_},
                                                  {"ingress_logs", capIngressLogs_}});
    if (capIngressLogs_) startIngressLogs();
  });
  return started;
}

}  // namespace stelvarin::collectors::k8s
