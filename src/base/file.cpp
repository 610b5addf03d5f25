/*
 * Wraps POSIX file calls with owned descriptors and with errors that name the operation and path.
 * The atomic write creates a temporary file, fills it, sets its mode, optionally syncs it, closes
 * it and renames it over the target; a failure at any step after creation goes through one cleanup
 * path.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/path.h"

namespace stelvarin::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // release empties o before reset closes the old descriptor, so the two objects never own the
  // same one.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadAll(int fd, size_t max_bytes, std::string_view name) {
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    // Caps the last read at what the limit leaves: with max_bytes 100000, the requests are at most
    // 65536 and then 34464 bytes if the first is filled.
    size_t want = std::min(sizeof buf, max_bytes - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts) {
  return WriteFileAtomicAt(AT_FDCWD, path, data, opts);
}

Result<TempFile> CreateTempAt(int dirfd, std::string_view prefix) {
  // One generator per thread needs no lock. Uniqueness rests on O_EXCL below, not on the random
  // number.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  TempFile t;
  for (int attempt = 0; attempt < 16; ++attempt) {
    t.name = std::string(prefix) + std::to_string(rng() % 1000000000ULL);
    t.fd.reset(::openat(dirfd, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    // Only a name already taken is worth another try; other errors would most likely repeat, and
    // errno is kept for the report below.
    if (t.fd || errno != EEXIST) break;
  }
  if (!t.fd) return Fail(ErrnoError("open", t.name, errno));
  return t;
}

Status WriteFileAtomicAt(int dirfd, const std::string& name, std::string_view data,
                         const AtomicWriteOptions& opts) {
  const std::string prefix = opts.temp_prefix.empty()
                                 ? std::string(".").append(BasePath(name)).append(".tmp")
                                 : opts.temp_prefix;
  // The temporary file goes in the target's own directory because rename cannot cross file
  // systems.
  auto temp = CreateTempAt(dirfd, JoinPath({DirPath(name), prefix}));
  if (!temp) return Fail(temp.error());
  UniqueFd& fd = temp->fd;
  const std::string& tmp = temp->name;
  // The error is built by the caller, before close and unlinkat here can overwrite errno.
  auto cleanup = [&](Error e) {
    fd.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(fd.get(), data); !st) return cleanup(st.error());
  // Sets the mode explicitly because the file was created with 0600; unlike a mode given at
  // creation, fchmod ignores the umask.
  if (::fchmod(fd.get(), opts.mode) != 0) return cleanup(ErrnoError("chmod", tmp, errno));
  // Must come before the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (opts.sync && ::fsync(fd.get()) != 0) return cleanup(ErrnoError("sync", tmp, errno));
  // Ownership is released first, so if close fails, cleanup does not close the same number again.
  if (::close(fd.release()) != 0) return cleanup(ErrnoError("close", tmp, errno));
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    return cleanup(ErrnoError("rename", tmp + " " + name, errno));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  return ReadAll(fd.get(), max_bytes, path);
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link with a missing target still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirPath(path);
  // Parents come first: for "/a/b", "/a" is made before "/a/b". The recursion ends at "/", "." or
  // a path that is its own parent.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may have created the directory since the stat
  // above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir", path, errno));
  }
  return Ok();
}

}  // namespace stelvarin::base
