#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/log_file.h"
#include "log/logger.h"

namespace stelvarin::log {

// Where the log goes when the configuration names no log file.
inline constexpr std::string_view kDefaultLogDir = "/var/log/stelvarin";
inline constexpr std::string_view kLogFileName = "stelvarin.log";

struct LogSetupOptions {
  // The directory of the default log file (tests point it into a temporary directory).
  std::string default_dir = std::string(kDefaultLogDir);
  // Standard error: the fallback output and the place of the "could not open" warning.
  int stderr_fd = 2;
};

// setupLogging builds the process logger on output: JSON lines ("json" is the only format) at
// the level named by level ("debug", "info", "warn", "error"; anything else is info).
Logger setupLogging(std::string_view level, std::string_view format, std::shared_ptr<Sink> output);

// getLogFilePath creates dir (and missing parents) with mode 0755, ignoring a failure, and
// returns dir/stelvarin.log.
std::string getLogFilePath(const std::string& dir = std::string(kDefaultLogDir));

// setupLoggingWithFile builds the process logger on the log file at path (empty: the default
// path, whose directory is created) and starts the log-reopen task on hangups for the life of the
// process. When the file cannot be opened it writes a warning to standard error and logs to
// standard error instead; SIGHUP then only logs a debug line. hangups may be null (no task).
Logger setupLoggingWithFile(std::string_view level, std::string_view format,
                            const std::string& path, std::shared_ptr<HangupQueue> hangups,
                            const LogSetupOptions& opts = {});

}  // namespace stelvarin::log
