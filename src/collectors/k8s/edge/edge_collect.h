#pragma once

// The ingress log analysis as a part of the collection cycle: the edge tracker and the log
// followers it starts with the watch set, the cluster's own host names they read, and once per
// cycle the end of the tracker's window into the spool, the save of what it learned and its
// gauges.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/api/watch_cache.h"
#include "collectors/k8s/edge/edge.h"
#include "collectors/k8s/edge/logs.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

class edgeCollection {
 public:
  // spoolDir receives the events and the learned state (nothing starts without one); ns is the
  // controllers' namespace; urgent asks for an early report when an exposure is found. The
  // tracker, the followers and the pod cache's age are read on clock.
  edgeCollection(std::string hostname, std::string spoolDir, std::string ns,
                 std::function<void()> urgent, log::Logger logger,
                 std::shared_ptr<const base::Clock> clock = base::RealClock());

  // Loads the tracker from the spool and starts the followers' loop, which follows the pod cache
  // while it is current (within maxAge). The own host names come from the
  // Ingress cache; null when no Ingress cache is kept. Nothing starts without a spool directory
  // or a client, or after Stop.
  void startIngressLogs(std::shared_ptr<const Client> client, std::shared_ptr<reflector<Pod>> pods,
                        std::shared_ptr<reflector<Ingress>> ingresses, base::Duration maxAge);
  // The part of one cycle: the followers are reconciled with this cycle's pods when the pod
  // cache is current (podsFresh), the window ends into the spool and the gauges come back.
  std::vector<metrics::Metric> collectEdge(const objectList<Pod>& pods, bool podsFresh,
                                           base::Time now);
  // Replaces the own host names with those of the Ingress cache given at the start.
  void refreshOwnHosts();
  std::shared_ptr<const std::vector<std::string>> ownHosts() const;
  // The tracker and the followers (null until started).
  std::shared_ptr<edgeTracker> edge() const;
  std::shared_ptr<logFollowers> logs() const;
  // Stops the followers without waiting for them (they hold only shared state); nothing starts
  // afterwards.
  void Stop();

 private:
  void warnOnce(const std::string& key, std::string_view msg, const log::Attrs& attrs);

  std::string spoolDir_;
  std::string namespace_;
  std::function<void()> urgent_;
  log::Logger logger_;
  std::shared_ptr<const base::Clock> clock_;
  metrics::Builder builder_;
  // The cluster's own host names, replaced whole and read without a lock by the followers.
  std::shared_ptr<ownHostList> ownHostsCache_ = std::make_shared<ownHostList>();

  mutable std::mutex mu_;
  bool closed_ = false;                            // guarded by mu_
  std::shared_ptr<reflector<Ingress>> ingresses_;  // guarded by mu_
  std::shared_ptr<edgeTracker> edge_;              // guarded by mu_
  std::shared_ptr<logFollowers> logs_;             // guarded by mu_
  std::unordered_set<std::string> warned_;         // guarded by mu_
};

}  // namespace stelvarin::collectors::k8s
