#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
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

// runConsoleMode builds the agent from the loaded configuration, runs its collection loop and
// stops it on SIGINT or SIGTERM (superviseAgent). It returns the process's exit status: 1 when
// the agent cannot be built.
int runConsoleMode(const config::Config& cfg, const StartInfo& info);

// The two operations of a built agent that superviseAgent uses.
struct AgentRun {
  std::function<base::Status(const base::Context&)> Run;
  std::function<base::Status(const base::Context&)> Shutdown;
};

// superviseAgent runs agent.Run in a task of its own under a cancellable context and waits for
// a signal from signals or the end of the run, whichever comes first. A signal cancels the run
// and calls agent.Shutdown with a 30 s deadline: 1 when that fails, else 0, without waiting for
// the run task. The run's end: 1 when it ended with an error other than a cancellation, else 0.
// The functions are copied into the run task, which may outlive the call.
int superviseAgent(const AgentRun& agent, const log::Logger& logger,
                   const std::shared_ptr<SignalQueue>& signals);

// plantCanaries writes the tripwire decoy files into dir and returns the configuration form of
// each planted decoy ("<path>@sha256:<hex>"), in the order they were written.
base::Result<std::vector<std::string>> plantCanaries(const std::string& dir);

}  // namespace stelvarin::cmd
