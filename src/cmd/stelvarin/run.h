#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/stelvarin/signals.h"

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

}  // namespace stelvarin::cmd
