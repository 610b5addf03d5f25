// The real-time pass of the file-integrity collector: the paths the watcher saw change, once
// quiet, are recorded and compared with the baseline between walks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A changed path as the walk would reach it: the directory holding it, opened from a root's
// directory one name at a time, never through a symbolic link and never onto another device
// than the root's (when the last walk knew it), no deeper than the walk descends.
struct Collector::located {
  enum Kind {
    kFound,    // dir (unset for a root itself, which is looked at by its path) holds name
    kGone,     // a directory on the way is missing, or is no directory (a link swapped in)
    kUnknown,  // not below a root, or a directory on the way cannot be looked at
  };
  Kind kind = kUnknown;
  base::UniqueFd dir;
  std::string name;
};

namespace {

// Opens the directory name in dirfd without following a link; -1 and errno on failure.
int openDirNoFollow(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A directory on the way that is missing or no directory: what lay below it is gone from the
// tree the walk sees.
bool goneErrno(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

}  // namespace

Collector::located Collector::locate(const std::string& path,
                                     const std::map<std::string, dev_t>& rootDev) const {
  bool gone = false;
  for (const auto& root : roots_) {
    if (path == root) return located{located::kFound, {}, path};
    auto rel = relativeTo(root, path);
    if (!rel || std::count(rel->begin(), rel->end(), '/') > limits_.maxDepth) continue;
    base::UniqueFd cur(openDirNoFollow(AT_FDCWD, root.c_str()));
    if (!cur) {
      gone = gone || goneErrno(errno);
      continue;
    }
    auto dev = rootDev.find(root);
    std::string_view rest = *rel;
    bool reached = true;
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;
         rest.remove_prefix(slash + 1)) {
      const std::string name(rest.substr(0, slash));
      base::UniqueFd next(openDirNoFollow(cur.get(), name.c_str()));
      if (!next) {
        gone = gone || goneErrno(errno);
        reached = false;
        break;
      }
      struct stat st {};
      if (dev != rootDev.end() && (::fstat(next.get(), &st) != 0 || st.st_dev != dev->second)) {
        reached = false;
        break;
      }
      cur = std::move(next);
    }
    if (reached) return located{located::kFound, std::move(cur), std::string(rest)};
  }
  return located{gone ? located::kGone : located::kUnknown, {}, {}};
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
  // Files past the bounds of a walk are left to the next walk and make the report truncated:
  // paths the dirty set had no room for, and new files once the baseline holds maxFiles.
  size_t left_out = w->takeDropped();

  std::vector<std::string> paths = w->drainDirty();
  std::sort(paths.begin(), paths.end());

  std::vector<Change> changes;
  std::optional<EntryMap> next;  // the copy of the baseline, made at the first change
  auto copy = [&]() -> EntryMap& {
    if (!next) next.emplace(*baseline);
    return *next;
  };
  auto files = [&] { return next ? next->size() : baseline->size(); };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    auto requeueRest = [&] {
      w->requeue(
          std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(i), paths.end()));
    };
    if (ctx.Done()) {
      requeueRest();
      break;
    }
    auto it = baseline->find(path);
    const Entry* was = it == baseline->end() ? nullptr : &it->second;
    // A path that is not in the baseline counts only where the walk would have reached it.
    if (!was && isPseudoFS(path)) continue;
    located at = locate(path, rootDev);
    if (at.kind == located::kUnknown || (!was && at.kind != located::kFound)) continue;

    std::optional<Entry> cur;
    if (at.kind == located::kFound) {
      const int dirfd = at.dir ? at.dir.get() : AT_FDCWD;
      struct stat st {};
      if (::fstatat(dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A path that cannot be looked at for another reason than its absence stays as it is
        // until its next event.
        if (errno != ENOENT && errno != ENOTDIR) continue;
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        if (!was && files() >= limits_.maxFiles) {
          ++left_out;
          continue;
        }
        cur = recordFileAt(ctx, dirfd, at.name, path, st);
        if (ctx.Done()) {
          requeueRest();
          break;
        }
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
  bool truncated = false;
  {
    std::lock_guard lock(mu_);
    truncated = report_ && report_->truncated;
  }
  // A pass that first leaves files out stages a report of its own, so the truncation shows.
  const bool newly_truncated = left_out > 0 && !truncated;
  if (changes.empty() && !newly_truncated) {
    persistRealtime(false);
    return;
  }

  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.Path < b.Path; });
  auto entries = next ? std::make_shared<const EntryMap>(std::move(*next)) : baseline;
  reportState report = makeReport(*entries, truncated || left_out > 0, clock_->Now());
  {
    std::lock_guard lock(mu_);
    entries_ = entries;
    enqueue(changes);
    stageReport(std::move(report), changes.size(), false);
  }
  if (newly_truncated) {
    logger_.Warn("FIM real-time pass hit its size cap; files past it wait for the next walk",
                 {{"max_files", limits_.maxFiles},
                  {"max_dir_entries", limits_.maxDirEntries},
                  {"left_out", left_out},
                  {"hint", "narrow fim_roots"}});
  }
  persistRealtime(!changes.empty());
  if (!changes.empty()) {
    logger_.Info("FIM real-time changes",
                 {{"changes", changes.size()}, {"files", entries->size()}});
  }
}

void Collector::persistRealtime(bool changed) {
  const auto now = clock_->Steady();
  {
    std::lock_guard lock(mu_);
    if (changed) realtimeSavePending_ = true;
    if (!realtimeSavePending_) return;
    if (realtimeSaved_ && now - *realtimeSaved_ < realtimeSaveInterval_) return;
    realtimeSaved_ = now;
    realtimeSavePending_ = false;
  }
  persist();
}

}  // namespace stelvarin::collectors::fim
