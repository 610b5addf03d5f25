#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/stelvarin/run.h"
#include "cmd/stelvarin/signals.h"
#include "collectors/cis/catalog.h"
#include "platform/heap.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that none gets an arena of its own past the cap.
  stelvarin::platform::TuneHeap();
  // The built-in check catalog is complete before anything else runs; a faulty one ends every
  // start, --version included.
  stelvarin::collectors::cis::InitCatalogOrExit();
  // Signals are blocked and taken by one thread before any other thread exists.
  auto signals = stelvarin::cmd::ProcessSignals::Install();
  std::vector<std::string> args(argv, argv + argc);
  int status = stelvarin::cmd::Run(args, std::cout, std::cerr, signals);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Tasks of the agent may still run; the process ends without waiting for them.
  ::_exit(status);
}
