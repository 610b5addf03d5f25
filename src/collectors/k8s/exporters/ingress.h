#pragma once

// ingress-nginx as the Kubernetes collector reports it: each controller pod's own state read
// through its exporter, and one route per Ingress with request, byte, error and latency rates
// summed over the controllers from the second reading on.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/exporters/exporter.h"
#include "collectors/k8s/exporters/exporter_report.h"
#include "collectors/k8s/exporters/promtext.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

// At most this many controller pods are read per cycle.
inline constexpr size_t kMaxIngressControllers = 8;
// Route series are emitted for at most this many of the busiest routes.
inline constexpr size_t kTopIngressRoutes = 10;

struct ingressControllerState {
  std::string Namespace;
  std::string Pod;
  std::string Version;  // the pod's label "app.kubernetes.io/version"
  bool Reachable = false;
  bool MetricsEnabled = false;  // at least one wanted sample was found
  std::optional<bool> ConfigReloadOK;
  std::optional<double> ConnectionsActive;
  std::optional<double> ConnectionsWaiting;
  bool operator==(const ingressControllerState&) const = default;
};

struct ingressRouteState {
  std::string Namespace;
  std::string Name;
  std::string Class;
  std::vector<std::string> Hosts;  // non-empty rule hosts in rule order, duplicates kept
  bool TLS = false;
  std::optional<double> RequestsPerSecond;
  std::optional<double> BytesInPerSecond;   // request bytes
  std::optional<double> BytesOutPerSecond;  // response bytes
  std::optional<double> ErrorsPerSecond;    // answers with a 5xx status
  std::optional<double> AvgDurationMs;      // mean request duration over the interval
  std::optional<std::string> Orphaned;      // the controllers' orphan type for this Ingress
  bool operator==(const ingressRouteState&) const = default;
};

// One collection. The cluster-wide rates are present when any Ingress got a rate this cycle,
// whether or not a route carries it.
struct ingressReport {
  std::string ClusterName;
  bool MetricsEnabled = false;  // a reachable controller exported at least one wanted metric
  std::vector<ingressControllerState> Controllers;  // sorted by namespace "/" name
  std::vector<ingressRouteState> Routes;            // by cache key, excluded namespaces left out
  std::optional<double> RequestsPerSecond;
  std::optional<double> BytesInPerSecond;
  std::optional<double> BytesOutPerSecond;
  std::optional<double> ErrorsPerSecond;
};

// One controller's last counters for one Ingress.
struct ingressCounters {
  base::Time when{};
  double requests = 0;
  double errors = 0;
  double bytesIn = 0;
  double bytesOut = 0;
  double durationSum = 0;  // seconds
  double durationCnt = 0;
  bool operator==(const ingressCounters&) const = default;
};

// The metric names read from the controllers.
const wantedSet& ingressWanted();

// Applies one sample of a controller's exporter to the controller's state, to its counters per
// ingressKey (first stamped now) or to the orphaned Ingresses; false for a name not read here
// and for a value that is not a finite number, which counts as absent. Such a value of a counter
// marks its Ingress spoiled: a total that lacks one of its series would look like a reset now and
// like a jump once the series is back.
bool applySample(const promSample& s, base::Time now, ingressControllerState& state,
                 std::map<std::string, ingressCounters>& counters,
                 std::map<std::string, std::string>& orphans, std::set<std::string>& spoiled);

// The three ways an Ingress is named. Counters and routes join on ingressKey, namespace "|"
// name (for samples, their labels "namespace" and "ingress", missing ones empty); the watch
// cache files the object under ingressCacheKey, "ingress|" namespace "|" name; the access-log
// analysis uses logIngressKey (edge.h), namespace "/" name.
std::string ingressKey(std::string_view ns, std::string_view name);
std::string ingressCacheKey(std::string_view ns, std::string_view name);
// A pod's namespace "/" name; counters are kept per controller under this prefix.
std::string podRef(const Pod& pod);

// The routes with BytesIn or BytesOut present, busiest first (the sum of both, an absent one
// and one that is not a number counting as 0), equal ones by namespace and name joined
// together; at most limit of them.
std::vector<ingressRouteState> topIngresses(const std::vector<ingressRouteState>& routes,
                                            size_t limit);

// The "controllers" and "routes" entries and the whole "k8s_ingress" snapshot.
base::Json ingressControllerJson(const ingressControllerState& c);
base::Json ingressRouteJson(const ingressRouteState& r);
metrics::Snapshot ingressSnapshot(const ingressReport& report, base::Time now);

// ingress-nginx collection: every controller's last counters per Ingress, kept from cycle to
// cycle (keyed podRef "|" ingressKey), and when the last "k8s_ingress" snapshot was handed out.
// Controllers are read only from controllerNamespace, the namespace whose log the edge analysis
// follows too.
class ingressCollection final : public exporterCollection<ingressCounters> {
 public:
  ingressCollection(std::string clusterName, std::string hostname, std::string controllerNamespace,
                    log::Logger logger);

  // The report of one cycle from the given Ingresses and pods, each controller read once through
  // scraper; Ingresses in namespaces that skip excludes are left out, controller pods outside
  // the controller namespace too (counted in one debug line). A failed read leaves its
  // controller unreachable; it never fails.
  ingressReport collectIngress(const base::Context& ctx, const exporterScraper& scraper,
                               const objectList<Ingress>& ingresses, const objectList<Pod>& pods,
                               const namespaceFilter& skip, base::Time now);
  // The k8s_ingress_ gauges of a report; none unless its metrics are enabled.
  std::vector<metrics::Metric> emitIngress(const ingressReport& report, base::Time now);
  // The snapshot of a report with routes, stamped now, once every has passed on the steady
  // clock (at) since the last one.
  std::optional<metrics::Snapshot> dueSnapshot(const ingressReport& report, base::Time now,
                                               base::SteadyTime at, base::Duration every);

 private:
  std::string controllerNamespace_;
};

}  // namespace stelvarin::collectors::k8s
