// The cycle's part of the ingress log analysis: starting the followers, and once per cycle
// ending the tracker's window into the spool, saving what was learned and reporting gauges.
#include "collectors/k8s/edge/edge_collect.h"

#include <algorithm>

#include "base/strings.h"
#include "spool/event.h"

namespace stelvarin::collectors::k8s {

namespace {

// Caps the gauges labelled by ingress, so a cluster with very many ingresses cannot raise the
// number of series from one cycle without limit.
constexpr size_t kMaxBlindGauges = 50;

// Own host names from the Ingress cache: every rule's host in lower case, without empty ones
// and repeats, in byte order. Without an Ingress cache the list stays as it was.
void refreshFrom(const std::shared_ptr<reflector<Ingress>>& ingresses, ownHostList& cache) {
  // Only a missing cache leaves the list alone; a cache that holds no ingresses replaces it with
  // an empty one.
  if (!ingresses) return;
  std::vector<std::string> hosts;
  for (const auto& ing : ingresses->store().list()) {
    for (const auto& rule : ing.Spec.Rules) {
      if (!rule.Host.empty()) hosts.push_back(base::ToLower(rule.Host));
    }
  }
  // std::unique drops only neighbouring repeats, so the sort must come first. Lower-casing came
  // earlier, so "Shop.example.com" and "shop.example.com" end as one entry.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  // The new list is finished before it is published, and it is const, so a reader still holding
  // the previous pointer keeps a consistent list.
  cache.store(std::make_shared<const std::vector<std::string>>(std::move(hosts)));
}

}  // namespace

// The time given to builder_ is only a starting value; collectEdge sets the cycle's own time
// before it builds a gauge.
edgeCollection::edgeCollection(std::string hostname, std::string spoolDir, std::string ns,
                               std::function<void()> urgent, log::Logger logger,
                               std::shared_ptr<const base::Clock> clock)
    : spoolDir_(std::move(spoolDir)),
      namespace_(std::move(ns)),
      urgent_(std::move(urgent)),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      builder_(std::move(hostname), base::Now()) {}

std::shared_ptr<const std::vector<std::string>> edgeCollection::ownHosts() const {
  // Nothing is stored until the first refresh with an Ingress cache, so null becomes an empty list
  // and callers need no check.
  auto h = ownHostsCache_->hosts.load();
  if (!h) h = std::make_shared<const std::vector<std::string>>();
  return h;
}

void edgeCollection::refreshOwnHosts() {
  std::shared_ptr<reflector<Ingress>> ingresses;
  {
    // The lock covers only the pointer copy; walking the store and sorting the hosts run without
    // holding up other users of mu_.
    std::lock_guard lock(mu_);
    ingresses = ingresses_;
  }
  refreshFrom(ingresses, *ownHostsCache_);
}

std::shared_ptr<edgeTracker> edgeCollection::edge() const {
  std::lock_guard lock(mu_);
  return edge_;
}

std::shared_ptr<logFollowers> edgeCollection::logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

// The set insert decides who logs: only the first call with a key gets true, even when calls race.
// Keys are not removed, so a condition that clears and returns stays quiet. Logging happens after
// mu_ is released.
void edgeCollection::warnOnce(const std::string& key, std::string_view msg,
                              const log::Attrs& attrs) {
  {
    std::lock_guard lock(mu_);
    if (!warned_.insert(key).second) return;
  }
  logger_.Warn(msg, attrs);
}

void edgeCollection::startIngressLogs(std::shared_ptr<const Client> client,
                                      std::shared_ptr<reflector<Pod>> pods,
                                      std::shared_ptr<reflector<Ingress>> ingresses,
                                      base::Duration maxAge) {
  // Returning here leaves edge_ and logs_ null, which collectEdge takes as not reading.
  if (spoolDir_.empty() || !client) return;
  log::Logger logger = logger_.With("watch", "ingress-log");
  std::shared_ptr<edgeTracker> tracker =
      loadEdgeTracker(spoolDir_, kEdgeMaxSources, logger, clock_);
  // Set before the followers get the tracker, so the first exposure they find can already ask for
  // an early report.
  tracker->SetUrgent(urgent_);
  std::shared_ptr<ownHostList> own = ownHostsCache_;
  auto followers =
      logFollowers::newLogFollowers(std::move(client), namespace_, tracker, own, logger, clock_);
  {
    std::lock_guard lock(mu_);
    // Stop sets closed_ and picks up logs_ under this same lock, so either this returns with
    // nothing published or Stop finds the followers stored below.
    if (closed_) return;
    ingresses_ = ingresses;
    edge_ = tracker;
    logs_ = followers;
  }
  // Fills the host names before the loop starts, so the first lines are not judged against an
  // unset list when the cache already has ingresses.
  refreshOwnHosts();
  // The loop's task may outlive the collection, so it holds the caches and the clock, never
  // this part.
  followers->run([pods = std::move(pods), ingresses = std::move(ingresses), own, clock = clock_,
                  maxAge]() -> std::optional<objectList<Pod>> {
    // nullopt keeps "pods not known" apart from an empty list, which would say that there are no
    // pods. The age is measured anew on each call.
    if (!pods || !pods->current(clock->Now(), maxAge)) return std::nullopt;
    refreshFrom(ingresses, *own);
    return pods->store().list();
  });
}

// closed_ is set even when nothing was started, so a later start gives up. The followers are
// stopped outside mu_, and logs_ stays set, so the accessors still return them.
void edgeCollection::Stop() {
  std::shared_ptr<logFollowers> logs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    logs = logs_;
  }
  if (logs) logs->Stop();
}

// Runs in a fixed order: hosts, pods, end of the window, spool, save, gauges. builder_ is changed
// without mu_, so two cycles must not overlap.
std::vector<metrics::Metric> edgeCollection::collectEdge(const objectList<Pod>& pods,
                                                         bool podsFresh, base::Time now) {
  std::vector<metrics::Metric> out;
  builder_.WithTimestamp(now);
  auto gauge = [&](const std::string& name, double v) { out.push_back(builder_.Gauge(name, v)); };
  std::shared_ptr<edgeTracker> tracker;
  std::shared_ptr<logFollowers> followers;
  {
    std::lock_guard lock(mu_);
    tracker = edge_;
    followers = logs_;
  }
  if (!followers || !tracker) {
    warnOnce("no-spool",
             "kubernetes: reading the ingress log needs a spool directory for its events; not "
             "reading it",
             {{"spool_dir", spoolDir_}});
    // Sent in each such cycle, unlike the warning, so the state shows as a 0 and not as a missing
    // series.
    gauge("k8s_ingress_log_reading", 0);
    return out;
  }
  refreshOwnHosts();
  if (podsFresh) followers->Reconcile(pods);
  // This takes the window's events out of the tracker; from here on, window holds what is to be
  // spooled.
  flushResult window = tracker->Flush(now);
  logStats stats = followers->Stats(now);
  if (stats.followers == 0) {
    warnOnce("no-controller",
             "kubernetes: no running ingress-nginx controller found; not reading its log",
             {{"namespace", namespace_}});
  }
  // Logged for each window with drops, not once, because the count belongs to that window.
  if (window.stats.exposuresDropped > 0) {
    logger_.Warn("kubernetes: ingress exposures over the per-window limit were dropped",
                 {{"dropped", window.stats.exposuresDropped}});
  }
  // Both batches of a cycle share this stamp; their name prefixes keep the files apart.
  const std::string stamp = std::to_string(base::UnixNanos(now));
  auto spoolBatch = [&](const std::string& name, const std::vector<spool::Event>& events) {
    if (events.empty()) return;
    // A failed write is logged and its events are given up; the other batch, the save and the
    // gauges still follow.
    if (auto st = spool::WriteEvents(spoolDir_, name + "-" + stamp, events); !st) {
      logger_.Warn("kubernetes: could not spool ingress log events",
                   {{"events", static_cast<int64_t>(events.size())}, log::ErrAttr(st.error())});
    }
  };
  spoolBatch("edge-exposure", window.exposures);
  spoolBatch("edge", window.probes);
  if (auto st = tracker->Save(spoolDir_); !st) {
    warnOnce("save",
             "kubernetes: could not save what the ingress log taught; it is relearned after a "
             "restart",
             {log::ErrAttr(st.error())});
  }
  gauge("k8s_ingress_log_reading", stats.reading ? 1 : 0);
  // Left out while no line has shown the format, since a 0 would claim that a different format was
  // seen.
  if (stats.fullFormat) gauge("k8s_ingress_log_full_format", *stats.fullFormat ? 1 : 0);
  gauge("k8s_ingress_log_lines", static_cast<double>(window.stats.lines));
  gauge("k8s_ingress_log_unparsed", static_cast<double>(window.stats.unparsed));
  gauge("k8s_ingress_log_truncated", static_cast<double>(window.stats.truncated));
  gauge("k8s_ingress_log_gap_seconds", stats.gapSeconds);
  gauge("k8s_ingress_log_sources_flagged", static_cast<double>(window.stats.flagged));
  gauge("k8s_ingress_log_sources_dropped", static_cast<double>(window.stats.dropped));
  auto blinds = tracker->BlindIngresses(now);
  // Keeps the head of the tracker's list: with 60 blind entries the first 50 become gauges and 10
  // are left out.
  if (blinds.size() > kMaxBlindGauges) blinds.resize(kMaxBlindGauges);
  for (const auto& b : blinds) {
    // An ingress with no reason still gets a gauge, with value 0 and reason "none"; one with
    // reason "learning" gets 1.
    const std::string reason = b.Reason.empty() ? "none" : b.Reason;
    out.push_back(
        builder_.GaugeWithLabels("k8s_ingress_log_server_action_blind", b.Reason.empty() ? 0 : 1,
                                 metrics::Labels{{"ingress", b.Ingress}, {"reason", reason}}));
  }
  return out;
}

}  // namespace stelvarin::collectors::k8s
