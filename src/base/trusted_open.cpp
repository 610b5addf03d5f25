/*
 * Opens files and directories so that the object checked is the object used. The basic step takes
 * an entry's status, opens it relative to a directory handle, and compares the descriptor's own
 * status with the first one. The path walk repeats that step from "/" downwards, judging a
 * directory's owner and write bits before going below it. Reading and writing by path both go
 * through this walk: writing may create directories and judges the last one at once, while reading
 * creates nothing and leaves the file and its directory to a separate check.
 */
#include "base/trusted_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/path.h"
#include "base/strings.h"

namespace stelvarin::base {

namespace {

std::string octalMode(mode_t mode) {
  char buf[32];
  // Keeps the permission, set-id and sticky bits and drops the file type; "#" adds the leading 0,
  // as in 0775.
  std::snprintf(buf, sizeof buf, "%#o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Result<struct stat> StatNoFollowAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("lstat", name, errno));
  }
  return st;
}

Result<UniqueFd> OpenNoFollowAt(int dirfd, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // errno is copied before the error is built, since the calls that build it may change errno.
    const int e = errno;
    Error err = ErrnoError("open", name, e);
    // O_NOFOLLOW refuses a final symbolic link with ELOOP here and with EMLINK on the BSDs.
    if (e == ELOOP || e == EMLINK) return Fail(kWrongFileType, err.Text());
    return Fail(std::move(err));
  }
  UniqueFd out(fd);
  // A directory is never read in a blocking way, so its O_NONBLOCK stays: clearing it would
  // cost two more system calls for every directory of every path walked.
  if ((flags & O_DIRECTORY) != 0) return out;
  // F_SETFL sets the status flags as a whole, so the present ones are read first and only
  // O_NONBLOCK is taken out.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("fcntl", name, errno));
  }
  return out;
}

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  UniqueFd out(fd);
  // The type comes from the descriptor, not from the path, so replacing the path after the open
  // cannot alter the answer.
  auto st = StatFd(fd);
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(kWrongFileType, path + " is not a regular file");
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("fcntl", path, errno));
  }
  return out;
}

Result<struct stat> StatFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("fstat", "", errno));
  return st;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsKind(const struct stat& st, FileKind kind) {
  return kind == FileKind::kDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

Result<OpenedFile> OpenVerifiedAt(int dirfd, const std::string& name, FileKind kind) {
  auto before = StatNoFollowAt(dirfd, name);
  if (!before) return Fail(before.error());
  // Judging the kind before the open means a FIFO or device already in place is not opened at all.
  if (!IsKind(*before, kind)) {
    return Fail(
        kWrongFileType,
        name + ": " + (kind == FileKind::kDirectory ? "not a directory" : "not a regular file"));
  }
  int flags = O_RDONLY | (kind == FileKind::kDirectory ? O_DIRECTORY : 0);
  auto fd = OpenNoFollowAt(dirfd, name, flags);
  if (!fd) return Fail(fd.error());
  auto after = StatFd(fd->get());
  // A failed fstat counts as a change too. The kind is tested again because an inode number can be
  // reused, so equal device and inode numbers alone do not prove the same type.
  if (!after || !SameFile(*before, *after) || !IsKind(*after, kind)) {
    return Fail(kFileChanged, name + ": changed while being opened");
  }
  return OpenedFile{std::move(*fd), *after};
}

Status CheckOwnerMode(const struct stat& st, std::initializer_list<uid_t> owners) {
  bool owner_ok = false;
  std::string want;
  // The loop runs on after a match because want must list every accepted owner. An empty list
  // accepts nobody.
  for (uid_t u : owners) {
    if (st.st_uid == u) owner_ok = true;
    if (!want.empty()) want += " or ";
    want += std::to_string(u);
  }
  if (!owner_ok) {
    return Fail(kUntrusted, "owned by uid " + std::to_string(st.st_uid) + ", want " + want);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(kUntrusted, "group/world writable (" + octalMode(st.st_mode & 0777) + ")");
  }
  return Ok();
}

Result<OpenedFile> OpenTrustedAt(int dirfd, const std::string& name, FileKind kind,
                                 std::initializer_list<uid_t> owners) {
  auto f = OpenVerifiedAt(dirfd, name, kind);
  if (!f) return f;
  if (auto st = CheckOwnerMode(f->st, owners); !st) return Fail(st.error());
  return f;
}

Status CheckDirOnPath(const std::string& name, const struct stat& st, uid_t owner, bool sticky_ok) {
  if (st.st_uid != 0 && st.st_uid != owner) {
    return Fail(kUntrusted, name + " is owned by uid " + std::to_string(st.st_uid));
  }
  // Root's 01777 directory passes with sticky_ok; the same mode under any other owner does not,
  // since a directory's owner can still remove entries there.
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky_root = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if (writable && !(sticky_ok && sticky_root)) {
    return Fail(kUntrusted,
                name + " is group/world writable (" + octalMode(st.st_mode & 0777) + ")");
  }
  return Ok();
}

Result<OpenedFile> OpenOrMakeDirAt(int dirfd, const std::string& name, mode_t mode,
                                   const std::string& display, bool* created) {
  if (created != nullptr) *created = false;
  auto opened = OpenVerifiedAt(dirfd, name, FileKind::kDirectory);
  if (!opened && Is(opened.error(), kNotExist)) {
    if (::mkdirat(dirfd, name.c_str(), mode) == 0) {
      // EEXIST means something else made the entry after the first look. That is no failure:
      // created stays false and the open below judges what is there.
      if (created != nullptr) *created = true;
    } else if (errno != EEXIST) {
      return Fail(kNotCreated, ErrnoError("mkdir", display, errno).Text());
    }
    // Even a directory just made here goes through the verified open, because the name could have
    // been given to another entry since.
    opened = OpenVerifiedAt(dirfd, name, FileKind::kDirectory);
  }
  if (!opened) return Fail(Error(display + ": " + opened.error().Text(), opened.error()));
  return opened;
}

namespace {

std::string absolutePath(const std::string& path, Error* err) {
  // An empty result means failure, with err filled in. Cleaning works on the text, so "x/../y"
  // becomes "y" before the walk and x is neither visited nor created.
  std::string abs = path;
  if (!IsAbsPath(abs)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      *err = ErrnoError("getwd", "", errno);
      return "";
    }
    abs = JoinPath({cwd, abs});
  }
  return CleanPath(abs);
}

// The walk from "/" to the absolute, clean directory abs: every directory is opened relative to
// the one above it without following a link, and every one above abs must pass CheckDirOnPath
// (a sticky directory of root's passes there). With create, missing directories are made with
// that mode; without, a missing one gives kNotExist. abs itself is judged (never passing as
// sticky) only where judge_last is set.
Result<OpenedFile> walkDirs(const std::string& abs, std::optional<mode_t> create, bool judge_last) {
  std::vector<std::string> names;
  // "/a/b" gives the names a and b; "/" leaves names empty, and the loop then ends at the root
  // itself.
  if (abs != "/") names = Split(std::string_view(abs).substr(1), "/");

  const uid_t me = ::geteuid();
  std::string shown = "/";
  auto root = OpenVerifiedAt(AT_FDCWD, "/", FileKind::kDirectory);
  if (!root) return Fail(root.error());
  OpenedFile cur = std::move(*root);
  // Each round judges the directory already open before touching the next name, so nothing is
  // opened or created below a refused one. For "/a/b", round 0 judges "/", round 1 "/a", and round
  // 2 judges "/a/b" only with judge_last.
  for (size_t i = 0;; ++i) {
    const bool last = i == names.size();
    if (!last || judge_last) {
      if (auto ok = CheckDirOnPath(shown, cur.st, me, !last); !ok) return Fail(ok.error());
    }
    if (last) return cur;
    shown = JoinPath({shown, names[i]});
    Result<OpenedFile> next = create ? OpenOrMakeDirAt(cur.fd.get(), names[i], *create, shown)
                                     : OpenVerifiedAt(cur.fd.get(), names[i], FileKind::kDirectory);
    if (!next) {
      const Error& e = next.error();
      if (Is(e, kWrongFileType)) {
        // This second look only chooses the wording; the step is refused whatever it finds.
        auto what = StatNoFollowAt(cur.fd.get(), names[i]);
        const bool link = what && S_ISLNK(what->st_mode);
        return Fail(kWrongFileType, shown + (link ? " is a symbolic link" : " is not a directory"));
      }
      if (Is(e, kFileChanged)) return Fail(kFileChanged, shown + " changed while being opened");
      if (!create && Is(e, kNotExist)) return Fail(ErrnoError("open", shown, ENOENT));
      if (!create) return Fail(Error(shown + ": " + e.Text(), e));
      // OpenOrMakeDirAt was given shown as its display name, so its errors already carry the full
      // path.
      return Fail(e);
    }
    cur = std::move(*next);
  }
}

}  // namespace

Result<UniqueFd> OpenTrustedDirPath(const std::string& dir, mode_t mode) {
  Error err("");
  const std::string abs = absolutePath(dir, &err);
  if (abs.empty()) return Fail(err);
  auto opened = walkDirs(abs, mode, true);
  if (!opened) return Fail(opened.error());
  return std::move(opened->fd);
}

Result<TrustedFile> OpenTrustedFile(const std::string& path) {
  Error err("");
  const std::string abs = absolutePath(path, &err);
  if (abs.empty()) return Fail(err);
  // The root has no directory above it and no name to look up, so it is refused before the path is
  // split.
  if (abs == "/") return Fail(kWrongFileType, path + " is not a regular file");
  auto dir = walkDirs(DirPath(abs), std::nullopt, false);
  if (!dir) return Fail(dir.error());
  const std::string name = BasePath(abs);
  struct stat before {};
  // The status is taken here rather than through OpenVerifiedAt so that errors carry the whole
  // path and a link is told apart from other wrong types.
  if (::fstatat(dir->fd.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("lstat", path, errno));
  }
  if (S_ISLNK(before.st_mode)) return Fail(kWrongFileType, path + " is a symbolic link");
  if (!S_ISREG(before.st_mode)) return Fail(kWrongFileType, path + " is not a regular file");
  auto fd = OpenNoFollowAt(dir->fd.get(), name, O_RDONLY);
  if (!fd) {
    const Error& e = fd.error();
    if (Is(e, kNotExist)) return Fail(ErrnoError("open", path, ENOENT));
    // The status just above showed a regular file, so a link met now must have taken its place in
    // between.
    if (Is(e, kWrongFileType)) return Fail(kFileChanged, path + " changed while being opened");
    return Fail(Error(path + ": " + e.Text(), e));
  }
  auto after = StatFd(fd->get());
  if (!after || !SameFile(before, *after) || !S_ISREG(after->st_mode)) {
    return Fail(kFileChanged, path + " changed while being opened");
  }
  TrustedFile out;
  out.dir = std::move(*dir);
  out.file = OpenedFile{std::move(*fd), *after};
  return out;
}

Status CheckOwnFile(const std::string& path, const TrustedFile& f) {
  const uid_t me = ::geteuid();
  if (auto ok = CheckDirOnPath(DirPath(path), f.dir.st, me, false); !ok) return ok;
  return CheckDirOnPath(path, f.file.st, me, false);
}

Result<std::string> ReadTrustedFile(const std::string& path, size_t max_bytes) {
  auto f = OpenTrustedFile(path);
  if (!f) return Fail(f.error());
  // Owner and mode are judged before the first byte is read.
  if (auto ok = CheckOwnFile(path, *f); !ok) return Fail(ok.error());
  return ReadAll(f->file.fd.get(), max_bytes, path);
}

Status WriteFileAtomicTrusted(const std::string& path, std::string_view data,
                              const AtomicWriteOptions& opts, mode_t dir_mode) {
  auto dir = OpenTrustedDirPath(DirPath(path), dir_mode);
  if (!dir) return Fail(dir.error());
  // Only the last name is looked up again, relative to the handle, so renaming a directory of the
  // path meanwhile does not redirect the write.
  return WriteFileAtomicAt(dir->get(), BasePath(path), data, opts);
}

}  // namespace stelvarin::base
