/*
 * Hands the entries of an already open directory to a callback, one at a time. Linux reads raw
 * records into a stack buffer, while other systems use a directory stream over a duplicated
 * descriptor. Both start from the beginning and return Ok when the callback stops them early.
 */
#include "base/dir.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stelvarin::base {

#if defined(__linux__)

Status ForEachDirEntry(int dir_fd, std::string_view path,
                       const std::function<bool(std::string_view name, unsigned char type)>& each) {
  if (::lseek(dir_fd, 0, SEEK_SET) < 0) return Fail(ErrnoError("seek", path, errno));
  alignas(struct dirent64) char buf[kDirReadBytes];
  while (true) {
    const ssize_t n = ::getdents64(dir_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("readdir", path, errno));
    }
    if (n == 0) return Ok();
    // One read returns several records of varying length packed together, so at advances by each
    // record's own d_reclen.
    for (ssize_t at = 0; at < n;) {
      struct dirent64 e;
      // The record's fixed part; its name follows, NUL-terminated, within d_reclen.
      std::memcpy(&e, buf + at, offsetof(struct dirent64, d_name));
      // A zero length would keep the loop on the same record for ever, and a length past n would
      // reach bytes this read did not fill.
      if (e.d_reclen == 0 || at + e.d_reclen > n)
        return Fail("readdir " + std::string(path) + ": bad entry");
      const char* name = buf + at + offsetof(struct dirent64, d_name);
      const size_t room = e.d_reclen - offsetof(struct dirent64, d_name);
      if (!each(std::string_view(name, ::strnlen(name, room)), e.d_type)) return Ok();
      at += e.d_reclen;
    }
  }
}

#else

Status ForEachDirEntry(int dir_fd, std::string_view path,
                       const std::function<bool(std::string_view name, unsigned char type)>& each) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and
  // dir_fd stays open for the caller.
  const int fd = ::dup(dir_fd);
  if (fd < 0) return Fail(ErrnoError("dup", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("opendir", path, err));
  }
  ::rewinddir(d);
  Status st = Ok();
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) st = Fail(ErrnoError("readdir", path, errno));
      break;
    }
    if (!each(e->d_name, e->d_type)) break;
  }
  ::closedir(d);
  return st;
}

#endif

}  // namespace stelvarin::base
