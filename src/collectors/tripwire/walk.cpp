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

// Every entry of d but "." and "..", sorted by name; false on a read error.
bool readEntries(DIR* d, std::vector<dirEntry>& out) {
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

class walker {
 public:
  walker(const folderBaseline& last, bool baseline_only,
         std::chrono::steady_clock::time_point deadline, walkResult& r)
      : last_(last), baselineOnly_(baseline_only), deadline_(deadline), r_(r) {}

  bool stopped() const { return stopped_; }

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
    walkDir(d.get(), "");
  }

 private:
  bool pastDeadline() {
    if (std::chrono::steady_clock::now() > deadline_) stopped_ = true;
    return stopped_;
  }

  static std::string join(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "/" + name;
  }

  // Walks the entries of the open directory d, whose path relative to the folder is rel.
  void walkDir(DIR* d, const std::string& rel) {
    std::vector<dirEntry> entries;
    if (!readEntries(d, entries)) {
      ++r_.errors;
      return;
    }
    const int dfd = ::dirfd(d);
    for (const auto& e : entries) {
      if (hook()) hook()("entry", folder_ + "/" + join(rel, e.name));
      if (pastDeadline()) return;
      unsigned char type = e.type;
      struct stat st {};
      bool have_status = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ++r_.errors;
          continue;
        }
        have_status = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (isSkippedDir(e.name)) continue;
        // An entry that vanished, cannot be read or is no directory any more (a link swapped
        // in is not followed) is an error.
        dirPtr sub = openDir(dfd, e.name.c_str());
        if (!sub) {
          ++r_.errors;
          continue;
        }
        walkDir(sub.get(), join(rel, e.name));
        if (stopped_) return;
      } else if (type == DT_REG) {
        if (!have_status && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ++r_.errors;
          continue;
        }
        // Replaced by something else since the listing: not a file to count.
        if (!S_ISREG(st.st_mode)) continue;
        visitFile(dfd, rel, e.name, st);
      }
      // Links, FIFOs, sockets and devices are not looked at.
    }
  }

  void visitFile(int dfd, const std::string& rel, const std::string& name, const struct stat& st) {
    ++r_.total;
    if (baselineOnly_) return;
    if (changeTime(st) < last_.LastWalkStart) return;
    ++r_.changed;
    r_.changedBytes += st.st_size;
    if (judged_ >= kMaxJudgedHeads) return;
    ++judged_;
    if (hook()) hook()("head", folder_ + "/" + join(rel, name));
    auto head = readHead(dfd, name);
    if (!head) return;  // passed over: the file went away or cannot be read
    std::string reason = suspicious(name, *head);
    if (reason.empty()) return;
    ++r_.suspicious;
    if (r_.suspects.size() < kMaxSuspects) {
      r_.suspects.push_back({join(rel, name), std::move(reason)});
    }
  }

  const folderBaseline& last_;
  const bool baselineOnly_;
  const std::chrono::steady_clock::time_point deadline_;
  walkResult& r_;
  std::string folder_;
  size_t judged_ = 0;
  bool stopped_ = false;
};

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
         std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(st.st_ctim.tv_nsec));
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

walkResult walkFolder(walkShared& sh, const std::string& folder, base::Time t,
                      base::Duration limit) {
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
  walker w(last, r.baselineOnly, deadline, r);
  w.walkRoot(folder);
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
