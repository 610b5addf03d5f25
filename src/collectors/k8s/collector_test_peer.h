/*
 * Forwards calls to Collector's own steps without adding logic, so a caller can run one stage of
 * the cycle with inputs it picks itself. The peer has no state; whatever a step changes stays in
 * the Collector passed in. ensureWatchers, readCaches and emitMetrics take a mutable Collector,
 * the other functions a const one. The steps feed each other through their arguments: the
 * freshness from fresh goes into readCaches, and later steps take summaries and reports that the
 * caller supplies.
 */
#pragma once

// Reaches the steps of the Kubernetes collector's cycle and the settings it was built with, for
// the tests and benchmarks that drive one step at a time.

#include <optional>
#include <string>
#include <vector>

#include "collectors/k8s/collector.h"

namespace stelvarin::collectors::k8s {

struct CollectorTestPeer {
  static freshness fresh(const Collector& c, base::Time now) { return c.fresh(now); }
  static bool reachable(const Collector& c, base::Time now) { return c.reachable(now); }
  static bool coreSynced(const Collector& c) { return c.coreSynced(); }
  static bool ensureWatchers(Collector& c) { return c.ensureWatchers(); }
  // Takes f as an argument instead of working it out, so a caller can read the caches under a
  // freshness of its own making.
  static cycleInput readCaches(Collector& c, const freshness& f, base::Time now) {
    return c.readCaches(f, now);
  }
  static observeEnv observeEnvOf(const Collector& c) { return c.observeEnvOf(); }
  static metrics::Snapshot reconcileSnapshot(const Collector& c, base::Time now,
                                             const cycleSummary& summary) {
    return c.reconcileSnapshot(now, summary);
  }
  static metrics::Snapshot componentSnapshot(const Collector& c, const objectList<Pod>& pods,
                                             base::Time now) {
    return c.componentSnapshot(pods, now);
  }
  static metrics::Snapshot inventorySnapshot(const Collector& c, const objectList<Pod>& pods,
                                             const std::vector<workloadState>& workloads,
                                             base::Time now) {
    return c.inventorySnapshot(pods, workloads, now);
  }
  static std::vector<metrics::Metric> emitMetrics(Collector& c, const cronJobReport* cron,
                                                  base::Time now, bool up,
                                                  const cycleReport& report) {
    return c.emitMetrics(cron, now, up, report);
  }
  static namespaceFilter skipFilter(const Collector& c) { return c.skipFilter(); }

  // The result refers into the collector's settings, so it must not be used after the collector is
  // gone.
  static const std::optional<Config>& config(const Collector& c) { return c.settings_.cfg; }
  // Goes through scraper_ without a check, so the collector must hold a scraper.
  static const http::Client& scraper(const Collector& c) { return c.scraper_->client(); }
  static const std::string& ingressLogNamespace(const Collector& c) {
    return c.settings_.ingressLogNamespace;
  }
  static const std::string& spoolDir(const Collector& c) { return c.settings_.spoolDir; }
};

}  // namespace stelvarin::collectors::k8s
