// The real-time pass of the file-integrity collector: the paths the watcher saw change, once
// quiet, are recorded and compared with the baseline between walks.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "collectors/fim/collector.h"

namespace stelvarin::collectors::fim {

void Collector::ensureWatcher() {
  if (!realtime_) return;
  // Created once per collector life; a notifier that could not be created is not retried.
  std::call_once(watchOnce_, [this] {
    std::shared_ptr<watcher> w = watcher::newWatcher(roots_, logger_, watcherOpts_);
    if (!w) return;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        watcher_ = std::move(w);
        return;
      }
    }
    w->close();  // Close ran meanwhile and found nothing to stop
  });
}

namespace {

// The path below root, or none when path does not lie below it (both are clean absolute paths).
std::optional<std::string_view> relativeTo(const std::string& root, const std::string& path) {
  if (root == "/") {
    if (path.size() > 1 && path[0] == '/') return std::string_view(path).substr(1);
    return std::nullopt;
  }
  if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/') {
    return std::string_view(path).substr(root.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

bool Collector::reachable(const std::string& root, const std::string& dir,
                          const std::map<std::string, dev_t>& rootDev) const {
  auto dev = rootDev.find(root);
  std::string cur = dir;
  for (;;) {
    if (cur == root) return true;
    if (cur == "/" || cur == ".") return false;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (dev != rootDev.end() && st.st_dev != dev->second) return false;
    cur = base::DirPath(cur);
  }
}

bool Collector::inScope(const std::string& path,
                        const std::map<std::string, dev_t>& rootDev) const {
  if (isPseudoFS(path)) return false;
  for (const auto& root : roots_) {
    if (path == root) return true;
    auto rel = relativeTo(root, path);
    if (!rel) continue;
    if (std::count(rel->begin(), rel->end(), '/') > limits_.maxDepth) continue;
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (reachable(root, base::DirPath(path), rootDev)) return true;
  }
  return false;
}

void Collector::realtimeDelta(const base::Context& ctx) {
  std::unique_lock work(work_, std::try_to_lock);
  if (!work.owns_lock()) return;  // a walk runs; its end reconciles, the next pass goes on

  std::shared_ptr<watcher> w;
  std::shared_ptr<const EntryMap> baseline;
  std::map<std::string, dev_t> rootDev;
  {
    std::lock_guard lock(mu_);
    if (!watcher_ || !loaded_) return;
    w = watcher_;
    baseline = entries_;
    rootDev = rootDev_;
  }

  if (w->takeOverflow()) {
    // Events were lost: the next collection walks at once.
    std::lock_guard lock(mu_);
    walkStarted_.reset();
  }

  std::vector<std::string> paths = w->drainDirty();
  if (paths.empty()) return;
  std::sort(paths.begin(), paths.end());

  std::vector<Change> changes;
  std::optional<EntryMap> next;  // the copy of the baseline, made at the first change
  auto copy = [&]() -> EntryMap& {
    if (!next) next.emplace(*baseline);
    return *next;
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    auto requeueRest = [&] {
      w->requeue(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(i),
                                          paths.end()));
    };
    if (ctx.Done()) {
      requeueRest();
      break;
    }
    auto it = baseline->find(path);
    const Entry* was = it == baseline->end() ? nullptr : &it->second;
    if (!was && !inScope(path, rootDev)) continue;

    struct stat st {};
    std::optional<Entry> cur;
    if (::lstat(path.c_str(), &st) != 0) {
      // A path that cannot be looked at for another reason than its absence stays as it is
      // until its next event.
      if (errno != ENOENT && errno != ENOTDIR) continue;
    } else if (S_ISREG(st.st_mode)) {
      cur = recordFile(ctx, path, st);
      if (ctx.Done()) {
        requeueRest();
        break;
      }
    }

    if (cur) {
      if (auto c = compareEntry(path, *cur, kDetectedRealtime, was)) {
        changes.push_back(std::move(*c));
        copy()[path] = *cur;
      }
    } else if (was) {
      changes.push_back(deletedChange(path, *was, kDetectedRealtime));
      copy().erase(path);
    }
  }
  if (changes.empty()) return;

  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.Path < b.Path; });
  auto entries = std::make_shared<const EntryMap>(std::move(*next));
  bool truncated = false;
  {
    std::lock_guard lock(mu_);
    truncated = report_ && report_->truncated;
  }
  reportState report = makeReport(*entries, truncated, now_());
  {
    std::lock_guard lock(mu_);
    entries_ = entries;
    enqueue(changes);
    stageReport(std::move(report), changes.size(), false);
  }
  persist();
  logger_.Info("FIM real-time changes", {{"changes", changes.size()}, {"files", entries->size()}});
}

}  // namespace stelvarin::collectors::fim
