/*
 * One task blocks on the notifier and stamps each path an event names with the steady time, while
 * callers drain, requeue and read the counters; mu_ guards what the two sides share. The factory
 * charges the roots before it starts that task, and the destructor goes through close, which
 * closes the notifier and then joins the task. Paths enter the dirty set through admit alone,
 * which charges their bytes, and leave through drainDirty alone, which gives the bytes back. The
 * watch count never goes down.
 */
#include "collectors/fim/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/name_stack.h"
#include "base/path.h"
#include "base/thread.h"
#include "collectors/fim/walk.h"

namespace stelvarin::collectors::fim {

namespace {

// Roots are at depth 0, so a directory 12 levels below a root is still added and one at 13 is not.
constexpr int kMaxWatchDepth = 12;

// The number of entries of a directory, none when it cannot be listed.
std::optional<int> entryCount(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  int n = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

std::string childOf(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out != "/") out += '/';
  out += name;
  return out;
}

// About what one path takes in the dirty set: its text, and its node and bucket.
size_t dirtyCost(const std::string& path) { return path.size() + 96; }

// lstat does not follow links, so a symlink to a directory gives false and is not descended into.
// A path that has already gone gives false too.
bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::unique_ptr<watcher> watcher::newWatcher(const std::vector<std::string>& roots,
                                             const log::Logger& logger, WatcherOptions opts) {
  auto fsw = opts.notifier();
  if (!fsw) {
    logger.Warn("file-change notifier unavailable; FIM runs periodic-only",
                {log::ErrAttr(fsw.error())});
    return nullptr;
  }
  std::unique_ptr<watcher> w(new watcher(std::move(*fsw), logger, std::move(opts)));
  {
    std::lock_guard lock(w->mu_);
    for (const auto& r : roots) w->addRecursive(r, 0);
    if (w->watchCount_ >= kWatchLimit) {
      logger.Warn("FIM watch limit reached; some paths are periodic-only",
                  {{"limit", kWatchLimit},
                   {"hint", "narrow fim_roots or raise fs.inotify.max_user_watches"}});
    }
  }
  // Started last, when the roots are charged. The raw pointer stays valid when the unique_ptr is
  // moved to the caller.
  w->task_ = std::thread([p = w.get()] { p->loop(); });
  return w;
}

watcher::watcher(std::unique_ptr<platform::FileNotifier> fsw, const log::Logger& logger,
                 WatcherOptions opts)
    : fsw_(std::move(fsw)), logger_(logger), opts_(std::move(opts)) {}

watcher::~watcher() { close(); }

void watcher::addRecursive(const std::string& path, int depth) {
  // Without recursion: a stack of the directories whose subdirectories are being added, their
  // names on a name stack. A directory keeps no more of its subdirectories' names than units are
  // left, since adding each costs at least one, and the first of them in name order.
  struct frame {
    std::string path;
    int depth = 0;
    size_t next = 0;
  };
  base::NameStack names;
  std::vector<frame> stack;
  auto look = [&](const std::string& p, int d) {
    if (d > kMaxWatchDepth || isPseudoFS(p)) return;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    // A file root is covered by watching its directory, so two files in one directory charge it
    // twice. A symlink is handled the same way, without looking at its target.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      addOne(base::DirPath(p));
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    addOne(p);
    DIR* dir = ::opendir(p.c_str());
    if (dir == nullptr) return;
    // Computed after p itself is charged: with 2,040 units used, at most 8 names are kept.
    names.Push({.maxNames = static_cast<size_t>(std::max(0, kWatchLimit - watchCount_))});
    while (struct dirent* de = ::readdir(dir)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (de->d_type == DT_DIR || (de->d_type == DT_UNKNOWN && isRealDir(childOf(p, name)))) {
        names.Offer(name, DT_DIR);
      }
    }
    ::closedir(dir);
    names.Sort();
    // Pushed together with the name level above, so the tops of stack and names belong to the same
    // directory. The early returns push neither.
    stack.push_back({p, d});
  };
  look(path, depth);
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == names.Size() || watchCount_ >= kWatchLimit) {
      names.Pop();
      stack.pop_back();
      continue;
    }
    const std::string child = childOf(f.path, names.Name(f.next++));
    look(child, f.depth + 1);  // f may move: it is not used after this
  }
}

void watcher::addOne(const std::string& path) {
  // With 2,040 units used, a directory of 7 entries costs 8 and just fits; one of 8 entries costs
  // 9, is refused and sets the count to 2,048. A failed Watch is not charged.
  const int cost = 1 + entryCount(path).value_or(0);
  if (watchCount_ + cost > kWatchLimit) {
    watchCount_ = kWatchLimit;
    return;
  }
  if (fsw_->Watch(path)) watchCount_ += cost;
}

void watcher::loop() {
  base::SetThreadName("stv-fim-watch");
  for (;;) {
    auto next = fsw_->Next();
    if (!next) return;
    // An empty next ends the task, while an error inside it is logged and the loop goes on.
    if (!*next) {
      if (base::Is(next->error(), platform::kEventsLost)) {
        {
          std::lock_guard lock(mu_);
          overflow_ = true;
        }
        logger_.Warn("FIM real-time events overflowed; a full walk will reconcile");
      } else {
        logger_.Debug("FIM file-change notifier error", {log::ErrAttr(next->error())});
      }
      continue;
    }
    const platform::FileEvent& ev = **next;
    std::lock_guard lock(mu_);
    const auto now = opts_.clock->Steady();
    // A known path needs no new room, so its time is renewed even when the set is full.
    if (auto it = dirty_.find(ev.Path); it != dirty_.end()) {
      it->second = now;
    } else {
      admit(ev.Path, now);
    }
    // A directory made inside a watched one is watched alone; what it already holds waits for
    // the next walk.
    if (ev.Created && isRealDir(ev.Path)) addOne(ev.Path);
  }
}

std::vector<std::string> watcher::drainDirty() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  const auto now = opts_.clock->Steady();
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    if (now - it->second >= opts_.quiet) {
      dirtyBytes_ -= dirtyCost(it->first);
      // The cost is taken off first, while the key still has its text. The iterator moves on
      // before extract, which invalidates only the element it removes.
      out.push_back(std::move(dirty_.extract(it++).key()));
    } else {
      ++it;
    }
  }
  return out;
}

void watcher::requeue(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  // Dated exactly one quiet period back, the path meets the >= test of drainDirty at once.
  const auto at = opts_.clock->Steady() - opts_.quiet;
  for (const auto& p : paths) {
    if (!dirty_.contains(p)) admit(p, at);
  }
}

void watcher::admit(const std::string& path, std::chrono::steady_clock::time_point at) {
  const size_t cost = dirtyCost(path);
  if (dirty_.size() >= opts_.maxDirty || dirtyBytes_ + cost > opts_.maxDirtyBytes) {
    ++dropped_;
    return;
  }
  dirty_.emplace(path, at);
  dirtyBytes_ += cost;
}

bool watcher::takeOverflow() {
  std::lock_guard lock(mu_);
  return std::exchange(overflow_, false);
}

size_t watcher::takeDropped() {
  std::lock_guard lock(mu_);
  return std::exchange(dropped_, 0);
}

void watcher::close() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // mu_ must be free here: the task takes it for each event, so joining while holding it could
  // wait forever.
  fsw_->Close();
  if (task_.joinable()) task_.join();
}

int watcher::watchCount() const {
  std::lock_guard lock(mu_);
  return watchCount_;
}

}  // namespace stelvarin::collectors::fim
