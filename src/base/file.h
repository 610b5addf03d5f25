#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvarin::base {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Flush the data to stable storage before the rename.
  bool sync = false;
  // The temporary file's name before its random suffix; empty gives "." + name + ".tmp".
  std::string temp_prefix{};
};

// WriteFileAtomic writes data to a new temporary file in path's directory (created exclusively,
// never through a symbolic link), sets its mode, optionally flushes it, and renames it over
// path. On any failure the temporary file is removed and path is left as it was.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts = {});
// WriteFileAtomicAt is WriteFileAtomic for name relative to the open directory dirfd: the
// temporary file is created and renamed relative to that handle, so the write stays in the
// directory that was opened even if a path to it is changed meanwhile.
Status WriteFileAtomicAt(int dirfd, const std::string& name, std::string_view data,
                         const AtomicWriteOptions& opts = {});

// ReadFile reads a whole file; a missing file gives an error of kind kNotExist.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64 << 20);

bool PathExists(const std::string& path);

// MkdirAll creates path and its missing parents with the given mode (before the umask).
Status MkdirAll(const std::string& path, mode_t mode);

// A file descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A temporary file made by CreateTempAt: its descriptor and its name relative to the directory.
struct TempFile {
  UniqueFd fd;
  std::string name;
};
// CreateTempAt creates a new file prefix + random digits relative to dirfd, write-only with mode
// 0600, exclusively and never through a symbolic link; a name taken already makes it try
// another. prefix may hold directories below dirfd.
Result<TempFile> CreateTempAt(int dirfd, std::string_view prefix);

// ReadAll reads fd to its end (or max_bytes); name is the file named in an error.
Result<std::string> ReadAll(int fd, size_t max_bytes = 64 << 20, std::string_view name = "");
// WriteAll writes every byte, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

}  // namespace stelvarin::base
