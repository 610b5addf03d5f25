/*
 * Walks a set of file roots at intervals, compares the result with a saved manifest and keeps the
 * differences until they are acknowledged. Collect starts a due walk on a detached thread and
 * otherwise makes a real-time pass; walkBody loads the baseline, diffs, queues changes, stages a
 * report and saves. Snapshots hands out the pending state, and AckSnapshots removes only what was
 * handed out. mu_ guards the state these share, work_ keeps a walk and the final save in Close
 * apart, save_ orders manifest writes, and walksMu_ guards the count that Close waits on. persist
 * takes mu_ itself, so it must be called without it.
 */
#include "collectors/fim/collector.h"

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "base/thread.h"

namespace stelvarin::collectors::fim {

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Options& o) { o.logger = logger; };
}
// An empty path leaves the default in place.
Option WithManifestPath(std::string path) {
  return [path = std::move(path)](Options& o) {
    if (!path.empty()) o.manifestPath = path;
  };
}
Option WithRealtime(bool on) {
  return [on](Options& o) { o.realtime = on; };
}
// Adds to the list where the other options replace a value: two calls with /a and /b leave both,
// next to the built-in roots.
Option WithRoots(std::vector<std::string> roots) {
  return [roots = std::move(roots)](Options& o) {
    o.extraRoots.insert(o.extraRoots.end(), roots.begin(), roots.end());
  };
}
Option WithScope(Scope scope) {
  return [scope = std::move(scope)](Options& o) { o.scope = scope; };
}
Option WithWalkTimeout(base::Duration d) {
  return [d](Options& o) { o.walkTimeout = d; };
}
Option WithRealtimeSaveInterval(base::Duration d) {
  return [d](Options& o) { o.realtimeSaveInterval = d; };
}
// A null clock is ignored, because the collector dereferences clock_ without a check.
Option WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Options& o) {
    if (clock) o.clock = clock;
  };
}
Option WithQuietPeriod(std::chrono::nanoseconds d) {
  return [d](Options& o) { o.watcher.quiet = d; };
}
Option WithNotifier(NotifierFactory factory) {
  return [factory = std::move(factory)](Options& o) { o.watcher.notifier = factory; };
}
Option WithWalkLimits(WalkLimits limits) {
  return [limits](Options& o) { o.limits = limits; };
}
Option WithBuiltinRootsForTest(std::vector<std::string> roots) {
  return [roots = std::move(roots)](Options& o) { o.builtinRoots = roots; };
}
Option WithWalkHookForTest(std::function<void(const base::Context&)> hook) {
  return [hook = std::move(hook)](Options& o) { o.walkHook = hook; };
}

// Options apply in order, so the last one to set a field wins. The collector has to be owned by a
// shared_ptr, since Collect calls shared_from_this for the walk task.
std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) opt(o);
  // The real-time layer looks at no more paths than a walk looks at entries.
  o.watcher.maxDirty = o.limits.maxDirEntries;
  return std::shared_ptr<Collector>(new Collector(std::move(hostname), std::move(o)));
}

namespace {

// The watcher runs on the collector's clock.
WatcherOptions withClock(WatcherOptions w, std::shared_ptr<const base::Clock> clock) {
  w.clock = std::move(clock);
  return w;
}

// A test list replaces the scope's roots altogether, even when it is empty; the extra roots are
// added in both cases.
std::vector<std::string> buildRoots(const Options& o) {
  std::vector<std::string> all = o.builtinRoots ? *o.builtinRoots : scopeRoots(o.scope);
  all.insert(all.end(), o.extraRoots.begin(), o.extraRoots.end());
  return normalizeRoots(all);
}

}  // namespace

// Two initialisers depend on order: buildRoots reads o.scope, so roots_ must come before scope_
// moves it away, and watcherOpts_ copies clock_, which must be set by then. Members initialise in
// the order the class declares them, not the order written here.
Collector::Collector(std::string hostname, Options o)
    : hostname_(std::move(hostname)),
      logger_(std::move(o.logger)),
      interval_(o.interval),
      walkTimeout_(o.walkTimeout),
      realtimeSaveInterval_(o.realtimeSaveInterval),
      manifestPath_(std::move(o.manifestPath)),
      roots_(buildRoots(o)),
      scope_(std::move(o.scope)),
      realtime_(o.realtime),
      clock_(std::move(o.clock)),
      watcherOpts_(withClock(std::move(o.watcher), clock_)),
      limits_(o.limits),
      walkHook_(std::move(o.walkHook)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Collector::~Collector() { (void)Close(); }  // a destructor has no one to tell

// Only the collection that starts a walk waits for it; one that finds a walk running or not yet
// due makes a real-time pass instead. If the wait is cut short, the gauges returned are those of
// the last staged report, or none before the first.
base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  if (roots_.empty()) return std::vector<metrics::Metric>{};
  ensureWatcher();

  std::shared_ptr<walkDone> done;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_->Steady();
    // The interval runs from the start of the last walk, finished or not. With 60 s, a walk begun
    // at 0 that takes 20 s is followed by the next at 60, and one that failed is not retried
    // earlier.
    if (!walking_ && !closed_ && !ctx_.Done() &&
        (!walkStarted_ || now - *walkStarted_ >= interval_)) {
      walking_ = true;
      walkStarted_ = now;
      done = std::make_shared<walkDone>();
      {
        // Counted while mu_ is still held from the closed_ check. Close sets closed_ under mu_, so
        // it either prevents this walk or finds it in the count.
        std::lock_guard wl(walksMu_);
        ++walks_;
      }
      // The task holds the collector, so a walk that outlives the collection that started it
      // never sees a destroyed collector.
      std::thread([self = shared_from_this(), done] { self->runWalk(done); }).detach();
    }
  }

  if (done) {
    // Wait for the walk or the end of the collection, whichever comes first; the walk goes on
    // in the background in the second case.
    auto reg = ctx.AfterCancel([done] {
      {
        // Set under done->mu so the wake-up cannot fall between the waiter's test of the flag and
        // its sleep.
        std::lock_guard l(done->mu);
        done->interrupted = true;
      }
      done->cv.notify_all();
    });
    std::unique_lock l(done->mu);
    auto finished = [&] { return done->done || done->interrupted; };
    if (auto deadline = ctx.Deadline()) {
      done->cv.wait_until(l, *deadline, finished);
    } else {
      done->cv.wait(l, finished);
    }
  } else {
    realtimeDelta(ctx);
  }
  return currentMetrics(clock_->Now());
}

// Runs the walk on the caller's thread, whatever the interval or closed_ say, but keeps the same
// bookkeeping because runWalk undoes it.
void Collector::runWalkForTest() {
  auto done = std::make_shared<walkDone>();
  {
    std::lock_guard lock(mu_);
    walking_ = true;
    walkStarted_ = clock_->Steady();
    std::lock_guard wl(walksMu_);
    ++walks_;
  }
  runWalk(done);
}

// walkBody has staged its report before done is signalled, so the waiting Collect reads the new
// gauges. walks_ drops last, yet before the task lets go of its reference: if that was the final
// one, the destructor runs on this thread and Close must not wait for this very walk.
void Collector::runWalk(const std::shared_ptr<walkDone>& done) {
  base::SetThreadName("stv-fim-walk");
  walkBody();
  {
    std::lock_guard lock(mu_);
    walking_ = false;
  }
  {
    std::lock_guard l(done->mu);
    done->done = true;
  }
  done->cv.notify_all();
  {
    std::lock_guard wl(walksMu_);
    --walks_;
  }
  walksCv_.notify_all();
}

void Collector::walkBody() {
  std::lock_guard work(work_);
  // Derived from the collector's own context, not the collection's, so Close can stop the walk
  // while the end of a collection cannot.
  auto [wctx, cancel] = base::WithTimeout(ctx_, walkTimeout_);
  base::CancelOnDestroy cancel_walk(cancel);
  const auto started = std::chrono::steady_clock::now();

  Baseline b = loadBaseline(manifestPath_, roots_, logger_, permWarnOnce_);
  {
    // Changes that were pending before a restart come back with the first walk.
    std::lock_guard lock(mu_);
    // loaded_ turns true only once a walk completes, so after a discarded first walk the next one
    // takes the pending changes from the manifest again.
    if (!loaded_ && b.unacked) unacked_ = std::move(*b.unacked);
  }

  walkResult w = buildEntries(wctx, roots_, limits_);
  if (walkHook_) walkHook_(wctx);
  // Leaving here keeps the entries, the report and the manifest as they were; a partial listing
  // never becomes the baseline.
  if (auto err = wctx.Err()) {
    logger_.Warn("FIM walk did not finish; result discarded",
                 {log::DurationAttr("budget", walkTimeout_),
                  {"files_seen", w.entries.size()},
                  log::ErrAttr(*err)});
    return;
  }

  std::vector<Change> changes;
  // After a rebuild there is nothing to compare with, so no changes are listed and the rebuilt
  // flag is reported instead.
  if (!b.rebuilt) {
    auto covered = [&w](const std::string& p) { return w.covers(p); };
    changes = diff(*b.entries, w.entries, covered, !b.withoutLinks);
  }
  if (w.truncated) {
    logger_.Warn("FIM walk hit its size cap; unreached files are carried over unverified",
                 {{"max_files", limits_.maxFiles},
                  {"max_dir_entries", limits_.maxDirEntries},
                  {"max_dir_bytes", limits_.maxDirBytes},
                  {"hint", "narrow fim_roots"}});
  }

  auto entries = std::make_shared<const EntryMap>(std::move(w.entries));
  reportState report = makeReport(*entries, w.truncated, clock_->Now());
  {
    std::lock_guard lock(mu_);
    loaded_ = true;
    manifestID_ = b.manifestID;
    entries_ = entries;
    rootDev_ = std::move(w.rootDev);
    if (b.rebuilt) {
      unacked_.rebuilt = true;
      unacked_.rebuildReason = b.reason;
    }
    enqueue(changes);
    // Passes the number of differences found, including those enqueue skipped as duplicates or
    // dropped at the cap.
    stageReport(std::move(report), changes.size(), b.rebuilt);
  }
  persist();

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  logger_.Info("FIM walk complete", {{"files", entries->size()},
                                     {"changes", changes.size()},
                                     {"baseline_rebuilt", b.rebuilt},
                                     {"rebuild_reason", b.reason},
                                     {"truncated", w.truncated},
                                     {"roots", roots_.size()},
                                     {"duration_ms", ms}});
}

namespace {

// Two detections of one change agree in all of these; a capability or a link that changed
// while the rest stayed makes another change.
using changeKey =
    std::tuple<std::string, ChangeKind, std::string, std::string, std::string, std::string, bool>;

changeKey keyOf(const Change& c) {
  return {c.Path, c.Kind, c.Hash, c.WasHash, c.Mode, c.Capability, c.Link};
}

}  // namespace

// The caller holds mu_. Changes already waiting are skipped by key; once kMaxUnacked are waiting,
// a further distinct change is only counted in dropped and its details are lost.
void Collector::enqueue(const std::vector<Change>& changes) {
  if (changes.empty()) return;
  std::set<changeKey> seen;
  for (const auto& c : unacked_.changes) seen.insert(keyOf(c));
  for (const auto& c : changes) {
    auto key = keyOf(c);
    if (seen.contains(key)) continue;
    if (unacked_.changes.size() < kMaxUnacked) {
      seen.insert(std::move(key));
      unacked_.changes.push_back(c);
    } else {
      ++unacked_.dropped;
    }
  }
}

Collector::reportState Collector::makeReport(const EntryMap& entries, bool truncated,
                                             base::Time at) {
  reportState r;
  r.entryCount = entries.size();
  r.digest = rollupDigest(entries);
  r.truncated = truncated;
  for (const auto& [path, e] : entries) {
    if (e.Unreadable) ++r.unreadable;
  }
  r.evaluatedAt = at;
  return r;
}

// The caller holds mu_. Raising gen_ keeps a late acknowledgement of an earlier report from
// marking this one as acknowledged.
void Collector::stageReport(reportState report, size_t changes, bool rebuilt) {
  // Built by value here: the walk task and the collection task both stage reports.
  metrics::Builder b(hostname_, report.evaluatedAt);
  std::vector<metrics::Metric> gauges;
  const std::pair<const char*, double> values[] = {
      {"fim_watched_files", static_cast<double>(report.entryCount)},
      {"fim_changes_detected", static_cast<double>(changes)},
      {"fim_baseline_rebuilt", rebuilt ? 1.0 : 0.0},
      {"fim_walk_truncated", report.truncated ? 1.0 : 0.0},
  };
  for (const auto& [name, value] : values) {
    gauges.push_back(b.Gauge(name, value));
  }
  report_ = std::move(report);
  ++gen_;
  reportAcked_ = false;
  lastMetrics_ = std::move(gauges);
}

// Between reports the values stay the same and only the timestamps of the copies move on.
std::vector<metrics::Metric> Collector::currentMetrics(base::Time now) {
  std::lock_guard lock(mu_);
  std::vector<metrics::Metric> out = lastMetrics_;
  for (auto& m : out) m.Timestamp = now;
  return out;
}

std::vector<metrics::Snapshot> Collector::Snapshots() {
  std::lock_guard lock(mu_);
  if (!report_) return {};
  // Pending work keeps snapshots coming even after the report itself was acknowledged, such as the
  // changes held back behind a rebuild.
  if (reportAcked_ && unacked_.changes.empty() && unacked_.dropped == 0 && !unacked_.rebuilt) {
    return {};
  }
  inflightState in;
  in.gen = gen_;
  in.manifestID = manifestID_;
  base::Json changes = base::Json::array();
  if (unacked_.rebuilt) {
    // A rebuild goes out alone; the pending changes follow once it is acknowledged.
    in.rebuilt = true;
  } else {
    for (const auto& c : unacked_.changes) changes.push_back(ChangeToJson(c));
    in.changes = unacked_.changes.size();
    in.dropped = unacked_.dropped;
  }
  base::Json p = base::Json::object();
  p["manifest_id"] = manifestID_;
  p["ruleset_rev"] = kRulesetRev;
  p["entry_count"] = report_->entryCount;
  p["digest"] = report_->digest;
  p["roots"] = roots_;
  p["changes"] = std::move(changes);
  p["baseline_rebuilt"] = in.rebuilt;
  p["walk_truncated"] = report_->truncated;
  p["unreadable_files"] = report_->unreadable;
  p["evaluated_at"] = base::FormatRFC3339UTC(report_->evaluatedAt);
  if (in.rebuilt && !unacked_.rebuildReason.empty()) {
    p["rebuild_reason"] = unacked_.rebuildReason;
  }
  if (in.dropped > 0) p["changes_dropped"] = in.dropped;
  // Only the latest hand-out is remembered, so calling Snapshots again before an acknowledgement
  // replaces the earlier record.
  inflight_ = std::move(in);
  std::vector<metrics::Snapshot> out;
  out.push_back(metrics::Snapshot{std::string(kSnapshotType), std::move(p)});
  return out;
}

// Takes back exactly what inflight_ recorded; without a hand-out it does nothing. If 5 changes
// went out and 2 arrived since, the first 5 of 7 are erased. A rebuild flag is cleared only if the
// manifest id is still the one sent.
void Collector::AckSnapshots() {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    if (!inflight_) return;
    inflightState in = std::move(*inflight_);
    inflight_.reset();
    if (in.rebuilt && unacked_.rebuilt && in.manifestID == manifestID_) {
      unacked_.rebuilt = false;
      unacked_.rebuildReason.clear();
      removed = true;
    }
    if (in.changes > 0 || in.dropped > 0) {
      // Changes added since the hand-out stay; they sit behind the ones handed out.
      const size_t n = std::min(in.changes, unacked_.changes.size());
      unacked_.changes.erase(unacked_.changes.begin(),
                             unacked_.changes.begin() + static_cast<std::ptrdiff_t>(n));
      unacked_.dropped = std::max<int64_t>(0, unacked_.dropped - in.dropped);
      removed = true;
    }
    if (in.gen == gen_) reportAcked_ = true;
  }
  if (removed) persist();
}

void Collector::persist() {
  // Taken before the state is copied, so concurrent saves write in the order they copied and an
  // older state cannot overwrite a newer one. mu_ is released before the file is written.
  std::lock_guard save(save_);
  Manifest m;
  {
    std::lock_guard lock(mu_);
    m.id = manifestID_;
    m.roots = roots_;
    m.entries = entries_;
    m.unacked = unacked_;
  }
  m.rulesetRev = kManifestRulesetRev;
  if (auto st = saveManifest(manifestPath_, m); !st) {
    logger_.Warn("failed to persist FIM manifest",
                 {{"path", manifestPath_}, log::ErrAttr(st.error())});
  }
}

// The order matters: closing and cancelling under mu_ stops new walks, the wait lets running ones
// end, and only then is the leftover real-time state saved and the watcher closed. A second call
// finds no watcher and nothing pending.
base::Status Collector::Close() {
  std::shared_ptr<watcher> w;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel_();
    w = std::move(watcher_);
  }
  {
    std::unique_lock wl(walksMu_);
    walksCv_.wait(wl, [&] { return walks_ == 0; });
  }
  {
    // What a real-time pass changed and left for a later write is written now.
    std::lock_guard work(work_);
    bool pending = false;
    {
      std::lock_guard lock(mu_);
      pending = std::exchange(realtimeSavePending_, false);
    }
    if (pending) persist();
  }
  if (w) w->close();
  return base::Ok();
}

// Returns -1 when there is no watcher. The copied pointer keeps the watcher alive for the count if
// Close runs meanwhile.
int Collector::watchCountForTest() {
  std::shared_ptr<watcher> w;
  {
    std::lock_guard lock(mu_);
    w = watcher_;
  }
  return w ? w->watchCount() : -1;
}

}  // namespace stelvarin::collectors::fim
