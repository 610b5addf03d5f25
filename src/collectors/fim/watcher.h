#pragma once

// The real-time layer's watcher: it subscribes to file-change notifications for the
// directories of the roots, within a budget of watch units, and marks every path an event names
// as dirty with the time of its last event. The collector takes the paths that have been quiet
// for a while, checks them, and starts a full walk when the notifier lost events.
//
// Watch units: adding a directory costs one unit plus one per entry it holds (one when it cannot
// be listed), charged on every addition. Once an addition would pass the budget the count is set
// to the budget, so nothing more is added for the watcher's life.
//
// Whoever may write into a watched directory chooses how many paths its events name and how
// long they are, so the dirty set holds a bounded number of paths within a budget of bytes;
// events for further paths are counted and left to the next walk.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "log/logger.h"
#include "platform/notify.h"

namespace stelvarin::collectors::fim {

inline constexpr int kWatchLimit = 2048;
inline constexpr std::chrono::milliseconds kQuietPeriod{750};

using NotifierFactory = std::function<base::Result<std::unique_ptr<platform::FileNotifier>>()>;

struct WatcherOptions {
  // Its steady time dates the events and measures the quiet period.
  std::shared_ptr<const base::Clock> clock = base::RealClock();
  std::chrono::nanoseconds quiet = kQuietPeriod;
  NotifierFactory notifier = platform::NewFileNotifier;
  size_t maxDirty = 500000;  // paths in the dirty set; the collector sets its walk's entry bound
  size_t maxDirtyBytes = size_t{16} << 20;  // heap the dirty set's paths take, about
};

class watcher {
 public:
  // The watcher of roots with its event task running, or none when the notifier cannot be
  // created (logged: the collector then works with walks alone).
  static std::unique_ptr<watcher> newWatcher(const std::vector<std::string>& roots,
                                             const log::Logger& logger, WatcherOptions opts = {});
  ~watcher();
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  // The paths whose last event is at least the quiet period old, removed from the dirty set.
  std::vector<std::string> drainDirty();
  // Puts paths back so the next drainDirty returns them at once; a path that got a new event
  // meanwhile keeps its newer time.
  void requeue(const std::vector<std::string>& paths);
  // Whether the notifier lost events since the last call.
  bool takeOverflow();
  // The paths left out of the dirty set because it was full, since the last call.
  size_t takeDropped();
  // Stops the event task and the notifier; a second call does nothing.
  void close();

  int watchCount() const;

 private:
  watcher(std::unique_ptr<platform::FileNotifier> fsw, const log::Logger& logger,
          WatcherOptions opts);
  // Adds path, which lies depth levels below a root, and the directories below it, depth first
  // in name order.
  void addRecursive(const std::string& path, int depth);  // with mu_ held
  void addOne(const std::string& path);                   // with mu_ held
  // Puts path into the dirty set with the time at when there is room, else counts it dropped;
  // with mu_ held.
  void admit(const std::string& path, std::chrono::steady_clock::time_point at);
  void loop();

  std::unique_ptr<platform::FileNotifier> fsw_;
  log::Logger logger_;
  WatcherOptions opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> dirty_;
  int watchCount_ = 0;
  size_t dirtyBytes_ = 0;  // what the paths of dirty_ take, by dirtyCost
  size_t dropped_ = 0;
  bool overflow_ = false;
  bool stopped_ = false;
  std::thread task_;
};

}  // namespace stelvarin::collectors::fim
