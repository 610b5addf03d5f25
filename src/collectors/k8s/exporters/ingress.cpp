// ingress-nginx collection: the controller reads of one cycle joined with the Ingress cache, the
// counter table behind the route rates, the "k8s_ingress" snapshot and the k8s_ingress_ gauges.
#include "collectors/k8s/exporters/ingress.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "collectors/k8s/exporters/exporter.h"
#include "collectors/k8s/exporters/exporter_report.h"

namespace stelvarin::collectors::k8s {

namespace {

// These names are compared whole. A new one has to go into ingressWanted to be read at all and
// into applySample to have an effect; if it is a counter it also belongs in isCounter, or a bad
// value would go unnoticed in the sums.
constexpr std::string_view kRequests = "nginx_ingress_controller_requests";
constexpr std::string_view kRequestSize = "nginx_ingress_controller_request_size_sum";
constexpr std::string_view kResponseSize = "nginx_ingress_controller_response_size_sum";
constexpr std::string_view kDurationSum = "nginx_ingress_controller_request_duration_seconds_sum";
constexpr std::string_view kDurationCount =
    "nginx_ingress_controller_request_duration_seconds_count";
constexpr std::string_view kConnections = "nginx_ingress_controller_nginx_process_connections";
constexpr std::string_view kReloadOK = "nginx_ingress_controller_config_last_reload_successful";
constexpr std::string_view kBuildInfo = "nginx_ingress_controller_build_info";
constexpr std::string_view kOrphan = "nginx_ingress_controller_orphan_ingress";

// One Ingress's rates summed over the controllers in one call.
struct acc {
  double requests = 0;  // per second, like the three below
  double errors = 0;
  double bytesIn = 0;
  double bytesOut = 0;
  // Kept as increases, not as a mean per controller, so that busy controllers weigh more. 2 s over
  // 10 requests and 1 s over 90 give 3 s over 100, which is 30 ms; averaging the two means would
  // give about 106 ms.
  double durationSum = 0;  // increases over the interval
  double durationCnt = 0;
  bool seen = false;  // at least one controller gave a rate
};

// Missing labels become empty parts, so samples without an ingress gather under a key such as "|".
// They match no route but still reach the cluster totals.
std::string sampleIngressKey(const promSample& s) {
  return ingressKey(labelOf(s, "namespace"), labelOf(s, "ingress"));
}

std::string podLabel(const Pod& pod, const std::string& name) {
  auto it = pod.Metadata.Labels.find(name);
  return it == pod.Metadata.Labels.end() ? std::string() : it->second;
}

// The names whose samples add up to an ingressCounters entry, and so the ones where one bad value
// spoils a sum.
bool isCounter(std::string_view n) {
  return n == kRequests || n == kRequestSize || n == kResponseSize || n == kDurationSum ||
         n == kDurationCount;
}

}  // namespace

// Folds one sample into the tables of a single controller read and says whether it was a usable
// sample of a known name. An Ingress has many series per counter, so values are added up: 90
// requests with status 200 and 10 with 503 give requests 100 and errors 10.
bool applySample(const promSample& s, base::Time now, ingressControllerState& state,
                 std::map<std::string, ingressCounters>& counters,
                 std::map<std::string, std::string>& orphans, std::set<std::string>& spoiled) {
  const std::string_view n = s.Name;
  if (!usable(s)) {
    // A sum that lacks one series is too low, so the whole Ingress is marked, not just this
    // figure. The caller then neither stores nor compares its counters.
    if (isCounter(n)) spoiled.insert(sampleIngressKey(s));
    return false;
  }
  auto counterOf = [&]() -> ingressCounters& {
    auto [it, added] = counters.try_emplace(sampleIngressKey(s));
    // The time is set once, when the entry is made; the next cycle takes its interval from it.
    if (added) it->second.when = now;
    return it->second;
  };
  if (n == kRequests) {
    ingressCounters& c = counterOf();
    c.requests += s.Value;
    if (labelOf(s, "status").starts_with('5')) c.errors += s.Value;
  } else if (n == kRequestSize) {
    counterOf().bytesIn += s.Value;
  } else if (n == kResponseSize) {
    counterOf().bytesOut += s.Value;
  } else if (n == kDurationSum) {
    counterOf().durationSum += s.Value;
  } else if (n == kDurationCount) {
    counterOf().durationCnt += s.Value;
  } else if (n == kConnections) {
    const std::string_view st = labelOf(s, "state");
    // Other states are recognised but not kept.
    if (st == "active") addTo(state.ConnectionsActive, s.Value);
    if (st == "waiting") addTo(state.ConnectionsWaiting, s.Value);
  } else if (n == kReloadOK) {
    // An exact comparison: 0 and other finite values mean that the last reload failed. A missing
    // sample leaves the field unset, which is not counted as a failure.
    state.ConfigReloadOK = s.Value == 1.0;
  } else if (n == kOrphan) {
    const std::string_view type = labelOf(s, "type");
    // Only a value of 1 marks an orphan, and a 0 from another controller does not take the mark
    // back. When several controllers name a type, the last one applied stands.
    if (s.Value == 1.0 && !type.empty()) orphans[sampleIngressKey(s)] = std::string(type);
  } else if (n != kBuildInfo) {
    return false;
  }
  return true;
}

const wantedSet& ingressWanted() {
  // Built on the first call. The language makes that happen once even when several read threads
  // arrive together, and afterwards the set is only read.
  static const wantedSet w = [] {
    wantedSet out;
    for (std::string_view n : {kRequests, kRequestSize, kResponseSize, kDurationSum, kDurationCount,
                               kConnections, kReloadOK, kBuildInfo, kOrphan}) {
      out.emplace(std::string(n), true);
    }
    return out;
  }();
  return w;
}

std::string ingressKey(std::string_view ns, std::string_view name) {
  std::string k;
  k.reserve(ns.size() + 1 + name.size());
  // The separator keeps namespace "a" with name "bc" apart from "ab" with "c"; Kubernetes names
  // cannot contain "|".
  k.append(ns).append("|").append(name);
  return k;
}

std::string ingressCacheKey(std::string_view ns, std::string_view name) {
  return "ingress|" + ingressKey(ns, name);
}

// Joined with "/", so the reference holds no "|" and can be cut back out of a counters_ key.
std::string podRef(const Pod& pod) { return pod.Metadata.Namespace + "/" + pod.Metadata.Name; }

// Ranks routes by bytes in plus bytes out, highest first, and copies only the winners. The ranking
// holds pointers into routes, which must therefore stay unchanged until the copies are made.
std::vector<ingressRouteState> topIngresses(const std::vector<ingressRouteState>& routes,
                                            size_t limit) {
  struct ranked {
    double traffic;
    std::string tie;  // namespace and name joined without a separator
    const ingressRouteState* route;
  };
  std::vector<ranked> busy;
  for (const ingressRouteState& r : routes) {
    // A route with neither rate has not been measured and is left out; one measured at 0 still
    // takes part.
    if (!r.BytesInPerSecond && !r.BytesOutPerSecond) continue;
    double traffic = r.BytesInPerSecond.value_or(0) + r.BytesOutPerSecond.value_or(0);
    // A value that is not a number would break the ordering the sort relies on.
    if (std::isnan(traffic)) traffic = 0;
    busy.push_back({traffic, r.Namespace + r.Name, &r});
  }
  // Stable, so routes whose joined names are equal keep their given order.
  std::stable_sort(busy.begin(), busy.end(), [](const ranked& a, const ranked& b) {
    if (a.traffic != b.traffic) return a.traffic > b.traffic;
    return a.tie < b.tie;
  });
  std::vector<ingressRouteState> out;
  for (size_t i = 0; i < busy.size() && i < limit; ++i) out.push_back(*busy[i].route);
  return out;
}

// Version, reload state and connections are written only when known, so that a reader can tell
// "not reported" from 0 or false.
base::Json ingressControllerJson(const ingressControllerState& c) {
  base::Json j = base::Json::object();
  j["namespace"] = c.Namespace;
  j["pod"] = c.Pod;
  putString(j, "version", c.Version);
  j["reachable"] = c.Reachable;
  j["metrics_enabled"] = c.MetricsEnabled;
  putOptional(j, "config_reload_ok", c.ConfigReloadOK);
  putOptional(j, "connections_active", c.ConnectionsActive);
  putOptional(j, "connections_waiting", c.ConnectionsWaiting);
  return j;
}

// Rates are missing until two reads of a controller can be compared, and they are then left out
// instead of sent as 0.
base::Json ingressRouteJson(const ingressRouteState& r) {
  base::Json j = base::Json::object();
  j["namespace"] = r.Namespace;
  j["name"] = r.Name;
  putString(j, "class", r.Class);
  if (!r.Hosts.empty()) j["hosts"] = r.Hosts;
  j["tls"] = r.TLS;
  putOptional(j, "requests_per_second", r.RequestsPerSecond);
  putOptional(j, "bytes_in_per_second", r.BytesInPerSecond);
  putOptional(j, "bytes_out_per_second", r.BytesOutPerSecond);
  putOptional(j, "errors_per_second", r.ErrorsPerSecond);
  putOptional(j, "avg_duration_ms", r.AvgDurationMs);
  putOptional(j, "orphaned", r.Orphaned);
  return j;
}

metrics::Snapshot ingressSnapshot(const ingressReport& report, base::Time now) {
  base::Json payload = base::Json::object();
  payload["cluster"] = report.ClusterName;
  payload["metrics_enabled"] = report.MetricsEnabled;
  // An empty list goes out as null here, not as an empty array.
  payload["controllers"] = listJson(report.Controllers, ingressControllerJson);
  payload["routes"] = listJson(report.Routes, ingressRouteJson);
  payload["evaluated_at"] = base::FormatRFC3339UTC(now);
  return metrics::Snapshot{"k8s_ingress", std::move(payload)};
}

ingressCollection::ingressCollection(std::string clusterName, std::string hostname,
                                     std::string controllerNamespace, log::Logger logger)
    : exporterCollection(std::move(clusterName), std::move(hostname), std::move(logger)),
      controllerNamespace_(std::move(controllerNamespace)) {}

// Picks the controllers, reads them side by side, turns their counters into rates against the
// previous cycle and joins the result with the Ingress objects. A first cycle has nothing to
// compare with, so it reports controllers and routes without rates. The same now stamps the new
// counters and ends the interval of the old ones.
ingressReport ingressCollection::collectIngress(const base::Context& ctx,
                                                const exporterScraper& scraper,
                                                const objectList<Ingress>& ingresses,
                                                const objectList<Pod>& pods,
                                                const namespaceFilter& skip, base::Time now) {
  ingressReport report;
  report.ClusterName = clusterName_;

  // Running controllers with an address in the controller namespace, excluded or not. A pod
  // elsewhere with the same labels is any tenant's: its samples name whatever Ingress it likes,
  // so it is left out, and so it cannot take a read slot from the real controllers either.
  std::vector<std::pair<std::string, const Pod*>> controllers;
  size_t elsewhere = 0;
  for (const Pod& pod : pods) {
    if (!isRunningController(pod) || pod.Status.PodIP.empty()) continue;
    if (pod.Metadata.Namespace != controllerNamespace_) {
      ++elsewhere;
      continue;
    }
    controllers.emplace_back(podRef(pod), &pod);
  }
  if (elsewhere > 0) {
    logger_.Debug("kubernetes: ingress controller pods outside the controller namespace not read",
                  {{"namespace", controllerNamespace_}, {"pods", elsewhere}});
  }
  // Sorted before the cut, so that the same pods are kept from cycle to cycle. A changing choice
  // would lose rates, since the counters of a pod that was not read are dropped.
  std::sort(controllers.begin(), controllers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (controllers.size() > kMaxIngressControllers) controllers.resize(kMaxIngressControllers);
  // With nothing to report the counter table is left as it is.
  if (controllers.empty() && ingresses.empty()) return report;

  // Each controller is read once: a retry would hold a slot the others wait for.
  auto results = readExporters(ctx, controllers.size(), [&](size_t i) {
    return scraper.scrapeExporter(ctx, controllers[i].second->Status.PodIP,
                                  scraper.options().IngressPort, ingressWanted());
  });

  std::map<std::string, acc> sums;             // by ingressKey
  std::map<std::string, std::string> orphans;  // by ingressKey; shared by the controllers
  {
    // Held while the results are merged and the table is pruned, so that counterTable sees a
    // finished cycle.
    std::lock_guard lock(mu_);
    std::unordered_set<std::string> failed;  // podRefs
    std::unordered_set<std::string> seen;    // counters_ keys read this cycle
    for (size_t i = 0; i < controllers.size(); ++i) {
      const auto& [ref, pod] = controllers[i];
      ingressControllerState state;
      state.Namespace = pod->Metadata.Namespace;
      state.Pod = pod->Metadata.Name;
      state.Version = podLabel(*pod, "app.kubernetes.io/version");
      const exporterResult& res = results[i];
      if (!res) {
        failed.insert(ref);
        // Logged before the state is moved into the report, because the move may empty state.Pod.
        logger_.Debug("kubernetes: ingress controller exporter unreachable",
                      {{"pod", state.Pod}, log::ErrAttr(res.error()), {"hint", kUnreachableHint}});
        report.Controllers.push_back(std::move(state));
        continue;
      }
      state.Reachable = true;
      std::map<std::string, ingressCounters> counters;  // by ingressKey
      std::set<std::string> spoiled;                    // ingressKeys
      for (const promSample& s : *res) {
        // A pod that answers without one known sample is reachable but has no metrics enabled.
        if (applySample(s, now, state, counters, orphans, spoiled)) state.MetricsEnabled = true;
      }
      if (state.MetricsEnabled) report.MetricsEnabled = true;
      report.Controllers.push_back(std::move(state));

      // The stored counters of one of this controller's ingress keys.
      const auto lastKeyOf = [&ref](const std::string& key) {
        // Gives keys such as "ingress-nginx/ctl-1|shop|web". Counters are kept per controller
        // because each counts from its own start; a restart of one would be hidden or misread in a
        // joint sum.
        std::string k = ref;
        k += '|';
        k += key;
        return k;
      };
      // A spoiled reading gives no rate and its stored counters are held over, so that the next
      // reading gives rates over the longer interval.
      for (const std::string& key : spoiled) {
        const std::string lastKey = lastKeyOf(key);
        // Marks only an entry that exists. With counters good at 0 s, spoiled at 30 s and good at
        // 60 s, the last read gives a rate over 60 s.
        if (counters_.contains(lastKey)) seen.insert(lastKey);
      }
      for (const auto& [key, cur] : counters) {
        // Storing the partial sum would make the next increase too large.
        if (spoiled.contains(key)) continue;
        const std::string lastKey = lastKeyOf(key);
        std::optional<ingressCounters> prev;
        // A copy, because the stored entry is overwritten next.
        if (auto it = counters_.find(lastKey); it != counters_.end()) prev = it->second;
        // Replaced whatever happens below, so a reset or a bad value costs one interval only.
        counters_[lastKey] = cur;
        seen.insert(lastKey);
        if (!prev) continue;
        const double dt = seconds(now - prev->when);
        // The interval can be zero or negative when the clock was set back. For 1000 requests
        // followed by 40, no difference is taken; for unchanged counters the rate is a real 0.
        if (dt <= 0 || cur.requests < prev->requests || cur.bytesIn < prev->bytesIn ||
            cur.bytesOut < prev->bytesOut) {
          continue;  // a restart, or no interval: this controller gives no rate this time
        }
        // The entry is made only after these checks, so a key in sums has had at least one valid
        // interval.
        acc& a = sums[key];
        a.seen = true;
        // 1000 to 1300 in 30 s adds 10 per second; a second controller going from 500 to 560 adds
        // 2, and the Ingress shows 12.
        a.requests += (cur.requests - prev->requests) / dt;
        a.bytesIn += (cur.bytesIn - prev->bytesIn) / dt;
        a.bytesOut += (cur.bytesOut - prev->bytesOut) / dt;
        // Checked apart from the rest: if only the error sum fell, the errors are left out and the
        // other rates stand.
        if (!(cur.errors < prev->errors)) a.errors += (cur.errors - prev->errors) / dt;
        // Sum and count are taken together or not at all, or the mean would mix intervals. Without
        // newly timed requests there is nothing to average.
        if (cur.durationCnt > prev->durationCnt && !(cur.durationSum < prev->durationSum)) {
          a.durationSum += cur.durationSum - prev->durationSum;
          a.durationCnt += cur.durationCnt - prev->durationCnt;
        }
      }
    }
    // Counters of a controller whose read failed are held over, so that its next successful
    // read gives rates over the longer interval.
    for (auto it = counters_.begin(); it != counters_.end();) {
      // The part before the first "|" is the pod reference. An entry goes when its pod was not
      // read this cycle, or was read well without naming that Ingress, so the table does not keep
      // growing as pods and Ingresses come and go.
      const bool keep =
          seen.contains(it->first) || failed.contains(it->first.substr(0, it->first.find('|')));
      // erase returns the following position; the erased iterator may not be advanced.
      it = keep ? std::next(it) : counters_.erase(it);
    }
  }

  std::vector<std::pair<std::string, const Ingress*>> sorted;
  sorted.reserve(ingresses.size());
  for (const Ingress& ing : ingresses) {
    sorted.emplace_back(ingressCacheKey(ing.Metadata.Namespace, ing.Metadata.Name), &ing);
  }
  // Gives the report the same route order each cycle, whatever order the cache lists its objects
  // in.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [cacheKey, ing] : sorted) {
    // The filter hides the route only. Its traffic stays in the totals below, which are built from
    // sums.
    if (skip && skip(ing->Metadata.Namespace)) continue;
    ingressRouteState r;
    r.Namespace = ing->Metadata.Namespace;
    r.Name = ing->Metadata.Name;
    r.Class = ing->Spec.IngressClassName;
    for (const IngressRule& rule : ing->Spec.Rules) {
      // A rule without a host applies to any host and has no name to list.
      if (!rule.Host.empty()) r.Hosts.push_back(rule.Host);
    }
    r.TLS = !ing->Spec.TLS.empty();
    const std::string key = ingressKey(r.Namespace, r.Name);
    if (auto it = orphans.find(key); it != orphans.end()) r.Orphaned = it->second;
    // Without a match the rates stay unset, which the JSON and the gauges treat as unknown.
    if (auto it = sums.find(key); it != sums.end() && it->second.seen) {
      const acc& a = it->second;
      r.RequestsPerSecond = a.requests;
      r.BytesInPerSecond = a.bytesIn;
      r.BytesOutPerSecond = a.bytesOut;
      r.ErrorsPerSecond = a.errors;
      // Seconds to milliseconds: 3 s over 100 requests is 0.03 s, so 30 ms.
      if (a.durationCnt > 0) r.AvgDurationMs = a.durationSum / a.durationCnt * 1000;
    }
    report.Routes.push_back(std::move(r));
  }

  // The cluster-wide totals count every Ingress with a rate, routed or not.
  for (const auto& [key, a] : sums) {
    if (!a.seen) continue;
    // addTo leaves a total unset until a first rate arrives, so a first cycle sends no false
    // zeros.
    addTo(report.RequestsPerSecond, a.requests);
    addTo(report.BytesInPerSecond, a.bytesIn);
    addTo(report.BytesOutPerSecond, a.bytesOut);
    addTo(report.ErrorsPerSecond, a.errors);
  }
  return report;
}

std::optional<metrics::Snapshot> ingressCollection::dueSnapshot(const ingressReport& report,
                                                                base::Time now, base::SteadyTime at,
                                                                base::Duration every) {
  // The order matters: take starts a new interval when it says yes, so an empty report must be
  // turned away first or it would use up the turn. The interval runs on at, while now only dates
  // the payload.
  if (report.Routes.empty() || !snapshots_.take(at, every)) return std::nullopt;
  return ingressSnapshot(report, now);
}

std::vector<metrics::Metric> ingressCollection::emitIngress(const ingressReport& report,
                                                            base::Time now) {
  std::vector<metrics::Metric> out;
  // Without metrics from a controller nothing is sent, not even the route count, which would be
  // known from the Ingress objects.
  if (!report.MetricsEnabled) return out;
  out.reserve(16);
  builder_.WithTimestamp(now);
  auto gauge = [&](const std::string& name, double v) { out.push_back(builder_.Gauge(name, v)); };
  auto gaugeWith = [&](const std::string& name, double v, const metrics::Labels& labels) {
    out.push_back(builder_.GaugeWithLabels(name, v, labels));
  };
  auto optional = [&](const std::string& name, const std::optional<double>& v) {
    if (v) gauge(name, *v);
  };

  optional("k8s_ingress_bytes_in_per_second", report.BytesInPerSecond);
  optional("k8s_ingress_bytes_out_per_second", report.BytesOutPerSecond);
  optional("k8s_ingress_requests_per_second", report.RequestsPerSecond);
  optional("k8s_ingress_errors_per_second", report.ErrorsPerSecond);
  double orphaned = 0;
  // Counts a route with an orphan mark of whatever type.
  for (const ingressRouteState& r : report.Routes) orphaned += r.Orphaned ? 1 : 0;
  gauge("k8s_ingress_routes_total", static_cast<double>(report.Routes.size()));
  gauge("k8s_ingress_orphaned_routes", orphaned);

  double reloadFailures = 0;
  for (const ingressControllerState& c : report.Controllers) {
    // The bare pod name: two namespaces may give the same labels.
    const metrics::Labels pod{{"pod", c.Pod}};
    if (c.ConnectionsActive) gaugeWith("k8s_ingress_connections_active", *c.ConnectionsActive, pod);
    if (c.ConnectionsWaiting) {
      gaugeWith("k8s_ingress_connections_waiting", *c.ConnectionsWaiting, pod);
    }
    // Only a reported failure counts; a controller that was not read or gave no reload sample does
    // not.
    if (c.ConfigReloadOK && !*c.ConfigReloadOK) ++reloadFailures;
  }
  // Sent at 0 as well, so that a recovery shows as a value and not as a gap.
  gauge("k8s_ingress_config_reload_failures", reloadFailures);

  // Limits how many label sets one cycle can create. Routes without a byte rate are dropped by the
  // ranking and get no gauges here, though they count in the route total.
  for (const ingressRouteState& r : topIngresses(report.Routes, kTopIngressRoutes)) {
    const metrics::Labels route{{"namespace", r.Namespace}, {"ingress", r.Name}};
    auto routeGauge = [&](const std::string& name, const std::optional<double>& v) {
      if (v) gaugeWith(name, *v, route);
    };
    routeGauge("k8s_ingress_route_bytes_in_per_second", r.BytesInPerSecond);
    routeGauge("k8s_ingress_route_bytes_out_per_second", r.BytesOutPerSecond);
    routeGauge("k8s_ingress_route_requests_per_second", r.RequestsPerSecond);
    routeGauge("k8s_ingress_route_errors_per_second", r.ErrorsPerSecond);
    routeGauge("k8s_ingress_route_duration_ms", r.AvgDurationMs);
  }
  return out;
}

}  // namespace stelvarin::collectors::k8s
