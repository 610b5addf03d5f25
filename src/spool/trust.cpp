// Trust checks of the spool, the opens relative to directory handles, the warnings and the
// reader's construction.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/path.h"
#include "base/trusted_open.h"
#include "spool/dirs.h"
#include "spool/reader.h"

namespace stelvarin::spool {
namespace {

// checkParents tests path and every directory above it, up to and including "/", with
// CheckDirOnPath: each must be owned by root or uid, and must not be writable by group or
// others unless it is a sticky directory owned by root (a shared temporary directory).
base::Status checkParents(const std::string& path, uid_t uid) {
  // The climb ends where a path is its own parent: /var/spool leads to /var, then to /, which is
  // tested before the loop stops. The first failure ends it, so the status names the lowest
  // offending directory.
  std::string cur = path;
  while (true) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat", cur, errno));
    if (auto ok = base::CheckDirOnPath(cur, st, uid, true); !ok) return ok;
    std::string parent = base::DirPath(cur);
    if (parent == cur) return base::Ok();
    cur = parent;
  }
}

// err is written only on failure. realpath allocates the result, which is copied and then freed
// here.
std::optional<std::string> realPath(const std::string& p, int& err) {
  char* rp = ::realpath(p.c_str(), nullptr);
  if (rp == nullptr) {
    err = errno;
    return std::nullopt;
  }
  std::string out(rp);
  std::free(rp);
  return out;
}

}  // namespace

Reader::Reader(std::string dir) : dir_(std::move(dir)) {}

std::shared_ptr<Reader> New(std::string dir, const std::vector<Option>& options) {
  std::shared_ptr<Reader> r(new Reader(std::move(dir)));
  // Options run in order, so a later one overrides an earlier one that sets the same field; empty
  // functions are skipped.
  for (const auto& opt : options) {
    if (opt) opt(*r);
  }
  return r;
}

Option WithLogger(std::optional<log::Logger> logger) {
  return [logger = std::move(logger)](Reader& r) {
    if (logger) r.logger_ = *logger;
  };
}

// The effective uid is read when New applies the option, not when the option is made. An empty
// volume still switches the expected owner to that uid, but leaves volume_ empty, so no directory
// is exempt from the parent checks.
Option WithOwnVolume(std::string volume) {
  return [volume = std::move(volume)](Reader& r) {
    r.uid_ = ::geteuid();
    r.volume_ = volume.empty() ? std::string() : base::CleanPath(volume);
  };
}

Option WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Reader& r) {
    if (clock) r.clock_ = clock;
  };
}

bool Reader::CanCreateDirs() const { return ::geteuid() == 0; }

base::Status Reader::EnsureDirs() {
  // A reader without a directory has nothing to create, and that counts as success.
  if (dir_.empty()) return base::Ok();
  return ensureDirs(dir_);
}

std::string Reader::eventsDir() const { return base::JoinPath({dir_, "events"}); }

// Remembers the last message per key and drops a repeat of it. The sequence A, A, B, A under one
// key logs A, B, A.
void Reader::warn(const std::string& key, const std::string& message, const log::Attrs& attrs) {
  std::lock_guard lock(wmu_);
  auto it = warned_.find(key);
  if (it != warned_.end() && it->second == message) return;
  // A new message under the key is a new condition: it is logged even if the key was warned.
  warned_[key] = message;
  logger_.Warn(message, attrs);
}

// Drops remembered warnings whose key starts with prefix, unless keep accepts the remainder of the
// key; a dropped one can be logged again. keep runs with wmu_ held.
void Reader::forgetWarnings(const std::string& prefix,
                            const std::function<bool(std::string_view rest)>& keep) {
  std::lock_guard lock(wmu_);
  // Keys are ordered, so those sharing the prefix are adjacent: the scan starts at the first
  // candidate and stops at the first mismatch.
  for (auto it = warned_.lower_bound(prefix); it != warned_.end();) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (keep(std::string_view(it->first).substr(prefix.size()))) {
      ++it;
      continue;
    }
    it = warned_.erase(it);
  }
}

Reader::Cycle Reader::BeginCycle() {
  // A nested call gets an empty Cycle whose destructor does nothing, so the handles last until the
  // outer one ends.
  if (cycle_.active) return Cycle();
  cycle_.active = true;
  return Cycle(this);
}

Reader::Cycle::~Cycle() {
  // Resetting the whole struct closes the kept handles and clears the checked flags, so handles
  // borrowed from the cycle must not be used after this.
  if (reader_ != nullptr) reader_->cycle_ = cycleHandles{};
}

Reader::dirHandle Reader::openSpool() {
  if (!cycle_.active) return dirHandle(checkSpool());
  // The flag is separate from the handle so that a failed check is remembered too: the rest of the
  // cycle then sees no spool instead of checking again.
  if (!cycle_.spoolChecked) {
    cycle_.spoolChecked = true;
    cycle_.spool = checkSpool();
  }
  return cycle_.spool ? dirHandle::borrow(cycle_.spool.get()) : dirHandle();
}

Reader::dirHandle Reader::openEvents(int spool_fd) {
  // Within a cycle spool_fd is the cycle's own handle.
  if (!cycle_.active) return dirHandle(checkEvents(spool_fd));
  if (!cycle_.eventsChecked) {
    cycle_.eventsChecked = true;
    cycle_.events = checkEvents(spool_fd);
  }
  return cycle_.events ? dirHandle::borrow(cycle_.events.get()) : dirHandle();
}

// Resolves the parent of the spool, tests the directories above, then opens the spool itself and
// tests its owner and mode. An empty handle means that the spool is to be ignored.
base::UniqueFd Reader::checkSpool() {
  ++spoolChecks_;
  const std::string key = "dir:" + dir_;
  std::string abs;
  if (base::IsAbsPath(dir_)) {
    abs = base::CleanPath(dir_);
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      warn(key, "spool directory unusable",
           {{"dir", dir_}, log::ErrAttr(base::ErrnoError("getwd", "", errno))});
      return {};
    }
    abs = base::JoinPath({cwd, dir_});
  }

  int err = 0;
  // Only the parent is resolved, so links above the spool are followed while a link in the place
  // of the spool itself still reaches the open below and is refused.
  auto parent = realPath(base::DirPath(abs), err);
  if (!parent) {
    // A missing parent means there is no spool yet, which is not worth a warning.
    if (err != ENOENT) {
      warn(key, "spool directory unreadable",
           {{"dir", dir_}, log::ErrAttr(base::ErrnoError("realpath", base::DirPath(abs), err))});
    }
    return {};
  }

  // On a volume of the agent's own, the volume and what lies between it and the spool belong
  // to the agent; the checks resume above the volume.
  std::string start = *parent;
  if (!volume_.empty()) {
    // The volume is resolved as well, so that two resolved paths are compared. If it cannot be
    // resolved, start stays at the parent and the whole chain is tested.
    if (auto vol = realPath(volume_, err)) {
      // The trailing slash keeps /data from matching /database. With volume /srv/vol and parent
      // /srv/vol/data, the checks start at /srv.
      std::string prefix = *vol == "/" ? "/" : *vol + "/";
      if (*parent == *vol || parent->starts_with(prefix)) start = base::DirPath(*vol);
    }
  }
  if (auto st = checkParents(start, uid_); !st) {
    warn(key, "a directory above the spool is not trusted; spool ignored",
         {{"dir", dir_}, {"reason", st.error().Text()}});
    return {};
  }

  // Built from the resolved parent that was just tested, not from dir_, whose links could lead
  // elsewhere by now.
  std::string path = base::JoinPath({*parent, base::BasePath(abs)});
  auto opened = base::OpenVerifiedAt(AT_FDCWD, path, base::FileKind::kDirectory);
  if (!opened) {
    const base::Error& e = opened.error();
    if (base::Is(e, base::kNotExist)) return {};
    if (base::Is(e, base::kWrongFileType)) {
      warn(key, "spool path is not a plain directory; spool ignored", {{"dir", dir_}});
    } else if (base::Is(e, base::kFileChanged)) {
      warn(key, "spool directory changed while being opened; spool ignored", {{"dir", dir_}});
    } else {
      warn(key, "spool directory unreadable", {{"dir", dir_}, log::ErrAttr(e)});
    }
    return {};
  }
  // Uses the stat data that came with the opened handle, without looking the path up again.
  if (!trustedRoot(opened->st, key, dir_)) return {};
  return std::move(opened->fd);
}

base::UniqueFd Reader::checkEvents(int spool_fd) {
  ++eventsChecks_;
  const std::string name = eventsDir();
  const std::string key = "dir:" + name;
  // Opened relative to the spool's handle, so the lookup happens in the directory that was checked
  // even if its path now names another; name serves only for the messages.
  auto opened = base::OpenVerifiedAt(spool_fd, "events", base::FileKind::kDirectory);
  if (!opened) {
    const base::Error& e = opened.error();
    if (base::Is(e, base::kNotExist)) return {};
    if (base::Is(e, base::kWrongFileType)) {
      warn(key, "spool path is not a plain directory; spool ignored", {{"dir", name}});
    } else if (base::Is(e, base::kFileChanged)) {
      warn(key, "spool directory changed while being opened; spool ignored", {{"dir", name}});
    } else {
      warn(key, "spool directory unreadable", {{"dir", name}, log::ErrAttr(e)});
    }
    return {};
  }
  if (!trustedRoot(opened->st, key, name)) return {};
  return std::move(opened->fd);
}

bool Reader::trustedRoot(const struct stat& st, const std::string& key, const std::string& name) {
  if (auto ok = base::CheckOwnerMode(st, {uid_}); !ok) {
    warn(key, "spool directory is not trusted; spool ignored",
         {{"dir", name}, {"reason", ok.error().Text()}});
    return false;
  }
  return true;
}

// Opens one entry of dir_fd and applies the type, owner and size rules on every call, inside a
// cycle too. display is used for the warning key and text, never for the open.
std::optional<Reader::openedFile> Reader::openTrusted(int dir_fd, const std::string& name,
                                                      const std::string& display, int64_t cap) {
  const std::string key = "file:" + display;
  auto opened = base::OpenVerifiedAt(dir_fd, name, base::FileKind::kRegular);
  if (!opened) {
    const base::Error& e = opened.error();
    if (base::Is(e, base::kWrongFileType)) {
      warn(key, "spool entry is not a regular file; ignored", {{"path", display}});
    } else if (base::Is(e, base::kFileChanged)) {
      warn(key, "spool file changed while being opened; ignored", {{"path", display}});
    }
    // Other open errors, such as a file that has vanished, give no result and no warning.
    return std::nullopt;
  }
  if (auto ok = base::CheckOwnerMode(opened->st, {uid_}); !ok) {
    warn(key, "spool file is not trusted; ignored",
         {{"path", display}, {"reason", ok.error().Text()}});
    return std::nullopt;
  }
  // A size equal to the cap passes: with a cap of 16384, a file of 16385 bytes is the first to be
  // refused.
  if (opened->st.st_size > cap) {
    warn(key, "spool file exceeds size cap; ignored",
         {{"path", display}, {"size", static_cast<int64_t>(opened->st.st_size)}, {"cap", cap}});
    return std::nullopt;
  }
  return openedFile{std::move(opened->fd), opened->st};
}

std::optional<std::string> Reader::readSmall(const std::string& name, size_t cap) {
  dirHandle spool = openSpool();
  if (!spool) return std::nullopt;
  return readSmallAt(spool.get(), name, cap);
}

std::optional<std::string> Reader::readSmallAt(int spool_fd, const std::string& name, size_t cap) {
  auto f = openTrusted(spool_fd, name, base::JoinPath({dir_, name}), static_cast<int64_t>(cap));
  if (!f) return std::nullopt;
  // The file can grow after its size was tested. Asking for one byte beyond the cap makes that
  // visible, and the result is then dropped rather than returned cut short.
  auto data = base::ReadAll(f->fd.get(), cap + 1);
  if (!data || data->size() > cap) return std::nullopt;
  return std::move(*data);
}

}  // namespace stelvarin::spool
