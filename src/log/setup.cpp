#include "log/setup.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"

namespace stelvarin::log {

namespace {

// The log-reopen task runs until the process ends; it holds only shared state.
void runForProcess(std::jthread task) {
  if (task.joinable()) task.detach();
}

}  // namespace

Logger setupLogging(std::string_view level, std::string_view /*format*/,
                    std::shared_ptr<Sink> output) {
  return Logger(std::move(output), ParseLevel(level));
}

std::string getLogFilePath(const std::string& dir) {
  // A failure shows up as a failure to open the file below it.
  (void)base::MkdirAll(dir, 0755);
  return base::JoinPath({dir, kLogFileName});
}

Logger setupLoggingWithFile(std::string_view level, std::string_view format,
                            const std::string& path, std::shared_ptr<HangupQueue> hangups,
                            const LogSetupOptions& opts) {
  std::string file_path = path.empty() ? getLogFilePath(opts.default_dir) : path;
  auto file = openLogFile(file_path);
  if (!file) {
    // A warning that standard error cannot take has nowhere else to go.
    (void)base::WriteAll(
        opts.stderr_fd, fmt::format("Warning: Could not open log file {}: {}. Logging to stderr.\n",
                                    file_path, file.error().Text()));
    Logger logger = setupLogging(level, format, std::make_shared<FdSink>(opts.stderr_fd));
    runForProcess(watchLogReopen(nullptr, logger, std::move(hangups)));
    return logger;
  }
  Logger logger = setupLogging(level, format, *file);
  runForProcess(watchLogReopen(*file, logger, std::move(hangups)));
  return logger;
}

}  // namespace stelvarin::log
