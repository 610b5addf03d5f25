#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/stelvarin/signals.h"
#include "config/config.h"
#include "log/logger.h"

// The points where the start-up sequence of Run hands over to parts of the agent that live
// outside this library. Each is one function in hooks.cpp.
namespace stelvarin::cmd {

// What the start-up sequence knows when it hands over to the agent.
struct StartInfo {
  std::string config_path;
  std::ostream& out;
  std::ostream& err;
  log::Logger logger;
  std::shared_ptr<ProcessSignals> signals;  // null in tests
};

// runAgent builds the agent from the loaded configuration, runs its collection loop and stops it
// on SIGINT or SIGTERM. It returns the process's exit status.
int runAgent(const config::Config& cfg, const StartInfo& info);

// plantCanaries writes the tripwire decoy files into dir and returns the configuration form of
// each planted decoy ("<path>@sha256:<hex>"), in the order they were written.
base::Result<std::vector<std::string>> plantCanaries(const std::string& dir);

}  // namespace stelvarin::cmd
