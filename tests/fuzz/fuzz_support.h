#pragma once

// Helpers of the fuzz targets: the input as text, splitting it into parts, and a scratch
// directory of the running process for targets whose parser reads files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stelvarin::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits text at every occurrence of sep, keeping empty pieces.
inline std::vector<std::string_view> SplitAt(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + sep.size());
  }
}

// A private directory of this process, removed when the process exits. The fuzzer's fork server
// starts many processes from one, so the directory is made per process id on first use. It lies
// in $STELVARIN_FUZZ_SCRATCH when set (scripts/fuzz sets it, and removes what crashed runs
// leave behind), else in /dev/shm when that is writable (files are written for every input),
// else in $TMPDIR.
inline const std::string& ScratchDir() {
  struct Dir {
    pid_t pid = 0;
    std::string path;
  };
  static Dir dir;
  static bool registered = false;
  if (dir.pid != ::getpid()) {
    const char* scratch = std::getenv("STELVARIN_FUZZ_SCRATCH");
    std::string base = scratch != nullptr && *scratch != '\0' ? scratch : "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string tmpl = base + "/stelvarin-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir.pid = ::getpid();
    dir.path = tmpl;
    if (!registered) {
      registered = true;
      // Only the process that made the directory removes it.
      std::atexit([] {
        if (dir.pid != ::getpid()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir.path, ec);
      });
    }
  }
  return dir.path;
}

// Writes all of content to fd. A failure here is not the input's fault.
inline void WriteAllOrDie(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) std::abort();
    content.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes content to path, replacing the file. A failure here is not the input's fault.
inline void WriteFileOrDie(const std::string& path, std::string_view content, mode_t mode = 0600) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  WriteAllOrDie(fd, content);
  ::fchmod(fd, mode);
  ::close(fd);
}

// Replaces the content of path in place, keeping the file (made on first use), so an input
// costs no new file. A failure here is not the input's fault.
inline void RewriteFileOrDie(const std::string& path, std::string_view content,
                             mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  WriteAllOrDie(fd, content);
  ::close(fd);
}

}  // namespace stelvarin::fuzz
