#pragma once

// The watch set: the thirteen caches of the cluster's objects, created and started once, and the
// time the caches last heard from the API server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "collectors/k8s/api/capabilities.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/api/watch_cache.h"
#include "log/logger.h"

namespace stelvarin::collectors::k8s {

class watchSet {
 public:
  // opts.Clock also dates the set's own sync mark. Without a client nothing starts. Of
  // caps, the set reads which kinds beyond the core ones it follows.
  watchSet(std::shared_ptr<const Client> client, capabilities caps, log::Logger logger,
           ReflectorOptions opts);
  ~watchSet();
  watchSet(const watchSet&) = delete;
  watchSet& operator=(const watchSet&) = delete;

  // Creates the thirteen reflectors and starts the tasks of the kinds followed, once. The call
  // that starts them runs started with the watch names in start order before it, or any other
  // caller, returns, and returns true; every other call, a call without a client and a call
  // after Close return false.
  bool ensureWatchers(const std::function<void(const std::vector<std::string>& names)>& started);
  // Cancels the reflectors and waits for their tasks to end. The caches keep their content; the
  // set never starts again.
  void Close();

  // The reflectors; null until the set is created. A kind not followed has an empty reflector
  // that never syncs.
  const std::shared_ptr<reflector<Pod>>& pods() const { return pods_; }
  const std::shared_ptr<reflector<Node>>& nodes() const { return nodes_; }
  const std::shared_ptr<reflector<ReplicaSet>>& replicaSets() const { return replicaSets_; }
  const std::shared_ptr<reflector<Deployment>>& deployments() const { return deployments_; }
  const std::shared_ptr<reflector<StatefulSet>>& statefulSets() const { return statefulSets_; }
  const std::shared_ptr<reflector<DaemonSet>>& daemonSets() const { return daemonSets_; }
  const std::shared_ptr<reflector<Job>>& jobs() const { return jobs_; }
  const std::shared_ptr<reflector<CronJob>>& cronJobs() const { return cronJobs_; }
  const std::shared_ptr<reflector<PodDisruptionBudget>>& pdbs() const { return pdbs_; }
  const std::shared_ptr<reflector<EndpointSlice>>& endpoints() const { return endpoints_; }
  const std::shared_ptr<reflector<CNPGCluster>>& cnpgClusters() const { return cnpgClusters_; }
  const std::shared_ptr<reflector<CNPGPooler>>& cnpgPoolers() const { return cnpgPoolers_; }
  const std::shared_ptr<reflector<Ingress>>& ingresses() const { return ingresses_; }

  // Unix seconds of the last sync mark of any cache but ReplicaSets and Poolers (whose events
  // say nothing about the API server being reachable); 0 before the first.
  int64_t lastSyncSeconds() const { return lastSync_.load(); }
  // The watch names of the reflectors whose stream is open, in start order.
  std::vector<std::string> openWatches() const;

 private:
  // Starts one reflector's task; the caller holds mu_.
  template <class T>
  void startLocked(const base::Context& ctx, const std::shared_ptr<reflector<T>>& r,
                   const std::string& name);
  template <class T>
  std::shared_ptr<reflector<T>> makeReflector(const std::string& path, const std::string& name,
                                              bool sync);
  void markSync();

  std::shared_ptr<const Client> client_;
  capabilities kinds_;
  log::Logger logger_;
  ReflectorOptions opts_;
  std::once_flag once_;
  std::shared_ptr<reflector<Pod>> pods_;
  std::shared_ptr<reflector<Node>> nodes_;
  std::shared_ptr<reflector<ReplicaSet>> replicaSets_;
  std::shared_ptr<reflector<Job>> jobs_;
  std::shared_ptr<reflector<CronJob>> cronJobs_;
  std::shared_ptr<reflector<Deployment>> deployments_;
  std::shared_ptr<reflector<StatefulSet>> statefulSets_;
  std::shared_ptr<reflector<DaemonSet>> daemonSets_;
  std::shared_ptr<reflector<PodDisruptionBudget>> pdbs_;
  std::shared_ptr<reflector<EndpointSlice>> endpoints_;
  std::shared_ptr<reflector<CNPGCluster>> cnpgClusters_;
  std::shared_ptr<reflector<CNPGPooler>> cnpgPoolers_;
  std::shared_ptr<reflector<Ingress>> ingresses_;
  std::atomic<int64_t> lastSync_{0};

  std::mutex mu_;
  bool closed_ = false;             // guarded by mu_
  base::CancelFunc cancel_;         // guarded by mu_
  std::vector<std::thread> tasks_;  // guarded by mu_
};

}  // namespace stelvarin::collectors::k8s
