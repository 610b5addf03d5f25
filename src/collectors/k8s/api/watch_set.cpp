// The watch set: the thirteen caches of the cluster's objects, created and started once.
#include "collectors/k8s/api/watch_set.h"

#include "base/thread.h"

namespace stelvarin::collectors::k8s {

// Creates no reflector and starts no task: the reflector pointers stay null until ensureWatchers
// runs. A budget passed in by the caller is kept as it is; only a null one is replaced by one of
// the default size.
watchSet::watchSet(std::shared_ptr<const Client> client, capabilities kinds, log::Logger logger,
                   ReflectorOptions opts)
    : client_(std::move(client)),
      kinds_(kinds),
      logger_(std::move(logger)),
      opts_(std::move(opts)) {
  // The stores of every kind share one budget.
  if (!opts_.Budget) opts_.Budget = cacheBudget::ofBytes(kDefaultCacheBudgetBytes);
}

// Closing first matters: the sync callbacks hold a bare this, and destroying a std::thread that is
// still joinable terminates the process.
watchSet::~watchSet() { Close(); }

void watchSet::markSync() { lastSync_.store(base::UnixSeconds(opts_.Clock->Now())); }

// The name given here goes only to the logger. The thread name and the reported watch name are
// passed separately when the task starts, so the two spellings have to be kept equal by hand.
template <class T>
std::shared_ptr<reflector<T>> watchSet::makeReflector(const std::string& path,
                                                      const std::string& name, bool sync) {
  std::function<void()> onSync;
  // Without sync the callback stays empty, so that reflector never moves lastSync_.
  if (sync) onSync = [this] { markSync(); };
  return newReflector<T>(
      client_, path, [](const T& o) { return o.key(); }, logger_.With("watch", name),
      std::move(onSync), opts_);
}

template <class T>
void watchSet::startLocked(const base::Context& ctx, const std::shared_ptr<reflector<T>>& r,
                           const std::string& name) {
  // The task owns copies of the context, the reflector pointer and the finished thread name, so it
  // depends on none of the references passed in, which may be gone before it runs.
  tasks_.emplace_back([ctx, r, thread = "stv-kw-" + name] {
    base::SetThreadName(thread);
    r->run(ctx);
  });
}

// Callers that arrive together wait in call_once until the first is done. did is local to each
// call, so only the call whose lambda ran to its end returns true.
bool watchSet::ensureWatchers(
    const std::function<void(const std::vector<std::string>& names)>& started) {
  if (!client_) return false;
  bool did = false;
  std::call_once(once_, [&] {
    // The context hangs off Background, so the tasks are ended by this set's cancel and not by
    // anything the caller of ensureWatchers holds.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());

    // The pointers are written without mu_. A caller back from ensureWatchers sees them, because
    // call_once orders the writes before its return.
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
        // did stays false and started is not run. once_ is spent all the same, so no later call
        // tries again.
        cancel();
        return;
      }
      // Stored in the same locked section that adds the tasks, so Close finds both or neither.
      cancel_ = cancel;
      // The tasks are registered under the lock, so a Close from now on waits for each.
      auto start = [&](const auto& r, const char* name) {
        startLocked(ctx, r, name);
        names.emplace_back(name);
      };
      // The order of these calls is the order of the names given to started, and openWatches
      // repeats it. With only ingress enabled the list is the six core names and then "ingresses".
      start(pods_, "pods");
      start(nodes_, "nodes");
      start(replicaSets_, "replicasets");
      start(deployments_, "deployments");
      start(statefulSets_, "statefulsets");
      start(daemonSets_, "daemonsets");
      if (kinds_.jobs) {
        start(jobs_, "jobs");
        start(cronJobs_, "cronjobs");
      }
      if (kinds_.availability) {
        start(pdbs_, "pdbs");
        start(endpoints_, "endpointslices");
      }
      if (kinds_.cnpg) {
        start(cnpgClusters_, "cnpgclusters");
        start(cnpgPoolers_, "cnpgpoolers");
      }
      if (kinds_.ingress) start(ingresses_, "ingresses");
    }
    did = true;
    // Runs with mu_ released but still inside call_once, so started must not call ensureWatchers
    // on this set: it would wait for itself.
    if (started) started(names);
  });
  return did;
}

// Can be called again: a later call finds the task list empty and joins nothing. It must not run
// on one of the tasks, since a thread cannot join itself.
void watchSet::Close() {
  base::CancelFunc cancel;
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    // A start that is still running sees this and starts nothing.
    closed_ = true;
    cancel = cancel_;
    tasks.swap(tasks_);
  }
  // Cancelling has to precede the joins, which wait for each run to return. The function is empty
  // when nothing was started.
  if (cancel) cancel();
  for (std::thread& t : tasks) {
    if (t.joinable()) t.join();
  }
}

// Before the first ensureWatchers the pointers are null and the result is empty. The order follows
// the start calls, not the member declarations, where jobs come before deployments.
std::vector<std::string> watchSet::openWatches() const {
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

}  // namespace stelvarin::collectors::k8s
