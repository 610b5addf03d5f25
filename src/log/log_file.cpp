#include "log/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/thread.h"

namespace stelvarin::log {

namespace {

base::Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  return fd;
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
  if (!cv_.wait(lock, stop, [&] { return pending_; })) return false;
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
                       hangups = std::move(hangups)](std::stop_token stop) {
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
