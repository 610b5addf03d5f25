#include "collectors/tripwire/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/file.h"
#include "base/name_stack.h"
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

// Walks one folder without recursion: a stack of the directories being walked, each open, and
// one buffer holding the path, relative to the folder, of the entry being looked at.
//
// A directory's regular files are counted while it is read, and their names are not kept: only
// the names that the walk comes back to wait on the stack, in byte order, in one budget for the
// whole walk. Those are its subdirectories, and the changed files whose heads may still be
// judged: no more of them than heads are left to judge, the first in byte order. The walk then
// goes through them depth first, so the heads it judges and the suspects it finds are the first
// in the lexical order of the whole tree, as if every listing had been kept and sorted.
class walker {
 public:
  walker(const folderBaseline& last, bool baseline_only,
         std::chrono::steady_clock::time_point deadline, const walkBounds& bounds, walkResult& r)
      : last_(last),
        baselineOnly_(baseline_only),
        deadline_(deadline),
        bounds_(bounds),
        r_(r),
        names_(bounds.maxNameBytes) {}

  bool stopped() const { return stopped_; }
  bool depthCut() const { return depthCut_; }
  bool entriesCut() const { return entriesCut_; }
  bool namesCut() const { return namesCut_; }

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
    size_t next = 0;     // the next of its names on the stack
    size_t pathLen = 0;  // the length of the directory's own path in path_
    int depth = 0;       // 0 for the folder
  };

  bool pastDeadline() {
    if (std::chrono::steady_clock::now() > deadline_) stopped_ = true;
    return stopped_;
  }

  // Sets path_ to the entry name of the directory whose path is the first dirLen bytes.
  void setPath(size_t dirLen, std::string_view name) {
    path_.resize(dirLen);
    if (!path_.empty()) path_ += '/';
    path_ += name;
  }

  // Reads the open directory d, whose path is path_, and puts it on the stack with the names
  // the walk comes back to. Its entries take what is left of the entry bound. A directory that
  // cannot be read to its end is one error and counts nothing else.
  void enter(dirPtr d, int depth) {
    const walkResult counts_before{.total = r_.total,
                                   .changed = r_.changed,
                                   .changedBytes = r_.changedBytes,
                                   .suspects = {},
                                   .errors = r_.errors,
                                   .leftOut = r_.leftOut};
    const size_t taken_before = taken_;
    const bool depth_cut = depthCut_, entries_cut = entriesCut_;
    const size_t dir_len = path_.size();
    names_.Push();
    heads_.clear();
    if (!readDir(d.get(), dir_len, depth)) {
      names_.Pop();
      if (stopped_) return;
      r_.total = counts_before.total;
      r_.changed = counts_before.changed;
      r_.changedBytes = counts_before.changedBytes;
      r_.errors = counts_before.errors + 1;
      r_.leftOut = counts_before.leftOut;
      taken_ = taken_before;
      depthCut_ = depth_cut;
      entriesCut_ = entries_cut;
      return;
    }
    if (names_.Dropped() > 0) {
      namesCut_ = true;
      r_.leftOut += static_cast<int64_t>(names_.Dropped());
    }
    // The changed files, after the subdirectories: what does not fit is not judged.
    std::sort_heap(heads_.begin(), heads_.end());
    for (const auto& h : heads_) namesCut_ = !names_.Add(h, DT_REG) || namesCut_;
    names_.Sort();
    frame f;
    f.dir = std::move(d);
    f.pathLen = dir_len;
    f.depth = depth;
    stack_.push_back(std::move(f));
  }

  // Looks at every entry of d; false when reading failed or the deadline passed.
  bool readDir(DIR* d, size_t dirLen, int depth) {
    const int dfd = ::dirfd(d);
    for (;;) {
      errno = 0;
      const struct dirent* de = ::readdir(d);
      if (de == nullptr) return errno == 0;
      const std::string_view name(de->d_name);
      if (name == "." || name == "..") continue;
      if (taken_ >= bounds_.maxEntries) {
        entriesCut_ = true;
        ++r_.leftOut;
        continue;
      }
      ++taken_;
      if (hook()) {
        setPath(dirLen, name);
        hook()("entry", folder_ + "/" + path_);
      }
      if (pastDeadline()) return false;
      visit(dfd, de->d_name, de->d_type, depth);
    }
  }

  // Looks at one entry of the directory dfd at depth while it is read.
  void visit(int dfd, const char* name, unsigned char type, int depth) {
    struct stat st {};
    bool have_status = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++r_.errors;
        return;
      }
      have_status = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (isSkippedDir(name)) return;
      if (depth + 1 > bounds_.maxDepth) {
        depthCut_ = true;
        ++r_.leftOut;
        return;
      }
      names_.Offer(name, DT_DIR);
    } else if (type == DT_REG) {
      if (!have_status && ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++r_.errors;
        return;
      }
      // Replaced by something else since the listing: not a file to count.
      if (!S_ISREG(st.st_mode)) return;
      countFile(name, st);
    }
    // Links, FIFOs, sockets and devices are not looked at.
  }

  // A regular file: counted, and when it changed, held as one of the first changed files of
  // its directory in byte order while heads are left to judge.
  void countFile(std::string_view name, const struct stat& st) {
    ++r_.total;
    if (baselineOnly_) return;
    if (changeTime(st) < last_.LastWalkStart) return;
    ++r_.changed;
    r_.changedBytes += st.st_size;
    const size_t room = kMaxJudgedHeads - judged_;
    if (heads_.size() < room) {
      heads_.emplace_back(name);
      std::push_heap(heads_.begin(), heads_.end());
    } else if (room > 0 && name < heads_.front()) {
      std::pop_heap(heads_.begin(), heads_.end());
      heads_.back().assign(name);
      std::push_heap(heads_.begin(), heads_.end());
    }
  }

  // Goes through the names on the stack, depth first in lexical order.
  void run() {
    while (!stack_.empty()) {
      frame& f = stack_.back();
      if (f.next == names_.Size()) {
        stack_.pop_back();
        names_.Pop();
        continue;
      }
      const size_t i = f.next++;
      const std::string_view name = names_.Name(i);
      setPath(f.pathLen, name);
      if (pastDeadline()) return;
      const int dfd = ::dirfd(f.dir.get());
      if (names_.Type(i) == DT_REG) {
        judge(dfd, names_.CName(i));
        continue;
      }
      if (taken_ >= bounds_.maxEntries) {
        entriesCut_ = true;
        ++r_.leftOut;
        continue;
      }
      // An entry that vanished, cannot be read or is no directory any more (a link swapped
      // in is not followed) is an error.
      dirPtr sub = openDir(dfd, names_.CName(i));
      if (!sub) {
        ++r_.errors;
        continue;
      }
      enter(std::move(sub), f.depth + 1);  // f may move: it is not used after this
    }
  }

  // Judges the head of the changed file name, whose path is path_, while heads are left.
  void judge(int dfd, const char* name) {
    if (judged_ >= kMaxJudgedHeads) return;
    ++judged_;
    if (hook()) hook()("head", folder_ + "/" + path_);
    auto head = readHead(dfd, std::string(name));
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
  base::NameStack names_;
  std::vector<std::string> heads_;  // the directory being read: a heap, the last name first
  size_t taken_ = 0;                // entries listed so far
  size_t judged_ = 0;
  bool stopped_ = false;
  bool depthCut_ = false;
  bool entriesCut_ = false;
  bool namesCut_ = false;
};

// The bounds a walk reached, as the warning names them.
std::string capText(const walker& w, const walkBounds& b) {
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += ", ";
    out += part;
  };
  if (w.depthCut()) add(std::to_string(b.maxDepth) + " levels");
  if (w.entriesCut()) add(std::to_string(b.maxEntries) + " entries");
  if (w.namesCut()) add(std::to_string(b.maxNameBytes) + " bytes of names");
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
  if (w.depthCut() || w.entriesCut() || w.namesCut()) {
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
