#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "log/logger.h"

namespace stelvarin::log {

// logFile is the open log file: appended to, created with mode 0640, never opened through a
// symbolic link nor when another user owns it (openLogFile). Reopen replaces the descriptor at the
// same path (after log rotation) without making writers wait for anything but the swap itself.
class logFile final : public Sink {
 public:
  logFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  logFile(const logFile&) = delete;
  logFile& operator=(const logFile&) = delete;
  // The file stays open for the life of the process; a destroyed logFile closes it.
  ~logFile() override;

  // Writes one whole line (records never interleave: the lock is held for the whole buffer).
  void Write(std::string_view line) override;
  // The same with the outcome: the number of bytes written, or the error of the write.
  base::Result<size_t> WriteBytes(std::string_view bytes);

  // Opens the path anew (outside the lock), puts the new file in place under the lock and closes
  // the old one afterwards. On failure the old file stays in use.
  base::Status Reopen();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex mu_;
  int fd_;
};

// openLogFile opens path write-only for appending and fails when the last path component is a
// symbolic link. An existing file must be a regular file owned by root (or by the agent's own
// user) with a single link, otherwise it is refused ("log file <path> is owned by uid 1001",
// "log file <path> has 2 hard links", "log file <path> is not a regular file"); a missing one
// is created exclusively with mode 0640 (before the umask). Reopen opens the same way.
base::Result<std::shared_ptr<logFile>> openLogFile(const std::string& path);

// HangupQueue holds at most one pending SIGHUP. The process's signal thread posts into it without
// ever blocking; a hang-up posted while one is pending is dropped. Created by main before any
// thread exists, so a hang-up that arrives before the log-reopen task runs is held until it does.
class HangupQueue {
 public:
  // Returns false when a hang-up was already pending (this one is dropped).
  bool Post();
  // Waits for a pending hang-up and consumes it; false once stop is requested.
  bool Wait(std::stop_token stop);
  bool Pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// watchLogReopen starts the log-reopen task: for each hang-up taken from the queue it reopens the
// log file, or, without a file (logging goes to standard error), only logs a debug line. The
// returned thread stops when it is destroyed or asked to stop; the process's logging set-up
// detaches it so that it runs for the life of the process.
std::jthread watchLogReopen(std::shared_ptr<logFile> file, Logger logger,
                            std::shared_ptr<HangupQueue> hangups);

}  // namespace stelvarin::log
