#pragma once

// The file-integrity collector ("fim"). At most once an hour it walks its roots in a task of its
// own, compares the walk with the baseline kept in the manifest, and keeps every change until
// the service acknowledges it. Every cycle it reports four gauges and hands out one
// "file_integrity" snapshot, which repeats until an acknowledgement covers it. Between walks an
// optional real-time layer checks the paths that file-change notifications named.
//
// Locks, always taken in this order: work, save (manifest writes), then mu (the state). The work
// lock is held by a walk for its whole length and only tried by a real-time pass, so the two
// never overlap; Close waits for it once no walk runs, to write what a pass left. The watcher's
// own lock is never taken with mu held. The baseline entry map is published as a shared
// immutable map, so a manifest write reads it without holding mu.
//
// On this platform the notifier is inotify: a write made through a hard link that lies in a
// directory that is not watched raises no event for the watched name. The hourly walk finds such
// a change.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/fim/entry.h"
#include "collectors/fim/manifest.h"
#include "collectors/fim/walk.h"
#include "collectors/fim/watcher.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::fim {

// At most this many changes wait for an acknowledgement; further ones are only counted.
inline constexpr size_t kMaxUnacked = 1000;
inline constexpr std::string_view kSnapshotType = "file_integrity";

// What the collector is built with. Options fill it in the order given.
struct Options {
  log::Logger logger;
  std::string manifestPath = std::string(kDefaultManifestPath);
  bool realtime = false;
  std::vector<std::string> extraRoots;
  Scope scope = kScopeCredentials;
  // Seams with the agent's values as defaults.
  base::Duration interval = std::chrono::hours(1);
  base::Duration walkTimeout = std::chrono::minutes(15);
  // Real-time passes write the manifest at most once in this time; what a pass changed in
  // between is written by the first pass after it (or by a walk, an acknowledgement or Close).
  base::Duration realtimeSaveInterval = std::chrono::minutes(5);
  // The wall time stamps the readings and the reports, the steady time schedules the walks
  // and runs the watcher.
  std::shared_ptr<const base::Clock> clock = base::RealClock();
  WatcherOptions watcher;  // quiet period, notifier factory (its clock is the one above)
  WalkLimits limits;
  std::optional<std::vector<std::string>> builtinRoots;  // replaces the scope's list
  std::function<void(const base::Context&)> walkHook;    // runs between the walk and its check
};
using Option = std::function<void(Options&)>;

// Every logger value is usable, so the given one always replaces the default.
Option WithLogger(log::Logger logger);
// An empty path keeps the default.
Option WithManifestPath(std::string path);
Option WithRealtime(bool on);
// Appended to the roots given so far; the built-in list of the scope comes first.
Option WithRoots(std::vector<std::string> roots);
// Stored unchanged; only exactly "full" selects the full list.
Option WithScope(Scope scope);

// Seams for tests and benchmarks.
Option WithWalkTimeout(base::Duration d);
Option WithRealtimeSaveInterval(base::Duration d);
Option WithClock(std::shared_ptr<const base::Clock> clock);
Option WithQuietPeriod(std::chrono::nanoseconds d);
Option WithNotifier(NotifierFactory factory);
Option WithWalkLimits(WalkLimits limits);
Option WithBuiltinRootsForTest(std::vector<std::string> roots);
Option WithWalkHookForTest(std::function<void(const base::Context&)> hook);

class Collector final : public metrics::Collector,
                        public metrics::SnapshotProvider,
                        public metrics::SnapshotAcker,
                        public std::enable_shared_from_this<Collector> {
 public:
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Cancels a running walk, waits for it to end (it discards its result), then stops the
  // real-time watcher. Never fails.
  base::Status Close() override;
  // Starts a walk when one is due and waits for it until ctx ends; otherwise runs the real-time
  // pass. Returns the gauges of the last staged report, stamped now. Never fails.
  base::Result<std::vector<metrics::Metric>> Collect(const base::Context& ctx) override;
  bool Enabled() override { return !roots_.empty(); }
  std::string Name() const override { return "fim"; }
  // Zero or one "file_integrity" snapshot.
  std::vector<metrics::Snapshot> Snapshots() override;
  // Acknowledges what the last Snapshots call handed out.
  void AckSnapshots() override;

  const std::vector<std::string>& roots() const { return roots_; }
  const std::string& manifestPath() const { return manifestPath_; }
  const Scope& scope() const { return scope_; }
  bool realtime() const { return realtime_; }

  // For tests and benchmarks: one walk on the calling thread, as the walk task runs it.
  void runWalkForTest();
  // For tests and benchmarks: one real-time pass.
  void realtimeDeltaForTest(const base::Context& ctx) { realtimeDelta(ctx); }
  // For tests: the watcher's units in use, -1 without a watcher.
  int watchCountForTest();

 private:
  friend std::shared_ptr<Collector> NewCollector(std::string hostname,
                                                 const std::vector<Option>& opts);

  struct reportState {
    size_t entryCount = 0;
    std::string digest;
    bool truncated = false;
    int64_t unreadable = 0;
    base::Time evaluatedAt;
  };
  struct inflightState {
    uint64_t gen = 0;
    size_t changes = 0;
    int64_t dropped = 0;
    bool rebuilt = false;
    std::string manifestID;
  };
  // The end of one walk task, waited for by the Collect that started it.
  struct walkDone {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool interrupted = false;  // the waiting collection was cancelled
  };

  Collector(std::string hostname, Options opts);

  void runWalk(const std::shared_ptr<walkDone>& done);
  void walkBody();
  void enqueue(const std::vector<Change>& changes);  // with mu_ held
  // Digest and unreadable count of an entry map; made before mu_ is taken.
  static reportState makeReport(const EntryMap& entries, bool truncated, base::Time at);
  // Publishes a report and its gauges; with mu_ held.
  void stageReport(reportState report, size_t changes, bool rebuilt);
  std::vector<metrics::Metric> currentMetrics(base::Time now);
  void persist();
  // Writes the manifest for the real-time pass, at most once per realtimeSaveInterval_; a pass
  // that changed the state and comes too soon leaves the write to a later one.
  void persistRealtime(bool changed);
  void ensureWatcher();
  void realtimeDelta(const base::Context& ctx);
  // Where a changed path lies in the watched tree, found from its root's directory one name at a
  // time without following a link.
  struct located;
  located locate(const std::string& path, const std::map<std::string, dev_t>& rootDev) const;

  const std::string hostname_;
  log::Logger logger_;
  const base::Duration interval_;
  const base::Duration walkTimeout_;
  const base::Duration realtimeSaveInterval_;
  const std::string manifestPath_;
  std::vector<std::string> roots_;
  const Scope scope_;
  const bool realtime_;
  const std::shared_ptr<const base::Clock> clock_;
  const WatcherOptions watcherOpts_;
  const WalkLimits limits_;
  const std::function<void(const base::Context&)> walkHook_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  // The running walk task (0 or 1).
  std::mutex walksMu_;
  std::condition_variable walksCv_;
  int walks_ = 0;

  std::mutex work_;
  std::mutex save_;
  std::atomic<bool> permWarnOnce_{false};
  std::once_flag watchOnce_;

  std::mutex mu_;
  std::shared_ptr<watcher> watcher_;
  bool closed_ = false;
  bool walking_ = false;
  std::optional<base::SteadyTime> walkStarted_;
  std::vector<metrics::Metric> lastMetrics_;
  bool loaded_ = false;
  std::string manifestID_;
  std::shared_ptr<const EntryMap> entries_ = std::make_shared<const EntryMap>();
  std::map<std::string, dev_t> rootDev_;
  std::optional<reportState> report_;
  uint64_t gen_ = 0;
  bool reportAcked_ = true;
  Unacked unacked_;
  std::optional<inflightState> inflight_;
  std::optional<base::SteadyTime> realtimeSaved_;  // the last manifest write of a pass
  bool realtimeSavePending_ = false;  // a pass changed the state since the manifest was written
};

// Builds the collector: defaults, then the options in order, then the root list (the scope's
// built-in list followed by the added roots, normalised). Touches no file and starts no task.
std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts = {});

}  // namespace stelvarin::collectors::fim
