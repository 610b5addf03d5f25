#include "collectors/tripwire/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/file.h"
#include "base/trusted_open.h"
#include "collectors/tripwire/detect.h"

namespace stelvarin::collectors::tripwire {

namespace {

using walkHook = std::function<void(std::string_view, const std::string&)>;

// Never destroyed, like everything a walk task may touch while the process exits.
walkHook& hook() {
  static auto* h = new walkHook;
  return *h;
}

std::atomic<int>& runningWalks() {
  static std::atomic<int> n{0};
  return n;
}

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirPtr = std::unique_ptr<DIR, dirCloser>;

struct dirEntry {
  std::string name;
  unsigned char type;  // DT_*
};

// Opens the directory name in dirfd without following a final symbolic link.
dirPtr openDir(int dirfd, const char* name) {
  const int fd =
      ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return dirPtr(d);
}

// Every entry of d but "." and "..", at most room of them, sorted by name; false on a read
// error. Entries beyond room are counted into skipped, not kept.
bool readEntries(DIR* d, size_t room, std::vector<dirEntry>& out, int64_t& skipped) {
  out.clear();
  for (;;) {
    errno = 0;
    const struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) return false;
      break;
    }
    const std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    if (out.size() >= room) {
      ++skipped;
      continue;
    }
    out.push_back({std::string(n), de->d_type});
  }
  std::sort(out.begin(), out.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return true;
}

// Whether folder's directory can be listed (following a symbolic link to it).
bool listable(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* raw = ::fdopendir(fd);
  if (raw == nullptr) {
    ::close(fd);
    return false;
  }
  dirPtr d(raw);
  for (;;) {
    errno = 0;
    if (::readdir(d.get()) == nullptr) return errno == 0;
  }
}

// Walks one folder without recursion: a stack of the directories being listed, each open with
// its sorted listing, and one buffer holding the path, relative to the folder, of the entry
// being looked at.
class walker {
 public:
  walker(const folderBaseline& last, bool baseline_only,
         std::chrono::steady_clock::time_point deadline, const walkBounds& bounds, walkResult& r)
      : last_(last), baselineOnly_(baseline_only), deadline_(deadline), bounds_(bounds), r_(r) {}

  bool stopped() const { return stopped_; }
  bool depthCut() const { return depthCut_; }
  bool entriesCut() const { return entriesCut_; }

  void walkRoot(const std::string& folder) {
    folder_ = folder;
    if (pastDeadline()) return;
    // The folder itself is looked at without following a link: a folder given as a link to a
    // directory is listable but not descended.
    auto st = base::StatNoFollowAt(AT_FDCWD, folder);
    if (!st) {
      ++r_.errors;
      return;
    }
    if (!S_ISDIR(st->st_mode)) return;
    dirPtr d = openDir(AT_FDCWD, folder.c_str());
    if (!d) {
      ++r_.errors;
      return;
    }
    path_.clear();
    enter(std::move(d), 0);
    run();
  }

 private:
  struct frame {
    dirPtr dir;
    std::vector<dirEntry> entries;
    size_t next = 0;
    size_t pathLen = 0;  // the length of the directory's own path in path_
    int depth = 0;       // 0 for the folder
  };

  bool pastDeadline() {
    if (std::chrono::steady_clock::now() > deadline_) stopped_ = true;
    return stopped_;
  }

  // Lists the open directory d, whose path is path_, and puts it on the stack. Its listing takes
  // what is left of the entry bound.
  void enter(dirPtr d, int depth) {
    frame f;
    f.dir = std::move(d);
    f.pathLen = path_.size();
    f.depth = depth;
    const size_t room = bounds_.maxEntries - taken_;
    const int64_t skipped_before = r_.leftOut;
    if (!readEntries(f.dir.get(), room, f.entries, r_.leftOut)) {
      ++r_.errors;
      return;
    }
    if (r_.leftOut != skipped_before) entriesCut_ = true;
    taken_ += f.entries.size();
    stack_.push_back(std::move(f));
  }

  // Looks at the entries of the directories on the stack, depth first in lexical order.
  void run() {
    while (!stack_.empty()) {
      frame& f = stack_.back();
      if (f.next == f.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const dirEntry& e = f.entries[f.next++];
      path_.resize(f.pathLen);
      if (!path_.empty()) path_ += '/';
      path_ += e.name;
      if (hook()) hook()("entry", folder_ + "/" + path_);
      if (pastDeadline()) return;
      visit(f, e);
    }
  }

  // Looks at one entry of the directory f; a directory to descend into is put on the stack.
  void visit(const frame& f, const dirEntry& e) {
    const int dfd = ::dirfd(f.dir.get());
    unsigned char type = e.type;
    struct stat st {};
    bool have_status = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++r_.errors;
        return;
      }
      have_status = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (isSkippedDir(e.name)) return;
      if (f.depth + 1 > bounds_.maxDepth) {
        depthCut_ = true;
        ++r_.leftOut;
        return;
      }
      if (taken_ >= bounds_.maxEntries) {
        entriesCut_ = true;
        ++r_.leftOut;
        return;
      }
      // An entry that vanished, cannot be read or is no directory any more (a link swapped
      // in is not followed) is an error.
      dirPtr sub = openDir(dfd, e.name.c_str());
      if (!sub) {
        ++r_.errors;
        return;
      }
      enter(std::move(sub), f.depth + 1);  // f may move: it is not used after this
    } else if (type == DT_REG) {
      if (!have_status && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++r_.errors;
        return;
      }
      // Replaced by something else since the listing: not a file to count.
      if (!S_ISREG(st.st_mode)) return;
      visitFile(dfd, e.name, st);
    }
    // Links, FIFOs, sockets and devices are not looked at.
  }

  // A regular file whose path is path_.
  void visitFile(int dfd, const std::string& name, const struct stat& st) {
    ++r_.total;
    if (baselineOnly_) return;
    if (changeTime(st) < last_.LastWalkStart) return;
    ++r_.changed;
    r_.changedBytes += st.st_size;
    if (judged_ >= kMaxJudgedHeads) return;
    ++judged_;
    if (hook()) hook()("head", folder_ + "/" + path_);
    auto head = readHead(dfd, name);
    if (!head) return;  // passed over: the file went away or cannot be read
    std::string reason = suspicious(name, *head);
    if (reason.empty()) return;
    ++r_.suspicious;
    if (r_.suspects.size() < kMaxSuspects) r_.suspects.push_back({path_, std::move(reason)});
  }

  const folderBaseline& last_;
  const bool baselineOnly_;
  const std::chrono::steady_clock::time_point deadline_;
  const walkBounds bounds_;
  walkResult& r_;
  std::string folder_;
  std::string path_;
  std::vector<frame> stack_;
  size_t taken_ = 0;  // entries listed so far
  size_t judged_ = 0;
  bool stopped_ = false;
  bool depthCut_ = false;
  bool entriesCut_ = false;
};

// The bounds a walk reached, as the warning names them.
std::string capText(const walker& w, const walkBounds& b) {
  std::string out;
  if (w.depthCut()) out = std::to_string(b.maxDepth) + " levels";
  if (w.entriesCut()) {
    if (!out.empty()) out += ", ";
    out += std::to_string(b.maxEntries) + " entries";
  }
  return out;
}

}  // namespace

bool isSpike(int64_t changed, const std::vector<int64_t>& history) {
  if (history.size() < 8) return false;
  std::vector<int64_t> sorted = history;
  std::sort(sorted.begin(), sorted.end());
  const int64_t m = sorted[sorted.size() / 2];
  return changed >= 200 && changed > 10 * m;
}

bool isDrop(const folderBaseline& last, int64_t total, int64_t errors) {
  return last.Total >= 1 && errors <= last.Errors &&
         last.Total - total > std::max<int64_t>(200, last.Total / 5);
}

base::Time changeTime(const struct stat& st) {
  return base::FromUnixSeconds(st.st_ctim.tv_sec) +
         std::chrono::duration_cast<base::Time::duration>(
             std::chrono::nanoseconds(st.st_ctim.tv_nsec));
}

base::Result<std::string> readHead(int dirfd, const std::string& name) {
  auto fd = base::OpenNoFollowAt(dirfd, name, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  auto st = base::StatFd(fd->get());
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(base::kWrongFileType, name + ": not a regular file");
  std::string head(kHeadBytes, '\0');
  size_t got = 0;
  while (got < kHeadBytes) {
    const ssize_t n = ::read(fd->get(), head.data() + got, kHeadBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", name, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

walkResult walkFolder(walkShared& sh, const std::string& folder, base::Time t, base::Duration limit,
                      const log::Logger& logger, const walkBounds& bounds) {
  folderBaseline last;
  {
    std::lock_guard lock(sh.mu);
    if (sh.st) {
      if (auto it = sh.st->Folders.find(folder); it != sh.st->Folders.end()) last = it->second;
    }
  }
  walkResult r;
  r.baselineOnly = last.LastWalkStart == kZeroTime;
  if (!listable(folder)) return r;
  r.readable = true;

  const auto now = std::chrono::steady_clock::now();
  const auto deadline = limit >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  walker w(last, r.baselineOnly, deadline, bounds, r);
  w.walkRoot(folder);
  if (w.depthCut() || w.entriesCut()) {
    logger.Warn("tripwire folder walk hit its size cap",
                {{"folder", folder}, {"limit", capText(w, bounds)}, {"left_out", r.leftOut}});
  }
  if (w.stopped()) {
    // Nothing of an incomplete walk counts; the baseline stays, so the next complete walk still
    // counts every change since the last complete one.
    walkResult stopped;
    stopped.readable = true;
    return stopped;
  }
  r.complete = true;
  if (!r.baselineOnly) {
    r.spike = isSpike(r.changed, last.History) || isDrop(last, r.total, r.errors);
    last.History.push_back(r.changed);
    if (last.History.size() > kMaxHistory) {
      last.History.erase(last.History.begin(),
                         last.History.end() - static_cast<std::ptrdiff_t>(kMaxHistory));
    }
  }
  last.LastWalkStart = t;
  last.Total = r.total;
  last.Errors = r.errors;
  {
    std::lock_guard lock(sh.mu);
    if (sh.st) sh.st->Folders[folder] = std::move(last);
  }
  return r;
}

void setWalkHookForTest(std::function<void(std::string_view, const std::string&)> h) {
  hook() = std::move(h);
}

int runningWalksForTest() { return runningWalks().load(); }

namespace detail {
void walkTaskStarted() { runningWalks().fetch_add(1); }
void walkTaskEnded() { runningWalks().fetch_sub(1); }
}  // namespace detail

}  // namespace stelvarin::collectors::tripwire
