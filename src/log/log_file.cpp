#include "log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/thread.h"
#include "base/trusted_open.h"

namespace stelvarin::log {

namespace {

// An existing log file is appended to only when it is a regular file of root's (or of the
// agent's own user) with no other name: a file that another user put at the path, or a hard
// link to a file elsewhere, is never written. A missing one is created exclusively, so it is
// the agent's own.
base::Status checkExisting(const std::string& path, int fd) {
  auto st = base::StatFd(fd);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail("log file " + path + " is not a regular file");
  if (st->st_uid != 0 && st->st_uid != ::geteuid()) {
    return base::Fail("log file " + path + " is owned by uid " + std::to_string(st->st_uid));
  }
  if (st->st_nlink > 1) {
    return base::Fail("log file " + path + " has " + std::to_string(st->st_nlink) + " hard links");
  }
  return base::Ok();
}

base::Result<int> openAppend(const std::string& path) {
  // A file that appears between the two opens is judged as an existing one; one that goes
  // again is created anew, a few times at most.
  for (int attempt = 0;; ++attempt) {
    auto existing = base::OpenNoFollowAt(AT_FDCWD, path, O_WRONLY | O_APPEND);
    if (existing) {
      if (auto ok = checkExisting(path, existing->get()); !ok) return base::Fail(ok.error());
      return existing->release();
    }
    if (!base::Is(existing.error(), base::kNotExist) || attempt == 3) {
      return base::Fail(existing.error());
    }
    int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return base::Fail(base::ErrnoError("open", path, errno));
  }
}

}  // namespace

logFile::~logFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> logFile::WriteBytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void logFile::Write(std::string_view line) {
  // A line that cannot be written has nowhere else to go.
  (void)WriteBytes(line);
}

base::Status logFile::Reopen() {
  auto fd = openAppend(path_);
  if (!fd) return base::Fail(fd.error());
  int old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(fd_, *fd);
  }
  // The new file is in use either way; a failure to close the old one changes nothing for it.
  if (old >= 0) ::close(old);
  return base::Ok();
}

base::Result<std::shared_ptr<logFile>> openLogFile(const std::string& path) {
  auto fd = openAppend(path);
  if (!fd) return base::Fail(fd.error());
  return std::make_shared<logFile>(path, *fd);
}

bool HangupQueue::Post() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_all();
  return true;
}

bool HangupQueue::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, std::move(stop), [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool HangupQueue::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

std::jthread watchLogReopen(std::shared_ptr<logFile> file, Logger logger,
                            std::shared_ptr<HangupQueue> hangups) {
  if (!hangups) return {};
  return std::jthread([file = std::move(file), logger = std::move(logger),
                       hangups = std::move(hangups)](const std::stop_token& stop) {
    base::SetThreadName("stv-logreopen");
    while (hangups->Wait(stop)) {
      if (!file) {
        logger.Debug("ignoring SIGHUP: logging to stderr, nothing to reopen");
        continue;
      }
      if (auto st = file->Reopen(); !st) {
        logger.Error("could not reopen log file after SIGHUP",
                     {{"path", file->path()}, ErrAttr(st.error())});
        continue;
      }
      logger.Info("reopened log file", {{"path", file->path()}});
    }
  });
}

}  // namespace stelvarin::log
