#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/stelvarin/signals.h"
#include "config/config.h"
#include "log/logger.h"

namespace stelvarin::cmd {

// The command line's settings.
struct Options {
  std::string ConfigPath;
  bool Version = false;
  bool CreateConfig = false;
  bool ServiceDebug = false;
  std::string PlantCanaries;
};

// Run is the whole program: argv holds the command-line words with the program name first, out
// and err stand for standard output and standard error. It returns the exit status: 0 for a
// finished one-shot action, help or an orderly end; 1 for a start-up failure; 2 for a command line
// that does not parse. signals is the process's signal handling installed by main before any
// thread exists; without it (in tests) no signal is captured.
int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        std::shared_ptr<ProcessSignals> signals = nullptr);

// logStartup logs what Run logs once logging is set up: each of the configuration's warnings,
// then the start message with the version and the configuration path, and "server_url" (when it
// is not the built-in address), "tls_skip_verify" and "tls_ca_cert" when they apply; with
// certificate checks off, a warning that says so comes just before the start message.
void logStartup(const config::Config& cfg, const std::string& config_path,
                const log::Logger& logger);

}  // namespace stelvarin::cmd
